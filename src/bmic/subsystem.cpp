// SENSE_SUBSYS: the board's identity, its connectors and the SAS address that each connector presents.
#include "bmic/identify.h"
#include "cache/module.h"
#include "core/host_copy.h"
#include "hal_norvik/ram.h"
#include "hw/board.h"
#include "hw/bootstrap.h"
#include "hw/nvram.h"
#include "pal/api.h"
#include "pal/manager.h"
#include "pal/root.h"
#include "platform/string.h"
#include "resource/memory_pools.h"
#include "wire/bmic_identify.h"

namespace {

// The server name and what follows it in the local NVRAM image.
constexpr u32 LOCAL_NVRAM_SUBSYSTEM_BYTES = 333;

void put_connectors(const pal_connector (&from)[MAX_CONNECTORS], u8 count,
                    subsystem_connector (&records)[IDENTIFY_CONNECTORS],
                    subsystem_connector_address (&addresses)[IDENTIFY_CONNECTORS])
{
    static_assert(MAX_CONNECTORS == IDENTIFY_CONNECTORS);
    const u64 base_address = wwid_number;
    for (u32 index = 0; index < min<u32>(count, IDENTIFY_CONNECTORS); index++) {
        const pal_connector& connector = from[index];
        records[index].phys = connector.phys;
        records[index].name[0] = static_cast<char>(connector.name >> 8);
        records[index].name[1] = static_cast<char>(connector.name);
        // A connector presents the address of its lowest phy.
        if (connector.phys != 0)
            addresses[index].sas_address = base_address + static_cast<u64>(std::countr_zero(connector.phys));
    }
}

// The width and rate of the cache adapter's memory, which is the last region.
void fill_cache_module(subsystem_reply& reply)
{
    u8 count = 0;
    ram_region_info region{};
    if (HAL_API_RAM_GetMemInfo(0, count, region) != 0 || count == 0)
        return;
    if (HAL_API_RAM_GetMemInfo(static_cast<u8>(count - 1), count, region) != 0 ||
        (region.flags & RAM_REGION_WRITE_CACHE) == 0)
        return;
    reply.cache_module_data_width = region.width;
    reply.cache_module_transfer_rate = region.rate;
}

void fill_subsystem(subsystem_reply& reply)
{
    const auto* nvram = reinterpret_cast<const u8*>(&local_nvram_contents);
    vmk_Memcpy(reply.local_nvram_bytes, nvram + LOCAL_NVRAM_SUBSYSTEM_BYTES, sizeof(reply.local_nvram_bytes));
    static_assert(sizeof(wwid_number) == sizeof(reply.wwid));
    vmk_Memcpy(reply.wwid, &wwid_number, sizeof(reply.wwid));
    vmk_Memcpy(reply.board_serial_number, board_serial_number, sizeof(reply.board_serial_number));

    reply.bootloader_revision = getBootloaderRev();
    reply.platform_id = static_cast<u8>(getPlatformId());
    reply.platform_nvram_format_revision = getPlatformNvramFormatRev();
    reply.platform_nvram_revision = getPlatformNvramRev();

    reply.internal_connector_count = PALMGR.internal_connector_count;
    reply.external_connector_count = PALMGR.external_connector_count;
    put_connectors(PALMGR.internal_connectors, PALMGR.internal_connector_count, reply.internal_connectors,
                   reply.internal_addresses);
    put_connectors(PALMGR.external_connectors, PALMGR.external_connector_count, reply.external_connectors,
                   reply.external_addresses);
    reply.reply_length = sizeof(subsystem_reply);

    if (PALMGR.PALRootCount != 0 && PALMGR.PALRootPtr[0] != nullptr) {
        const PALRoot& root = *PALMGR.PALRootPtr[0];
        static_assert(sizeof(root.revision_text) == sizeof(reply.adapter_root_bytes_32));
        vmk_Memcpy(reply.adapter_root_bytes_32, root.revision_text, sizeof(reply.adapter_root_bytes_32));
        vmk_Memcpy(reply.adapter_root_bytes_48, root.bios_version_text, sizeof(reply.adapter_root_bytes_48));
    }
    if (cache_board_present())
        fill_cache_module(reply);
}

} // namespace

command_result bmic_sense_subsystem_info(logical_request& request)
{
    auto* reply = mem_alloc_zeroed<subsystem_reply>(MEM_LPRAM, MEM_WAIT);
    fill_subsystem(*reply);
    copy_to_host(request, reply, sizeof(*reply));
    __mem_free(MEM_LPRAM, reply);
    return COMMAND_COMPLETE;
}
