// The cache adapter's stores through qxrun alone: its EEPROMs written as a programmer would (the table that opens the
// console's `hal ram`, a cache NVRAM that fails its checksum, a spoilt first copy of the local NVRAM), its backup-power
// PIC left in its bootloader or at a chosen version, and its backed memory read and changed while nothing runs on it:
// an expansion's record that the restart must refuse, and a forged status record of the cache. What qxrun refuses.
#include "platform/types.h"
#include "tests/tools/qxrun_cache_fixtures.h"
#include "tests/tools/qxrun_support.h"
#include "wire/cache_metadata.h"

#include <gmock/gmock.h>

#include <cstring>
#include <fstream>

namespace {

using test::all_lines;
using test::CACHE_BOARD;
using test::CACHED_VOLUME;
using test::CUT_WITH_DIRTY_LINES;
using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// The bytes that the lines of a `nvram` or `cache peek` answer show, `OFFSET: HEX` each, in their order.
std::string shown_bytes(const test::QxrunAnswer& answer)
{
    std::string bytes;
    for (const std::string& line : answer.lines) {
        const std::string digits = line.substr(line.find(": ") + 2);
        for (size_t at = 0; at + 1 < digits.size(); at += 2)
            bytes += static_cast<char>(std::stoi(digits.substr(at, 2), nullptr, 16));
    }
    return bytes;
}

class QxrunCacheStores : public testing::Test {
protected:
    // Standard input, which goes on after an error.
    std::vector<test::QxrunAnswer> answers(const std::string& input,
                                           const std::vector<std::string>& options = CACHE_BOARD)
    {
        run_ = folder_.run(options, input);
        return test::answers_of(run_);
    }

    test::QxrunFolder folder_;
    test::QxrunRun run_;
};

// Without the table the console refuses the adapter's memory; with it a write lands in the memory, which `cache peek`
// shows while the controller runs.
TEST_F(QxrunCacheStores, TheBootstrapTableOpensTheAdaptersMemoryToTheConsole)
{
    const std::string console = "proc hal ram write 0x200 0x12345678\nwait 2\nserial\n";
    const std::vector<test::QxrunAnswer> got =
        answers("insert 0 a\non\n" + console + "off\nnvram bootstrap console\non\n" + console + "cache peek 512 4\n");
    ASSERT_EQ(got.size(), 13u) << run_.output;
    EXPECT_THAT(got[4].lines, Contains(HasSubstr("CLI access to tarrock register space is not enabled.")));
    EXPECT_THAT(got[4].lines, Not(Contains(HasSubstr("Writing 0x12345678"))));

    // The MPI table, first of the chain behind the loader's area: 7 words, the console's bit, and a sum of 0.
    EXPECT_EQ(got[6].closing, "ok");
    EXPECT_THAT(got[6].lines, ElementsAre("264: 07020003" + std::string(42, '0') + "0400f0"));
    EXPECT_THAT(got[10].lines, Contains(HasSubstr("Writing 0x12345678 to cache_start+0x200")));
    EXPECT_THAT(got[10].lines, Not(Contains(HasSubstr("not enabled"))));
    EXPECT_THAT(got[11].lines, ElementsAre("512: 78563412"));
    EXPECT_EQ(got[11].closing, "ok");
}

// A cache NVRAM whose checksum fails is reported and taken as zeros; a local NVRAM whose first copy is spoilt is served
// from the second, and the first is mended at the next save.
TEST_F(QxrunCacheStores, SpoiltNvramsAreFoundAtTheStart)
{
    const std::vector<test::QxrunAnswer> got = answers("nvram cache 115 5a\n"
                                                       "nvram local 4696 5a\n"
                                                       "nvram local 8191 a6\n"
                                                       "nvram local 600 11\n"
                                                       "insert 0 d0 blocks=131072\n"
                                                       "on\n"
                                                       "create 0 0 0 blocks=4096\n"
                                                       "wait 5\n"
                                                       "nvram local 600 count=1\n"
                                                       "nvram local 4096 count=4096\n");
    ASSERT_EQ(got.size(), 11u) << run_.output;
    for (size_t at = 0; at < 10; at++)
        ASSERT_THAT(got[at].closing, StartsWith("ok")) << at << run_.output;
    EXPECT_THAT(got[0].lines, ElementsAre("115: 5a"));
    EXPECT_THAT(got[5].lines, Contains(HasSubstr("FAILED: cache NVRAM Checksum Error - NVRAM zeroed out")));
    EXPECT_THAT(got[5].lines, Not(Contains(HasSubstr("Local NVRAM not accessible"))));
    EXPECT_THAT(got[8].lines, ElementsAre("600: 5a")) << "the first copy was not mended from the second";
    // The second copy still sums to zero behind its header.
    const std::string second = shown_bytes(got[9]);
    ASSERT_EQ(second.size(), 4096u);
    u8 sum = 0;
    for (size_t at = 6; at < second.size(); at++)
        sum += static_cast<u8>(second[at]);
    EXPECT_EQ(sum, 0);
}

TEST_F(QxrunCacheStores, ThePicCanBeLeftInItsBootloaderOrAtAVersion)
{
    const std::vector<test::QxrunAnswer> got = answers("insert 0 d0 blocks=131072\n"
                                                       "pic\n"
                                                       "pic version=23.7\n"
                                                       "on\n"
                                                       "pic bootloader\n"
                                                       "off\n"
                                                       "pic bootloader\n"
                                                       "on\n"
                                                       "pic\n");
    ASSERT_EQ(got.size(), 10u) << run_.output;
    EXPECT_EQ(got[1].closing, "ok pic=running version=20.3");
    EXPECT_EQ(got[2].closing, "ok pic=running version=23.7");
    EXPECT_THAT(got[3].lines, Contains(HasSubstr("PIC running firmware version 23, subversion 07")));
    EXPECT_THAT(got[3].lines, Contains(HasSubstr("Super-cap Status:")));
    EXPECT_EQ(got[4].closing, "error: the PIC is programmed with the machine off; `off` switches it off");
    EXPECT_EQ(got[6].closing, "ok pic=bootloader version=23.7");
    EXPECT_THAT(got[7].lines, Contains(HasSubstr("FAILED: FBWC - PIC device stuck in bootloader.")));
    EXPECT_THAT(got[7].lines, Not(Contains(HasSubstr("Super-cap Status"))));
    EXPECT_THAT(got[7].lines, Contains(HasSubstr("Start Up Complete")));
    EXPECT_EQ(got[8].closing, "ok pic=bootloader version=23.7");
}

// ---- The backed memory ----

// The progress record of an expansion, in two copies in the adapter's memory, and what seals each: its words sum to
// this.
constexpr u32 PROGRESS_COPIES[] = {offsetof(cache_metadata_area, expand_progress),
                                   offsetof(cache_metadata_area, expand_progress) + EXPAND_PROGRESS_COPY_SIZE};
constexpr u32 PROGRESS_SIZE = EXPAND_PROGRESS_COPY_SIZE;
constexpr u32 PROGRESS_CHECKSUM = 88;
constexpr u32 PROGRESS_SUM = 0x1234'5678;

u32 word_sum(const std::string& record)
{
    u32 sum = 0;
    for (size_t at = 0; at + 4 <= record.size(); at += 4) {
        u32 word;
        std::memcpy(&word, &record[at], sizeof(word));
        sum += word;
    }
    return sum;
}

std::string sealed(std::string record)
{
    std::memset(&record[PROGRESS_CHECKSUM], 0, 4);
    const u32 checksum = PROGRESS_SUM - word_sum(record);
    std::memcpy(&record[PROGRESS_CHECKSUM], &checksum, sizeof(checksum));
    return record;
}

// scripts/expansion.qxrun up to its cut in the middle of the expansion.
std::string expansion_up_to_the_cut()
{
    std::ifstream in(std::filesystem::path(QXTAV_SOURCE_DIR) / "scripts" / "expansion.qxrun");
    std::string text;
    for (std::string line; std::getline(in, line);) {
        text += line + "\n";
        if (line == "cut")
            return text;
    }
    return "";
}

struct RecordChange {
    const char* name;
    std::string (*change)(const std::string& record);
    bool fails;
};

void PrintTo(const RecordChange& change, std::ostream* out)
{
    *out << change.name;
}

class QxrunExpansionRecord : public QxrunCacheStores, public testing::WithParamInterface<RecordChange> {};

// The memory that the cut kept is read once; the same run again, which goes the same way, changes both copies of the
// record before the restart.
TEST_P(QxrunExpansionRecord, DecidesWhetherTheExpansionGoesOn)
{
    test::qxrun_detail::write_file(folder_.path() / "data.bin", test::random_bytes(32 << 20, 7));
    const std::string start = expansion_up_to_the_cut();
    ASSERT_FALSE(start.empty());
    const std::vector<test::QxrunAnswer> kept = answers(start + "cache peek 56 104\ncache peek 160 104\n");
    ASSERT_GE(kept.size(), 2u) << run_.output;
    std::string pokes;
    for (u32 copy = 0; copy < 2; copy++) {
        const std::string record = shown_bytes(kept[kept.size() - 3 + copy]);
        ASSERT_EQ(record.size(), PROGRESS_SIZE) << run_.output;
        ASSERT_EQ(word_sum(record), PROGRESS_SUM) << "the memory was not kept";
        ASSERT_EQ(record[0], 0) << "the record is not unit 0's";
        pokes += "cache poke " + std::to_string(PROGRESS_COPIES[copy]) + " " + test::hex_of(GetParam().change(record)) +
                 "\n";
    }

    const std::vector<test::QxrunAnswer> got = answers(start + pokes + "on\nstatus 0\n");
    ASSERT_GE(got.size(), 3u) << run_.output;
    const test::QxrunAnswer& status = got[got.size() - 2];
    EXPECT_EQ(got[got.size() - 3].closing, "ok");
    if (GetParam().fails) {
        EXPECT_EQ(status.closing, "ok state=FAILED expand=failed code=2") << run_.output;
        EXPECT_THAT(status.lines, Contains("expansion failed with code 2: its record or its data in the backed memory "
                                           "were lost"));
    } else {
        EXPECT_THAT(status.closing, testing::AnyOf("ok state=OK", StartsWith("ok state=EXPANDING left=")))
            << run_.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, QxrunExpansionRecord,
    testing::Values(RecordChange{"Kept", [](const std::string& record) { return record; }, false},
                    RecordChange{"Zeroed", [](const std::string&) { return std::string(PROGRESS_SIZE, '\0'); }, true},
                    RecordChange{"SealedForAnotherUnit",
                                 [](const std::string& record) {
                                     std::string other = record;
                                     other[0] = 1;
                                     return sealed(other);
                                 },
                                 true}),
    [](const testing::TestParamInfo<RecordChange>& run) { return std::string(run.param.name); });

// The lines that a cut leaves dirty are taken back at the next start; a status record that names a volume beyond 63
// cannot be trusted, and the start ends in a lockup that says so.
TEST_F(QxrunCacheStores, AForgedStatusRecordOfTheCacheEndsTheStartInALockup)
{
    constexpr u32 STATUS_AREA = CACHE_STATUS_AREA_OFFSET;
    constexpr u32 RECORD = sizeof(cache_status_record);
    test::qxrun_detail::write_file(folder_.path() / "data.bin", test::random_bytes(32 << 10, 7));
    const std::string start = std::string(CACHED_VOLUME) + CUT_WITH_DIRTY_LINES;
    const std::vector<test::QxrunAnswer> kept = answers(start + "cache peek 2048 65536\n");
    ASSERT_EQ(kept.size(), 14u) << run_.output;
    EXPECT_EQ(kept[11].closing, "error: power lost") << "the cut did not come in the flush";
    const std::string records = shown_bytes(kept[12]);
    ASSERT_EQ(records.size(), 65536u);
    std::optional<u32> dirty;
    for (u32 line = 0; line < records.size() / RECORD && !dirty; line++) {
        u32 mask;
        std::memcpy(&mask, &records[line * RECORD + offsetof(cache_status_record, dirty_mask)], sizeof(mask));
        if (mask != 0)
            dirty = line;
    }
    ASSERT_TRUE(dirty) << "no line was left dirty";

    const u32 tag_high = STATUS_AREA + *dirty * RECORD + offsetof(cache_status_record, tag_high);
    const std::vector<test::QxrunAnswer> got =
        answers(start + "cache poke " + std::to_string(tag_high) + " 00000040\non\nserial\n");
    ASSERT_GE(got.size(), 15u) << run_.output;
    EXPECT_THAT(got[12].lines, ElementsAre(std::to_string(tag_high) + ": 00000040"));
    EXPECT_THAT(got[13].closing, StartsWith("error: the controller locked up"));
    EXPECT_THAT(all_lines(got), Contains(HasSubstr("load_cache_status: invalid status, tag=0x")));
}

TEST_F(QxrunCacheStores, RefusesWhatItCannotDoAndSaysWhatToDo)
{
    struct Case {
        std::string lines; // the last is refused
        std::string reason;
        std::vector<std::string> options = CACHE_BOARD;
    };
    const std::vector<Case> cases = {
        {"nvram local", "this board has no cache adapter and so none of its NVRAMs", {}},
        {"pic", "this board has no cache adapter and so no backup-power PIC", {}},
        {"nvram spd", "the NVRAM is bootstrap, local or cache, not `spd`"},
        {"nvram local 8192", "OFFSET must be a decimal number from 0 to 8191"},
        {"nvram cache 255 0102", "the cache NVRAM has 256 bytes; at most 1 fit from OFFSET 255"},
        {"nvram cache 250 count=7", "count must be a decimal number from 0 to 6"},
        {"nvram local console", "the console's table is the bootstrap NVRAM's: `nvram bootstrap console`"},
        {"nvram local 0 5", "HEX must be bytes in hex"},
        {"pic asleep", "the PIC is in its bootloader or running, not `asleep`"},
        {"pic version=23", "version= is the version and the subversion with a point between them"},
        {"cache peek 0 0", "COUNT is at least 1 byte"},
        {"cache peek 536870911 2", "the memory has 536870912 bytes; name bytes within it"},
        {"cache poke 0 zz", "HEX must be bytes in hex"},
        {"on\ncache poke 0 00",
         "the controller runs on the memory; change it once `off` or `cut` has switched the machine off"},
    };
    for (const Case& c : cases) {
        const test::QxrunRun run = folder_.run_script(c.lines + "\n", c.options);
        EXPECT_EQ(run.status, 1) << c.lines;
        const std::vector<test::QxrunAnswer> got = test::answers_of(run);
        const auto refused = std::ranges::find_if(
            got, [](const test::QxrunAnswer& answer) { return !answer.closing.starts_with("ok"); });
        ASSERT_NE(refused, got.end()) << c.lines << run.output;
        EXPECT_THAT(refused->closing, AllOf(StartsWith("error: "), HasSubstr(c.reason))) << c.lines;
        EXPECT_EQ(refused - got.begin(), std::ranges::count(c.lines, '\n')) << c.lines << run.output;
    }
}

} // namespace
