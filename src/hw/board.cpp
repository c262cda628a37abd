/*
 * Keeps the one board descriptor and answers questions about the board from it. board_api_init
 * clears it and has the platform code fill it; board_init then adds the platform id, runs the init
 * hook and registers the console commands, and board_start runs the start hook. The getters read
 * the descriptor unchecked, so their answers count only after board_api_init.
 */
#include "hw/board.h"

#include "cli/groups.h"
#include "log/log.h"
#include "os/kernel_log.h"
#include "pal/callouts.h"

board_descriptor board_info;

namespace {

bool board_api_is_initialized;

void cli_board_start(const char* const* /*arguments*/)
{
    // Calls the start hook again on the live descriptor, so a hook must bear being run more than
    // once.
    board_start();
}

void cli_board_info(const char* const* /*arguments*/)
{
    UART_Print("Subsystem ID:     0x%08X\n", board_info.subsystem_word);
    // The precision stops the read at the field's end, which the ids need as they have no
    // terminator.
    UART_Print("Vendor ID:        %8.8s\n", board_info.vendor_id);
    UART_Print("Product ID:       %16.16s\n", board_info.product_id);
}

} // namespace

void board_api_init(u32 subsystem_word)
{
    // Clears every other field too, so a hook that the platform code does not set is null.
    board_info = {.subsystem_word = subsystem_word};
    board_api_init_norvik(board_info);
    board_api_is_initialized = true;
}

void board_init(u32 platform_id)
{
    DEBUG_ASSERT(board_api_is_initialized);
    // Stops the start-up even where DEBUG_ASSERT is compiled to nothing.
    if (!board_api_is_initialized)
        LOCKUP(LU_ASSERTION_ERROR);

    // Set before the hook runs, since the hook takes no argument and can only look into
    // board_info.
    board_info.platform_id = platform_id;
    if (board_info.init != nullptr)
        board_info.init();
    PAL_CO_BoardConnPortInit();
    cli_register("hw", "board", "start", cli_board_start, "Re-start the board layer", 0);
    cli_register("hw", "board", "info", cli_board_info, "Dump information about the board", 0);
}

void board_set_marketing_restrictions(u32 cache_size_mib)
{
    const auto choose = board_info.choose_marketing_restrictions;
    // Replaces the value that board_api_init left; without a hook nothing is restricted.
    board_info.marketing_restrictions = choose == nullptr ? 0 : choose(cache_size_mib);
}

void board_start()
{
    if (board_info.start != nullptr)
        board_info.start(board_info);
}

void board_set_state(u32 state)
{
    board_info.state = state;
}

bool board_is_dual_domain_capable()
{
    return board_info.connectors->external_count != 0;
}

bool board_has_valid_pu_image()
{
    // A board without this hook counts as having a valid image.
    return board_info.has_valid_pu_image == nullptr || board_info.has_valid_pu_image();
}

u32 board_get_marketing_restrictions()
{
    return board_info.marketing_restrictions;
}

const char* board_vendor_id()
{
    return board_info.vendor_id;
}

const char* board_product_id()
{
    return board_info.product_id;
}

const char* board_name()
{
    return board_info.product_id;
}

bool board_has_mfc_nvram()
{
    return board_info.has_mfc_nvram;
}

bool board_is_blade_mezz()
{
    return board_info.is_blade_mezz;
}

bool board_is_in_storage_blade()
{
    return board_info.is_in_storage_blade;
}

bool board_is_embedded()
{
    return board_info.is_embedded;
}

bool board_has_compatible_cache_module()
{
    return board_info.has_compatible_cache_module;
}

bool board_supports_encryption()
{
    return board_info.supports_encryption;
}

bool board_supports_AVS()
{
    return board_info.supports_AVS;
}

bool board_supports_rtc_sram()
{
    return board_info.supports_rtc_sram;
}

u32 board_get_max_da_devices()
{
    return board_info.max_da_devices;
}

u8 board_get_min_sas_link_rate()
{
    return board_info.min_sas_link_rate;
}

u8 board_get_max_sas_link_rate()
{
    return board_info.max_sas_link_rate;
}

u32 board_get_state()
{
    return board_info.state;
}

const phy_to_connector_map* board_get_phy_to_connector_map()
{
    return board_info.connectors;
}
