// What the PAL_EVENT task keeps for itself, so that a drive that arrives never waits for a pool: taken once at
// start-up, while the pools are full, and never given back.
#include "core/drive_params.h"
#include "core/hot_plug.h"
#include "resource/logical_request.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"

namespace {

constexpr u32 CARRIER_REGISTERS_SIZE = 48;
constexpr u32 CARRIER_TRAY_DATA_SIZE = 250;

} // namespace

logical_request* hot_logical;
physical_request* hot_request;
u8* hot_plug_buffer;
u8* hot_plug_vc_registers;
u8* hot_plug_tray_data;
u32 hot_plug_spinup_drive = NO_DRIVE;
u16 possibly_kc_drive[2];

void hot_plug_init()
{
    xrram_desc* buffer_desc = nullptr;
    hot_plug_buffer = XRRAM_Alloc(HOT_PLUG_BUFFER_SECTORS, &buffer_desc, 1);
    hot_plug_vc_registers = static_cast<u8*>(__mem_alloc(MEM_SHRAM, MEM_WAIT, CARRIER_REGISTERS_SIZE));
    hot_plug_tray_data = static_cast<u8*>(__mem_alloc(MEM_SHRAM, MEM_WAIT, CARRIER_TRAY_DATA_SIZE));
    hot_logical = &alloc_logical_request();
    hot_request = &alloc_physical_request();
    hot_plug_spinup_drive = NO_DRIVE;
}
