// Reads again, over SMP, which connector or bay each phy of an expander belongs to.
#include "core/command_means.h"
#include "core/hot_plug.h"
#include "encl/discovery.h"
#include "os/task_id.h"
#include "pal/manager.h"
#include "resource/physical_request.h"
#include "wire/smp.h"

namespace {

template <typename Layout>
constexpr u8 words_of = (sizeof(Layout) - sizeof(smp_request_header)) / sizeof(u32);

bool gives_long_responses(command_means& means, u32 expander)
{
    smp_request_header frame = {SMP_REQUEST_FRAME, SMP_REPORT_GENERAL, words_of<smp_general_response>, 0};
    return request_succeeded(means.run_smp(expander, &frame, sizeof(frame), sizeof(smp_general_response))) &&
           (view_as<smp_general_response>(means.smp_response()).response_flags & SMP_GENERAL_LONG_RESPONSES);
}

void store_phy(u32 expander, u32 phy, const smp_discover_response& answer)
{
    PALDeviceExt& extension = pal_extension(expander);
    bool is_switch = pal_device(expander).DevFlags & DEV_FLAG_SWITCH;
    if (!is_switch && (extension.flags & EXP_SPLIT_CAPABLE) && extension.split != nullptr) {
        extension.split->port[phy] = answer.slot_group;
        extension.split->bay[phy] = answer.slot;
        extension.connector_name[phy] = answer.slot_connector;
        return;
    }
    extension.connector[phy] = {answer.connector_type, answer.connector_index, answer.slot};
    if (is_switch)
        extension.connector_name[phy] = answer.switch_port;
}

void read_phys(command_means& means, u32 expander)
{
    smp_phy_request frame = {{SMP_REQUEST_FRAME, SMP_DISCOVER, 0, 0}, {}, 0, {}};
    if (gives_long_responses(means, expander)) {
        frame.header.response_words = words_of<smp_discover_response>;
        frame.header.request_words = words_of<smp_phy_request>;
    }
    for (; frame.phy < pal_device(expander).phy_count; frame.phy++) {
        if (!request_succeeded(means.run_smp(expander, &frame, sizeof(frame), sizeof(smp_discover_response))))
            continue;
        const auto& answer = view_as<smp_discover_response>(means.smp_response());
        if (answer.header.result == SMP_ACCEPTED)
            store_phy(expander, frame.phy, answer);
        else if (answer.header.result == SMP_PHY_VACANT)
            pal_extension(expander).phy_role[frame.phy] = PHY_ROLE_VACANT;
    }
}

} // namespace

void GetExpanderDiscoverParams(u32 expander)
{
    bool hot = current_task_id() == PAL_EVENT_TASK;
    command_means means(hot ? hot_request : nullptr, hot ? hot_logical : nullptr, hot ? hot_plug_buffer : nullptr);
    for (u32 position : management_positions()) {
        if ((expander >= NO_DEVICE || position == expander) && pal_device(position).is_expander())
            read_phys(means, position);
    }
    if (hot)
        sanitize_physical(*hot_request);
}
