// The SCSI mid-layer, against a host driver that does what each test tells it.
#include "tests/support/kernel_fixture.h"

#include <array>
#include <deque>

namespace {

using namespace std::chrono_literals;

struct FakeDriver {
    std::vector<scsi_cmnd*> held;
    std::function<int(scsi_cmnd*)> on_command; // by default it holds the command
    u8 peripheral = 0;
    std::string recovery; // one letter for each error handler called
} driver;

void finish(scsi_cmnd* command, u32 result = 0)
{
    std::erase(driver.held, command);
    command->result = result;
    command->scsi_done(command);
}

int queue_command(scsi_cmnd* command, void (*done)(scsi_cmnd*))
{
    command->scsi_done = done;
    if (command->cmnd[0] == 0x12) {
        *static_cast<u8*>(vmk_MachineToVirtual(command->sglist[0].address)) = driver.peripheral;
        finish(command);
    } else if (driver.on_command) {
        return driver.on_command(command);
    } else {
        driver.held.push_back(command);
    }
    return 0;
}

const scsi_host_template TEMPLATE = {
    .queuecommand = queue_command,
    .eh_abort_handler = [](scsi_cmnd*) { return driver.recovery += 'a', SCSI_FAILED; },
    .eh_device_reset_handler = [](scsi_cmnd*) { return driver.recovery += 'd', SCSI_SUCCESS; },
    .eh_bus_reset_handler = [](scsi_cmnd*) { return driver.recovery += 'b', SCSI_SUCCESS; },
    .scan_finished = [](Scsi_Host*, u64) { return true; },
    .scan_start = [](Scsi_Host* host) { scsi_add_device(host, 0, 0, 0), scsi_add_device(host, 0, 0, 1); },
};

class MidLayer : public test::KernelTest {
protected:
    void SetUp() override
    {
        driver = {};
        in_kernel([&] {
            host_ = static_cast<sim::ScsiHost*>(scsi_host_alloc(&TEMPLATE));
            host_->max_id = host_->max_lun = 4;
            host_->max_cmd_len = 16;
            host_->can_queue = 3;
            host_->cmd_per_lun = 2;
            host_->sg_tablesize = 2;
            host_->max_sectors = 16;
            ASSERT_EQ(scsi_add_host(host_, nullptr), 0);
            scsi_scan_host(host_);
        });
    }

    sim::ScsiRequest& submit(u32 lun)
    {
        sim::ScsiRequest& request = requests_.emplace_back();
        request.address.lun = lun;
        request.set_cdb(std::array<u8, 6>{});
        request.on_done = [this](sim::ScsiRequest& done) { results_.push_back(done.result); };
        host_->submit(request);
        return request;
    }

    sim::ScsiHost* host_ = nullptr;
    std::deque<sim::ScsiRequest> requests_;
    std::vector<u32> results_;
};

TEST_F(MidLayer, KeepsADeviceByItsQualifierAndLetsAnAddressBeAddedTwice)
{
    in_kernel([&] {
        driver.peripheral = 0x2C;
        EXPECT_EQ(scsi_add_device(host_, 0, 0, 0), 0);
        EXPECT_EQ(host_->device({})->type, 12);
        driver.peripheral = 0x7F;
        EXPECT_EQ(scsi_add_device(host_, 0, 0, 2), -ERR_NODEV);
        EXPECT_EQ(host_->addresses().size(), 2);
    });
}

TEST_F(MidLayer, HonoursTheLimitsOfHostAndDevice)
{
    in_kernel([&] {
        for (u32 lun : {0, 0, 0, 1, 1})
            submit(lun);
        EXPECT_EQ(driver.held, (std::vector<scsi_cmnd*>{&requests_[0], &requests_[1], &requests_[3]}));
        finish(&requests_[3]);
        msleep(1);
        EXPECT_EQ(driver.held.back(), &requests_[4]);

        sim::HostBuffer too_long(17 * 512, {.segment_size = 1 << 16});
        sim::HostBuffer too_scattered(3 * 512, {.segment_size = 512});
        for (sim::HostBuffer* buffer : {&too_long, &too_scattered}) {
            requests_[3].buffer = buffer;
            EXPECT_THROW(host_->submit(requests_[3]), std::invalid_argument);
        }
    });
}

TEST_F(MidLayer, RequeuesWithoutBoundButRetriesOnlySoOften)
{
    u32 offers = 0;
    driver.on_command = [&](scsi_cmnd* command) {
        if (++offers <= 20)
            return SCSI_MLQUEUE_HOST_BUSY;
        finish(command, 0x0B0000);
        return 0;
    };
    in_kernel([&] { submit(0), msleep(1000); });
    EXPECT_EQ(offers, 20 + 1 + 5);
    EXPECT_EQ(results_, std::vector<u32>{0x0B0000});
}

TEST_F(MidLayer, EscalatesATimeOutAndKeepsTheRequestUntilTheDriverGivesItUp)
{
    in_kernel([&] {
        submit(0);
        msleep(119'000);
        EXPECT_EQ(driver.recovery, "");
        msleep(3'000);
        EXPECT_EQ(driver.recovery, "ad");
        msleep(60'000);
        EXPECT_EQ(driver.recovery, "adb");
        EXPECT_TRUE(results_.empty());
        finish(driver.held[0], 2);
        msleep(1);
    });
    EXPECT_EQ(results_, std::vector<u32>{2});
}

TEST_F(MidLayer, RemovingTheHostDrainsItsCommands)
{
    in_kernel([&] {
        for (int i = 0; i < 3; i++)
            submit(0);
        auto finish_late = [] {
            msleep(5000);
            while (!driver.held.empty())
                finish(driver.held[0]);
        };
        auto remove = [&] {
            scsi_remove_host(host_);
            EXPECT_EQ(results_, (std::vector<u32>{0x010000, 0, 0}));
            scsi_host_put(host_);
        };
        test::run_in_parallel({remove, finish_late});
        kernel().check_nothing_is_left();
    });
}

TEST_F(MidLayer, ACommandCompletedTwiceStopsTheRun)
{
    driver.on_command = [](scsi_cmnd* command) { return finish(command), finish(command), 0; };
    EXPECT_TRUE(test::ended_in(kernel().run([&] { submit(0); }), sim::Outcome::Fault, "completed twice"));
}

} // namespace
