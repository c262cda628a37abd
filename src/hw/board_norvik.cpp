// The one platform, Norvik, and its editions.
#include "cache/module.h"
#include "hw/board.h"
#include "log/log.h"
#include "platform/string.h"

namespace {

constexpr u32 MAX_DIRECT_DEVICES = 8;
constexpr u8 LINK_RATE_1_5_GBPS = 8;
constexpr u8 LINK_RATE_6_GBPS = 10;

// The parameter type admits only literals of two characters; their terminator is dropped, as the
// name field has no room for it.
constexpr board_connector connector(const char (&name)[3], u32 phy_mask)
{
    return {{name[0], name[1]}, phy_mask};
}

// Each connector carries four phys: 0x0F stands for phys 0 to 3 and 0xF0 for 4 to 7. The external
// count is left at 0, so board_is_dual_domain_capable says no.
constexpr phy_to_connector_map lsi_embedded_phy_to_connector_map = {
    .internal_count = 2,
    .internal = {connector("1I", 0x0F), connector("2I", 0xF0)},
};

constexpr phy_to_connector_map lsi_blade_phy_to_connector_map = {
    .internal_count = 1,
    .internal = {connector("1I", 0x0F)},
};

// Here each connector has a single phy, from phy 0 (0x01) to phy 5 (0x20).
constexpr phy_to_connector_map pch_phy_to_connector_map = {
    .internal_count = 6,
    .internal = {connector("1I", 0x01), connector("2I", 0x02), connector("3I", 0x04), connector("4I", 0x08),
                 connector("5I", 0x10), connector("6I", 0x20)},
};

// It counts no connector, though some slots are filled.
constexpr phy_to_connector_map empty_phy_to_connector_map = {
    .internal = {connector("1?", 0x0F), connector("2?", 0xF0)},
    .external = {connector("3?", 0xF00), connector("4?", 0xF000), connector("5?", 0xF0000), connector("6?", 0xF00000)},
};

// The parameter type demands a literal of exactly 16 characters, blanks included, so the copy can
// neither run past it nor leave part of the id unset. Only the address of the map is kept, so it
// must outlive the descriptor.
void set_edition(board_descriptor& board, const char (&product_id)[BOARD_PRODUCT_ID_SIZE + 1],
                 const phy_to_connector_map& connectors)
{
    vmk_Memcpy(board.product_id, product_id, sizeof(board.product_id));
    board.connectors = &connectors;
}

// The cache module registers its board sensors at location 2, the top one as preferred and published.
constexpr u32 CACHE_MODULE_SENSOR_FLAG = 1;
constexpr u32 CACHE_MODULE_SENSOR_LOCATION = 2;

void start_norvik(board_descriptor& /*board*/)
{
    cache_module_start(CACHE_MODULE_SENSOR_FLAG, CACHE_MODULE_SENSOR_LOCATION);
}

// Does nothing; board_init would accept a null hook as well.
void board_init_norvik() {}

u32 norvik_set_marketing_restrictions(u32 /*cache_size_mib*/)
{
    // Gives 0x3, so RESTRICT_PARITY_LEVELS stays clear.
    return RESTRICT_CACHE | RESTRICT_ADVANCED_LEVELS;
}

} // namespace

// Sets the product id and the connectors only; all other fields keep what the caller put there.
void board_api_init_unknown(board_descriptor& board)
{
    set_edition(board, "SW RAID         ", empty_phy_to_connector_map);
}

void board_api_init_norvik(board_descriptor& board)
{
    // Takes the eight characters and leaves the literal's terminator behind.
    vmk_Memcpy(board.vendor_id, "QX      ", sizeof(board.vendor_id));
    board.start = start_norvik;
    board.init = board_init_norvik;
    board.choose_marketing_restrictions = norvik_set_marketing_restrictions;
    // The cache module's size is not known yet, and the choice does not depend on it.
    board.marketing_restrictions = norvik_set_marketing_restrictions(0);
    board.is_embedded = true;
    board.has_compatible_cache_module = true;
    board.max_da_devices = MAX_DIRECT_DEVICES;
    board.min_sas_link_rate = LINK_RATE_1_5_GBPS;
    board.max_sas_link_rate = LINK_RATE_6_GBPS;

    // The whole word is compared, so a known subsystem id combined with another PCI vendor id ends
    // up as unknown. Such a board still keeps the common settings made above.
    if (board.subsystem_word == BOARD_R300E_EMBEDDED) {
        set_edition(board, "R300e           ", lsi_embedded_phy_to_connector_map);
    } else if (board.subsystem_word == BOARD_R300E_BLADE) {
        set_edition(board, "R300e           ", lsi_blade_phy_to_connector_map);
    } else if (is_r100e(board.subsystem_word)) {
        set_edition(board, "R100e           ", pch_phy_to_connector_map);
    } else {
        UART_Print("Board ID unknown!!!\n");
        board_api_init_unknown(board);
    }
}
