// The cache's start on the board with the cache adapter: the test of clean memory, the metadata area it signs, the
// dirty lines that a power cut leaves under backup power and that the next start takes back, the status records that
// cannot be trusted, and a restore from flash that a start cannot take back. What the firmware wrote is read from the
// adapter's memory; what it must find is written there.
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

#include <cstring>

namespace {

using testing::HasSubstr;
using testing::Not;

// The signature text that every cache of this board keeps at 0x008 of its metadata area.
constexpr char BOARD_SIGNATURE[] = "This is the signature for a cache board!";
constexpr u32 MARKER_OFF = 0x9999'9999;
constexpr u32 STATUS_AREA = 0x800;
constexpr u32 LINE_BYTES = 16 << 10;
constexpr u32 LINES = (512 << 20) / LINE_BYTES;
constexpr u64 DATA_BLOCKS = 0x20000;
constexpr u32 CONFIG_SIGNATURE_COPY = 0x004; // of the configuration that the area's data belong to
// The cache's flags in the stored configuration, and the code stored beside them.
constexpr u32 CACHE_STATUS_FLAGS = 0x120C;
constexpr u8 CACHE_CONFIGURED = 0x01;
constexpr u8 CACHE_CODE_STORED = 0x02;

struct status_entry {
    u32 tag_low;
    u32 tag_high; // bits 24..31 the volume
    u32 dirty_mask;
};

class CacheRestart : public test::VolumeMachineTest {
protected:
    CacheRestart() : VolumeMachineTest({}, sim::Board::SataCache) {}

    std::span<u8> memory() { return machine_.cache_adapter().memory().bytes(); }

    u32 word_at(u32 offset)
    {
        u32 value = 0;
        std::memcpy(&value, &memory()[offset], sizeof(value));
        return value;
    }

    status_entry status_of(u32 line)
    {
        status_entry entry{};
        std::memcpy(&entry, &memory()[STATUS_AREA + 12 * line], sizeof(entry));
        return entry;
    }

    void put_status(u32 line, const status_entry& entry)
    {
        std::memcpy(&memory()[STATUS_AREA + 12 * line], &entry, sizeof(entry));
    }

    std::vector<u32> dirty_lines()
    {
        std::vector<u32> lines;
        for (u32 line = 0; line < LINES; line++) {
            if (status_of(line).dirty_mask != 0)
                lines.push_back(line);
        }
        return lines;
    }

    // A RAID 5 volume, configured before this start so that the cache is configured at it, and running once the
    // capacitor, which recharges after every power-up, is charged.
    void start_with_volume()
    {
        insert_drives({0, 1, 2}, DATA_BLOCKS);
        ASSERT_DONE(machine_.on());
        ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .distribution = DIST_STRIPED, .members = {0, 1, 2}}));
        ASSERT_DONE(machine_.off());
        ASSERT_DONE(machine_.on());
        ASSERT_DONE(machine_.wait(sim::CacheModule::CHARGE_TIME + std::chrono::seconds(30)));
        ASSERT_THAT(machine_.serial_output(), HasSubstr("The Super-cap is charged and the cache has been enabled.\n"));
    }

    // A mirror, made at this start so that the cache is not configured at the next, written and cut with the backup
    // armed and the capacitor charged: the adapter saves its memory to flash and gives it back at the power-up, which
    // is made here, without the module.
    void cut_with_image_saved()
    {
        insert_drives({0, 1}, DATA_BLOCKS);
        ASSERT_DONE(machine_.on());
        ASSERT_TRUE(create({.unit = 0, .level = FT_RAID1, .members = {0, 1}, .strip = 16}));
        ASSERT_FALSE(write(0, 0, random_bytes(1024 * 512)));
        machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Charged);
        machine_.arm_backup(true);
        machine_.cut();
        machine_.power_up();
        ASSERT_TRUE(machine_.cache_module().restored());
    }

    // Writes with the cache on, and cuts the power at the first drive write, which the flush of those lines begins; the
    // backup power keeps them. Powers up again, without the module, and answers the lines that the records call dirty.
    std::vector<u32> cut_with_dirty_lines()
    {
        start_with_volume();
        machine_.cut_during_write(1);
        const test::Bytes data = random_bytes(64 * 512);
        for (u64 block = 0; block < 8 * 64 && machine_.is_on(); block += 64)
            write(0, block, data);
        if (machine_.is_on())
            machine_.wait(std::chrono::seconds(30));
        EXPECT_FALSE(machine_.is_on());
        machine_.power_up();
        return dirty_lines();
    }
};

TEST_F(CacheRestart, CleanMemoryIsTestedOnceAndSignedWithTheBackupMarkerOff)
{
    ASSERT_DONE(machine_.on());
    const std::string serial = machine_.serial_output();
    EXPECT_THAT(serial, HasSubstr("Starting Cache Mem Test (start=0x"));
    EXPECT_EQ(serial.find("PASSED: Cache Mem Test\n"), serial.rfind("PASSED: Cache Mem Test\n"));
    EXPECT_THAT(serial, HasSubstr("PASSED: Cache Mem Test\n"));
    EXPECT_THAT(serial, Not(HasSubstr("dirty cache found!")));
    EXPECT_THAT(serial, HasSubstr("Start Up Complete"));

    EXPECT_EQ(word_at(0x000), 0u) << "backup status trusted";
    EXPECT_EQ(word_at(0x008), MARKER_OFF);
    EXPECT_EQ(std::memcmp(&memory()[0x00C], BOARD_SIGNATURE + 4, sizeof(BOARD_SIGNATURE) - 1 - 4), 0);
    EXPECT_EQ(word_at(0x030), 2u);
    EXPECT_TRUE(dirty_lines().empty());
}

TEST_F(CacheRestart, BlankMemoryFoundWithoutBackupPowerHoldsNoDirtyData)
{
    start_with_volume();
    ASSERT_DONE(machine_.off());
    // The first word of the area reads 0 in blank memory, as it does after the signatures were written; without backup
    // power kept on, the status records found with it are nobody's data.
    machine_.power_up();
    std::memset(memory().data(), 0, 0x800);
    put_status(40, {.tag_low = 3, .tag_high = 0, .dirty_mask = 0xFFFF'FFFF});
    ASSERT_DONE(machine_.on());
    EXPECT_THAT(machine_.serial_output(), Not(HasSubstr("dirty cache found!")));
    EXPECT_THAT(machine_.serial_output(), Not(HasSubstr("load_cache_status")));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("PASSED: Cache Mem Test\n"));
}

TEST_F(CacheRestart, LinesLeftDirtyByACutAreTakenBackAtTheNextStart)
{
    const std::vector<u32> lines = cut_with_dirty_lines();
    ASSERT_FALSE(lines.empty()) << "nothing was left dirty to restore";
    ASSERT_DONE(machine_.on());
    const std::string serial = machine_.serial_output();
    EXPECT_THAT(serial, HasSubstr("dirty cache found!\n"));
    EXPECT_THAT(serial, HasSubstr("load_cache_status: Checking data held in write cache\n"));
    EXPECT_THAT(serial, HasSubstr("load_cache_status: " + std::to_string(lines.size()) + " dirty lines found\n"));
    EXPECT_THAT(serial, Not(HasSubstr("Starting Cache Mem Test")));
}

// The lines taken back wait for their flush under backup power again: a second cut before they reach the drives keeps
// them as the first did.
TEST_F(CacheRestart, ASecondCutBeforeTheTakenBackLinesAreFlushedLosesNone)
{
    start_with_volume();
    machine_.cut_during_write(1);
    const test::Bytes data = random_bytes(8 * 64 * 512);
    for (u64 block = 0; block < 8 * 64 && machine_.is_on(); block += 64)
        write(0, block, std::span(data).subspan(block * 512, 64 * 512));
    if (machine_.is_on())
        machine_.wait(std::chrono::seconds(30));
    ASSERT_FALSE(machine_.is_on());
    machine_.power_up();
    const std::vector<u32> lines = dirty_lines();
    ASSERT_FALSE(lines.empty()) << "nothing was left dirty to restore";

    machine_.cut_during_write(1);
    const sim::Outcome cut = machine_.on();
    ASSERT_FALSE(machine_.is_on()) << cut;
    EXPECT_THAT(machine_.serial_output(),
                HasSubstr("load_cache_status: " + std::to_string(lines.size()) + " dirty lines found\n"));
    machine_.power_up();
    EXPECT_EQ(dirty_lines(), lines) << "the second cut kept the lines";

    ASSERT_DONE(machine_.on());
    EXPECT_THAT(machine_.serial_output(), HasSubstr("dirty cache found!\n"));
    test::Bytes back(data.size());
    ASSERT_EQ(read(0, 0, back), std::nullopt);
    EXPECT_TRUE(back == data) << "an acknowledged write was lost";
}

TEST_F(CacheRestart, AConfiguredCacheWithoutSizesIsSplitAQuarterForReadingOnAModuleBelow1024MiB)
{
    insert_drives({0, 1, 2}, DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .distribution = DIST_STRIPED, .members = {0, 1, 2}}));
    ASSERT_DONE(machine_.off());
    // The drives keep the configuration's words most significant byte first.
    change_stored_configuration({0, 1, 2}, [](std::span<u8> image) {
        const u8 sizes[] = {0x02, 0x00, 0, 0, 0, 0, 0, 0}; // total 512, non-backed, write and read MiB 0
        std::memcpy(&image[0x1200], sizes, sizeof(sizes));
        image[0x120C] = 0x01; // configured
    });
    ASSERT_DONE(machine_.on());
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Initializing cache: Write=384 MiB, Read=128 MiB\n"));
}

TEST_F(CacheRestart, APulledCapacitorTurnsTheCacheOffAtTheNextBackgroundCheckAndTheCodeIsStored)
{
    using namespace std::chrono_literals;
    start_with_volume();
    machine_.cache_module().set_capacitor(sim::CacheModule::Capacitor::Pulled);
    ASSERT_DONE(machine_.wait(30s));
    machine_.cut();
    // Too few capacitors on this board, which may not cache without one: code 26, kept in the configuration.
    u32 copies_with_code = 0;
    change_stored_configuration({0, 1, 2}, [&](std::span<u8> image) {
        if ((image[0x120C] & 0x02) != 0 && image[0x120D] == 26)
            copies_with_code++;
    });
    EXPECT_GT(copies_with_code, 0u);
}

struct Forgery {
    const char* name;
    u32 tag_high;
    bool duplicate;
    const char* line;
};

class CacheRestartForged : public CacheRestart, public testing::WithParamInterface<Forgery> {};

TEST_P(CacheRestartForged, AStatusRecordThatCannotBeTrustedEndsInALockup)
{
    const Forgery forgery = GetParam();
    const std::vector<u32> lines = cut_with_dirty_lines();
    ASSERT_GE(lines.size(), 2u);
    status_entry first = status_of(lines[0]);
    if (forgery.duplicate) {
        put_status(lines[1], first);
    } else {
        first.tag_high = forgery.tag_high;
        put_status(lines[0], first);
    }
    // The host driver sees the lockup while it waits for the firmware, and fails the load with nothing left.
    const sim::Outcome outcome = machine_.on();
    EXPECT_TRUE(outcome) << outcome;
    const std::string serial = machine_.serial_output();
    EXPECT_THAT(serial, HasSubstr("LOCKUP: code=0x17"));
    EXPECT_THAT(serial, HasSubstr(forgery.line));
    {
        sim::KernelLock lock;
        EXPECT_EQ(machine_.kernel().scsi().host(), nullptr) << "a locked-up controller serves the host";
    }
    const sim::Outcome unloaded = machine_.off();
    EXPECT_TRUE(unloaded) << unloaded;
    if (forgery.duplicate) {
        EXPECT_THAT(serial,
                    HasSubstr(", index " + std::to_string(lines[0]) + " and " + std::to_string(lines[1]) + "\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(Records, CacheRestartForged,
                         testing::Values(Forgery{"VolumeBeyond63", 64u << 24, false, "invalid status, tag=0x"},
                                         Forgery{"UnusedVolume", 5u << 24, false, " vol=U05\n"},
                                         Forgery{"BeyondTheVolume", 0x00FF'FFFF, false, "invalid status, tag=0x"},
                                         Forgery{"Duplicate", 0, true, "load_cache_status: duplicate tag=0x"}),
                         [](const testing::TestParamInfo<Forgery>& run) { return run.param.name; });

// The adapter saved its memory to flash at a cut, and gives it back at every start until the firmware lets the image
// go. At the start after that cut the firmware finds the data but cannot take them back: on a mirror made at the last
// start the cache is not configured yet, the area names another configuration, or a code stored in the configuration
// keeps the configured cache off. The start goes on with the image held; a member is pulled, the volume is written
// without it, and the power is cut. At the next start, with the member back, the copies of the configuration written
// while it was gone are the newer ones: it must not serve the volume.
struct HeldImage {
    const char* name;
    bool foreign;        // the area is made to name another configuration before the start
    u8 stored_code;      // a code that keeps the cache off, stored with the cache configured before the start
    const char* verdict; // what the start says of the data it found
};

void PrintTo(const HeldImage& image, std::ostream* out)
{
    *out << image.name;
}

class CacheRestartHeldImage : public CacheRestart, public testing::WithParamInterface<HeldImage> {};

TEST_P(CacheRestartHeldImage, SavesMadeWhileTheImageIsHeldAreTheNewerCopiesAtTheNextStart)
{
    using namespace std::chrono_literals;
    constexpr u64 REGION = 1024;
    ASSERT_NO_FATAL_FAILURE(cut_with_image_saved());
    if (GetParam().foreign) {
        const u32 other = ~word_at(CONFIG_SIGNATURE_COPY);
        std::memcpy(&memory()[CONFIG_SIGNATURE_COPY], &other, sizeof(other));
    }
    if (GetParam().stored_code != 0) {
        change_stored_configuration({0, 1}, [&](std::span<u8> image) {
            image[CACHE_STATUS_FLAGS] = CACHE_CONFIGURED | CACHE_CODE_STORED;
            image[CACHE_STATUS_FLAGS + 1] = GetParam().stored_code;
        });
    }
    ASSERT_DONE(machine_.on());
    ASSERT_THAT(machine_.serial_output(), HasSubstr(GetParam().verdict));
    if (GetParam().stored_code != 0) {
        ASSERT_THAT(machine_.serial_output(), Not(HasSubstr("dirty cache does not match")))
            << "the data were judged another's";
    }
    ASSERT_THAT(machine_.serial_output(), Not(HasSubstr("load_cache_status"))) << "the data were taken back";
    machine_.pull(0);
    EXPECT_EQ(state(0), "DEGRADED");
    ASSERT_DONE(machine_.wait(10s)); // the failed member's save, deferred to the background task
    const test::Bytes new_data = random_bytes(REGION * 512);
    ASSERT_FALSE(write(0, 0, new_data));
    ASSERT_DONE(machine_.wait(10s));
    machine_.cut();

    machine_.insert(0, "d0");
    ASSERT_DONE(machine_.on());
    EXPECT_NE(state(0), "OK") << "the member that missed the saves came back whole";
    test::Bytes back(new_data.size());
    ASSERT_FALSE(read(0, 0, back));
    const std::optional<u64> stale = test::first_difference(back, new_data);
    EXPECT_FALSE(stale) << "block " << stale.value_or(0) << " came from the member that was gone";
}

INSTANTIATE_TEST_SUITE_P(Starts, CacheRestartHeldImage,
                         testing::Values(HeldImage{"CacheNotConfigured", false, 0, "dirty cache found!\n"},
                                         HeldImage{"AnotherConfiguration", true, 0,
                                                   "dirty cache does not match data for this controller!\n"},
                                         HeldImage{"CacheKeptOffByAStoredCode", false, 26, "dirty cache found!\n"}),
                         [](const testing::TestParamInfo<HeldImage>& run) { return run.param.name; });

// A start that gives the data of a restore from flash up lets the image go: the next start finds nothing to restore
// and does not wait for it. Data of another configuration stay, for their own drives; the start does not wait for
// them either.
struct GivenUpImage {
    const char* name;
    u32 signature_change; // XORed into the drives' configuration signature: the configuration was made again
    u32 count_forward;    // added to the drives' update count: their configuration is newer than the data
    const char* verdict;  // what the start says of the data it found
    bool restored_again;  // the start after it still gets the image back
};

void PrintTo(const GivenUpImage& image, std::ostream* out)
{
    *out << image.name;
}

class CacheRestartGivenUpImage : public CacheRestart, public testing::WithParamInterface<GivenUpImage> {};

// The stored configuration keeps its words most significant byte first.
u32 stored_word(std::span<const u8> stored, size_t offset)
{
    u32 word = 0;
    for (size_t i = 0; i < 4; i++)
        word = word << 8 | stored[offset + i];
    return word;
}

void put_stored_word(std::span<u8> stored, size_t offset, u32 word)
{
    for (size_t i = 0; i < 4; i++)
        stored[offset + i] = static_cast<u8>(word >> (24 - 8 * i));
}

TEST_P(CacheRestartGivenUpImage, TheNextStartNeitherRestoresNorWaitsForDataGivenUp)
{
    constexpr char WAITED[] = "first_command_init: FBWC - Timeout.";
    constexpr size_t CONFIG_SIGNATURE = 0x6024;
    constexpr size_t UPDATE_COUNT = 0x6028;
    const GivenUpImage& image = GetParam();
    ASSERT_NO_FATAL_FAILURE(cut_with_image_saved());
    change_stored_configuration({0, 1}, [&](std::span<u8> stored) {
        put_stored_word(stored, CONFIG_SIGNATURE, stored_word(stored, CONFIG_SIGNATURE) ^ image.signature_change);
        put_stored_word(stored, UPDATE_COUNT, stored_word(stored, UPDATE_COUNT) + image.count_forward);
    });
    ASSERT_DONE(machine_.on());
    ASSERT_THAT(machine_.serial_output(), HasSubstr(image.verdict));
    ASSERT_THAT(machine_.serial_output(), Not(HasSubstr("load_cache_status"))) << "the data were taken back";
    ASSERT_DONE(machine_.off());

    machine_.power_up();
    EXPECT_EQ(machine_.cache_module().restored(), image.restored_again);
    ASSERT_DONE(machine_.on());
    const std::string serial = machine_.serial_output();
    EXPECT_THAT(serial, Not(HasSubstr(WAITED)));
    if (image.restored_again)
        EXPECT_THAT(serial, HasSubstr(image.verdict));
    else
        EXPECT_THAT(serial, Not(HasSubstr("dirty cache")));
}

INSTANTIATE_TEST_SUITE_P(Starts, CacheRestartGivenUpImage,
                         testing::Values(GivenUpImage{"CacheNotConfigured", 0, 0, "dirty cache found!\n", false},
                                         GivenUpImage{"DrivesNewer", 0, 5, "dirty cache data obsolete!\n", false},
                                         GivenUpImage{"ConfigurationMadeAgain", 0x0101'0101, 0,
                                                      "dirty cache does not match data for this controller!\n", true}),
                         [](const testing::TestParamInfo<GivenUpImage>& run) { return run.param.name; });

// Lines that the backup kept while its PIC has since stayed in its bootloader are written out by a cache built for
// them; where the start cannot take them back, as when the configuration no longer has the cache configured, they are
// lost, and the host hears it from the volume, which fails, as after a memory error of its dirty lines.
TEST_F(CacheRestart, DataThatAStartWithAStuckPicCannotTakeBackFailTheirVolume)
{
    const std::vector<u32> lines = cut_with_dirty_lines();
    ASSERT_FALSE(lines.empty()) << "no line was left dirty";
    machine_.cache_module().pic.in_bootloader = true;
    change_stored_configuration({0, 1, 2}, [](std::span<u8> image) { image[CACHE_STATUS_FLAGS] = 0; });
    ASSERT_DONE(machine_.on());
    EXPECT_THAT(machine_.serial_output(), HasSubstr("PIC device stuck in bootloader."));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Dirty cache data of U00 lost: the backup power failed"));
    EXPECT_EQ(state(0), "FAILED");
}

} // namespace
