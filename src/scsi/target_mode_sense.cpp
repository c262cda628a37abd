// MODE SENSE of a volume: a fixed set of pages, most of which describe the plain disk that the volume stands in for.
//
// Nothing can be changed or saved. The changeable values are masks of zeros, and asking for saved values is refused.
#include "cache/host_path.h"
#include "core/host_copy.h"
#include "parse/sense.h"
#include "platform/string.h"
#include "resource/listbuff.h"
#include "ris/ris.h"
#include "scsi/target.h"
#include "scsi/target_reply.h"
#include "util/bits.h"
#include "wire/scsi_pages.h"

namespace {

constexpr u16 GEOMETRY_ROTATION_RATE = 15000; // revolutions a minute
constexpr u8 READ_RETRIES = 1;
constexpr u8 WRITE_RETRIES = 1;
constexpr u16 PREFETCH_DISABLED = 0xFFFF;
constexpr u16 MAXIMUM_PREFETCH = 0x009F;
constexpr u16 PREFETCH_CEILING = 0x027C;
constexpr u8 PHY_CONTROL_PAGE_CODE = u8{MODE_PAGE_PROTOCOL_PORT} | u8{MODE_PAGE_HAS_SUBPAGE};

// The pages that "all pages" stands for, in the order in which they are sent.
constexpr u8 all_pages[] = {MODE_PAGE_ERROR_RECOVERY, MODE_PAGE_FORMAT,  MODE_PAGE_GEOMETRY,
                            MODE_PAGE_CACHING,        MODE_PAGE_CONTROL, MODE_PAGE_EXCEPTIONS};

// The largest answer: the long header, a long descriptor and all pages.
constexpr u32 LARGEST_REPLY = sizeof(mode_header10) + sizeof(mode_long_block_descriptor) +
                              sizeof(mode_error_recovery_page) + sizeof(mode_format_page) + sizeof(mode_geometry_page) +
                              sizeof(mode_caching_page) + 2 * sizeof(mode_control_page);
static_assert(LARGEST_REPLY == 8 + 16 + 104);

struct mode_request {
    bool long_form; // MODE SENSE(10)
    u8 page;
    bool changeable;
    bool without_descriptor;
    bool long_descriptor; // only in the long form
    u32 allocation;
};

mode_request read_cdb(const logical_request& request)
{
    mode_request asked = {};
    asked.long_form = request.cdb[0] == SCSI_MODE_SENSE_10;
    const auto& start = view_as<page6_cdb>(request.cdb); // both forms begin alike
    const u8 flags = start.flags;
    const u8 page = start.page;
    asked.page = page & MODE_PAGE_CODE_MASK;
    asked.changeable = (page & MODE_VALUES_MASK) == MODE_VALUES_CHANGEABLE;
    asked.without_descriptor = flags & MODE_SENSE_NO_DESCRIPTOR;
    asked.long_descriptor = asked.long_form && flags & MODE_SENSE_LONG_DESCRIPTOR;
    asked.allocation =
        asked.long_form ? u32{view_as<page10_cdb>(request.cdb).length} : u32{view_as<page6_cdb>(request.cdb).length};
    return asked;
}

bool page_is_served(u8 page)
{
    switch (page) {
    case MODE_PAGE_NONE:
    case MODE_PAGE_ERROR_RECOVERY:
    case MODE_PAGE_FORMAT:
    case MODE_PAGE_GEOMETRY:
    case MODE_PAGE_CACHING:
    case MODE_PAGE_CONTROL:
    case MODE_PAGE_PROTOCOL_PORT:
    case MODE_PAGE_EXCEPTIONS:
    case MODE_PAGE_ALL:
        return true;
    default:
        return false;
    }
}

struct mode_reply {
    u8 bytes[LARGEST_REPLY];
    u32 length;

    template <typename Part>
    void append(const Part& part)
    {
        vmk_Memcpy(bytes + length, &part, sizeof(part));
        length += sizeof(part);
    }
};

template <typename Page>
Page page_start(u8 code)
{
    Page page = {};
    view_as<mode_page_start>(&page).code = code;
    view_as<mode_page_start>(&page).length = sizeof(Page) - 2;
    return page;
}

// The cylinder count goes out with its two bytes in the order in which the volume's record keeps them.
u32 geometry_cylinders(const unit_config& layout)
{
    return view_as<be<u16>>(layout.dpt.cylinders.bytes);
}

void append_page(mode_reply& reply, u8 code, const unit_config& layout, bool changeable)
{
    switch (code) {
    case MODE_PAGE_ERROR_RECOVERY: {
        auto page = page_start<mode_error_recovery_page>(code);
        if (!changeable) {
            page.start.flags = RECOVERY_AUTO_REALLOCATE;
            page.start.more_flags = READ_RETRIES;
            page.write_retries = WRITE_RETRIES;
        }
        return reply.append(page);
    }
    case MODE_PAGE_FORMAT: {
        auto page = page_start<mode_format_page>(code);
        if (!changeable) {
            page.sectors_per_track = layout.dpt.sectors;
            page.sector_size = SCSI_BLOCK_SIZE;
            page.sectoring = FORMAT_SOFT_AND_HARD_SECTORS;
        }
        return reply.append(page);
    }
    case MODE_PAGE_GEOMETRY: {
        auto page = page_start<mode_geometry_page>(code);
        if (!changeable) {
            const u32 cylinders = geometry_cylinders(layout);
            page.cylinders = cylinders;
            page.heads = layout.dpt.heads;
            page.precompensation_cylinder = cylinders;
            page.reduced_current_cylinder = cylinders;
            page.rotation_rate = GEOMETRY_ROTATION_RATE;
        }
        return reply.append(page);
    }
    case MODE_PAGE_CACHING: {
        auto page = page_start<mode_caching_page>(code);
        if (!changeable) {
            page.start.flags = cache_is_enabled() ? 0 : CACHING_READ_DISABLED;
            page.no_prefetch_length = PREFETCH_DISABLED;
            page.maximum_prefetch = MAXIMUM_PREFETCH;
            page.prefetch_ceiling = PREFETCH_CEILING;
        }
        return reply.append(page);
    }
    case MODE_PAGE_CONTROL: {
        auto page = page_start<mode_control_page>(code);
        if (!changeable)
            page.start.more_flags = CONTROL_UNRESTRICTED_REORDERING;
        return reply.append(page);
    }
    case MODE_PAGE_PROTOCOL_PORT: {
        // The same in both forms: the phy control subpage of a SAS port with no phys to control.
        mode_phy_control_page page = {};
        page.code = PHY_CONTROL_PAGE_CODE;
        page.subpage = MODE_SUBPAGE_PHY_CONTROL;
        page.length = sizeof(page) - offsetof(mode_phy_control_page, reserved);
        page.protocol = PROTOCOL_SAS;
        return reply.append(page);
    }
    case MODE_PAGE_EXCEPTIONS:
        return reply.append(page_start<mode_control_page>(code));
    case MODE_PAGE_ALL:
        for (u8 each : all_pages)
            append_page(reply, each, layout, changeable);
        return;
    default:
        return; // MODE_PAGE_NONE: the header and the descriptor alone
    }
}

u32 descriptor_length(const mode_request& asked)
{
    if (asked.without_descriptor)
        return 0;
    return asked.long_descriptor ? sizeof(mode_long_block_descriptor) : sizeof(mode_block_descriptor);
}

void append_descriptor(mode_reply& reply, const mode_request& asked)
{
    if (asked.without_descriptor)
        return;
    if (asked.long_descriptor) {
        mode_long_block_descriptor descriptor = {};
        descriptor.block_length = SCSI_BLOCK_SIZE;
        reply.append(descriptor);
    } else {
        mode_block_descriptor descriptor = {};
        descriptor.block_length = SCSI_BLOCK_SIZE;
        reply.append(descriptor);
    }
}

// The header's length counts the bytes behind its own length field, so it is written last.
void write_header(mode_reply& reply, const mode_request& asked, u8 device_specific)
{
    if (asked.long_form) {
        auto& header = view_as<mode_header10>(reply.bytes);
        header.data_length = static_cast<u16>(reply.length - sizeof(header.data_length));
        header.device_specific = device_specific;
        header.long_descriptors = asked.long_descriptor ? 1 : 0;
        header.descriptor_length = static_cast<u16>(descriptor_length(asked));
    } else {
        auto& header = view_as<mode_header6>(reply.bytes);
        header.data_length = static_cast<u8>(reply.length - sizeof(header.data_length));
        header.device_specific = device_specific;
        header.descriptor_length = static_cast<u8>(descriptor_length(asked));
    }
}

} // namespace

command_result scsi_ModeSense(logical_request& request)
{
    if (refused_for_controller(request) || sanity_check_logical_unit(request) == nullptr)
        return COMMAND_COMPLETE;

    const mode_request asked = read_cdb(request);
    if ((request.cdb[2] & MODE_VALUES_MASK) == MODE_VALUES_SAVED) {
        // Refused, though the request itself stands.
        end_unmoved(request, SENSE_ILLEGAL_REQUEST, ASC_SAVING_NOT_SUPPORTED);
        return COMMAND_COMPLETE;
    }
    if (!page_is_served(asked.page))
        return refuse_cdb_field(request);

    const unit_config& layout = current_layout(request.unit);
    mode_reply reply = {};
    reply.length = asked.long_form ? sizeof(mode_header10) : sizeof(mode_header6);
    append_descriptor(reply, asked);
    append_page(reply, asked.page, layout, asked.changeable);
    write_header(reply, asked, read_unlocked(layout.cv_ctl) & CV_WRITE_PROTECTED ? MODE_WRITE_PROTECTED : 0);

    const u32 copied = min(reply.length, asked.allocation);
    copy_to_host(request, reply.bytes, copied);
    const u64 room = sg_byte_count(request);
    if (room > copied)
        report_underrun(request, static_cast<u32>(room - copied));
    return COMMAND_COMPLETE;
}
