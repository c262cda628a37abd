// What the physical adapter layer asks of the firmware around it: the back-end for a board, the device table, the
// register windows and the board's connectors.
#include "hal_norvik/hal.h"
#include "hal_norvik/ram.h"
#include "hw/board.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/feature_flags.h"
#include "pal/api.h"
#include "pal/callouts.h"
#include "pal/manager.h"
#include "pal_ahci/pal_ahci.h"
#include "pal_lsi/pal_lsi.h"
#include "platform/string.h"
#include "resource/memory_pools.h"
#include "util/bits.h"
#include "wire/endian.h"

#include <bit>

namespace {

// Answers the adapter layer's questions from the board description and start-up parameters, and
// fills the shared manager record PALMGR with the results. get_pal_init picks the back-end by
// board, PAL_CO_Init provides the device table and the adapter mode, and PAL_CO_BoardConnPortInit
// lays out connectors and counts phys. That count later bounds the bandwidth sum in discovery.
constexpr u8 DEFAULT_ADAPTER_MODE = 3;
constexpr u8 HIGHEST_ADAPTER_MODE = 4;

// Reads the two name characters as a big-endian number, so "1I" becomes 0x3149 whatever the
// processor's byte order.
u16 connector_name(const board_connector& connector)
{
    return view_as<be<u16>>(connector.name);
}

// The table serves every adapter, so only the first adapter's call takes it.
void take_device_table()
{
    if (PALMGR.devices != nullptr)
        return;
    UART_Print("PAL_CO_Init: tbl_entries = %d size = %d\n", MAX_DRIVES,
               static_cast<int>(MAX_DRIVES * sizeof(PALDeviceInfo)));
    PALMGR.devices = mem_alloc_zeroed<PALDeviceInfo>(MEM_LPRAM, MEM_NO_WAIT, MAX_DRIVES);
    // Nothing can run without the table, so a failed allocation locks the firmware up instead of
    // returning.
    if (PALMGR.devices == nullptr) {
        UART_Print("\n Cannot allocate enough memory for PALDeviceInfo !!!\n");
        LOCKUP(LU_NULL_PAL_PTR);
    }
}

} // namespace

pal_backend_init get_pal_init(u8 adapter)
{
    PALRoot& first = *pal_root(0);
    const u32 board = g_PAL_params[adapter].board_id;
    if (is_r300e(board)) {
        first.kind = BACKEND_MPI;
        set_feature(FEATURE_SAS_BOARD);
        return PALInit;
    }
    if (is_r100e(board)) {
        first.kind = BACKEND_AHCI;
        return PALInit_AHCI;
    }
    // No return follows, so an unknown board relies on LOCKUP not coming back.
    LOCKUP(LU_NULL_PAL_PTR);
}

u32 PAL_CO_Init(PALRoot& root)
{
    take_device_table();

    const u8 mode = raid_resource_inf.adapter_mode;
    // Modes 1 to 4 are taken as they are and 0 selects the default, 3. A value above 4 leaves the
    // manager's mode unchanged.
    if (mode >= 1 && mode <= HIGHEST_ADAPTER_MODE)
        PALMGR.adapter_mode = mode;
    else if (mode == 0)
        PALMGR.adapter_mode = DEFAULT_ADAPTER_MODE;

    const u8 vectors = g_PAL_params[root.adapter].msix_vectors;
    root.requested_queues = vectors;
    return vectors;
}

void* PAL_CO_GetMemBARVirtAddr(u8 adapter, u32 bar)
{
    // Both indexes are checked before the array access; a null answer means no such window.
    if (adapter >= MAX_DISK_ADAPTERS || bar >= ADAPTER_BAR_COUNT)
        return nullptr;
    return g_PAL_params[adapter].bar_vaddr[bar];
}

u32 PAL_CO_GetOCSDControlInfo(void* destination)
{
    // The copy runs from the control field on into the argument, so the two must lie next to each
    // other and fill 16 bytes. The destination needs room for both.
    static_assert(sizeof(optrom_info::ocsd_control) + sizeof(optrom_info::ocsd_argument) == 16);
    vmk_Memcpy(destination, optrom_passed_info->ocsd_control, 16);
    return 0;
}

void PAL_CO_BoardConnPortInit()
{
    static constexpr phy_to_connector_map NO_CONNECTORS = {};
    const phy_to_connector_map* found = board_get_phy_to_connector_map();
    // A board without a map gets an empty one, which leaves zero connectors and zero phys.
    const phy_to_connector_map& map = found != nullptr ? *found : NO_CONNECTORS;

    PALMGR.internal_connector_count = min<u8>(map.internal_count, MAX_CONNECTORS);
    PALMGR.external_connector_count = min<u8>(map.external_count, MAX_CONNECTORS);
    u32 phys = 0;
    for (u8 index = 0; index < PALMGR.internal_connector_count; index++) {
        const board_connector& connector = map.internal[index];
        PALMGR.internal_connectors[index] = {.phys = connector.phy_mask,
                                             .name = connector_name(connector),
                                             .number = index,
                                             .attached_device = CONTROLLER_DEVICE};
        // Counts the bits of the mask, so 0x0F adds four phys. A phy named by two connectors would
        // count twice.
        phys += std::popcount(connector.phy_mask);
    }
    for (u8 index = 0; index < PALMGR.external_connector_count; index++) {
        const board_connector& connector = map.external[index];
        PALMGR.external_connectors[index] = {
            .phys = connector.phy_mask, .name = connector_name(connector), .attached_device = CONTROLLER_DEVICE};
        PALMGR.external_phys |= connector.phy_mask;
        phys += std::popcount(connector.phy_mask);
    }
    if (phys > PHYS_PER_ADAPTER) {
        sob_error("Phy maps contain more phys than PALMGR allows\n");
        // Limits just the count; the connector masks stored above keep all their bits.
        phys = PHYS_PER_ADAPTER;
    }
    PALMGR.phy_count = static_cast<u8>(phys);
}

void PAL_CO_AdapterPHYInit() {}

void dump_sas_phy_registers() {}
