// What the SAS adapter's own faults cost a volume, through qxrun: a refused event registration at an adapter reset, a
// firmware whose configuration pages are far longer met at a fresh start, and a reply whose Function byte comes
// damaged. None of them loses a drive or a write, and each is said in the controller's serial output.
#include "tests/tools/qxrun_support.h"

#include <gmock/gmock.h>

#include <random>

namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::Not;

using test::qxrun_detail::read_file;
using test::qxrun_detail::write_file;

constexpr unsigned DATA_BLOCKS = 64;

// A folder with data.bin, DATA_BLOCKS blocks of noise.
class AdapterFaults : public testing::Test {
protected:
    AdapterFaults()
    {
        std::mt19937 random(29);
        data_.resize(DATA_BLOCKS * 512);
        for (char& c : data_)
            c = static_cast<char>(random());
        write_file(folder_.path() / "data.bin", data_);
    }

    bool reads_back(const char* name) const { return read_file(folder_.path() / name) == data_; }

    test::QxrunFolder folder_;
    std::string data_;
};

struct refusal_case {
    const char* name;
    const char* status;
    const char* drives; // the words of `insert`: SAS drives, or SATA drives behind the adapter
    const char* reset;  // the adapter's own, or the controller's reset command, which takes the adapter back
};

constexpr const char* ADAPTER_RESET = "adapter reset\n";
constexpr const char* CONTROLLER_RESET = "passthru 0000000000000000 27000000000040000000\n"; // BMIC RESET CONTROLLER

void PrintTo(const refusal_case& c, std::ostream* out)
{
    *out << c.name;
}

class RefusedEventRegistration : public AdapterFaults, public testing::WithParamInterface<refusal_case> {};

INSTANTIATE_TEST_SUITE_P(Statuses, RefusedEventRegistration,
                         testing::Values(refusal_case{"invalid_function_sas", "0001", "sas", ADAPTER_RESET},
                                         refusal_case{"busy_sas", "0002", "sas", ADAPTER_RESET},
                                         refusal_case{"internal_error_sas", "0004", "sas", ADAPTER_RESET},
                                         refusal_case{"busy_sata", "0002", "", ADAPTER_RESET},
                                         refusal_case{"busy_sas_controller_reset", "0002", "sas", CONTROLLER_RESET}),
                         [](const testing::TestParamInfo<refusal_case>& param) { return param.param.name; });

// One EVENT_NOTIFICATION refused as the adapter is taken back after its own reset or the controller's: the
// registration is tried again with the IOC reset once more, as a refused PORT_ENABLE is, and the drives that it then
// announces stay members. The volume stays OK through another reset and a restart, and holds its data.
TEST_P(RefusedEventRegistration, LosesNoDriveOfTheVolume)
{
    const refusal_case& c = GetParam();
    const test::QxrunRun run = folder_.run_script(test::insert_drives({0, 1, 2, 3}, c.drives) +
                                                      "on\n"
                                                      "create 0 5 0,1,2,3 strip=16\n"
                                                      "write 0 0 data.bin\n"
                                                      "adapter refuse 07 " +
                                                      std::string(c.status) + " 1\n" + c.reset +
                                                      "wait 30\n"
                                                      "status 0\n"
                                                      "read 0 0 64 a.bin\n"
                                                      "serial\n"
                                                      "adapter reset\n"
                                                      "wait 30\n"
                                                      "off\n"
                                                      "on\n"
                                                      "status 0\n"
                                                      "read 0 0 64 b.bin\n"
                                                      "serial\n",
                                                  {"--board", "sas"});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
    unsigned ok = 0;
    for (const test::QxrunAnswer& answer : answers)
        ok += answer.closing == "ok state=OK" ? 1 : 0;
    EXPECT_EQ(ok, 2u) << run.output;
    EXPECT_THAT(run.output, HasSubstr("PAL Shim: EnableEvents refused - IOCStatus 0x" +
                                      std::to_string(std::stoi(c.status, 0, 16))));
    EXPECT_THAT(run.output, Not(HasSubstr("Fail device")));
    EXPECT_TRUE(reads_back("a.bin"));
    EXPECT_TRUE(reads_back("b.bin"));
}

// An IOC_INIT refused as the controller's reset command takes the adapter back: the IOC announces nothing, so the
// devices are not checked against what it announced; the watchdog's recovery takes it back and maps them. No drive is
// counted as one that left, and the volume stays OK with its data.
TEST_F(AdapterFaults, ARefusedIocInitAtTheControllersResetLosesNoDrive)
{
    const test::QxrunRun run = folder_.run_script(test::insert_drives({0, 1, 2, 3}, "sas") +
                                                      "on\n"
                                                      "create 0 5 0,1,2,3 strip=16\n"
                                                      "write 0 0 data.bin\n"
                                                      "adapter refuse 02 0002 1\n" +
                                                      CONTROLLER_RESET +
                                                      "wait 30\n"
                                                      "status 0\n"
                                                      "read 0 0 64 a.bin\n"
                                                      "serial\n",
                                                  {"--board", "sas"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.lines(), Contains("ok state=OK")) << run.output;
    EXPECT_THAT(run.output, HasSubstr("PAL Shim: IOCInit failed"));
    EXPECT_THAT(run.output, Not(HasSubstr("Fail device")));
    EXPECT_TRUE(reads_back("a.bin"));
}

// A firmware whose pages are 100 or more dwords longer, met at a fresh start: each kept page is read as far as its
// buffer holds, which says so, and the drives and the volume are found as before.
TEST_F(AdapterFaults, PagesFarLongerAtAFreshStartAreReadAsFarAsTheyFit)
{
    for (const char* dwords : {"100", "255"}) {
        const test::QxrunRun run = folder_.run_script(test::insert_drives({0, 1}, "sas") +
                                                          "on\n"
                                                          "create 0 1 0,1\n"
                                                          "write 0 0 data.bin\n"
                                                          "adapter longer " +
                                                          std::string(dwords) +
                                                          "\n"
                                                          "off\n"
                                                          "on\n"
                                                          "status 0\n"
                                                          "read 0 0 64 a.bin\n"
                                                          "off\n"
                                                          "on\n"
                                                          "status 0\n"
                                                          "serial\n",
                                                      {"--board", "sas"});
        ASSERT_EQ(run.status, 0) << dwords << run.output;
        const std::vector<test::QxrunAnswer> answers = test::answers_of(run);
        unsigned ok = 0;
        for (const test::QxrunAnswer& answer : answers)
            ok += answer.closing == "ok state=OK" ? 1 : 0;
        EXPECT_EQ(ok, 2u) << dwords << run.output;
        const unsigned device_page0 = 56 + 4 * static_cast<unsigned>(std::stoi(dwords));
        EXPECT_THAT(run.output, HasSubstr("PAL Shim: config page 0x12/0x00 of " + std::to_string(device_page0) +
                                          " bytes is longer than its 56-byte buffer; reading what fits"))
            << dwords;
        EXPECT_TRUE(reads_back("a.bin")) << dwords;
    }
}

struct garble_case {
    const char* name;
    const char* as;
};

void PrintTo(const garble_case& c, std::ostream* out)
{
    *out << c.name;
}

class GarbledReply : public AdapterFaults, public testing::WithParamInterface<garble_case> {};

INSTANTIATE_TEST_SUITE_P(Functions, GarbledReply,
                         testing::Values(garble_case{"unknown", "80"}, garble_case{"event_notification", "07"},
                                         garble_case{"task_management", "01"}, garble_case{"config", "04"}),
                         [](const testing::TestParamInfo<garble_case>& param) { return param.param.name; });

// The reply of a mirror's read, which its drive aborted, comes with another Function in its header: the read ends as
// one the adapter lost and is sent again, so the host reads its data and the controller goes on; the volume stays OK.
TEST_P(GarbledReply, EndsTheRequestForItsRetry)
{
    const test::QxrunRun run = folder_.run_script(test::insert_drives({0, 1}, "sas") +
                                                      "on\n"
                                                      "create 0 1 0,1 strip=16\n"
                                                      "write 0 0 data.bin\n"
                                                      "fail 0 0b 4703\n"
                                                      "fail 1 0b 4703\n"
                                                      "adapter garble 00 " +
                                                      std::string(GetParam().as) +
                                                      " 2\n"
                                                      "read 0 0 64 a.bin\n"
                                                      "wait 60\n"
                                                      "read 0 0 64 b.bin\n"
                                                      "status 0\n"
                                                      "serial\n",
                                                  {"--board", "sas"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("PAL Shim DPC: reply of Function 0x" + std::string(GetParam().as) +
                                      " for a request of Function 0x00"));
    EXPECT_THAT(run.output, Not(HasSubstr("LOCKUP")));
    EXPECT_THAT(run.lines(), testing::Contains("ok state=OK"));
    EXPECT_TRUE(reads_back("a.bin"));
    EXPECT_TRUE(reads_back("b.bin"));
}

} // namespace
