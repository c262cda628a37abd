// The buffers of the CSMI pass-through that the controller answers itself: a header, then the function's record. What
// a record holds beyond the fields that the controller fills stays 0.
#pragma once

#include "wire/adapter_passthrough.h"
#include "wire/endian.h"

// The control codes, in their small form and in their long form; those of the SMP pass-through are with its buffer.
enum : u32 {
    CSMI_GET_PHY_INFO = 20,
    CSMI_SET_PHY_INFO = 21,
    CSMI_GET_LINK_ERRORS = 22,
    CSMI_SSP_PASSTHRU = 24,
    CSMI_STP_PASSTHRU = 25,
    CSMI_GET_SATA_SIGNATURE = 26,

    CSMI_LONG_GET_PHY_INFO = 0xCC77'0014,
    CSMI_LONG_SET_PHY_INFO = 0xCC77'0015,
    CSMI_LONG_GET_LINK_ERRORS = 0xCC77'0016,
    CSMI_LONG_SSP_PASSTHRU = 0xCC77'0018,
    CSMI_LONG_STP_PASSTHRU = 0xCC77'0019,
    CSMI_LONG_GET_SATA_SIGNATURE = 0xCC77'0020,
};

// csmi_header::ReturnCode
enum : u32 {
    CSMI_RETURN_GOOD = 0,
    CSMI_RETURN_INVALID_CODE = 2,
    CSMI_RETURN_PHY_DOES_NOT_EXIST = 2002,
    CSMI_RETURN_NO_SATA_DEVICE = 2009,
    CSMI_RETURN_NO_SATA_SIGNATURE = 2010,
};

struct csmi_header {
    le<u32> header_length;
    char signature[8];
    le<u32> timeout;
    le<u32> control_code;
    le<u32> ReturnCode;
    le<u32> length;
};
static_assert(sizeof(csmi_header) == 28);

// csmi_identify::device_type
enum : u8 {
    CSMI_END_DEVICE = 0x10,
    CSMI_EXPANDER_DEVICE = 0x20,
};

// Protocols of csmi_identify.
enum : u8 {
    CSMI_PROTOCOL_SATA = 0x01,
    CSMI_PROTOCOL_SMP = 0x02,
    CSMI_PROTOCOL_STP = 0x04,
    CSMI_PROTOCOL_SSP = 0x08,
    CSMI_PROTOCOL_ALL_INITIATOR = 0x0F,
};

struct csmi_identify {
    u8 device_type;
    u8 restricted;
    u8 initiator_protocols;
    u8 target_protocols;
    u8 restricted_2[8];
    u8 sas_address[8];
    u8 phy_identifier;
    u8 signal_class;
    u8 reserved[6];
};
static_assert(sizeof(csmi_identify) == 28);

constexpr u8 CSMI_AUTO_DISCOVER_DONE = 3;

struct csmi_phy_entity {
    csmi_identify identify;
    u8 port_identifier;
    u8 negotiated_link_rate;
    u8 minimum_link_rate;
    u8 maximum_link_rate;
    u8 phy_change_count;
    u8 auto_discover;
    u8 reserved[2];
    csmi_identify attached;
};
static_assert(sizeof(csmi_phy_entity) == 64);

constexpr u32 CSMI_MAX_PHYS = 32;

struct csmi_phy_info_buffer {
    csmi_header header;
    u8 bNumberOfPhys;
    u8 reserved[3];
    csmi_phy_entity phy[CSMI_MAX_PHYS];
};
static_assert(sizeof(csmi_phy_info_buffer) == 2080 && offsetof(csmi_phy_info_buffer, phy) == 32);

struct csmi_link_errors_buffer {
    csmi_header header;
    csmi_link_errors errors;
};
static_assert(sizeof(csmi_link_errors_buffer) == 48);

constexpr u32 CSMI_SIGNATURE_FIS_SIZE = 20;
constexpr u8 FIS_TYPE_DEVICE_TO_HOST = 0x34;

struct csmi_sata_signature_buffer {
    csmi_header header;
    u8 bPhyIdentifier;
    u8 reserved[3];
    u8 signature_fis[CSMI_SIGNATURE_FIS_SIZE];
};
static_assert(sizeof(csmi_sata_signature_buffer) == 52 && offsetof(csmi_sata_signature_buffer, signature_fis) == 32);
