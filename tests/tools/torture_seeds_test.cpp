// Stories of the torture run that once failed, played whole with the default kinds or the kinds named: each must pass.
#include "tools/qxtorture/torture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

class TortureSeeds : public testing::TestWithParam<u64> {};

TEST_P(TortureSeeds, TheStoryPasses)
{
    const torture::SeedReport report = torture::run_seed(GetParam(), torture::Options{});
    EXPECT_TRUE(report.passed) << "seed " << GetParam() << "; its story:\n"
                               << torture::story_text(report) << report.failure;
}

// RAID 5+1 volumes that lost a whole mirrored pair around a power cut, which had left the two copies of a block
// apart: the blocks of such a row may be regenerated wrong, and the run allows for that in those rows alone.
INSTANTIATE_TEST_SUITE_P(CopiesApart, TortureSeeds, testing::Values(1683, 1949, 4461, 4993, 6510, 8101, 8733));

// RAID 4 and 5 volumes rebuilt onto a spare while the host wrote into rows that the rebuild had passed over as
// untouched, some also across a power cut and a second rebuild: every row that the host wrote keeps its parity in step.
INSTANTIATE_TEST_SUITE_P(SkippedZones, TortureSeeds, testing::Values(1245, 3277, 5164, 7737, 9354));

// RAID 4 volumes that lost a member and wrote on: a rebuild onto a spare that passed over untouched rows, with writes
// as it ended; and a member failed as it was pulled, just before a shutdown, with writes that it missed.
INSTANTIATE_TEST_SUITE_P(MemberMissedWrites, TortureSeeds, testing::Values(26734, 27007));

// A mirror that lost both members, its spare let go and cleared, cut in a save: no drive that answers holds the
// configuration until the operator brings the members back.
INSTANTIATE_TEST_SUITE_P(NoHolderAnswers, TortureSeeds, testing::Values(20335));

// A mirror's member pulled and a second volume deleted; the member put back and the power cut before it had the new
// configuration: the drive that stayed, and the configuration without the deleted volume, win over the one that left.
INSTANTIATE_TEST_SUITE_P(MissedDeletion, TortureSeeds, testing::Values(571764814));

// Mirrors that lost both members, one of which came back stale, having missed writes while it was away. Where a spare
// stayed through it, the spare tells the controller which member is behind, and the volume waits for its media to be
// accepted; where no drive at hand did, the controller cannot tell, and the run takes the member as it stands.
INSTANTIATE_TEST_SUITE_P(StaleMirrorMember, TortureSeeds, testing::Values(571754596, 571762847, 571774942));

// A mirror's member pulled, and writes answered before the background task had saved that it was gone; the member put
// back and the power cut: the drives that stayed must already say that the member missed those writes.
INSTANTIATE_TEST_SUITE_P(UnsavedPull, TortureSeeds, testing::Values(60589));

// The same stories with the faults held back until a new volume's redundancy is made.
class TortureSeedsWithParityInit : public testing::TestWithParam<u64> {};

TEST_P(TortureSeedsWithParityInit, TheStoryPasses)
{
    torture::Options options;
    options.kinds.parity_init = true;
    const torture::SeedReport report = torture::run_seed(GetParam(), options);
    EXPECT_TRUE(report.passed) << "seed " << GetParam() << "; its story:\n"
                               << torture::story_text(report) << report.failure;
}

// Mirrors whose spare was filling in for one member when the other left too, before the first came back stale.
INSTANTIATE_TEST_SUITE_P(StaleMirrorMember, TortureSeedsWithParityInit, testing::Values(4897, 9911));

// Two cuts, each during a save, left a mirror member two saves behind, which the controller then rebuilt from the
// other member: blocks that the other could not read were lost on both, and the run counts the rebuilt member as lost.
INSTANTIATE_TEST_SUITE_P(TwoSavesBehind, TortureSeeds, testing::Values(571749397));

// A RAID 1+0 member pulled, and a new drive put in its bay, just before a restart, while a member of another pair had
// failed: the configuration on the drives must know of the pull, or the new drive is taken for a good member exchanged
// by mistake and the volume is held back.
INSTANTIATE_TEST_SUITE_P(PulledBeforeAShutdown, TortureSeedsWithParityInit, testing::Values(24732));

// A RAID 5+1 volume written while the scan made its redundancy: a write to the first row, between the scan's parity
// and its copying of the first copy over the second, built its parity from old blocks of the second copy that the
// first copy did not hold. The parity, copied over the second copy's with the rest, then stayed wrong for good.
INSTANTIATE_TEST_SUITE_P(WriteWhileTheCopiesAreMadeAlike, TortureSeedsWithParityInit, testing::Values(83505));

// A drive put in just long enough before the last shutdown that its bring-up began as the tasks were told to stop: the
// stop woke the bring-up from the wait for a command that could no longer come back, and it must send no more on the
// request that the command still held.
INSTANTIATE_TEST_SUITE_P(ShutdownDuringABringUp, TortureSeedsWithParityInit, testing::Values(40617));

// A three-way mirror whose START_REBUILD save the power cut short: the configuration that loads holds the volume back
// as a good drive exchanged by mistake, and the operator tells the controller to go on with the drives as they are.
INSTANTIATE_TEST_SUITE_P(CutInARebuildsSave, TortureSeedsWithParityInit, testing::Values(74728));

// A story that once ended wrong for a cause of the run's own. A RAID 1+0 member was rebuilt in its bay while a spare
// stood in for it, and another member had failed; the power went in the save that sent the spare back to waiting,
// after its copies were cleared and before the members had the new configuration. The configuration that loaded had
// the spare as a good member, and a drive without it in its place: the controller held the volume back, as for a good
// drive exchanged by mistake, until the operator said to go on, as the run now does.
INSTANTIATE_TEST_SUITE_P(HeldBackAfterACut, TortureSeeds, testing::Values(52807));

// A story that once ended wrong for a cause of the run's own: the operator put the new drive in the bay of the failed
// one in the very instant that he pulled it, faster than any hand, and faster than the controller may hear of the pull.
TEST(TortureSeedStories, AnOperatorWhoReplacesAFailedMemberLeavesItsBayEmptyForAMoment)
{
    const torture::SeedReport report = torture::run_seed(5883, {});
    const auto told = [&](const std::string& words) {
        return std::ranges::any_of(report.story, [&](const std::string& line) { return line.ends_with(words); });
    };
    ASSERT_TRUE(told("operator pulls the failed drive d0 from bay 2")) << "the story has changed: pick another seed";
    EXPECT_TRUE(told("insert drive d6 in bay 2"));
    EXPECT_TRUE(report.passed) << report.failure;
}

// A story that once ended wrong for a cause of the run's own: started twice without the only drive of a direct-mapped
// volume, the controller had no configuration, and the drive put back brought none in, yet the run asked it to delete
// the second volume.
TEST(TortureSeedStories, AControllerWithoutAConfigurationIsNotAskedToChangeOne)
{
    const torture::SeedReport report = torture::run_seed(571768824, {});
    const auto told = [&](const std::string& words) {
        return std::ranges::any_of(report.story, [&](const std::string& line) { return line.ends_with(words); });
    };
    EXPECT_TRUE(report.passed) << torture::story_text(report) << report.failure;
    EXPECT_TRUE(told("the controller has no configuration to change")) << "the story has changed: pick another seed";
}

// RAID 5+1 volumes on drives with old contents, written before the scan made their two copies alike, and then a drive
// of each copy lost. A write renewed the parity of its rows from the first copy, while the second copy's members kept
// old contents there: 139 and 151 then regenerated a block written from the second copy's members, wrong, and 1693
// wrote into rows whose parity pair was gone, and left their copies apart for the parity that the rebuild made.
class TortureSeedsWrittenBeforeTheScan : public testing::TestWithParam<u64> {};

TEST_P(TortureSeedsWrittenBeforeTheScan, TheStoryPasses)
{
    const torture::SeedReport report = torture::run_seed(GetParam(), {});
    const bool told = std::ranges::any_of(report.story, [](const std::string& line) {
        return line.ends_with("written before the scan, then a drive of each copy lost");
    });
    ASSERT_TRUE(told) << "the story has changed: pick another seed";
    EXPECT_TRUE(report.passed) << "seed " << GetParam() << "; its story:\n"
                               << torture::story_text(report) << report.failure;
}

INSTANTIATE_TEST_SUITE_P(CopiesOfOldContents, TortureSeedsWrittenBeforeTheScan, testing::Values(139, 151, 1693));

// Volumes that had lost a member when another hung: a direct-mapped RAID 1, whose reads of the lost member are served
// from the other copy by the recovery task, a RAID 4 whose writes regenerate the lost member's old data, and a RAID 5+1
// whose regenerations turned to the hung drive's mirror only after asking it. The recovery task reset the hung drive
// and asked it again for every read of every reissue and never failed it, so the host's commands were answered only
// after many minutes, or never.
INSTANTIATE_TEST_SUITE_P(LastHoldersHang, TortureSeeds, testing::Values(3873750652, 102459, 202775));

// RAID 5+1 that lost a whole mirrored pair, got a new drive and a stale member in the pair's bays, which were declared
// OK without their data to wait for ACCEPT_MEDIA, and then lost a drive of another pair. The error task regenerated
// that drive's blocks from the pair that held nothing, and answered them with good status. After the operator accepted
// the pair as it stood, the controller reads either of its drives: the new one, which lacks every row, leaves every
// row's parity out of step, also where the stale member still held the pair's strip.
TEST(TortureSeedStories, ARaid51PairDeclaredOkWithoutItsDataIsNoSource)
{
    const torture::SeedReport report = torture::run_seed(2528, {});
    const bool accepted = std::ranges::any_of(
        report.story, [](const std::string& line) { return line.ends_with("operator sends ACCEPT_MEDIA"); });
    ASSERT_TRUE(accepted) << "the story has changed: pick another seed";
    EXPECT_TRUE(report.passed) << torture::story_text(report) << report.failure;
}

// Stories played on the SAS board.
class TortureSasSeeds : public testing::TestWithParam<u64> {};

TEST_P(TortureSasSeeds, TheStoryPasses)
{
    const torture::SeedReport report = torture::run_seed(GetParam(), {.board = sim::Board::Sas});
    EXPECT_TRUE(report.passed) << "seed " << GetParam() << "; its story:\n"
                               << torture::story_text(report) << report.failure;
}

// SATA members that hung as the IOC faulted gave the rebuilt IOC no IDENTIFY: each was taken for a drive new to the
// map, which the device manager put in the member's place, and the volume's commands went on going to it without end.
INSTANTIATE_TEST_SUITE_P(MemberHungAsTheIocFaulted, TortureSasSeeds, testing::Values(434, 638, 644, 766, 917));

// A drive put back was being brought up when the IOC faulted, and a member hung, so that the rebuilt IOC took a while
// to map the drives: their freezes ran out, and their requests waited for the adapter's slots. The event task that was
// to send them once the IOC was back waited itself for one of them, the bring-up's.
INSTANTIATE_TEST_SUITE_P(BringUpThroughALongRecovery, TortureSasSeeds, testing::Values(1242));

// A RAID 5 volume that had lost a member when another hung: its regenerations asked the hung drive again and again.
INSTANTIATE_TEST_SUITE_P(LastHoldersHang, TortureSasSeeds, testing::Values(101713));

// A RAID 5 volume that had lost a member, whose parity drive failed a read of one block, which it later read again:
// a write to the row could not make that block's parity again, and the controller took the block for one that the
// drive could not read, without telling the drive. After a restart the drive read it, and the rebuild made the lost
// member's block from that stale parity.
INSTANTIATE_TEST_SUITE_P(ParityThatCouldNotBeMadeAgain, TortureSasSeeds, testing::Values(5009427));

// RAID 5+1 volumes on drives with old contents that lost a whole pair before their scan: a spare was rebuilt in the
// pair's place from the first copy, and a write into a row that the rebuild had just made, waiting for the rebuild's
// lock, found the spare not yet serving there. Its parity took the pair's strip as regenerated from the members of the
// second copy, which differ from the first where nothing was written: the row's parity no longer fitted the rebuilt
// strip.
INSTANTIATE_TEST_SUITE_P(RegeneratedFromTheOtherCopy, TortureSasSeeds, testing::Values(946, 950231, 5002016));

// Two more RAID 5+1 stories of drives lost before the scan, one of each copy and a whole pair: each wrote a row whose
// lost strip it regenerated, and the row's parity fitted only while the sources came from the first copy.
INSTANTIATE_TEST_SUITE_P(RegeneratedFromTheOtherCopyAgain, TortureSasSeeds, testing::Values(5020019, 5022915));

// A mirror's member being rebuilt, with its write cache on, was the one left when the other member went, and the
// operator accepted it as it stood before the rebuild had ended: the writes it acknowledged, and the configuration
// saved after the acceptance, stayed in its cache and were lost at the next power cut.
INSTANTIATE_TEST_SUITE_P(AcceptedWhileItsRebuildRan, TortureSasSeeds, testing::Values(5012796));

// A RAID 1+0 member pulled while a drive put in another bay settled, its bay given a new drive two seconds later: the
// controller, which takes the drives' comings and goings one at a time and the first only once it has settled, still
// had the pulled member as sound, and the run took that first OK for the end of the recovery and compared the copies
// before the controller had heard of the pull and rebuilt the new drive.
INSTANTIATE_TEST_SUITE_P(PulledWhileAnotherSettled, TortureSasSeeds, testing::Values(5015473));

// A member of a new RAID 5+1 volume on drives with old contents hung while the initialising scan checked the first
// row, and the volume left OK. The scan's position had already moved past that row when the configuration was saved,
// so after the restart the initialisation resumed above it and marked the volume initialised with the row's copies
// still apart; a later write made the first copy's parity from data that the rebuild then took from the second copy.
TEST(TortureSeedStories, AScanWhoseVolumeLeftOkMidStretchStartsAgainFromTheFirstRow)
{
    const torture::SeedReport report = torture::run_seed(332, {.board = sim::Board::Sas});
    const auto told = [&](const std::string& words) {
        return std::ranges::any_of(report.story, [&](const std::string& line) { return line.ends_with(words); });
    };
    ASSERT_TRUE(told("drive d5 hangs") && told("restart")) << "the story has changed: pick another seed";
    EXPECT_TRUE(report.passed) << torture::story_text(report) << report.failure;
}

// Stories played on the board with the cache adapter.
class TortureCacheSeeds : public testing::TestWithParam<u64> {};

TEST_P(TortureCacheSeeds, TheStoryPasses)
{
    const torture::SeedReport report = torture::run_seed(GetParam(), {.board = sim::Board::SataCache});
    EXPECT_TRUE(report.passed) << "seed " << GetParam() << "; its story:\n"
                               << torture::story_text(report) << report.failure;
}

// RAID 1+0 volumes whose start restored the adapter's memory from flash, and whose power-up flush was still under way
// when the host wrote over a restored line; a cut that the capacitor could not save followed, and the next start
// restored the same image again: its older data must not overwrite those writes.
INSTANTIATE_TEST_SUITE_P(WriteOverARestoredImage, TortureCacheSeeds, testing::Values(2322, 3969));

// Volumes that failed with dirty lines in the cache: the shutdown's drain dropped their lines while the flush
// task held a line that the queue had just handed it, which it then found clean.
INSTANTIATE_TEST_SUITE_P(LinesDroppedBeforeTheirFlush, TortureCacheSeeds, testing::Values(5523, 6951));

// A RAID 5 volume with a failed member, whose flush wrote a row whose parity could not be read: the parity made again
// from the blocks of the write came from controller buffers, which the adapter's engine was told to find in its own
// memory. It dropped them, and the wrong parity later regenerated the failed member's blocks as another block's data.
INSTANTIATE_TEST_SUITE_P(ParityMadeAgainFromAFlush, TortureCacheSeeds, testing::Values(7571));

// A RAID 5 volume rebuilding onto its spare, with a block of another member unreadable, restarted with dirty lines in
// the adapter's flash: the flush of one of them had to read its row's member that the spare stands for, which could not
// be regenerated past the unreadable block. The flush failed again and again, its line stayed stuck, and the rebuild,
// which waits for the lines of a start to be written, never ran.
INSTANTIATE_TEST_SUITE_P(FlushOfARestoredLineBesideARebuild, TortureCacheSeeds, testing::Values(700964));

// A story on the board with the cache adapter that once ended wrong for a cause of the run's own: a RAID 0 volume whose
// member hung answered its round with errors while the firmware, after an uncorrectable ECC error, wrote its lockup
// record into local NVRAM; the run took the seconds that this takes for a controller that went on.
TEST(TortureSeedStories, AnUncorrectableEccErrorLocksTheControllerUpOnceItsRecordIsWritten)
{
    const torture::SeedReport report = torture::run_seed(499, {.board = sim::Board::SataCache});
    EXPECT_TRUE(report.passed) << torture::story_text(report) << report.failure;
    EXPECT_EQ(report.faults.count("ECC lockup") ? report.faults.at("ECC lockup") : 0, 1u)
        << "the story has changed: pick another seed";
}

// A story on the board with the cache adapter that once ended wrong for a cause of the run's own: a RAID 4 volume with
// two members hung answered the round of an uncorrectable ECC error with errors at once, and the run sent FLUSH CACHE
// before it waited for the lockup, which then came during that command.
TEST(TortureSeedStories, NothingIsAskedOfAControllerOnItsWayToALockup)
{
    const torture::SeedReport report = torture::run_seed(331, {.board = sim::Board::SataCache});
    EXPECT_TRUE(report.passed) << torture::story_text(report) << report.failure;
    EXPECT_GE(report.faults.count("ECC lockup") ? report.faults.at("ECC lockup") : 0, 1u)
        << "the story has changed: pick another seed";
}

// A story on the board with the cache adapter of a kind that once ended wrong for a cause of the run's own: a volume
// failed when a member was pulled, with acknowledged writes to its other members still dirty in the cache. The drain of
// the restart's shutdown drops them, as it drops every failed volume's lines, and the run, which the operator's
// ACCEPT_MEDIA let go on, must not take a member's blocks for those writes where the drive holds what it had before.
TEST(TortureSeedStories, AFailedVolumesDirtyLinesAreDroppedAtTheShutdown)
{
    const torture::SeedReport report = torture::run_seed(5793, {.board = sim::Board::SataCache});
    const auto told = [&](const std::string& words) {
        return std::ranges::any_of(report.story,
                                   [&](const std::string& line) { return line.find(words) != std::string::npos; });
    };
    ASSERT_TRUE(told("operator sends ACCEPT_MEDIA")) << "the story has changed: pick another seed";
    EXPECT_TRUE(told("the cache drops the failed volume's dirty data"));
    EXPECT_TRUE(report.passed) << torture::story_text(report) << report.failure;
}

// A story on the SAS board with the cache adapter whose uncorrectable ECC error came while the background task was
// writing the cache NVRAM through the adapter's I2C engine, and the console was full of older text: the lockup path
// found the engine taken and deferred its record, which nothing would ever write, so the lockup left no trace.
TEST(TortureSeedStories, ALockupIsRecordedWhileATaskHoldsTheAdaptersI2cEngine)
{
    const torture::SeedReport report = torture::run_seed(7872, {.board = sim::Board::SasCache});
    EXPECT_TRUE(report.passed) << torture::story_text(report) << report.failure;
    EXPECT_GE(report.faults.count("ECC lockup") ? report.faults.at("ECC lockup") : 0, 1u)
        << "the story has changed: pick another seed";
}

// Stories on the SAS board with the cache adapter that the run once judged as if writes went straight to the drives:
// it held the controller to writes that a cut took from the cache while the backup power was not ready, and compared
// the drives with dirty lines still in the cache. Each story also has a cut that the backup saved, whose lines the
// next start flushes through the SAS adapter.
TEST(TortureSeedStories, TheCacheBehindTheSasAdapterIsHeldToWhatItCanKeep)
{
    for (const u64 seed : {57, 95}) {
        const torture::SeedReport report = torture::run_seed(seed, {.board = sim::Board::SasCache});
        const auto counted = [&](const std::string& name) {
            return report.faults.count(name) ? report.faults.at(name) : 0;
        };
        EXPECT_TRUE(report.passed) << "seed " << seed << "; its story:\n"
                                   << torture::story_text(report) << report.failure;
        EXPECT_GE(counted(torture::unready_cuts_name()), 1u) << "seed " << seed << ": no cut was forgiven";
        EXPECT_GE(counted("flush"), 1u) << "seed " << seed << ": the drives were compared without a FLUSH CACHE";
        EXPECT_GE(counted("backup saved"), 1u) << "seed " << seed << ": the story has changed: pick another seed";
    }
}

// A story on the SAS board with the cache adapter that once ended wrong for a cause of the run's own: a mirror member
// was pulled while the cache held dirty lines of its blocks, and a FLUSH CACHE wrote them to the other member before
// the run looked at the drives again. The run took the pulled member for one that held them; when it came back stale
// after the other member had gone too, and the operator accepted it as it stood, its older versions are what is left.
TEST(TortureSeedStories, LinesFlushedWhileAMemberIsAwayAreLackedByIt)
{
    const torture::SeedReport report = torture::run_seed(6445, {.board = sim::Board::SasCache});
    // The first line at or after `from` that ends so; the story's length when there is none.
    const auto line_of = [&](const std::string& words, size_t from) {
        const auto at =
            std::find_if(report.story.begin() + static_cast<long>(std::min(from, report.story.size())),
                         report.story.end(), [&](const std::string& line) { return line.ends_with(words); });
        return static_cast<size_t>(at - report.story.begin());
    };
    EXPECT_TRUE(report.passed) << torture::story_text(report) << report.failure;
    const size_t pulled = line_of("pull bay 3 (member 0)", 0);
    const size_t flushed = line_of("s  FLUSH CACHE", pulled);
    const size_t other_pulled = line_of("pull bay 5 (member 1)", flushed);
    const size_t accepted = line_of("operator sends ACCEPT_MEDIA", other_pulled);
    EXPECT_LT(accepted, report.story.size()) << "the story has changed: pick another seed";
}

// A story on the SAS board with the cache adapter: a mirror's rebuild onto a new member, whose write cache is on while
// it holds nothing to lose, waited for the other member, which hung and was failed. The operator accepted the new
// member as it stood, the volume served again from it, and a cut took the writes it had answered from the drive's
// cache before the rebuild had ended and switched that cache off. Later changes moved the seed's timing and it no
// longer draws that story; the same fault is shown through qxrun by QxrunRebuildTargetTakenBack, and this replay
// waits for a seed that draws the story again.
TEST(TortureSeedStories, DISABLED_AMemberTakenAsItStandsKeepsNoWriteInItsCache)
{
    const torture::SeedReport report = torture::run_seed(960297, {.board = sim::Board::SasCache});
    const auto told = [&](const std::string& words) {
        return std::ranges::any_of(report.story,
                                   [&](const std::string& line) { return line.find(words) != std::string::npos; });
    };
    ASSERT_TRUE(told("operator sends ACCEPT_MEDIA") && told("hangs") && told("the power is lost"))
        << "the story has changed: pick another seed";
    EXPECT_TRUE(report.passed) << torture::story_text(report) << report.failure;
}

} // namespace
