// The board that the firmware runs on. Ask here instead of testing PCI ids.
#pragma once

#include "build_settings.h"

constexpr u32 make_board_id(u16 subsystem_id)
{
    return u32{subsystem_id} << 16 | BUILD_PCI_VENDOR_ID;
}

enum : u32 {
    BOARD_R300E_EMBEDDED = make_board_id(0x0045),
    BOARD_R300E_BLADE = make_board_id(0x0047),
    BOARD_R100E_A = make_board_id(0x0048),
    BOARD_R100E_B = make_board_id(0x006C),
    BOARD_R100E_C = make_board_id(0x0084),
};

// The SATA edition, on the chipset's AHCI controller.
constexpr bool is_r100e(u32 board_id)
{
    return board_id == BOARD_R100E_A || board_id == BOARD_R100E_B || board_id == BOARD_R100E_C;
}

// The SAS edition.
constexpr bool is_r300e(u32 board_id)
{
    return board_id == BOARD_R300E_EMBEDDED || board_id == BOARD_R300E_BLADE;
}

constexpr u32 BOARD_MAX_CONNECTORS = 8;

struct board_connector {
    char name[2] = {'?', '?'};
    u32 phy_mask = 0;
};

struct phy_to_connector_map {
    u8 internal_count;
    u8 external_count;
    board_connector internal[BOARD_MAX_CONNECTORS];
    board_connector external[BOARD_MAX_CONNECTORS];
};

// What the product may not do.
enum : u32 {
    RESTRICT_CACHE = 0x1,
    RESTRICT_ADVANCED_LEVELS = 0x2,
    RESTRICT_PARITY_LEVELS = 0x4,
};

// The ids are padded with blanks and have no terminator.
constexpr u32 BOARD_VENDOR_ID_SIZE = 8;
constexpr u32 BOARD_PRODUCT_ID_SIZE = 16;

struct board_descriptor {
    u32 subsystem_word;
    u32 platform_id;
    char vendor_id[BOARD_VENDOR_ID_SIZE];
    char product_id[BOARD_PRODUCT_ID_SIZE];
    void (*start)(board_descriptor& board);
    void (*init)();
    const phy_to_connector_map* connectors;
    bool is_blade_mezz;
    bool is_in_storage_blade;
    bool is_embedded;
    bool has_mfc_nvram;
    bool has_compatible_cache_module;
    u32 marketing_restrictions;
    u32 (*choose_marketing_restrictions)(u32 cache_size_mib);
    u32 state;
    u32 max_da_devices;
    u8 min_sas_link_rate;
    u8 max_sas_link_rate;
    bool supports_encryption;
    bool supports_AVS;
    bool supports_rtc_sram;
    bool (*has_valid_pu_image)();
};

extern board_descriptor board_info;

// In the order of start-up.
void board_api_init(u32 subsystem_word);
void board_init(u32 platform_id);
void board_set_marketing_restrictions(u32 cache_size_mib);
void board_start();

u32 board_get_marketing_restrictions();
const char* board_vendor_id();
const char* board_product_id();
const char* board_name();
bool board_has_mfc_nvram();
bool board_is_blade_mezz();
bool board_is_in_storage_blade();
bool board_is_embedded();
bool board_has_compatible_cache_module();
bool board_supports_encryption();
bool board_supports_AVS();
bool board_supports_rtc_sram();
u32 board_get_max_da_devices();
u8 board_get_min_sas_link_rate();
u8 board_get_max_sas_link_rate();
u32 board_get_state();
void board_set_state(u32 state);
const phy_to_connector_map* board_get_phy_to_connector_map();
bool board_is_dual_domain_capable();
bool board_has_valid_pu_image();

// Would show the code on the LEDs, which the board lacks.
inline void led_lockup(u32 /*code*/) {}

// Fill the descriptor, whose subsystem word is set.
void board_api_init_norvik(board_descriptor& board);
void board_api_init_unknown(board_descriptor& board);

// From the factory NVRAM.
extern char board_serial_number[16];
extern char cache_serial_number[16]; // of the cache adapter
