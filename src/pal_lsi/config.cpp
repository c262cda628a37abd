// The configuration pages that every bring-up reads and writes, the pool their buffers come from, and the events.
//
// The sequence runs only in bring-up, re-enable and recovery, and polls the reply queue itself; while it runs, a
// configuration reply is only filed, and wakes nobody. Page buffers are taken once and keep their place, so running
// the sequence again takes no new pool space.
#include "pal_lsi/config.h"

#include "log/log.h"
#include "os/section.h"
#include "pal/services.h"
#include "pal_lsi/io.h"
#include "pal_lsi/ioc.h"
#include "pal_lsi/services.h"
#include "pal_lsi/topology.h"
#include "platform/string.h"
#include "qx_tav/debug.h"

#include <algorithm>

namespace {

constexpr u32 PAGE_REPLY_PASSES = 20'000;
constexpr u32 EVENT_CHANGE_PASSES = 10'000;
constexpr u32 ADAPTER_MODE_OCSD = 1;

struct ext_page_kind {
    u8 type;
    u8 number;
};

constexpr ext_page_kind EXT_PAGES[EXT_PAGE_COUNT] = {
    {MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT, 0}, {MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT, 1},
    {MPI_CONFIG_EXTPAGETYPE_SAS_DEVICE, 0},  {MPI_CONFIG_EXTPAGETYPE_SAS_DEVICE, 1},
    {MPI_CONFIG_EXTPAGETYPE_SAS_PHY, 0},     {MPI_CONFIG_EXTPAGETYPE_SAS_PHY, 1},
    {MPI_CONFIG_EXTPAGETYPE_ENCLOSURE, 0},
};

// Files an extended page's header by its type and number. A kept page is read no further than its buffer holds, so
// its header is filed with the length of that buffer when the page has grown past it.
void file_ext_header(LsiDevExt& ext, const lsi_page_header& header)
{
    for (u32 page = 0; page < EXT_PAGE_COUNT; page++) {
        if (EXT_PAGES[page].type != header.ext_type || EXT_PAGES[page].number != header.number)
            continue;
        ext.ext_headers[page] = header;
        if (ext.ext_buffers[page] != nullptr && u32{header.ext_length} * 4 > ext.ext_bytes[page])
            ext.ext_headers[page].ext_length = static_cast<u16>(ext.ext_bytes[page] / 4);
        return;
    }
    ext.scratch_header = header;
}

u16 frame_for(LsiDevExt& ext, const lsi_page_header& header)
{
    if (&header == &ext.io_unit3_header)
        return ext.smid_of(SERVICE_I2C);
    if (&header == &ext.ext_headers[EXT_SAS_DEVICE_0] || &header == &ext.ext_headers[EXT_SAS_DEVICE_1])
        return ext.smid_of(SERVICE_TOPOLOGY);
    if (&header == &ext.ext_headers[EXT_SAS_PHY_1])
        return ext.smid_of(SERVICE_EVENTS);
    return ext.smid_of(SERVICE_CONFIG);
}

u8 data_flags(u8 action)
{
    return action == MPI_CONFIG_ACTION_WRITE_CURRENT || action == MPI_CONFIG_ACTION_WRITE_NVRAM
               ? MPI_SGE_FLAGS_ONLY_WRITE
               : MPI_SGE_FLAGS_ONLY_READ;
}

void build_config(LsiDevExt& ext, u8 action, const lsi_page_header& header, u32 page_address, void* buffer,
                  bool extended)
{
    const u16 smid = frame_for(ext, header);
    u8* frame = ext.frame_of(smid);
    vmk_Memset(frame, 0, sizeof(mpi_config_request));
    auto& request = view_as<mpi_config_request>(frame);
    request.action = action;
    request.function = MPI_FUNCTION_CONFIG;
    if (extended) {
        request.ext_page_length = header.ext_length;
        request.ext_page_type = header.ext_type;
    }
    request.header = {.page_version = header.version,
                      .page_length = header.length,
                      .page_number = header.number,
                      .page_type = header.type};
    request.page_address = page_address;
    if (action == MPI_CONFIG_ACTION_PAGE_HEADER) {
        put_sge(reinterpret_cast<u8*>(&request.page_buffer), MPI_SGE_FLAGS_ONLY_READ, 0,
                block_bus(ext, frame) + sizeof(mpi_config_request));
    } else {
        const u32 bytes = (extended ? u32{header.ext_length} : header.length) * 4;
        put_sge(reinterpret_cast<u8*>(&request.page_buffer), data_flags(action), bytes, block_bus(ext, buffer));
    }
    post_default(ext, smid);
}

// ---- The pool ----

u8* pool_next(LsiDevExt& ext)
{
    return ext.page_pool + (LSI_PAGE_POOL_BYTES - ext.page_pool_left);
}

// The buffer of a page kept for later reads, taken from the pool when the page is first seen: as long as the page,
// but no longer than the record that is read from it, so that the pool holds every kept page whatever firmware the
// adapter runs. A page longer than its buffer (a firmware that adds fields at the ends of its pages) is read as far as
// the buffer holds, which is all that is known of it. Answers the bytes to read, 0 when the pool is spent.
u32 take_buffer(LsiDevExt& ext, u8*& buffer, u32& size, u32 bytes, u32 known)
{
    if (buffer == nullptr) {
        const u32 wanted = std::min(bytes, known);
        const u32 rounded = (wanted + 3) / 4 * 4;
        if (rounded > ext.page_pool_left)
            return 0;
        buffer = pool_next(ext);
        size = wanted;
        ext.page_pool_left -= rounded;
    }
    return std::min(bytes, size);
}

void log_longer(u8 type, u8 number, u32 bytes, u32 size)
{
    UART_Print("PAL Shim: config page 0x%02x/0x%02x of %u bytes is longer than its %u-byte buffer; reading what "
               "fits\n",
               type, number, bytes, size);
}

// A standard page's kept header, with the length of what is read of it.
lsi_page_header read_as(const lsi_page_header& header, u32 bytes)
{
    lsi_page_header clipped = header;
    clipped.length = static_cast<u8>(bytes / 4);
    return clipped;
}

// The least a kept extended page holds: the record that later reads take from its buffer.
constexpr u32 EXT_PAGE_LEAST[EXT_PAGE_COUNT] = {
    0, 0, sizeof(mpi_sas_device_page0), sizeof(mpi_sas_device_page1), 0, sizeof(mpi_sas_phy_page1), 0,
};

// The records known of the kept extended pages: their buffers hold no more.
constexpr u32 EXT_PAGE_KNOWN[EXT_PAGE_COUNT] = {
    sizeof(mpi_sas_io_unit_page0), sizeof(mpi_sas_io_unit_page1), sizeof(mpi_sas_device_page0),
    sizeof(mpi_sas_device_page1),  sizeof(mpi_sas_phy_page0),     sizeof(mpi_sas_phy_page1),
    sizeof(mpi_enclosure_page0),
};

// The scratch place of pages read once: the pool's free bytes.
u8* scratch(LsiDevExt& ext, u32 bytes)
{
    return bytes <= ext.page_pool_left ? pool_next(ext) : nullptr;
}

// ---- The sequence ----

struct sequence {
    LsiDevExt& ext;
    bool ended = false;
    u32 asked_bytes = 0; // the buffer of the last READ or WRITE

    // Posts and waits for the reply; false ends the sequence.
    bool ask(u8 action, const lsi_page_header& header, u32 address, void* buffer, bool extended)
    {
        if (ended)
            return false;
        asked_bytes = (extended ? u32{header.ext_length} : header.length) * 4;
        build_config(ext, action, header, address, buffer, extended);
        ext.config_replied = false;
        const bool replied = poll_until(PAGE_REPLY_PASSES, STALL_US, [&] {
            LSI_shim_DPC(ext, 0);
            return ext.config_replied;
        });
        if (!replied)
            ended = true;
        return replied;
    }

    bool good() const { return ext.config_status == MPI_IOCSTATUS_SUCCESS; }

    // What the last READ brought: the page as its reply's header tells it, within the buffer it was read into.
    u32 page_bytes() const { return std::min(u32{ext.last_header.length} * 4, asked_bytes); }

    // The header of a standard page, into `kept`.
    bool header(u8 type, u8 number, lsi_page_header& kept)
    {
        const lsi_page_header asked = {.number = number, .type = type};
        if (!ask(MPI_CONFIG_ACTION_PAGE_HEADER, asked, 0, nullptr, false) || !good())
            return false;
        kept = ext.last_header;
        return true;
    }

    bool ext_header(lsi_ext_page page)
    {
        const lsi_page_header asked = {
            .number = EXT_PAGES[page].number, .type = MPI_CONFIG_PAGETYPE_EXTENDED, .ext_type = EXT_PAGES[page].type};
        return ask(MPI_CONFIG_ACTION_PAGE_HEADER, asked, 0, nullptr, true) && good();
    }

    // Reads a standard page once, into the pool's free bytes; null when it failed. The place holds at least the
    // record that is taken from it, zeroed, so that a short page reads as zeros past its end.
    template <typename Page>
    const Page* read_once(u8 type, u8 number, u8 action)
    {
        lsi_page_header kept;
        if (!header(type, number, kept))
            return nullptr;
        const u32 bytes = std::max<u32>(u32{kept.length} * 4, sizeof(Page));
        u8* buffer = scratch(ext, bytes);
        if (buffer == nullptr) {
            ended = true;
            return nullptr;
        }
        vmk_Memset(buffer, 0, bytes);
        if (!ask(action, kept, 0, buffer, false) || !good())
            return nullptr;
        return &view_as<Page>(buffer);
    }
};

// A kept standard page: its buffer, and the header that reads what fits of it; false when the pool is spent, which
// ends the sequence.
bool keep_page(sequence& run, const lsi_page_header& kept, u8*& buffer, u32& size, u32 known,
               lsi_page_header& read_with)
{
    const u32 bytes = u32{kept.length} * 4;
    const u32 read = take_buffer(run.ext, buffer, size, bytes, known);
    if (read == 0 && bytes != 0) {
        run.ended = true;
        return false;
    }
    if (read < bytes)
        log_longer(kept.type, kept.number, bytes, size);
    read_with = read_as(kept, read);
    return true;
}

void read_ioc_pages(sequence& run)
{
    LsiDevExt& ext = run.ext;
    if (const auto* page0 = run.read_once<mpi_ioc_page0>(MPI_CONFIG_PAGETYPE_IOC, 0, MPI_CONFIG_ACTION_READ_CURRENT)) {
        ext.pci_device = page0->device_id.get();
        ext.pci_revision = page0->revision_id;
        ext.pci_subsystem = page0->subsystem_id.get();
        ext.pci_subsystem_vendor = page0->subsystem_vendor_id.get();
    }
    if (const auto* page1 = run.read_once<mpi_ioc_page1>(MPI_CONFIG_PAGETYPE_IOC, 1, MPI_CONFIG_ACTION_READ_CURRENT)) {
        const u8 slot = page1->pci_slot_num;
        ext.pci_slot = slot == 0xFF ? -1 : slot;
    }
    if (const auto* found = run.read_once<mpi_ioc_page8>(MPI_CONFIG_PAGETYPE_IOC, 8, MPI_CONFIG_ACTION_READ_CURRENT)) {
        const auto& page8 = *found;
        ext.devs_per_enclosure = page8.num_devs_per_enclosure;
        ext.ioc8_flags = page8.flags.get();
        ext.ir_volume_flags = page8.ir_volume_mapping_flags.get();
        ext.expander_start = LSI_EXPANDER_START;
        ext.target0_start = (ext.ioc8_flags & MPI_IOCPAGE8_FLAGS_RESERVED_TARGETID_0) ? 1 : 0;
    }
}

void change_task_set_full_handling(sequence& run)
{
    LsiDevExt& ext = run.ext;
    if ((ext.capabilities & MPI_IOCCAP_TASK_SET_FULL_HANDLING) == 0)
        return;
    lsi_page_header kept;
    if (!run.header(MPI_CONFIG_PAGETYPE_IO_UNIT, 1, kept))
        return;
    const u32 bytes = std::max<u32>(u32{kept.length} * 4, sizeof(mpi_io_unit_page1));
    u8* buffer = scratch(ext, bytes);
    if (buffer == nullptr) {
        run.ended = true;
        return;
    }
    vmk_Memset(buffer, 0, bytes);
    if (!run.ask(MPI_CONFIG_ACTION_READ_CURRENT, kept, 0, buffer, false) || !run.good())
        return;
    auto& page = view_as<mpi_io_unit_page1>(buffer);
    u32 flags = page.flags.get();
    if (ext.task_set_full_capable)
        flags &= ~MPI_IOUNITPAGE1_DISABLE_TASK_SET_FULL_HANDLING;
    else
        flags |= MPI_IOUNITPAGE1_DISABLE_TASK_SET_FULL_HANDLING;
    page.flags = flags;
    run.ask(MPI_CONFIG_ACTION_WRITE_CURRENT, kept, 0, buffer, false);
}

void keep_gpio_page(sequence& run)
{
    LsiDevExt& ext = run.ext;
    lsi_page_header kept;
    if (!run.header(MPI_CONFIG_PAGETYPE_IO_UNIT, 3, kept))
        return;
    keep_page(run, kept, ext.io_unit3_buffer, ext.io_unit3_bytes, sizeof(mpi_io_unit_page3), ext.io_unit3_header);
}

void read_manufacturing_pages(sequence& run)
{
    LsiDevExt& ext = run.ext;
    if (const auto* page3 = run.read_once<mpi_bios_page3>(MPI_CONFIG_PAGETYPE_BIOS, 3, MPI_CONFIG_ACTION_READ_CURRENT))
        ext.bios_version = page3->bios_version.get();

    lsi_page_header kept;
    lsi_page_header read_with;
    if (run.header(MPI_CONFIG_PAGETYPE_MANUFACTURING, 0, kept) &&
        keep_page(run, kept, ext.mfg0_buffer, ext.mfg0_bytes, sizeof(mpi_manufacturing_page0), read_with) &&
        run.ask(MPI_CONFIG_ACTION_READ_NVRAM, read_with, 0, ext.mfg0_buffer, false) &&
        ext.config_status != MPI_IOCSTATUS_CONFIG_INVALID_DATA && run.page_bytes() >= sizeof(mpi_manufacturing_page0)) {
        vmk_Memcpy(ext.board_tracer, view_as<mpi_manufacturing_page0>(ext.mfg0_buffer).board_tracer_number,
                   sizeof(ext.board_tracer));
    }
    if (const auto* page5 = run.read_once<mpi_manufacturing_page5>(MPI_CONFIG_PAGETYPE_MANUFACTURING, 5,
                                                                   MPI_CONFIG_ACTION_READ_NVRAM)) {
        if (run.page_bytes() >= offsetof(mpi_manufacturing_page5, phy) + sizeof(mpi_manufacturing5_entry))
            ext.sas_address = page5->phy[0].wwid.get();
    }
    if (const auto* read = run.read_once<mpi_manufacturing_page6>(MPI_CONFIG_PAGETYPE_MANUFACTURING, 6,
                                                                  MPI_CONFIG_ACTION_READ_NVRAM)) {
        const auto& page6 = *read;
        // The count is the IOC's; the entries read are those the page holds.
        const u32 bytes = run.page_bytes();
        const u32 room = bytes > offsetof(mpi_manufacturing_page6, gpio)
                             ? (bytes - offsetof(mpi_manufacturing_page6, gpio)) / sizeof(mpi_manufacturing6_entry)
                             : 0;
        const u32 count = std::min<u32>({page6.num_gpio, room, MPI_MANUFACTURING_PAGE6_GPIOS});
        u32 found = 0;
        for (u32 index = 0; index < count && found < 2; index++) {
            if (page6.gpio[index].function != MPI_GPIO_FUNCTION_I2C_RESET)
                continue;
            ext.reset_gpio[found][0] = static_cast<u8>(index);
            ext.reset_gpio[found][1] = page6.gpio[index].param;
            found++;
        }
    }
    if (run.header(MPI_CONFIG_PAGETYPE_MANUFACTURING, 8, kept) &&
        keep_page(run, kept, ext.mfg8_buffer, ext.mfg8_bytes, sizeof(mpi_manufacturing_page8), read_with))
        run.ask(MPI_CONFIG_ACTION_READ_NVRAM, read_with, 0, ext.mfg8_buffer, false);
}

void write_ocsd_page(sequence& run)
{
    LsiDevExt& ext = run.ext;
    if (ext.adapter_mode != ADAPTER_MODE_OCSD)
        return;
    lsi_page_header kept;
    if (!run.header(MPI_CONFIG_PAGETYPE_MANUFACTURING, MPI_MANUFACTURING_PAGE_OCSD, kept))
        return;
    u8 control[MPI_OCSD_CONTROL_SIZE];
    if (PAL_API_GetOCSDControlInfo(control) != 0)
        return;
    u8* buffer = scratch(ext, sizeof(mpi_manufacturing_page_f0));
    if (buffer == nullptr) {
        run.ended = true;
        return;
    }
    vmk_Memset(buffer, 0, sizeof(mpi_manufacturing_page_f0));
    auto& page = view_as<mpi_manufacturing_page_f0>(buffer);
    page.header = {
        .page_version = kept.version, .page_length = kept.length, .page_number = kept.number, .page_type = kept.type};
    vmk_Memcpy(page.ocsd_control, control, sizeof(control));
    lsi_page_header written = kept;
    written.length = sizeof(mpi_manufacturing_page_f0) / 4;
    run.ask(MPI_CONFIG_ACTION_WRITE_CURRENT, written, 0, buffer, false);
}

void keep_extended_headers(sequence& run)
{
    LsiDevExt& ext = run.ext;
    lsi_page_header kept;
    if (run.header(MPI_CONFIG_PAGETYPE_MANUFACTURING, MPI_MANUFACTURING_PAGE_CARRIER_AUTH, kept))
        ext.mfg_f1_header = kept;
    for (u32 page = 0; page < EXT_PAGE_COUNT && !run.ended; page++) {
        if (!run.ext_header(static_cast<lsi_ext_page>(page)))
            continue;
        // The reply's header, as long as the page is.
        const u32 bytes = u32{ext.last_header.ext_length} * 4;
        if (ext.ext_buffers[page] == nullptr && bytes < EXT_PAGE_LEAST[page])
            continue; // too short for what is read from it: no buffer, so never read
        const u32 read = take_buffer(ext, ext.ext_buffers[page], ext.ext_bytes[page], bytes, EXT_PAGE_KNOWN[page]);
        if (read == 0 && bytes != 0) {
            run.ended = true;
            break;
        }
        if (read < bytes)
            log_longer(EXT_PAGES[page].type, EXT_PAGES[page].number, bytes, ext.ext_bytes[page]);
        // Later reads of the page take no more than its buffer holds.
        ext.ext_headers[page].ext_length = static_cast<u16>(read / 4);
    }
}

} // namespace

void SendConfigPageMessage(LsiDevExt& ext, u8 action, const lsi_page_header& header, u32 page_address, void* buffer)
{
    build_config(ext, action, header, page_address, buffer, false);
}

void SendExtendedConfigPageMessage(LsiDevExt& ext, u8 action, const lsi_page_header& header, u32 page_address,
                                   void* buffer)
{
    build_config(ext, action, header, page_address, buffer, true);
}

void ReadAndSetSASPages(LsiDevExt& ext)
{
    sequence run{ext};
    ext.page_step = 1;
    read_ioc_pages(run);
    change_task_set_full_handling(run);
    keep_gpio_page(run);
    read_manufacturing_pages(run);
    write_ocsd_page(run);
    keep_extended_headers(run);
    ext.page_step = 0;
}

void note_config_reply(LsiDevExt& ext, const u8* frame)
{
    const auto& reply = view_as<mpi_config_reply>(frame);
    ext.config_replied = true;
    const bool good = ext.config_status == MPI_IOCSTATUS_SUCCESS;
    if (good) {
        ext.last_header = {.version = reply.header.page_version,
                           .length = reply.header.page_length,
                           .number = reply.header.page_number,
                           .type = reply.header.page_type,
                           .ext_length = reply.ext_page_length.get(),
                           .ext_type = reply.ext_page_type};
        if ((reply.header.page_type & MPI_CONFIG_PAGETYPE_MASK) == MPI_CONFIG_PAGETYPE_EXTENDED &&
            reply.action == MPI_CONFIG_ACTION_PAGE_HEADER)
            file_ext_header(ext, ext.last_header);
    }
    if (ext.page_step != 0)
        return;
    wake_config_waiter(ext, reply.header.page_type, reply.header.page_number, reply.ext_page_type);
}

// ---- Events ----

u32 EnableDisableEvents(LsiDevExt& ext, bool enable)
{
    const u16 smid = ext.smid_of(SERVICE_EVENTS);
    u8* frame = ext.frame_of(smid);
    vmk_Memset(frame, 0, sizeof(mpi_event_notification_request));
    auto& request = view_as<mpi_event_notification_request>(frame);
    request.function = MPI_FUNCTION_EVENT_NOTIFICATION;
    for (auto& mask : request.event_masks)
        mask = enable ? 0 : 0xFFFFFFFF;
    if (!enable) {
        post_default(ext, smid);
        return 1;
    }
    ext.event_change_wait = true;
    ext.events_refused = false;
    post_default(ext, smid);
    const bool arrived = poll_until(EVENT_CHANGE_PASSES, STALL_US, [&] {
        LSI_shim_DPC(ext, 0);
        return !ext.event_change_wait;
    });
    // A refused registration leaves the IOC announcing nothing: its PORT_ENABLE would find no device, and every
    // drive would count as one that left.
    if (!arrived || ext.events_refused) {
        UART_Print("PAL Shim: EnableEvents failed\n");
        return 0;
    }
    return 1;
}

namespace {

void acknowledge(LsiDevExt& ext, const mpi_event_notification_reply& notification)
{
    section_guard guard;
    LsiRequestTracker* tracker = ext.ring[ext.ring_take];
    if (tracker->request != nullptr || tracker->taken) {
        UART_Print("PAL Shim: EventAck no credits\n");
        ext.recovery_state = RECOVERY_WAIT_READY;
        ext.recovery_ticks = 0;
        KickStart(ext);
        return;
    }
    ext.ring_take = (ext.ring_take + 1) % ext.slots;
    tracker->request = &event_ack_marker;
    u8* frame = ext.frame_of(tracker->smid);
    vmk_Memset(frame, 0, sizeof(mpi_event_ack_request));
    auto& request = view_as<mpi_event_ack_request>(frame);
    request.function = MPI_FUNCTION_EVENT_ACK;
    request.event = notification.event.get();
    request.event_context = notification.event_context.get();
    post_default(ext, tracker->smid);
}

} // namespace

void HandleEventNotification(LsiDevExt& ext, const u8* frame)
{
    const auto& notification = view_as<mpi_event_notification_reply>(frame);
    // A refused EVENT_NOTIFICATION is answered with its status alone: what follows the header in the frame is left
    // from an earlier reply, and is no event.
    const u16 status = notification.ioc_status.get() & MPI_IOCSTATUS_MASK;
    if (status != MPI_IOCSTATUS_SUCCESS || u32{notification.msg_length} * 4 < sizeof(mpi_event_notification_reply)) {
        if (ext.event_change_wait) {
            UART_Print("PAL Shim: EnableEvents refused - IOCStatus 0x%x\n", status);
            ext.events_refused = true;
            ext.event_change_wait = false;
        }
        return;
    }
    switch (notification.event.get()) {
    case MPI_EVENT_SAS_TOPOLOGY_CHANGE_LIST:
        ProcessSasTopologyChangeList(ext, frame);
        break;
    case MPI_EVENT_SAS_ENCL_DEVICE_STATUS_CHANGE:
        ProcessSasEnclosureStatusChange(ext, frame);
        break;
    case MPI_EVENT_EVENT_CHANGE:
        ext.event_change_wait = false;
        break;
    default:
        break;
    }
    if (notification.ack_required & MPI_EVENT_NOTIFICATION_ACK_REQUIRED)
        acknowledge(ext, notification);
}
