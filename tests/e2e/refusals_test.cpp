// Pass-throughs that a management program gets wrong, as it sees them: each is refused with the right answer, touches
// no drive, and leaves nothing behind. And DROP_DEAD, which stops the controller and leaves its console answering.
#include "sim/machine/management.h"
#include "tests/support/machine_fixture.h"
#include "wire/bmic.h"

#include <gmock/gmock.h>

#include <cstring>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr u32 BLOCKS = 8;
constexpr u32 FIRST_BLOCK = 2000;
constexpr u32 DRIVER_SLOTS = 10; // the driver's pass-throughs at once

// A drive as a management program addresses it: its index plus 256, in the last two bytes, under peripheral mode.
ciss_lun_address drive_address(u32 index)
{
    ciss_lun_address address{};
    address.device_low = static_cast<u8>(index + 256);
    address.device_high = static_cast<u8>(((index + 256) >> 8) & LUN_BUS_MASK);
    return address;
}

ciss_lun_address volume_address(u8 unit)
{
    ciss_lun_address address{};
    address.unit = unit;
    address.mode = LUN_MODE_VOLUME;
    return address;
}

std::vector<u8> rw10(u8 opcode, u32 block, u16 count)
{
    return {opcode, 0, u8(block >> 24), u8(block >> 16), u8(block >> 8), u8(block), 0, u8(count >> 8), u8(count), 0};
}

std::vector<u8> verify10(u8 flags, u16 count)
{
    std::vector<u8> cdb = rw10(0x2F, FIRST_BLOCK, count);
    cdb[1] = flags;
    return cdb;
}

// A read or write of a drive through the controller, straight to its blocks.
std::vector<u8> direct(bool write, u32 drive, u32 block, u16 count)
{
    bmic_cdb cdb{};
    cdb.opcode = write ? SCSI_BMIC_DATA_OUT : SCSI_BMIC_DATA_IN;
    cdb.unit = static_cast<u8>(BMIC_UNIT_IS_DRIVE | drive);
    cdb.block = block;
    cdb.command = write ? BMIC_WRITE : BMIC_READ;
    cdb.count = count;
    const auto* bytes = reinterpret_cast<const u8*>(&cdb);
    return {bytes, bytes + sizeof(cdb)};
}

std::vector<u8> pattern(size_t size, u8 seed)
{
    std::vector<u8> bytes(size);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<u8>(i * 7 + i / 512 * 13 + seed);
    return bytes;
}

struct Sense {
    u8 key;
    u8 asc;
};

Sense sense_of(const sim::PassthruAnswer& answer)
{
    if (answer.sense.size() < 14)
        return {0xFF, 0xFF};
    return {static_cast<u8>(answer.sense[2] & 0x0F), answer.sense[12]};
}

ciss_invalid_field invalid_field_of(const sim::PassthruAnswer& answer)
{
    ciss_invalid_field field{};
    std::memcpy(&field, answer.more_info.data(), sizeof(field));
    return field;
}

class Refusals : public test::MachineTest, public testing::WithParamInterface<test::Schedule> {
protected:
    Refusals() : MachineTest({.backend = GetParam().backend, .seed = GetParam().seed})
    {
        machine_.insert(0, "a");
        machine_.insert(1, "b");
    }

    void manage(const std::function<void(sim::Management&)>& work)
    {
        ASSERT_DONE(machine_.run([&] {
            sim::Management management(machine_.kernel());
            work(management);
        }));
    }

    // What the drive in the bay holds there now.
    std::vector<u8> medium(u32 bay, u32 block, u32 count)
    {
        const std::span<u8> bytes = machine_.disk_in(bay)->raw(block, count);
        return {bytes.begin(), bytes.end()};
    }

    // A management program's own record, sent as it stands.
    int raw_passthru(passthru_request& record, sim::Caller caller = sim::Caller::Native)
    {
        const sim::UserMapping lent(&record);
        return machine_.kernel().files().ioctl("qxtav0", VCISS_PASSTHRU, lent.address(), caller);
    }

    int raw_big_passthru(big_passthru_request& record)
    {
        const sim::UserMapping lent(&record);
        return machine_.kernel().files().ioctl("qxtav0", VCISS_BIG_PASSTHRU, lent.address());
    }

    static passthru_request record_for(const ciss_lun_address& address, const std::vector<u8>& cdb,
                                       ciss_direction direction, u16 size, user_address buffer)
    {
        passthru_request record{};
        record.command.lun = address;
        record.command.CDBLen = static_cast<u8>(cdb.size());
        record.command.Type = {.type = CISS_TYPE_COMMAND, .attribute = CISS_ATTRIBUTE_SIMPLE, .direction = direction};
        std::ranges::copy(cdb, record.command.CDB);
        record.buffer_size = size;
        record.buffer = buffer;
        return record;
    }

    void expect_good(const sim::PassthruAnswer& answer, const std::string& what)
    {
        EXPECT_EQ(answer.error, 0) << what;
        EXPECT_EQ(answer.command_status, CISS_SUCCESS) << what;
        EXPECT_EQ(answer.scsi_status, 0) << what;
    }

    // The firmware's verdict on a list too short for the blocks of the command.
    void expect_short_list_refused(const sim::PassthruAnswer& answer, const std::string& what)
    {
        EXPECT_EQ(answer.error, 0) << what;
        EXPECT_EQ(answer.command_status, CISS_INVALID_COMMAND) << what;
        const ciss_invalid_field field = invalid_field_of(answer);
        EXPECT_EQ(field.offset, sizeof(CommandList_struct)) << what;
        EXPECT_EQ(field.size, 0) << what;
        EXPECT_EQ(field.value.get(), 0u) << what;
    }
};

TEST_P(Refusals, TheDriverRefusesRecordsItCannotReadOrBuffersItCannotReach)
{
    ASSERT_DONE(machine_.on());
    const std::vector<u8> before = medium(0, FIRST_BLOCK, BLOCKS);
    manage([&](sim::Management& management) {
        sim::Files& files = machine_.kernel().files();
        // No record at all.
        EXPECT_EQ(files.ioctl("qxtav0", VCISS_PASSTHRU, 0), -ERR_INVAL);
        EXPECT_EQ(files.ioctl("qxtav0", VCISS_BIG_PASSTHRU, 0), -ERR_INVAL);

        // A record cut short by the end of the program's memory.
        passthru_request whole = record_for(drive_address(0), {0x00, 0, 0, 0, 0, 0}, CISS_DIRECTION_NONE, 0, 0);
        {
            const sim::UserMapping part(std::span(reinterpret_cast<u8*>(&whole), 40));
            EXPECT_EQ(files.ioctl("qxtav0", VCISS_PASSTHRU, part.address()), -ERR_FAULT);
        }

        // A data buffer at address 0, and one that ends before its stated size.
        std::vector<u8> data = pattern(BLOCKS * 512, 3);
        passthru_request to_nowhere =
            record_for(drive_address(0), rw10(0x2A, FIRST_BLOCK, BLOCKS), CISS_DIRECTION_WRITE, BLOCKS * 512, 0);
        EXPECT_EQ(raw_passthru(to_nowhere), -ERR_FAULT);
        {
            const sim::UserMapping part{std::span<u8>(data).first(512)};
            passthru_request short_buffer = record_for(drive_address(0), rw10(0x2A, FIRST_BLOCK, BLOCKS),
                                                       CISS_DIRECTION_WRITE, BLOCKS * 512, part.address());
            EXPECT_EQ(raw_passthru(short_buffer), -ERR_FAULT);
            EXPECT_EQ(raw_passthru(short_buffer, sim::Caller::Compat), -ERR_FAULT);
        }

        // A read that the drive answers, into a buffer at address 0: the data cannot reach the program.
        passthru_request from_nowhere =
            record_for(drive_address(0), rw10(0x28, FIRST_BLOCK, 1), CISS_DIRECTION_READ, 512, 0);
        EXPECT_EQ(raw_passthru(from_nowhere), -ERR_FAULT);

        // The big pass-through: a buffer that it cannot fill is out of memory, one that it cannot fill back a fault.
        {
            const sim::UserMapping part{std::span<u8>(data).first(512)};
            big_passthru_request short_buffer{.command = to_nowhere.command,
                                              .piece_size = 512,
                                              .buffer_size = BLOCKS * 512,
                                              .buffer = part.address()};
            EXPECT_EQ(raw_big_passthru(short_buffer), -ERR_NOMEM);
        }
        big_passthru_request big_from_nowhere{
            .command = from_nowhere.command, .piece_size = 512, .buffer_size = 512, .buffer = 0};
        EXPECT_EQ(raw_big_passthru(big_from_nowhere), -ERR_FAULT);

        // More failures after the command ran than the driver has slots for its pass-throughs: none keeps one.
        for (u32 i = 0; i < 2 * DRIVER_SLOTS; i++) {
            ASSERT_EQ(raw_passthru(from_nowhere), -ERR_FAULT);
            ASSERT_EQ(raw_big_passthru(big_from_nowhere), -ERR_FAULT);
        }
        expect_good(management.passthru({.address = drive_address(0), .cdb = {0x00, 0, 0, 0, 0, 0}}), "afterwards");
    });
    EXPECT_EQ(medium(0, FIRST_BLOCK, BLOCKS), before);
    ASSERT_DONE(machine_.off()); // the stand-in kernel fails an unload that leaves memory or mappings behind
}

TEST_P(Refusals, TheLargestBuffersAreCarriedWhole)
{
    ASSERT_DONE(machine_.on());
    // The big pass-through at its limit: 32 pieces of 128000 bytes, 8000 blocks.
    constexpr u32 HUGE_BLOCKS = PASSTHRU_MAX_PIECES * PASSTHRU_PIECE_LIMIT / 512;
    const std::vector<u8> data = pattern(HUGE_BLOCKS * 512, 9);
    manage([&](sim::Management& management) {
        expect_good(management.big_passthru(
                        {.address = drive_address(1), .cdb = rw10(0x2A, FIRST_BLOCK, HUGE_BLOCKS), .data_out = data},
                        PASSTHRU_PIECE_LIMIT),
                    "the largest big write");
        // The plain pass-through's largest buffer of whole words (the adapter moves no odd byte counts), longer than
        // the 127 blocks read into it.
        const sim::PassthruAnswer read =
            management.passthru({.address = drive_address(1), .cdb = rw10(0x28, FIRST_BLOCK, 127), .data_in = 0xFFFE});
        expect_good(read, "the largest plain read");
        ASSERT_EQ(read.data.size(), 0xFFFEu);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + 127 * 512, read.data.begin()));
        EXPECT_TRUE(std::all_of(read.data.begin() + 127 * 512, read.data.end(), [](u8 byte) { return byte == 0; }));
    });
    EXPECT_EQ(medium(1, FIRST_BLOCK, HUGE_BLOCKS), data);
    ASSERT_DONE(machine_.off());
}

TEST_P(Refusals, ABufferOfAnOddLengthFailsAndWritesNothing)
{
    ASSERT_DONE(machine_.on());
    const std::vector<u8> before = medium(0, FIRST_BLOCK, 2);
    manage([&](sim::Management& management) {
        const sim::PassthruAnswer answer = management.passthru(
            {.address = drive_address(0), .cdb = rw10(0x2A, FIRST_BLOCK, 1), .data_out = pattern(513, 1)});
        EXPECT_EQ(answer.error, 0);
        EXPECT_NE(answer.command_status, CISS_SUCCESS);
        // The drive still serves a sound one.
        expect_good(
            management.passthru({.address = drive_address(0), .cdb = rw10(0x28, FIRST_BLOCK, 1), .data_in = 512}),
            "a read afterwards");
    });
    EXPECT_EQ(medium(0, FIRST_BLOCK, 2), before);
    ASSERT_DONE(machine_.off());
}

TEST_P(Refusals, TheFirmwareRefusesListsShorterThanTheirBlocks)
{
    ASSERT_DONE(machine_.on());
    const std::vector<u8> before = medium(0, FIRST_BLOCK, BLOCKS);
    manage([&](sim::Management& management) {
        struct Case {
            std::string what;
            sim::PassthruCommand command;
        };
        const std::vector<Case> cases = {
            {"direct write", {.cdb = direct(true, 0, FIRST_BLOCK, BLOCKS), .data_out = pattern(BLOCKS * 512 - 1, 5)}},
            {"direct read", {.cdb = direct(false, 0, FIRST_BLOCK, BLOCKS), .data_in = 512}},
            // 0x800000 blocks are 2^32 bytes: counted in 32 bits, the list would seem long enough.
            {"volume read of 2^32 bytes",
             {.address = volume_address(0),
              .cdb = {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80, 0x00, 0x00, 0, 0},
              .data_in = 512}},
            {"volume write",
             {.address = volume_address(0),
              .cdb = rw10(0x2A, FIRST_BLOCK, BLOCKS),
              .data_out = pattern(BLOCKS * 512 - 512, 5)}},
            {"volume read of unit 100", {.address = volume_address(100), .cdb = rw10(0x28, 0, BLOCKS), .data_in = 4}},
            // A VERIFY that compares takes data as a write does: the range, or one block to compare each with.
            {"byte-compare VERIFY(10)",
             {.address = volume_address(0), .cdb = verify10(0x02, BLOCKS), .data_out = pattern(BLOCKS * 512 - 512, 5)}},
            {"byte-compare VERIFY(16)",
             {.address = volume_address(0),
              .cdb = {0x8F, 0x02, 0, 0, 0, 0, 0, 0, 0x07, 0xD0, 0, 0, 0, BLOCKS, 0, 0},
              .data_out = pattern(512, 5)}},
            {"VERIFY(10) of each block with one",
             {.address = volume_address(0), .cdb = verify10(0x06, BLOCKS), .data_out = pattern(256, 5)}},
        };
        for (const Case& each : cases)
            expect_short_list_refused(management.passthru(each.command), each.what);
        // A VERIFY that only reads, or compares nothing, takes no data.
        for (const std::vector<u8>& cdb : {verify10(0x00, BLOCKS), verify10(0x02, 0)}) {
            EXPECT_NE(management.passthru({.address = volume_address(0), .cdb = cdb}).command_status,
                      CISS_INVALID_COMMAND);
        }
    });
    EXPECT_EQ(medium(0, FIRST_BLOCK, BLOCKS), before);
    EXPECT_THAT(machine_.serial_output(), HasSubstr("BAD Command: SGL size inconsistent with CDB blocks"));
    ASSERT_DONE(machine_.off());
}

TEST_P(Refusals, DirectAccessReachesOnlyDrivesThatExist)
{
    ASSERT_DONE(machine_.on());
    const std::vector<u8> data = pattern(BLOCKS * 512, 11);
    manage([&](sim::Management& management) {
        for (u32 drive : {32u, 0x7Fu}) {
            const sim::PassthruAnswer answer =
                management.passthru({.cdb = direct(false, drive, FIRST_BLOCK, BLOCKS), .data_in = BLOCKS * 512});
            EXPECT_EQ(answer.error, 0) << drive;
            EXPECT_EQ(answer.command_status, CISS_INVALID_COMMAND) << drive;
        }
        expect_good(management.passthru({.cdb = direct(true, 1, FIRST_BLOCK, BLOCKS), .data_out = data}),
                    "direct write");
        const sim::PassthruAnswer read =
            management.passthru({.cdb = direct(false, 1, FIRST_BLOCK, BLOCKS), .data_in = BLOCKS * 512});
        expect_good(read, "direct read");
        EXPECT_EQ(read.data, data);
    });
    EXPECT_EQ(medium(1, FIRST_BLOCK, BLOCKS), data);
    ASSERT_DONE(machine_.off());
}

// No drive will ever take these, so they must not wait for one: each answers at once as a device that is not there,
// and the unload finds nothing of them left.
TEST_P(Refusals, BlockAccessToAnEmptyBayAnswersAtOnce)
{
    ASSERT_DONE(machine_.on());
    manage([&](sim::Management& management) {
        const std::vector<u8> data = pattern(512, 17);
        struct Case {
            std::string what;
            sim::PassthruCommand command;
        };
        const std::vector<Case> cases = {
            {"direct read of bay 5", {.cdb = direct(false, 5, FIRST_BLOCK, 1), .data_in = 512}},
            {"direct write of bay 3", {.cdb = direct(true, 3, FIRST_BLOCK, 1), .data_out = data}},
            {"direct read of the last position", {.cdb = direct(false, 30, FIRST_BLOCK, 1), .data_in = 512}},
            {"volume read of unit 0x85",
             {.address = volume_address(0x85), .cdb = rw10(0x28, FIRST_BLOCK, 1), .data_in = 512}},
            {"volume write of unit 0x83",
             {.address = volume_address(0x83), .cdb = rw10(0x2A, FIRST_BLOCK, 1), .data_out = data}},
        };
        for (const Case& each : cases) {
            const sim::PassthruAnswer answer = management.passthru(each.command);
            EXPECT_EQ(answer.error, 0) << each.what;
            EXPECT_EQ(answer.command_status, CISS_TARGET_STATUS) << each.what;
            EXPECT_EQ(answer.scsi_status, 2) << each.what; // CHECK CONDITION
            const Sense sense = sense_of(answer);
            EXPECT_EQ(sense.key, 0x05) << each.what;
            EXPECT_EQ(sense.asc, 0x25) << each.what;
        }
        expect_good(management.passthru({.cdb = direct(false, 0, FIRST_BLOCK, 1), .data_in = 512}),
                    "a drive that is there");
    });
    ASSERT_DONE(machine_.off());
}

// A drive that leaves is failed, and what is sent to it afterwards fails as a read of its medium does.
TEST_P(Refusals, BlockAccessToADrivePulledAfterStartFailsAsItsMedium)
{
    machine_.insert(5, "c");
    ASSERT_DONE(machine_.on());
    machine_.pull(5);
    ASSERT_DONE(machine_.wait(30s));
    manage([&](sim::Management& management) {
        const sim::PassthruAnswer answer =
            management.passthru({.cdb = direct(false, 5, FIRST_BLOCK, 1), .data_in = 512});
        EXPECT_EQ(answer.error, 0);
        EXPECT_EQ(answer.command_status, CISS_TARGET_STATUS);
        EXPECT_EQ(answer.scsi_status, 2); // CHECK CONDITION
        const Sense sense = sense_of(answer);
        EXPECT_EQ(sense.key, 0x03); // MEDIUM ERROR
        EXPECT_EQ(sense.asc, 0x11);
    });
    ASSERT_DONE(machine_.off());
}

TEST_P(Refusals, APassThroughToABadDeviceAddressIsRefused)
{
    ASSERT_DONE(machine_.on());
    manage([&](sim::Management& management) {
        const std::vector<u8> inquiry = {0x12, 0, 0, 0, 36, 0};
        struct Case {
            std::string what;
            ciss_lun_address address;
        };
        const auto drive_0_with = [](auto change) {
            ciss_lun_address address = drive_address(0);
            change(address);
            return address;
        };
        const std::vector<Case> invalid = {
            {"device 32", drive_address(32)},
            {"the largest device index", drive_address(0x3F * 256 + 255 - 256)},
            {"a path above 3", drive_0_with([](ciss_lun_address& a) { a.path = 0x84; })},
            {"a path the drive lacks", drive_0_with([](ciss_lun_address& a) { a.path = 0x81; })},
            {"a unit byte", drive_0_with([](ciss_lun_address& a) { a.unit = 1; })},
            {"mode bits 10", drive_0_with([](ciss_lun_address& a) { a.mode = 0x80; })},
        };
        for (const Case& each : invalid) {
            const sim::PassthruAnswer answer =
                management.passthru({.address = each.address, .cdb = inquiry, .data_in = 36});
            EXPECT_EQ(answer.error, 0) << each.what;
            EXPECT_EQ(answer.command_status, CISS_INVALID_COMMAND) << each.what;
        }

        // SCSI_OP as a BMIC command of the controller, whose own address reads as device -256.
        bmic_cdb scsi_op{};
        scsi_op.opcode = SCSI_BMIC_DATA_IN;
        scsi_op.command = BMIC_SCSI_OP;
        scsi_op.count = 36;
        const auto* bytes = reinterpret_cast<const u8*>(&scsi_op);
        const sim::PassthruAnswer below_zero =
            management.passthru({.cdb = {bytes, bytes + sizeof(scsi_op)}, .data_in = 36});
        EXPECT_EQ(below_zero.error, 0);
        EXPECT_EQ(below_zero.command_status, CISS_INVALID_COMMAND);

        // An empty bay answers as a device that is not there.
        const sim::PassthruAnswer empty =
            management.passthru({.address = drive_address(3), .cdb = inquiry, .data_in = 36});
        EXPECT_EQ(empty.error, 0);
        EXPECT_EQ(empty.command_status, CISS_TARGET_STATUS);
        EXPECT_EQ(empty.scsi_status, 2); // CHECK CONDITION
        const Sense sense = sense_of(empty);
        EXPECT_EQ(sense.key, 0x05);
        EXPECT_EQ(sense.asc, 0x25);

        // The path that the drive has.
        ciss_lun_address on_path_0 = drive_address(0);
        on_path_0.path = 0x80;
        expect_good(management.passthru({.address = on_path_0, .cdb = inquiry, .data_in = 36}), "path 0");
    });
    ASSERT_DONE(machine_.off());
}

TEST_P(Refusals, AnyCdbLengthIsTakenFromTheOpcode)
{
    ASSERT_DONE(machine_.on());
    const std::vector<u8> data = pattern(512, 21);
    manage([&](sim::Management&) {
        for (u8 length : {u8{0}, u8{1}, u8{17}, u8{255}}) {
            std::vector<u8> buffer = data;
            const sim::UserMapping lent{std::span<u8>(buffer)};
            passthru_request record = record_for(drive_address(0), rw10(0x2A, FIRST_BLOCK + length, 1),
                                                 CISS_DIRECTION_WRITE, 512, lent.address());
            record.command.CDBLen = length;
            EXPECT_EQ(raw_passthru(record), 0) << int{length};
            EXPECT_EQ(record.command.error.CommandStatus.get(), CISS_SUCCESS) << int{length};
        }
    });
    for (u32 length : {0u, 1u, 17u, 255u})
        EXPECT_EQ(medium(0, FIRST_BLOCK + length, 1), data) << length;
    ASSERT_DONE(machine_.off());
}

TEST_P(Refusals, VolumeNumbersAboveTheLastAreNotConfigured)
{
    ASSERT_DONE(machine_.on());
    manage([&](sim::Management& management) {
        for (u8 unit : {u8{64}, u8{100}, u8{127}}) {
            const sim::PassthruAnswer answer =
                management.passthru({.address = volume_address(unit), .cdb = rw10(0x28, 0, 1), .data_in = 512});
            EXPECT_EQ(answer.error, 0) << int{unit};
            EXPECT_EQ(answer.command_status, CISS_TARGET_STATUS) << int{unit};
            const Sense sense = sense_of(answer);
            EXPECT_EQ(sense.key, 0x05) << int{unit};
            EXPECT_EQ(sense.asc, 0x68) << int{unit};
        }
    });
    ASSERT_DONE(machine_.off());
}

// The firmware has about a thousand requests and command blocks; refusals that each kept one would use them all up.
TEST_P(Refusals, RefusalsKeepNothingOfTheFirmwares)
{
    constexpr u32 ROUNDS = 1100;
    ASSERT_DONE(machine_.on());
    manage([&](sim::Management& management) {
        const std::vector<sim::PassthruCommand> refused = {
            {.cdb = direct(false, 0, FIRST_BLOCK, BLOCKS), .data_in = 512},
            {.cdb = direct(false, 40, FIRST_BLOCK, 1), .data_in = 512},
            {.address = drive_address(33), .cdb = {0x12, 0, 0, 0, 36, 0}, .data_in = 36},
            {.address = drive_address(3), .cdb = {0x12, 0, 0, 0, 36, 0}, .data_in = 36},
            {.address = volume_address(70), .cdb = rw10(0x28, 0, 1), .data_in = 512},
        };
        for (u32 i = 0; i < ROUNDS; i++) {
            const sim::PassthruAnswer answer = management.passthru(refused[i % refused.size()]);
            ASSERT_EQ(answer.error, 0) << i;
            ASSERT_NE(answer.command_status, CISS_SUCCESS) << i;
        }
        expect_good(management.passthru(
                        {.address = drive_address(0), .cdb = rw10(0x28, FIRST_BLOCK, BLOCKS), .data_in = BLOCKS * 512}),
                    "a read after them");
        const sim::FileText proc = management.read_proc();
        EXPECT_THAT(proc.text, HasSubstr("Current # commands on controller: 0\n"));
    });
    ASSERT_DONE(machine_.off());
}

// Fibers in plain order and under several seeds, and real threads.
std::vector<test::Schedule> schedules()
{
    std::vector<test::Schedule> all = {{sim::Backend::Threads, 0}};
    for (u64 seed = 0; seed < 6; seed++)
        all.push_back({sim::Backend::Fibers, seed});
    return all;
}

INSTANTIATE_TEST_SUITE_P(On, Refusals, testing::ValuesIn(schedules()), test::schedule_name);

} // namespace
