// The cache module's NVRAM as the controller reads it at start: a sound image, and one that fails its checksum and is
// taken as zeros.
#include "tests/support/machine_fixture.h"
#include "wire/nvram.h"

#include <gmock/gmock.h>

namespace {

using testing::HasSubstr;
using testing::Not;

class CacheNvram : public test::MachineTest {
protected:
    CacheNvram() : MachineTest({.board = sim::Board::SataCache}) {}

    std::array<u8, I2C_SMALL_EEPROM_SIZE>& eeprom() { return machine_.cache_module().cache_nvram; }
};

TEST_F(CacheNvram, ASoundImageIsTakenWithoutComplaint)
{
    ASSERT_DONE(machine_.on());
    EXPECT_THAT(machine_.serial_output(), Not(HasSubstr("FAILED: cache NVRAM")));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Start Up Complete"));
    EXPECT_DONE(machine_.off());
}

TEST_F(CacheNvram, AnImageThatFailsItsChecksumIsReportedAndZeroed)
{
    eeprom()[offsetof(cache_nvram_image, reserved_115)] = 0x5A;
    ASSERT_DONE(machine_.on());
    EXPECT_THAT(machine_.serial_output(), HasSubstr("FAILED: cache NVRAM Checksum Error - NVRAM zeroed out\n"));
    EXPECT_THAT(machine_.serial_output(), Not(HasSubstr("FAILED: cache NVRAM Read Error")));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Start Up Complete"));
    EXPECT_DONE(machine_.off());
}

} // namespace
