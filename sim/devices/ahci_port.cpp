/*
 * Carries commands from the driver's memory to the drive and their results back. A write to PxCI
 * queues slots in unfetched_, and the engine event then lets run_engine pass them to
 * start_command, which reads each from memory and hands it to the drive. The drive calls back to
 * open a transfer, to move data along the slot's element list and to report the end, which raises
 * an interrupt and rearms the engine. halted_ and non_queued_running_ hold the engine back. The
 * driver has to set ST before PxSACT and PxCI, and a queued command's PxSACT bit before its PxCI
 * bit.
 */
#include "sim/devices/ahci_port.h"

#include <algorithm>
#include <utility>

namespace sim {
namespace {

constexpr Duration FETCH_TIME = 200ns;
constexpr Duration LINK_TRAINING_TIME = 300us;
constexpr u32 NO_DEVICE_STATUS = 0x7F;
constexpr u32 DISK_SIGNATURE = 0x00000101;
constexpr u32 LINK_AT_6_GBIT = SSTS_LINK_UP | 3 << SSTS_SPEED_SHIFT | SSTS_ACTIVE;

// Replaces one half and keeps the other. The alignment must be a power of two: with 0x400, a low
// half of 0x12345678 is stored as 0x12345400.
void set_half(bus_address& address, bool high, u32 value, u32 alignment)
{
    address = high ? u64{value} << 32 | static_cast<u32>(address) : (address >> 32 << 32) | (value & ~(alignment - 1));
}

} // namespace

AhciPort::AhciPort(Owner& owner, const Surroundings& surroundings)
    : owner_(owner), surroundings_(surroundings), engine_(surroundings.clock, [this] { run_engine(); }),
      link_training_(surroundings.clock, [this] { link_came_up(); }), task_file_(NO_DEVICE_STATUS)
{
    unfetched_.reserve(AHCI_SLOTS);
}

u32 AhciPort::read(u32 offset) const
{
    switch (offset) {
    case PxCLB:
        return static_cast<u32>(command_list_);
    case PxCLBU:
        return command_list_ >> 32;
    case PxFB:
        return static_cast<u32>(received_fis_);
    case PxFBU:
        return received_fis_ >> 32;
    case PxIS:
        return interrupt_status();
    case PxIE:
        return interrupt_enable_;
    case PxCMD:
        // The two running bits follow the driver's own bits directly, so a driver that waits for
        // the engine to stop sees it at the next read.
        return command_ | PORT_CMD_SPIN_UP | PORT_CMD_POWER_ON | PORT_CMD_HOT_PLUG |
               current_slot_ << PORT_CMD_SLOT_SHIFT | (command_ & PORT_CMD_START ? PORT_CMD_LIST_RUNNING : 0u) |
               (command_ & PORT_CMD_FIS_RECEIVE ? PORT_CMD_FIS_RUNNING : 0u);
    case PxTFD:
        return task_file_;
    case PxSIG:
        return signature_;
    case PxSSTS:
        return link_status_;
    case PxSCTL:
        return link_control_;
    case PxSERR:
        return link_errors_;
    case PxSACT:
        return active_;
    case PxCI:
        return issued_;
    default:
        return 0;
    }
}

void AhciPort::write(u32 offset, u32 value)
{
    switch (offset) {
    case PxCLB:
    case PxCLBU:
        return set_half(command_list_, offset == PxCLBU, value, AHCI_COMMAND_LIST_ALIGNMENT);
    case PxFB:
    case PxFBU:
        return set_half(received_fis_, offset == PxFBU, value, sizeof(ahci_received_fis));
    case PxIS:
        // The two mirrored bits survive this write and go away only when PxSERR is cleared.
        interrupt_status_ &= ~value;
        return;
    case PxIE:
        interrupt_enable_ = value;
        // A cause that was already pending must interrupt as soon as it is enabled.
        return signal(0);
    case PxCMD:
        return write_command(value);
    case PxSCTL:
        return write_control(value);
    case PxSERR:
        link_errors_ &= ~value;
        return;
    case PxSACT:
        active_ |= command_ & PORT_CMD_START ? value : 0;
        return;
    case PxCI:
        // A slot that is still issued is not queued twice: with 0b0011 issued, writing 0b0110 adds
        // only slot 2.
        return issue(command_ & PORT_CMD_START ? value & ~issued_ : 0);
    default:
        return;
    }
}

// The engine stops first, and the enable mask is cleared before the link drops, so the drop raises
// no interrupt. Holding and then releasing COMRESET makes an attached drive train its link again.
// If the link was up, PxSERR ends with the PHY change set.
void AhciPort::reset()
{
    write_command(0);
    interrupt_status_ = interrupt_enable_ = link_errors_ = 0;
    write_control(SCTL_COMRESET);
    write_control(0);
}

// Two of the bits only mirror PxSERR.
u32 AhciPort::interrupt_status() const
{
    return interrupt_status_ | (link_errors_ & SERR_EXCHANGED ? PORT_IRQ_CONNECT_CHANGE : 0u) |
           (link_errors_ & SERR_PHY_READY_CHANGE ? PORT_IRQ_PHY_READY_CHANGE : 0u);
}

// Adds causes and tells the owner if an enabled one is pending. Callers pass 0 when the cause lies
// in PxSERR or when only the enable mask has changed.
void AhciPort::signal(u32 bits)
{
    interrupt_status_ |= bits;
    if (wants_interrupt())
        owner_.port_interrupts(*this);
}

// ---- The link ----

void AhciPort::attach(Disk& disk, bool at_power_up)
{
    drive_.emplace(disk, static_cast<SataLink&>(*this), surroundings_);
    // If the driver is holding the link in reset, neither branch runs, and training starts when
    // write_control sees the release.
    if (at_power_up)
        link_came_up();
    else if ((link_control_ & SCTL_DETECTION_MASK) == 0)
        link_training_.arm_after(LINK_TRAINING_TIME);
}

void AhciPort::detach()
{
    // This destroys the drive object, unlike the drive's own reset in write_control.
    drive_.reset();
    link_went_down();
}

void AhciPort::write_control(u32 value)
{
    const bool was_held = link_control_ & SCTL_DETECTION_MASK;
    link_control_ = value;
    if (value & SCTL_DETECTION_MASK) {
        if (drive_)
            drive_->reset();
        // The link stays down for as long as the detection field is non-zero; only the change back
        // to zero starts training.
        link_went_down();
    } else if (was_held && drive_) {
        link_training_.arm_after(LINK_TRAINING_TIME);
    }
}

void AhciPort::link_came_up()
{
    link_status_ = LINK_AT_6_GBIT;
    link_errors_ |= SERR_EXCHANGED | SERR_PHY_READY_CHANGE;
    signature_ = DISK_SIGNATURE;
    task_file_ = ATA_STATUS_READY;
    signal(0);
}

// What was issued stays unfinished, and the engine goes on only after the driver has restarted it.
void AhciPort::link_went_down()
{
    // Otherwise a training under way could bring the link up without a drive or during a reset.
    link_training_.cancel();
    task_file_ = NO_DEVICE_STATUS;
    halted_ = command_ & PORT_CMD_START;
    // Only a link that was up records a change, so repeated resets of a dead link add nothing.
    if (std::exchange(link_status_, 0) != 0)
        link_errors_ |= SERR_PHY_READY_CHANGE;
    signal(0);
}

// ---- The command engine ----

void AhciPort::write_command(u32 value)
{
    const bool was_started = command_ & PORT_CMD_START;
    command_ = value & (PORT_CMD_START | PORT_CMD_FIS_RECEIVE);
    // Starting needs no work here, because slots are accepted only while ST is set.
    if (was_started && !(command_ & PORT_CMD_START))
        stop_engine();
}

// Forgets every command and lifts a halt, which is how the driver recovers from an error.
void AhciPort::stop_engine()
{
    issued_ = active_ = current_slot_ = 0;
    unfetched_.clear();
    engine_.cancel();
    halted_ = false;
    // An interrupted non-queued command would leave the busy bit set. With the link down, the
    // no-device status has to stay.
    if (std::exchange(non_queued_running_, false) && link_status_ != 0)
        task_file_ = ATA_STATUS_READY;
    if (drive_)
        drive_->drop_commands();
}

// Queues the slots of one write from the lowest up, as each step clears the lowest set bit: 0b1010
// gives 1, then 3. Called with 0, it only rearms the engine for commands that had to wait.
void AhciPort::issue(u32 slots)
{
    issued_ |= slots;
    for (; slots != 0; slots &= slots - 1)
        unfetched_.push_back(static_cast<u8>(std::countr_zero(slots)));
    if (!unfetched_.empty() && !engine_.armed())
        engine_.arm_after(FETCH_TIME);
}

void AhciPort::run_engine()
{
    // The link check also protects the use of drive_, since the link is up only while a drive is
    // attached. A command leaves the list only once started, so one that must wait keeps its place
    // at the head.
    while (!unfetched_.empty() && !halted_ && !non_queued_running_ && link_status_ != 0 &&
           start_command(unfetched_.front()))
        unfetched_.erase(unfetched_.begin());
}

// False when the command has to wait for the drive's queue to drain.
bool AhciPort::start_command(u32 slot)
{
    const Bus& memory = owner_.host_memory();
    const auto header = memory.read<ahci_command_header>(command_list_ + slot * sizeof(ahci_command_header));
    const auto fis = memory.read<ata_command_fis>(header.table);
    const bool queued = SataDrive::is_queued(fis);
    // The last test demands that the slot's PxSACT bit be set for a queued command and clear for
    // any other.
    if (header.table % COMMAND_TABLE_PAD != 0 || (header.flags & HEADER_FIS_WORDS_MASK) != HEADER_FIS_WORDS ||
        fis.type != FIS_HOST_TO_DEVICE || !(fis.flags & FIS_IS_COMMAND) || queued != ((active_ >> slot & 1) != 0))
        throw std::runtime_error("the AHCI command in slot " + std::to_string(slot) + " is malformed");
    // No state has changed yet, so the same slot can be tried again from the beginning after a
    // queued command ends.
    if (!queued && !drive_->is_idle())
        return false;

    current_slot_ = slot;
    slots_[slot] = {header.table, header.prd_count, (header.flags & HEADER_WRITE) != 0};
    task_file_ = ATA_STATUS_READY;
    if (injected_error_ != 0) {
        // The drive never sees this command, and its PxCI bit stays set. The exchange makes the
        // injected error hit one command only.
        halt(std::exchange(injected_error_, 0));
    } else if (!queued) {
        // Set before the drive gets the command, so that an end reported from within accept would
        // not be overwritten.
        non_queued_running_ = true;
        task_file_ |= ATA_STATUS_BUSY;
        // A command without data must not inherit the byte count or overflow of the one before.
        transfer_ = {};
        drive_->accept(fis, slot);
    } else if (drive_->accept(fis, slot)) {
        // A queued command gives up its PxCI bit on acceptance; its PxSACT bit marks it as
        // unfinished until queued_command_ended.
        issued_ &= ~(1u << slot);
    }
    return true;
}

void AhciPort::command_ended(const ata_result_fis& result, bool by_pio)
{
    non_queued_running_ = false;
    post_result(result);
    // Both failures return with the PxCI bit still set, which leaves the failed slot visible to
    // the driver.
    if (result.status & ATA_STATUS_ERROR)
        return halt(PORT_IRQ_TASK_FILE_ERROR | PORT_IRQ_REGISTER_FIS);
    if (transfer_.overflowed)
        return halt(PORT_IRQ_OVERFLOW);

    // The slot is still current, because nothing else starts while a non-queued command runs. The
    // byte count is written before the PxCI bit clears, so it is in place when the driver sees the
    // end.
    const bus_address header = command_list_ + current_slot_ * sizeof(ahci_command_header);
    owner_.host_memory().write_layout(header + offsetof(ahci_command_header, bytes_moved), le<u32>(transfer_.moved));
    issued_ &= ~(1u << current_slot_);
    signal(by_pio ? PORT_IRQ_PIO_SETUP : PORT_IRQ_REGISTER_FIS);
    issue(0);
}

void AhciPort::queued_command_ended(u32 tag)
{
    if (transfer_.overflowed)
        return halt(PORT_IRQ_OVERFLOW);
    // The bit is cleared before the interrupt, so a handler reading PxSACT finds the command
    // finished. The frame names it too: tag 5 is sent as 0x20.
    active_ &= ~(1u << tag);
    if (command_ & PORT_CMD_FIS_RECEIVE) {
        owner_.host_memory().write_layout(
            received_fis_ + offsetof(ahci_received_fis, device_bits),
            ata_device_bits_fis{FIS_SET_DEVICE_BITS, FIS_INTERRUPT, ATA_STATUS_READY, 0, 1u << tag});
    }
    signal(PORT_IRQ_DEVICE_BITS);
    issue(0);
}

void AhciPort::queue_failed(const ata_result_fis& result)
{
    post_result(result);
    // The unfinished PxSACT bits are kept, so the driver can tell which commands did not complete.
    halt(PORT_IRQ_TASK_FILE_ERROR | PORT_IRQ_DEVICE_BITS);
}

void AhciPort::post_result(const ata_result_fis& result)
{
    // The register changes even when the driver has not enabled the copy in memory.
    task_file_ = result.error << TFD_ERROR_SHIFT | result.status;
    if (command_ & PORT_CMD_FIS_RECEIVE)
        owner_.host_memory().write_layout(received_fis_ + offsetof(ahci_received_fis, result), result);
}

// A halted port takes no more frames, so nothing that the drive still holds can end.
void AhciPort::halt(u32 error_bits)
{
    halted_ = true;
    drive_->drop_commands();
    signal(error_bits);
}

// ---- Data ----

DataPort& AhciPort::open_data(u32 slot)
{
    // Starts at the first element with nothing left in it, so the first move fetches one. Only one
    // transfer is tracked, and opening another discards its progress.
    transfer_ = {.slot = slot};
    return *this;
}

void AhciPort::to_host(std::span<const u8> bytes)
{
    const Bus& memory = owner_.host_memory();
    move_data(bytes.size(), false, [&](bus_address address, size_t offset, u32 length) {
        memory.write(address, bytes.subspan(offset, length));
    });
}

void AhciPort::from_host(std::span<u8> bytes)
{
    const Bus& memory = owner_.host_memory();
    move_data(bytes.size(), true, [&](bus_address address, size_t offset, u32 length) {
        memory.read_into_device(address, bytes.subspan(offset, length));
    });
}

void AhciPort::pass_to_host(size_t size)
{
    // Walks the elements without touching their memory, so byte counts and overflow come out as
    // for real data.
    move_data(size, false, [](bus_address, size_t, u32) {});
}

void AhciPort::pass_from_host(size_t size)
{
    move_data(size, true, [](bus_address, size_t, u32) {});
}

template <typename Move>
void AhciPort::move_data(size_t size, bool is_write, Move move)
{
    if (slots_[transfer_.slot].is_write != is_write)
        return void(transfer_.overflowed = true); // there is no room at all for data in that direction
    // The position outlives the call, so data may arrive in parts. With elements of 512 and 1024
    // bytes, 1000 bytes move as 512 and 488, leaving 536 for the next call. An element is fetched
    // only when data remains, so an exact fit does not overflow.
    for (size_t offset = 0; offset < size && (transfer_.left > 0 || next_element());) {
        const auto length = static_cast<u32>(std::min<size_t>(size - offset, transfer_.left));
        move(transfer_.address, offset, length);
        offset += length;
        transfer_.address += length;
        transfer_.left -= length;
        transfer_.moved += length;
    }
}

bool AhciPort::next_element()
{
    const Slot& slot = slots_[transfer_.slot];
    transfer_.overflowed = transfer_.next_prd == slot.prd_count;
    if (transfer_.overflowed)
        return false;
    const auto element = owner_.host_memory().read<ahci_prd>(slot.table + sizeof(ahci_command_table) +
                                                             transfer_.next_prd++ * sizeof(ahci_prd));
    transfer_.address = element.DBA;
    // The count is stored as one less than the length: 0x1FF means 512 bytes.
    transfer_.left = (element.DBC & PRD_COUNT_MASK) + 1;
    if (transfer_.address % 2 != 0 || transfer_.left % 2 != 0)
        throw std::runtime_error("an AHCI data element has an odd address or length");
    return true;
}

} // namespace sim
