// The configuration in memory, and the way to make a change to it last.
//
// Change it inside the firmware-wide section, then call save_ris. Every layout that is in use has passed the checks of
// ris/validate.h or of SET_CONFIG, so its members and replacements are below MAX_DRIVES and its geometry is sound.
#pragma once

#include "os/atomic.h"
#include "util/bits.h"
#include "util/dump.h"
#include "wire/ris.h"

struct physical_request;

// Null while there is no configuration, and in dumb-HBA mode.
extern ris_image* global_ris;

// These three need a configuration and a unit below MAX_UNITS.
inline logical_unit& unit_record(u8 unit)
{
    return global_ris->array_config.units[unit];
}

inline unit_config& current_layout(u8 unit)
{
    return unit_record(unit).current;
}

inline unit_config& pre_expansion_layout(u8 unit)
{
    return unit_record(unit).pre_expansion;
}

// ---- The fields of a layout that change while its unit serves
//
// A layout's volume state, its drives' states (`unit_drive_state`), its unit flags, its surface marks and its zone
// masks change while other tasks act on them: the I/O path maps requests by them, and the background task, the error
// task and the console look at them. For each of these fields of a layout in the configuration:
// - it is changed only inside the firmware-wide section, and always through a setter below, which stores it whole;
// - inside the section it is read plainly;
// - outside the section it is read only through an `_unlocked` reader below: a snapshot, which may be stale by the time
//   it is acted on. A change decided from its value (read, then write) is decided and made in one stay in the section.
// The unit's protection and scan settings (`cv_ctl`), its wait for a first write (`waiting_first_write`) and its
// replacement and media-exchange maps follow the same rule, through read_unlocked and write_unlocked and the map
// helpers below. A layout that no other task can see yet, a copy being built or checked, and the configuration while it
// is loaded at start-up, before any other task looks at it, are read and written plainly.
inline u8 volume_state_unlocked(const unit_config& layout)
{
    return read_unlocked(layout.volume_state);
}

inline void set_volume_state(unit_config& layout, u8 state)
{
    write_unlocked(layout.volume_state, state);
}

inline u8 drive_state_unlocked(const unit_config& layout, u32 drive)
{
    return read_unlocked(layout.unit_drive_state[drive]);
}

inline void set_drive_state(unit_config& layout, u32 drive, u8 state)
{
    write_unlocked(layout.unit_drive_state[drive], state);
}

inline u8 unit_flags_unlocked(const unit_config& layout)
{
    return read_unlocked(layout.unit_flags);
}

inline void set_unit_flags(unit_config& layout, u8 flags)
{
    write_unlocked(layout.unit_flags, flags);
}

inline void add_unit_flags(unit_config& layout, u8 flags)
{
    set_unit_flags(layout, static_cast<u8>(layout.unit_flags | flags));
}

inline void remove_unit_flags(unit_config& layout, u8 flags)
{
    set_unit_flags(layout, static_cast<u8>(layout.unit_flags & ~flags));
}

inline u8 surface_flags_unlocked(const unit_config& layout)
{
    return read_unlocked(layout.surface_flags);
}

inline void set_surface_flags(unit_config& layout, u8 flags)
{
    write_unlocked(layout.surface_flags, flags);
}

inline void add_surface_flags(unit_config& layout, u8 flags)
{
    set_surface_flags(layout, static_cast<u8>(layout.surface_flags | flags));
}

inline void remove_surface_flags(unit_config& layout, u8 flags)
{
    set_surface_flags(layout, static_cast<u8>(layout.surface_flags & ~flags));
}

// The zones that no host request has read or written yet, and those it has not written yet.
inline u16 no_access_yet_zones_unlocked(const unit_config& layout)
{
    return read_unlocked(layout.no_acc_yet_zones);
}

inline u16 no_write_yet_zones_unlocked(const unit_config& layout)
{
    return read_unlocked(layout.no_write_yet_zones);
}

inline void set_no_access_yet_zones(unit_config& layout, u16 zones)
{
    write_unlocked(layout.no_acc_yet_zones, zones);
}

inline void set_no_write_yet_zones(unit_config& layout, u16 zones)
{
    write_unlocked(layout.no_write_yet_zones, zones);
}

// These two can always be asked.
inline bool unit_in_use(u32 unit)
{
    return global_ris != nullptr && unit < MAX_UNITS && volume_state_unlocked(current_layout(unit)) != VOLUME_UNUSED;
}

// A layout's media-exchange map, which the I/O path reads without the section: each word is read and changed whole.
inline bool has_unlocked(const drive_bitmap& map, u8 drive)
{
    drive_bitmap word{};
    word.words[drive / 16] = read_unlocked(map.words[drive / 16]);
    return word.has(drive);
}

inline void assign_unlocked(drive_bitmap& map, u8 drive, bool value)
{
    drive_bitmap bit{};
    bit.set(drive);
    u16& word = map.words[drive / 16];
    if (value)
        __atomic_fetch_or(&word, bit.words[drive / 16], __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(&word, static_cast<u16>(~bit.words[drive / 16]), __ATOMIC_RELAXED);
}

inline void clear_unlocked(drive_bitmap& map)
{
    for (u16& word : map.words)
        write_unlocked(word, u16{0});
}

// for (u8 unit : units_in_use())
set_bits units_in_use();

// A save was asked for where it cannot run; the background task owes it.
extern unlocked<bool> save_ris_needed;
extern bool save_ris_busy;
extern bool save_ris_again;
extern unlocked<u32> last_save_ris_time; // ticks, at the last call of save_ris; read without the section
// Whether save_ris was last called more than `ticks` ago, or never.
bool saved_longer_ago_than(u32 ticks);

// The map of the drives that carry the configuration. One that is no longer a member is cleared by the next save.
extern u32 drive_was_configured;
// The drives whose old place for the image may still hold a copy.
extern drive_bitmap legacy_copy_drive_map;

// Why the configuration on the drives was changed or refused at start-up. Reported to the host.
enum : u8 {
    SWAPPED_DRIVES_MOVED = 0x02,
    SWAPPED_INCONSISTENT = 0x04,
    SWAPPED_ARRAY_ADDED = 0x10,
    SWAPPED_NO_FREE_UNIT = 0x20,
    SWAPPED_TOO_MANY_DRIVES = 0x40,
    SWAPPED_UNSUPPORTED = 0x80,
};
constexpr u8 MORE_SWAPPED_SPARE_WAS_MEMBER = 0x01;
extern u8 swapped_cables;
extern u8 more_swapped_cables;
extern u16 yet_more_swapped_cables;

// The console's description of the image.
extern const data_struct_field ris_fields[];
extern const data_struct_field ris_disk_fields[];
extern const data_struct_field ris_array_fields[];

// Reserved for reading the copies at start-up.
extern physical_request* ris_request;

// Once, before the configuration is loaded: reserves everything that a save needs.
void ris_restart();

// A zeroed image from pool 0.
ris_image* get_ris_memory();
void free_ris_memory(ris_image* image);
void init_empty_ris(ris_image& image);
// Makes every drive its own replacement.
void reset_replacement_map(unit_config& layout);

// Writes the configuration to every member, and sleeps until it is written. A caller inside the section is inside it
// again afterwards, but not meanwhile. Where sleeping is not possible this only sets save_ris_needed, and while another
// task is saving it only makes that save start over.
void save_ris();
// Writes the save that a task which may not sleep had to leave for later, and waits until a save already under way
// has taken it in. A member that failed or went is then recorded on the drives that stayed before the caller starts
// anything that the member would miss.
void save_owed_ris();
// Once a configuration is loaded: the staging buffer holds it until the first save.
void stage_loaded_ris();
