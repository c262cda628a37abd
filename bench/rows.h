// The rows that run the whole machine.
#pragma once

namespace bench {

// Reads and writes through a volume, from the mid-layer down to the drive models and back.
void register_volume_rows();
// A member pulled from a RAID 5 volume, and the rebuild onto its spare.
void register_rebuild_rows();
// The start, an idle hour, and the memory of a running machine.
void register_machine_rows();

} // namespace bench
