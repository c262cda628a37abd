// The table of enclosures ("boxes") in which the drives sit, with their I/O modules.
//
// A box is a backplane on the adapter's own phys, or a set of expanders with up to two enclosure processors. The table
// is all zeros at load, and changes only in tasks.
#pragma once

#include "util/bits.h"
#include "wire/endian.h"
#include "wire/limits.h"

struct physical_request;

constexpr u8 IO_MODULES = 2;
constexpr u8 NO_IO_MODULE = IO_MODULES;
constexpr u8 ANY_IO_MODULE = IO_MODULES;
constexpr u32 MAX_BOX_EXPANDERS = 16;
constexpr u32 MAX_MODULE_EXPANDERS = 8;
constexpr u16 NO_EXPANDER = 0;       // in the lists of expanders
constexpr u16 UNKNOWN_PORT = 0x3F3F; // "??"

// A port id's two characters, the first in its high byte, as the arguments of a "%c%c" in a log format.
#define PORT_ID_CHARS(port) ((port) >> 8), ((port)&0xFF)

enum box_protocol : u8 {
    BOX_UNMANAGED = 0,
    BOX_SGPIO = 1,
    BOX_SES = 3,
    BOX_I2C = 4,
};

// enclosure::flags
enum : u16 {
    BOX_TOO_WARM = 0x0001,
    BOX_DRIVE_OVERHEATED = 0x0002,
    BOX_SUPPORTS_TWO_MODULES = 0x0004,
    BOX_PROCESSOR_OPTION_1 = 0x0010,
    BOX_PROCESSOR_OPTION_2 = 0x0020,
    BOX_WITHOUT_BAYS = 0x0040,
    BOX_PHY_ERROR = 0x0080,
    BOX_REPORTED_REMOVED = 0x0100,
    BOX_HOT_ADDED = 0x0200,
    BOX_UNLINKED_DRIVE = 0x0400,
    BOX_MODULES_SHARE_CONNECTOR = 0x0800,
    BOX_SHARES_EXPANDER = 0x2000,
    BOX_BAYS_DESCEND = 0x4000,
    BOX_FOREIGN_MODEL = 0x8000,
};

constexpr u8 BOX_TYPE_35_BAYS = 64;

struct environment_status {
    u8 faults;
    u8 temperature;
    u8 components;
    u8 reserved_3;
    le<u16> events;
    le<u16> fan_events;
    le<u16> temperature_events;
    u8 reserved_10[2];
    le<u16> power_supply_events;
    u8 reserved_14[8];
};
static_assert(sizeof(environment_status) == 22);

// The diagnostic pages of one enclosure processor, in SHRAM.
struct ses_page_set {
    u8* config_page;
    u8* status_page;
    u8* status_copy;
    u8* status_work;
    u8* addl_status_page; // null when it could not be read
    u8* control_page;
    u8* encl_desc;
    u8* vendor_page;
    u32 display_elem_offset;
    bool display_is_type12;
};

constexpr u32 EXP_LINK_ERROR = 0x1;

struct expander_link_status {
    u32 phy;
    u32 flags;
};

struct enclosure_module {
    be<u64> sep_sas_address;
    u8 state;
    u16 sep_expander; // the one that its processor hangs off
    u16 sep_index;
    u16 exp_index[MAX_MODULE_EXPANDERS]; // from the controller outward
    expander_link_status exp_link_status[MAX_MODULE_EXPANDERS];
    ses_page_set ses_pages;
    u8 status_read_failures;
    u8 sob_fetch_errors; // a failed read of the processor's serial output stops further reads
};

struct enclosure {
    bool in_use;
    bool external;
    u8 bay_count;
    box_protocol protocol;
    u64 drive_present_map;
    u64 drive_install_map;
    u64 not_linked_map;
    u8 int_conn; // the SGPIO group, from 1
    u8 type;
    u16 port_id; // two characters, the first in the high byte
    u8 num_seps;
    u8 num_power_supplies;
    u8 num_fans;
    u8 num_temp_sensors;
    u8 num_expanders;
    u16 active_sep;
    u16* bay_device_map; // the insertions in each bay
    bool ctrl_page_dirty;
    u8 box_on_port; // 1 is nearest to the controller
    bool debug_page_enabled;
    u8 first_bay_index;
    u8 distinct_bay_count; // counts the bays of two mirror expanders once
    u8 first_bay_phy_index;
    u16 flags;
    u16 expander_index[MAX_BOX_EXPANDERS];
    environment_status* enclosure_status;
    enclosure_module io_module[IO_MODULES];
    u8 io_module_present_map;
    u8 num_iom;
    u8 active_iom; // or NO_IO_MODULE
    u8 iom_failed_map;
    u32 iom_error_map;
    u16 num_hops;
    u8 group_id;
    u8 second_group_phy_index;
};

// The last record is no box. It gives the devices of a box too many a port name.
extern enclosure sas_enclosure[MAX_BOXES + 1];
extern physical_request* led_physical;           // reserved for updates of the enclosures
extern u32 ps_outstanding_alarm_bits[MAX_BOXES]; // the power supplies reported as critical

struct box_counts {
    u8 single_module;
    u8 dual_module;
    u8 single_of_two; // with BOX_SUPPORTS_TWO_MODULES
    u8 without_module;
};

struct enclosure_summary {
    box_counts internal;
    box_counts external;
    u16 external_dual_port; // of the last box with two modules
    u16 internal_dual_port;
};

void encl_init();

// The summary may be null.
u8 total_number_of_enclosures(enclosure_summary* summary);
// Whether the first box in use is an internal one.
bool is_int_drive_backplane_attached();

// Claims a slot or ANY_IO_MODULE. Answers the slot, or NO_IO_MODULE when it is taken.
u8 get_io_module(u8 box, u8 slot);
void set_active_sep(u8 box, u8 slot);
// The slot that holds the device, or NO_IO_MODULE.
u8 get_io_module_index(u8 box, u32 sep);
u8 get_io_module_index_of_exp(u8 box, u32 expander);

// Takes the status record and the bay counters of a box that has none yet.
void allocate_box_records(enclosure& box, u32 bays);

void show_box_info();
