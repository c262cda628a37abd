// The factory records of the board's and the cache module's NVRAMs on their own: resource-data items walked block by
// block, the first block that passes its check taken, and what a block that fails leaves behind. The blocks are laid
// out here item by item, with their checksums.
#include "bmic/factory_data.h"
#include "hal_norvik/i2c_device.h"
#include "hw/board.h"
#include "pal/api.h"
#include "tests/cache/pic_bench.h"

#include <gmock/gmock.h>

#include <array>
#include <cstring>
#include <numeric>
#include <string>

be<u64> wwid_number;

namespace {

using testing::HasSubstr;
using testing::Not;

class Block {
public:
    Block& small(u8 name, std::vector<u8> data)
    {
        bytes_.push_back(static_cast<u8>(name << 3 | data.size()));
        for (u8 byte : data)
            bytes_.push_back(byte);
        return *this;
    }

    Block& large(u8 name, std::vector<u8> data)
    {
        for (u8 byte : {static_cast<u8>(0x80 | name), static_cast<u8>(data.size()), static_cast<u8>(data.size() >> 8)})
            bytes_.push_back(byte);
        for (u8 byte : data)
            bytes_.push_back(byte);
        return *this;
    }

    // A filler item whose byte makes the sum 0 from `check_start` up to and including the end tag, and the tag.
    std::array<u8, 128> end(u32 check_start = 0, bool spoil = false)
    {
        constexpr u8 FILLER = 0x01 << 3 | 1;
        constexpr u8 END_TAG = 0x0F << 3;
        bytes_.push_back(FILLER);
        bytes_.push_back(0);
        bytes_.push_back(END_TAG);
        const u8 sum = std::accumulate(bytes_.begin() + check_start, bytes_.end(), u8{0});
        bytes_[bytes_.size() - 2] = static_cast<u8>(-sum + (spoil ? 1 : 0));
        std::array<u8, 128> block{};
        std::copy(bytes_.begin(), bytes_.end(), block.begin());
        return block;
    }

private:
    std::vector<u8> bytes_;
};

std::vector<u8> keyword(u8 key, const std::string& data)
{
    std::vector<u8> record{key, static_cast<u8>(data.size()), 0};
    for (char c : data)
        record.push_back(static_cast<u8>(c));
    return record;
}

std::vector<u8> keywords(std::initializer_list<std::vector<u8>> records)
{
    std::vector<u8> all;
    for (const auto& record : records) {
        for (u8 byte : record)
            all.push_back(byte);
    }
    return all;
}

class FactoryData : public testing::Test {
protected:
    void SetUp() override
    {
        bench::reset();
        std::memset(board_serial_number, 0, sizeof(board_serial_number));
        std::memset(cache_serial_number, 0, sizeof(cache_serial_number));
        wwid_number = 0;
        host_i2c_autorev = 0;
        cache_i2c_autorev = 0;
    }

    std::array<u8, 256> image_{};
    const std::string& log() { return bench::the().log; }
};

TEST_F(FactoryData, TheSecondBlockServesWhenTheFirstFailsItsCheck)
{
    const auto first = Block().small(0x0E, {0, 9}).large(13, keywords({keyword(0x3D, "FIRSTSERIAL")})).end(0, true);
    const auto second = Block()
                            .small(0x0E, {0, 5})
                            .large(4, {'v', '1', '.', '2', '-', 'b', 'u', 'i', 'l', 'd', '-', 'x', 'y', 'z', 'w'})
                            .large(13, keywords({keyword(0x3C, std::string("\x50\x01\x02\x03\x04\x05\x06\x07\x08", 9)),
                                                 keyword(0x3D, "SERIAL-NUMBER-0123456")}))
                            .end();
    std::copy(first.begin(), first.end(), image_.begin());
    std::copy(second.begin(), second.end(), image_.begin() + 128);
    parse_factory_nvram_data(I2C_HOST_NVRAM, image_.data());

    EXPECT_EQ(std::string(board_serial_number, 15), "SERIAL-NUMBER-0");
    EXPECT_EQ(host_i2c_autorev, 5);
    EXPECT_EQ(wwid_number.get(), 0x5001020304050607u);
    EXPECT_THAT(log(), HasSubstr("Board SN=FIRSTSERIAL    \n"));
    EXPECT_THAT(log(), HasSubstr("PASSED: Mfg NVRAM is valid. Autorev=5\n"));
    EXPECT_THAT(log(), HasSubstr("  Board build Mfg string v1.2-build-xy\n"));
}

TEST_F(FactoryData, BadBlocksLeaveTheRevisionButKeepWhatWasCopied)
{
    const auto block = Block().small(0x0E, {7}).large(13, keywords({keyword(0x3D, "KEPT")})).end(0, true);
    std::copy(block.begin(), block.end(), image_.begin());
    std::copy(block.begin(), block.end(), image_.begin() + 128);
    parse_factory_nvram_data(I2C_HOST_NVRAM, image_.data());
    EXPECT_EQ(std::string(board_serial_number, 4), "KEPT");
    EXPECT_EQ(host_i2c_autorev, 0);
    EXPECT_THAT(log(), Not(HasSubstr("PASSED")));

    // An item that would run past the block's end makes it bad too.
    bench::reset();
    std::array<u8, 128> overrun{};
    overrun[120] = 0x80 | 4;
    overrun[121] = 20;
    image_ = {};
    std::copy(overrun.begin(), overrun.end(), image_.begin());
    parse_factory_nvram_data(I2C_HOST_NVRAM, image_.data());
    EXPECT_THAT(log(), Not(HasSubstr("PASSED")));
}

TEST_F(FactoryData, TheCacheModulesBlockLiesAtByte128AndItsMarkerMovesTheCheck)
{
    // Bytes 0 to 5 are left out of the check by the marker, so they may hold anything.
    const auto block =
        Block().large(13, {0x3B, 0, 0}).large(13, keywords({keyword(0x3D, "DIMM77")})).small(0x0E, {0x21}).end(6);
    std::copy(block.begin(), block.end(), image_.begin() + 128);
    image_[128 + 3] ^= 0x40; // the marker's key byte, beyond the bits of its key
    parse_factory_nvram_data(I2C_CACHE_NVRAM, image_.data());
    EXPECT_THAT(log(), HasSubstr("DIMM SN=DIMM77         \n"));
    EXPECT_THAT(log(), HasSubstr("DIMM HW Revision = 0x21\n"));
    EXPECT_EQ(cache_i2c_autorev, 0x21);
    EXPECT_EQ(board_serial_number[0], 0);

    bench::reset();
    parse_factory_nvram_data(I2C_LOCAL_NVRAM, image_.data());
    EXPECT_EQ(log(), "");
}

} // namespace
