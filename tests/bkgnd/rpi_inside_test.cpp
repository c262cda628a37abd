// Rapid parity initialisation from inside: the probe of a drive's zeroing commands against answers that no drive
// model gives (a SAS drive's command list, a SATA drive that has no ATA information page), the stored restart point
// that a restart trusts only when it lies where a command may begin, and the progress that the unit status reports.
#include "bkgnd/rpi.h"
#include "core/completion.h"
#include "core/drive_params.h"
#include "os/clock.h"
#include "os/section.h"
#include "pal/manager.h"
#include "raid/raid_api.h"
#include "ris/ris.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/scripted_pal.h"
#include "wire/scsi.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace test {
namespace {

using testing::HasSubstr;
using testing::Not;

// Runs the rapid parity initialisation code inside the kernel against scripted drives and checks
// the commands it sends, the per-drive records it keeps and the lines it logs. Where commands must
// be answered, one task plays the drives while another calls the firmware and then raises a flag
// that lets the first one end; what the drives saw is kept in file-level vectors and judged after
// the tasks have joined. The record tests need no such task: they build a configuration in memory,
// call the firmware directly and compare records, layout and log. A configuration belongs to the
// test that built it, so the global pointer to it is cleared before it is destroyed.
constexpr u32 DRIVE = 0;
constexpr u32 PROBE_BUFFER_BYTES = 4096;
// 2048 blocks, which is also the length of one plain write here, so valid restart points in these
// tests are OFFSET plus a multiple of 2048.
constexpr u64 OFFSET = 0x800;
// A whole number of commands for the smaller sizes tested below: 512 of 2048 blocks, 64 of 16384
// or 2 of 0x80000.
constexpr u64 BLOCKS_PER_DRIVE = 0x100000;

// The length asked for in the CDB and the length of the buffer are kept apart, because a drive
// could overrun the buffer if the first were larger. For commands other than MAINTENANCE IN the
// allocation is noted as 0.
struct seen_command {
    u8 opcode;
    u32 allocation; // as the CDB asks
    u32 buffer;     // as the scatter-gather list gives
};

// Atomic because the probing task sets it while the answering task reads it.
std::atomic<bool> probe_done;
std::vector<seen_command> seen;
// Consulted only for an INQUIRY of vital product data page 0x89; the other commands succeed
// whatever it holds.
bool ata_page_fails;

// Reaches the first scatter-gather element alone, and takes its address as one that the test can
// dereference. The caller must know that the request has such an element.
u8* data_of(physical_request& request)
{
    return reinterpret_cast<u8*>(static_cast<uintptr_t>(request.transfer.element(0).address));
}

// Fills in the whole chain that describes a CHECK CONDITION: failed request, device status, SCSI
// status and sense data. The additional length of 10 counts the bytes after byte 7, which makes 18
// bytes of fixed-format sense.
void fail_as_unknown(physical_request& request)
{
    request.driver_status = REQUEST_FAILED;
    request.iop_error = IOP_DEVICE_STATUS;
    request.iop_scsi_status = IOP_STATUS_CHECK_CONDITION;
    request.iop_sense.fixed = {.response_code = 0x70, .key = SENSE_ILLEGAL_REQUEST, .additional_length = 10};
}

// A SAS drive lists WRITE SAME(16) and UNMAP, and claims a list far longer than any buffer; it says that unmapped
// blocks do not read as zeros. A SATA drive may lack the ATA information page.
void answer(physical_request& request)
{
    // Element 0 is looked at only when the list has one, so a request without data gives length 0.
    const u32 length = request.transfer.sg_count != 0 ? request.transfer.element(0).length.get() : 0;
    if (length == 0)
        return; // TEST UNIT READY and the like just succeed
    u8* data = data_of(request);
    // Bytes not set below read as zero, so an answer depends on nothing left in the buffer.
    std::memset(data, 0, length);
    const u8 opcode = request.cdb[0];
    if (opcode == SCSI_MAINTENANCE_IN) {
        // Bytes 6 to 9 hold the allocation length, highest byte first: 00 00 10 00 is 4096.
        const u32 allocation =
            u32{request.cdb[6]} << 24 | u32{request.cdb[7]} << 16 | u32{request.cdb[8]} << 8 | request.cdb[9];
        seen.push_back({opcode, allocation, length});
        // A four-byte length, then two descriptors of eight bytes: the opcode comes first and the
        // CDB length, 16 or 10, last. The length claims 0x00010000 bytes although only 16 follow.
        const u8 list[] = {0x00,
                           0x01,
                           0x00,
                           0x00, // 64 KiB of descriptors
                           SCSI_WRITE_SAME_16,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           16,
                           0x42,
                           0,
                           0,
                           0,
                           0,
                           0,
                           0,
                           10};
        // A request for four bytes gets the length alone; a larger one gets all 20 bytes, with
        // zeros after them.
        std::memcpy(data, list, std::min<u32>(length, sizeof(list)));
    } else if (opcode == SCSI_SERVICE_ACTION_IN_16) {
        seen.push_back({opcode, 0, length});
        data[1] = 0x10; // capacity, and byte 14 without "reads zeros"
        // Bytes 8 to 11 are the block length, so this gives 0x200, or 512 bytes.
        data[10] = 2;
    } else if (opcode == SCSI_INQUIRY && (request.cdb[1] & 1) != 0 && request.cdb[2] == 0x89) {
        seen.push_back({opcode, 0, length});
        if (ata_page_fails)
            fail_as_unknown(request);
    }
}

void answer_until_done()
{
    scripted::answer_until(probe_done, answer);
}

class RpiProbe : public FirmwareTest {
protected:
    // Discovers one drive of the given type, runs the capability check on it and leaves the
    // outcome in `seen` and `drive_params`. The check has a task of its own so that the other task
    // can answer the commands it issues.
    void probe(device_type type)
    {
        seen.clear();
        // Cleared before the tasks start: a value left by an earlier probe would end the answering
        // at once.
        probe_done = false;
        in_kernel([type] {
            scripted::start(8);
            scripted::plan.at_discovery = {scripted::drive_on_phy(DRIVE, 0x10, type)};
            scripted::discover();
            drive_params[DRIVE].drive_present = true;
            // Both flags start out set, so finding them clear afterwards proves that the probe
            // withdrew them.
            drive_params[DRIVE].support_flags = SUPPORTS_WRITE_SAME | SUPPORTS_UNMAP; // from an earlier drive
            start_tasks({answer_until_done, [] {
                             RPI_check_drive_capability(DRIVE);
                             probe_done = true;
                         }});
            join_tasks();
        });
    }
};
INSTANTIATE_TEST_SUITE_P(Plain, RpiProbe, testing::Values(Schedule{}));

TEST_P(RpiProbe, TheCommandListOfASasDriveIsFetchedNoLongerThanTheBuffer)
{
    probe(DEV_SAS);
    // Stops here when fewer commands came, since the lines below index the first three.
    ASSERT_GE(seen.size(), 3U) << kernel_log();
    EXPECT_EQ(seen[0].opcode, SCSI_MAINTENANCE_IN);
    // The first request wants just the length field, from which the size of the full list is
    // learnt.
    EXPECT_EQ(seen[0].allocation, 4U);
    // The drive claims 64 KiB; the second request asks for what the buffer holds, and the buffer holds that much.
    EXPECT_EQ(seen[1].opcode, SCSI_MAINTENANCE_IN);
    EXPECT_EQ(seen[1].allocation, PROBE_BUFFER_BYTES);
    EXPECT_EQ(seen[1].buffer, PROBE_BUFFER_BYTES);
    // UNMAP was listed, so the capacity tells whether unmapped blocks read as zeros.
    EXPECT_EQ(seen[2].opcode, SCSI_SERVICE_ACTION_IN_16);
    // Unmapped blocks do not read as zeros, and no drive is qualified for WRITE SAME in this build.
    EXPECT_EQ(drive_params[DRIVE].support_flags & (SUPPORTS_WRITE_SAME | SUPPORTS_UNMAP), 0U);
}

TEST_P(RpiProbe, ASataDriveWithoutTheAtaInformationPageIsZeroedByPlainWrites)
{
    ata_page_fails = true;
    probe(DEV_SATA);
    ASSERT_FALSE(seen.empty());
    // The loop would pass on an empty list, which is why emptiness is ruled out first.
    for (const seen_command& command : seen)
        EXPECT_EQ(command.opcode, SCSI_INQUIRY); // and its retries; nothing else is asked
    EXPECT_THAT(kernel_log(), HasSubstr("Inquiry to SATA drive D000 for VPD page to get ATA info failed."));
    EXPECT_EQ(drive_params[DRIVE].support_flags & (SUPPORTS_WRITE_SAME | SUPPORTS_UNMAP), 0U);
}

// ---- Records and restart points

// A RAID 5 unit 0 over drives 0 to 2, in `state`, with this restart point; the drives are present.
std::unique_ptr<ris_image> unit_under_rpi(u8 state, u64 restart)
{
    // The caller owns the image while `global_ris` merely points at it, so the caller must keep
    // the result alive and clear the pointer before it goes.
    auto image = std::make_unique<ris_image>();
    global_ris = image.get();
    // Leaves unit 0 as the one unit in use, so no other record can take part in a test.
    for (u8 unit = 0; unit < MAX_UNITS; unit++)
        current_layout(unit).volume_state = VOLUME_UNUSED;
    unit_config& layout = current_layout(0);
    layout.volume_state = state;
    layout.ft_mode = FT_RAID5;
    layout.physical_drive_count = 3;
    layout.num_parity_groups = 1;
    layout.drives_per_group = 3;
    layout.parity_drives_per_group = 1;
    // Both zone fields start non-zero; the zeroing test expects completion to bring them to 0.
    layout.no_acc_yet_zones = 0x7FFF;
    layout.no_write_yet_zones = 0x7FFF;
    for (u8 drive = 0; drive < 3; drive++) {
        layout.drive_list[drive] = drive;
        drive_params[drive].drive_present = true;
    }
    // Each slot is served by its own drive until a test points an entry at a spare.
    for (u32 drive = 0; drive < RIS_DRIVE_SLOTS; drive++)
        layout.replacement_map[drive] = static_cast<u8>(drive);
    layout.drive_offset = OFFSET;
    layout.blocks_per_drive = BLOCKS_PER_DRIVE;
    layout.rpi_restart_block = restart;
    return image;
}

class RpiRecords : public FirmwareTest {};
INSTANTIATE_TEST_SUITE_P(Plain, RpiRecords, testing::Values(Schedule{}));

TEST_P(RpiRecords, ARestartTrustsOnlyAStoredPointWhereACommandMayBegin)
{
    struct row {
        const char* what;
        u64 stored;
        u64 resumed;
    };
    // The area runs from 0x800 to 0x100800, and its end counts as a valid point. 0x800 + 3 * 2048
    // = 0x2000 is kept, whereas 0x800 + 2048 + 7 = 0x1007 lies inside the area but off a command
    // boundary, so it falls back to 0x800. The largest 64-bit value checks that a point far out of
    // range is refused as well.
    const row rows[] = {
        {"the first block", OFFSET, OFFSET},
        {"well inside", OFFSET + 3 * 2048, OFFSET + 3 * 2048},
        {"the end", OFFSET + BLOCKS_PER_DRIVE, OFFSET + BLOCKS_PER_DRIVE},
        {"before the area", OFFSET - 2048, OFFSET},
        {"beyond the area", OFFSET + BLOCKS_PER_DRIVE + 2048, OFFSET},
        {"far beyond", ~u64{0}, OFFSET},
        {"between two commands", OFFSET + 2048 + 7, OFFSET},
    };
    in_kernel([&, this] {
        scripted::start(8);
        for (const row& each : rows) {
            SCOPED_TRACE(each.what);
            const std::unique_ptr<ris_image> image = unit_under_rpi(VOLUME_RPI_ONGOING, each.stored);
            // The log keeps growing over the rows, so only the text after this mark belongs to the
            // current one.
            const size_t log_before = kernel_log().size();
            RPI_init();
            for (u32 drive = 0; drive < 3; drive++) {
                EXPECT_EQ(RPI_info[drive].volume, 0U);
                EXPECT_EQ(RPI_info[drive].start_block, OFFSET);
                EXPECT_EQ(RPI_info[drive].end_block, OFFSET + BLOCKS_PER_DRIVE);
                EXPECT_EQ(RPI_info[drive].curr_block, each.resumed);
            }
            // The corrected point is also written back to the layout, not just to the drives'
            // records.
            EXPECT_EQ(current_layout(0).rpi_restart_block, each.resumed);
            EXPECT_EQ(current_layout(0).volume_state, VOLUME_RPI_ONGOING);
            const std::string said = kernel_log().substr(log_before);
            // A stored point equal to the start of the area resumes there too, but as a trusted
            // point, without the message.
            if (each.stored != each.resumed)
                EXPECT_THAT(said, HasSubstr("starting over"));
            else
                EXPECT_THAT(said, Not(HasSubstr("starting over")));
            // The image is destroyed at the end of this pass, so the pointer must not outlive it.
            global_ris = nullptr;
        }
    });
}

TEST_P(RpiRecords, ARestartDuringARebuildOfAMemberStartsOver)
{
    in_kernel([] {
        scripted::start(8);
        // 0x800 + 8 * 2048 = 0x4800 would be trusted by itself, so starting over can only come
        // from the rebuilding member.
        const std::unique_ptr<ris_image> image = unit_under_rpi(VOLUME_RPI_ONGOING, OFFSET + 8 * 2048);
        current_layout(0).unit_drive_state[2] = DRIVE_REBUILDING;
        RPI_init();
        EXPECT_EQ(RPI_info[0].curr_block, OFFSET);
        // Zeroing all members from the start replaces the rebuild, so the member counts as OK
        // again.
        EXPECT_EQ(current_layout(0).unit_drive_state[2], DRIVE_OK);
        global_ris = nullptr;
    });
}

TEST_P(RpiRecords, TheLeastProgressIsThatOfTheSlowestDriveThatServesTheUnit)
{
    in_kernel([this] {
        scripted::start(8);
        const std::unique_ptr<ris_image> image = unit_under_rpi(VOLUME_RPI_ONGOING, OFFSET);
        RPI_init();
        u32 drive = NO_DRIVE;
        EXPECT_EQ(RPI_find_least_drive_progress(0, drive), OFFSET);

        // Drive 1 has been replaced by spare 5, which is furthest behind; drive 2 has left.
        unit_config& layout = current_layout(0);
        RPI_info[0].curr_block = OFFSET + 0x9000;
        // Progress has to be looked up through this map: member 1 is now found in the record of
        // drive 5.
        layout.replacement_map[1] = 5;
        RPI_info[1] = {.volume = NO_UNIT};
        // The copy gives drive 5 a record of unit 0; its position is then set back to make it the
        // slowest.
        RPI_info[5] = RPI_info[0];
        RPI_info[5].curr_block = OFFSET + 0x3000;
        // Drive 2 still stood at OFFSET, the lowest position of all, so the next result would be
        // wrong if its record still counted.
        RPI_remove_drive(2, 0);
        // The result is a block number on the drive, 0x3800, and not a distance from the start of
        // the area.
        EXPECT_EQ(RPI_find_least_drive_progress(0, drive), OFFSET + 0x3000);
        EXPECT_EQ(drive, 5U);
        EXPECT_THAT(kernel_log(), HasSubstr("RPI end on D002 for U00"));

        // A record of another unit does not count, nor does a unit that has none.
        RPI_info[5].volume = 1;
        EXPECT_EQ(RPI_find_least_drive_progress(0, drive), OFFSET + 0x9000);
        EXPECT_EQ(drive, 0U);
        EXPECT_EQ(RPI_find_least_drive_progress(3, drive), RPI_NO_PROGRESS);
        // The drive number is reset as well; it still held 0 from the call before.
        EXPECT_EQ(drive, NO_DRIVE);
        global_ris = nullptr;
    });
}

TEST_P(RpiRecords, AUnitThatIsNotAnOkParityUnitIsRefused)
{
    in_kernel([this] {
        scripted::start(8);
        RPI_init();
        struct row {
            u8 ft;
            u8 state;
        };
        // The first two rows are refused for their level although they are OK, the third for its
        // state although it is RAID 5.
        for (const row each : {row{FT_RAID1, VOLUME_OK}, row{FT_RAID0, VOLUME_OK}, row{FT_RAID5, VOLUME_DEGRADED}}) {
            const std::unique_ptr<ris_image> image = unit_under_rpi(each.state, OFFSET);
            current_layout(0).ft_mode = each.ft;
            const size_t log_before = kernel_log().size();
            RPI_handle_unit_request(0);
            EXPECT_THAT(kernel_log().substr(log_before),
                        HasSubstr("U00 is not capable of RPI because the volume is not eligible"));
            // A refusal leaves the unit's state as it was and gives drive 0 no work.
            EXPECT_EQ(current_layout(0).volume_state, each.state);
            EXPECT_FALSE(RPI_undergoing_in_drive(0));
            global_ris = nullptr;
        }
    });
}

TEST_P(RpiRecords, TheConsoleShowsADrivesRecordAndTheStatusOfEveryUnit)
{
    in_kernel([this] {
        scripted::start(8);
        RPI_init();
        RPI_show_status();
        EXPECT_THAT(kernel_log(), HasSubstr("RPI status:"));
        EXPECT_THAT(kernel_log(), HasSubstr("No RPI status"));

        const std::unique_ptr<ris_image> image = unit_under_rpi(VOLUME_RPI_ONGOING, OFFSET);
        RPI_init();
        // Drive 0 stays at the start, so it is the slowest and the unit has 0x100800 - 0x800 =
        // 0x100000 blocks left.
        RPI_info[1].curr_block = OFFSET + 0x400;
        RPI_info[2].curr_block = OFFSET + 0x800;
        // Unit 1 shares unit 0's drives and differs in its state alone, which is enough to have it
        // shown as queued.
        current_layout(1) = current_layout(0);
        current_layout(1).volume_state = VOLUME_RPI_PENDING;
        size_t before = kernel_log().size();
        RPI_show_status();
        std::string said = kernel_log().substr(before);
        EXPECT_THAT(said, HasSubstr("U00: blocks_left=0x100000, blocks=0x100000 least_progress_drive=D000"));
        EXPECT_THAT(said, HasSubstr("U01: Queued for RPI"));
        EXPECT_THAT(said, Not(HasSubstr("No RPI status")));

        // Drive 2 was moved on by 0x800, so its current block is shown as 0x1000.
        const char* const asked[] = {"show", "rpi_info", "2"};
        before = kernel_log().size();
        cli_show_RPI_info(3, asked);
        said = kernel_log().substr(before);
        for (const char* line : {"volume      = 0", "queue depth = 4", "outstanding = 0", "write_same_capable = FALSE",
                                 "unmap_capable = FALSE", "halted      = FALSE", "start_block = 0x800",
                                 "end_block   = 0x100800", "curr_block  = 0x1000"})
            EXPECT_THAT(said, HasSubstr(line));

        const char* const too_far[] = {"show", "rpi_info", "300"};
        cli_show_RPI_info(3, too_far);
        EXPECT_THAT(kernel_log(), HasSubstr("Invalid drive specified D300 (MAX D254)"));
        // The array holds a valid drive number, but the count says two arguments, and the count
        // decides.
        cli_show_RPI_info(2, asked);
        EXPECT_THAT(kernel_log(), HasSubstr("Usage:  show rpi_info <drive #>"));
        global_ris = nullptr;
    });
}

// ---- The zeroing commands

struct zeroing_command {
    u32 drive;
    u8 opcode;
    u64 block;
    u32 count;
    // Differs from the range covered: WRITE SAME sends one block and UNMAP a short list, however
    // many blocks they name.
    u32 bytes; // of data sent
};

// Filled by the answering task in the order the commands arrive, and read once the tasks have
// joined.
std::vector<zeroing_command> zeroing;
std::atomic<bool> zeroing_done;

// Reads a field of up to eight bytes, highest byte first: 00 00 08 00 gives 0x800.
u64 big_endian(const u8* field, u32 bytes)
{
    u64 value = 0;
    for (u32 i = 0; i < bytes; i++)
        value = value << 8 | field[i];
    return value;
}

// Notes each zeroing command as the drive sees it: its range from the CDB, or from the UNMAP parameter list.
void note_zeroing(physical_request& request)
{
    const u8* cdb = request.cdb;
    u32 bytes = 0;
    // All elements are added up, since the data of a plain write may be spread over several.
    for (u32 i = 0; i < request.transfer.sg_count; i++)
        bytes += request.transfer.element(i).length.get();
    zeroing_command seen_here = {request.actual_drive, cdb[0], 0, 0, bytes};
    switch (cdb[0]) {
    case SCSI_WRITE_10:
    case SCSI_WRITE_SAME_10:
        // The 10-byte forms carry a 32-bit block at byte 2 and a 16-bit count at byte 7; the
        // 16-byte forms carry 64 bits at byte 2 and 32 bits at byte 10.
        seen_here.block = big_endian(cdb + 2, 4);
        seen_here.count = static_cast<u32>(big_endian(cdb + 7, 2));
        break;
    case SCSI_WRITE_16:
    case SCSI_WRITE_SAME_16:
        seen_here.block = big_endian(cdb + 2, 8);
        seen_here.count = static_cast<u32>(big_endian(cdb + 10, 4));
        break;
    case 0x42: { // UNMAP
        const u8* list = data_of(request);
        // An eight-byte header and one 16-byte descriptor make 24 bytes. The list's own length
        // field leaves out its two bytes, hence 22.
        EXPECT_EQ(big_endian(cdb + 7, 2), 24U);
        EXPECT_EQ(big_endian(list, 2), 22U);
        EXPECT_EQ(big_endian(list + 2, 2), 16U);
        seen_here.block = big_endian(list + 8, 8);
        seen_here.count = static_cast<u32>(big_endian(list + 16, 4));
        break;
    }
    default:
        // Other commands succeed without being noted, so they cannot disturb the coverage check.
        return; // TEST UNIT READY
    }
    zeroing.push_back(seen_here);
}

// `blocks_per_command` is the most that one command may cover. `bytes_per_command` is not used for
// plain writes, whose data grows with the block count.
struct zeroing_case {
    const char* what;
    device_type type;
    u32 support;
    u8 opcode;
    u32 blocks_per_command;
    u32 bytes_per_command;
};

class RpiZeroing : public FirmwareTest {
protected:
    void zero_a_unit(const zeroing_case& wanted);
};
INSTANTIATE_TEST_SUITE_P(Plain, RpiZeroing, testing::Values(Schedule{}));

// Takes a healthy unit through the whole initialisation with one kind of command, then replays the
// noted commands to check their coverage drive by drive.
void RpiZeroing::zero_a_unit(const zeroing_case& wanted)
{
    zeroing.clear();
    zeroing_done = false;
    in_kernel([&, this] {
        scripted::start(8);
        scripted::plan.at_discovery = {scripted::drive_on_phy(0, 0x10, wanted.type),
                                       scripted::drive_on_phy(1, 0x11, wanted.type),
                                       scripted::drive_on_phy(2, 0x12, wanted.type)};
        scripted::discover();
        init_raid();
        // The unit starts as OK because a request for a unit in another state is refused.
        const std::unique_ptr<ris_image> image = unit_under_rpi(VOLUME_OK, OFFSET);
        for (u32 drive = 0; drive < 3; drive++) {
            // Set directly and not by a probe, so the case alone decides which command is used.
            drive_params[drive].support_flags = wanted.support;
            drive_params[drive].drive_blocks = 2 * BLOCKS_PER_DRIVE;
        }
        RPI_init();
        RPI_handle_unit_request(0);
        // Ends the kernel part here if the request was refused, before any task starts.
        ASSERT_EQ(current_layout(0).volume_state, VOLUME_RPI_ONGOING);
        start_tasks({[] { scripted::answer_until(zeroing_done, note_zeroing); },
                     [] {
                         // The bound on passes ends the loop even when the unit never completes,
                         // so the test fails instead of hanging.
                         for (u32 pass = 0; pass < 10000 && current_layout(0).volume_state == VOLUME_RPI_ONGOING;
                              pass++) {
                             RPI_start();
                             RPI_complete_unit_in_bkgnd();
                             // Gives the answering task time to run between passes.
                             OS_sleep(1);
                         }
                         // Set after the loop however it ended; otherwise the answering task would
                         // go on and the join would wait for it.
                         zeroing_done = true;
                     }});
        join_tasks();

        const unit_config& layout = current_layout(0);
        EXPECT_EQ(layout.volume_state, VOLUME_OK);
        EXPECT_NE(layout.surface_flags & SURFACE_INIT_COMPLETE, 0);
        EXPECT_EQ(layout.surface_flags & SURFACE_RPI_IN_PROGRESS, 0);
        EXPECT_EQ(layout.no_acc_yet_zones, 0);
        EXPECT_EQ(layout.no_write_yet_zones, 0);
        EXPECT_THAT(kernel_log(), HasSubstr("RPI for unit U00 has been completed"));
        for (u32 drive = 0; drive < 3; drive++)
            EXPECT_FALSE(RPI_undergoing_in_drive(drive));
        global_ris = nullptr;
    });

    // Each drive's commands, in the order sent, cover the data area once, without gap or overlap.
    for (u32 drive = 0; drive < 3; drive++) {
        SCOPED_TRACE(drive);
        // The block at which this drive's next command must begin; a gap, an overlap or a wrong
        // order shows as a mismatch.
        u64 next = OFFSET;
        for (const zeroing_command& command : zeroing) {
            if (command.drive != drive)
                continue;
            EXPECT_EQ(command.opcode, wanted.opcode);
            EXPECT_EQ(command.block, next);
            // The last command is cut to what remains: a limit of 0xFFFFFFFF covers the area with
            // one command of 0x100000 blocks.
            EXPECT_EQ(command.count, std::min<u64>(wanted.blocks_per_command, OFFSET + BLOCKS_PER_DRIVE - next));
            // A plain write of 2048 blocks sends 2048 * 512 = 1048576 bytes.
            EXPECT_EQ(command.bytes, wanted.opcode == SCSI_WRITE_10 ? command.count * 512 : wanted.bytes_per_command);
            next = command.block + command.count;
        }
        // Also catches a drive that was sent nothing, for which `next` would still be OFFSET.
        EXPECT_EQ(next, OFFSET + BLOCKS_PER_DRIVE);
    }
}

TEST_P(RpiZeroing, EveryMemberIsCoveredOnceByItsKindOfCommandAndTheUnitCompletes)
{
    // By these limits a drive gets 512 plain writes, 64 WRITE SAMEs of either form, one UNMAP on
    // SAS or two on SATA.
    const zeroing_case cases[] = {
        {"plain writes", DEV_SATA, 0, SCSI_WRITE_10, 2048, 0},
        {"write same, sas", DEV_SAS, SUPPORTS_WRITE_SAME, SCSI_WRITE_SAME_10, 16384, 512},
        {"write same, sata", DEV_SATA, SUPPORTS_WRITE_SAME, SCSI_WRITE_SAME_16, 16384, 512},
        {"unmap, sas", DEV_SAS, SUPPORTS_UNMAP, 0x42, 0xFFFF'FFFF, 24},
        {"unmap, sata", DEV_SATA, SUPPORTS_UNMAP, 0x42, 0x80000, 24},
    };
    for (const zeroing_case& each : cases) {
        SCOPED_TRACE(each.what);
        zero_a_unit(each);
    }
}

} // namespace
} // namespace test
