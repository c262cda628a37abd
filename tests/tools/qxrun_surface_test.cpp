// Surface analysis as a user of qxrun sees it, on the drive images: a new RAID 5 volume's parity is written over
// drives that held other data, a parity byte flipped while the machine is off is found and mended by the scan, and a
// byte flipped in one copy of a two-way mirror is reported and left as it is.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

#include <cstdint>
#include <random>

namespace {

using testing::HasSubstr;

constexpr size_t BLOCK = 512;
constexpr size_t DRIVE_BLOCKS = 65536 + 2048; // the metadata keeps 65536 blocks at the end
constexpr size_t DATA_BLOCKS = 2048;          // on each member, from block 0
constexpr size_t STRIP = 16 * BLOCK;
constexpr size_t ROWS = DATA_BLOCKS * BLOCK / STRIP;

// The offset of the SENSE_SURFACE reply's status of unit 0 in its array for all units.
constexpr size_t EXTENDED_STATUS_OF_UNIT_0 = 1442;
constexpr std::uint8_t STATUS_INIT_COMPLETE = 0x01;
constexpr std::uint8_t STATUS_INCONSISTENCY_FOUND = 0x02;

using Image = std::vector<std::uint8_t>;

std::string random_bytes(size_t size, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

using test::qxrun_detail::read_file;

class QxrunSurface : public testing::Test {
protected:
    std::filesystem::path image_path(const std::string& name) const
    {
        return folder_.path() / "images" / (name + ".img");
    }

    // Drives that held other data before: random bytes over the whole data area.
    void make_used_drives(const std::vector<std::string>& names)
    {
        std::filesystem::create_directories(folder_.path() / "images");
        std::uint32_t seed = 1;
        for (const std::string& name : names) {
            test::qxrun_detail::write_file(image_path(name), random_bytes(DATA_BLOCKS * BLOCK, seed++));
            std::filesystem::resize_file(image_path(name), DRIVE_BLOCKS * BLOCK);
        }
    }

    Image data_area(const std::string& name) const
    {
        const std::string bytes = read_file(image_path(name));
        return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(DATA_BLOCKS * BLOCK)};
    }

    void flip(const std::string& name, size_t offset) const
    {
        std::fstream file(image_path(name), std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(static_cast<std::streamoff>(offset));
        const auto byte = static_cast<char>(file.get() ^ 0x5A);
        file.seekp(static_cast<std::streamoff>(offset));
        file.put(byte);
    }

    test::QxrunRun run(const std::string& script) const { return folder_.run_script(script, {"--dir", "images"}); }

    test::QxrunFolder folder_;
};

std::string inserted(const std::vector<std::string>& names)
{
    std::string lines;
    for (size_t bay = 0; bay < names.size(); bay++)
        lines += "insert " + std::to_string(bay) + " " + names[bay] + " blocks=" + std::to_string(DRIVE_BLOCKS) + "\n";
    return lines;
}

// The rows of three members whose strips do not XOR to zero.
std::vector<size_t> inconsistent_rows(const std::array<Image, 3>& members)
{
    std::vector<size_t> rows;
    for (size_t row = 0; row < ROWS; row++) {
        for (size_t at = row * STRIP; at < (row + 1) * STRIP; at++) {
            if ((members[0][at] ^ members[1][at] ^ members[2][at]) != 0) {
                rows.push_back(row);
                break;
            }
        }
    }
    return rows;
}

// The member whose strip of the row is none of the row's two data strips, as the host wrote them.
size_t parity_member(const std::array<Image, 3>& members, const std::string& data, size_t row)
{
    std::vector<size_t> found;
    for (size_t member = 0; member < members.size(); member++) {
        const std::string strip(members[member].begin() + static_cast<std::ptrdiff_t>(row * STRIP),
                                members[member].begin() + static_cast<std::ptrdiff_t>((row + 1) * STRIP));
        if (strip != data.substr(2 * row * STRIP, STRIP) && strip != data.substr((2 * row + 1) * STRIP, STRIP))
            found.push_back(member);
    }
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? 0 : found.front();
}

TEST_F(QxrunSurface, TheScanWritesTheParityOfANewVolumeAndMendsAFlippedParityByte)
{
    const std::vector<std::string> names = {"a", "b", "c"};
    make_used_drives(names);
    const std::string data = random_bytes(512 * BLOCK, 9);
    test::qxrun_detail::write_file(folder_.path() / "data", data);

    const test::QxrunRun made = run(inserted(names) + "on\ncreate 0 5 0,1,2 strip=16\nwrite 0 0 data\nwait 60\noff\n");
    ASSERT_EQ(made.status, 0) << made.output;
    std::array<Image, 3> members = {data_area("a"), data_area("b"), data_area("c")};
    // Also the rows that the host never wrote, which held the drives' old bytes.
    EXPECT_THAT(inconsistent_rows(members), testing::IsEmpty());

    constexpr size_t ROW = 5; // its data: host blocks 160 to 191
    const size_t parity = parity_member(members, data, ROW);
    const size_t flipped = ROW * STRIP + 3 * BLOCK + 5;
    flip(names[parity], flipped);
    ASSERT_EQ(inconsistent_rows({data_area("a"), data_area("b"), data_area("c")}), std::vector<size_t>{ROW});

    const test::QxrunRun scanned =
        run(inserted(names) + "on\nproc enable serial output buffer\nwait 60\nlog\nread 0 0 512 back\noff\n");
    ASSERT_EQ(scanned.status, 0) << scanned.output;
    EXPECT_THAT(scanned.output, HasSubstr("ALERT: Inconsistent parity, U00 LBA=0xA0 count=0x20"));
    EXPECT_THAT(scanned.output, HasSubstr("ALERT: Parity inconsistency repaired, U00 LBA=0xA0 count=0x20"));
    // The parity is what it was before the flip, and nothing else changed.
    EXPECT_EQ(data_area("a"), members[0]);
    EXPECT_EQ(data_area("b"), members[1]);
    EXPECT_EQ(data_area("c"), members[2]);
    EXPECT_EQ(read_file(folder_.path() / "back"), data);
}

TEST_F(QxrunSurface, AMismatchOfATwoWayMirrorIsReportedAndNotRepaired)
{
    const std::vector<std::string> names = {"a", "b"};
    make_used_drives(names);
    test::qxrun_detail::write_file(folder_.path() / "data", random_bytes(64 * BLOCK, 9));

    const test::QxrunRun made = run(inserted(names) + "on\ncreate 0 1 0,1 strip=16\nwrite 0 0 data\nwait 60\noff\n");
    ASSERT_EQ(made.status, 0) << made.output;
    // The initialisation made the copies alike, also where the host never wrote.
    ASSERT_EQ(data_area("a"), data_area("b"));

    const size_t flipped = 40 * BLOCK + 7;
    flip("b", flipped);
    const test::QxrunRun scanned =
        run(inserted(names) + "on\nwait 60\npassthru 0000000000000000 260000000000700E2200 in=3618\noff\n");
    ASSERT_EQ(scanned.status, 0) << scanned.output;

    const size_t at = scanned.output.find("data=", scanned.output.find("ok status=0"));
    ASSERT_NE(at, std::string::npos) << scanned.output;
    const std::string status_hex = scanned.output.substr(at + 5 + 2 * EXTENDED_STATUS_OF_UNIT_0, 2);
    const auto status = static_cast<std::uint8_t>(std::stoul(status_hex, nullptr, 16));
    EXPECT_EQ(status & (STATUS_INIT_COMPLETE | STATUS_INCONSISTENCY_FOUND),
              STATUS_INIT_COMPLETE | STATUS_INCONSISTENCY_FOUND);
    // With two copies there is no telling which is right: both stay as they are.
    const Image a = data_area("a");
    const Image b = data_area("b");
    EXPECT_EQ(a[flipped], static_cast<std::uint8_t>(b[flipped] ^ 0x5A));
}

} // namespace
