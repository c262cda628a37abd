// BMIC, the controller's management command set: its opcodes, and the CDBs that carry them.
#pragma once

#include "wire/endian.h"

// SCSI opcodes that are the controller's own.
enum vendor_scsi_opcode : u8 {
    SCSI_BMIC_DATA_IN = 0x26,
    SCSI_BMIC_DATA_OUT = 0x27,
    SCSI_CISS_DATA_IN = 0xC0,
    SCSI_CISS_DATA_OUT = 0xC1,
    SCSI_CISS_REPORT_LOG_LUNS = 0xC2,
    SCSI_CISS_REPORT_PHYS_LUNS = 0xC3,
    SCSI_DROP_DEAD = 0xDD,
    SCSI_QX_ADAPTER_COMMAND = 0xE1,
    SCSI_QX_SEP_PASS_THRU_10 = 0xE2,
};

enum bmic_opcode : u8 {
    BMIC_ID_UNIT = 0x10,
    BMIC_ID_CTLR = 0x11,
    BMIC_SENSE_UNIT_STATUS = 0x12,
    BMIC_START_REBUILD = 0x13,
    BMIC_GET_SENSE_DATA = 0x14,
    BMIC_ID_PHYS_DRIVE = 0x15,
    BMIC_BLINK_DRIVE_LEDS = 0x16,
    BMIC_SENSE_BLINKING = 0x17,
    BMIC_ID_UNIT_EXT = 0x18,
    BMIC_SENSE_ORIG_UNIT_STATUS = 0x19,
    BMIC_EMP_INIT = 0x1A,
    BMIC_SET_PHY_LOSS_INFO = 0x1B,
    BMIC_GET_PHY_LOSS_INFO = 0x1C,
    BMIC_READ = 0x20,
    BMIC_READ_DRIVE_FW_UPDATE = 0x26,
    BMIC_SENSE_DRIVE_FW_STATUS = 0x27,
    BMIC_WRITE = 0x30,
    BMIC_WRITE_TO_MEDIA = 0x31,
    BMIC_WRITE_DRIVE_FW_UPDATE = 0x36,
    BMIC_SET_DRIVE_FW_STATUS = 0x37,
    BMIC_RESET_CONTROLLER = 0x40,
    BMIC_DIAGS_PASS_THRU = 0x42,
    BMIC_SENSE_LOCAL_NVRAM = 0x43,
    BMIC_SENSE_FACTORY_NVRAM = 0x44,
    BMIC_SENSE_CACHE_NVRAM = 0x45,
    BMIC_I2C_NVRAM_PASSTHRU = 0x46,
    BMIC_SET_FACTORY_NVRAM = 0x47,
    BMIC_SENSE_CONFIG = 0x50,
    BMIC_SET_CONFIG = 0x51,
    BMIC_BYPASS_UNIT_STATE = 0x52,
    BMIC_SENSE_ORIG_CONFIG = 0x55,
    BMIC_REORDER_UNITS = 0x56,
    BMIC_LABEL_UNIT = 0x57,
    BMIC_SENSE_EXP_ABILITY = 0x59,
    BMIC_SENSE_MIRROR_PAIRS = 0x5D,
    BMIC_SPLIT_RESYNC = 0x5E,
    BMIC_SET_SURFACE_DELAY = 0x60,
    BMIC_SET_MP_DELAY = 0x62,
    BMIC_SET_CTLR_PARAMS = 0x63,
    BMIC_SENSE_CTLR_PARAMS = 0x64,
    BMIC_SENSE_BUS_PARAMS = 0x65,
    BMIC_SENSE_SUBSYS = 0x66,
    BMIC_CSMI_PASS_THRU = 0x68,
    BMIC_CLI_PASS_THRU = 0x6A,
    BMIC_PAL_PASS_THRU = 0x6B,
    BMIC_COMPONENT_FLASH = 0x6C,
    BMIC_SENSE_SURFACE = 0x70,
    BMIC_SENSE_MP_STATUS = 0x72,
    BMIC_TURN_SPEAKER_OFF = 0x80,
    BMIC_SCSI_OP = 0x90,
    BMIC_TAPE_INQ = 0x92,
    BMIC_NO_OP = 0x93,
    BMIC_RESET_DEVICE = 0x94,
    BMIC_MESSAGE_REQ = 0x96,
    BMIC_BKGND_DISABLE = 0x98,
    BMIC_BKGND_ENABLE = 0x99,
    BMIC_MON_PERF = 0xA0,
    BMIC_SENSE_TH_STATUS = 0xA3,
    BMIC_MP_PARAM_CTL = 0xA4,
    BMIC_WRITE_WELLNESS = 0xA5,
    BMIC_DRV_ERRLOG = 0xA6,
    BMIC_PMS_START = 0xA7,
    BMIC_PMS_READ = 0xA8,
    BMIC_PMS_STOP = 0xA9,
    BMIC_SET_CACHE = 0xC0,
    BMIC_SENSE_CACHE = 0xC1,
    BMIC_FLUSH_CACHE = 0xC2,
    BMIC_GET_RAID_LAYOUT_MAP = 0xC8,
    BMIC_EVENT_NOTIFY = 0xD0,
    BMIC_EVENT_CANCEL = 0xD1,
    BMIC_ACCEPT_MEDIA = 0xE0,
    BMIC_ERASE = 0xE4,
    BMIC_SENSE_ERASE = 0xE5,
    BMIC_FAIL_DRIVE = 0xF1,
    BMIC_SET_MP_VALUES = 0xF3,
    BMIC_SET_DIAGS_OPTIONS = 0xF4,
    BMIC_SENSE_DIAGS_OPTIONS = 0xF5,
    BMIC_FLASH_VPP_ENABLE = 0xF8,
    BMIC_MARK_BAD_SECTOR = 0xF9,
    BMIC_INJECT_FAULTS = 0xFA,
    BMIC_INIT_PERF_MODE = 0xFB,
    BMIC_LOW_LEVEL_FW_VERIFY = 0xFE,

    // What a request's command byte holds when the host sent no BMIC opcode, beside SCSI_OP and MESSAGE_REQ.
    BMIC_PERIPHERAL_OP = 0x91,
    BMIC_UNSUPPORTED = 0xFF,
};

// With this bit, a unit number names a physical drive.
constexpr u8 BMIC_UNIT_IS_DRIVE = 0x80;

// SCSI_BMIC_DATA_IN and _OUT. A command for one drive has the low byte of its index in the top byte of `block`.
struct bmic_cdb {
    u8 opcode;
    u8 unit;
    be<u32> block;
    u8 command;
    be<u16> count; // blocks of a read or write, otherwise bytes
    u8 drive_high;
};
static_assert(sizeof(bmic_cdb) == 10 && offsetof(bmic_cdb, command) == 6);

constexpr u32 BMIC_DRIVE_SHIFT = 24;

// SCSI_CISS_DATA_IN and _OUT.
struct ciss_cdb {
    u8 opcode;
    u8 command;
    u8 reserved_2[2];
    be<u32> block;
    be<u32> count;
    u8 reserved_12[4];
};
static_assert(sizeof(ciss_cdb) == 16);
