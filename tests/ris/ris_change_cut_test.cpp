// A power cut at any drive write of the save that a change of the configuration makes: the next start finds the
// volume that was there before whole, and the new one either whole or not at all.
#include "sim/machine/machine.h"
#include "sim/machine/management.h"
#include "tests/support/kernel_fixture.h"

#include <gmock/gmock.h>

#include <optional>

namespace {

using testing::HasSubstr;
using testing::Not;

const sim::VolumeSpec FIRST = {.unit = 0, .level = FT_RAID0, .members = {0, 1, 2}, .strip = 32, .blocks = 0x30000};
const sim::VolumeSpec SECOND = {.unit = 1, .level = FT_RAID0, .members = {0, 1, 2}, .strip = 32, .blocks = 0x6000};

class RisChangeCut : public testing::Test {
protected:
    // A new machine with three drives and the first volume on them.
    void set_up_first_volume()
    {
        machine_.reset();
        machine_.emplace();
        for (u32 bay = 0; bay < 3; bay++)
            machine_->insert(bay, "d" + std::to_string(bay));
        ASSERT_DONE(machine_->on());
        ASSERT_DONE(machine_->run([] {}));
        create(FIRST);
    }

    sim::Outcome create(const sim::VolumeSpec& spec)
    {
        return machine_->run([&] {
            sim::Management management(machine_->kernel());
            EXPECT_TRUE(management.create(spec).ok());
        });
    }

    // What the controller printed of its configuration at the end of the last start.
    std::string configuration_shown() const
    {
        const std::string output = machine_->serial_output();
        const size_t at = output.rfind("***** Configured logical drives");
        return at == std::string::npos ? output : output.substr(at);
    }

    std::optional<sim::Machine> machine_;
};

// Wherever the cut leaves the new configuration, on most drives or on few, a drive that missed the save keeps its
// place in both volumes: the old one holds its data there, and the new one holds none yet.
TEST_F(RisChangeCut, LeavesTheVolumeThatWasThereWhole)
{
    set_up_first_volume();
    const u64 before = machine_->drive_writes();
    ASSERT_DONE(create(SECOND));
    const u64 writes = machine_->drive_writes() - before;
    ASSERT_GE(writes, 3U);

    for (u64 cut_at = 1; cut_at <= writes; cut_at++) {
        SCOPED_TRACE("power cut during write " + std::to_string(cut_at));
        set_up_first_volume();
        machine_->cut_during_write(cut_at);
        const sim::Outcome cut = machine_->run([&] {
            sim::Management management(machine_->kernel());
            management.create(SECOND);
        });
        EXPECT_TRUE(test::ended_in(cut, sim::Outcome::PowerLost));
        if (machine_->is_on())
            machine_->cut();
        machine_->cut_during_write(0);
        ASSERT_DONE(machine_->on());
        ASSERT_DONE(machine_->wait(std::chrono::seconds(1)));
        const std::string shown = configuration_shown();
        EXPECT_THAT(shown, HasSubstr("Unit U00: RAID 0\n  U00 from 3 drives: D000 D001 D002\n"));
        EXPECT_THAT(shown, HasSubstr("  stripsize=32 (16 KiB) volstate=OK "));
        EXPECT_THAT(shown, Not(HasSubstr("[R]")));
        EXPECT_THAT(shown, Not(HasSubstr("FAILED")));
        ASSERT_DONE(machine_->off());
    }
}

} // namespace
