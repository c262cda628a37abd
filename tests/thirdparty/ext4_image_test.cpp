// A file system that mke2fs made, written through a RAID 5 volume and read back after a restart, whole and without a
// member, must pass e2fsck: a program that knows nothing of us checks every block that it cares about.
#include "tests/support/programs.h"
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

#include <fstream>

namespace {

using testing::HasSubstr;

constexpr u64 DRIVE_DATA_BLOCKS = 8192;
constexpr u32 IMAGE_MIB = 6;

test::Bytes read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::span<const u8> bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class Ext4Image : public test::VolumeMachineTest {
protected:
    // An image with a few files and folders in it, one of them large enough to need blocks on every member.
    std::filesystem::path make_image()
    {
        const std::filesystem::path tree = scratch_.path() / "tree";
        std::filesystem::create_directories(tree / "docs" / "deep");
        write_file(tree / "hello.txt", std::span(reinterpret_cast<const u8*>("hello, volume\n"), 14));
        write_file(tree / "docs" / "random.bin", random_bytes(1 << 20));
        write_file(tree / "docs" / "deep" / "small.bin", random_bytes(3000));
        std::filesystem::path image = scratch_.path() / "ext4.img";
        const test::ToolRun made = test::run_tool("mkfs.ext4 -F -q -d " + tree.string() + " " + image.string() + " " +
                                                  std::to_string(IMAGE_MIB) + "M");
        EXPECT_EQ(made.status, 0) << made.output;
        return image;
    }

    // Reads the image back from the volume into a file of that name, and has e2fsck and debugfs look at it.
    void expect_image_back(const test::Bytes& written, const std::string& name)
    {
        test::Bytes back(written.size());
        const std::optional<sim::BlockFailure> failure = read(0, 0, back);
        ASSERT_FALSE(failure) << name << ": " << sim::describe(*failure);
        const std::filesystem::path copy = scratch_.path() / name;
        write_file(copy, back);
        const test::ToolRun check = test::run_tool("e2fsck -fn " + copy.string());
        EXPECT_EQ(check.status, 0) << name << ":\n" << check.output;
        EXPECT_TRUE(back == written) << name << " differs from the image written";
        const test::ToolRun hello = test::run_tool("debugfs -R 'cat /hello.txt' " + copy.string());
        EXPECT_THAT(hello.output, HasSubstr("hello, volume")) << name;
        const test::ToolRun small = test::run_tool("debugfs -R 'stat /docs/deep/small.bin' " + copy.string());
        EXPECT_THAT(small.output, HasSubstr("Size: 3000")) << name;
    }

    test::ScratchFolder scratch_;
};

TEST_F(Ext4Image, WrittenThroughARaid5VolumeAndReadBackPassesE2fsck)
{
    REQUIRE_PROGRAM("mkfs.ext4");
    REQUIRE_PROGRAM("e2fsck");
    REQUIRE_PROGRAM("debugfs");
    const std::filesystem::path image = make_image();
    const test::Bytes written = read_file(image);
    ASSERT_EQ(written.size(), u64{IMAGE_MIB} << 20);
    // The image checks out before it goes anywhere, so that a failure below is the volume's.
    const test::ToolRun before = test::run_tool("e2fsck -fn " + image.string());
    ASSERT_EQ(before.status, 0) << before.output;

    insert_drives({0, 1, 2}, DRIVE_DATA_BLOCKS);
    ASSERT_DONE(machine_.on());
    ASSERT_TRUE(create({.unit = 0, .level = FT_RAID5, .members = {0, 1, 2}, .strip = 16}));
    ASSERT_GE(volume_blocks(0) * SCSI_BLOCK_SIZE, written.size());
    const std::optional<sim::BlockFailure> write_failure = write(0, 0, written);
    ASSERT_FALSE(write_failure) << sim::describe(*write_failure);

    ASSERT_DONE(machine_.off());
    ASSERT_DONE(machine_.on());
    expect_image_back(written, "back.img");
    // Without a member, its part comes from the others.
    machine_.pull(1);
    expect_image_back(written, "degraded.img");
    ASSERT_DONE(machine_.off());
}

} // namespace
