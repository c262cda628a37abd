// The SAS adapter's side services from inside: the I2C handle map from manufacturing page 8, the bounds on I2C
// transfers, the refusals of the adapter pass-through, and the registration of diagnostic buffers.
#include "hal_norvik/i2c_device.h"
#include "os/address.h"
#include "os/clock.h"
#include "os/section.h"
#include "pal/api.h"
#include "pal/manager.h"
#include "pal_lsi/io.h"
#include "pal_lsi/ioc.h"
#include "pal_lsi/services.h"
#include "resource/memory_pools.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/lsi_adapter.h"
#include "tests/support/inside/scripted_pal.h"
#include "wire/adapter_passthrough.h"

#include <cstring>
#include <vector>

namespace test {
namespace {

using adapter = lsi_adapter;

struct page8_device {
    u8 kind;
    u8 bus;
    u8 address;
    u32 flags;
    u32 param;
};

// Manufacturing page 8 as the IOC gives it: a count at byte 24, 20-byte entries from byte 28.
void give_page8(LsiDevExt& ext, const std::vector<page8_device>& devices, u8 count_claimed)
{
    const u32 bytes = 28 + 20 * static_cast<u32>(devices.size());
    ext.mfg8_buffer = static_cast<u8*>(__mem_alloc(MEM_SHRAM, MEM_NO_WAIT, 400));
    std::memset(ext.mfg8_buffer, 0, 400);
    ext.mfg8_bytes = bytes;
    ext.mfg8_buffer[24] = count_claimed;
    for (size_t i = 0; i < devices.size(); i++) {
        u8* entry = ext.mfg8_buffer + 28 + 20 * i;
        std::memcpy(entry, &devices[i].flags, 4);
        entry[4] = devices[i].kind;
        entry[5] = devices[i].bus;
        entry[6] = devices[i].address;
        std::memcpy(entry + 12, &devices[i].param, 4);
    }
}

constexpr u8 EEPROM = 6;
constexpr u8 BAY = 2;
constexpr u32 TWO_OFFSET_BYTES = 2u << 8;

class LsiI2C : public FirmwareTest {};
INSTANTIATE_TEST_SUITE_P(Plain, LsiI2C, testing::Values(Schedule{}));

TEST_P(LsiI2C, HandlesComeFromThePagesBusesAndAddresses)
{
    in_kernel([] {
        start_memory_pools();
        adapter a;
        give_page8(a.ext,
                   {{EEPROM, 7, 0x50, TWO_OFFSET_BYTES | 0x10, 0x2003},
                    {EEPROM, 3, 0x51, TWO_OFFSET_BYTES, 0},
                    {BAY, 3, 0x68, 1u << 8, 0},
                    {BAY, 7, 0x6B, 1u << 8, 0},
                    {BAY, 7, 0x70, 1u << 8, 0}},
                   5);
        BuildI2CMappingTable(a.ext);
        EXPECT_EQ(a.ext.bus_a, 3);
        EXPECT_EQ(a.ext.bus_b, 7);
        EXPECT_EQ(a.ext.i2c_map[27].device_index, 0); // 0x50 on the higher bus
        EXPECT_EQ(a.ext.i2c_map[10].device_index, 1); // 0x51 on the lower bus
        EXPECT_EQ(a.ext.i2c_map[11].device_index, 2); // the first bay on bus A
        EXPECT_EQ(a.ext.i2c_map[22].device_index, 3); // 0x6B on bus B
        EXPECT_EQ(a.ext.i2c_map[9].device_index, 255);
        for (u32 handle = 0; handle < 32; handle++) {
            if (handle != 27 && handle != 10 && handle != 11 && handle != 22) {
                EXPECT_EQ(a.ext.i2c_map[handle].device_index, 255) << handle;
            }
        }

        // The EEPROM's row: a memory device on bus B (5), 8-bit address, 128 << 2 bytes in pages of 0x20.
        i2c_device row;
        row.present = true;
        EXPECT_EQ(LSI_shim_I2CGetDeviceParams(27, &row), 0u);
        EXPECT_EQ(row.kind, I2C_MEMORY_DEVICE);
        EXPECT_EQ(row.bus, 5);
        EXPECT_EQ(row.address, 0xA0);
        EXPECT_EQ(row.size, 512u);
        EXPECT_EQ(row.page_size, 0x20u);
        EXPECT_FALSE(row.present);
        EXPECT_EQ(LSI_shim_I2CGetDeviceParams(22, &row), 0u);
        EXPECT_EQ(row.kind, I2C_REGISTER_DEVICE);
        EXPECT_EQ(LSI_shim_I2CGetDeviceParams(32, &row), 1u);
        EXPECT_EQ(LSI_shim_I2CGetDeviceParams(9, &row), 1u);
    });
}

// A count that claims more entries than the page holds reads only those the page holds.
TEST_P(LsiI2C, PageCountIsBoundedByThePage)
{
    in_kernel([] {
        start_memory_pools();
        adapter a;
        give_page8(a.ext, {{EEPROM, 1, 0x50, TWO_OFFSET_BYTES, 0}}, 200);
        // Beyond the one entry lies what a longer page would have: a bay that must not be mapped.
        u8* beyond = a.ext.mfg8_buffer + 28 + 20;
        beyond[4] = BAY;
        beyond[5] = 1;
        beyond[6] = 0x69;
        BuildI2CMappingTable(a.ext);
        EXPECT_EQ(a.ext.i2c_map[9].device_index, 0);
        EXPECT_EQ(a.ext.i2c_map[12].device_index, 255);
    });
}

// Transfers that cannot be right send nothing and move nothing.
TEST_P(LsiI2C, TransfersOutsideTheBoundsSendNothing)
{
    in_kernel([this] {
        start_memory_pools();
        adapter a;
        give_page8(a.ext, {{EEPROM, 1, 0x50, 5u << 8, 0}, {EEPROM, 1, 0x51, TWO_OFFSET_BYTES, 0}}, 2);
        BuildI2CMappingTable(a.ext);
        static u8 data[1100];
        EXPECT_EQ(LSI_shim_I2CWrite(10, data, 0, 0), 0u);
        EXPECT_EQ(LSI_shim_I2CWrite(10, data, 0, 1025), 0u);
        EXPECT_EQ(LSI_shim_I2CRead(32, data, 0, 16), 0u);
        EXPECT_TRUE(logged("PAL Shim I2C device 0x20 can't be mapped"));
        EXPECT_EQ(LSI_shim_I2CRead(12, data, 0, 16), 0u);
        EXPECT_TRUE(logged("PAL Shim I2C device 0xc can't be mapped"));
        // Five offset bytes and 1024 data bytes would not fit the 1028-byte buffer.
        EXPECT_EQ(LSI_shim_I2CWrite(9, data, 0, 1024), 0u);
        EXPECT_TRUE(logged("PAL Shim I2C bad Mfg. Page 8 offset for index 0"));
        EXPECT_EQ(a.posted(), 0u);
        EXPECT_EQ(a.ext.i2c_waiter, NO_TASK);
        LSI_shim_I2CResetBus(6, 10);
        EXPECT_EQ(a.posted(), 0u);
    });
}

// A read sends the offset, most significant byte first, and takes no more than it asked for, whatever count the IOC
// claims. A busy bus, lost arbitration or a time-out is tried again, twice; any other status fails at once.
TEST_P(LsiI2C, ReadsTakeWhatWasAskedAndRetryOnlyWhatMayPass)
{
    struct answer {
        u8 istwi_status;
        u16 received;
    };
    const std::vector<answer> answers = {{0, 600}, {1, 0}, {1, 0}, {1, 0}, {3, 0}};
    in_kernel([&] {
        start_memory_pools();
        adapter a;
        give_page8(a.ext, {{EEPROM, 1, 0x50, TWO_OFFSET_BYTES, 0}}, 1);
        BuildI2CMappingTable(a.ext);
        const u16 smid = a.ext.smid_of(SERVICE_I2C);
        std::vector<std::vector<u8>> sent;
        std::vector<std::vector<u8>> offsets;
        u32 results[3] = {};
        u8 destination[16];
        std::memset(destination, 0xEE, sizeof(destination));

        auto reader = [&] {
            results[0] = LSI_shim_I2CRead(9, destination, 0x0123, 4);
            results[1] = LSI_shim_I2CRead(9, destination + 8, 0, 4);
            results[2] = LSI_shim_I2CRead(9, destination + 8, 0, 4);
        };
        // The IOC: each request it finds posted gets the next answer, with data behind the offset bytes.
        auto ioc = [&] {
            for (const answer& given : answers) {
                for (u32 tick = 0; tick < 1000 && a.posted() == 0; tick++)
                    OS_sleep(1);
                ASSERT_EQ(a.posted(), u32{smid} << 16 | 0x08);
                std::memset(a.registers + 0xC0, 0, 4);
                const u8* frame = a.ext.frame_of(smid);
                sent.emplace_back(frame, frame + sizeof(mpi_toolbox_istwi_request));
                offsets.emplace_back(a.ext.i2c_data, a.ext.i2c_data + 2);
                std::memset(a.ext.i2c_data + 2, 0x3C, 600);
                u8 reply[128] = {};
                auto& toolbox = view_as<mpi_toolbox_istwi_reply>(reply);
                toolbox.function = 0x17;
                toolbox.action = view_as<mpi_toolbox_istwi_request>(frame).action;
                toolbox.istwi_status = given.istwi_status;
                toolbox.rx_data_count = given.received;
                const section_guard guard;
                NonSCB_Func_handler(a.ext, smid, reply);
            }
        };
        start_tasks({reader, ioc});
        join_tasks();

        EXPECT_EQ(results[0], 4u);
        for (u32 i = 0; i < 8; i++)
            EXPECT_EQ(destination[i], i < 4 ? 0x3C : 0xEE) << i;
        EXPECT_EQ(results[1], 0u); // a busy bus, three times
        EXPECT_EQ(results[2], 0u); // no answer at the address, at once
        EXPECT_EQ(destination[8], 0xEE);
        ASSERT_EQ(sent.size(), answers.size());
        const auto& first = view_as<mpi_toolbox_istwi_request>(sent[0].data());
        EXPECT_EQ(first.function, 0x17);
        EXPECT_EQ(first.tool, 3);
        EXPECT_EQ(first.action, 3); // a sequence: write the offset, then read
        EXPECT_EQ(first.flags, 0x80);
        EXPECT_EQ(first.dev_index.get(), 0);
        EXPECT_EQ(first.tx_data_length.get(), 2);
        EXPECT_EQ(first.rx_data_length.get(), 4);
        EXPECT_EQ(first.sgl[0].flags_length.get(), 0xD6000002u);
        EXPECT_EQ(first.sgl[1].flags_length.get(), 0xD3000004u);
        EXPECT_EQ(offsets[0], (std::vector<u8>{0x01, 0x23}));
        EXPECT_EQ(a.ext.i2c_waiter, NO_TASK);
    });
}

// A reply whose waiter cannot be resumed says which waiter it was.
TEST_P(LsiI2C, WakeUpsThatFailAreLogged)
{
    in_kernel([this] {
        start_memory_pools();
        adapter a;
        const auto nobody = static_cast<task_id>(TASK_COUNT + 3);
        a.ext.i2c_waiter = a.ext.auth_waiter = a.ext.link_waiter = nobody;
        u8 toolbox[128] = {};
        view_as<mpi_default_reply>(toolbox).function = 0x17;
        NonSCB_Func_handler(a.ext, a.ext.smid_of(SERVICE_I2C), toolbox);
        EXPECT_TRUE(logged("PAL Shim I2C thread resume ISR failed - task 0xa"));
        struct page_case {
            u8 type, number, ext_type;
            const char* line;
        };
        for (const page_case& c : {page_case{0x09, 0xF1, 0, "PAL Shim Auth thread resume ISR failed - task 0xa"},
                                   page_case{0x00, 3, 0, "PAL Shim I2C reset thread resume ISR failed - task 0xa"},
                                   page_case{0x0F, 1, 0x13, "PAL Shim Link Errors thread resume ISR failed"}}) {
            u8 frame[128] = {};
            auto& reply = view_as<mpi_config_reply>(frame);
            reply.function = 0x04;
            reply.header.page_type = c.type;
            reply.header.page_number = c.number;
            reply.ext_page_type = c.ext_type;
            NonSCB_Func_handler(a.ext, a.ext.smid_of(SERVICE_CONFIG), frame);
            EXPECT_TRUE(logged(c.line)) << c.line;
        }
    });
}

// ---- SMP pass-through ----

class LsiSmp : public FirmwareTest {};
INSTANTIATE_TEST_SUITE_P(Plain, LsiSmp, testing::Values(Schedule{}));

// An SMP reply is good only when the IOC and the SAS link both say so; only then is the immediate response copied,
// and no further than the request's buffer.
TEST_P(LsiSmp, ARefusedRequestFailsAndCopiesNothing)
{
    struct smp_case {
        const char* name;
        u16 ioc_status;
        u8 sas_status;
        u8 driver_status, iop_error;
        u32 copied;
    };
    const smp_case cases[] = {
        {"good", 0, 0, 0, 0, 4},
        {"refused by the IOC", 0x0004, 0, 4, 49, 0},
        {"refused on the link", 0, 0x02, 4, 49, 0},
    };
    in_kernel([&] {
        start_memory_pools();
        adapter a;
        for (const smp_case& c : cases) {
            SCOPED_TRACE(c.name);
            u8 buffer[8] = {};
            physical_request request{};
            request.cdb_length = 8; // the SMP frame went inline
            request.transfer.set_buffer(buffer, 4);
            request.pal.UserCmdPtr = &request;
            mpi_smp_passthrough_reply reply{};
            reply.ioc_status = c.ioc_status;
            reply.sas_status = c.sas_status;
            reply.response_data_length = 8;
            std::memset(reply.response_data, 0x77, 8);
            judge_smp_reply(a.ext, reply, request.pal);
            EXPECT_EQ(request.driver_status, c.driver_status);
            EXPECT_EQ(request.iop_error, c.iop_error);
            EXPECT_EQ(request.pal.PLErr, c.ioc_status);
            for (u32 i = 0; i < 8; i++)
                EXPECT_EQ(buffer[i], i < c.copied ? 0x77 : 0) << i;
        }
    });
}

// ---- SGPIO ----

class LsiSgpio : public FirmwareTest {};
INSTANTIATE_TEST_SUITE_P(Plain, LsiSgpio, testing::Values(Schedule{}));

// The SGPIO function's answer to READ GPIO REGISTER: four bytes of header, then one byte for each of eight bays,
// whose bit 1 is set when no drive is in the bay.
std::vector<u8> sgpio_reply(bool some_bay_filled)
{
    std::vector<u8> frame(128, 0);
    auto& reply = view_as<mpi_smp_passthrough_reply>(frame.data());
    reply.function = 0x1A;
    reply.response_data_length = 12;
    const u8 header[] = {0x41, 0x02, 0x00, 0x02};
    std::memcpy(reply.response_data, header, sizeof(header));
    std::memset(reply.response_data + 4, 0x02, 8);
    if (some_bay_filled)
        reply.response_data[4 + 5] = 0x00;
    return frame;
}

// The probe asks the adapter's own SGPIO function for its receive register. Its reply registers the SGPIO device
// with the PAL when a bay is filled and the PAL does not hold the device, also when a rescan of the PAL has forgotten
// it since; with every bay empty the device is taken away.
TEST_P(LsiSgpio, TheProbeRegistersTheDeviceWhenThePalLacksIt)
{
    in_kernel([] {
        scripted::start(8);
        adapter a;
        a.ext.sas_address = 0x5000'1234'5678'9ABC;
        PALMGR.PALRootPtr[0] = &a.root;
        const u16 smid = a.ext.smid_of(SERVICE_SGPIO);
        auto probe = [&](u64 handle, bool filled) {
            std::memset(a.registers + 0xC0, 0, 4);
            EXPECT_EQ(LSI_shim_ScanUpdateSGPIO(a.root, handle), 0u);
            EXPECT_EQ(a.posted(), u32{smid} << 16 | 0x08);
            const std::vector<u8> reply = sgpio_reply(filled);
            NonSCB_Func_handler(a.ext, smid, reply.data());
        };
        auto registered = [] {
            const PALDeviceInfo& device = pal_device(SGPIO_DEVICE);
            return device.present && device.DevType == DEV_SGPIO;
        };

        probe(NO_HANDLE, true);
        const auto& request = view_as<mpi_smp_passthrough_request>(a.ext.frame_of(smid));
        EXPECT_EQ(request.function, 0x1A);
        EXPECT_EQ(request.passthrough_flags, 0x80);
        EXPECT_EQ(request.physical_port, 0xFF);
        EXPECT_EQ(request.request_data_length.get(), 8);
        EXPECT_EQ(request.sas_address.get(), 0x5000'1234'5678'9ABCu);
        const u8 read_gpio[] = {0x40, 0x02, 0x01, 0x00, 0x08};
        EXPECT_EQ(std::memcmp(request.request, read_gpio, sizeof(read_gpio)), 0);
        ASSERT_TRUE(registered());
        const u64 handle = pal_device(SGPIO_DEVICE).Path[0].handle;
        EXPECT_EQ(handle, a.ext.map_size); // one past the device map

        // A rescan of the PAL forgets the device and asks again without a handle: the reply registers it once more.
        PAL_MGR_Init(PALMGR_init);
        ASSERT_FALSE(registered());
        probe(NO_HANDLE, true);
        EXPECT_TRUE(registered());

        // With every bay empty, the device that the PAL holds is taken away.
        probe(handle, false);
        EXPECT_TRUE(pal_device(SGPIO_DEVICE).DevState & DEV_STATE_GONE);
    });
}

// ---- Adapter pass-through ----

struct passthrough {
    std::vector<u8> cdb = std::vector<u8>(16, 0);
    u8* buffer = nullptr;
    u32 buffer_bytes = 0;
    physical_request request{};

    passthrough(u32 bytes, u32 offset, u32 size_claimed)
    {
        buffer = static_cast<u8*>(__mem_alloc(MEM_SHRAM, MEM_NO_WAIT, bytes));
        std::memset(buffer, 0, bytes);
        buffer_bytes = bytes;
        request.cdb[0] = 0x26;
        request.cdb[2] = static_cast<u8>(offset >> 24);
        request.cdb[3] = static_cast<u8>(offset >> 16);
        request.cdb[4] = static_cast<u8>(offset >> 8);
        request.cdb[5] = static_cast<u8>(offset);
        request.cdb[6] = 0x6B;
        request.cdb[7] = static_cast<u8>(size_claimed >> 24);
        request.cdb[8] = static_cast<u8>(size_claimed >> 16);
        request.cdb[9] = static_cast<u8>(size_claimed >> 8);
        request.cdb[10] = static_cast<u8>(size_claimed);
        request.cdb[12] = 1;
        request.cdb_length = 16;
        request.transfer.set_buffer(buffer, bytes);
        request.pal.UserCmdPtr = &request;
        request.pal.RequestType = PAL_REQ_TYPE_ADAPTER;
    }

    // The header and an adapter message of that many dwords with that function.
    void message(u16 flags, u16 dwords, u32 data_length, u8 function, u32 offset = 0)
    {
        u8* at = buffer + offset;
        std::memcpy(at, &flags, 2);
        std::memcpy(at + 2, &dwords, 2);
        std::memcpy(at + 4, &data_length, 4);
        at[8 + 3] = function;
    }
};

class LsiPassThrough : public FirmwareTest {};
INSTANTIATE_TEST_SUITE_P(Plain, LsiPassThrough, testing::Values(Schedule{}));

TEST_P(LsiPassThrough, BadMessagesAreRefusedAndTheirNeighboursUntouched)
{
    struct refusal {
        const char* name;
        u32 bytes, offset, claimed;
        u16 flags, dwords;
        u32 data_length;
        u8 function;
        u8 kind;
    };
    const refusal cases[] = {
        {"function not allowed", 512, 0, 512, 0, 3, 0, 0x00, 1},
        {"both directions", 512, 0, 512, 1u << 14, 3, 0, 0x03, 1},
        {"split lengths", 512, 0, 512, 1u << 15, 3, 0, 0x03, 1},
        {"message longer than a frame", 4096, 0, 4096, 0, 40, 0, 0x03, 1},
        {"claimed size beyond the buffer", 512, 0, 100000, 0, 3, 0, 0x03, 1},
        {"offset beyond the buffer", 512, 600, 512, 0, 3, 0, 0x03, 1},
        {"data beyond the buffer", 512, 0, 512, 1, 3, 100000, 0x04, 1},
        {"unknown kind", 512, 0, 512, 0, 3, 0, 0x03, 7},
    };
    in_kernel([&] {
        start_memory_pools();
        adapter a;
        for (const refusal& c : cases) {
            SCOPED_TRACE(c.name);
            passthrough p(c.bytes, c.offset, c.claimed);
            if (c.offset + 12 <= c.bytes)
                p.message(c.flags, c.dwords, c.data_length, c.function, c.offset);
            p.request.cdb[12] = c.kind;
            void* frame = LSI_shim_AllocRequest(&a.ext);
            ASSERT_NE(frame, nullptr);
            const u16 smid = *static_cast<u16*>(frame);
            // The frames on either side hold a pattern that must survive.
            u8* before = a.ext.frame_of(static_cast<u16>(smid - 1 == 0 ? a.ext.slots + 2 : smid - 1));
            u8* after = a.ext.frame_of(static_cast<u16>(smid + 1));
            std::memset(before, 0xA5, 128);
            std::memset(after, 0x5A, 128);
            p.request.iop = frame;
            EXPECT_NE(SendAdapRequest(a.ext, p.request.pal, smid), PAL_OK);
            for (u32 i = 0; i < 128; i++) {
                ASSERT_EQ(before[i], 0xA5) << i;
                ASSERT_EQ(after[i], 0x5A) << i;
            }
            EXPECT_EQ(a.posted(), 0u);
            EXPECT_EQ(a.ext.tracker(smid).passthrough_flags, 0);
            free_tracker(a.ext, a.ext.tracker(smid));
            __mem_free(MEM_SHRAM, p.buffer);
        }
    });
}

TEST_P(LsiPassThrough, GoodMessageIsPostedWithItsData)
{
    in_kernel([] {
        start_memory_pools();
        adapter a;
        passthrough p(1024, 16, 1024);
        p.message(0, 11, 64, 0x04, 16); // a CONFIG request of 44 bytes, 64 bytes to the host
        void* frame = LSI_shim_AllocRequest(&a.ext);
        const u16 smid = *static_cast<u16*>(frame);
        p.request.iop = frame;
        EXPECT_EQ(SendAdapRequest(a.ext, p.request.pal, smid), PAL_OK);
        EXPECT_EQ(a.posted(), u32{smid} << 16 | 0x08);
        EXPECT_EQ(a.ext.tracker(smid).passthrough_flags, 1);
        const u8* sent = a.ext.frame_of(smid);
        EXPECT_EQ(sent[3], 0x04);
        // The data's element follows the message, and starts a reply frame into the buffer, where the reply ends.
        u32 words[3];
        std::memcpy(words, sent + 44, 12);
        EXPECT_EQ(words[0] >> 24, 0xD3u);
        EXPECT_EQ(words[0] & 0xFFFFFF, 64u);
        const u64 address = u64{words[2]} << 32 | words[1];
        EXPECT_EQ(address, OS_virt_to_phys(p.buffer + 16 + 128));
    });
}

// ---- Diagnostic buffers ----

class LsiDiagnosticBuffers : public FirmwareTest {};
INSTANTIATE_TEST_SUITE_P(Plain, LsiDiagnosticBuffers, testing::Values(Schedule{}));

TEST_P(LsiDiagnosticBuffers, RegistrationsThatCannotBeAreRefused)
{
    in_kernel([] {
        start_memory_pools();
        adapter a;
        a.ext.diag[0].supported = 1;
        a.ext.diag[1].supported = 1;
        a.ext.diag[1].unique_id = 77; // the snapshot buffer has it
        physical_request owner{};
        owner.pal.UserCmdPtr = &owner;
        auto run = [&](u8 type, u32 id, u32 size) {
            fw_diag_register_request request{};
            request.header.operation = FW_DIAG_REGISTER;
            request.buffer_type = type;
            request.unique_id = id;
            request.requested_buffer_size = size;
            EXPECT_TRUE(PerformFwDiagOperation(a.ext, owner.pal, 1, reinterpret_cast<u8*>(&request), sizeof(request)));
            EXPECT_EQ(std::memcmp(request.header.version, "1.0", 4), 0);
            return request.header.operation.get();
        };
        EXPECT_EQ(run(0, 77, 4096), 22u);      // the id of another kind
        EXPECT_EQ(run(1, 77, 4096), 22u);      // the id that the kind itself holds
        EXPECT_EQ(run(0, 0, 4096), 22u);       // no id
        EXPECT_EQ(run(3, 5, 4096), 22u);       // no such kind
        EXPECT_EQ(run(0, 5, 0xF0000000), 12u); // a size SHRAM cannot give
        EXPECT_EQ(run(2, 6, 4096), 12u);       // a kind the IOC does not offer
        EXPECT_EQ(a.posted(), 0u);
        EXPECT_EQ(a.ext.diag[0].unique_id, 0u);

        // A buffer that the application has released while the IOC still holds it only takes a new id.
        a.ext.diag[1].app_released = 1;
        a.ext.diag[1].ioc_owned = 1;
        EXPECT_EQ(run(1, 77, 4096), 22u);
        EXPECT_EQ(run(1, 0, 4096), 22u);
        EXPECT_EQ(a.ext.diag[1].unique_id, 77u);
        EXPECT_EQ(run(1, 78, 4096), 0u);
        EXPECT_EQ(a.ext.diag[1].unique_id, 78u);
        EXPECT_EQ(a.posted(), 0u);

        fw_diag_register_request small{};
        small.header.operation = FW_DIAG_REGISTER;
        EXPECT_TRUE(PerformFwDiagOperation(a.ext, owner.pal, 1, reinterpret_cast<u8*>(&small), 100));
        EXPECT_EQ(small.header.operation.get(), 22u);
    });
}

TEST_P(LsiDiagnosticBuffers, RegistrationPostsTheBuffer)
{
    in_kernel([] {
        start_memory_pools();
        adapter a;
        a.ext.diag[0].supported = 1;
        physical_request owner{};
        owner.pal.UserCmdPtr = &owner;
        fw_diag_register_request request{};
        request.header.operation = FW_DIAG_REGISTER;
        request.buffer_type = 0;
        request.unique_id = 9;
        request.requested_buffer_size = 8192;
        request.product_specific[0] = 0x42;
        void* frame = LSI_shim_AllocRequest(&a.ext);
        const u16 smid = *static_cast<u16*>(frame);
        EXPECT_FALSE(PerformFwDiagOperation(a.ext, owner.pal, smid, reinterpret_cast<u8*>(&request), sizeof(request)));
        const auto& post = view_as<mpi_diag_buffer_post_request>(a.ext.frame_of(smid));
        EXPECT_EQ(post.function, 0x1D);
        EXPECT_EQ(post.buffer_length.get(), 8192u);
        EXPECT_EQ(post.product_specific[0], 0x42);
        EXPECT_EQ(a.ext.diag[0].unique_id, 9u);
        EXPECT_EQ(a.posted(), u32{smid} << 16 | 0x08);
        free_diag_buffers(a.ext);
        EXPECT_EQ(a.ext.diag[0].unique_id, 0u);
        EXPECT_EQ(a.ext.diag[0].supported, 1);
    });
}

} // namespace
} // namespace test
