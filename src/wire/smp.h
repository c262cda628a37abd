// The SAS management protocol: the frames with which the firmware asks and tells an expander. None holds its CRC.
#pragma once

#include "wire/endian.h"

constexpr u8 SMP_REQUEST_FRAME = 0x40;
constexpr u8 SMP_RESPONSE_FRAME = 0x41;

enum smp_function : u8 {
    SMP_REPORT_GENERAL = 0x00,
    SMP_REPORT_MANUFACTURER = 0x01,
    SMP_READ_GPIO = 0x02,
    SMP_DISCOVER = 0x10,
    SMP_REPORT_PHY_ERROR_LOG = 0x11,
    SMP_WRITE_GPIO = 0x82,
    SMP_PHY_CONTROL = 0x91,
};

enum smp_result : u8 {
    SMP_ACCEPTED = 0x00,
    SMP_UNKNOWN_FUNCTION = 0x01,
    SMP_FUNCTION_FAILED = 0x02,
    SMP_PHY_VACANT = 0x16,
};

constexpr u32 SMP_READ_GPIO_LENGTH = 8;
constexpr u32 SMP_WRITE_GPIO_LENGTH = 16;

// READ GPIO REGISTER and WRITE GPIO REGISTER: which registers, of 4 bytes each. A write's values follow it; a read's
// come back behind an `smp_response_header`.
struct smp_gpio_request {
    u8 frame_type;
    u8 function;
    u8 register_type;
    u8 register_index;
    u8 register_count;
    u8 reserved[3];
};
static_assert(sizeof(smp_gpio_request) == SMP_READ_GPIO_LENGTH);

constexpr u32 SMP_GPIO_REGISTER_BYTES = 4;

// The lengths count the 32-bit words behind the header. They stay 0 for an expander that knows only the short forms.
struct smp_request_header {
    u8 frame_type;
    u8 function;
    u8 response_words;
    u8 request_words;
};

struct smp_response_header {
    u8 frame_type;
    u8 function;
    u8 result;
    u8 response_words;
};

// DISCOVER and REPORT PHY ERROR LOG.
struct smp_phy_request {
    smp_request_header header;
    u8 reserved[5];
    u8 phy;
    u8 reserved_2[2];
};
static_assert(sizeof(smp_phy_request) == 12);

constexpr u8 SMP_PHY_LINK_RESET = 0x01;

struct smp_phy_control_request {
    smp_request_header header;
    u8 reserved[5];
    u8 phy;
    u8 operation;
    u8 reserved_2[29];
};
static_assert(sizeof(smp_phy_control_request) == 40);

enum : u8 {
    SMP_GENERAL_LONG_RESPONSES = 0x80, // `response_flags`
    SMP_GENERAL_TABLE_TO_TABLE = 0x80, // `routing_flags`
    SMP_GENERAL_ZONING_ENABLED = 0x01, // `zoning_flags`
};

struct smp_general_response {
    smp_response_header header;
    be<u16> change_count;
    be<u16> route_indexes;
    u8 response_flags;
    u8 phy_count;
    u8 routing_flags;
    u8 reserved;
    be<u64> enclosure_identifier;
    u8 reserved_2[16];
    u8 zoning_flags;
    u8 reserved_3[35];
};
static_assert(sizeof(smp_general_response) == 72 && offsetof(smp_general_response, zoning_flags) == 36);

constexpr u8 SMP_MANUFACTURER_STANDARD_FORMAT = 0x01;

struct smp_manufacturer_response {
    smp_response_header header;
    u8 reserved[4];
    u8 format;
    u8 reserved_2[3];
    char vendor[8];
    char product[16];
    char revision[4];
    char component_vendor[8];
    be<u16> component;
    u8 component_revision;
    u8 reserved_3[9];
};
static_assert(sizeof(smp_manufacturer_response) == 60 && offsetof(smp_manufacturer_response, component) == 48);

constexpr u8 SMP_CONNECTOR_DRIVE_RECEPTACLE = 0x20;

struct smp_discover_response {
    smp_response_header header;
    u8 reserved[5];
    u8 phy;
    u8 reserved_2[35];
    u8 connector_type;
    u8 connector_index;
    u8 connector_link;
    u8 reserved_3[2];
    union { // left to the expander's maker
        u8 waits_for_spin_up;
        be<u16> switch_port;
    };
    u8 reserved_4[56];
    u8 slot;
    u8 slot_group;
    be<u16> slot_connector;
    u8 reserved_5[4];
};
static_assert(sizeof(smp_discover_response) == 116 && offsetof(smp_discover_response, connector_type) == 45);
static_assert(offsetof(smp_discover_response, switch_port) == 50 && offsetof(smp_discover_response, slot) == 108);

struct smp_phy_errors_response {
    smp_response_header header;
    u8 reserved[5];
    u8 phy;
    u8 reserved_2[2];
    be<u32> invalid_dwords;
    be<u32> disparity_errors;
    be<u32> lost_synchronisations;
    be<u32> reset_problems;
};
static_assert(sizeof(smp_phy_errors_response) == 28);
