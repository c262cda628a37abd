// Stand-in: a controller without the parity levels has no parity rotation. Should a unit of such a level be asked
// about, its parity is taken to sit on the group's last member in every row, its data on the others in member order.
#include "raid/geometry.h"

u8 get_parity_drive_index(const unit_config& layout, u64 /*row*/)
{
    return layout.drives_per_group == 0 ? 0 : static_cast<u8>(layout.drives_per_group - 1);
}

u8 next_parity_drive_index(const unit_config& layout, u32 parity_index, u32 k)
{
    return layout.drives_per_group == 0 ? 0 : static_cast<u8>((parity_index + k) % layout.drives_per_group);
}

u8 data_drive_index(const unit_config& /*layout*/, u32 k, u32 /*parity_index*/)
{
    return static_cast<u8>(k);
}
