// SET_CONFIG from inside: the command's handler on a controller whose drives are scripted. What it refuses, and with
// which line; the unit that it makes of each level, field by field, against values worked out by hand; what a change
// that keeps the data keeps; and that every configuration it accepts passes the gate of the next start.
#include "bkgnd/background.h"
#include "bmic/set_config.h"
#include "core/completion.h"
#include "core/drive_params.h"
#include "hw/nvram.h"
#include "os/clock.h"
#include "raid/raid_api.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "ris/disk_format.h"
#include "ris/queries.h"
#include "ris/ris.h"
#include "ris/validate.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/printed.h"
#include "tests/support/inside/scripted_pal.h"
#include "wire/bmic_config.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

namespace test {
namespace {

using testing::HasSubstr;

// The drives on the adapter, numbered 0 to 7. The last one is SAS and the others are SATA, so a
// layout that names drive 7 next to a lower one mixes the kinds.
constexpr u8 DRIVES = 8;
constexpr u8 SAS_DRIVE = 7;
constexpr u64 DRIVE_BLOCKS = 1'000'000;
// The last 65,536 blocks of each drive are held back from the units.
constexpr u64 USABLE = DRIVE_BLOCKS - 0x10000; // 934,464 per member at offset 0
constexpr u32 SIGNATURE = 0xC0DE0001;

// Set by task 0 when the test body is over and read by task 1 as its sign to stop, hence atomic.
std::atomic<bool> configuring_done;

// Task 1 plays the adapter, and answers every command with good status and zeros.
void answer_sent_commands()
{
    // The handler may wait for commands that it sent to the drives, so another task has to
    // complete them meanwhile. This loop runs until the body is done.
    while (!configuring_done) {
        if (scripted::sent.empty()) {
            // Gives the processor away while there is nothing to answer, so that the body can get
            // on.
            OS_sleep(1);
            continue;
        }
        // The adapter's side finishes first, and then the firmware is made to pick the completion
        // up.
        scripted::complete_oldest();
        process_completions();
    }
}

// A buffer that breaks no rule by itself; fields that are not set are zero. Members 0b111 with
// spare 0b1000 count as 3 drives in the unit and 4 on the controller, and a drive that is in both
// maps is counted once there. The maps are the legacy ones, since the offsets of the extended maps
// stay zero.
config_buffer layout_of(u8 ft, u32 members, u16 strip, u32 spares = 0)
{
    config_buffer buffer{};
    buffer.cfg_sig = SIGNATURE;
    buffer.config_format = CONFIG_FORMAT;
    buffer.data_dist_mode = DIST_STRIPED;
    buffer.drv_cnt_ctlr = static_cast<u16>(std::popcount(members | spares));
    buffer.drv_cnt_unit = static_cast<u16>(std::popcount(members));
    buffer.ft_mode = ft;
    buffer.strip_size = strip;
    buffer.legacy_drive_bitmap = members;
    buffer.legacy_spare_bitmap = spares;
    buffer.drive_type_mix = MIX_ANY;
    return buffer;
}

// The status tells refused from accepted; the printed text tells which rule it was.
struct answer {
    u8 status;
    std::string printed;
};

// Sends the first `length` bytes of the buffer, as the host's tools do.
answer send(const config_buffer& buffer, u8 unit = 0, u32 length = sizeof(config_buffer))
{
    // The memory is always of full size, and `length` shortens just what the controller is told. A
    // short buffer can thus be tested without the test itself owning too little memory.
    std::vector<u8> host(sizeof(config_buffer));
    std::memcpy(host.data(), &buffer, sizeof(buffer));
    logical_request& request = alloc_logical_request();
    request.unit = unit;
    request.command = BMIC_SET_CONFIG;
    request.request_type = REQ_HOST_COMMAND;
    request.sg_count = 1;
    // The request points straight into the vector, which has to live until the handler has
    // returned.
    request.sg[0].address = reinterpret_cast<uintptr_t>(host.data());
    request.sg[0].length = length;
    answer result{};
    // The handler completes at once in both outcomes; a refusal shows in the request's status and
    // not in the return value.
    result.printed = printed_by([&] { EXPECT_EQ(bmic_set_configuration(request), COMMAND_COMPLETE); });
    // Read before the request is given back, after which it may no longer be touched.
    result.status = request.status;
    free_logical_request(request);
    return result;
}

// What the next start would make of the configuration: the image as a save writes it, through the load's gate.
ris_verdict verdict_at_next_start()
{
    // Works on a copy, because the encoding below is meant for the drives and the running
    // configuration has to stay usable for the rest of the test.
    auto copy = std::make_unique<ris_image>();
    std::memcpy(copy.get(), global_ris, sizeof(ris_image));
    copy->header.version = RIS_VERSION_NEWEST;
    // The length depends on the highest unit in use: with unit 0 alone it is that of an image for
    // one unit. The header has to be complete before encode_ris() runs.
    copy->header.length = ris_length(copy->array_config.last_unit_in_use + 1U);
    encode_ris(*copy);
    return ris_valid(*copy, 0);
}

class SetConfig : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        // The flag is global and the test before left it true. Were it not reset, task 1 would
        // stop at once and the first command to a drive would never be answered.
        configuring_done = false;
    }

    // Runs `body` as firmware task 0 on a controller with eight drives, of which the last is a SAS one.
    void on_controller(const std::function<void()>& body)
    {
        // The order counts: the drives are planned before the discovery that reports them, and
        // both come before the RAID layer is set up.
        in_kernel([&] {
            scripted::start(DRIVES);
            for (u8 drive = 0; drive < DRIVES; drive++) {
                scripted::plan.at_discovery.push_back(
                    scripted::drive_on_phy(drive, 0x10 + drive, drive == SAS_DRIVE ? DEV_SAS : DEV_SATA));
            }
            scripted::discover();
            init_raid();
            // Presence and size are set by hand after the discovery, so that the hand-worked sizes
            // in the tests rest on exactly 1,000,000 blocks a drive.
            for (u8 drive = 0; drive < DRIVES; drive++) {
                drive_params[drive].drive_present = true;
                drive_params[drive].drive_blocks = DRIVE_BLOCKS;
            }
            // Begins with no configuration at all. The first SET_CONFIG that is accepted makes
            // one, and the refusal test takes a pointer that is still null as proof that nothing
            // was made.
            global_ris = nullptr;
            background_paused = true; // no background task runs here to acknowledge a pause
            // The position in the list is the number of the task. An ASSERT that fails in the body
            // returns from the body alone, so the flag is still set behind it and task 1 comes to
            // its end.
            start_tasks({[&] {
                             body();
                             configuring_done = true;
                         },
                         answer_sent_commands});
            join_tasks();
        });
    }
};
// Gives the TEST_P tests below their parameter; GoogleTest runs none of them without an
// instantiation.
INSTANTIATE_ON_EVERY_SCHEDULE(SetConfig);

// ---- Refusals

struct refusal {
    // A case is a change to a good RAID 5 of drives 0 to 2 with strips of 16 blocks, together with
    // the line that the handler must print for it.
    const char* name;
    // Gets a fresh buffer in each case, so it has to break just the rule under test and may
    // replace the buffer altogether.
    std::function<void(config_buffer&)> change;
    // Looked for as a part of the output. The line break at its end pins down the last number, so
    // that (33) could not pass for a longer text.
    std::string line;
    u8 unit = 0;
    u32 length = sizeof(config_buffer);
};

// Replaces the whole buffer and then sets the mode, so changes made to the buffer earlier are
// lost.
void set_direct(config_buffer& buffer, u8 ft, u32 members, u16 strip)
{
    buffer = layout_of(ft, members, strip);
    buffer.data_dist_mode = DIST_DIRECT;
}

const std::vector<refusal>& refusals()
{
    static const std::vector<refusal> cases = {
        {"unit 8", [](config_buffer&) {}, "set_cfg: U08 >= U08!\n", 8},
        {"too short to count the members", [](config_buffer&) {}, "set_cfg: buffer too short (11 bytes)\n", 0, 11},
        {"RAID offload", [](config_buffer& b) { b.more_unit_flags = UNIT_RAID_OFFLOAD; },
         "set_cfg: RAID offload unsupported on this controller!\n"},
        {"no parity groups",
         [](config_buffer& b) {
             // The count of parity drives stays zero as well, which gives the zeros in the line
             // next to the three members.
             b.data_dist_mode = DIST_PARITY_GROUPS;
             b.parity_groups = 0;
         },
         "set_cfg: invalid drive/parity_group counts! num_pg=0, parity_dc=0, phys_dc=3\n"},
        {"33 members", [](config_buffer& b) { b.drv_cnt_unit = 33; }, "set_cfg: invalid phys drive cnt (33)\n"},
        {"block size", [](config_buffer& b) { b.block_size = 4096; }, "set_config buffer: invalid block size (4096)\n"},
        {"RAID 5 strip 2048", [](config_buffer& b) { b.strip_size = 2048; },
         "set_cfg: invalid strip size (FT=3, DF=2048 blocks)\n"},
        {"direct strip of 3 blocks", [](config_buffer& b) { set_direct(b, FT_RAID0, 0b1, 3); },
         "set_cfg: invalid strip size (FT=0, DF=3 blocks)\n"},
        {"fewer drives on the controller than in the unit", [](config_buffer& b) { b.drv_cnt_ctlr = 2; },
         "set_cfg: invalid phys drive cnt (3)\n"},
        {"33 drives on the controller", [](config_buffer& b) { b.drv_cnt_ctlr = 33; },
         "set_cfg: invalid controller drive cnt (33)\n"},
        {"absent member", [](config_buffer& b) { b = layout_of(FT_RAID5, 0b1'0000'0011, 16); },
         "set_cfg: drive in map is not present! (D008)\n"},
        {"member also spare", [](config_buffer& b) { b.legacy_spare_bitmap = 0b100; },
         "set_cfg: data drive in spare map! (D002)\n"},
        {"absent spare", [](config_buffer& b) { b.legacy_spare_bitmap = 1U << 9; },
         "set_cfg: drive in spare map is not present! (D009)\n"},
        {"SATA kind taken from the first member, then a SAS member",
         [](config_buffer& b) {
             // The map names drives 0, 1 and 7. With MIX_UNSET the kind comes from the first
             // member, which is SATA, so drive 7 is the one that does not fit.
             b = layout_of(FT_RAID5, 0b1000'0011, 16);
             b.drive_type_mix = MIX_UNSET;
         },
         "set_cfg: check drive type (mix_flags=3, D007, DevType=2, rpm=0)\n"},
        {"count does not match the map", [](config_buffer& b) { b.drv_cnt_unit = b.drv_cnt_ctlr = 4; },
         "set_cfg: drive bitmap count (3) did not match phys drive count field (4)\n"},
        {"rapid parity initialisation of RAID 0",
         [](config_buffer& b) {
             // RAID 0 has no parity that could be initialised.
             b = layout_of(FT_RAID0, 0b111, 16);
             b.rapid_parity_init = CFG_RAPID_PARITY_INIT;
         },
         "set_cfg: RPI not supported on this fault mode\n"},
        {"RAID 0 with a spare", [](config_buffer& b) { b = layout_of(FT_RAID0, 0b111, 16, 0b1000); },
         "set_cfg: spare not allowed for RAID 0!\n"},
        {"RAID 5 of two drives", [](config_buffer& b) { b = layout_of(FT_RAID5, 0b11, 16); },
         "set_cfg: insufficient drive count for parity volume! (pg=1, pdc=1)\n"},
        {"backed-out writes", [](config_buffer& b) { b.drv_cnt_bow = 4; },
         "set_cfg: too many backed-out write drives (4)\n"},
        {"parity shift 65", [](config_buffer& b) { b.parity_shift_factor = 65; },
         "set_cfg: parity shift factor too large (65 > 64)\n"},
        {"RAID 1 of three drives", [](config_buffer& b) { b = layout_of(FT_RAID1, 0b111, 16); },
         "set_cfg: RAID 1/10 requires even drive count (ODM not supported)!\n"},
        {"RAID 5+1 of four drives", [](config_buffer& b) { b = layout_of(FT_RAID51, 0b1111, 16); },
         "set_cfg: RAID 5+1 requires at least 6 disks (4)\n"},
        {"RAID 5+1 of seven drives", [](config_buffer& b) { b = layout_of(FT_RAID51, 0b111'1111, 16); },
         "set_cfg: RAID 5+1 requires even drive count (7)\n"},
        {"RAID 5+1 parity shift 33",
         [](config_buffer& b) {
             // 33 would pass for a plain RAID 5, whose limit is 64 as the case further up shows.
             // RAID 5+1 has half that limit.
             b = layout_of(FT_RAID51, 0b11'1111, 16);
             b.parity_shift_factor = 33;
         },
         "set_cfg: parity shift factor too large (33 > 32)\n"},
        {"two-way N-way mirror",
         [](config_buffer& b) {
             // Two parity drives of four leave two primaries, so there would be 4 / 2 = 2 copies,
             // where three are required.
             b = layout_of(FT_N_WAY_MIRROR, 0b1111, 16);
             b.drv_cnt_parity = 2;
         },
         "set_cfg: N-Way Mirroring only supports N between 3 and 3\n"},
        {"N-way parity drives no multiple of the primaries",
         [](config_buffer& b) {
             // Five drives less three for parity leave two primaries, and 3 is not a multiple of
             // 2.
             b = layout_of(FT_N_WAY_MIRROR, 0b1'1111, 16);
             b.drv_cnt_parity = 3;
         },
         "set_cfg: N-Way Mirroring requires parity drives (3) in multiples of primary drives (2)\n"},
        {"N-way without primary drives",
         [](config_buffer& b) {
             // All three drives are counted as parity, so no primary is left to copy.
             b = layout_of(FT_N_WAY_MIRROR, 0b111, 16);
             b.drv_cnt_parity = 3;
         },
         "set_cfg: N-Way Mirroring requires at least one primary drive\n"},
        {"RAID 6", [](config_buffer& b) { b.ft_mode = FT_RAID6; }, "set_cfg: unknown fault tolerance! (5)\n"},
        {"direct-mapped RAID 5", [](config_buffer& b) { set_direct(b, FT_RAID5, 0b111, 16); },
         "set_cfg: unsupported DIRECT_MAP configuration (FT=3, DM=1, DC=3)\n"},
        {"unknown distribution", [](config_buffer& b) { b.data_dist_mode = 3; },
         "set_cfg: invalid distribution mode! (3)\n"},
        {"full stripe above 8192 blocks", [](config_buffer& b) { b = layout_of(FT_RAID5, 0b1'1111'1111, 1024); },
         "set_cfg: FAILED - 9216 blocks per row exceeds maximum safe full stripe size of 8192 blocks!\n"},
        {"offset leaves no room", [](config_buffer& b) { b.offset_to_data_u32 = USABLE; },
         "set_cfg: not enough space on disks! (offset=0xE4240, bpd=0xF4240, rsv=0xF4240)\n"},
        {"offset through its 64-bit twin",
         [](config_buffer& b) {
             // The special value in the 32-bit field sends the handler to the 64-bit one. The
             // reserved space in the line is the offset plus the 0x10000 blocks at the end:
             // 0x10000000000 + 0x10000. In the case above, the same sum is 0xE4240 + 0x10000 =
             // 0xF4240, the whole drive.
             b.offset_to_data_u32 = CONFIG_SEE_U64;
             b.offset_to_data_u64 = u64{1} << 40;
         },
         "set_cfg: not enough space on disks! (offset=0x10000000000, bpd=0xF4240, rsv=0x10000010000)\n"},
        {"more blocks than there are", [](config_buffer& b) { b.blocks_u64 = 2 * USABLE + 1; },
         "set_cfg: too many blocks (0x1C8481 > avail=0x1C8480)\n"},
        {"geometry larger than the space",
         [](config_buffer& b) {
             // 1000 cylinders of 255 x 63 = 16,065 blocks are 16,065,000 (0xF521E8), while the two
             // data members offer 2 x 934,464 = 1,868,928 (0x1C8480).
             b.dpt.heads = 255;
             b.dpt.sectors = 63;
             b.dpt.cylinders = 1000;
         },
         "set_cfg: C*H*S exceeds avail blocks! (CHS_blks=0xF521E8, avail=0x1C8480)\n"},
        {"geometry of no cylinder",
         [](config_buffer& b) {
             // The offset leaves 1000 blocks on each member, so 2000 for data. That is less than
             // one cylinder of 16,065 blocks, and the size rounds down to nothing.
             b.offset_to_data_u32 = USABLE - 1000;
             b.dpt.heads = 255;
             b.dpt.sectors = 63;
         },
         "set_cfg: zero size volume!\n"},
    };
    return cases;
}

// Covers the cases from refusals() in one run. The controller has no configuration throughout, so
// a case that was accepted by mistake would show in global_ris.
TEST_P(SetConfig, RefusesEachBrokenRuleWithItsLineAndChangesNothing)
{
    on_controller([] {
        // Two drives beyond the adapter's: one present, which makes nine members possible, and one absent.
        drive_params[8].drive_present = true;
        drive_params[8].drive_blocks = DRIVE_BLOCKS;
        for (const refusal& each : refusals()) {
            config_buffer buffer = layout_of(FT_RAID5, 0b111, 16);
            // The names are compared as strings, since comparing the pointers would not compare
            // the text. Drive 8 is taken away for the absent member alone; the absent spare is
            // drive 9, which was never there.
            if (each.name == std::string("absent member") || each.name == std::string("absent spare"))
                drive_params[8].drive_present = each.name != std::string("absent member");
            each.change(buffer);
            const answer result = send(buffer, each.unit, each.length);
            // Put back for the cases that follow: the full stripe case needs nine members, whose
            // strips of 1024 blocks make the 9216 in its line.
            drive_params[8].drive_present = true;
            EXPECT_EQ(result.status, REQUEST_INVALID) << each.name;
            EXPECT_THAT(result.printed, HasSubstr(each.line)) << each.name;
            // A refusal must come before a configuration is made, not after.
            EXPECT_EQ(global_ris, nullptr) << each.name;
        }
    });
}

TEST_P(SetConfig, RefusesWhileTheUnitInitialisesItsParityOrAnotherUnitHoldsTheSpace)
{
    on_controller([] {
        // This unit stays in place for the whole test, and the three refusals below are all
        // measured against it.
        ASSERT_EQ(send(layout_of(FT_RAID5, 0b111, 16)).status, REQUEST_GOOD);

        // The same space on the same drives, as unit 1.
        answer result = send(layout_of(FT_RAID0, 0b11, 16), 1);
        EXPECT_EQ(result.status, REQUEST_INVALID);
        EXPECT_THAT(result.printed, HasSubstr("set_cfg: new vol would overlap existing data\n"));
        EXPECT_FALSE(unit_in_use(1));

        // The state is set by hand, so no parity initialisation has to run for the test.
        current_layout(0).volume_state = VOLUME_RPI_ONGOING;
        result = send(layout_of(FT_RAID5, 0b111, 32));
        EXPECT_EQ(result.status, REQUEST_INVALID);
        EXPECT_THAT(result.printed,
                    HasSubstr("set_cfg: Set Config not available for volume state (U00, state=RPI_ONGOING)!\n"));
        // The request asked for strips of 32 blocks, so finding 16 shows that the old layout was
        // left alone.
        EXPECT_EQ(current_layout(0).distribution_factor, 16);
        // Restored so that the next refusal can only be due to the HBA mode.
        current_layout(0).volume_state = VOLUME_OK;

        local_nvram_contents.nvram_flags |= NVRAM_FLAG_DUMB_HBA;
        result = send(layout_of(FT_RAID5, 0b111, 32));
        // Cleared directly after the request and before the checks. The cast is there because ~
        // yields an int.
        local_nvram_contents.nvram_flags &= static_cast<u8>(~NVRAM_FLAG_DUMB_HBA);
        EXPECT_EQ(result.status, REQUEST_INVALID);
        EXPECT_THAT(result.printed, HasSubstr("set_cfg: setcfg not allowed in HBA mode\n"));
        EXPECT_EQ(current_layout(0).distribution_factor, 16);
    });
}

// ---- A unit of each level

struct level_case {
    // The fields up to parity_drives are what the host asks for; those behind it are what the
    // handler should make of them.
    const char* name;
    u8 ft;
    u8 dist;
    u32 members;
    u16 strip;
    // Sent as drv_cnt_parity. It is zero except for the three-way mirror, where 4 parity drives of
    // 6 leave 2 primaries and so 3 copies.
    u16 parity_drives;
    // Worked out by hand, for drives of 1,000,000 blocks at offset 0.
    u8 primary;
    // The strip in the finished unit. It equals the requested one except for the direct RAID 0,
    // where a request of 0 becomes 1.
    u32 strip_blocks;
    u32 blocks_per_row;
    u64 logical_blocks;
    u64 blocks_per_drive;
    u8 drives_per_group;
    // In all rows this is the drives of the group less the primaries. For the RAID 5+1 it is 6 - 2
    // = 4: one half of three drives and the parity drive of the other half.
    u8 parity_drives_per_group;
    // Zero means that the test does not check the field for this level.
    u8 mirror_copies;
    // One bit for each zone of the unit, at most 16. The masks agree with zones of a power of two
    // blocks: 2,803,392 blocks in zones of 262,144 need 11 bits (0x7FF), and 934,464 blocks in
    // zones of 65,536 need 15 (0x7FFF).
    u16 zones;
};

// 934,464 = 0xE4240: a multiple of 64 blocks, but not of 128.
const level_case levels[] = {
    {"RAID 0", FT_RAID0, DIST_STRIPED, 0b111, 16, 0, 3, 16, 48, 3 * USABLE, USABLE, 3, 0, 0, 0x7FF},
    {"RAID 1+0", FT_RAID1, DIST_STRIPED, 0b1111, 32, 0, 2, 32, 64, 2 * USABLE, USABLE, 4, 2, 2, 0x7FFF},
    {"RAID 4", FT_RAID4, DIST_STRIPED, 0b111, 64, 0, 2, 64, 128, 2 * USABLE, USABLE, 3, 1, 0, 0x7FFF},
    // The last strip of each member is cut at 64 blocks: 3 x 934,400 whole strips and 64 blocks on the first.
    {"RAID 5", FT_RAID5, DIST_STRIPED, 0b1111, 128, 0, 3, 128, 384, 3 * 934'400 + 64, USABLE, 4, 1, 0, 0x7FF},
    {"RAID 5+1", FT_RAID51, DIST_STRIPED, 0b11'1111, 16, 0, 2, 16, 32, 2 * USABLE, USABLE, 6, 4, 2, 0x7FFF},
    {"three-way mirror", FT_N_WAY_MIRROR, DIST_STRIPED, 0b11'1111, 16, 4, 2, 16, 32, 2 * USABLE, USABLE, 6, 4, 3,
     0x7FFF},
    {"direct RAID 0", FT_RAID0, DIST_DIRECT, 0b1, 0, 0, 1, 1, 1, USABLE, USABLE, 1, 0, 0, 0x7FFF},
    {"direct RAID 1", FT_RAID1, DIST_DIRECT, 0b11, 8, 0, 1, 8, 8, USABLE, USABLE, 2, 1, 2, 0x7FFF},
};

// Every level is made as unit 0, checked, and deleted again, so each starts from a controller
// without units although the configuration itself remains.
TEST_P(SetConfig, MakesAUnitOfEachLevelThatTheNextStartLoads)
{
    on_controller([] {
        for (const level_case& level : levels) {
            config_buffer buffer = layout_of(level.ft, level.members, level.strip);
            buffer.data_dist_mode = level.dist;
            buffer.drv_cnt_parity = level.parity_drives;
            const answer result = send(buffer);
            // Stops at the first level that is refused, as the checks below would then read a unit
            // that is not there. The printed text goes along to show the reason.
            ASSERT_EQ(result.status, REQUEST_GOOD) << level.name << "\n" << result.printed;
            EXPECT_THAT(result.printed, HasSubstr("set_cfg: U00 created or parameters modified\n"));

            const unit_config& unit = current_layout(0);
            EXPECT_EQ(unit.volume_state, VOLUME_OK) << level.name;
            EXPECT_EQ(unit.ft_mode, level.ft) << level.name;
            EXPECT_EQ(unit.data_dist_mode, level.dist) << level.name;
            EXPECT_EQ(unit.physical_drive_count, std::popcount(level.members)) << level.name;
            EXPECT_EQ(unit.primary_drive_count, level.primary) << level.name;
            EXPECT_EQ(unit.distribution_factor, level.strip_blocks) << level.name;
            EXPECT_EQ(unit.blocks_per_row, level.blocks_per_row) << level.name;
            EXPECT_EQ(unit.logical_blocks, level.logical_blocks) << level.name;
            EXPECT_EQ(unit.blocks_per_drive, level.blocks_per_drive) << level.name;
            EXPECT_EQ(unit.drive_offset, 0u) << level.name;
            EXPECT_EQ(unit.num_parity_groups, 1) << level.name;
            EXPECT_EQ(unit.drives_per_group, level.drives_per_group) << level.name;
            EXPECT_EQ(unit.parity_drives_per_group, level.parity_drives_per_group) << level.name;
            // For levels without copies the field may hold what an earlier level left there.
            if (level.mirror_copies != 0) { // the other levels leave it alone
                EXPECT_EQ(unit.mirror_copies, level.mirror_copies) << level.name;
            }
            // What lies between two strips of one member in the host's data, in bytes: for the
            // RAID 0, 16 x 512 x (3 - 1) = 16,384. With a single primary it is 0.
            EXPECT_EQ(unit.strip_skip_bytes, level.strip_blocks * 512 * (level.primary - 1U)) << level.name;
            EXPECT_EQ(unit.no_acc_yet_zones, level.zones) << level.name;
            EXPECT_EQ(unit.no_write_yet_zones, level.zones) << level.name;
            EXPECT_EQ(unit.cfg_sig, SIGNATURE) << level.name;
            // A new unit counts as never written, and its flags ask for the initialisation.
            EXPECT_EQ(unit.waiting_first_write, 1) << level.name;
            EXPECT_EQ(unit.cv_ctl & CV_REINITIALIZE, CV_REINITIALIZE) << level.name;
            // Without a list from the host the members stand in ascending order, so the position
            // just counts up along the map.
            u8 position = 0;
            for (u8 member : set_bits(level.members)) {
                EXPECT_EQ(unit.drive_list[position++], member) << level.name;
                EXPECT_EQ(unit.unit_drive_state[member], DRIVE_OK) << level.name;
                // A member that nobody replaces is mapped to itself.
                EXPECT_EQ(unit.replacement_map[member], member) << level.name;
            }
            const ris_array_section& array = global_ris->array_config;
            EXPECT_EQ(array.configuration_signature, SIGNATURE) << level.name;
            EXPECT_EQ(array.units_in_use, 1) << level.name;
            EXPECT_EQ(array.configured_drives, std::popcount(level.members)) << level.name;
            // Being accepted now is not enough: a configuration that the next start turned down
            // would lose the units.
            EXPECT_EQ(verdict_at_next_start(), RIS_VALID) << level.name;

            // A layout without members is the request to delete the unit.
            const answer deleted = send(layout_of(FT_RAID0, 0, 0));
            ASSERT_EQ(deleted.status, REQUEST_GOOD) << level.name;
            EXPECT_THAT(deleted.printed, HasSubstr("set_cfg: deleting logical unit U00\n"));
            EXPECT_FALSE(unit_in_use(0)) << level.name;
            EXPECT_EQ(global_ris->array_config.units_in_use, 0) << level.name;
        }
    });
}

TEST_P(SetConfig, SizesByTheRequestOrByTheBiosGeometry)
{
    on_controller([] {
        // A RAID 0 of two drives offers 1,868,928 blocks. 255 heads of 63 sectors: 16,065 a cylinder.
        config_buffer buffer = layout_of(FT_RAID0, 0b11, 16);
        buffer.dpt.heads = 255;
        buffer.dpt.sectors = 63;
        ASSERT_EQ(send(buffer).status, REQUEST_GOOD);
        // The division rounds down, and the unit is cut to whole cylinders: 116 x 16,065 =
        // 1,863,540 of the 1,868,928 blocks.
        EXPECT_EQ(current_layout(0).dpt.cylinders, 116); // 1,868,928 / 16,065
        EXPECT_EQ(current_layout(0).logical_blocks, 116u * 16'065);
        // 1,863,540 blocks: 58,235 rows of 32, and 20 blocks more, of which a whole strip on the first member.
        EXPECT_EQ(current_layout(0).blocks_per_drive, 58'235u * 16 + 16);
        EXPECT_EQ(verdict_at_next_start(), RIS_VALID);

        // A second unit behind the first, on the same drives, of the size asked for.
        buffer = layout_of(FT_RAID0, 0b11, 16);
        buffer.offset_to_data_u32 = 932'000; // 2,464 blocks a member are left
        buffer.blocks_u64 = 1000;
        // The first unit ends at block 931,776 of each member, so one that begins at 932,000 does
        // not overlap it.
        ASSERT_EQ(send(buffer, 1).status, REQUEST_GOOD);
        const unit_config& second = current_layout(1);
        EXPECT_EQ(second.logical_blocks, 1000u);
        EXPECT_EQ(second.drive_offset, 932'000u);
        EXPECT_EQ(second.blocks_per_drive, 31u * 16 + 8); // 31 rows of 32 blocks, then 8 on the first member
        // All 16 zones are in use: 1000 blocks in zones of 64 come to 15.6, and the last zone is a
        // short one.
        EXPECT_EQ(second.no_write_yet_zones, 0xFFFF);
        EXPECT_EQ(global_ris->array_config.units_in_use, 2);
        EXPECT_EQ(verdict_at_next_start(), RIS_VALID);

        // A unit of fewer than 16 blocks has a zone for each block.
        buffer = layout_of(FT_RAID0, 0b100, 0);
        // A direct unit on drive 2 alone, which neither of the other two units uses.
        buffer.data_dist_mode = DIST_DIRECT;
        buffer.blocks_u64 = 5;
        ASSERT_EQ(send(buffer, 2).status, REQUEST_GOOD);
        EXPECT_EQ(current_layout(2).blocks_per_drive, 5u);
        // Five blocks make five zones, which are the low five bits.
        EXPECT_EQ(current_layout(2).no_acc_yet_zones, 0x1F);
        EXPECT_EQ(verdict_at_next_start(), RIS_VALID);
    });
}

TEST_P(SetConfig, TakesTheMemberOrderOfTheHostsListOnlyFromInsideTheBuffer)
{
    on_controller([] {
        // The members are drives 1, 2 and 3. The list below names the same three in another order,
        // so it can settle the order but not the membership.
        config_buffer buffer = layout_of(FT_RAID5, 0b1110, 16);
        // The offset counts from the start of the buffer. Left at zero, as layout_of() does, there
        // is no list.
        buffer.drive_list_offset = offsetof(config_buffer, drive_list);
        buffer.buffer_length = sizeof(config_buffer);
        buffer.drive_list[0] = 3;
        buffer.drive_list[1] = 1;
        buffer.drive_list[2] = 2;
        answer result = send(buffer);
        ASSERT_EQ(result.status, REQUEST_GOOD);
        EXPECT_THAT(result.printed, HasSubstr("set_cfg: using drive order specified by config utility, U00\n"));
        // The order matters to the data, as the position in drive_list tells which strips a member
        // holds.
        EXPECT_EQ(current_layout(0).drive_list[0], 3);
        EXPECT_EQ(current_layout(0).drive_list[1], 1);
        EXPECT_EQ(current_layout(0).drive_list[2], 2);

        // The list lies past what the host said it sent: ascending order. The strip differs, so it is a new unit.
        buffer.strip_size = 32;
        // All bytes are still sent; it is the length in the host's own field that stops inside the
        // list. A list that is not wholly within that length is ignored without a refusal.
        buffer.buffer_length = offsetof(config_buffer, drive_list) + 63;
        result = send(buffer);
        ASSERT_EQ(result.status, REQUEST_GOOD);
        EXPECT_THAT(result.printed, testing::Not(HasSubstr("drive order specified")));
        EXPECT_EQ(current_layout(0).drive_list[0], 1);
        EXPECT_EQ(current_layout(0).drive_list[1], 2);
        EXPECT_EQ(current_layout(0).drive_list[2], 3);
    });
}

TEST_P(SetConfig, TakesTheExtendedMapsOnlyFromInsideWhatWasSent)
{
    on_controller([] {
        // The legacy map is empty, so the members can come from the extended map and nowhere else.
        config_buffer buffer = layout_of(FT_RAID5, 0, 16);
        // layout_of() has counted the empty map, so the counts are given by hand: three members,
        // and four drives with the spare.
        buffer.drv_cnt_unit = 3;
        buffer.drv_cnt_ctlr = 4;
        buffer.drive_bitmap_offset = offsetof(config_buffer, drive_bitmap);
        buffer.spare_bitmap_offset = offsetof(config_buffer, spare_bitmap);
        buffer.buffer_length = sizeof(config_buffer);
        buffer.drive_bitmap = 0b1011;
        buffer.spare_bitmap = 0b10000;
        // Cut before the spare map: no map is taken, and no member counted.
        answer result = send(buffer, 0, offsetof(config_buffer, spare_bitmap) + 3);
        // Here the host's field claims the full length and the transfer is what falls short, so
        // the claim alone must not be believed. With no map taken, 0 members stand against a count
        // of 3.
        EXPECT_EQ(result.status, REQUEST_INVALID);
        EXPECT_THAT(result.printed, HasSubstr("drive bitmap count (0) did not match phys drive count field (3)"));

        result = send(buffer);
        ASSERT_EQ(result.status, REQUEST_GOOD) << result.printed;
        // The members are drives 0, 1 and 3, and the spare is drive 4.
        EXPECT_EQ(member_map(current_layout(0)), 0b1011u);
        EXPECT_EQ(current_layout(0).spare_bitmap.drives(), 0b10000u);
        EXPECT_EQ(current_layout(0).unit_drive_state[4], DRIVE_REBUILDING); // a spare waiting to be used
        EXPECT_EQ(current_layout(0).spare_status & SPARE_CONFIGURED, SPARE_CONFIGURED);
        EXPECT_EQ(verdict_at_next_start(), RIS_VALID);
    });
}

// ---- Changes that keep the data

// A unit that was set before: the surface counters and the zones it has used mark it.
void mark_as_used(unit_config& unit)
{
    // Values that a unit fresh from SET_CONFIG does not have, so that kept_its_data() can tell
    // whether the unit was carried over or made anew.
    unit.surface_pass_count = 7;
    unit.no_write_yet_zones = 0;
    unit.no_acc_yet_zones = 0;
    unit.rpi_restart_block = unit.drive_offset + unit.blocks_per_drive; // a rapid initialisation that finished
}

bool kept_its_data(const unit_config& unit)
{
    // A new unit has bits set for its unused zones, so zeros here mean that the marks survived.
    return unit.surface_pass_count == 7 && unit.no_write_yet_zones == 0;
}

// Whether the host's data is kept hangs on the handler's comparison of old and new layout. Both
// outcomes are tried on the same unit.
TEST_P(SetConfig, ResendingTheSameLayoutKeepsTheUnitAndAChangedOneMakesANewUnit)
{
    on_controller([] {
        const config_buffer buffer = layout_of(FT_RAID5, 0b111, 16);
        ASSERT_EQ(send(buffer).status, REQUEST_GOOD);
        mark_as_used(current_layout(0));
        // Copied out, because the next request writes to the same record and a pointer into it
        // would compare the record with itself.
        const std::vector<u8> identifier(current_layout(0).unique_ID, current_layout(0).unique_ID + UNIT_ID_SIZE);
        // Built with an explicit length, as the label is a field of fixed size that need not end
        // in a zero byte.
        const std::string label(unit_record(0).volume_label, VOLUME_LABEL_SIZE);
        auto same_identity = [&] {
            return std::equal(identifier.begin(), identifier.end(), current_layout(0).unique_ID) &&
                   label == std::string(unit_record(0).volume_label, VOLUME_LABEL_SIZE);
        };

        ASSERT_EQ(send(buffer).status, REQUEST_GOOD);
        EXPECT_TRUE(kept_its_data(current_layout(0)));
        // The same volume must keep its identifier and label, by which the host knows it.
        EXPECT_TRUE(same_identity());
        EXPECT_EQ(current_layout(0).volume_state, VOLUME_OK);

        // A different strip is a different layout.
        config_buffer other = buffer;
        other.strip_size = 32;
        ASSERT_EQ(send(other).status, REQUEST_GOOD);
        EXPECT_FALSE(kept_its_data(current_layout(0)));
        EXPECT_FALSE(same_identity());
        // All 15 zones count as unused again: 1,868,928 blocks in zones of 131,072.
        EXPECT_EQ(current_layout(0).no_write_yet_zones, 0x7FFF);
        EXPECT_EQ(verdict_at_next_start(), RIS_VALID);
    });
}

TEST_P(SetConfig, AddingASpareKeepsTheMemberStatesAndTheReplacementStillInTheMap)
{
    on_controller([] {
        // A RAID 5 whose member 1 failed, and whose spare 3 is being rebuilt in its place.
        ASSERT_EQ(send(layout_of(FT_RAID5, 0b111, 16, 0b1000)).status, REQUEST_GOOD);
        // The reference is used across all the requests below, which change the unit in place.
        unit_config& unit = current_layout(0);
        mark_as_used(unit);
        // Drive 1 is gone as well as marked as failed, as after a real loss. The states are set by
        // hand, since no background task runs here.
        drive_params[1].drive_present = false;
        unit.unit_drive_state[1] = DRIVE_FAILED;
        unit.unit_drive_state[3] = DRIVE_REBUILDING;
        unit.replacement_map[1] = 3;
        unit.volume_state = VOLUME_REBUILDING;

        config_buffer more = layout_of(FT_RAID5, 0b111, 16, 0b11000);
        // Without this flag the request would be refused, as member 1 is in the map but not
        // present.
        more.cfg_flags = CFG_ALLOW_ABSENT_DRIVES;
        // Each change keeps the data, and loads again.
        auto resend = [&] {
            const answer result = send(more);
            ASSERT_EQ(result.status, REQUEST_GOOD) << result.printed;
            EXPECT_TRUE(kept_its_data(unit));
            EXPECT_EQ(verdict_at_next_start(), RIS_VALID);
        };
        // The first request adds spare 4 to spare 3, and the rebuild that is under way must come
        // through unchanged.
        resend();
        EXPECT_EQ(unit.unit_drive_state[1], DRIVE_FAILED);
        EXPECT_EQ(unit.replacement_map[1], 3);
        EXPECT_EQ(unit.unit_drive_state[3], DRIVE_REBUILDING);
        EXPECT_EQ(unit.spare_bitmap.drives(), 0b11000u);
        // The added spare is free, and has the same state as a spare that is in use for a rebuild;
        // the replacement map tells the two apart.
        EXPECT_EQ(unit.unit_drive_state[4], DRIVE_REBUILDING);

        // Without spare 3 in the map, member 1 has nobody in its place.
        more.legacy_spare_bitmap = 0b10000;
        resend();
        EXPECT_EQ(unit.unit_drive_state[1], DRIVE_FAILED);
        // The member stays failed, but must no longer point to a drive that has left the unit.
        EXPECT_NE(unit.replacement_map[1], 3);

        // A spare that took a member's place and is gone holds nothing for it any more.
        unit.replacement_map[1] = 4;
        // Drive 4 is made the finished replacement of member 1 and then taken away. It is still in
        // the spare map that is sent, which the flag for absent drives permits.
        unit.unit_drive_state[4] = DRIVE_OK;
        drive_params[4].drive_present = false;
        resend();
        EXPECT_EQ(unit.unit_drive_state[4], DRIVE_FAILED);
        // Back to itself, so that nothing is sent to the missing spare on behalf of member 1.
        EXPECT_EQ(unit.replacement_map[1], 1);
    });
}

TEST_P(SetConfig, DeletingAUnitThatDoesNotExistFails)
{
    on_controller([] {
        ASSERT_EQ(send(layout_of(FT_RAID1, 0b11, 16)).status, REQUEST_GOOD);
        // The empty layout asks for a deletion, here of unit 3, which was never made; the one unit
        // there is unit 0.
        const answer result = send(layout_of(FT_RAID0, 0, 0), 3);
        EXPECT_EQ(result.status, REQUEST_INVALID);
        EXPECT_THAT(result.printed, HasSubstr("set_cfg: delete failed, unit U03\n"));
        // The failed deletion must not have touched the unit that does exist.
        EXPECT_TRUE(unit_in_use(0));
    });
}

} // namespace
} // namespace test
