// The SAS adapter's configuration pages: what each says, and which of them the host may write.
#include "sim/devices/sas_adapter.h"
#include "sim/devices/sas_adapter_parts.h"
#include "sim/devices/sas_drive.h"
#include "sim/devices/sas_translation.h"

#include <cstring>

namespace sim {
namespace {

// Answers the host's configuration requests by building each page afresh from the adapter's live
// state, so a page isn't stored anywhere as bytes. A request enters at config(), which has page()
// build the current contents and lengthen() pad them, then returns the header, copies the page out
// to the host, or overlays the host's bytes and passes the result to write_page(). Writes land in
// nvram_, gpio_ and ocsd_control_, the same members page() reads, so a later read shows them. The
// GPIO values also decide, through bus_held_in_reset(), whether an I2C bus is usable. Page
// transfers happen at once; the reply alone waits for CONFIG_TIME.
constexpr Duration CONFIG_TIME = 20us;
constexpr u8 PAGE_VERSION = 1;
constexpr u16 PCI_SLOT = 2;
constexpr u32 BIOS_VERSION = 0x07180100;
constexpr u8 DEVICES_PER_ENCLOSURE = 8;
constexpr u8 LINK_RATES = 0xA8; // 6 Gbit/s at most, 1.5 at least
// Used as the controller's own device info for every phy, in both SAS I/O unit pages.
constexpr u32 INITIATOR_PHY =
    MPI_SAS_DEVICE_INFO_SSP_INITIATOR | MPI_SAS_DEVICE_INFO_STP_INITIATOR | MPI_SAS_DEVICE_INFO_SMP_INITIATOR;
constexpr u8 I2C_RESET_GPIO_A = 4;
constexpr u8 I2C_RESET_GPIO_B = 5;
constexpr u8 BACKPLANE_BUS_B = 2;

template <size_t N>
void set_text(char (&field)[N], const char* text)
{
    // Clearing first leaves zeros behind a short text. A text of N characters or more fills the
    // field and leaves no terminator, so readers must go by the field's size.
    std::memset(field, 0, N);
    std::memcpy(field, text, std::min(N, std::strlen(text)));
}

template <typename Page>
std::vector<u8> standard(Page page, u8 type, u8 number)
{
    // Lengths count dwords, so a 32-byte page says 8. The field is one byte here, which limits a
    // standard page to 255 dwords, and a page structure should be a multiple of four bytes because
    // the division drops a remainder.
    page.header = {PAGE_VERSION, static_cast<u8>(sizeof(Page) / 4), number, type};
    return bytes_of(page);
}

template <typename Page>
std::vector<u8> extended(Page page, u8 type, u8 number)
{
    // The standard length field stays 0 and the type field says only "extended"; the real length,
    // now 16 bits wide, and the real type follow in the longer header.
    page.header = {PAGE_VERSION, 0, number, MPI_CONFIG_PAGETYPE_EXTENDED, static_cast<u16>(sizeof(Page) / 4), type, 0};
    return bytes_of(page);
}

} // namespace

void SasAdapter::config(u16 smid, u8 queue, std::span<const u8> frame)
{
    const auto& request = view_as<mpi_config_request>(frame.data());
    // The mask strips the bits that share the byte with the type, so the comparison and the page
    // lookup see the type alone.
    const u8 page_type = request.header.page_type & MPI_CONFIG_PAGETYPE_MASK;
    const bool is_extended = page_type == MPI_CONFIG_PAGETYPE_EXTENDED;
    const u8 type = is_extended ? request.ext_page_type : page_type;
    const u8 number = request.header.page_number;

    mpi_config_reply answer{};
    answer.action = request.action;
    answer.msg_length = sizeof(answer) / 4;
    answer.function = MPI_FUNCTION_CONFIG;
    answer.ext_page_type = request.ext_page_type;
    answer.header = request.header;
    // A header request passes any = true: the host may ask how long a page is before it knows a
    // valid device, phy or enclosure address.
    std::optional<std::vector<u8>> found =
        page(type, number, request.page_address, request.action == MPI_CONFIG_ACTION_PAGE_HEADER);
    // Must come before the header is copied into the answer and before the transfer length is
    // worked out, as both have to show the grown size.
    if (found)
        lengthen(*found, is_extended);
    // Covers both a page that doesn't exist and an address that names nothing. The answer then
    // keeps the header the host sent.
    if (!found) {
        answer.ioc_status = MPI_IOCSTATUS_CONFIG_INVALID_PAGE;
    } else {
        const std::vector<u8>& bytes = *found;
        // Both kinds of header begin with the same four bytes, so this works for extended pages
        // too; their extra fields are added below.
        answer.header = view_as<mpi_config_page_header>(bytes.data());
        if (is_extended) {
            const auto& header = view_as<mpi_config_extended_page_header>(bytes.data());
            answer.ext_page_length = header.ext_page_length;
            answer.ext_page_type = header.ext_page_type;
        }
        // The page buffer is a list of simple elements, of one or many pieces.
        const std::vector<mpi_sge_simple64> elements =
            simple_elements(frame, offsetof(mpi_config_request, page_buffer), request.chain_offset * 4u);
        // Summed in 64 bits because many pieces could together exceed 32. The transfer is the
        // smaller of the host's room and the page: 8 bytes of room for a 32-byte page moves 8
        // bytes.
        u64 room = 0;
        for (const mpi_sge_simple64& element : elements)
            room += element.flags_length & MPI_SGE_LENGTH_MASK;
        const auto length = static_cast<u32>(std::min<u64>(room, bytes.size()));
        switch (request.action) {
        case MPI_CONFIG_ACTION_PAGE_HEADER:
            break;
        // All three reads give the same bytes, since page() keeps no separate default or saved
        // copy.
        case MPI_CONFIG_ACTION_READ_CURRENT:
        case MPI_CONFIG_ACTION_READ_NVRAM:
        case MPI_CONFIG_ACTION_READ_DEFAULT:
            to_elements(elements, std::span(bytes).first(length));
            break;
        case MPI_CONFIG_ACTION_WRITE_CURRENT:
        case MPI_CONFIG_ACTION_WRITE_NVRAM: {
            // Starting from the current page means a short write changes only its beginning: with
            // 8 bytes sent for a 16-byte page, bytes 8 to 15 keep their present values. It also
            // gives write_page() a full page to view.
            std::vector<u8> written(bytes);
            const std::vector<u8> sent = from_elements(elements, length);
            std::copy(sent.begin(), sent.end(), written.begin());
            answer.ioc_status = write_page(type, number, request.page_address, written,
                                           request.action == MPI_CONFIG_ACTION_WRITE_NVRAM);
            break;
        }
        default:
            answer.ioc_status = MPI_IOCSTATUS_CONFIG_INVALID_ACTION;
            break;
        }
    }
    // Copied by value into the action, because the answer is gone by the time the reply is due.
    const std::vector<u8> bytes = bytes_of(answer);
    later(CONFIG_TIME, [this, smid, queue, bytes] { reply(smid, queue, bytes); });
}

// Gives nothing when the page is unknown or its address finds no object. With any set, an address
// that finds nothing still yields a page of the right size, good for its header only.
std::optional<std::vector<u8>> SasAdapter::page(u8 type, u8 number, u32 address, bool any) const
{
    const pci_device_id& id = description().id;
    // Type and number form one key: type 2, number 1 is 0x0201. Extended types share this key
    // space with standard ones, so their values must not overlap.
    switch (type << 8 | number) {
    case MPI_CONFIG_PAGETYPE_IO_UNIT << 8 | 1:
        return standard(mpi_io_unit_page1{.flags = nvram_.io_unit1_flags}, type, number);
    case MPI_CONFIG_PAGETYPE_IO_UNIT << 8 | 3: {
        mpi_io_unit_page3 page{.gpio_count = MPI_IO_UNIT_PAGE3_GPIOS};
        // Shows the pins as the host last wrote them through write_page(), or as other code of the
        // adapter left them.
        for (u32 pin = 0; pin < MPI_IO_UNIT_PAGE3_GPIOS; pin++)
            page.gpio_val[pin] = gpio_[pin];
        return standard(page, type, number);
    }
    case MPI_CONFIG_PAGETYPE_IOC << 8 | 0:
        return standard(mpi_ioc_page0{.vendor_id = id.vendor,
                                      .device_id = id.device,
                                      .revision_id = 1,
                                      .class_code = description().class_code,
                                      .subsystem_vendor_id = id.subsystem_vendor,
                                      .subsystem_id = id.subsystem_device},
                        type, number);
    case MPI_CONFIG_PAGETYPE_IOC << 8 | 1:
        return standard(mpi_ioc_page1{.pci_slot_num = PCI_SLOT}, type, number);
    case MPI_CONFIG_PAGETYPE_IOC << 8 | 8:
        return standard(mpi_ioc_page8{.num_devs_per_enclosure = DEVICES_PER_ENCLOSURE,
                                      .max_persistent_entries = facts_.max_persistent_entries,
                                      .max_num_physical_mapped_ids = static_cast<u16>(PHYS),
                                      .flags = facts_.ioc_page8_flags},
                        type, number);
    case MPI_CONFIG_PAGETYPE_BIOS << 8 | 3:
        return standard(mpi_bios_page3{.bios_version = BIOS_VERSION}, type, number);
    case MPI_CONFIG_PAGETYPE_MANUFACTURING << 8 | 0: {
        mpi_manufacturing_page0 page{};
        set_text(page.chip_name, "STANDIN SAS2");
        set_text(page.chip_revision, "B2");
        set_text(page.board_name, "R300e");
        set_text(page.board_assembly, "QX-SAS-01");
        set_text(page.board_tracer_number, "QXSIM0000000001");
        return standard(page, type, number);
    }
    case MPI_CONFIG_PAGETYPE_MANUFACTURING << 8 | 5: {
        mpi_manufacturing_page5 page{.num_phys = PHYS};
        // Every phy carries the adapter's one SAS address.
        for (auto& phy : page.phy)
            phy.wwid = sas_address();
        return standard(page, type, number);
    }
    case MPI_CONFIG_PAGETYPE_MANUFACTURING << 8 | 6: {
        mpi_manufacturing_page6 page{.num_gpio = MPI_MANUFACTURING_PAGE6_GPIOS};
        // These two pins are the ones bus_held_in_reset() tests; changing the mapping here without
        // changing it there would have the host toggle the wrong pin.
        page.gpio[I2C_RESET_GPIO_A] = {.function = MPI_GPIO_FUNCTION_I2C_RESET, .param = BACKPLANE_BUS};
        page.gpio[I2C_RESET_GPIO_B] = {.function = MPI_GPIO_FUNCTION_I2C_RESET, .param = BACKPLANE_BUS_B};
        return standard(page, type, number);
    }
    case MPI_CONFIG_PAGETYPE_MANUFACTURING << 8 | 8: {
        mpi_manufacturing_page8 page{.num_entries = static_cast<u8>(eeproms_.size())};
        // The entry's position is the device index the host later puts in an ISTWI request, and
        // istwi() uses it to index eeproms_, so the order must stay the same. The page's entry
        // array must have room for them all.
        for (u32 i = 0; i < eeproms_.size(); i++) {
            page.entry[i] = {.flags = 2u << MPI_MAN8_FLAGS_OFFSET_BYTES_SHIFT,
                             .device_kind = MPI_MAN8_DEVICE_BACKPLANE_EEPROM,
                             .bus = BACKPLANE_BUS,
                             .address = eeproms_[i]->address(),
                             .param = BACKPLANE_NVRAM_PAGE << MPI_MAN8_EEPROM_PAGE_SIZE_SHIFT};
        }
        return standard(page, type, number);
    }
    case MPI_CONFIG_PAGETYPE_MANUFACTURING << 8 | MPI_MANUFACTURING_PAGE_OCSD: {
        mpi_manufacturing_page_f0 page{};
        // Sized by the page's field here but by the member in write_page(), so the two must stay
        // equally large.
        std::memcpy(page.ocsd_control, ocsd_control_.data(), sizeof(page.ocsd_control));
        return standard(page, type, number);
    }
    case MPI_CONFIG_PAGETYPE_MANUFACTURING << 8 | MPI_MANUFACTURING_PAGE_CARRIER_AUTH: {
        mpi_manufacturing_page_f1 page{};
        std::memcpy(page.record, nvram_.carrier_auth.data(), sizeof(page.record));
        return standard(page, type, number);
    }
    case MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT << 8 | 0: {
        mpi_sas_io_unit_page0 page{.num_phys = PHYS};
        for (u32 i = 0; i < PHYS; i++) {
            const Phy& phy = *phys_[i];
            // A phy without a link reports an unknown rate and no attached device, even if a
            // handle is still recorded. The controller's own handle is there regardless: phy 0 has
            // 1, phy 7 has 8.
            page.phy[i] = {.negotiated_link_rate = phy.link_up ? LINK_RATE_6_GBIT : u8{MPI_SAS_NEG_LINK_RATE_UNKNOWN},
                           .controller_phy_device_info = INITIATOR_PHY,
                           .attached_dev_handle = phy.link_up ? phy.handle : u16{0},
                           .controller_dev_handle = static_cast<u16>(CONTROLLER_HANDLE + i)};
        }
        return extended(page, type, number);
    }
    case MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT << 8 | 1: {
        mpi_sas_io_unit_page1 page{.num_phys = PHYS};
        for (auto& phy : page.phy)
            phy = {.max_min_link_rate = LINK_RATES, .controller_phy_device_info = INITIATOR_PHY};
        return extended(page, type, number);
    }
    case MPI_CONFIG_EXTPAGETYPE_SAS_DEVICE << 8 | 0:
    case MPI_CONFIG_EXTPAGETYPE_SAS_DEVICE << 8 | 1: {
        // The address holds a handle in its low part and, above it, how to use it: that exact
        // device, or the next one after it.
        const u16 asked = address & MPI_SAS_DEVICE_PGAD_HANDLE_MASK;
        const u32 form = address & MPI_SAS_DEVICE_PGAD_FORM_MASK;
        const Phy* found = nullptr;
        u32 number_of_phy = 0;
        for (u32 i = 0; i < PHYS; i++) {
            const Phy& phy = *phys_[i];
            // A device is visible only once its link is up and discovery has given it a handle.
            // The code below dereferences its disk, so a phy that passes here must have one.
            if (!phy.link_up || phy.handle == 0)
                continue;
            // Handles needn't follow phy order, so "next" is the smallest one above the asked
            // handle. With devices 9, 11 and 14, asking 0xFFFF gives 9, asking 9 gives 11, and
            // asking 14 finds nothing, which ends the host's walk with an invalid-page status.
            const bool matches = form == MPI_SAS_DEVICE_PGAD_FORM_HANDLE ? phy.handle == asked
                                 : form == MPI_SAS_DEVICE_PGAD_FORM_GET_NEXT_HANDLE
                                     ? (asked == 0xFFFF || phy.handle > asked) && (!found || phy.handle < found->handle)
                                     : false;
            if (matches) {
                found = &phy;
                number_of_phy = i;
            }
        }
        // A header request gets an empty page of the right layout, as its length is all that
        // counts.
        if (!found && any)
            return number == 1 ? extended(mpi_sas_device_page1{}, type, number)
                               : extended(mpi_sas_device_page0{}, type, number);
        if (!found)
            return std::nullopt;
        const Disk& disk = *found->disk;
        const bool sata = found->sata != nullptr;
        // A SATA drive is given an address derived from the adapter's: on phy 3 it is the
        // adapter's address plus 0x13. This keeps addresses distinct between phys. Other drives
        // supply their own.
        const u64 address_of_device = sata ? sas_address() + 0x10 + number_of_phy : SasDrive::sas_address(disk);
        if (number == 1) {
            mpi_sas_device_page1 page{.sas_address = address_of_device, .dev_handle = found->handle};
            if (sata) {
                // The host sees the drive's initial register FIS here; for other drives the field
                // stays zero.
                const ata_result_fis signature = SataTranslation::signature();
                std::memcpy(page.initial_reg_device_fis, &signature, sizeof(page.initial_reg_device_fis));
            }
            return extended(page, type, number);
        }
        u32 info = MPI_SAS_DEVICE_INFO_END_DEVICE | MPI_SAS_DEVICE_INFO_DIRECT_ATTACH;
        info |=
            sata ? MPI_SAS_DEVICE_INFO_SATA_DEVICE | MPI_SAS_DEVICE_INFO_STP_TARGET : MPI_SAS_DEVICE_INFO_SSP_TARGET;
        if (disk.interface() == DiskInterface::EnclosureProcessor)
            info |= MPI_SAS_DEVICE_INFO_SEP;
        u16 flags = MPI_SAS_DEVICE0_FLAGS_DEVICE_PRESENT;
        // A queue depth of 0 in the disk's identity means no NCQ is announced.
        if (sata && disk.identity().queue_depth > 0)
            flags |= MPI_SAS_DEVICE0_FLAGS_SATA_NCQ_SUPPORTED;
        // Slot, phy number and physical port are all the phy's index, since each drive is attached
        // directly. The parent is the controller handle of that same phy.
        return extended(mpi_sas_device_page0{.slot = static_cast<u16>(number_of_phy),
                                             .enclosure_handle = ENCLOSURE_HANDLE,
                                             .sas_address = address_of_device,
                                             .parent_dev_handle = static_cast<u16>(CONTROLLER_HANDLE + number_of_phy),
                                             .phy_num = static_cast<u8>(number_of_phy),
                                             .dev_handle = found->handle,
                                             .device_info = info,
                                             .flags = flags,
                                             .physical_port = static_cast<u8>(number_of_phy),
                                             .max_port_connections = 1,
                                             .device_name = sata ? 0 : SasDrive::unit_name(disk)},
                        type, number);
    }
    case MPI_CONFIG_EXTPAGETYPE_SAS_PHY << 8 | 0:
    case MPI_CONFIG_EXTPAGETYPE_SAS_PHY << 8 | 1: {
        const u32 phy_number = address & MPI_SAS_PHY_PGAD_PHY_NUMBER_MASK;
        if (phy_number >= PHYS && !any)
            return std::nullopt;
        // The modulo matters for header requests, which may pass the range check with any number:
        // with 8 phys, 9 reads phy 1. The contents are then discarded, but the index must stay
        // within the array.
        const Phy& phy = *phys_[phy_number % PHYS];
        if (number == 1)
            return extended(mpi_sas_phy_page1{.invalid_dword_count = phy_errors_[phy_number % PHYS]}, type, number);
        return extended(mpi_sas_phy_page0{.owner_dev_handle = static_cast<u16>(CONTROLLER_HANDLE + phy_number),
                                          .attached_dev_handle = phy.link_up ? phy.handle : u16{0},
                                          .programmed_link_rate = LINK_RATES,
                                          .hw_link_rate = LINK_RATES,
                                          .negotiated_link_rate =
                                              phy.link_up ? LINK_RATE_6_GBIT : u8{MPI_SAS_NEG_LINK_RATE_UNKNOWN}},
                        type, number);
    }
    case MPI_CONFIG_EXTPAGETYPE_ENCLOSURE << 8 | 0: {
        const u16 asked = address & MPI_ENCLOS_PGAD_HANDLE_MASK;
        const bool by_handle = (address & MPI_SAS_DEVICE_PGAD_FORM_MASK) == MPI_ENCLOS_PGAD_FORM_HANDLE;
        // There is one enclosure, so by handle only its own handle matches. Any other form is
        // taken as "next", where 0xFFFF finds it and every other start is already past the end.
        if ((by_handle ? asked != ENCLOSURE_HANDLE : asked != 0xFFFF) && !any)
            return std::nullopt;
        return extended(mpi_enclosure_page0{.enclosure_logical_id = sas_address(),
                                            .enclosure_handle = ENCLOSURE_HANDLE,
                                            .num_slots = static_cast<u16>(PHYS)},
                        type, number);
    }
    default:
        return std::nullopt;
    }
}

// The running firmware's pages may be longer than these: their new fields follow the ones known here, as zeros.
void SasAdapter::lengthen(std::vector<u8>& bytes, bool is_extended) const
{
    if (page_growth_ == 0)
        return;
    if (is_extended) {
        auto& header = view_as<mpi_config_extended_page_header>(bytes.data());
        // Clamped to what the length field can hold, as the field and the buffer must agree. For a
        // standard page of 250 dwords grown by 10, the result below is 255 dwords, or 1020 bytes.
        const u32 dwords = std::min<u32>(header.ext_page_length + page_growth_, 0xFFFF);
        header.ext_page_length = static_cast<u16>(dwords);
        // Last, because resizing may move the bytes and leave the header reference dangling.
        bytes.resize(dwords * 4);
    } else {
        auto& header = view_as<mpi_config_page_header>(bytes.data());
        const u32 dwords = std::min<u32>(header.page_length + page_growth_, 0xFF);
        header.page_length = static_cast<u8>(dwords);
        bytes.resize(dwords * 4);
    }
}

// Expects a complete page, which config() ensures by overlaying the host's bytes on the current
// one. The page is chosen by the request's type and number, not by the header inside the bytes,
// and the page address plays no part.
u16 SasAdapter::write_page(u8 type, u8 number, u32, std::span<const u8> bytes, bool nvram)
{
    switch (type << 8 | number) {
    case MPI_CONFIG_PAGETYPE_IO_UNIT << 8 | 1:
        // Only the flags are kept; changes to other fields of this page are dropped without an
        // error. Current and NVRAM writes have the same effect.
        nvram_.io_unit1_flags = view_as<mpi_io_unit_page1>(bytes.data()).flags;
        return MPI_IOCSTATUS_SUCCESS;
    case MPI_CONFIG_PAGETYPE_IO_UNIT << 8 | 3: {
        const auto& page = view_as<mpi_io_unit_page3>(bytes.data());
        // Takes effect at once: the next ISTWI request already sees a bus put into or out of
        // reset.
        for (u32 pin = 0; pin < MPI_IO_UNIT_PAGE3_GPIOS; pin++)
            gpio_[pin] = page.gpio_val[pin];
        return MPI_IOCSTATUS_SUCCESS;
    }
    case MPI_CONFIG_PAGETYPE_MANUFACTURING << 8 | MPI_MANUFACTURING_PAGE_OCSD:
        // This control data lives outside nvram_, so a persistent write is refused and only the
        // current value can change.
        if (nvram)
            return MPI_IOCSTATUS_CONFIG_INVALID_ACTION;
        std::memcpy(ocsd_control_.data(), view_as<mpi_manufacturing_page_f0>(bytes.data()).ocsd_control,
                    ocsd_control_.size());
        return MPI_IOCSTATUS_SUCCESS;
    case MPI_CONFIG_PAGETYPE_MANUFACTURING << 8 | MPI_MANUFACTURING_PAGE_CARRIER_AUTH:
        std::memcpy(nvram_.carrier_auth.data(), view_as<mpi_manufacturing_page_f1>(bytes.data()).record,
                    nvram_.carrier_auth.size());
        return MPI_IOCSTATUS_SUCCESS;
    // Reached by pages that can be read but not written. Pages that don't exist were already
    // refused in config() with a different status.
    default:
        return MPI_IOCSTATUS_CONFIG_INVALID_ACTION;
    }
}

bool SasAdapter::bus_held_in_reset(u8 bus) const
{
    // An unknown bus gets a pin number meant to fail the range check, so it is never reported as
    // held. That needs gpio_ to have at most 255 entries.
    const u8 pin = bus == BACKPLANE_BUS ? I2C_RESET_GPIO_A : bus == BACKPLANE_BUS_B ? I2C_RESET_GPIO_B : 0xFF;
    return pin < gpio_.size() && (gpio_[pin] & MPI_IOUNITPAGE3_GPIO_SETTING_ON);
}

} // namespace sim
