// The local NVRAM on the cache adapter's EEPROM, as the module keeps it through the adapter's I2C engine: both copies,
// across restarts and power cuts, a spoilt first copy, and the record of a lockup.
#include "sim/machine/management.h"
#include "tests/support/machine_fixture.h"
#include "wire/nvram.h"

#include <gmock/gmock.h>

#include <cstring>
#include <numeric>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

constexpr u32 COPY = NVRAM_SIZE_LOCAL_USABLE;
constexpr u32 BODY = offsetof(local_nvram_image, config_signature);
constexpr u32 RESERVED_BYTE = 600;
constexpr u32 RESERVED_FROM = 588;
constexpr u32 RESERVED_TO = 684;
constexpr u32 SIGNATURE = 0x51C0FFEE;
constexpr u64 BLOCKS = 0x20000;

class LocalNvram : public test::MachineTest {
protected:
    LocalNvram() : MachineTest({.board = sim::Board::SataCache}) { machine_.insert(0, "d0", {.blocks = BLOCKS}); }

    std::array<u8, I2C_LARGE_EEPROM_SIZE>& eeprom() { return machine_.cache_module().local_nvram; }

    // Copy 0 or 1, as the controller reads it.
    local_nvram_image copy(u32 which)
    {
        local_nvram_image image;
        std::memcpy(&image, &eeprom()[which * COPY], sizeof(image));
        return image;
    }

    u8 body_sum(u32 which) { return std::accumulate(&eeprom()[which * COPY + BODY], &eeprom()[(which + 1) * COPY], 0); }

    // Both copies carry the same sound body, with this signature.
    void expect_copies_with(u32 signature)
    {
        EXPECT_EQ(body_sum(0), 0);
        EXPECT_EQ(body_sum(1), 0);
        EXPECT_EQ(copy(0).config_signature, signature);
        EXPECT_TRUE(std::equal(&eeprom()[BODY], &eeprom()[COPY], &eeprom()[COPY + BODY]));
    }

    void create_volume()
    {
        EXPECT_DONE(machine_.run([&] {
            sim::Management tools(machine_.kernel());
            const sim::BmicAnswer answer = tools.create({.members = {0}, .blocks = 0x1000, .signature = SIGNATURE});
            EXPECT_TRUE(answer.ok()) << answer.passthru.command_status;
        }));
        // The configuration is saved inside the section, and the background task writes the image out.
        EXPECT_DONE(machine_.wait(5s));
    }

    // Reserved bytes, which the controller carries through every write, in both copies, whose bodies stay sound.
    void seed_reserved_bytes()
    {
        for (u32 which : {0u, 1u}) {
            for (u32 at = RESERVED_FROM; at < RESERVED_TO; at++)
                eeprom()[which * COPY + at] = static_cast<u8>(at | 1);
            eeprom()[which * COPY + COPY - 1] -= body_sum(which);
        }
    }

    void expect_reserved_bytes()
    {
        for (u32 at = RESERVED_FROM; at < RESERVED_TO; at++)
            ASSERT_EQ(eeprom()[at], static_cast<u8>(at | 1)) << "byte " << at;
    }

    // True when the module reached the adapter's I2C engine and found the local NVRAM there.
    bool found_local_nvram()
    {
        EXPECT_DONE(machine_.on());
        return machine_.serial_output().find("Local nvram: ") != std::string::npos;
    }
};

TEST_F(LocalNvram, SavedSettingsOutlastARestartAndAPowerCutInBothCopies)
{
    seed_reserved_bytes();
    ASSERT_TRUE(found_local_nvram()) << machine_.serial_output();
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Bootstrap:    Hdl= 01. Addr= 0xac."));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("Cache/MFG:    Hdl= 03. Addr= 0xa8."));
    EXPECT_THAT(machine_.serial_output(), HasSubstr("SPD i2c:      Hdl= 04. Addr= 0xaa."));
    create_volume();
    // The first copy's body starts off a page boundary, so a write across a page would have landed out of place.
    expect_copies_with(SIGNATURE);
    expect_reserved_bytes();

    EXPECT_DONE(machine_.off());
    EXPECT_DONE(machine_.on());
    EXPECT_THAT(machine_.serial_output(), Not(HasSubstr("Local NVRAM not accessible")));
    expect_copies_with(SIGNATURE);

    machine_.cut();
    expect_copies_with(SIGNATURE);
    EXPECT_DONE(machine_.on());
    EXPECT_THAT(machine_.serial_output(), Not(HasSubstr("Local NVRAM not accessible")));
    machine_.cut();
}

TEST_F(LocalNvram, ASpoiltFirstCopyIsServedFromTheSecondAndMended)
{
    // The second copy carries a byte that only it has; the first copy's body no longer sums to zero.
    eeprom()[COPY + RESERVED_BYTE] = 0x5A;
    eeprom()[COPY + COPY - 1] = static_cast<u8>(-0x5A);
    eeprom()[RESERVED_BYTE] = 0x11;
    ASSERT_TRUE(found_local_nvram()) << machine_.serial_output();
    EXPECT_THAT(machine_.serial_output(), Not(HasSubstr("Local NVRAM not accessible")));

    create_volume();
    EXPECT_EQ(eeprom()[RESERVED_BYTE], 0x5A);
    expect_copies_with(SIGNATURE);
    machine_.cut();
}

TEST_F(LocalNvram, ALockupIsRecordedBeforeTheNextPowerCut)
{
    ASSERT_TRUE(found_local_nvram()) << machine_.serial_output();
    const sim::Outcome dropped = machine_.run([&] {
        sim::Management tools(machine_.kernel());
        tools.passthru({.cdb = {0xDD, 0, 0, 0, 0, 0}});
    });
    EXPECT_TRUE(test::ended_in(dropped, sim::Outcome::Lockup));
    machine_.cut();

    for (u32 which : {0u, 1u}) {
        const local_nvram_image image = copy(which);
        EXPECT_EQ(image.lockup_ring[0].code, 0xDD) << "copy " << which;
        EXPECT_EQ(image.lockup_ring[1].code, 0) << "copy " << which;
        EXPECT_EQ(image.last_lockup_code, 0xDD) << "copy " << which;
        EXPECT_EQ(body_sum(which), 0) << "copy " << which;
    }
    EXPECT_DONE(machine_.on());
    EXPECT_THAT(machine_.serial_output(), Not(HasSubstr("Local NVRAM not accessible")));
    machine_.cut();
}

} // namespace
