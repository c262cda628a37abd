// The commands of the controller's settings, its NVRAMs and its cache.
#pragma once

#include "resource/logical_request.h"

struct controller_parameters;

// SENSE_LOCAL_NVRAM, SENSE_FACTORY_NVRAM and SENSE_CACHE_NVRAM: the whole image, read from the device.
command_result bmic_SenseNVRAM(logical_request& request);
// SET_FACTORY_NVRAM: the board's factory NVRAM, written whole.
command_result bmic_SetNVRAM(logical_request& request);
// I2C_NVRAM_PASSTHRU: a bounded range of an NVRAM; only the backplanes' may be written.
command_result bmic_i2c_nvram_passthru(logical_request& request);

command_result bmic_sense_controller_parameters(logical_request& request);
command_result bmic_set_controller_parameters(logical_request& request);
// The buffer as SENSE_CTLR_PARAMS reports it, less the mark of a running data-retention test.
void build_controller_parameter_buffer(controller_parameters& buffer);

command_result bmic_set_cache_configuration(logical_request& request);
command_result bmic_sense_cache_status(logical_request& request);
// FLUSH_CACHE: writes out the write cache and the caches of all drives.
command_result bmic_flush_dirty_cache_buffers(logical_request& request);

// Host prefetch is off; it cannot be changed.
extern u8 BurstDisable;
// The host interrupt coalescing, as the host set it.
extern u8 CoalesceMax;
extern u32 CoalesceDelay;
