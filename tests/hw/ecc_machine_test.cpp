// ECC errors of the cache memory on the board with the cache adapter, raised by the adapter's memory controller with
// its registers and interrupt: a corrected error is logged with the bit it names and counted, and an uncorrectable
// one after the start stops the controller, whose cache NVRAM keeps the error.
#include "tests/support/machine_fixture.h"
#include "wire/nvram.h"

#include <gmock/gmock.h>

#include <cstring>
#include <numeric>

namespace {

using namespace std::chrono_literals;
using sim::CacheAdapter;
using testing::HasSubstr;

constexpr u32 ADDRESS = 0x1000;
constexpr u32 SYNDROME_OF_BIT_9 = 0x0E; // in the second of the four syndromes: lane 1
constexpr u32 PRINTED_AFTER_START = 10;

class CacheMemoryEcc : public test::MachineTest {
protected:
    CacheMemoryEcc() : MachineTest({.board = sim::Board::SataCache}) {}

    static size_t count_of(const std::string& text, const std::string& what)
    {
        size_t found = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            found++;
        return found;
    }
};

TEST_F(CacheMemoryEcc, ACorrectedErrorIsLoggedWithItsBitAndCountedAgainstTheMessagesAfterTheStart)
{
    ASSERT_DONE(machine_.on());
    const size_t from = machine_.serial_output().size();
    constexpr u32 ERRORS = PRINTED_AFTER_START + 2;
    for (u32 i = 0; i < ERRORS; i++) {
        machine_.cache_adapter().inject_ecc_error(CacheAdapter::EccError::ReadCorrectable, ADDRESS + 64 * i,
                                                  SYNDROME_OF_BIT_9 << 8);
        ASSERT_DONE(machine_.wait(100ms));
    }
    const std::string serial = machine_.serial_output().substr(from);
    EXPECT_THAT(serial, HasSubstr("Corrected ECC Error, Status=0x00000001 Addr=0x00001000\n"
                                  "Read Correctable Error:\n"
                                  "    Addr Register   = 0x00001000\n"
                                  "    Syndrome        = 0x00000e00\n"));
    EXPECT_THAT(serial, HasSubstr("    Corrected Bit   = DQ09\n    Calculated Addr = 0x00001004\n"));
    // Only the first ten after the start are printed; every one was counted.
    EXPECT_EQ(count_of(serial, "Corrected ECC Error"), PRINTED_AFTER_START);
    EXPECT_THAT(serial, HasSubstr("Addr=0x00001240\n"));
    EXPECT_EQ(serial.find("Addr=0x00001280\n"), std::string::npos);
    EXPECT_EQ(serial.find("LOCKUP"), std::string::npos);
    EXPECT_DONE(machine_.off());
}

TEST_F(CacheMemoryEcc, AnUncorrectableErrorAfterTheStartLocksUp)
{
    ASSERT_DONE(machine_.on());
    machine_.cache_adapter().inject_ecc_error(CacheAdapter::EccError::ReadUncorrectable, ADDRESS);
    const sim::Outcome stopped = machine_.wait(10s); // the stopped controller is seen once it has spun a while
    EXPECT_TRUE(test::ended_in(stopped, sim::Outcome::Lockup));
    const std::string serial = machine_.serial_output();
    EXPECT_THAT(serial, HasSubstr("Single Uncorrectable ECC Error: Status=0x00000002 Addr=0x00001000\n"
                                  "Read Uncorrectable Error:\n"));
    EXPECT_THAT(serial, HasSubstr("file=halapi/ecc"));
    machine_.cut();

    // The error was counted and logged in the image of the cache NVRAM just before the stop; no task came by to write
    // it, so the lockup did.
    const std::array<u8, I2C_SMALL_EEPROM_SIZE>& eeprom = machine_.cache_module().cache_nvram;
    cache_nvram_image nvram;
    std::memcpy(&nvram, eeprom.data(), sizeof(nvram));
    EXPECT_EQ(nvram.ecc_error_counts[CACHE_NVRAM_READ_ERRORS], 1);
    EXPECT_EQ(nvram.ecc_error_log[0][0], ADDRESS / 8);
    EXPECT_EQ(nvram.ecc_error_log[0][1], 1u); // one byte's length, of a read
    EXPECT_EQ(std::accumulate(eeprom.begin(), eeprom.begin() + NVRAM_SIZE_CACHE_USABLE, u8{0}), 0);
}

} // namespace
