// The commands of the controller's settings on a machine with the cache adapter: the NVRAMs as the tools read them,
// the bounded I2C pass-through, the controller parameters kept in the configuration and both NVRAMs across a
// restart, SET CACHE's checks of the host's buffer, and the host's flush of the drives' caches.
#include "sim/machine/management.h"
#include "tests/support/machine_fixture.h"
#include "wire/bmic_cache.h"
#include "wire/nvram.h"
#include "wire/ris.h"

#include <gmock/gmock.h>

#include <cstring>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// 131,072 blocks, of which the last 65,536 are the metadata area; it therefore begins at block
// 65,536. The volume that create_volume() makes is 0x1000 blocks long, so its data stays far below
// that.
constexpr u64 BLOCKS = 0x20000;
constexpr u64 METADATA_BASE = BLOCKS - 0x10000;

// The tests look at the settings from two sides, through the commands and directly in the memory
// of the simulated cache module. That memory keeps its contents when the machine is turned off and
// on again.
class NvramCommands : public test::MachineTest {
protected:
    NvramCommands() : MachineTest({.board = sim::Board::SataCache})
    {
        // The drives go in before a test turns the machine on, so the controller finds them at its
        // first start.
        machine_.insert(0, "d0", {.blocks = BLOCKS});
        machine_.insert(1, "d1", {.blocks = BLOCKS});
    }

    // From a context.
    sim::PassthruAnswer bmic(sim::Management& tools, bmic_opcode command, u32 block, u16 count, u32 data_in,
                             std::vector<u8> data_out = {})
    {
        // The direction follows from whether there is anything to send. This has to be decided
        // before data_out is moved away in the call below.
        bmic_cdb cdb{.opcode = data_out.empty() ? SCSI_BMIC_DATA_IN : SCSI_BMIC_DATA_OUT,
                     .unit = 0,
                     .block = block,
                     .command = command,
                     .count = count,
                     .drive_high = 0};
        const auto* bytes = reinterpret_cast<const u8*>(&cdb);
        return tools.passthru(
            {.cdb = {bytes, bytes + sizeof(cdb)}, .data_out = std::move(data_out), .data_in = data_in});
    }

    void create_volume()
    {
        // Work with the tools runs in a context of the machine, and each step makes its own
        // Management there, so nothing is carried over from one step to the next.
        EXPECT_DONE(machine_.run([&] {
            sim::Management tools(machine_.kernel());
            EXPECT_TRUE(tools.create({.members = {0, 1}, .blocks = 0x1000}).ok());
        }));
        // Lets time pass in the machine, so that what the new volume set going can settle before
        // the test goes on.
        EXPECT_DONE(machine_.wait(5s));
    }

    // Empty when the command failed; the tests assert that there is a value before they use it.
    std::optional<controller_parameters> sense_parameters()
    {
        std::optional<controller_parameters> parameters;
        EXPECT_DONE(machine_.run([&] {
            sim::Management tools(machine_.kernel());
            const sim::BmicAnswer answer = tools.bmic_read(0, BMIC_SENSE_CTLR_PARAMS, sizeof(controller_parameters));
            if (answer.ok()) {
                parameters.emplace();
                std::memcpy(&*parameters, answer.passthru.data.data(), sizeof(*parameters));
            }
        }));
        return parameters;
    }

    bool set_parameters(const controller_parameters& parameters)
    {
        bool ok = false;
        EXPECT_DONE(machine_.run([&] {
            sim::Management tools(machine_.kernel());
            ok =
                tools
                    .bmic_write(0, BMIC_SET_CTLR_PARAMS, {reinterpret_cast<const u8*>(&parameters), sizeof(parameters)})
                    .ok();
        }));
        // The callers look at the drive's trace and the NVRAM right after this, so work that goes
        // on behind the command's answer gets time to finish.
        EXPECT_DONE(machine_.wait(5s));
        return ok;
    }

    // Writes that the first drive received in its metadata area since tracing began: configuration saves.
    long metadata_writes()
    {
        // The trace holds commands from the moment that `tracing` was set, and it is not emptied
        // here. The count is therefore a running total, which is why the test expects 0 first and
        // more than 0 after a real change.
        return std::ranges::count_if(machine_.disk_in(0)->trace, [](const sim::DiskCommand& command) {
            return command.operation == sim::DiskOperation::Write && command.block >= METADATA_BASE;
        });
    }
};

TEST_F(NvramCommands, TheNvramImagesAreReadFromTheDevicesAndAMissingOneIsAFailure)
{
    auto& module = machine_.cache_module();
    // Neighbouring bytes differ by 7 and the pattern repeats after 256 bytes: 3, 10, 17 and so on.
    // A read from a slightly wrong offset cannot match.
    for (u32 i = 0; i < module.local_nvram.size(); i++)
        module.local_nvram[i] = static_cast<u8>(i * 7 + 3);
    module.cache_nvram[200] = 0x5C;
    EXPECT_DONE(machine_.on());
    // What the controller may have written since.
    const auto local = module.local_nvram;
    // Taken after the start, like the local image, and compared with what the command returns.
    const auto cache = module.cache_nvram;
    EXPECT_DONE(machine_.run([&] {
        sim::Management tools(machine_.kernel());
        const sim::BmicAnswer read_local = tools.bmic_read(0, BMIC_SENSE_LOCAL_NVRAM, NVRAM_SIZE_LOCAL);
        ASSERT_TRUE(read_local.ok());
        // This form of std::equal takes its length from the first range, so the answer has to hold
        // at least that many bytes.
        EXPECT_TRUE(std::equal(local.begin(), local.begin() + NVRAM_SIZE_LOCAL, read_local.passthru.data.begin()));
        const sim::BmicAnswer read_cache = tools.bmic_read(0, BMIC_SENSE_CACHE_NVRAM, NVRAM_SIZE_CACHE);
        ASSERT_TRUE(read_cache.ok());
        EXPECT_TRUE(std::equal(cache.begin(), cache.begin() + NVRAM_SIZE_CACHE, read_cache.passthru.data.begin()));
        // The byte was planted before the start. Finding it shows that the command returns what
        // the device held and that the start left this byte alone.
        EXPECT_EQ(read_cache.passthru.data[200], 0x5C);

        // This board has no factory NVRAM: neither read nor write may pass for done.
        const sim::BmicAnswer read_factory = tools.bmic_read(0, BMIC_SENSE_FACTORY_NVRAM, NVRAM_SIZE_HOST);
        EXPECT_FALSE(read_factory.ok());
        const std::vector<u8> factory(NVRAM_SIZE_HOST, 0xA5);
        EXPECT_FALSE(tools.bmic_write(0, BMIC_SET_FACTORY_NVRAM, factory).ok());
    }));
}

TEST_F(NvramCommands, ThePassThroughReadsABoundedRangeAndWritesOnlyBackplanes)
{
    auto& module = machine_.cache_module();
    for (u32 i = 0; i < module.local_nvram.size(); i++)
        module.local_nvram[i] = static_cast<u8>(i ^ 0x33);
    EXPECT_DONE(machine_.on());
    // Kept to compare with at the end, when the refused writes must have left the whole device as
    // it was.
    const auto local = module.local_nvram;
    EXPECT_DONE(machine_.run([&] {
        sim::Management tools(machine_.kernel());
        // The block field is the offset and the count the number of bytes. The host's buffer of 64
        // is larger than the 50 bytes asked for.
        const sim::PassthruAnswer range = bmic(tools, BMIC_I2C_NVRAM_PASSTHRU, 100, 50, 64);
        ASSERT_EQ(range.command_status, CISS_SUCCESS);
        // The end pointer is one past the last byte, so bytes 100 to 149 are compared.
        EXPECT_TRUE(std::equal(&local[100], &local[150], range.data.begin()));

        struct Refused {
            u32 block;
            u16 count;
            bool write;
            const char* what;
        };
        // The block field packs a selector from bit 24 up, a write flag in bit 16 and the offset
        // below that. The first row asks for bytes 8000 to 8299, which run over the end of the
        // device; selector 9 turns up in the log as dev_id.
        for (const Refused& r :
             {Refused{8000, 300, false, "beyond the local NVRAM"}, Refused{0, 0, false, "nothing to move"},
              Refused{1u << 24 | 1u << 16, 16, true, "a write to the factory NVRAM"},
              Refused{0u << 24 | 1u << 16, 16, true, "a write to the local NVRAM"},
              Refused{9u << 24, 16, false, "an unknown selector"}}) {
            // A write hands over a buffer, which makes bmic() choose the opcode for data out. The
            // rows that write have a count above zero, as an empty buffer would turn them into
            // reads.
            const sim::PassthruAnswer answer =
                r.write ? bmic(tools, BMIC_I2C_NVRAM_PASSTHRU, r.block, r.count, 0, std::vector<u8>(r.count, 1))
                        : bmic(tools, BMIC_I2C_NVRAM_PASSTHRU, r.block, r.count, 512);
            EXPECT_EQ(answer.command_status, CISS_INVALID_COMMAND) << r.what;
        }
    }));
    // Neither of the refused writes may have changed a byte since the start.
    EXPECT_TRUE(std::equal(local.begin(), local.end(), module.local_nvram.begin()));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("dev_id  = 9\n"));
}

TEST_F(NvramCommands, ControllerParametersAreKeptAcrossARestart)
{
    EXPECT_DONE(machine_.on());
    // Without a configuration the NVRAMs still take their part.
    std::optional<controller_parameters> bare = sense_parameters();
    ASSERT_TRUE(bare);
    // With no configuration on the drives there is no stored rebuild priority, and it reads as 0.
    EXPECT_EQ(bare->rebuild_priority, 0);
    bare->secondary_boot_unit_id[3] = 0x99;
    EXPECT_TRUE(set_parameters(*bare));
    // The boot unit's identifier goes to the device itself, and element 3 of the parameter is
    // element 3 of the field in the image.
    EXPECT_EQ(machine_.cache_module().local_nvram[offsetof(local_nvram_image, secondary_boot_unit_id) + 3], 0x99);

    // Makes a configuration, without which the parameters that are kept there could not survive
    // the restart.
    create_volume();
    std::optional<controller_parameters> parameters = sense_parameters();
    ASSERT_TRUE(parameters);
    EXPECT_EQ(parameters->buffer_length, sizeof(controller_parameters));

    // The buffer as it was read changes nothing of the configuration.
    machine_.disk_in(0)->tracing = true;
    ASSERT_TRUE(set_parameters(*parameters));
    EXPECT_EQ(metadata_writes(), 0);

    // The changes cover all three stores: rebuild_priority and ris_1020 go to the configuration,
    // the boot identifier and more_nvram_flags to the local NVRAM, and cache_nvram_flags to the
    // cache module's.
    parameters->rebuild_priority = 77;
    parameters->ris_1020[5] = 0xC3;
    parameters->primary_boot_unit_id[0] = 0x42;
    parameters->more_nvram_flags = 0x10203040;
    parameters->cache_nvram_flags = 0x02;
    // This change is accepted but not carried out: the command succeeds, the serial output says
    // that the prefetch stays on, and after the restart the field reads 0.
    parameters->host_prefetch_disabled ^= 1;
    ASSERT_TRUE(set_parameters(*parameters));
    EXPECT_GT(metadata_writes(), 0);
    EXPECT_THAT(machine_.serial_output(),
                HasSubstr("Host Prefetch is STILL ENABLED (cannot be changed in this version)\n"));

    // The NVRAMs are examined while the machine is off, so what is found is what was stored and
    // not a value in the controller's memory.
    EXPECT_DONE(machine_.off());
    local_nvram_image image;
    std::memcpy(&image, machine_.cache_module().local_nvram.data(), sizeof(image));
    EXPECT_EQ(image.primary_boot_unit_id[0], 0x42);
    EXPECT_EQ(image.more_nvram_flags, 0x10203040u);
    EXPECT_EQ(machine_.cache_module().cache_nvram[offsetof(cache_nvram_image, cache_nvram_flags)], 0x02);

    // The controller starts afresh, so the values read below can come from nowhere but the drives
    // and the NVRAMs.
    EXPECT_DONE(machine_.on());
    const std::optional<controller_parameters> again = sense_parameters();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->rebuild_priority, 77);
    EXPECT_EQ(again->ris_1020[5], 0xC3);
    EXPECT_EQ(again->primary_boot_unit_id[0], 0x42);
    EXPECT_EQ(again->more_nvram_flags, 0x10203040u);
    EXPECT_EQ(again->host_prefetch_disabled, 0);
}

TEST_F(NvramCommands, SetCacheChecksTheHostsBufferFirst)
{
    EXPECT_DONE(machine_.on());
    // All zeros for the first attempt, which is refused for want of a configuration before the
    // contents can matter.
    std::vector<u8> buffer(sizeof(cache_config_header) + 4);
    EXPECT_DONE(machine_.run([&] {
        sim::Management tools(machine_.kernel());
        EXPECT_FALSE(tools.bmic_write(0, BMIC_SET_CACHE, buffer).ok());
    }));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("FAILED: Set Cache Configuration: No RIS\n"));

    create_volume();
    // The map of 64 bits takes 8 bytes from offset 32, but the buffer has just 4 bytes behind its
    // header.
    cache_config_header header{};
    header.extended_map_offset = 32;
    header.extended_map_bits = 64;
    header.header_length = 32;
    std::memcpy(buffer.data(), &header, sizeof(header));
    EXPECT_DONE(machine_.run([&] {
        sim::Management tools(machine_.kernel());
        EXPECT_FALSE(tools.bmic_write(0, BMIC_SET_CACHE, buffer).ok());
        // 20 bytes do not even hold the header, and the controller repeats that length in its
        // message.
        EXPECT_FALSE(tools.bmic_write(0, BMIC_SET_CACHE, std::vector<u8>(20)).ok());
    }));
    EXPECT_THAT(machine_.serial_output(),
                HasSubstr("FAILED: Set Cache Configuration: Offset to ECDU map is invalid\n"));
    EXPECT_THAT(machine_.serial_output(),
                HasSubstr("FAILED: Set Cache Configuration: Buffer shorter than its header (20)\n"));
}

TEST_F(NvramCommands, AFlushReachesEveryDrivesCacheAndABadFlagIsRefused)
{
    EXPECT_DONE(machine_.on());
    create_volume();
    // The drives' own caches are turned on through the controller parameters, and so are to be flushed.
    std::optional<controller_parameters> parameters = sense_parameters();
    ASSERT_TRUE(parameters);
    // The flag is added to the word as read, so the other drive settings stay as they are.
    parameters->drive_cfg_flags |= DCF_DRIVE_CACHE_ON;
    ASSERT_TRUE(set_parameters(*parameters));
    for (u32 bay : {0u, 1u})
        machine_.disk_in(bay)->tracing = true;
    // Tracing starts after the parameters were set, so flushes from the preparation are not
    // counted.
    const auto flushes = [&](u32 bay) {
        return std::ranges::count_if(machine_.disk_in(bay)->trace, [](const sim::DiskCommand& command) {
            return command.operation == sim::DiskOperation::Flush;
        });
    };
    EXPECT_DONE(machine_.run([&] {
        sim::Management tools(machine_.kernel());
        // This goes through bmic() and not bmic_write(), as the exact status of the refusal is
        // wanted and not just that it failed.
        flush_cache_request flush{.disable_flag = 2};
        EXPECT_EQ(bmic(tools, BMIC_FLUSH_CACHE, 0, sizeof(flush), 0,
                       {reinterpret_cast<u8*>(&flush), reinterpret_cast<u8*>(&flush) + sizeof(flush)})
                      .command_status,
                  CISS_INVALID_COMMAND);
    }));
    // The bad flag must be found before anything is sent to a drive.
    EXPECT_EQ(flushes(0), 0);
    EXPECT_DONE(machine_.run([&] {
        sim::Management tools(machine_.kernel());
        flush_cache_request flush{.disable_flag = 0, .system_power_action = POWER_ACTION_SPIN_DOWN_A};
        EXPECT_TRUE(tools.bmic_write(0, BMIC_FLUSH_CACHE, {reinterpret_cast<u8*>(&flush), sizeof(flush)}).ok());
    }));
    // Exactly one flush for each drive: one missed drive or a second round would both fail.
    EXPECT_EQ(flushes(0), 1);
    EXPECT_EQ(flushes(1), 1);
    // The two numbers are the request's power action and its disable flag.
    EXPECT_THAT(machine_.serial_output(), HasSubstr("System Power Action specified, spa=0x04, df=0x00\n"));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("All internal drives spun down per host request.\n"));
}

} // namespace
