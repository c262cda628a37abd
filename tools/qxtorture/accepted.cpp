// Which blocks an accepted drive takes with it. A block is still owed when some copy of it is on a drive that serves
// and took every write of it; it is lost when instead a drive that lacks it was accepted, since the controller now
// reads it there. On a parity level a drive accepted without the writes of a row also leaves that row's parity out
// of step, so the blocks of the row that must be regenerated are lost too, and so are the others once a member goes.
// So does any accepted drive in a row whose parity was never made before it left.
#include "tools/qxtorture/accepted.h"

#include "wire/ris.h"

#include <algorithm>

namespace torture {
namespace {

// One role in the drive list (the data of some blocks, or a row's parity) and the copies that hold it.
struct Role {
    u32 first_place;
    u64 first; // the volume blocks it stands for: [first, end)
    u64 end;
    bool parity;
};

class Judge {
public:
    Judge(const RawLayout& layout, const std::vector<PlaceAtAccept>& places)
        : layout_(layout), places_(places), drives_(copy_drives(layout)), copies_(copies(layout))
    {
    }

    // Some copy of the role is on a drive that serves and took all its writes.
    bool held(const Role& role) const
    {
        return any_copy(role.first_place, [&](const PlaceAtAccept& place) {
            return place.serves && place.missed != nullptr && !place.missed->lacks_any(role.first, role.end);
        });
    }
    // Some copy of it took all its writes and is not among the accepted drives. Only then does the controller keep
    // the accepted copies to be rebuilt; once every copy that serves is accepted, a read may come from any of them.
    bool held_unasked(const Role& role) const
    {
        return any_copy(role.first_place, [&](const PlaceAtAccept& place) {
            return place.serves && !place.accepted && place.missed != nullptr &&
                   !place.missed->lacks_any(role.first, role.end);
        });
    }
    // Some copy of it was accepted without them.
    bool accepted_without(const Role& role) const
    {
        return any_copy(role.first_place, [&](const PlaceAtAccept& place) {
            return place.accepted && place.missed != nullptr && place.missed->lacks_any(role.first, role.end);
        });
    }

    void judge_blocks(u64 first, u64 end, bool parity_out_of_step, AcceptedLoss& loss) const
    {
        for (u64 block = first; block < end; block++) {
            const Role data{data_place(layout_, block), block, block + 1, false};
            if ((parity_out_of_step && !held(data)) || (accepted_without(data) && !held_unasked(data)))
                loss.lost.push_back(block);
        }
    }

    bool some_place_accepted() const
    {
        return std::ranges::any_of(places_, [](const PlaceAtAccept& place) { return place.accepted; });
    }

    // Whether some role of the row was accepted without its writes, with no copy of it that has them outside the
    // accepted drives: once every copy that serves is accepted, a regeneration may read any of them.
    bool row_out_of_step(u64 row) const
    {
        const u64 length = row_blocks(layout_);
        const u64 first = row * length;
        const u64 end = std::min(layout_.volume_blocks, first + length);
        const Role parity{parity_place(layout_, row), first, end, true};
        if (accepted_without(parity) && !held_unasked(parity))
            return true;
        for (u64 strip = first; strip < end; strip += layout_.strip) {
            const Role data{data_place(layout_, strip), strip, std::min(end, strip + layout_.strip), false};
            if (accepted_without(data) && !held_unasked(data))
                return true;
        }
        return false;
    }

private:
    template <typename Test>
    bool any_copy(u32 first_place, const Test& test) const
    {
        for (u32 copy = 0; copy < copies_; copy++) {
            const u32 place = first_place + copy * drives_;
            if (place < places_.size() && test(places_[place]))
                return true;
        }
        return false;
    }

    const RawLayout& layout_;
    const std::vector<PlaceAtAccept>& places_;
    const u32 drives_;
    const u32 copies_;
};

} // namespace

u64 row_blocks(const RawLayout& layout)
{
    if (layout.direct)
        return layout.blocks_per_drive;
    const u32 drives = copy_drives(layout);
    return u64{layout.strip} * (has_parity(layout.ft_mode) ? drives - 1 : drives);
}

u32 parity_place(const RawLayout& layout, u64 row)
{
    const u32 drives = copy_drives(layout);
    if (layout.ft_mode == FT_RAID4)
        return drives - 1;
    const u64 step = layout.parity_shift < 64 ? row >> layout.parity_shift : 0;
    const auto turn = static_cast<u32>(step % drives);
    return (layout.parity_dist_mode & PDM_ROTATE_UP) != 0 ? turn : drives - 1 - turn;
}

u32 data_place(const RawLayout& layout, u64 volume_block)
{
    if (layout.direct)
        return static_cast<u32>(volume_block / layout.blocks_per_drive);
    const u64 length = row_blocks(layout);
    const auto strip = static_cast<u32>(volume_block % length / layout.strip);
    if (!has_parity(layout.ft_mode))
        return strip;
    const u32 drives = copy_drives(layout);
    const u32 parity = parity_place(layout, volume_block / length);
    if ((layout.parity_dist_mode & PDM_DATA_FOLLOWS_PARITY) != 0)
        return (parity + 1 + strip) % drives;
    return strip < parity ? strip : strip + 1;
}

AcceptedLoss lost_to_accepted_drives(const RawLayout& layout, const std::vector<PlaceAtAccept>& places,
                                     const std::function<bool(u64 row)>& parity_made)
{
    AcceptedLoss loss;
    const Judge judge(layout, places);
    if (!has_parity(layout.ft_mode) || layout.direct) {
        judge.judge_blocks(0, layout.volume_blocks, false, loss);
        return loss;
    }
    const u64 length = row_blocks(layout);
    const bool accepted = judge.some_place_accepted();
    for (u64 row = 0; row * length < layout.volume_blocks; row++) {
        const bool never_made = accepted && parity_made && !parity_made(row);
        const bool out_of_step = never_made || judge.row_out_of_step(row);
        if (out_of_step)
            loss.parity_out_of_step.insert(row);
        judge.judge_blocks(row * length, std::min(layout.volume_blocks, (row + 1) * length), out_of_step, loss);
    }
    return loss;
}

} // namespace torture
