// Asks an expander who it is and what its phys are for. What it does not answer stays cleared.
#include "core/expander.h"

#include "build_settings.h"
#include "core/command_means.h"
#include "core/drive_params.h"
#include "core/hot_plug.h"
#include "core/product_list.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/task_id.h"
#include "pal/manager.h"
#include "platform/string.h"
#include "resource/physical_request.h"
#include "wire/smp.h"

namespace {

constexpr u32 NAA_SHIFT = 60;
constexpr u64 NAA_REGISTERED = 5;
constexpr u32 SPLIT_GROUPS = 8;
constexpr u32 PHYS_PER_SPLIT_GROUP = 4;

// Expanders built on these chips can leave a drive waiting for leave to spin up.
constexpr char FORGETFUL_CHIP_VENDOR[] = "PMCSIERA";
constexpr u16 FORGETFUL_CHIPS[] = {0x8004, 0x8005};
constexpr char SWITCH_PRODUCT[] = "SWITCH";

struct expander_survey {
    u32 index;
    command_means& means;
    PALDeviceInfo& device = pal_device(index);
    PALDeviceExt& extension = pal_extension(index);
    bool long_forms = false;
    u64 enclosure_identifier = 0;
    u8 bay_offset = 0;
    u8 phys_in_group[SPLIT_GROUPS] = {};
};

template <typename Layout>
constexpr u8 words_behind_header = (sizeof(Layout) - sizeof(smp_request_header)) / sizeof(u32);

// Null when no response came. The function's own result is for the caller to judge.
template <typename Response, typename Request>
const Response* exchange(expander_survey& survey, const Request& frame)
{
    const u8 result = survey.means.run_smp(survey.index, &frame, sizeof(frame), sizeof(Response));
    return request_succeeded(result) ? &view_as<Response>(survey.means.smp_response()) : nullptr;
}

template <typename Response>
const Response* ask_about_phy(expander_survey& survey, smp_function function, u8 phy)
{
    smp_phy_request frame = {{SMP_REQUEST_FRAME, function, 0, 0}, {}, phy, {}};
    if (survey.long_forms) {
        frame.header.response_words = words_behind_header<Response>;
        frame.header.request_words = words_behind_header<smp_phy_request>;
    }
    return exchange<Response>(survey, frame);
}

template <typename Response>
bool accepted(const Response* response)
{
    return response != nullptr && response->header.result == SMP_ACCEPTED;
}

void read_general(expander_survey& survey)
{
    survey.device.phy_count = 0;
    const auto* general =
        exchange<smp_general_response>(survey, smp_request_header{SMP_REQUEST_FRAME, SMP_REPORT_GENERAL,
                                                                  words_behind_header<smp_general_response>, 0});
    if (!accepted(general))
        return;

    survey.long_forms = (general->response_flags & SMP_GENERAL_LONG_RESPONSES) != 0;
    survey.enclosure_identifier = general->enclosure_identifier;
    survey.device.phy_count = min<u32>(general->phy_count, MAX_DEVICE_PHYS);
    if ((general->routing_flags & SMP_GENERAL_TABLE_TO_TABLE) != 0)
        survey.device.DevFlags &= ~DEV_FLAG_UNSUPPORTED_UPSTREAM;
    if (general->header.response_words != 0 && (general->zoning_flags & SMP_GENERAL_ZONING_ENABLED) != 0) {
        UART_Print("Expander D%03u reports zoning enabled\n", survey.index);
        PALMGR.set_flags(MGR_ZONING);
    }
}

void store_as_inquiry_data(drive_parameters& record, const smp_manufacturer_response& maker)
{
    vmk_Memcpy(record.inquiry().vendor, maker.vendor, sizeof(maker.vendor));
    vmk_Memcpy(record.inquiry().product, maker.product, sizeof(maker.product));
    vmk_Memcpy(record.inquiry().revision, maker.revision, sizeof(maker.revision));
    record.inquiry_data[sizeof(inquiry_data)] = maker.component_revision;
}

bool has_forgetful_chip(const smp_manufacturer_response& maker)
{
    return vmk_Memcmp(maker.component_vendor, FORGETFUL_CHIP_VENDOR, sizeof(maker.component_vendor)) == 0 &&
           (maker.component == FORGETFUL_CHIPS[0] || maker.component == FORGETFUL_CHIPS[1]);
}

void prepare_split_backplane(expander_survey& survey)
{
    PALDeviceExt& extension = survey.extension;
    UART_Print("Exp %u is SPLIT_BP_CAPABLE\n", survey.index);
    if (extension.split == nullptr) // a hot plug surveys an expander again
        extension.split = mem_alloc_zeroed<split_backplane>(MEM_LPRAM, MEM_WAIT);
    *extension.split = {};
    vmk_Memset(extension.split->port_of_box, NOT_IN_BOX, sizeof(extension.split->port_of_box));
    extension.flags |= EXP_SPLIT_CAPABLE | EXP_SPLIT_MODEL;
}

void read_manufacturer(expander_survey& survey)
{
    PALDeviceInfo& device = survey.device;
    const u8 words = survey.long_forms ? words_behind_header<smp_manufacturer_response> : 0;
    const auto* maker = exchange<smp_manufacturer_response>(
        survey, smp_request_header{SMP_REQUEST_FRAME, SMP_REPORT_MANUFACTURER, words, 0});
    if (!accepted(maker))
        return;

    store_as_inquiry_data(drive_params[survey.index], *maker);
    if (has_forgetful_chip(*maker))
        survey.extension.flags |= EXP_NEEDS_NOTIFY_CHECK;
    if (product_listed(SWITCH_PRODUCT, maker->product))
        device.DevFlags |= DEV_FLAG_SWITCH;
    else if (!device.external && product_listed(BUILD_SPLIT_BACKPLANES, maker->product))
        prepare_split_backplane(survey);

    if ((maker->format & SMP_MANUFACTURER_STANDARD_FORMAT) != 0 &&
        !product_listed(BUILD_UNIDENTIFIED_ENCLOSURES, maker->product) &&
        survey.enclosure_identifier >> NAA_SHIFT == NAA_REGISTERED) {
        device.DevFlags |= DEV_FLAG_ENCLOSURE_ID;
        survey.extension.box_id = survey.enclosure_identifier;
    } else if ((device.DevFlags & (DEV_FLAG_SWITCH | DEV_FLAG_ONBOARD)) != 0) {
        survey.extension.box_id = 0;
    }

    survey.extension.expanders_per_box = product_listed(BUILD_DUAL_EXPANDER_ENCLOSURES, maker->product) ? 2 : 0;
    survey.bay_offset = product_listed(BUILD_BACKPLANES_COUNTING_FROM_0, maker->product) ? 1 : 0;
}

void note_split_phy(expander_survey& survey, u8 phy, const smp_discover_response& found)
{
    if (found.slot_group < SPLIT_GROUPS && survey.phys_in_group[found.slot_group]++ >= PHYS_PER_SPLIT_GROUP) {
        survey.extension.flags &= ~EXP_SPLIT_CAPABLE;
        sob_alert("Invalid Galder Configuration, Running in Limited functionality mode.  Group ID: %u\n",
                  found.slot_group);
    }
    survey.extension.split->port[phy] = found.slot_group;
    survey.extension.split->bay[phy] = found.slot;
    survey.extension.connector_name[phy] = found.slot_connector;
}

u8 bay_of(const expander_survey& survey, const smp_discover_response& found)
{
    if (found.connector_type != SMP_CONNECTOR_DRIVE_RECEPTACLE)
        return found.connector_index;
    return found.header.response_words != 0 && found.slot != 0 ? found.slot : found.connector_index + survey.bay_offset;
}

void discover_phy(expander_survey& survey, u8 phy)
{
    PALDeviceExt& extension = survey.extension;
    const auto* found = ask_about_phy<smp_discover_response>(survey, SMP_DISCOVER, phy);
    if (found != nullptr && found->header.result == SMP_PHY_VACANT) {
        extension.phy_role[phy] = PHY_ROLE_VACANT;
        survey.device.link_rate[phy] = PHY_RATE_UNKNOWN;
    }
    if (!accepted(found))
        return;

    if ((survey.device.DevFlags & DEV_FLAG_SWITCH) != 0) {
        extension.connector_name[phy] = found->switch_port;
        extension.connector[phy] = {found->connector_type, found->connector_index, found->slot};
    } else if ((extension.flags & EXP_SPLIT_CAPABLE) != 0) {
        note_split_phy(survey, phy, *found);
    } else {
        extension.connector[phy] = {found->connector_type, found->connector_index, bay_of(survey, *found)};
    }
}

void take_error_baseline(expander_survey& survey, u8 phy)
{
    phy_error_baseline& baseline = survey.extension.baseline[phy];
    baseline.invalid_dwords = baseline.disparity_errors = 0;
    const auto* errors = ask_about_phy<smp_phy_errors_response>(survey, SMP_REPORT_PHY_ERROR_LOG, phy);
    if (accepted(errors))
        baseline = {errors->invalid_dwords, OS_time_get(), errors->disparity_errors, OS_time_get()};
}

void survey_expander(u32 index)
{
    const bool hot_plug = current_task_id() == PAL_EVENT_TASK;
    command_means means(hot_plug ? hot_request : nullptr, hot_plug ? hot_logical : nullptr,
                        hot_plug ? hot_plug_buffer : nullptr);
    expander_survey survey = {index, means};

    read_general(survey);
    read_manufacturer(survey);
    for (u32 phy = 0; phy < survey.device.phy_count; phy++)
        discover_phy(survey, phy);
    for (u32 phy = 0; phy < survey.device.phy_count; phy++)
        take_error_baseline(survey, phy);
    sanitize_physical(means.physical);
}

} // namespace

void PAL_CO_GetExpanderParams(u32 device)
{
    for (u8 index : device >= NO_DEVICE ? management_positions() : set_bits(bit(device))) {
        if (pal_device(index).is_expander())
            survey_expander(index);
    }
}
