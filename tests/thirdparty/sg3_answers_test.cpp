// What the controller answers over SCSI for a volume, decoded by sg3-utils: sg_inq and sg_vpd read its INQUIRY data
// and VPD pages, sg_decode_sense its sense data. They must find what we meant, where we meant it, and no fault in how
// it is laid out.
#include "tests/support/programs.h"
#include "tests/support/volume_machine.h"

#include <gmock/gmock.h>

#include <iomanip>
#include <sstream>

namespace {

using testing::HasSubstr;
using testing::Not;

// Builds a small volume, sends it raw SCSI commands through the host adapter, and hands the bytes
// that come back to sg3-utils programs, whose printed text is matched. make_volume() comes first
// in a test: it inserts the drives, switches the machine on and creates the unit that ask()
// addresses. ask() fetches an answer, vpd_page() builds on it for INQUIRY pages, and decode()
// passes the bytes to a program through a hex file in the scratch folder. One test follows good
// answers, the other the sense data of commands that must fail.
constexpr u8 UNIT = 3;
// In blocks. The block limits page must show 16 as its granularity and 2 x 16 = 32 as its optimal
// length; those texts are written out below, so they change together with this value.
constexpr u16 STRIP = 16;
constexpr u8 CHECK_CONDITION = 0x02;

// `data` holds only the bytes that were transferred. `sense` is the whole sense buffer whether or
// not the command failed, so its size does not tell if sense data came.
struct ScsiAnswer {
    u32 result = 0;
    std::vector<u8> data;
    std::vector<u8> sense;
};

// What sg3-utils say when a length or a field does not fit what they read.
void expect_clean_decoding(const test::ToolRun& run, const std::string& what)
{
    EXPECT_EQ(run.status, 0) << what << ":\n" << run.output;
    // The exit status is not enough, so the text is searched too. The match is a case-sensitive
    // substring, and a harmless line that contains one of these words would fail it as well.
    for (const char* complaint : {"runcat", "too short", "short", "bad", "Bad", "error", "Error", "unable"})
        EXPECT_THAT(run.output, Not(HasSubstr(complaint))) << what << ":\n" << run.output;
}

std::string hex_of(std::span<const u8> bytes)
{
    std::ostringstream text;
    // The width lasts for one number only and is set again for each byte. Without the conversion
    // to unsigned, a u8 would be written as a character. The byte 0x0A becomes "0a".
    for (u8 byte : bytes)
        text << std::hex << std::setw(2) << std::setfill('0') << unsigned{byte};
    return text.str();
}

class Sg3Answers : public test::VolumeMachineTest {
protected:
    // A RAID 0 volume over two solid-state drives.
    void make_volume()
    {
        // The drives go in before the power comes on. They are solid-state because the page B1
        // check expects a medium that does not rotate.
        for (u8 bay : {0, 1})
            machine_.insert(bay, "ssd" + std::to_string(bay),
                            {.blocks = 4096 + test::METADATA_BLOCKS, .solid_state = true});
        ASSERT_DONE(machine_.on());
        ASSERT_TRUE(create({.unit = UNIT, .level = FT_RAID0, .members = {0, 1}, .strip = STRIP}));
    }

    // `length` is the size of the host's buffer, apart from any allocation length inside the CDB;
    // the two may differ, as in the failing INQUIRY below.
    ScsiAnswer ask(std::vector<u8> cdb, u32 length)
    {
        ScsiAnswer answer;
        EXPECT_DONE(machine_.run([&] {
            sim::HostBuffer buffer(length);
            sim::ScsiRequest request;
            request.address = {.channel = 0, .id = 0, .lun = UNIT};
            request.buffer = &buffer;
            request.direction = DMA_FROM_DEVICE;
            request.set_cdb(cdb);
            machine_.kernel().scsi().host()->execute(request);
            answer.result = request.result;
            answer.data = buffer.contents();
            // resid counts the bytes that were not transferred: a buffer of 96 with a resid of 60
            // leaves 36. Without the cut, a decoder would take the unused rest of the buffer for
            // part of the answer.
            answer.data.resize(length - request.resid);
            answer.sense.assign(std::begin(request.sense_buffer), std::end(request.sense_buffer));
        }));
        return answer;
    }

    std::vector<u8> vpd_page(u8 page)
    {
        // The 0x01 asks for the page named in the next byte instead of the standard data. The
        // allocation length of 255 matches the buffer.
        const ScsiAnswer answer = ask({0x12, 0x01, page, 0, 255, 0}, 255);
        EXPECT_EQ(answer.result, 0u) << "page " << unsigned{page};
        return answer.data;
    }

    // `option` names the file, as in --inhex=.
    test::ToolRun decode(const std::string& program, const std::string& option, std::span<const u8> bytes)
    {
        // Each call uses this same file, so an answer is there only until the next call; what the
        // program printed stays in the returned ToolRun.
        const std::filesystem::path file = scratch_.path() / "answer.hex";
        test::write_hex_file(file, bytes);
        return test::run_tool(program + " " + option + file.string());
    }

    test::ScratchFolder scratch_;
};

TEST_F(Sg3Answers, SgInqAndSgVpdReadTheInquiryDataAndEveryPageOfAVolume)
{
    REQUIRE_PROGRAM("sg_inq");
    REQUIRE_PROGRAM("sg_vpd");
    make_volume();

    const ScsiAnswer standard = ask({0x12, 0, 0, 0, 96, 0}, 96);
    ASSERT_EQ(standard.result, 0u);
    // The revision is cut from bytes 32 to 35 below, which needs all 36.
    ASSERT_GE(standard.data.size(), 36u);
    const test::ToolRun inquiry = decode("sg_inq", "--inhex=", standard.data);
    expect_clean_decoding(inquiry, "standard INQUIRY");
    EXPECT_THAT(inquiry.output, HasSubstr("Peripheral device type: disk"));
    EXPECT_THAT(inquiry.output, HasSubstr("Vendor identification: QX"));
    EXPECT_THAT(inquiry.output, HasSubstr("Product identification: LOGICAL VOLUME"));
    // Taken from the raw answer, so the test checks where the revision lies and does not depend on
    // its value.
    const std::string revision(standard.data.begin() + 32, standard.data.begin() + 36);
    EXPECT_THAT(inquiry.output, HasSubstr("Product revision level: " + revision));

    // The supported pages, in the order given, and each of them readable.
    const test::ToolRun supported = decode("sg_vpd", "--inhex=", vpd_page(0x00));
    expect_clean_decoding(supported, "VPD 00");
    // Each search starts where the last page was found, so a page listed too early is missed.
    // After a miss the place stays, and the remaining pages are still looked for.
    size_t at = 0;
    for (const char* page : {"Supported VPD pages [sv]", "Unit serial number [sn]", "Device identification [di]",
                             "Block limits (SBC) [bl]", "Block device characteristics (SBC) [bdc]", "0xc1", "0xc2"}) {
        const size_t found = supported.output.find(page, at);
        EXPECT_NE(found, std::string::npos) << page << " after offset " << at << " in:\n" << supported.output;
        at = found == std::string::npos ? at : found;
    }

    expect_clean_decoding(decode("sg_vpd", "--inhex=", vpd_page(0x80)), "VPD 80");

    // The volume's identifier where the designator header says, and its unit number beside it.
    const std::vector<u8> identification = vpd_page(0x83);
    // A page header of 4 bytes, a designator header of 4 with 16 bytes of identifier, then another
    // header of 4 with the 4 bytes of the unit number: 4 + 4 + 16 + 4 + 4 = 32. The identifier
    // therefore starts at byte 8.
    ASSERT_EQ(identification.size(), 32u);
    const test::ToolRun designators = decode("sg_vpd", "--inhex=", identification);
    expect_clean_decoding(designators, "VPD 83");
    EXPECT_THAT(designators.output, HasSubstr("designator type: NAA,  code set: Binary"));
    EXPECT_THAT(designators.output, HasSubstr("0x" + hex_of(std::span(identification).subspan(8, 16))));
    EXPECT_THAT(designators.output, HasSubstr("designator type: vendor specific [0x0],  code set: Binary"));
    // UNIT, 3, in four bytes with the lowest first.
    EXPECT_THAT(designators.output, HasSubstr("03 00 00 00"));

    // A strip of each of the two members makes a row.
    const test::ToolRun limits = decode("sg_vpd", "--inhex=", vpd_page(0xB0));
    expect_clean_decoding(limits, "VPD B0");
    EXPECT_THAT(limits.output, HasSubstr("Optimal transfer length granularity: 16 blocks"));
    EXPECT_THAT(limits.output, HasSubstr("Maximum transfer length: 65535 blocks"));
    EXPECT_THAT(limits.output, HasSubstr("Optimal transfer length: 32 blocks"));

    const test::ToolRun characteristics = decode("sg_vpd", "--inhex=", vpd_page(0xB1));
    expect_clean_decoding(characteristics, "VPD B1");
    EXPECT_THAT(characteristics.output, HasSubstr("Non-rotating medium"));

    // The maker's own pages: sg_vpd knows them only as far as their headers go.
    for (u8 page : {0xC1, 0xC2})
        EXPECT_EQ(decode("sg_vpd", "--inhex=", vpd_page(page)).status, 0) << "VPD " << std::hex << unsigned{page};
    ASSERT_DONE(machine_.off());
}

// `key` and `additional` are the words that sg_decode_sense prints after its labels; `name` serves
// only the failure messages.
struct SenseCase {
    const char* name;
    std::vector<u8> cdb;
    const char* key;
    const char* additional;
};

TEST_F(Sg3Answers, SgDecodeSenseReadsWhyACommandFailed)
{
    REQUIRE_PROGRAM("sg_decode_sense");
    make_volume();
    u64 offset = 0;
    with_tools([&](sim::Management& tools) {
        // The place on each member where the volume's data starts. If the controller reports no
        // configuration, the empty record makes it 0.
        offset = tools.sense_config(UNIT).value_or(config_buffer{}).offset_to_data_u64;
    });
    // Volume block 4 is on the first member, in its first strip.
    machine_.disk_in(0)->spoil(offset + 4);

    // Page 0x81 is not among the supported pages. The second command reads block 0x10000000, or
    // 268435456, while two drives of 4096 blocks hold at most 8192. The third reads block 4, the
    // one just spoiled.
    const SenseCase cases[] = {
        {"a page that is not there", {0x12, 0x01, 0x81, 0, 255, 0}, "Illegal Request", "Invalid field in cdb"},
        {"a block beyond the end",
         {0x28, 0, 0x10, 0, 0, 0, 0, 0, 1, 0},
         "Illegal Request",
         "Logical block address out of range"},
        {"an unreadable block", {0x28, 0, 0, 0, 0, 4, 0, 0, 1, 0}, "Medium Error", "Unrecovered read error"},
    };
    for (const SenseCase& sense : cases) {
        const ScsiAnswer answer = ask(sense.cdb, 512);
        // The SCSI status is the low byte of the result; the bytes above it carry other codes and
        // are masked off.
        EXPECT_EQ(answer.result & 0xFF, CHECK_CONDITION) << sense.name;
        const test::ToolRun decoded = decode("sg_decode_sense", "--file=", answer.sense);
        EXPECT_EQ(decoded.status, 0) << sense.name << ":\n" << decoded.output;
        EXPECT_THAT(decoded.output, HasSubstr("Fixed format, current;")) << sense.name;
        EXPECT_THAT(decoded.output, HasSubstr(std::string("Sense key: ") + sense.key)) << sense.name;
        EXPECT_THAT(decoded.output, HasSubstr(std::string("Additional sense: ") + sense.additional)) << sense.name;
    }
    ASSERT_DONE(machine_.off());
}

} // namespace
