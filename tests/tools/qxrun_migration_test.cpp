// Drives moved between bays while the machine was off, and an array brought over from another machine: the volumes
// come up where their drives now are, with their data, and stay there at the next start.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

#include <random>

namespace {

using testing::AllOf;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

using test::qxrun_detail::read_file;

// The same size and seed give the same bytes on each run, so a failing comparison can be repeated.
// Tests that keep two files apart pass two seeds, so data that comes back from the wrong volume
// differs from what is expected.
void write_random_file(const std::filesystem::path& path, size_t size, unsigned seed)
{
    // The standard fixes the sequence of mt19937 for a given seed; one draw makes one byte, cut
    // down from the drawn number by the cast below.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    test::qxrun_detail::write_file(path, bytes);
}

// Makes one `insert` line for each pair, in the order given. The size is appended as it stands and
// so brings its own leading space: {5, "a"} with " blocks=70000" gives "insert 5 a blocks=70000".
// The runs that make an array pass a size; those that put its drives into other bays leave it out
// and name the same drives in the same folder.
std::string insertions(const std::vector<std::pair<int, std::string>>& bays, const std::string& size = "")
{
    std::string text;
    for (const auto& [bay, name] : bays)
        text.append("insert ").append(std::to_string(bay)).append(" ").append(name).append(size).append("\n");
    return text;
}

// The volume's line of the status table: unit, level, state, blocks, strip, members, spares.
testing::Matcher<const std::vector<std::string>&> shows_volume(int unit, const std::string& level,
                                                               const std::string& members, const std::string& spares)
{
    // All five parts must be found in one and the same line. The blanks around each keep a value
    // from matching inside a longer one: " 0,1,2 " is not found in a line whose members are
    // 0,1,2,3. A volume in another state, such as DEGRADED, has no " OK " and does not match.
    return Contains(AllOf(StartsWith("  " + std::to_string(unit) + " "), HasSubstr(" " + level + " "),
                          HasSubstr(" OK "), HasSubstr(" " + members + " "), HasSubstr(" " + spares + " ")));
}

// One array and the bays its drives go to. A drive is known by its name in both lists, and the
// expected members are the new bays read in the order of `before`: with b and d swapped between
// bays 1 and 3, the drives a, b, c, d are found at 0,3,2,1.
struct shuffle_case {
    const char* name;
    const char* level;
    // The order matters beyond the bays: `create` gets the members in this order, which makes it
    // the layout order.
    std::vector<std::pair<int, std::string>> before; // bay and drive; the spare is the last when there is one
    bool with_spare;
    // Holds the same names as `before`, the spare's too, but the entries may come in another
    // order, which then is only the order of the `insert` lines.
    std::vector<std::pair<int, std::string>> after;
    const char* members_after; // in layout order
    // A dash where the volume has no spare, as the status table prints it.
    const char* spare_after;
};

// Each case has a folder of its own, so the cases can reuse the drive names a to d and s without
// meeting each other's images.
class QxrunMigrationShuffle : public testing::TestWithParam<shuffle_case> {
protected:
    test::QxrunFolder folder_;
};

// Two runs of qxrun share the folder: the first makes the volume, fills it and switches off, the
// second finds the same drives in other bays. What passes from one to the other is what lies in
// the folder.
TEST_P(QxrunMigrationShuffle, TheVolumeFollowsItsDrivesWithItsData)
{
    const shuffle_case& c = GetParam();
    write_random_file(folder_.path() / "data", 200 * 512, 11);

    std::string bays;
    std::string spare;
    // Sorts the bays into the two lists that `create` takes. With a spare, the last entry goes to
    // `spare` and the others to `bays`: 0, 1, 2, 3 become "0,1,2" and "3". Without one, all four
    // go to `bays` and `spare` stays empty, which leaves the option out of the command below.
    for (size_t i = 0; i < c.before.size(); i++) {
        std::string& list = c.with_spare && i + 1 == c.before.size() ? spare : bays;
        list += (list.empty() ? "" : ",") + std::to_string(c.before[i].first);
    }
    // The orderly `off` ends the run before the drives are moved; a start after a loss of power is
    // the subject of the cut test further down.
    const test::QxrunRun made =
        folder_.run_script(insertions(c.before, " blocks=70000") + "on\ncreate 0 " + c.level + " " + bays +
                               (spare.empty() ? "" : " spare=" + spare) + " strip=16\nwrite 0 0 data\noff\n",
                           {"--dir", "."});
    // A script stops at its first error with a status other than 0, so this also says that the
    // volume was made and written. Without that, the second run would have nothing to show.
    ASSERT_EQ(made.status, 0) << made.output;

    // The machine starts twice with the drives in their new bays. The first start has to find the
    // moved drives, the second one begins from what the first left on them, and the volume is read
    // after each, into a file of its own.
    const test::QxrunRun moved = folder_.run_script(insertions(c.after) + "on\n"
                                                                          "status\n"
                                                                          "read 0 0 200 back\n"
                                                                          "off\n"
                                                                          "on\n"
                                                                          "status\n"
                                                                          "read 0 0 200 again\n",
                                                    {"--dir", "."});
    ASSERT_EQ(moved.status, 0) << moved.output;
    EXPECT_THAT(moved.lines(), shows_volume(0, c.level, c.members_after, c.spare_after)) << moved.output;
    // Looks through the output of the whole run, so neither of the two status tables may show a
    // degraded volume.
    EXPECT_THAT(moved.lines(), Not(Contains(HasSubstr("DEGRADED"))));
    // The 200 blocks are 12.5 strips of 16. On four drives in RAID 5 a row holds 48 blocks of
    // data, so they reach into a fifth row and touch all the members; members put together in the
    // wrong order would give other bytes.
    EXPECT_EQ(read_file(folder_.path() / "back"), read_file(folder_.path() / "data"));
    EXPECT_EQ(read_file(folder_.path() / "again"), read_file(folder_.path() / "data"));
}

// The cases go from two drives exchanged to bays that the array never used. The spare that changes
// places with a member matters most: the drive now in bay 1 is the spare and b is in bay 3, so the
// volume must be 0,3,2 with spare 1. Going by bays would take the spare for a member.
INSTANTIATE_TEST_SUITE_P(Permutations, QxrunMigrationShuffle,
                         testing::Values(shuffle_case{"Raid5TwoSwapped",
                                                      "5",
                                                      {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}},
                                                      false,
                                                      {{0, "a"}, {1, "d"}, {2, "c"}, {3, "b"}},
                                                      "0,3,2,1",
                                                      "-"},
                                         shuffle_case{"Raid5AllRotated",
                                                      "5",
                                                      {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}},
                                                      false,
                                                      {{0, "d"}, {1, "a"}, {2, "b"}, {3, "c"}},
                                                      "1,2,3,0",
                                                      "-"},
                                         shuffle_case{"Raid5IntoOtherBays",
                                                      "5",
                                                      {{0, "a"}, {1, "b"}, {2, "c"}},
                                                      false,
                                                      {{5, "a"}, {3, "b"}, {4, "c"}},
                                                      "5,3,4",
                                                      "-"},
                                         shuffle_case{"Raid5SpareMoved",
                                                      "5",
                                                      {{0, "a"}, {1, "b"}, {2, "c"}, {3, "s"}},
                                                      true,
                                                      {{0, "a"}, {1, "b"}, {2, "c"}, {5, "s"}},
                                                      "0,1,2",
                                                      "5"},
                                         shuffle_case{"Raid5SpareSwappedWithAMember",
                                                      "5",
                                                      {{0, "a"}, {1, "b"}, {2, "c"}, {3, "s"}},
                                                      true,
                                                      {{0, "a"}, {1, "s"}, {2, "c"}, {3, "b"}},
                                                      "0,3,2",
                                                      "1"},
                                         shuffle_case{"Raid10TwoSwapped",
                                                      "1",
                                                      {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}},
                                                      false,
                                                      {{0, "b"}, {1, "a"}, {2, "c"}, {3, "d"}},
                                                      "1,0,2,3",
                                                      "-"},
                                         shuffle_case{"Raid10AllRotated",
                                                      "1",
                                                      {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}},
                                                      false,
                                                      {{1, "a"}, {2, "b"}, {3, "c"}, {0, "d"}},
                                                      "1,2,3,0",
                                                      "-"},
                                         shuffle_case{"Raid10SpareMovedAndMembersRotated",
                                                      "1",
                                                      {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}, {4, "s"}},
                                                      true,
                                                      {{1, "a"}, {2, "b"}, {3, "c"}, {0, "d"}, {5, "s"}},
                                                      "1,2,3,0",
                                                      "5"}),
                         [](const testing::TestParamInfo<shuffle_case>& param_info) {
                             // GoogleTest takes only letters, digits and underscores here, and no
                             // name twice within the suite, which a new case has to keep to.
                             return std::string(param_info.param.name);
                         });

// The start after a move saves the image at the drives' new places. A cut at any of that save's drive writes leaves
// some drives with the new image and the others with the one from before the move; the next start still finds them all.
TEST(QxrunMigrationCut, APowerCutDuringTheSaveThatRecordsAMoveLosesNothing)
{
    // Each turn makes the array anew in a fresh folder, since the turn before has already recorded
    // the move on its drives and would leave no such save to cut.
    for (int write = 1; write <= 4; write++) {
        // The checks below are the same lines in each turn; this adds to a failure which write was
        // cut.
        SCOPED_TRACE("cut at drive write " + std::to_string(write));
        test::QxrunFolder folder;
        write_random_file(folder.path() / "data", 200 * 512, 31);
        const test::QxrunRun made = folder.run_script("insert 0 a blocks=70000\n"
                                                      "insert 1 b blocks=70000\n"
                                                      "insert 2 c blocks=70000\n"
                                                      "insert 3 s blocks=70000\n"
                                                      "on\n"
                                                      "create 0 5 0,1,2 spare=3 strip=16\n"
                                                      "write 0 0 data\n"
                                                      "off\n",
                                                      {"--dir", "."});
        ASSERT_EQ(made.status, 0) << made.output;

        // The commands go in as standard input, which goes on past an error, because the first
        // `on` is meant to fail. `cut` comes before it so that the writes of that start are
        // counted; the second `on` is the start after the power loss. The drives a, b and c move
        // from bays 0, 1 and 2 to 1, 2 and 0, and the spare from 3 to 5.
        const test::QxrunRun cut = folder.run({"--dir", "."}, "insert 0 c\n"
                                                              "insert 1 a\n"
                                                              "insert 2 b\n"
                                                              "insert 5 s\n"
                                                              "cut " +
                                                                  std::to_string(write) +
                                                                  "\n"
                                                                  "on\n"
                                                                  "on\n"
                                                                  "status\n"
                                                                  "read 0 0 200 back\n"
                                                                  "off\n"
                                                                  "on\n"
                                                                  "status\n"
                                                                  "read 0 0 200 again\n");
        // Proves that the cut took place. If the start made fewer drive writes than the count, the
        // rest would pass without having tested a cut.
        EXPECT_THAT(cut.lines(), Contains("error: power lost"));
        // As the input goes on past errors, a refused read has to be looked for in the output.
        EXPECT_THAT(cut.lines(), Not(Contains(StartsWith("error: a read"))));
        EXPECT_THAT(cut.lines(), shows_volume(0, "5", "1,2,0", "5")) << cut.output;
        EXPECT_EQ(read_file(folder.path() / "back"), read_file(folder.path() / "data"));
        EXPECT_EQ(read_file(folder.path() / "again"), read_file(folder.path() / "data"));
    }
}

// Two arrays made apart and then put into one machine. Both are made as unit 0, so one of them has
// to take another number when they meet; the two unit fields say which.
struct foreign_case {
    const char* name;
    const char* foreign_level;
    std::vector<std::pair<int, std::string>> foreign_made; // the bays on the machine where it was made
    const char* resident_level;
    std::vector<std::pair<int, std::string>> resident;
    // In the order of `foreign_made`, and in bays that `resident` does not use, since both sets
    // are inserted in the same run.
    std::vector<std::pair<int, std::string>> foreign_brought; // the bays it is put into
    int foreign_unit;                                         // as it comes up
    const char* foreign_members;
    int resident_unit;
    const char* resident_members;
};

// Keeps the order of the pairs and does not sort them, because `create` takes the list as the
// layout order.
std::string bay_list(const std::vector<std::pair<int, std::string>>& bays)
{
    std::string list;
    for (const auto& [bay, name] : bays)
        list += (list.empty() ? "" : ",") + std::to_string(bay);
    return list;
}

// One folder serves both machines, so the drives of the two arrays need different names: x, y, z
// for the foreign one and p, q, r, t for the resident one.
class QxrunMigrationForeign : public testing::TestWithParam<foreign_case> {
protected:
    test::QxrunFolder folder_;
};

// The copy on most drives decides which configuration is this machine's; the other one's volume is imported as the
// next free unit. Neither loses data, and both stay at the next start.
TEST_P(QxrunMigrationForeign, AnArrayFromAnotherMachineComesUpBesideTheResidentOne)
{
    const foreign_case& c = GetParam();
    // The files differ in length and seed, so a read that reaches the other array's volume cannot
    // pass for the right one.
    write_random_file(folder_.path() / "foreign_data", 200 * 512, 21);
    write_random_file(folder_.path() / "resident_data", 100 * 512, 22);
    const test::QxrunRun made_elsewhere =
        folder_.run_script(insertions(c.foreign_made, " blocks=70000") + "on\ncreate 0 " + c.foreign_level + " " +
                               bay_list(c.foreign_made) + " strip=16\nwrite 0 0 foreign_data\noff\n",
                           {"--dir", "."});
    ASSERT_EQ(made_elsewhere.status, 0) << made_elsewhere.output;
    // The foreign drives are not inserted here, so neither configuration knows of the other until
    // the joined run.
    const test::QxrunRun made_here =
        folder_.run_script(insertions(c.resident, " blocks=70000") + "on\ncreate 0 " + c.resident_level + " " +
                               bay_list(c.resident) + " strip=16\nwrite 0 0 resident_data\noff\n",
                           {"--dir", "."});
    ASSERT_EQ(made_here.status, 0) << made_here.output;

    const std::string foreign_unit = std::to_string(c.foreign_unit);
    const std::string resident_unit = std::to_string(c.resident_unit);
    // The resident drives return to their own bays and the foreign ones go to new bays. Each
    // volume is read under the unit number it is expected to come up with, once after the start
    // that joins them and once after the next.
    const test::QxrunRun joined = folder_.run_script(insertions(c.resident) + insertions(c.foreign_brought) +
                                                         "on\n"
                                                         "status\n"
                                                         "read " +
                                                         resident_unit +
                                                         " 0 100 resident_back\n"
                                                         "read " +
                                                         foreign_unit +
                                                         " 0 200 foreign_back\n"
                                                         "off\n"
                                                         "on\n"
                                                         "status\n"
                                                         "read " +
                                                         resident_unit +
                                                         " 0 100 resident_again\n"
                                                         "read " +
                                                         foreign_unit + " 0 200 foreign_again\n",
                                                     {"--dir", "."});
    // Covers the four reads and both starts, as the script would have stopped at an error in any
    // of them.
    ASSERT_EQ(joined.status, 0) << joined.output;
    EXPECT_THAT(joined.lines(), shows_volume(c.resident_unit, c.resident_level, c.resident_members, "-"))
        << joined.output;
    EXPECT_THAT(joined.lines(), shows_volume(c.foreign_unit, c.foreign_level, c.foreign_members, "-"));
    EXPECT_EQ(read_file(folder_.path() / "resident_back"), read_file(folder_.path() / "resident_data"));
    EXPECT_EQ(read_file(folder_.path() / "resident_again"), read_file(folder_.path() / "resident_data"));
    EXPECT_EQ(read_file(folder_.path() / "foreign_back"), read_file(folder_.path() / "foreign_data"));
    EXPECT_EQ(read_file(folder_.path() / "foreign_again"), read_file(folder_.path() / "foreign_data"));
}

// The two cases differ in which side has more drives. Four resident drives against two keep unit
// 0, and the foreign pair becomes unit 1. Three foreign drives against two take unit 0, and the
// resident pair becomes unit 1 although it never left its bays.
INSTANTIATE_TEST_SUITE_P(Arrays, QxrunMigrationForeign,
                         testing::Values(foreign_case{"Raid1IntoARaid5Machine",
                                                      "1",
                                                      {{0, "x"}, {1, "y"}},
                                                      "5",
                                                      {{0, "p"}, {1, "q"}, {2, "r"}, {3, "t"}},
                                                      {{5, "x"}, {4, "y"}},
                                                      1,
                                                      "5,4",
                                                      0,
                                                      "0,1,2,3"},
                                         foreign_case{"Raid5OnMoreDrivesThanTheResidentRaid1",
                                                      "5",
                                                      {{0, "x"}, {1, "y"}, {2, "z"}},
                                                      "1",
                                                      {{0, "p"}, {1, "q"}},
                                                      {{4, "x"}, {2, "y"}, {3, "z"}},
                                                      0,
                                                      "4,2,3",
                                                      1,
                                                      "0,1"}),
                         [](const testing::TestParamInfo<foreign_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

} // namespace
