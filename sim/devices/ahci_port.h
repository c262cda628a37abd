// One port of the AHCI controller: its registers, its command engine and its link.
//
// Commands go to the drive in the order of their issue. A non-queued one waits until the drive is idle, and holds up
// all behind it. After an error the engine halts, with the current slot and the unfinished bits kept, until the
// driver clears ST.
#pragma once

#include "sim/devices/bus.h"
#include "sim/devices/sata_drive.h"
#include "wire/ahci.h"

namespace sim {

class AhciPort final : SataLink, DataPort {
public:
    class Owner {
    public:
        virtual const Bus& host_memory() = 0;
        virtual void port_interrupts(const AhciPort& port) = 0;

    protected:
        ~Owner() = default;
    };

    AhciPort(Owner& owner, const Surroundings& surroundings);

    u32 read(u32 offset) const;
    void write(u32 offset, u32 value);
    bool wants_interrupt() const { return (interrupt_status() & interrupt_enable_) != 0; }
    void reset();

    // `at_power_up`: the link is up at once, as the server's firmware would leave it.
    void attach(Disk& disk, bool at_power_up);
    void detach();
    // The next command that the port fetches fails with these PxIS error bits.
    void fail_next(u32 error_bits) { injected_error_ = error_bits; }

private:
    struct Slot {
        bus_address table;
        u32 prd_count;
        bool is_write;
    };

    struct Transfer {
        u32 slot;
        u32 next_prd;
        bus_address address; // within the current element
        u32 left;            // of the current element
        u32 moved;
        bool overflowed;
    };

    DataPort& open_data(u32 slot) override;
    void command_ended(const ata_result_fis& result, bool by_pio) override;
    void queued_command_ended(u32 tag) override;
    void queue_failed(const ata_result_fis& result) override;
    void to_host(std::span<const u8> bytes) override;
    void from_host(std::span<u8> bytes) override;
    void pass_to_host(size_t size) override;
    void pass_from_host(size_t size) override;

    u32 interrupt_status() const;
    void write_command(u32 value);
    void write_control(u32 value);
    void issue(u32 slots);
    void stop_engine();
    void run_engine();
    bool start_command(u32 slot);
    // `move` takes the bus address and the offset and length of the piece within the `size` bytes.
    template <typename Move>
    void move_data(size_t size, bool is_write, Move move);
    bool next_element();
    void halt(u32 error_bits);
    void signal(u32 bits);
    void post_result(const ata_result_fis& result);
    void link_came_up();
    void link_went_down();

    Owner& owner_;
    Surroundings surroundings_;
    std::optional<SataDrive> drive_;
    Event engine_;
    Event link_training_;

    bus_address command_list_ = 0;
    bus_address received_fis_ = 0;
    u32 interrupt_status_ = 0;
    u32 interrupt_enable_ = 0;
    u32 command_ = 0; // the bits that the driver sets
    u32 task_file_;
    u32 signature_ = ~0u;
    u32 link_status_ = 0;
    u32 link_control_ = 0;
    u32 link_errors_ = 0;
    u32 active_ = 0;
    u32 issued_ = 0;

    std::vector<u8> unfetched_; // room for every slot from the start, so that issuing allocates nothing
    std::array<Slot, AHCI_SLOTS> slots_{};
    u32 current_slot_ = 0;
    bool non_queued_running_ = false;
    bool halted_ = false;
    u32 injected_error_ = 0;
    Transfer transfer_{};
};

} // namespace sim
