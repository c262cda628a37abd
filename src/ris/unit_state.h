// The states of units: how they follow from the states of their drives, and the end of a unit.
#pragma once

#include "ris/ris.h"

// What is known of a unit beyond the stored configuration.
struct unit_requests {
    bool media_exchange_needed; // the unit stays FAILED until the host accepts its new drives
    bool activate_spare;
};
extern unit_requests sldd[MAX_UNITS];

// Set once the configuration is loaded; cleared only while the host's acceptance of a failed unit is carried out.
extern bool latch_failed_drives;
extern bool disable_vol_state_change_log;

// Logs and stores the state, and returns the former one.
u8 change_volume_state(u8 unit, u8 state);

// Works out the unit's replacements, member states and volume state anew. Takes no lock and does not save.
void update_logical_unit_state(u8 unit);
void update_global_drive_states();

// Frees the unit number, in memory only.
void delete_unit(u8 unit);
// Deletes and saves. Returns 0, or -1 when there is no such unit.
int ris_delete_unit(u8 unit, u32 signature);
// Forgets a boot volume that has this identifier.
void forget_boot_volume(const u8 (&unique_ID)[UNIT_ID_SIZE]);

// Restarts the background work after a firmware flash.
void resume_activity();
