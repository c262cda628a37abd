// The table of BMIC commands. A row whose handler is scsi_invalid_command is known by name, but not served.
#include "bmic/command_table.h"

#include "bkgnd/background.h"
#include "bkgnd/expansion.h"
#include "bkgnd/rebuild.h"
#include "bmic/config_changes.h"
#include "bmic/controller_parameters.h"
#include "bmic/identify.h"
#include "bmic/maintenance.h"
#include "bmic/sense_config.h"
#include "bmic/set_config.h"
#include "bmic/surface_commands.h"
#include "cli/console.h"
#include "parse/direct_access.h"
#include "parse/event_notify.h"
#include "parse/read_write.h"
#include "parse/sense.h"
#include "parse/tape.h"
#include "raid/layout_map.h"
#include "scsi/basic_commands.h"

namespace {

struct bmic_row {
    u8 opcode = 0;
    const char* name = "";
    data_direction_code direction = DIRECTION_NOT_GIVEN;
    command_handler handler = scsi_invalid_command;
    u8 matching_sense = 0; // 0 for none
};

constexpr bmic_row listed_commands[] = {
    {BMIC_ID_UNIT, "ID_UNIT", DIRECTION_TO_HOST, bmic_identify_logical_drive},
    {BMIC_ID_CTLR, "ID_CTLR", DIRECTION_TO_HOST, bmic_identify_controller},
    {BMIC_SENSE_UNIT_STATUS, "SENSE_UNIT_STATUS", DIRECTION_TO_HOST, bmic_sense_logical_drive_status},
    {BMIC_START_REBUILD, "START_REBUILD", DIRECTION_NO_DATA, bmic_start_rebuild},
    {BMIC_GET_SENSE_DATA, "GET_SENSE_DATA", DIRECTION_TO_HOST, bmic_get_request_sense_data},
    {BMIC_ID_PHYS_DRIVE, "ID_PHYS_DRIVE", DIRECTION_TO_HOST, bmic_identify_physical_drive},
    {BMIC_BLINK_DRIVE_LEDS, "BLINK_DRIVE_LEDS", DIRECTION_FROM_HOST, scsi_invalid_command, BMIC_SENSE_BLINKING},
    {BMIC_SENSE_BLINKING, "SENSE_BLINKING", DIRECTION_TO_HOST, scsi_invalid_command},
    {BMIC_ID_UNIT_EXT, "ID_UNIT_EXT", DIRECTION_TO_HOST, bmic_identify_logical_drive},
    {BMIC_SENSE_ORIG_UNIT_STATUS, "SENSE_ORIG_UNIT_STATUS", DIRECTION_TO_HOST, bmic_sense_logical_drive_status},
    {BMIC_EMP_INIT, "EMP_INIT", DIRECTION_TO_HOST, scsi_invalid_command},
    {BMIC_SET_PHY_LOSS_INFO, "SET_PHY_LOSS_INFO", DIRECTION_FROM_HOST, bmic_set_phy_loss_info, BMIC_GET_PHY_LOSS_INFO},
    {BMIC_GET_PHY_LOSS_INFO, "GET_PHY_LOSS_INFO", DIRECTION_TO_HOST, bmic_get_phy_loss_info},
    {BMIC_READ, "READ", DIRECTION_TO_HOST, logical_read_write},
    {BMIC_READ_DRIVE_FW_UPDATE, "READ_DRIVE_FW_UPDATE", DIRECTION_TO_HOST, scsi_invalid_command},
    {BMIC_SENSE_DRIVE_FW_STATUS, "SENSE_DRIVE_FW_STATUS", DIRECTION_TO_HOST, scsi_invalid_command},
    {BMIC_WRITE, "WRITE", DIRECTION_FROM_HOST, logical_read_write, BMIC_READ},
    {BMIC_WRITE_TO_MEDIA, "WRITE_TO_MEDIA", DIRECTION_FROM_HOST, logical_read_write, BMIC_READ},
    {BMIC_WRITE_DRIVE_FW_UPDATE, "WRITE_DRIVE_FW_UPDATE", DIRECTION_FROM_HOST, scsi_invalid_command},
    {BMIC_SET_DRIVE_FW_STATUS, "SET_DRIVE_FW_STATUS", DIRECTION_FROM_HOST, scsi_invalid_command,
     BMIC_SENSE_DRIVE_FW_STATUS},
    {BMIC_RESET_CONTROLLER, "RESET_CONTROLLER", DIRECTION_NO_DATA, bmic_reset_command},
    {BMIC_DIAGS_PASS_THRU, "DIAGS_PASS_THRU", DIRECTION_BOTH, scsi_invalid_command},
    {BMIC_SENSE_LOCAL_NVRAM, "SENSE_LOCAL_NVRAM", DIRECTION_TO_HOST, bmic_SenseNVRAM},
    {BMIC_SENSE_FACTORY_NVRAM, "SENSE_FACTORY_NVRAM", DIRECTION_TO_HOST, bmic_SenseNVRAM},
    {BMIC_SENSE_CACHE_NVRAM, "SENSE_CACHE_NVRAM", DIRECTION_TO_HOST, bmic_SenseNVRAM},
    {BMIC_I2C_NVRAM_PASSTHRU, "I2C_NVRAM_PASSTHRU", DIRECTION_BOTH, bmic_i2c_nvram_passthru},
    {BMIC_SET_FACTORY_NVRAM, "SET_FACTORY_NVRAM", DIRECTION_FROM_HOST, bmic_SetNVRAM, BMIC_SENSE_FACTORY_NVRAM},
    {BMIC_SENSE_CONFIG, "SENSE_CONFIG", DIRECTION_TO_HOST, bmic_sense_configuration},
    {BMIC_SET_CONFIG, "SET_CONFIG", DIRECTION_FROM_HOST, bmic_set_configuration, BMIC_SENSE_CONFIG},
    {BMIC_BYPASS_UNIT_STATE, "BYPASS_UNIT_STATE", DIRECTION_NO_DATA, bmic_bypass_volume_state},
    {BMIC_SENSE_ORIG_CONFIG, "SENSE_ORIG_CONFIG", DIRECTION_TO_HOST, bmic_sense_configuration},
    {BMIC_REORDER_UNITS, "REORDER_UNITS", DIRECTION_FROM_HOST, bmic_reorder_logical_volumes},
    {BMIC_LABEL_UNIT, "LABEL_UNIT", DIRECTION_FROM_HOST, bmic_label_logical_volume},
    {BMIC_SENSE_EXP_ABILITY, "SENSE_EXP_ABILITY", DIRECTION_TO_HOST, bmic_expand_sense_capability},
    {BMIC_SENSE_MIRROR_PAIRS, "SENSE_MIRROR_PAIRS", DIRECTION_TO_HOST, bmic_sense_mirror_drive_pair_info},
    {BMIC_SPLIT_RESYNC, "SPLIT_RESYNC", DIRECTION_FROM_HOST, bmic_split_or_resync_mirrored_volumes, BMIC_SENSE_CONFIG},
    {BMIC_SET_SURFACE_DELAY, "SET_SURFACE_DELAY", DIRECTION_FROM_HOST, bmic_set_surface_delay},
    {BMIC_SET_MP_DELAY, "SET_MP_DELAY", DIRECTION_FROM_HOST, scsi_invalid_command},
    {BMIC_SET_CTLR_PARAMS, "SET_CTLR_PARAMS", DIRECTION_FROM_HOST, bmic_set_controller_parameters,
     BMIC_SENSE_CTLR_PARAMS},
    {BMIC_SENSE_CTLR_PARAMS, "SENSE_CTLR_PARAMS", DIRECTION_TO_HOST, bmic_sense_controller_parameters},
    {BMIC_SENSE_BUS_PARAMS, "SENSE_BUS_PARAMS", DIRECTION_TO_HOST, bmic_sense_bus_parameters},
    {BMIC_SENSE_SUBSYS, "SENSE_SUBSYS", DIRECTION_TO_HOST, bmic_sense_subsystem_info},
    {BMIC_CSMI_PASS_THRU, "CSMI_PASS_THRU", DIRECTION_BOTH, bmic_csmi_pass_thru},
    {BMIC_CLI_PASS_THRU, "CLI_PASS_THRU", DIRECTION_FROM_HOST, bmic_cli_pass_through},
    {BMIC_PAL_PASS_THRU, "PAL_PASS_THRU", DIRECTION_BOTH, bmic_pal_pass_thru},
    {BMIC_COMPONENT_FLASH, "COMPONENT_FLASH", DIRECTION_FROM_HOST, bmic_component_flash},
    {BMIC_SENSE_SURFACE, "SENSE_SURFACE", DIRECTION_TO_HOST, bmic_sense_surface_status},
    {BMIC_SENSE_MP_STATUS, "SENSE_MP_STATUS", DIRECTION_TO_HOST, scsi_invalid_command},
    {BMIC_TURN_SPEAKER_OFF, "TURN_SPEAKER_OFF", DIRECTION_NO_DATA, scsi_no_op},
    {BMIC_SCSI_OP, "SCSI_OP", DIRECTION_BOTH, bmic_CissScsiMapper},
    {BMIC_TAPE_INQ, "TAPE_INQ", DIRECTION_TO_HOST, bmic_tape_special_inquiry},
    {BMIC_NO_OP, "NO_OP", DIRECTION_NO_DATA, scsi_no_op},
    {BMIC_RESET_DEVICE, "RESET_DEVICE", DIRECTION_NO_DATA, bmic_reset_device},
    {BMIC_MESSAGE_REQ, "MESSAGE_REQ", DIRECTION_NO_DATA, bmic_MessageRequest},
    {BMIC_BKGND_DISABLE, "BKGND_DISABLE", DIRECTION_NO_DATA, bmic_background_suspend},
    {BMIC_BKGND_ENABLE, "BKGND_ENABLE", DIRECTION_NO_DATA, bmic_background_resume},
    {BMIC_MON_PERF, "MON_PERF", DIRECTION_BOTH, scsi_invalid_command},
    {BMIC_SENSE_TH_STATUS, "SENSE_TH_STATUS", DIRECTION_TO_HOST, scsi_invalid_command},
    {BMIC_MP_PARAM_CTL, "MP_PARAM_CTL", DIRECTION_BOTH, scsi_invalid_command},
    {BMIC_WRITE_WELLNESS, "WRITE_WELLNESS", DIRECTION_FROM_HOST, scsi_invalid_command},
    {BMIC_DRV_ERRLOG, "DRV_ERRLOG", DIRECTION_TO_HOST, scsi_invalid_command},
    {BMIC_PMS_START, "PMS_START", DIRECTION_NO_DATA, scsi_invalid_command},
    {BMIC_PMS_READ, "PMS_READ", DIRECTION_TO_HOST, scsi_invalid_command},
    {BMIC_PMS_STOP, "PMS_STOP", DIRECTION_NO_DATA, scsi_invalid_command},
    {BMIC_SET_CACHE, "SET_CACHE", DIRECTION_FROM_HOST, bmic_set_cache_configuration, BMIC_SENSE_CACHE},
    {BMIC_SENSE_CACHE, "SENSE_CACHE", DIRECTION_TO_HOST, bmic_sense_cache_status},
    {BMIC_FLUSH_CACHE, "FLUSH_CACHE", DIRECTION_FROM_HOST, bmic_flush_dirty_cache_buffers},
    {BMIC_GET_RAID_LAYOUT_MAP, "GET_RAID_LAYOUT_MAP", DIRECTION_TO_HOST, bmic_get_raid_layout_map},
    {BMIC_EVENT_NOTIFY, "EVENT_NOTIFY", DIRECTION_TO_HOST, bmic_notify_on_event},
    {BMIC_EVENT_CANCEL, "EVENT_CANCEL", DIRECTION_NO_DATA, bmic_cancel_event_notify},
    {BMIC_ACCEPT_MEDIA, "ACCEPT_MEDIA", DIRECTION_NO_DATA, bmic_accept_media_exchange},
    {BMIC_ERASE, "ERASE", DIRECTION_FROM_HOST, scsi_invalid_command, BMIC_SENSE_ERASE},
    {BMIC_SENSE_ERASE, "SENSE_ERASE", DIRECTION_TO_HOST, scsi_invalid_command},
    {BMIC_FAIL_DRIVE, "FAIL_DRIVE", DIRECTION_FROM_HOST, bmic_fail_physical_drive},
    {BMIC_SET_MP_VALUES, "SET_MP_VALUES", DIRECTION_FROM_HOST, scsi_invalid_command, BMIC_MON_PERF},
    {BMIC_SET_DIAGS_OPTIONS, "SET_DIAGS_OPTIONS", DIRECTION_FROM_HOST, bmic_debug_set_diags_options,
     BMIC_SENSE_DIAGS_OPTIONS},
    {BMIC_SENSE_DIAGS_OPTIONS, "SENSE_DIAGS_OPTIONS", DIRECTION_TO_HOST, bmic_debug_sense_diags_options},
    {BMIC_FLASH_VPP_ENABLE, "FLASH_VPP_ENABLE", DIRECTION_NO_DATA, scsi_no_op},
    {BMIC_MARK_BAD_SECTOR, "MARK_BAD_SECTOR", DIRECTION_FROM_HOST, scsi_invalid_command},
    {BMIC_INJECT_FAULTS, "INJECT_FAULTS", DIRECTION_FROM_HOST, scsi_invalid_command},
    {BMIC_INIT_PERF_MODE, "INIT_PERF_MODE", DIRECTION_NO_DATA, scsi_no_op},
    {BMIC_LOW_LEVEL_FW_VERIFY, "LOW_LEVEL_FW_VERIFY", DIRECTION_BOTH, scsi_invalid_command},

    // Of these, nothing else is known.
    {0x81, "", DIRECTION_NO_DATA, scsi_invalid_command, 0x82},
    {0xA1, "", DIRECTION_FROM_HOST, scsi_invalid_command, 0xA2},
};

// Commands of other controllers, which have only a direction here.
constexpr u8 foreign_both_ways[] = {0x41, 0x5C, 0x5F, 0x69, 0x6D, 0x91};
constexpr u8 foreign_from_host[] = {0x53, 0x54, 0x58, 0x61, 0x76, 0xAA, 0xAF, 0xB2, 0xB5, 0xD2, 0xE1, 0xEF, 0xF2, 0xF7};
constexpr u8 foreign_to_host[] = {0x5A, 0x67, 0x9B, 0xA2, 0xAB, 0xAD, 0xB0, 0xB1, 0xB3, 0xB4, 0xB6, 0xB8, 0xF0, 0xF6};

constexpr bmic_row unlisted_command(u8 opcode)
{
    if (is_among(opcode, foreign_both_ways))
        return {opcode, "", DIRECTION_BOTH};
    if (is_among(opcode, foreign_from_host))
        return {opcode, "", DIRECTION_FROM_HOST};
    return {opcode, "", is_among(opcode, foreign_to_host) ? DIRECTION_TO_HOST : DIRECTION_NO_DATA};
}

constexpr command_table<bmic_row> bmic_cmd_table(listed_commands, unlisted_command);

} // namespace

command_result execute_non_scsi_request(logical_request& request)
{
    return bmic_cmd_table[request.command].handler(request);
}

bool bmic_command_supported(u32 opcode)
{
    return bmic_cmd_table[opcode].handler != scsi_invalid_command;
}

bool bmic_command_is_read_or_write(u32 opcode)
{
    return bmic_cmd_table[opcode].handler == logical_read_write;
}

const char* bmic_command_to_ascii(u32 opcode)
{
    return bmic_cmd_table[opcode].name;
}

data_direction_code bmic_command_to_data_direction(u32 opcode)
{
    return bmic_cmd_table[opcode].direction;
}

u32 bmic_matching_sense_command(u32 opcode)
{
    const u8 sense = bmic_cmd_table[opcode].matching_sense;
    return sense == 0 ? NO_OPCODE : sense;
}

u32 bmic_ascii_to_command(const char* name)
{
    return bmic_cmd_table.find(name);
}
