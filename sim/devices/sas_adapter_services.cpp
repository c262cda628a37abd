// The SAS adapter's side services: SMP to its SGPIO function, ISTWI transfers on its I2C buses, the toolbox, firmware
// images and diagnostic buffers.
#include "sim/devices/sas_adapter.h"
#include "sim/devices/sas_adapter_parts.h"
#include "wire/smp.h"

#include <bit>
#include <cstring>

namespace sim {
namespace {

// Carries out the host's side requests at once, on the disks, EEPROMs, images and buffers of the
// model, and delays only the reply by a time that stands for the work. Each handler views the
// request frame, builds an answer, moves data through to_elements() and from_elements(), and
// queues the reply with later(), which drops it if the message unit is reset first. Frames are
// borrowed for the call, so whatever a delayed action needs is copied into it. An ISTWI request to
// a busy EEPROM is the exception to immediate work: it queues itself again until its deadline.
constexpr Duration SMP_TIME = 50us;
constexpr Duration I2C_BYTE_TIME = 90us; // nine bits at 100 kHz
// At this pace the 10 ms deadline allows about 100 further attempts.
constexpr Duration I2C_RETRY_TIME = 100us;
constexpr Duration I2C_ACKNOWLEDGE_POLLING = 10ms;
constexpr Duration TOOL_TIME = 20us;
constexpr Duration FIRMWARE_TIME = 1ms;
constexpr u8 SGPIO_RX_DRIVE_PRESENT = 0x01;
constexpr u32 DEFAULT_IMAGE_SIZE = 4096;
constexpr char TRACE_TEXT[] = "standin IOC trace: nothing to report\n";

bus_address address_of(const mpi_sge_simple64& element)
{
    // The high half is widened before the shift; high 1 and low 0x2000 give 0x100002000.
    return bus_address{element.address_high} << 32 | element.address_low;
}

u32 length_of(const mpi_sge_simple64& element)
{
    // The flags share this word with the length and must be masked off before it is used as a byte
    // count.
    return element.flags_length & MPI_SGE_LENGTH_MASK;
}

} // namespace

// The simple elements of a list that the IOC reads whole: up to the end of the list, or of the frame.
std::vector<mpi_sge_simple64> SasAdapter::simple_elements(std::span<const u8> frame, u32 offset, u32 chain_offset)
{
    std::vector<mpi_sge_simple64> elements;
    // Zero means the list is still in the request frame. Once a chain is followed, offset and end
    // count within that chain frame in host memory.
    bus_address chain = 0;
    u32 end = static_cast<u32>(frame.size());
    u32 chains = 0;
    // A remainder too small for a whole element ends the list, which also keeps the copy inside
    // the frame.
    while (offset + sizeof(mpi_sge_simple64) <= end) {
        mpi_sge_simple64 element{};
        if (chain == 0)
            std::memcpy(&element, &frame[offset], sizeof(element));
        else
            element = dma().read<mpi_sge_simple64>(chain + offset);
        const u8 flags = element.flags_length >> MPI_SGE_FLAGS_SHIFT;
        if ((flags & MPI_SGE_ELEMENT_TYPE_MASK) == MPI_SGE_ELEMENT_TYPE_CHAIN) {
            const auto link = std::bit_cast<mpi_sge_chain64>(element);
            // A chain that points back to itself would otherwise keep the loop running for ever.
            // The elements gathered so far are still returned.
            if (++chains > facts_.max_chain_depth)
                break;
            chain = bus_address{link.address_high} << 32 | link.address_low;
            offset = 0;
            // The chain element gives the length of its segment in bytes, but the place of the
            // next chain element in dwords: 12 means byte 48, and 0 means there is no further
            // chain.
            end = link.length;
            chain_offset = link.next_chain_offset * 4u;
            continue;
        }
        if ((flags & MPI_SGE_ELEMENT_TYPE_MASK) != MPI_SGE_ELEMENT_TYPE_SIMPLE)
            break;
        elements.push_back(element);
        offset += sizeof(mpi_sge_simple64);
        if (flags & MPI_SGE_END_OF_LIST)
            break;
        // The chain element needn't follow the last simple one directly, so the walk jumps to it.
        // With a chain offset of 64 bytes and the last element ending at 48, the gap is skipped
        // rather than read as elements.
        if ((flags & MPI_SGE_LAST_ELEMENT) && chain_offset != 0)
            offset = chain_offset;
    }
    return elements;
}

void SasAdapter::to_elements(const std::vector<mpi_sge_simple64>& elements, std::span<const u8> bytes)
{
    // Fills the elements in order: 10 bytes over two elements of 8 become 8 and 2. Bytes that find
    // no room are dropped silently, so callers that care must compare sizes themselves.
    size_t done = 0;
    for (const auto& element : elements) {
        const size_t length = std::min<size_t>(length_of(element), bytes.size() - done);
        dma().write(address_of(element), bytes.subspan(done, length));
        done += length;
    }
}

std::vector<u8> SasAdapter::from_elements(const std::vector<mpi_sge_simple64>& elements, size_t size)
{
    // Gives exactly the asked size. Where the elements cover less, the rest stays zero.
    std::vector<u8> bytes(size);
    size_t done = 0;
    for (const auto& element : elements) {
        const size_t length = std::min<size_t>(length_of(element), size - done);
        dma().read(address_of(element), std::span(bytes).subspan(done, length));
        done += length;
    }
    return bytes;
}

// ---- SMP to the SGPIO function ----

void SasAdapter::smp_passthrough(u16 smid, u8 queue, std::span<const u8> frame)
{
    const auto& request = view_as<mpi_smp_passthrough_request>(frame.data());
    mpi_smp_passthrough_reply answer{};
    answer.passthrough_flags = request.passthrough_flags;
    answer.physical_port = request.physical_port;
    answer.function = MPI_FUNCTION_SMP_PASSTHROUGH;
    answer.msg_length = offsetof(mpi_smp_passthrough_reply, response_data) / 4;
    const bool immediate = request.passthrough_flags & MPI_SMP_PT_REQ_PT_FLAGS_IMMEDIATE;
    // Only the adapter itself answers SMP here, so a request to another address fails with a
    // bad-destination status and no response data.
    if (request.sas_address != sas_address()) {
        answer.ioc_status = MPI_IOCSTATUS_SAS_SMP_REQUEST_FAILED;
        answer.sas_status = MPI_SASSTATUS_UTC_BAD_DEST;
    } else {
        // Without the immediate flag, the request's element and the response's carry no end-of-list.
        const u32 length = std::min<u32>(request.request_data_length, MPI_SMP_IMMEDIATE_REQUEST_SIZE);
        // The request is either inside the frame or behind its first element, and in both cases is
        // cut to the immediate size. The elements are passed one at a time because
        // simple_elements() would look for an end-of-list flag.
        std::vector<u8> asked = immediate
                                    ? std::vector<u8>(request.request, request.request + length)
                                    : from_elements({request.sgl[0]}, std::min(length, length_of(request.sgl[0])));
        const std::vector<u8> response = sgpio(asked);
        answer.response_data_length = static_cast<u16>(response.size());
        if (immediate) {
            // The response is cut to the reply's own field, while response_data_length above still
            // reports its full size.
            const size_t kept = std::min(response.size(), sizeof(answer.response_data));
            std::memcpy(answer.response_data, response.data(), kept);
            // Adding 3 rounds up to whole dwords: 5 bytes kept take two dwords rather than one.
            answer.msg_length = static_cast<u8>((offsetof(mpi_smp_passthrough_reply, response_data) + kept + 3) / 4);
        } else {
            to_elements({request.sgl[1]}, response);
        }
    }
    std::vector<u8> bytes = bytes_of(answer);
    // Trims the unused part of the response field, so the bytes sent match msg_length.
    bytes.resize(answer.msg_length * 4u);
    later(SMP_TIME, [this, smid, queue, bytes] { reply(smid, queue, bytes); });
}

// READ GPIO REGISTER and WRITE GPIO REGISTER; the receive register tells which bays hold a drive.
std::vector<u8> SasAdapter::sgpio(std::span<const u8> request)
{
    // Echoes the function code when the request is long enough to have one, so even a refusal
    // names what was asked.
    smp_response_header header{.frame_type = SMP_RESPONSE_FRAME,
                               .function = request.size() > 1 ? request[1] : u8{0},
                               .result = SMP_ACCEPTED,
                               .response_words = 0};
    auto answer = [&](u8 result, std::span<const u8> registers = {}) {
        header.result = result;
        std::vector<u8> response = bytes_of(header);
        response.insert(response.end(), registers.begin(), registers.end());
        return response;
    };
    if (request.size() < sizeof(smp_gpio_request) || request[0] != SMP_REQUEST_FRAME)
        return answer(SMP_FUNCTION_FAILED);
    const auto& gpio = view_as<smp_gpio_request>(request.data());
    const u32 type = gpio.register_type;
    // Indexes and counts are in registers, while the banks are stored as bytes.
    const u32 first = gpio.register_index * SMP_GPIO_REGISTER_BYTES;
    const u32 bytes = gpio.register_count * SMP_GPIO_REGISTER_BYTES;
    // The range must lie wholly within one bank; the size of the first bank stands for all of
    // them.
    const bool fits = type < sgpio_registers_.size() && first + bytes <= sgpio_registers_[0].size();
    if (gpio.function == SMP_READ_GPIO) {
        if (!fits)
            return answer(SMP_FUNCTION_FAILED);
        // The receive bank is rebuilt on every read, so it follows drives being added or removed,
        // and anything the host wrote to it is lost.
        if (type == MPI_SGPIO_REGISTER_RX) {
            for (u32 bay = 0; bay < sgpio_registers_[type].size(); bay++) {
                const bool present = bay < PHYS && phys_[bay]->disk;
                // Without an SGPIO backplane every byte reads 0xFF. With one, a bay with a drive
                // reads 0x01 and an empty one 0x00, as do bytes beyond the last phy, which the
                // bound keeps from being looked up.
                sgpio_registers_[type][bay] = !nvram_.sgpio_backplane ? 0xFF : present ? SGPIO_RX_DRIVE_PRESENT : 0x00;
            }
        }
        return answer(SMP_ACCEPTED, std::span<const u8>(sgpio_registers_[type]).subspan(first, bytes));
    }
    if (gpio.function == SMP_WRITE_GPIO) {
        // The new values follow the request's fixed part, so they must be present in full before
        // they are copied.
        if (!fits || request.size() < sizeof(smp_gpio_request) + bytes)
            return answer(SMP_FUNCTION_FAILED);
        std::memcpy(&sgpio_registers_[type][first], &request[sizeof(smp_gpio_request)], bytes);
        return answer(SMP_ACCEPTED);
    }
    return answer(SMP_UNKNOWN_FUNCTION);
}

std::array<u8, SasAdapter::PHYS> SasAdapter::sgpio_output() const
{
    std::array<u8, PHYS> output{};
    // The first transmit bytes, one for each phy's bay, as the host last wrote them.
    std::copy_n(sgpio_registers_[MPI_SGPIO_REGISTER_TX].begin(), PHYS, output.begin());
    return output;
}

// ---- The toolbox ----

void SasAdapter::toolbox(u16 smid, u8 queue, std::span<const u8> frame)
{
    const u8 tool = frame[0];
    // The deadline is set once here and handed on by each retry, so repeated attempts can't extend
    // it.
    if (tool == MPI_TOOLBOX_ISTWI_READ_WRITE_TOOL)
        return istwi(smid, queue, frame, surroundings_.clock.now() + I2C_ACKNOWLEDGE_POLLING);
    std::vector<u8> answer = status_reply(frame, MPI_IOCSTATUS_SUCCESS);
    if (tool == MPI_TOOLBOX_CLEAN_TOOL) {
        const u32 flags = view_as<mpi_toolbox_clean_request>(frame.data()).flags;
        if (flags & MPI_TOOLBOX_CLEAN_NVSRAM) {
            // Cleaning sets the authentication record to all ones and the I/O unit flags to zero;
            // the configuration pages show this on their next read. Other clean flags succeed
            // without changing anything.
            nvram_.carrier_auth.fill(0xFF);
            nvram_.io_unit1_flags = 0;
        }
    } else {
        view_as<mpi_toolbox_reply>(answer.data()).ioc_status = MPI_IOCSTATUS_INVALID_FIELD;
    }
    later(TOOL_TIME, [this, smid, queue, answer] { reply(smid, queue, answer); });
}

// A device that is busy (an EEPROM in its write cycle) is asked again until the deadline.
void SasAdapter::istwi(u16 smid, u8 queue, std::span<const u8> frame, Time deadline)
{
    const auto& request = view_as<mpi_toolbox_istwi_request>(frame.data());
    std::vector<u8> answer = status_reply(frame, MPI_IOCSTATUS_SUCCESS, sizeof(mpi_toolbox_istwi_reply));
    // Refers into the answer's bytes, so the vector must not be resized after this.
    auto& header = view_as<mpi_toolbox_istwi_reply>(answer.data());
    header.dev_index = request.dev_index;
    header.action = request.action;
    Duration time = TOOL_TIME;
    // Takes the answer and the time as they stand when it is called, so every field must be set
    // before it.
    auto finish = [&] { later(time, [this, smid, queue, answer] { reply(smid, queue, answer); }); };

    const u16 index = request.dev_index;
    const u8 action = request.action;
    // These concern the bus rather than a device, so they succeed before the index is checked and
    // even while the bus is held in reset.
    if (action == MPI_TOOL_ISTWI_ACTION_RESERVE_BUS || action == MPI_TOOL_ISTWI_ACTION_RELEASE_BUS ||
        action == MPI_TOOL_ISTWI_ACTION_RESET)
        return finish();
    if (index >= eeproms_.size()) {
        header.istwi_status = MPI_ISTWI_STATUS_INVALID_DEVICE;
        return finish();
    }
    // Checked before the device is asked: a bus in reset fails at once with a timeout instead of
    // being polled until the deadline.
    if (bus_held_in_reset(BACKPLANE_BUS)) {
        header.istwi_status = MPI_ISTWI_STATUS_TIMEOUT;
        return finish();
    }
    I2cDevice& device = *eeproms_[index];
    if (!device.answers()) {
        // The device has been asked at least once before giving up, and no data has moved yet, so
        // a retry can start the request from the beginning.
        if (surroundings_.clock.now() >= deadline) {
            header.istwi_status = MPI_ISTWI_STATUS_DEVICE_NAK;
            return finish();
        }
        // The frame may be gone when the retry runs, so the action owns a copy.
        std::vector<u8> kept(frame.begin(), frame.end());
        return later(I2C_RETRY_TIME, [this, smid, queue, kept, deadline] { istwi(smid, queue, kept, deadline); });
    }

    const u32 sent = std::min<u32>(request.tx_data_length, MPI_ISTWI_BUFFER_SIZE);
    const u32 asked = std::min<u32>(request.rx_data_length, MPI_ISTWI_BUFFER_SIZE);
    const std::vector<mpi_sge_simple64> elements =
        simple_elements(frame, offsetof(mpi_toolbox_istwi_request, sgl), request.chain_offset * 4u);
    if (action == MPI_TOOL_ISTWI_ACTION_WRITE_DATA || action == MPI_TOOL_ISTWI_ACTION_SEQUENCE) {
        if (elements.empty()) {
            header.ioc_status = MPI_IOCSTATUS_INVALID_SGL;
            return finish();
        }
        // A write uses the first element alone and sends the smallest of the requested length, the
        // buffer limit and the element's length.
        const std::vector<u8> bytes = from_elements({elements[0]}, std::min(sent, length_of(elements[0])));
        device.begin_write();
        for (u8 byte : bytes)
            device.receive(byte);
        header.tx_data_count = static_cast<u16>(bytes.size());
        // One byte more than the data is charged, for the device address: 10 bytes add 990 us to
        // the 20 us of the tool.
        time += I2C_BYTE_TIME * (bytes.size() + 1);
    }
    if (action == MPI_TOOL_ISTWI_ACTION_READ_DATA || action == MPI_TOOL_ISTWI_ACTION_SEQUENCE) {
        // A sequence writes from element 0 and reads into element 1; a plain read has just one
        // element, at 0.
        const size_t element = action == MPI_TOOL_ISTWI_ACTION_SEQUENCE ? 1 : 0;
        if (elements.size() <= element) {
            header.ioc_status = MPI_IOCSTATUS_INVALID_SGL;
            return finish();
        }
        std::vector<u8> bytes(std::min(asked, length_of(elements[element])));
        // In a sequence this follows the write with no stop between them, so both form one
        // transaction, as when a memory offset is written before reading from it.
        device.begin_read();
        for (u8& byte : bytes)
            byte = device.transmit();
        to_elements({elements[element]}, bytes);
        header.rx_data_count = static_cast<u16>(bytes.size());
        time += I2C_BYTE_TIME * (bytes.size() + 1);
    } else if (action != MPI_TOOL_ISTWI_ACTION_WRITE_DATA) {
        // Only actions that neither read nor write come here.
        header.ioc_status = MPI_IOCSTATUS_INVALID_FIELD;
        return finish();
    }
    device.stop();
    finish();
}

// ---- Firmware images ----

void SasAdapter::fw_transfer(u16 smid, u8 queue, std::span<const u8> frame)
{
    const auto& request = view_as<mpi_fw_transfer_request>(frame.data());
    std::vector<u8> answer = status_reply(frame, MPI_IOCSTATUS_SUCCESS, sizeof(mpi_fw_transfer_reply));
    auto& header = view_as<mpi_fw_transfer_reply>(answer.data());
    const u8 type = request.image_type;
    const u32 offset = request.image_offset;
    const u32 size = request.image_size;
    // Type 0 is refused along with types beyond the table. The two 16 MiB limits also keep offset
    // plus size at 32 MiB or less, so it can't wrap.
    if (type == 0 || type >= nvram_.images.size() || size > (16u << 20) || offset > (16u << 20)) {
        header.ioc_status = MPI_IOCSTATUS_INVALID_FIELD;
        return later(TOOL_TIME, [this, smid, queue, answer] { reply(smid, queue, answer); });
    }
    std::vector<u8>& image = nvram_.images[type];
    const std::vector<mpi_sge_simple64> elements =
        simple_elements(frame, sizeof(mpi_fw_transfer_request), request.chain_offset * 4u);
    if (request.function == MPI_FUNCTION_FW_DOWNLOAD) {
        const std::vector<u8> bytes = from_elements(elements, size);
        // The image grows but never shrinks. With 4096 bytes held, a 1024-byte piece at offset
        // 4096 and a stated total of 8192, it becomes 8192 bytes, and what hasn't arrived yet is
        // zero.
        image.resize(std::max<size_t>({image.size(), size_t{offset} + size, size_t{request.total_image_size}}));
        std::memcpy(image.data() + offset, bytes.data(), bytes.size());
    } else {
        // An image never downloaded gets a repeatable pattern on its first upload, and keeps it:
        // type 1 begins 1, 8, 15. Types differ, so a mix-up between them shows.
        if (image.empty()) {
            image.resize(DEFAULT_IMAGE_SIZE);
            for (size_t i = 0; i < image.size(); i++)
                image[i] = static_cast<u8>(i * 7 + type);
        }
        // An offset past the end yields no bytes, not an error. From a 4096-byte image, 200 bytes
        // at 4000 give 96.
        const size_t begin = std::min<size_t>(offset, image.size());
        const size_t length = std::min<size_t>(size, image.size() - begin);
        to_elements(elements, std::span(image).subspan(begin, length));
        // The size of the whole image, not of this piece, so the host can tell how much to fetch.
        header.actual_image_size = static_cast<u32>(image.size());
    }
    later(FIRMWARE_TIME, [this, smid, queue, answer] { reply(smid, queue, answer); });
}

// ---- Diagnostic buffers ----

void SasAdapter::diag_buffer_post(u16 smid, u8 queue, std::span<const u8> frame)
{
    const auto& request = view_as<mpi_diag_buffer_post_request>(frame.data());
    std::vector<u8> answer = status_reply(frame, MPI_IOCSTATUS_SUCCESS, sizeof(mpi_diag_buffer_post_reply));
    // The type indexes diag_buffers_, so it is checked first. Posting a type again replaces the
    // earlier buffer's address and length.
    if (request.buffer_type >= MPI_DIAG_BUF_TYPE_COUNT || request.buffer_length == 0)
        view_as<mpi_diag_buffer_post_reply>(answer.data()).ioc_status = MPI_IOCSTATUS_INVALID_FIELD;
    else
        diag_buffers_[request.buffer_type] = {true, request.buffer_address, request.buffer_length};
    later(TOOL_TIME, [this, smid, queue, answer] { reply(smid, queue, answer); });
}

// The IOC leaves what it traced in the buffer and gives it back.
void SasAdapter::diag_release(u16 smid, u8 queue, std::span<const u8> frame)
{
    const auto& request = view_as<mpi_diag_release_request>(frame.data());
    std::vector<u8> answer = status_reply(frame, MPI_IOCSTATUS_SUCCESS);
    if (request.buffer_type >= MPI_DIAG_BUF_TYPE_COUNT) {
        view_as<mpi_diag_release_reply>(answer.data()).ioc_status = MPI_IOCSTATUS_INVALID_FIELD;
    } else if (DiagBuffer& buffer = diag_buffers_[request.buffer_type]; !buffer.posted) {
        // A buffer never posted, or already released, is reported as released and host memory
        // isn't touched.
        view_as<mpi_diag_release_reply>(answer.data()).ioc_status = MPI_IOCSTATUS_DIAGNOSTIC_RELEASED;
    } else {
        // The text goes without its terminating zero and is cut to fit a smaller buffer.
        const size_t length = std::min<size_t>(buffer.length, sizeof(TRACE_TEXT) - 1);
        dma().write(buffer.address, {reinterpret_cast<const u8*>(TRACE_TEXT), length});
        // Ownership returns to the host: a second release now gets the released status until the
        // buffer is posted again.
        buffer.posted = false;
    }
    later(TOOL_TIME, [this, smid, queue, answer] { reply(smid, queue, answer); });
}

} // namespace sim
