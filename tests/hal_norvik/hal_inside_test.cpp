// Transfers by the processor, the PCI capability walk, and the NVRAM images on EEPROMs in memory.
#include "hal_norvik/bridge.h"
#include "hal_norvik/dma.h"
#include "hal_norvik/i2c_initiator.h"
#include "halapi/xor.h"
#include "hw/bootstrap.h"
#include "hw/nvram.h"
#include "os/section.h"
#include "resource/hal_status.h"
#include "resource/physical_request.h"
#include "tests/support/kernel_fixture.h"
#include "util/xor_blocks.h"

#include <cstring>
#include <numeric>
#include <random>

namespace test {
namespace {

using Buffer = std::vector<u8>;

TEST(Xor, AgreesWithAByteLoopAtAnyLengthAndAlignment)
{
    std::minstd_rand random;
    for (u32 count : {1, 2, 3, 8}) {
        for (size_t length : {0, 1, 15, 256, 513, 4099}) {
            std::vector<Buffer> sources(count, Buffer(length + 1));
            std::vector<const void*> starts;
            Buffer expected(length + 2);
            Buffer result(length + 2, 0xEE);
            // A guard byte stands on each side of the block. The whole buffers are compared, so a
            // write before the start or past the end shows up, even at length 0.
            expected.front() = expected.back() = 0xEE;
            for (Buffer& source : sources) {
                for (size_t i = 1; i <= length; i++)
                    expected[i] ^= source[i] = static_cast<u8>(random());
                starts.push_back(source.data() + 1);
            }
            xor_blocks(result.data() + 1, starts.data(), count, length);
            EXPECT_EQ(result, expected) << count << " sources of " << length;
        }
    }
}

using Transfer = KernelTest;

TEST_F(Transfer, CallsBackOnceAfterTheLastOperationAndReportsFailure)
{
    in_kernel([] {
        static int calls;
        // The count is the number of completions to wait for, not of operations: the move with
        // DMA_NO_COMPLETION takes nothing off it. Three moves follow, and the callback runs at the
        // third, when 2 has gone to 0.
        hal_status record = {.sequence_count = 2, .callback = [](hal_status&) { calls++; }};
        u8 source[] = {0x0F, 0xF0};
        u8 target[] = {0xFF, 0xFF};
        HAL_API_DMA_SimpleMove(DMA_XOR | DMA_NO_COMPLETION, dma_address(source), dma_address(target), 2, record);
        HAL_API_DMA_SimpleMove(0, dma_address(source), dma_address(target), 1, record);
        // 0x0F ^ 0xFF is 0xF0 and 0xF0 ^ 0xFF is 0x0F; the second move then copies one byte, 0x0F,
        // over the first, which leaves 0x0F, 0x0F.
        EXPECT_EQ(Buffer(target, target + 2), (Buffer{0x0F, 0x0F}));
        EXPECT_EQ(record.status, 0);
        EXPECT_EQ(calls, 0);

        // A source address of 0 makes the move fail. It must still count as an end, or whoever
        // waits on the record would not be called back.
        HAL_API_DMA_SimpleMove(0, 0, dma_address(target), 2, record);
        EXPECT_EQ(record.status, TRANSFER_FAILED);
        EXPECT_EQ(calls, 1);
    });
}

// A physical request armed to go on after its transfers is on the wait list exactly until its continuation runs,
// which may arm its record again; armed on its sequence's head, it goes on when the head's transfers end.
TEST_F(Transfer, AnArmedRequestLeavesTheWaitListWhenItGoesOn)
{
    in_kernel([] {
        static physical_request first, second, member, head;
        static std::vector<physical_request*> continued;
        static bool first_listed_when_continued;
        first = {};
        second = {};
        member = {};
        head = {};
        member.sequence = &head;
        const auto listed = [](const physical_request& request) {
            for (physical_request* at = dma_wait_physicals; at != nullptr; at = at->next_dma_wait) {
                if (at == &request)
                    return true;
            }
            return false;
        };
        static bool (*is_listed)(const physical_request&) = listed;
        const auto go_on = [](physical_request& request) {
            continued.push_back(&request);
            if (&request == &first) {
                // Looked up before the request is armed again, since arming puts it back on the
                // list and would hide whether it had left.
                first_listed_when_continued = is_listed(first);
                // Armed anew from inside its continuation, for its next transfer.
                first.wcxc_transfer_status.sequence_count = 1;
                SetDMACallback([](physical_request& again) { continued.push_back(&again); }, first);
            }
        };

        for (physical_request* request : {&first, &second})
            request->wcxc_transfer_status.sequence_count = 1;
        SetDMACallback(go_on, first);
        SetDMACallback(go_on, second);
        EXPECT_EQ(dma_wait_physicals, &second); // the newest first
        EXPECT_TRUE(listed(first));

        complete_transfer(first.wcxc_transfer_status);
        EXPECT_EQ(continued, (std::vector<physical_request*>{&first}));
        EXPECT_FALSE(first_listed_when_continued);
        EXPECT_TRUE(listed(first)) << "armed again";
        EXPECT_TRUE(listed(second));

        // The first request now goes on through the continuation set from inside the earlier one,
        // which does not arm again, so the list ends empty.
        complete_transfer(second.wcxc_transfer_status);
        complete_transfer(first.wcxc_transfer_status);
        EXPECT_EQ(continued, (std::vector<physical_request*>{&first, &second, &first}));
        EXPECT_EQ(dma_wait_physicals, nullptr);
        // A record that has completed is not completed again.
        complete_transfer(first.wcxc_transfer_status);
        EXPECT_EQ(continued.size(), 3u);

        // The member waits on the head's record: the first completion takes the count from 2 to 1
        // and nothing happens, the second takes it to 0 and the member goes on.
        head.wcxc_transfer_status.sequence_count = 2;
        SetDMACallback(go_on, member, DMA_WAIT_SEQUENCE_HEAD);
        complete_transfer(head.wcxc_transfer_status);
        EXPECT_EQ(continued.size(), 3u);
        complete_transfer(head.wcxc_transfer_status);
        EXPECT_EQ(continued.back(), &member);
        EXPECT_EQ(dma_wait_physicals, nullptr);
    });
}

TEST_F(Transfer, ChecksThePatternItFilled)
{
    in_kernel([] {
        u64 words[4] = {};
        hal_status record = {.sequence_count = 3};
        // The third argument is the pattern's first word and the second argument the next one: 2,
        // 1 gives 1, 2, 1, 2 in memory.
        HAL_API_DMA_PatternFill(0, 2, 1, dma_address(words), sizeof(words), record);
        EXPECT_EQ(std::vector(words, words + 4), (std::vector<u64>{1, 2, 1, 2}));
        HAL_API_DMA_PatternCheck(0, 2, 1, dma_address(words), sizeof(words), record);
        EXPECT_EQ(record.status, 0);
        words[3] = 3;
        HAL_API_DMA_PatternCheck(0, 2, 1, dma_address(words), sizeof(words), record);
        EXPECT_EQ(record.status, TRANSFER_MISCOMPARE);
        EXPECT_EQ(record.sequence_count, 0U);
    });
}

TEST(Bridge, CapabilityWalkSurvivesACircleAndAPointerAtTheEnd)
{
    u8 config[PCI_CONFIG_SIZE] = {};
    config[0x06] = 0x10;
    config[0x34] = 0x40;
    config[0x40] = 0x01;
    config[0x41] = 0x50;
    config[0x50] = 0x05;
    // 0x40 leads back to the first entry; 0xFF is the last byte of a conventional 256-byte space,
    // where an ID and its next pointer do not fit. Looking for 0x10, which neither entry has,
    // makes the walk meet that pointer, and it must end with 0.
    for (u8 next : {0x40, 0xFF}) {
        config[0x51] = next;
        EXPECT_EQ(pci_get_capability_offset(config, 0x05), 0x50);
        EXPECT_EQ(pci_get_capability_offset(config, 0x10), 0);
    }
}

// Every handle leads to the one EEPROM.
class Nvram : public KernelTest {
protected:
    static inline Buffer eeprom = Buffer(NVRAM_SIZE_LOCAL);
    static inline int writes;

    // Installs the in-memory device first and then runs the work, so a test that wants another
    // write function has to install it inside the work.
    void with_eeprom(const std::function<void()>& work)
    {
        i2c_operations& bus = i2c_functions[I2C_INITIATOR_NONE];
        bus.read = [](u32, void* buffer, u32 offset, u32 length) {
            std::memcpy(buffer, &eeprom[offset], length);
            return length;
        };
        bus.write = [](u32, const void* buffer, u32 offset, u32 length) {
            std::memcpy(&eeprom[offset], buffer, length);
            writes++;
            return length;
        };
        in_kernel([&] {
            OS_mutex_create(&i2c_initiator_mutex[I2C_INITIATOR_NONE], "GEN_I2C");
            work();
            rm_mutex();
        });
    }

    static inline i2c_write_function stored_write;
    static u32 write_through(u32 handle, const void* buffer, u32 offset, u32 length)
    {
        return stored_write(handle, buffer, offset, length);
    }

    // The bytes are added as int, so nothing is lost before the remainder is taken. A copy whose
    // checksum is right gives 0.
    static int sum(size_t from, size_t to) { return std::accumulate(&eeprom[from], eeprom.data() + to, 0) % 256; }
};

TEST_F(Nvram, LocalImageIsKeptTwiceAndSurvivesOneBadCopy)
{
    with_eeprom([] {
        eeprom[2] = 0x77;
        local_nvram_contents.nvram_flags = 0x0C;
        // 8186 is two copies of 4096 bytes less six, and the sums below leave out the first six
        // bytes as well. The repeated call finds the image unchanged and writes nothing, so the
        // number of writes stays 2.
        EXPECT_EQ(I2C_WriteDevice(I2C_LOCAL_NVRAM, &local_nvram_contents), 8186U);
        EXPECT_EQ(I2C_WriteDevice(I2C_LOCAL_NVRAM, &local_nvram_contents), 4096U);
        EXPECT_EQ(writes, 2);
        EXPECT_EQ(sum(6, 4096), 0);
        EXPECT_EQ(sum(4102, 8192), 0);

        local_nvram_image image;
        // One flipped bit moves the first copy's sum off 0, so the read has to turn to the second
        // copy, at 4096. When that one is damaged as well, the read returns 0 and the flags come
        // back cleared.
        eeprom[332] ^= 1;
        EXPECT_EQ(I2C_ReadDevice(I2C_LOCAL_NVRAM, &image), 4096U);
        EXPECT_EQ(image.nvram_flags, 0x0C);
        EXPECT_EQ(image.header.carried[0], 0x77);

        eeprom[4096 + 332] ^= 1;
        EXPECT_EQ(I2C_ReadDevice(I2C_LOCAL_NVRAM, &image), 0U);
        EXPECT_EQ(image.nvram_flags, 0);
    });
}

// A write that the device did not take leaves it behind the cached image: writing the same image again must reach it.
TEST_F(Nvram, AFailedImageWriteIsWrittenAgain)
{
    static bool refuse;
    i2c_operations& bus = i2c_functions[I2C_INITIATOR_NONE];
    with_eeprom([&] {
        // Taken inside the work, once with_eeprom has installed it. It is then kept in a static,
        // because the replacement captures nothing and forwards through write_through.
        const i2c_write_function take = bus.write;
        bus.write = [](u32 handle, const void* buffer, u32 offset, u32 length) {
            return refuse ? 0 : Nvram::write_through(handle, buffer, offset, length);
        };
        stored_write = take;
        for (u32 index : {I2C_LOCAL_NVRAM, I2C_CACHE_NVRAM}) {
            void* image = index == I2C_LOCAL_NVRAM ? static_cast<void*>(&local_nvram_contents) : &cache_nvram_contents;
            // For the local image the check looks at the second copy, byte 4096 + 400 on the
            // device and byte 400 in the image: a retry that reached only the first copy would
            // fail here.
            const u32 offset = index == I2C_LOCAL_NVRAM ? 4096 + 400 : 50;
            static_cast<u8*>(image)[offset % 4096] = 0x3C;
            refuse = true;
            EXPECT_EQ(I2C_WriteDevice(index, image), 0U) << index;
            refuse = false;
            EXPECT_NE(eeprom[offset], 0x3C) << index;
            EXPECT_GT(I2C_WriteDevice(index, image), 0U) << index;
            EXPECT_EQ(eeprom[offset], 0x3C) << index;
            // Once the device has it, an unchanged image is not written again.
            const int before = writes;
            I2C_WriteDevice(index, image);
            EXPECT_EQ(writes, before) << index;
        }
    });
}

TEST_F(Nvram, WriteInsideTheSectionWaitsForATaskAndOutlastsARead)
{
    with_eeprom([] {
        local_nvram_contents.last_lockup_code = 0xDD;
        section_guard guard;
        save_local_nvram();
        guard.leave();

        u8 byte = 0;
        // A read in between neither sends the pending write nor forgets it: writes is still 0, and
        // the later call still puts 0xDD in both copies, at byte 415.
        EXPECT_EQ(I2C_Read(I2C_LOCAL_NVRAM, &byte, 0, 1), 1U);
        EXPECT_EQ(writes, 0);
        process_deferred_i2c_writes();
        EXPECT_EQ(eeprom[415], 0xDD);
        EXPECT_EQ(eeprom[4096 + 415], 0xDD);
        EXPECT_FALSE(i2c_writes_are_pending());
    });
}

// A save inside the section changes the image while a task is writing it to the device, here halfway through the
// first copy: each copy on the device must still be whole, and the newer image must reach both.
TEST_F(Nvram, ImageChangedDuringItsWriteReachesBothCopiesWhole)
{
    static bool saved_midway;
    saved_midway = false;
    i2c_operations& bus = i2c_functions[I2C_INITIATOR_NONE];
    with_eeprom([&] {
        bus.write = [](u32, const void* buffer, u32 offset, u32 length) {
            const u32 half = length / 2;
            std::memcpy(&eeprom[offset], buffer, half);
            // Only the first write is disturbed; a save during every write would leave a newer
            // image pending each time, and the work would not settle.
            if (!saved_midway) {
                saved_midway = true;
                // The save is made inside the section, so it is deferred instead of starting a
                // second write in the middle of this one.
                section_guard guard;
                local_nvram_contents.last_lockup_code = 0xEE;
                save_local_nvram();
            }
            // The second half is read after the save, so a buffer that changed along with the
            // cached image would give a copy mixed from two versions.
            std::memcpy(&eeprom[offset + half], static_cast<const u8*>(buffer) + half, length - half);
            return length;
        };
        local_nvram_contents.last_lockup_code = 0xDD;
        save_local_nvram();
        process_deferred_i2c_writes();

        EXPECT_TRUE(saved_midway);
        EXPECT_EQ(sum(6, 4096), 0);
        EXPECT_EQ(sum(4102, 8192), 0);
        EXPECT_EQ(eeprom[415], 0xEE);
        EXPECT_EQ(eeprom[4096 + 415], 0xEE);
        EXPECT_FALSE(i2c_writes_are_pending());
    });
}

TEST_F(Nvram, AccessStaysInsideTheDeviceAndOffTheBootLoader)
{
    with_eeprom([] {
        Buffer buffer(2048);
        // Offset 255 is refused and 256 accepted: a write may begin only past the first 256 bytes.
        EXPECT_EQ(I2C_Write(I2C_BOOTSTRAP, buffer.data(), 255, 1), 0U);
        EXPECT_EQ(I2C_Write(I2C_BOOTSTRAP, buffer.data(), 256, 1792), 1792U);
        // 8000 + 192 is exactly 8192, the end of the device. One byte more is refused outright
        // instead of being cut short.
        EXPECT_EQ(I2C_Read(I2C_LOCAL_NVRAM, buffer.data(), 8000, 192), 192U);
        EXPECT_EQ(I2C_Read(I2C_LOCAL_NVRAM, buffer.data(), 8000, 193), 0U);
        // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so a check on the computed end alone would let
        // this read through.
        EXPECT_EQ(I2C_Read(I2C_LOCAL_NVRAM, buffer.data(), 0xFFFFFFFF, 2), 0U);
        EXPECT_EQ(checkValidBootstrap(0), BOOTSTRAP_NO_AUTHENTICATION_DATA);
    });
}

} // namespace
} // namespace test
