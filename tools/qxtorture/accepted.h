// What a volume still holds once the operator has accepted its drives as they stand (ACCEPT_MEDIA). The controller
// then serves each accepted drive as it is; where the run knows that such a drive lacks what the volume had there (a
// new drive in the bay, or one that missed writes while it was away), the blocks that depend on it are the operator's
// loss, not the controller's fault. Every other block is still owed as it was written.
#pragma once

#include "tools/qxtorture/raw_check.h"

#include <functional>
#include <set>
#include <vector>

namespace torture {

// The volume blocks whose writes a drive did not take, or all of them (a drive that never held the volume's data).
class Missed {
public:
    static Missed everything() { return Missed(true); }
    Missed() = default;

    void add(u64 block)
    {
        if (!all_)
            blocks_.insert(block);
    }
    bool lacks(u64 block) const { return all_ || blocks_.contains(block); }
    // It held the volume's data once, and has missed writes since.
    bool fell_behind() const { return !all_ && !blocks_.empty(); }
    // Whether it lacks any block of [first, end).
    bool lacks_any(u64 first, u64 end) const
    {
        if (all_)
            return first < end;
        const auto at = blocks_.lower_bound(first);
        return at != blocks_.end() && *at < end;
    }

private:
    explicit Missed(bool all) : all_(all) {}

    bool all_ = false;
    std::set<u64> blocks_;
};

// One place of the drive list, as the operator finds it when the controller waits for the media to be accepted.
struct PlaceAtAccept {
    const Missed* missed = nullptr; // of the drive that serves the place; null when no drive is there
    bool serves = false;            // present, and the controller has neither failed it nor is it still to be rebuilt
    bool accepted = false;          // in the media-exchange map: it is taken as it stands
};

struct AcceptedLoss {
    std::vector<u64> lost;            // blocks that may now hold anything, until they are written again
    std::set<u64> parity_out_of_step; // parity rows that no longer fit their data
};

// `places` is in the order of the drive list. On a parity level, `parity_made` tells whether a row's parity was made
// from its data before the accepted drives left: a row whose parity never was (old contents that neither the first
// scan nor a write with every member there had reached) does not fit what an accepted drive holds, even where that
// drive missed no write. Without it every row's parity was made.
AcceptedLoss lost_to_accepted_drives(const RawLayout& layout, const std::vector<PlaceAtAccept>& places,
                                     const std::function<bool(u64 row)>& parity_made = {});

// The place in the drive list of the first copy that holds a volume block's data, and that of its row's parity (for
// a parity level), by the textbook layouts.
u32 data_place(const RawLayout& layout, u64 volume_block);
u32 parity_place(const RawLayout& layout, u64 row);
// Blocks of the volume in one row of strips (one strip of every data drive of the first copy).
u64 row_blocks(const RawLayout& layout);

} // namespace torture
