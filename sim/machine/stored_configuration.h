// The configuration that the controller keeps on its drives, changed behind its back while the power is off: to set up
// what the management commands cannot, such as a volume that waits to be expanded onto more drives.
//
// It knows the configuration only by its layout on a drive, where most integers are big-endian, and seals what it
// changes with the CRC as the controller does. A copy that a drive was never given is left alone.
#pragma once

#include "sim/machine/machine.h"

#include <functional>
#include <span>
#include <vector>

namespace sim {

// Every drive keeps this many blocks at its end for the configuration metadata.
constexpr u64 METADATA_BLOCKS = 0x10000;

// Where a unit's record lies in the image, and the two layouts in it.
constexpr size_t STORED_UNITS = 0x7008;
constexpr size_t STORED_UNIT_SIZE = 2080;
constexpr size_t STORED_CURRENT_LAYOUT = 128;
constexpr size_t STORED_OLD_LAYOUT = 1104;
constexpr size_t STORED_LAYOUT_SIZE = 976;

// The copies of the configuration that the drive holds, as they lie on it.
std::vector<std::span<u8>> stored_configurations(Disk& disk);
// Changes every copy that the drive holds, and seals each again.
void change_stored_configuration(Disk& disk, const std::function<void(std::span<u8>)>& change);
// Gives `to` the copies of the configuration that `from` holds, as written to drive number `drive`.
void copy_stored_configuration(Disk& from, Disk& to, u8 drive);

// Queues an expansion of `unit` onto the drives in `bays` (drive numbers are bay numbers): the unit's layout, as its
// members store it, becomes the layout it had before, and the new one spans its members and then these drives, with
// as many blocks on each as before. The drives get the configuration too. The controller then finds the unit waiting
// to be expanded upward at its next start, with its data still in the old layout.
//
// A RAID 0, 4 or 5 unit of one parity group that is OK grows onto drives that the configuration knows and that no
// unit uses, each large enough; nothing else may wait to be expanded. With the power off. What stands in the way is
// thrown as std::invalid_argument, with nothing changed. Answers the unit's blocks in the new layout.
u64 queue_stored_expansion(Machine& machine, u8 unit, const std::vector<u8>& bays);

} // namespace sim
