// The host driver between the real mid-layer and a scripted firmware.
#include "os/platform_resources.h"
#include "project_norvik/raidstack.h"
#include "qx_tav/board.h"
#include "qx_tav/callouts.h"
#include "qx_tav/controller.h"
#include "qx_tav/host.h"
#include "qx_tav/pci_setup.h"
#include "qx_tav/removal.h"
#include "sim/kernel/address_space.h"
#include "tests/support/kernel_fixture.h"
#include "wire/ioctl.h"
#include "wire/option_rom.h"
#include "wire/smbios.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <set>

namespace {

using testing::HasSubstr;

// Registers read as zero and swallow writes. That is enough for the tests that use with_volumes(),
// where commands reach the firmware through raidstack.new_command and not through the adapter.
struct IdleAdapter : sim::PciFunction {
    IdleAdapter() : PciFunction({.id = {0x8086, 0x1C04, BUILD_PCI_VENDOR_ID, 0x006C}}) {}
    u32 read_register(u32, u32) override { return 0; }
    void write_register(u32, u32, u32) override {}
};

std::atomic<bool> holding; // the scripted firmware has taken the command that it holds

// Answers at once. A read gives the volume's number plus one in every byte.
struct ScriptedFirmware {
    std::set<u8> volumes;
    ciss_error_info next_error{};
    // Good for one command: take() clears it as it takes the command to hold.
    bool holds_next = false;
    // Changes the version in the controller's own INQUIRY data from 5 to 2. Volumes go on
    // reporting 5.
    bool alpha_host = false;
    u32 stall_ms = 0; // how long the command that it holds keeps its sender inside the entry
    // Not owned. It points into the driver's pool until a message command ends it, or stays set if
    // the driver gives the command up by itself.
    CommandList_struct* held = nullptr;

    std::vector<u8> data_for(const CommandList_struct& command) const
    {
        const bool to_volume = command.LunAddrBytes.mode == 0x40;
        std::vector<u8> data;
        if (command.CDB[0] == SCSI_READ_10) {
            // These are 131072 bytes, as much as the largest read in these tests, 32 * 4096.
            // take() copies no more than the command's list has room for. Unit 0 gives ones, which
            // is also what a pass-through with a zeroed address gets.
            data.assign(1 << 17, command.LunAddrBytes.unit + 1);
        } else if (command.CDB[0] == SCSI_INQUIRY) {
            // The page asked for is not looked at: the same 36 bytes answer as standard data and
            // as the level page, so the fields of both stand side by side in them.
            data.assign(36, ' ');
            data[0] = to_volume ? TYPE_DISK : TYPE_ARRAY_CONTROLLER;
            data[2] = !to_volume && alpha_host ? 2 : 5; // the firmware's version: SPC-3, or SCSI-2 for some hosts
            data[8] = 3;                                // as the level page has it: RAID 5
        } else if (command.CDB[0] == 0xC2) {
            // The fourth byte of the header is the length of the entries that follow, 8 bytes for
            // each volume: {0, 3} gives 16. It is a single byte, so 31 volumes (248) are the most
            // it can state.
            data = {0, 0, 0, static_cast<u8>(8 * volumes.size()), 0, 0, 0, 0};
            for (u8 volume : volumes)
                data.insert(data.end(), {volume, 0, 0, 0x40, 0, 0, 0, 0});
        }
        return data;
    }

    // The error block has to be in its buffer before the completion is called, since that hands
    // the command back to the driver, which may then read the verdict and use the slot again.
    static void finish(CommandList_struct& command, const ciss_error_info& error)
    {
        *static_cast<ciss_error_info*>(OS_GetCissBufferVirtAddr(command.Tag, CISS_BUFFER_ERROR, 0)) = error;
        ciss_cmd_completion(&command);
    }

    void take(CommandList_struct& command)
    {
        // A held command returns here without completion. The flag is already cleared, so the
        // abort or the retry that follows is answered normally.
        if (std::exchange(holds_next, false)) {
            held = &command;
            holding = true;
            // The command is published as held before the sleep, so another task can act on it
            // while its sender is still inside this entry.
            if (stall_ms != 0)
                msleep(stall_ms);
            return;
        }
        // The held command is completed first, as aborted, and the message itself is then answered
        // below like any other command. With nothing held, a message gets just its own answer.
        if (command.Type.type == CISS_TYPE_MESSAGE && held)
            finish(*std::exchange(held, nullptr), {.CommandStatus = CISS_UNSOLICITED_ABORT});
        const std::vector<u8> data = data_for(command);
        // Spreads the data over the command's segments until either runs out: a read into one
        // segment of 512 bytes takes the first 512 of the 131072. For a command without data the
        // loop does not run, so the empty vector is never indexed.
        for (size_t i = 0, done = 0; i < command.SGList && done < data.size(); i++) {
            const size_t length = std::min<size_t>(ciss_sg_list(command)[i].length, data.size() - done);
            std::memcpy(OS_GetCissBufferVirtAddr(command.Tag, CISS_BUFFER_DATA, i), &data[done], length);
            done += length;
        }
        // A scripted error serves one command and then falls back to success. The data has been
        // copied by now whatever the error says, which lets a test see an underrun with its data
        // in place.
        finish(command, std::exchange(next_error, {}));
    }
};

// Global because the entry set in raidstack is a lambda without captures.
ScriptedFirmware firmware;

// Puts a controller structure together by hand, without a probe, and runs each test's work between
// its registration and its teardown, inside the simulated kernel.
class HostDriver : public test::ScheduledKernelTest {
protected:
    // Afterwards the driver must hold nothing. The work may take the controller down itself, as its removal does.
    void with_volumes(std::set<u8> volumes, const std::function<void()>& work)
    {
        // The assignment also resets the fields it does not name, so no scripted error, hold or
        // stall carries over from an earlier run. For the same reason a test sets those inside its
        // work, after the scan.
        firmware = {.volumes = std::move(volumes)};
        holding = false;
        // In place before the host is registered and scanned, because the scan already sends
        // commands.
        raidstack.new_command = [](CommandList_struct* command) { firmware.take(*command); };
        in_kernel([&] {
            ctlr_info& h = *alloc_hba_structure(kernel().pci().plug(adapter_));
            // The pool below is allocated for this many commands, so the number must be set first.
            // It is also the level at which fifo_full() reports true.
            h.nr_cmds = 4;
            h.product_name = "R100e";
            h.maxsgentries = MAX_SG_ENTRIES;
            h.scan_finished = true;
            ASSERT_TRUE(alloc_command_pool(h, h.cmd_pool, h.nr_cmds));
            ASSERT_TRUE(alloc_command_pool(h, h.passthru_pool, PASSTHRU_COMMANDS));
            // qxtav_pci_init() would fill this in, but it is not run here.
            h.access = qxtav_access;
            ASSERT_TRUE(qxsrahci_register_scsi_host(h));
            host().scan();
            work();
            // After a removal h refers to a structure that has been released, so just its address
            // is compared. An ASSERT that fails inside the work returns from the work alone, and
            // this teardown still runs.
            if (disk_h_ptr == &h) {
                EXPECT_EQ(host().read_attribute("commands_outstanding").text, "0\n");
                // The host goes first, so that no request can arrive while the pools are freed.
                // The structure goes last, as the steps before it still use it.
                unregister_scsi_host(h);
                release_host(h);
                free_command_pool(h, h.cmd_pool);
                free_command_pool(h, h.passthru_pool);
                free_hba_structure(h);
            }
            kernel().check_nothing_is_left();
        });
    }

    // Dereferences the pointer unchecked, so it is for use while the driver has a host registered.
    sim::ScsiHost& host() { return *kernel().scsi().host(); }

    int ioctl(u32 command, user_address argument, sim::Caller caller = sim::Caller::Native)
    {
        return kernel().files().ioctl("qxtav0", command, argument, caller);
    }

    // The CDB carries no block address or count, since the scripted firmware ignores both and
    // fills whatever the buffer offers. Without retries the first verdict is the result; a second
    // try would find next_error already reset to success.
    u32 read(u32 lun, sim::HostBuffer& buffer, u32 retries = 0)
    {
        sim::ScsiRequest request;
        request.address.lun = lun;
        request.set_cdb_layout(rw10_cdb{.opcode = SCSI_READ_10});
        request.direction = DMA_FROM_DEVICE;
        request.buffer = &buffer;
        // The buffer's own layout picks the path: one segment goes down as a flat buffer, several
        // go as a list.
        request.as_flat_buffer = buffer.segments().size() == 1;
        request.retries = retries;
        host().execute(request);
        return request.result;
    }

    // The standard data that the mid-layer gets back.
    std::vector<u8> inquiry(u32 lun, u16 length)
    {
        sim::HostBuffer buffer(length);
        sim::ScsiRequest request;
        request.address.lun = lun;
        request.set_cdb_layout(inquiry_cdb{.opcode = SCSI_INQUIRY, .allocation = length});
        request.direction = DMA_FROM_DEVICE;
        request.buffer = &buffer;
        request.as_flat_buffer = true;
        host().execute(request);
        EXPECT_EQ(request.result, 0);
        return buffer.contents();
    }

private:
    IdleAdapter adapter_;
};

TEST_P(HostDriver, ReadsReachTheirVolumeThroughListsAndFlatBuffers)
{
    with_volumes({0, 3}, [&] {
        for (size_t size : {512, 32 * 4096}) {
            sim::HostBuffer buffer(size);
            EXPECT_EQ(read(3, buffer), 0);
            // Volume 3 answers with 3 + 1 = 4 in each byte, so data from volume 0 or from the
            // controller, both ones, would show.
            EXPECT_EQ(buffer.contents(), std::vector<u8>(size, 4));
        }
        EXPECT_EQ(host().read_attribute({.lun = 3}, "raid_level").text, "RAID 5\n");
        // The hexadecimal number is the volume's 8-byte entry from the firmware's list in byte
        // order: number 3 first, 0x40 fourth.
        EXPECT_THAT(host().read_proc().text, HasSubstr("c0b0t0l3 00 0x0300004000000000\n"));
    });
}

TEST_P(HostDriver, VolumeZeroTakesTheControllersAddressAndGivesItBack)
{
    with_volumes({}, [&] {
        for (bool exists : {true, false}) {
            // The mid-layer does not probe an address again that it knows; the old device must go.
            const scsi_device* before = host().device({});
            // The firmware's list changes first, then the ioctl makes the driver look again. The
            // first round puts volume 0 in the controller's place and the second takes it away.
            // The old device may be freed by then, so its pointer is compared and never followed.
            firmware.volumes = exists ? std::set<u8>{0} : std::set<u8>{};
            EXPECT_EQ(ioctl(VCISS_REGISTER_NEW_DISK, 0), 0);
            ASSERT_NE(host().device({}), nullptr);
            EXPECT_NE(host().device({}), before);
            EXPECT_EQ(host().device({})->type, exists ? TYPE_DISK : TYPE_ARRAY_CONTROLLER);
            EXPECT_EQ(host().read_attribute({}, "raid_level").text, exists ? "RAID 5\n" : "N/A\n");
        }
    });
}

TEST_P(HostDriver, TheFirmwaresVerdictBecomesAScsiResult)
{
    // In the result, bits 16 to 23 hold the host's verdict and the low byte the SCSI status.
    // Status 2, an underrun, counts as success. Status 1 depends on the sense data: key 0xB with
    // code 0x47 becomes host verdict 0x0B, while with code 0x28 the SCSI status 2 passes through
    // unchanged. The unknown status 99 ends as 0x07.
    const struct {
        u16 status;
        u8 scsi_status, key, asc;
        u32 result;
    } cases[] = {
        {2, 0, 0, 0, 0},        {1, 0, 0, 0, 0x010000}, {1, 2, 0xB, 0x47, 0x0B0000}, {1, 2, 0xB, 0x28, 2},
        {4, 0, 0, 0, 0x010000}, {8, 0, 0, 0, 0x050000}, {11, 0, 0, 0, 0x030000},     {99, 0, 0, 0, 0x070000},
    };
    with_volumes({0}, [&] {
        sim::HostBuffer buffer(512);
        for (const auto& expected : cases) {
            firmware.next_error = {
                .ScsiStatus = expected.scsi_status, .SenseLen = 120, .CommandStatus = expected.status};
            // Bytes 2 and 12 are where fixed-format sense data keeps the sense key and the
            // additional sense code.
            firmware.next_error.SenseInfo[2] = expected.key;
            firmware.next_error.SenseInfo[12] = expected.asc;
            EXPECT_EQ(read(0, buffer), expected.result) << "command status " << expected.status;
        }
    });
}

TEST_P(HostDriver, TheAccessTableSeesEachCompletionOnce)
{
    with_volumes({0}, [&] {
        ctlr_info& h = *disk_h_ptr;
        // Takes the scan's completion out of the way, so that the one found after the read below
        // can only be the read's.
        ASSERT_NE(h.access.command_completed(h), nullptr); // the scan's last command
        EXPECT_THAT(kernel_log(), HasSubstr("!!!!qxtav_completed!!!!\n"));
        EXPECT_FALSE(h.access.intr_pending(h));
        EXPECT_EQ(h.access.command_completed(h), nullptr);

        sim::HostBuffer buffer(512);
        EXPECT_EQ(read(0, buffer), 0);
        EXPECT_TRUE(h.access.intr_pending(h));
        const host_command* last = h.access.command_completed(h);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->ciss.CDB[0], SCSI_READ_10);
        EXPECT_FALSE(h.access.intr_pending(h));

        // Taking a completion does not count it a second time.
        EXPECT_EQ(host().read_attribute("commands_outstanding").text, "0\n");
        EXPECT_FALSE(h.access.fifo_full(h));
        // Set by hand to 4, the size of the pool, to make it look full. It has to return to 0
        // before the next read, and because with_volumes() checks the count at the end.
        h.commands_outstanding = h.nr_cmds;
        EXPECT_TRUE(h.access.fifo_full(h));
        h.commands_outstanding = 0;

        // A lock left held would stop the next command at the slot search.
        h.access.unlock(h, h.access.lock(h));
        EXPECT_EQ(read(0, buffer), 0);
    });
}

// The driver raises the version of every directly addressed device that answers INQUIRY, the controller included.
TEST_P(HostDriver, TheControllersVersionReachesTheHostWithBitOneSet)
{
    for (bool alpha : {false, true}) {
        with_volumes({3}, [&] {
            firmware.alpha_host = alpha;
            // Bit one has the value 2: version 5 becomes 7, and version 2 has the bit already and
            // stays 2, which is 7 - 5.
            EXPECT_EQ(inquiry(0, 36)[2], 7 - 5 * alpha) << "alpha host " << alpha;
            EXPECT_EQ(inquiry(3, 36)[2], 5) << "a volume keeps its version";
        });
    }
}

// The SATA adapter's registers are mapped once for as long as the mapping lasts; a later probe maps them again.
TEST_P(HostDriver, MapsTheSataRegistersOnceWhileTheyAreMapped)
{
    struct WindowedAdapter : sim::PciFunction {
        WindowedAdapter()
            : PciFunction({.id = {0x8086, 0x1C04, BUILD_PCI_VENDOR_ID, 0x006C}, .window_sizes = {0, 0, 0, 0, 0, 4096}})
        {
        }
        u32 read_register(u32, u32) override { return 0; }
        void write_register(u32, u32, u32) override {}
    } first_adapter, second_adapter;
    constexpr char GUARD[] = "already mapped the memory bar, exiting\n";

    in_kernel([&] {
        pci_dev& first_device = kernel().pci().plug(first_adapter);
        pci_dev& second_device = kernel().pci().plug(second_adapter);
        // A lambda that returns a value cannot use ASSERT, so it reports a failure with EXPECT and
        // returns the pointer, null or not, for the caller to check.
        const auto take_up = [](pci_dev& device) {
            ctlr_info* h = alloc_hba_structure(device);
            EXPECT_NE(h, nullptr);
            if (h) {
                EXPECT_TRUE(qxtav_pci_init(*h));
            }
            return h;
        };
        // Undoes what qxtav_pci_init() set up and frees the structure last, since the earlier
        // steps still read it.
        const auto give_back = [](ctlr_info& h) {
            disable_message_interrupts(h);
            unmap_register_window(h);
            release_pci_function(h);
            forget_disk_adapter();
            free_hba_structure(h);
        };

        ctlr_info* first = take_up(first_device);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(first->vaddr, nullptr);
        EXPECT_THAT(kernel_log(), testing::Not(HasSubstr(GUARD)));
        ctlr_info* second = take_up(second_device);
        ASSERT_NE(second, nullptr);
        EXPECT_THAT(kernel_log(), HasSubstr(GUARD));
        // The second device gets the first one's mapping, not one of its own window.
        EXPECT_EQ(second->vaddr, first->vaddr);
        EXPECT_EQ(first->access.submit_command, qxtav_access.submit_command);
        give_back(*second);
        give_back(*first);

        // The log still holds the guard's line from the second device, so the search below covers
        // just what is logged from here on.
        const size_t logged = kernel_log().size();
        ctlr_info* again = take_up(first_device);
        ASSERT_NE(again, nullptr);
        EXPECT_NE(again->vaddr, nullptr);
        EXPECT_THAT(kernel_log().substr(logged), testing::Not(HasSubstr(GUARD)));
        give_back(*again);
        kernel().check_nothing_is_left();
    });
}

TEST_P(HostDriver, AStuckCommandIsResetAndTriedAgain)
{
    with_volumes({0}, [&] {
        sim::HostBuffer buffer(512);
        // The first try is held and gets no answer. The abort that the host then sends makes
        // take() complete it as aborted, and the one retry finds the firmware answering again, so
        // the read ends with 0.
        firmware.holds_next = true;
        EXPECT_EQ(read(0, buffer, 1), 0);
    });
    EXPECT_THAT(kernel_log(), HasSubstr("Abort on C0:B0:T0:L0. ABORT COMPLETE."));
}

TEST_P(HostDriver, BigPassThroughsAreBoundedAndLeakNothing)
{
    with_volumes({}, [&] {
        std::vector<u8> data(32 * 4096);
        const sim::UserMapping buffer(std::span{data});
        big_passthru_request_32 request{.command = {.Type = {.direction = CISS_DIRECTION_READ}, .CDB = {SCSI_READ_10}}};
        const sim::UserMapping argument(&request);
        const auto run = [&](u32 piece_size, u32 size, user_address address) {
            request.piece_size = piece_size;
            request.buffer_size = size;
            // The 32-bit caller's structure has room for 32 bits of address, so the user mapping
            // has to lie below 4 GB.
            request.buffer = static_cast<u32>(address);
            return ioctl(VCISS_BIG_PASSTHRU_32, argument.address(), sim::Caller::Compat);
        };
        // Each refused call breaks one rule: a size one byte above 32 * 4096, a piece that is too
        // large for an otherwise small transfer, no data at all, and an address where nothing is
        // mapped.
        EXPECT_EQ(run(4096, 32 * 4096 + 1, buffer.address()), -ERR_INVAL);
        EXPECT_EQ(run(128001, 512, buffer.address()), -ERR_INVAL);
        EXPECT_EQ(run(4096, 0, buffer.address()), -ERR_INVAL);
        EXPECT_EQ(run(4096, 32 * 4096, 16), -ERR_FAULT);

        // Scripted after the refused calls, for the one request that goes through. The ioctl
        // itself returns 0, as the command was carried out, and the firmware's verdict comes back
        // in the request's error block.
        firmware.next_error = {.CommandStatus = CISS_DATA_UNDERRUN};
        EXPECT_EQ(run(4096, 32 * 4096, buffer.address()), 0);
        EXPECT_EQ(request.command.error.CommandStatus, 2);
        EXPECT_EQ(data, std::vector<u8>(data.size(), 1));
    });
}

// The removal ends a pass-through that the stopped controller never answers and takes it over. Its caller may come
// back long after the controller has gone, here held up for 20 s on its way into the firmware: it then touches
// nothing of the driver, frees nothing twice, and answers that the device is gone, with nothing copied back.
TEST_P(HostDriver, ALateCallerOfAPassThroughThatTheRemovalEndedTouchesNothingOfIt)
{
    with_volumes({}, [&] {
        ctlr_info& h = *disk_h_ptr;
        firmware.holds_next = true;
        firmware.stall_ms = 20'000;
        std::vector<u8> data(8192);
        const sim::UserMapping buffer(std::span{data});
        big_passthru_request_32 request{.command = {.Type = {.direction = CISS_DIRECTION_READ}, .CDB = {SCSI_READ_10}},
                                        .piece_size = 4096,
                                        .buffer_size = 8192,
                                        .buffer = static_cast<u32>(buffer.address())};
        const sim::UserMapping argument(&request);
        // Starts at a value that no check accepts, so a call that never returned its answer would
        // show.
        int answer = 1;
        test::run_in_parallel({
            [&] { answer = ioctl(VCISS_BIG_PASSTHRU_32, argument.address(), sim::Caller::Compat); },
            [&] {
                // The removal must not begin before the firmware holds the command, or there would
                // be no unanswered pass-through to end. The sleep lets the other task get that
                // far.
                while (!holding)
                    msleep(1);
                unregister_scsi_host(h);
                release_controller(h);
            },
        });
        EXPECT_EQ(answer, -ERR_NODEV);
        // The status and the data still have the zeros they were set up with, which shows that
        // nothing was copied back.
        EXPECT_EQ(request.command.error.CommandStatus, 0);
        EXPECT_EQ(data, std::vector<u8>(data.size(), 0));
        EXPECT_THAT(kernel_log(), HasSubstr("ending a pass-through that the stopped controller never answered"));
    });
}

TEST_P(HostDriver, FindsTheTransferBufferInTheServersTables)
{
    with_volumes({}, [&] {
        platform_resources found;
        drvr_get_raid_resource_info(found);
        EXPECT_EQ(found.region_count, 1);
        EXPECT_EQ(found.regions[0].paddr, 0x1'4000'0000);
        EXPECT_EQ(found.regions[0].size, 64 << 20);
        EXPECT_EQ(found.flags, PLATFORM_NO_RAC_REGION);
        // The driver keeps the result, with its mapping, in drvr_raid_resource_inf. It is cleared
        // and unmapped here so that the check for leftovers at the end finds nothing.
        iounmap(std::exchange(drvr_raid_resource_inf, {}).regions[0].vaddr);
    });
}

// Physical memory as the server's firmware left it, open for a test to spoil.
class PhysicalBytes {
public:
    PhysicalBytes(bus_address start, size_t size)
        : bytes_(static_cast<u8*>(sim::AddressSpace::instance().map_physical(start, size)), size)
    {
    }
    ~PhysicalBytes() { sim::AddressSpace::instance().unmap_physical(bytes_.data()); }
    // A copy would unmap the same address a second time.
    PhysicalBytes(const PhysicalBytes&) = delete;
    PhysicalBytes& operator=(const PhysicalBytes&) = delete;

    std::span<u8> bytes() const { return bytes_; }

private:
    std::span<u8> bytes_;
};

// Returns a copy, because the mapping it was found in ends with the function. The loop's bound
// keeps a whole entry point inside the area, so a match near the end is not read past it.
smbios_entry_point smbios_entry()
{
    const PhysicalBytes area(SMBIOS_AREA_START, SMBIOS_AREA_SIZE);
    for (size_t at = 0; at + sizeof(smbios_entry_point) <= SMBIOS_AREA_SIZE; at += SMBIOS_ANCHOR_ALIGNMENT) {
        const auto& entry = view_as<smbios_entry_point>(&area.bytes()[at]);
        if (std::memcmp(entry.anchor, "_SM_", 4) == 0)
            return entry;
    }
    // The function returns a value and so cannot ASSERT. The caller carries on with an entry of
    // zeros, and the test is already marked as failed.
    ADD_FAILURE() << "no SMBIOS entry point";
    return {};
}

TEST_P(HostDriver, TakesNothingFromTheServersTablesThatTheyDoNotHold)
{
    constexpr bus_address TRANSFER_BUFFER = 0x1'4000'0000;
    constexpr bus_address OCSD_TABLE = 0x4000'1000;
    // A bad structure length stops the walk before the transfer buffer's entry is reached, and the
    // lookup settles for 0x4000'0000 with the same 64 MB. The two OCSD rows sit on either side of
    // the limit: 159 bytes are refused, 160 add a second region.
    const struct {
        const char* spoiled;
        u8 first_structure_length; // the walk to the transfer buffer starts there; 0 leaves it as it is
        u32 ocsd_size;             // 0 for no option-ROM block
        bus_address transfer_buffer;
        u8 regions;
    } cases[] = {
        {"a structure that runs past the table", 0xFF, 0, 0x4000'0000, 1},
        {"a structure shorter than its header", 3, 0, 0x4000'0000, 1},
        {"an OCSD table that is too short", 0, 159, TRANSFER_BUFFER, 1},
        {"nothing", 0, 160, TRANSFER_BUFFER, 2},
    };
    with_volumes({}, [&] {
        const smbios_entry_point entry = smbios_entry();
        // Read before the first row spoils it, as the later rows need it to repair the table.
        const u8 original_length =
            PhysicalBytes(entry.table_address, entry.table_length).bytes()[offsetof(smbios_header, length)];
        for (const auto& spoiling : cases) {
            {
                const PhysicalBytes table(entry.table_address, entry.table_length);
                u8& length = table.bytes()[offsetof(smbios_header, length)];
                // Written in each round, so the third row also undoes the length of 3 that the
                // second left.
                length = spoiling.first_structure_length != 0 ? spoiling.first_structure_length : original_length;
                const PhysicalBytes buffer(TRANSFER_BUFFER, sizeof(optrom_info));
                auto& block = view_as<optrom_info>(buffer.bytes().data());
                block.magic = spoiling.ocsd_size != 0 ? OPTROM_MAGIC : 0;
                view_as<optrom_region>(block.ocsd_control) = {.address = OCSD_TABLE, .size = spoiling.ocsd_size};
            }
            platform_resources found;
            drvr_get_raid_resource_info(found);
            EXPECT_EQ(found.regions[0].paddr, spoiling.transfer_buffer) << spoiling.spoiled;
            EXPECT_EQ(found.regions[0].size, 64 << 20) << spoiling.spoiled;
            EXPECT_EQ(found.region_count, spoiling.regions) << spoiling.spoiled;
            // The count was checked with EXPECT, which does not stop the test, so the second
            // region is read only if it is there.
            if (found.region_count > 1) {
                EXPECT_EQ(found.regions[1].kind, REGION_OCSD_TABLE);
                EXPECT_EQ(found.regions[1].paddr, OCSD_TABLE);
            }
            for (u8 i = 0; i < found.region_count; i++)
                iounmap(found.regions[i].vaddr);
            // The kept result still names the mappings just released, so it is cleared before the
            // next row's lookup.
            drvr_raid_resource_inf = {};
        }
    });
}

INSTANTIATE_ON_EVERY_SCHEDULE(HostDriver);

} // namespace
