// The host's pause of the background task, through the management tools' pass-through, on the SATA board.
#include "sim/machine/management.h"
#include "tests/support/machine_fixture.h"
#include "wire/bmic.h"

namespace {

using namespace std::chrono_literals;

// Each test sends a suspend and then a resume, and judges the controller by the text on its serial
// output as well as by the command status. The block number sent with the suspend selects whether
// hot-plug events are stopped too, and the resume's expected output depends on that earlier
// choice.
class BackgroundPause : public test::MachineTest {
protected:
    // A no-data BMIC command to the controller; the block travels in the CDB.
    sim::PassthruAnswer send_bmic(u8 opcode, u32 block)
    {
        sim::PassthruAnswer answer;
        EXPECT_DONE(machine_.run([&] {
            sim::Management management(machine_.kernel());
            // The block goes in big-endian at bytes 2 to 5, with the opcode at byte 6: block 1
            // becomes 0, 0, 0, 1.
            answer = management.passthru({.cdb = {SCSI_BMIC_DATA_OUT, 0, u8(block >> 24), u8(block >> 16),
                                                  u8(block >> 8), u8(block), opcode, 0, 0, 0}});
        }));
        return answer;
    }

    static size_t count(const std::string& text, const std::string& part)
    {
        size_t found = 0;
        // The search restarts one character past each match, so overlapping matches count too.
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            found++;
        return found;
    }
};

TEST_F(BackgroundPause, ResumingAfterHotPlugEventsWereStoppedFindsTheDrivesAnew)
{
    machine_.insert(0, "a");
    machine_.insert(4, "b");
    ASSERT_DONE(machine_.on());
    ASSERT_DONE(machine_.wait(5s));

    const sim::PassthruAnswer suspended = send_bmic(BMIC_BKGND_DISABLE, 1);
    ASSERT_EQ(suspended.error, 0);
    EXPECT_EQ(suspended.command_status, CISS_SUCCESS);
    EXPECT_NE(machine_.serial_output().find("host background disk suspend (disable_hot_plug=1)"), std::string::npos);
    // Output accumulates, so only a rise above this count shows a new discovery.
    const size_t scans_before = count(machine_.serial_output(), "Discovered Devices");

    const sim::PassthruAnswer resumed = send_bmic(BMIC_BKGND_ENABLE, 0);
    ASSERT_EQ(resumed.error, 0);
    EXPECT_EQ(resumed.command_status, CISS_SUCCESS);
    const std::string output = machine_.serial_output();
    // The resume was sent with block 0, so the 1 reported here comes from the suspend.
    EXPECT_NE(output.find("host_background_resume (disable_hot_plug=1, sep_scan=0)"), std::string::npos);
    const size_t rescan = output.find("calling PAL_API_ScanDevice()");
    ASSERT_NE(rescan, std::string::npos);
    EXPECT_GT(count(output, "Discovered Devices"), scans_before);
    // Cutting the text at the scan call keeps drive lines printed earlier from satisfying the
    // checks below.
    const std::string found = output.substr(rescan);
    EXPECT_NE(found.find("D000 p0"), std::string::npos);
    EXPECT_NE(found.find("D004 p0"), std::string::npos);

    ASSERT_DONE(machine_.wait(5s));
    EXPECT_DONE(machine_.off());
}

TEST_F(BackgroundPause, APlainPauseResumesWithoutARescan)
{
    machine_.insert(1, "a");
    ASSERT_DONE(machine_.on());
    EXPECT_EQ(send_bmic(BMIC_BKGND_DISABLE, 0).command_status, CISS_SUCCESS);
    EXPECT_EQ(send_bmic(BMIC_BKGND_ENABLE, 0).command_status, CISS_SUCCESS);
    const std::string output = machine_.serial_output();
    EXPECT_NE(output.find("host background disk suspend (disable_hot_plug=0)"), std::string::npos);
    EXPECT_NE(output.find("host_background_resume (disable_hot_plug=0, sep_scan=0)"), std::string::npos);
    // This covers the whole output since power-on, so start-up must not print the line either.
    EXPECT_EQ(output.find("calling PAL_API_ScanDevice()"), std::string::npos);
    EXPECT_DONE(machine_.off());
}

} // namespace
