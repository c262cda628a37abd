// The drive tests of a blink request.
//
// The position test seeks: one-block VERIFYs at both ends, at thirds of the drive, or at random, sent to every drive
// at once. The rewrite test reads up to 256 blocks of a unit member and writes them back unchanged, under a stripe
// lock of the whole row so that no host write can come between; a drive that cannot take the write back is failed.
#include "bkgnd/drive_test.h"

#include "bkgnd/drive_health.h"
#include "bkgnd/rebuild.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "core/schedule.h"
#include "core/stripe_lock.h"
#include "os/section.h"
#include "os/task_id.h"
#include "raid/geometry.h"
#include "resource/memory_pools.h"
#include "resource/physical_request.h"
#include "ris/drive_state.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "util/bits.h"
#include "util/random.h"

u8 ps_test_direction;
u32 ati_counter;
u64 random_u64_a;
u64 random_u64_b;

namespace {

constexpr u8 DIRECTIONS = 6;
constexpr u32 RANDOM_ROUNDS = 5000;
constexpr u32 REWRITE_BLOCKS = 256;

struct drive_test_plan {
    u8 bits[MAX_DRIVES]; // what each drive is to do
    u32 seeking;         // drives with a position test
    u32 rewriting;       // and with a rewrite test
    physical_request* request[MAX_DRIVES];
};

u8 advance(u8 direction)
{
    return (direction + 1) % DIRECTIONS;
}

drive_test_plan plan_cycle()
{
    drive_test_plan plan{};
    for (u8 drive : set_bits(present_drives())) {
        u8 bits = blink_data.drive[drive] & BLINK_DRIVE_TESTS;
        const u64 blocks = drive_params[drive].drive_blocks;
        if (blocks <= REWRITE_TEST_RESERVE)
            bits &= ~BLINK_REWRITE_TEST;
        if (blocks == 0)
            bits = 0; // nothing to seek on
        plan.bits[drive] = bits;
        if (bits & (BLINK_POSITION_TEST | BLINK_SWEEP_TEST))
            plan.seeking++;
        if (bits & BLINK_REWRITE_TEST)
            plan.rewriting++;
    }
    return plan;
}

u64 seek_address(u8 bits, u64 blocks)
{
    const u64 last = blocks - 1;
    const u64 third = blocks / 3;
    if ((bits & (BLINK_POSITION_TEST | BLINK_SWEEP_TEST)) == (BLINK_POSITION_TEST | BLINK_SWEEP_TEST))
        return rand64() % blocks;

    const u8 direction = ps_test_direction;
    ps_test_direction = advance(direction);
    if (bits & BLINK_POSITION_TEST)
        return direction % 2 == 0 ? 0 : last;
    constexpr u8 sweep[DIRECTIONS] = {0, 1, 2, 3, 2, 1}; // in thirds; 3 is the last block
    switch (sweep[direction]) {
    case 0:
        return 0;
    case 1:
        return third;
    case 2:
        return third * 2;
    default:
        return last;
    }
}

// A failed VERIFY is of no consequence: the test only moves the heads.
void position_test(drive_test_plan& plan, logical_request& logical)
{
    logical.physical_count = plan.seeking;
    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        const u8 bits = plan.bits[drive];
        if ((bits & (BLINK_POSITION_TEST | BLINK_SWEEP_TEST)) == 0)
            continue;
        const u64 address = seek_address(bits, drive_params[drive].drive_blocks);
        physical_request& request = *plan.request[drive];
        request.request_type = PHYSICAL_SCSI;
        internal_cmd verify = {
            .opcode = address > UINT32_MAX ? SCSI_VERIFY_16 : SCSI_VERIFY_10,
            .drive = drive,
            .lba = address,
            .length = SECTOR_SIZE,
            .logical = &logical,
            .physical = &request,
        };
        internal_command(verify);
    }
    suspend_until_complete();
    ps_test_direction = ps_test_direction == 0 ? 1 : 0;
}

u64 rewrite_seed()
{
    if (ati_counter == 0) {
        random_u64_a = rand64();
        random_u64_b = rand64();
    }
    const u64 seed = ati_counter % 2 != 0 ? random_u64_b : random_u64_a;
    ati_counter = (ati_counter + 1) % RANDOM_ROUNDS;
    return seed;
}

// The first unit that the drive serves and that no expansion is rearranging.
u8 unit_of_drive(u8 drive)
{
    for (u8 unit = 0; unit < MAX_UNITS; unit++) {
        if (!expand_pending(unit) && drive_in_unit(drive, unit))
            return unit;
    }
    return NO_UNIT;
}

u8 rewrite(u8 drive, u8 opcode_10, u8 opcode_16, u64 address, u32 count, void* buffer, logical_request& logical,
           physical_request& request)
{
    request.request_type = PHYSICAL_SCSI;
    return run_internal_command({
        .opcode = address + count > UINT32_MAX ? opcode_16 : opcode_10,
        .drive = drive,
        .buffer = buffer,
        .lba = address,
        .length = count * SECTOR_SIZE,
        .logical = &logical,
        .physical = &request,
    });
}

// The blocks are read and written back under a lock of their whole stripe row, which the row's host writes respect.
void rewrite_blocks(u8 drive, u8 unit, u64 address, logical_request& logical, physical_request& request)
{
    unit_config& layout = current_layout(unit);
    const u64 extent_end = layout.drive_offset + layout.blocks_per_drive;
    const u64 start = max(address, layout.drive_offset); // blocks before the unit belong to no lock of its own
    const u32 strip = layout.distribution_factor;
    const u32 count = static_cast<u32>(min<u64>(min<u64>(strip - start % strip, REWRITE_BLOCKS), extent_end - start));

    const u32 saved_lock_unit = background_stripe_lock_unit;
    background_stripe_lock_unit = unit;
    xrram_desc* descriptor = nullptr;
    u8* buffer = XRRAM_Alloc(count, &descriptor, 1);
    elevate_bkgnd_priority = true;

    logical.unit = unit;
    logical.layout = &layout;
    request.logical = &logical;
    request.stripe = map_physical_block_to_stripe_logical_block(start, layout);
    request.stripe_length = layout.num_parity_groups * layout.blocks_per_row;
    request.unlock_count = 1;
    bool locked = false;
    {
        const section_guard guard;
        if (stripe_locked(request) == nullptr) {
            lock_stripe(request);
            locked = true;
        }
    }
    if (locked) {
        const u64 stripe = request.stripe;
        const u32 length = request.stripe_length;
        if (!request_failed(rewrite(drive, SCSI_READ_10, SCSI_READ_16, start, count, buffer, logical, request)) &&
            request_failed(rewrite(drive, SCSI_WRITE_10, SCSI_WRITE_16, start, count, buffer, logical, request)))
            fail_drive(drive, &request, DRIVE_FAIL_BACKGROUND);
        const section_guard guard;
        unlock_stripe(stripe, length, unit, layout);
    }
    elevate_bkgnd_priority = false;
    XRRAM_Free(descriptor);
    background_stripe_lock_unit = saved_lock_unit;
}

void rewrite_test(drive_test_plan& plan, logical_request& logical)
{
    const u64 seed = rewrite_seed();
    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        if ((plan.bits[drive] & BLINK_REWRITE_TEST) == 0)
            continue;
        const u64 address = seed % (drive_params[drive].drive_blocks - REWRITE_TEST_RESERVE);
        const u8 unit = unit_of_drive(drive);
        if (unit == NO_UNIT)
            continue;
        const unit_config& layout = current_layout(unit);
        if (layout.blocks_per_row != 0 &&
            ranges_overlap(layout.drive_offset, layout.blocks_per_drive, address, REWRITE_BLOCKS))
            rewrite_blocks(drive, unit, address, logical, *plan.request[drive]);
    }
}

} // namespace

void drive_test_cycle()
{
    drive_test_plan plan = plan_cycle();
    logical_request& logical = alloc_logical_request();
    for (u8 drive = 0; drive < MAX_DRIVES; drive++) {
        if (plan.bits[drive] != 0)
            plan.request[drive] = &alloc_physical_request();
    }
    if (plan.seeking != 0)
        position_test(plan, logical);
    if (plan.rewriting != 0)
        rewrite_test(plan, logical);

    for (physical_request* request : plan.request) {
        if (request != nullptr)
            free_physical_request(*request);
    }
    free_logical_request(logical);
}
