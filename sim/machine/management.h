// What the maker's management tools do with a loaded controller: send CISS requests through the pass-through ioctls
// of its character device, and read and write its proc file.
//
// It knows the controller only by the records of its ioctls and of its BMIC commands, and builds them field by field.
#pragma once

#include "sim/kernel/kernel.h"
#include "wire/bmic.h"
#include "wire/bmic_config.h"
#include "wire/bmic_surface.h"
#include "wire/cache_status.h"
#include "wire/ioctl.h"
#include "wire/limits.h"

#include <optional>
#include <vector>

namespace sim {

struct PassthruCommand {
    ciss_lun_address address{}; // all zeros: the controller
    std::vector<u8> cdb;
    std::vector<u8> data_out; // to the controller
    u32 data_in = 0;          // bytes wanted from it; the buffer is the larger of the two
    u16 timeout = 0;          // seconds
    // Left empty it follows from the data: none, to the controller, from it, or both.
    std::optional<ciss_direction> direction;
    // A message request (a reset, a task-management function, the no-op) has its opcode and type in the CDB.
    ciss_request_type type = CISS_TYPE_COMMAND;
};

struct PassthruAnswer {
    int error = 0; // of the ioctl, negative; the rest holds only when it is 0
    u16 command_status = CISS_SUCCESS;
    u8 scsi_status = 0;
    u32 residual = 0;
    std::array<u8, 8> more_info{};
    std::vector<u8> sense;      // as many bytes as the controller said, at most those the record holds
    std::vector<u8> error_info; // the whole error record, from the SCSI status to the end of the sense area
    std::vector<u8> data;       // the whole buffer when data came from the controller
};

// A volume as the tools ask for one. Drives are the controller's drive numbers, which are the bay numbers.
struct VolumeSpec {
    u8 unit = 0;
    fault_tolerance level = FT_RAID0;
    data_distribution distribution = DIST_STRIPED; // DIST_DIRECT: one drive, or one mirrored pair
    std::vector<u8> members;                       // in this order, which the controller keeps
    std::vector<u8> spares;
    u16 strip = 128; // blocks
    u64 blocks = 0;  // 0: all there is
    // Of the volume's data on each member, in blocks. Left empty, the client puts it after the data of every other unit
    // on these drives, as the management tools do for a second volume on an array.
    std::optional<u64> offset;
    u32 signature = 0; // of the new configuration; 0 lets the client choose one
};

// The configuration buffer that asks for `spec`, in a configuration of `drives_in_configuration` drives.
config_buffer config_for(const VolumeSpec& spec, u16 drives_in_configuration);

// A BMIC command's verdict: through the ioctl, and then from the controller.
struct BmicAnswer {
    PassthruAnswer passthru;
    bool ok() const { return passthru.error == 0 && passthru.command_status == CISS_SUCCESS; }
};

// What SET CACHE asks of the write-back cache. Whatever sizes are asked, the controller makes the backed memory its
// write cache and the rest its read cache.
struct CacheSettings {
    u64 disabled_units = 0; // bit u: unit u's reads and writes bypass the cache
    u8 cfg_flags = 0;       // cache_cfg_flags
    u32 more_cfg_flags = 0; // more_cache_cfg_flags
    u16 read_mbytes = 0;
    u16 write_mbytes = 0;
};

// The name of a volume state code, as the controller's own log gives it: "OK", "DEGRADED"...
std::string volume_state_name(u8 state);

class Management {
public:
    explicit Management(Kernel& kernel, const std::string& controller = "qxtav0");

    // From a context. Misuse, such as a CDB of more than 16 bytes, throws std::invalid_argument.

    // The pass-through ioctl; a 32-bit caller uses its own record and entry.
    PassthruAnswer passthru(const PassthruCommand& command, Caller caller = Caller::Native);
    // The big pass-through, whose buffer the driver holds in pieces of `piece_size` bytes.
    PassthruAnswer big_passthru(const PassthruCommand& command, u32 piece_size, Caller caller = Caller::Native);

    // ---- BMIC commands to the controller ----

    BmicAnswer bmic_read(u8 unit, bmic_opcode command, u16 length);
    BmicAnswer bmic_write(u8 unit, bmic_opcode command, std::span<const u8> data);

    // Makes the volume, or changes it if the unit is in use. A refusal has the reason in the controller's log.
    BmicAnswer create(const VolumeSpec& spec);
    BmicAnswer set_config(u8 unit, const config_buffer& buffer);
    BmicAnswer remove(u8 unit);
    // What the controller holds of a unit; nullopt when the command failed.
    std::optional<config_buffer> sense_config(u8 unit);
    std::optional<unit_status_reply> sense_unit_status(u8 unit);
    std::optional<identify_unit_reply> identify_unit(u8 unit);
    // The drives that the units 0 to 7 but `except` use as members or spares, as a map with bit d for drive d.
    u32 configured_drives(u8 except = NO_UNIT);

    // Surface analysis: its state and figures, nullopt when the command failed; and the host idle time, in tenths of a
    // second, after which it runs.
    std::optional<surface_status_reply> sense_surface();
    BmicAnswer set_surface_delay(u16 tenths);

    // ---- Configuration changes ----

    // A unit that waits for the host to accept what its drives now hold returns to service.
    BmicAnswer accept_media(u8 unit);
    // The drive number goes in the command's one byte of data, or with `in_block` in its command block.
    BmicAnswer fail_drive(u16 drive, bool in_block = false);
    BmicAnswer label_unit(u8 unit, u32 label_tag, const std::string& label);
    // A failed unit, or else every unit, is judged again without its latched failures.
    BmicAnswer bypass_unit_state(u8 unit);
    // Splits a mirrored unit, or joins another to it, as the buffer's split fields ask.
    BmicAnswer split_resync(u8 unit, const config_buffer& buffer);
    // old_units[n] is the old unit that becomes unit n; units beyond the list keep their numbers. A list of more than
    // 32 goes as the extended list.
    BmicAnswer reorder_units(std::span<const u8> old_units);

    FileText read_proc();
    // Writes the line and a newline; the driver's answer, the count or a negative error number.
    int write_proc(const std::string& line);

    const std::string& proc_path() const { return proc_path_; }

    // ---- The write-back cache ----

    // SENSE CACHE: its configuration, state, code and backup power; nullopt when the command failed.
    std::optional<cache_status_reply> sense_cache();
    // SET CACHE: configures the cache with the 64-unit map of volumes that bypass it. A refusal has the reason in the
    // controller's pass/fail log, the command status says which kind.
    BmicAnswer set_cache(const CacheSettings& settings);
    // SET CACHE with the disable flag: the cache stays off until it is configured again.
    BmicAnswer disable_cache();
    // FLUSH CACHE: the dirty lines are written to the drives; with `keep_disabled` the cache stays off afterwards,
    // until a flush without it.
    BmicAnswer flush_cache(bool keep_disabled = false, u8 power_action = POWER_ACTION_NONE);

    // START_REBUILD: the controller looks again for members to rebuild.
    BmicAnswer start_rebuild();

private:
    u32 new_signature();
    // On `drives`, the first block after the data of every unit but `except`.
    u64 first_free_block(u8 except, u32 drives);

    Kernel& kernel_;
    std::string device_;
    std::string proc_path_;
};

} // namespace sim
