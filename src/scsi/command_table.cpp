// The table of SCSI commands. A row whose handler is scsi_invalid_command can only be passed through to a device.
#include "scsi/command_table.h"

#include "bmic/command_table.h"
#include "parse/read_write.h"
#include "parse/sense.h"
#include "resource/physical_request.h"
#include "scsi/basic_commands.h"
#include "scsi/target.h"

namespace {

constexpr bool WRITES_MEDIUM = true;

struct scsi_row {
    u8 opcode = 0;
    const char* name = "";
    u8 cdb_length = 0;
    data_direction_code direction = DIRECTION_NOT_GIVEN;
    command_handler handler = scsi_invalid_command;
    bool writes_medium = false;
};

constexpr scsi_row listed_commands[] = {
    {0x00, "TEST_UNIT_READY", 6, DIRECTION_NO_DATA, scsi_TestUnitReady},
    {0x01, "REZERO_UNIT", 6, DIRECTION_NO_DATA, scsi_no_op},
    {0x03, "REQ_SENSE", 6, DIRECTION_TO_HOST, scsi_RequestSense},
    {0x04, "FORMAT_UNIT", 6, DIRECTION_FROM_HOST, scsi_invalid_command, WRITES_MEDIUM},
    {0x07, "REASSIGN_BLOCKS", 6, DIRECTION_FROM_HOST, scsi_invalid_command},
    {0x08, "READ_6", 6, DIRECTION_TO_HOST, logical_read_write},
    {0x0A, "WRITE_6", 6, DIRECTION_FROM_HOST, logical_read_write, WRITES_MEDIUM},
    {0x0F, "RD_REVERSE", 6, DIRECTION_TO_HOST, scsi_invalid_command},
    {0x10, "WR_FILEMARKS", 6, DIRECTION_FROM_HOST, scsi_invalid_command},
    {0x12, "INQUIRY", 6, DIRECTION_TO_HOST, scsi_Inquiry},
    {0x13, "VERIFY_6", 6, DIRECTION_FROM_HOST, scsi_VerifyData},
    {0x15, "MODE_SELECT_6", 6, DIRECTION_FROM_HOST, scsi_invalid_command},
    {0x16, "RESERVE", 6, DIRECTION_NO_DATA, scsi_ReserveUnit},
    {0x17, "RELEASE", 6, DIRECTION_NO_DATA, scsi_ReleaseUnit},
    {0x1A, "MODE_SENSE_6", 6, DIRECTION_TO_HOST, scsi_ModeSense},
    {0x1B, "START_UNIT", 6, DIRECTION_NO_DATA, scsi_StartUnit},
    {0x1C, "RCV_DIAG_RESULTS", 6, DIRECTION_TO_HOST, scsi_invalid_command},
    {0x1D, "SEND_DIAG", 6, DIRECTION_FROM_HOST, scsi_invalid_command},
    {0x1E, "PREVENT_REMOVAL", 6, DIRECTION_NO_DATA, scsi_no_op},
    {0x25, "RD_CAPACITY_10", 10, DIRECTION_TO_HOST, scsi_ReadCapacity},
    {0x26, "BMIC_DATA_IN", 10, DIRECTION_TO_HOST, execute_non_scsi_request},
    {0x27, "BMIC_DATA_OUT", 10, DIRECTION_FROM_HOST, execute_non_scsi_request},
    {0x28, "READ_10", 10, DIRECTION_TO_HOST, logical_read_write},
    {0x2A, "WRITE_10", 10, DIRECTION_FROM_HOST, logical_read_write, WRITES_MEDIUM},
    {0x2B, "SEEK_10", 10, DIRECTION_NO_DATA, scsi_invalid_command},
    {0x2E, "WR_VERIFY_10", 10, DIRECTION_FROM_HOST, scsi_invalid_command, WRITES_MEDIUM},
    {0x2F, "VERIFY_10", 10, DIRECTION_FROM_HOST, scsi_VerifyData},
    {0x34, "PREFETCH_10", 10, DIRECTION_NO_DATA, scsi_invalid_command},
    {0x35, "SYNC_CACHE_10", 10, DIRECTION_NO_DATA, scsi_SynchronizeCache},
    {0x37, "RD_DEFECTS_10", 10, DIRECTION_TO_HOST, scsi_invalid_command},
    {0x3B, "WR_BUFFER", 10, DIRECTION_FROM_HOST, scsi_invalid_command},
    {0x3C, "RD_BUFFER", 10, DIRECTION_TO_HOST, scsi_invalid_command},
    {0x3E, "RD_LONG_10", 10, DIRECTION_TO_HOST, scsi_invalid_command},
    {0x3F, "WR_LONG_10", 10, DIRECTION_FROM_HOST, scsi_invalid_command},
    {0x41, "WR_SAME_10", 10, DIRECTION_FROM_HOST, scsi_invalid_command, WRITES_MEDIUM},
    {0x42, "UNMAP", 10, DIRECTION_FROM_HOST, scsi_invalid_command, WRITES_MEDIUM},
    {0x48, "SANITIZE", 10, DIRECTION_FROM_HOST, scsi_invalid_command},
    {0x4C, "LOG_SELECT", 10, DIRECTION_FROM_HOST, scsi_invalid_command},
    {0x4D, "LOG_SENSE", 10, DIRECTION_TO_HOST, scsi_invalid_command},
    {0x50, "XD_WRITE_10", 10, DIRECTION_FROM_HOST, scsi_invalid_command, WRITES_MEDIUM},
    {0x51, "XP_WRITE_10", 10, DIRECTION_FROM_HOST, scsi_invalid_command, WRITES_MEDIUM},
    {0x53, "XD_WR_RD_10", 10, DIRECTION_BOTH, scsi_invalid_command, WRITES_MEDIUM},
    {0x55, "MODE_SELECT_10", 10, DIRECTION_FROM_HOST, scsi_invalid_command},
    {0x5A, "MODE_SENSE_10", 10, DIRECTION_TO_HOST, scsi_ModeSense},
    {0x5E, "PERS_RESV_IN", 10, DIRECTION_TO_HOST, scsi_invalid_command},
    {0x5F, "PERS_RESV_OUT", 10, DIRECTION_FROM_HOST, scsi_invalid_command},
    {0x85, "ATA_PASSTHRU_16", 16, DIRECTION_NOT_GIVEN, scsi_invalid_command},
    {0x86, "ACCESS_CTL_IN", 16, DIRECTION_TO_HOST, scsi_invalid_command},
    {0x87, "ACCESS_CTL_OUT", 16, DIRECTION_FROM_HOST, scsi_invalid_command},
    {0x88, "READ_16", 16, DIRECTION_TO_HOST, logical_read_write},
    {0x8A, "WRITE_16", 16, DIRECTION_FROM_HOST, logical_read_write, WRITES_MEDIUM},
    {0x8B, "OR_WRITE_16", 16, DIRECTION_FROM_HOST, scsi_invalid_command, WRITES_MEDIUM},
    {0x8D, "WR_ATTR", 16, DIRECTION_FROM_HOST, scsi_invalid_command},
    {0x8E, "WR_VERIFY_16", 16, DIRECTION_FROM_HOST, scsi_invalid_command, WRITES_MEDIUM},
    {0x8F, "VERIFY_16", 16, DIRECTION_FROM_HOST, scsi_VerifyData},
    {0x91, "SYNC_CACHE_16", 16, DIRECTION_NO_DATA, scsi_invalid_command},
    {0x93, "WR_SAME_16", 16, DIRECTION_FROM_HOST, scsi_invalid_command, WRITES_MEDIUM},
    {0x9E, "SRV_ACTION_IN", 16, DIRECTION_TO_HOST, scsi_ServiceActionIn},
    {0x9F, "SRV_ACTION_OUT", 16, DIRECTION_FROM_HOST, scsi_invalid_command},
    {0xA0, "REPORT_LUNS", 12, DIRECTION_TO_HOST, scsi_ReportLuns},
    {0xA1, "ATA_PASSTHRU_12", 12, DIRECTION_NOT_GIVEN, scsi_invalid_command},
    {0xA3, "MAINT_IN", 12, DIRECTION_TO_HOST, scsi_MaintenanceIn},
    {0xA4, "MAINT_OUT", 12, DIRECTION_FROM_HOST, scsi_MaintenanceOut},
    {0xA8, "READ_12", 12, DIRECTION_TO_HOST, logical_read_write},
    {0xAA, "WRITE_12", 12, DIRECTION_FROM_HOST, logical_read_write, WRITES_MEDIUM},
    {0xAE, "WR_VERIFY_12", 12, DIRECTION_FROM_HOST, scsi_invalid_command, WRITES_MEDIUM},
    {0xAF, "VERIFY_12", 12, DIRECTION_FROM_HOST, scsi_VerifyData},
    {0xB5, "SECURITY_OUT", 12, DIRECTION_FROM_HOST, scsi_invalid_command},
    {0xB7, "RD_DEFECTS_12", 12, DIRECTION_TO_HOST, scsi_invalid_command},
    {0xC0, "CISS_DATA_IN", 16, DIRECTION_TO_HOST, execute_non_scsi_request},
    {0xC1, "CISS_DATA_OUT", 16, DIRECTION_FROM_HOST, execute_non_scsi_request},
    {0xC2, "CISS_REPORT_LOG_LUNS", 16, DIRECTION_TO_HOST, scsi_ReportLuns},
    {0xC3, "CISS_REPORT_PHYS_LUNS", 16, DIRECTION_TO_HOST, scsi_ReportLuns},
    {0xC5, "PARAID_SCSI_PASSTHRU", 0, DIRECTION_NOT_GIVEN, scsi_invalid_command},
    {0xC6, "PARAID_SATA_PASSTHRU", 0, DIRECTION_NOT_GIVEN, scsi_invalid_command},
    {0xD0, "PARAID_PASSTHRU_16", 16, DIRECTION_NOT_GIVEN, scsi_invalid_command},
    {0xDD, "DROP_DEAD", 0, DIRECTION_NO_DATA, scsi_drop_dead},
    {0xE1, "QX_ADAPTER_COMMAND", 0, DIRECTION_NOT_GIVEN, scsi_invalid_command},
    {0xE2, "QX_SEP_PASS_THRU_10", 0, DIRECTION_NOT_GIVEN, scsi_invalid_command},
};

// The top three bits of an opcode are its group.
constexpr u32 GROUP_SHIFT = 5;
constexpr u8 cdb_length_of_group[] = {6, 10, 10, 0, 16, 12, 0, 0};

constexpr scsi_row unlisted_command(u8 opcode)
{
    return {opcode, "", cdb_length_of_group[opcode >> GROUP_SHIFT]};
}

constexpr command_table<scsi_row> scsi_cmd_table(listed_commands, unlisted_command);

// The commands whose data goes to an ATAPI device.
constexpr u8 data_out_opcode_list_atapi[] = {0x04, 0x0A, 0x2A, 0x2E, 0x2F, 0xAA, 0xAE, 0xAF, 0x8A,
                                             0x8E, 0x8F, 0x15, 0x55, 0x4C, 0x3B, 0x3F, 0x5B, 0x53,
                                             0x5D, 0x54, 0xA3, 0xB6, 0xBF, 0x1D, 0xE3};
bool data_out_opcode_atapi[OPCODE_COUNT];

} // namespace

void scsi_init()
{
    for (const u8 opcode : data_out_opcode_list_atapi)
        data_out_opcode_atapi[opcode] = true;
}

command_result execute_scsi_request(logical_request& request)
{
    return scsi_cmd_table[request.cdb[0]].handler(request);
}

bool scsi_target_opcode_supported(u32 opcode)
{
    return scsi_cmd_table[opcode].handler != scsi_invalid_command;
}

bool scsi_opcode_is_read_or_write(u32 opcode)
{
    return scsi_cmd_table[opcode].handler == logical_read_write;
}

const char* scsi_opcode_to_ascii(u32 opcode)
{
    return scsi_cmd_table[opcode].name;
}

u32 scsi_ascii_to_opcode(const char* name)
{
    return scsi_cmd_table.find(name);
}

data_direction_code scsi_opcode_to_data_direction(u32 opcode)
{
    return scsi_cmd_table[opcode].direction;
}

u32 scsi_opcode_to_smgr_flags(u32 opcode)
{
    switch (scsi_cmd_table[opcode].direction) {
    case DIRECTION_TO_HOST:
        return TRANSFER_IN;
    case DIRECTION_FROM_HOST:
        return TRANSFER_OUT;
    case DIRECTION_BOTH:
        return TRANSFER_IN | TRANSFER_OUT;
    default:
        return 0;
    }
}

u8 scsi_opcode_to_CDB_length(u8 opcode)
{
    return scsi_cmd_table[opcode].cdb_length;
}

bool scsi_short_circuit_disable_opcode(u32 opcode)
{
    const scsi_row& row = scsi_cmd_table[opcode];
    return row.direction == DIRECTION_NOT_GIVEN || row.writes_medium;
}

bool scsi_opcode_is_atapi_data_out(u8 opcode)
{
    return data_out_opcode_atapi[opcode];
}
