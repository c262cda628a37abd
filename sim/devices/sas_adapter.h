// The board's SAS adapter: one PCI function whose I/O controller (IOC) speaks the message interface of "wire/mpi.h"
// through its doorbell, a request descriptor register and host-memory queues, with eight phys that take SAS drives,
// SATA drives (through its own SCSI-to-ATA translation) and enclosure processors.
//
// Its promises:
// - It boots into READY. The doorbell handshake carries IOC_FACTS, PORT_FACTS and IOC_INIT, one word at a time, each
//   answered within microseconds, well before a polling driver's next stall. IOC_INIT makes it OPERATIONAL.
// - Requests come by SMID through request descriptors, in frames of 128 bytes; it takes at most its credit (600) at
//   once. Every reply but that of a good SCSI I/O comes in a reply frame that the host gave in the reply-free queue,
//   through a descriptor in the reply-post queue of the request's MSI-X vector (up to 16 queues). A variant of the
//   board has its function offer no MSI-X: it then raises the line that every PCI function shares while a reply waits
//   in its one queue or the doorbell calls, unless masked. A reply that finds no free frame or no room waits; replies
//   keep their order.
// - Scatter-gather lists are simple 64-bit elements and chains of up to MaxChainDepth frames.
// - A reply-post descriptor is written in one 64-bit bus cycle, after the reply frame it names; everything else it
//   reads or writes in host memory (frames, chains, the reply-free queue, data) it moves as plain bytes.
// - No event comes before EVENT_NOTIFICATION, whose reply is the event-change event. Each PORT_ENABLE announces every
//   attached device again, in one topology-change list, before its reply; a drive plugged or pulled later is announced
//   by itself. A pulled drive's I/O ends as terminated by the IOC, and its handle stays until the host removes it.
// - SCSI I/O takes autosense. Task management ends the I/O it terminates before its own reply; a SATA drive's
//   SATA_PASSTHROUGH counts as a task of its logical unit 0.
// - A SATA_PASSTHROUGH that its drive leaves unanswered for SataTranslation::PASS_THROUGH_LIMIT ends as terminated
//   by the IOC, so that a hung SATA drive holds up the host's discovery no longer than that.
// - Configuration pages, SMP to its own SGPIO function, ISTWI transfers on its I2C buses (the devices that
//   manufacturing page 8 lists: the backplane's NVRAMs), GPIO through IO unit page 3, firmware download and upload,
//   and diagnostic buffers.
// - A message-unit reset brings it back to READY keeping its devices; a diagnostic reset (the write-sequence key, then
//   RESET_ADAPTER in HostDiagnostic) reboots it. Either way nothing outstanding is ever answered.
//
// Faults it can play: the FAULT state with a chosen code, a request that is never answered (by function), a request
// that is refused with a chosen IOC status and nothing done (by function), a reply whose Function byte comes damaged
// (by function), a reset of its own, after which it boots
// into READY again, and a new firmware put into its flash whose configuration pages are longer (as a firmware update
// may lengthen them, with new fields at their ends), which runs from its next boot. A host that breaks the protocol (a
// SMID out of range or already in flight, more requests than its credit, an unknown descriptor type) puts it in FAULT
// with a code of its own. A SATA drive behind it that hangs holds its pass-through for
// SataTranslation::PASS_THROUGH_LIMIT at most.
#pragma once

#include "sim/devices/cache_i2c.h"
#include "sim/devices/disk_adapter.h"
#include "sim/devices/sas_target.h"
#include "sim/devices/sata_drive.h"
#include "wire/mpi.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>

namespace sim {

// What the adapter keeps across power cuts: its NVRAM's pages, its firmware images, and the backplane's NVRAMs behind
// its I2C bus. The board owns it.
struct SasNvram {
    static constexpr u32 BACKPLANE_NVRAM_SIZE = 8192;
    std::array<u8, MPI_CARRIER_AUTH_RECORD_SIZE> carrier_auth;
    u32 io_unit1_flags = 0;
    std::array<std::vector<u8>, 4> images; // by image type
    std::array<std::array<u8, BACKPLANE_NVRAM_SIZE>, 2> backplane;
    bool sgpio_backplane = true; // the bays' SGPIO registers answer
    u32 flashed_page_growth = 0; // dwords that the firmware in the flash adds to every configuration page

    SasNvram()
    {
        carrier_auth.fill(0xFF);
        for (auto& nvram : backplane)
            nvram.fill(0xFF);
    }
};

class SataTranslation;

// A first-in first-out queue on a ring that only grows, so that a steady flow of entries takes no memory from the heap.
template <typename T>
class Ring {
public:
    bool empty() const { return count_ == 0; }
    T& front() { return slots_[head_]; }
    void push_back(T entry)
    {
        if (count_ == slots_.size())
            grow();
        slots_[(head_ + count_) % slots_.size()] = std::move(entry);
        count_++;
    }
    void pop_front()
    {
        slots_[head_] = T{};
        head_ = (head_ + 1) % slots_.size();
        count_--;
    }
    void clear()
    {
        while (!empty())
            pop_front();
        head_ = 0;
    }
    void reserve(size_t room)
    {
        while (slots_.size() < room)
            grow();
    }

private:
    void grow()
    {
        std::vector<T> larger(std::max<size_t>(16, slots_.size() * 2));
        for (size_t i = 0; i < count_; i++)
            larger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_ = std::move(larger);
        head_ = 0;
    }

    std::vector<T> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
};

class SasAdapter final : public DiskAdapter, ScsiInitiator, DataPort {
public:
    static constexpr u32 PHYS = 8;

    // What IOC_FACTS reports, and whether its PCI function offers MSI-X.
    struct Facts {
        bool msix = true; // without it, the shared line
        u16 request_credit = 600;
        u8 max_msix_vectors = 16;
        u8 max_chain_depth = 128;
        u16 max_reply_post_queue_depth = 0x2000;
        u16 max_targets = 128;
        u16 max_sas_expanders = 8;
        u16 max_enclosures = 8;
        u16 high_priority_credit = 64;
        u16 max_persistent_entries = 128;
        u32 capabilities = MPI_IOCCAP_TASK_SET_FULL_HANDLING | MPI_IOCCAP_DIAG_TRACE_BUFFER |
                           MPI_IOCCAP_SNAPSHOT_BUFFER | MPI_IOCCAP_EXTENDED_BUFFER | MPI_IOCCAP_EVENT_REPLAY |
                           MPI_IOCCAP_MSI_X_INDEX;
        u32 fw_version = 0x0E000300;
        u16 ioc_page8_flags = 0;
    };

    SasAdapter(const pci_device_id& id, SasNvram& nvram, const Surroundings& surroundings);
    SasAdapter(const pci_device_id& id, SasNvram& nvram, const Surroundings& surroundings, const Facts& facts);
    ~SasAdapter() override;

    u32 read_register(u32 window, u32 offset) override;
    void write_register(u32 window, u32 offset, u32 value) override;
    void attach(u32 bay, Disk& disk, bool at_power_up) override;
    void detach(u32 bay) override;

    // ---- Faults ----

    // It stops in FAULT, with the code in the doorbell, until a diagnostic reset.
    void fault(u16 code);
    // The next `times` requests of that function are taken and never answered.
    void hang_next(u8 function, u32 times = 1);
    // The next `times` requests of that function are answered with that IOC status, as a firmware that lacks what they
    // need, and do nothing else.
    void refuse_next(u8 function, u16 ioc_status, u32 times = 1);
    // The next `times` replies in a frame to requests of that function come with `as` in their Function byte, as a
    // firmware or a bus that damages them would send them; they are otherwise whole.
    void garble_next(u8 function, u8 as, u32 times = 1);
    // It resets itself, as after a crash of its firmware, and boots into READY again.
    void reset_itself();
    // A firmware is put into its flash whose configuration pages are each `dwords` longer, with zeros at their ends (a
    // standard page's length stops at the 255 dwords its header can tell). It runs from the next boot: a diagnostic
    // reset, a reset of its own or the power coming back.
    void flash_longer_pages(u32 dwords);

    // ---- As a test sees it ----

    mpi_ioc_state state() const { return state_; }
    u16 fault_code() const { return fault_code_; }
    u64 sas_address() const;
    u16 device_handle(u32 phy) const;
    // The SGPIO transmit registers as the host last wrote them, a byte a bay.
    std::array<u8, PHYS> sgpio_output() const;
    u32 outstanding() const { return outstanding_; }

private:
    struct Phy;
    struct InFlight;
    struct PendingReply;
    struct Handshake;

    // The model's own fault codes, beside the injected ones.
    enum : u16 {
        FAULT_SMID_IN_USE = 0x2601,
        FAULT_SMID_OUT_OF_RANGE = 0x2602,
        FAULT_CREDIT_EXCEEDED = 0x2603,
        FAULT_BAD_DESCRIPTOR = 0x2604,
    };

    // ---- States and resets (sas_adapter.cpp) ----
    void boot();
    void become_ready();
    void message_unit_reset();
    void forget_messages();
    void enter_fault(u16 code);
    void write_diagnostic(u32 value);
    void write_sequence(u32 value);

    // ---- The doorbell ----
    void write_doorbell(u32 value);
    void acknowledge_doorbell();
    void present_next_word();
    void handshake_message();
    std::vector<u8> handshake_answer(std::span<const u8> message);

    // ---- Requests and replies ----
    void post_request(u32 low, u32 high);
    void take_requests();
    void dispatch(u16 smid, u8 descriptor_type, u8 queue, std::span<const u8> frame);
    std::vector<u8> ioc_facts_reply() const;
    std::vector<u8> port_facts_reply(std::span<const u8> request) const;
    std::vector<u8> ioc_init(std::span<const u8> request);
    void reply(u16 smid, u8 queue, std::span<const u8> frame);
    static std::vector<u8> status_reply(std::span<const u8> request, u16 ioc_status, u32 length = 0);
    void reply_success(u16 smid, u8 queue, u16 dev_handle);
    std::unique_ptr<InFlight> take_in_flight();
    void release(std::unique_ptr<InFlight>& io);
    void flush_replies();
    bool post_descriptor(u8 queue, u32 low, u32 high);
    void update_interrupts(u32 news); // the queues that have new replies
    bool slot_ready() const { return constructed_; }
    bool reply_pending(u8 queue) const;
    template <typename Action>
    void later(Duration delay, Action action);
    void run_agenda();

    // ---- SCSI I/O and task management ----
    void scsi_io(u16 smid, u8 queue, std::span<const u8> frame);
    void end_io(InFlight& io, const ScsiOutcome& outcome);
    void terminate_io(InFlight& io, u16 ioc_status, u32 log_info);
    void task_management(u16 smid, u8 queue, std::span<const u8> frame);
    DataPort& open_data(u32 tag) override;
    void task_ended(u32 tag, const ScsiOutcome& outcome) override;
    void to_host(std::span<const u8> bytes) override;
    void from_host(std::span<u8> bytes) override;
    void pass_to_host(size_t size) override;
    void pass_from_host(size_t size) override;
    template <typename Move>
    void move_data(size_t size, bool to_device, Move move);
    bool next_element(InFlight& io);

    // ---- Devices and events (sas_adapter_events.cpp) ----
    Phy* phy_of_handle(u16 handle);
    const Phy* phy_of_handle(u16 handle) const;
    void event_notification(u16 smid, u8 queue, std::span<const u8> frame);
    void port_enable(u16 smid, u8 queue);
    void post_event(u16 event, std::span<const u8> data, bool ack_required = false);
    void announce(u32 first_phy, u32 count, bool all);
    void link_up(u32 phy);
    void link_down(u32 phy, u16 old_handle);
    void sas_io_unit_control(u16 smid, u8 queue, std::span<const u8> frame);
    void sata_passthrough(u16 smid, u8 queue, std::span<const u8> frame);

    // ---- Configuration pages (sas_adapter_pages.cpp) ----
    void config(u16 smid, u8 queue, std::span<const u8> frame);
    // With `any`, a page of that type and number whatever the address names, for its header.
    std::optional<std::vector<u8>> page(u8 type, u8 number, u32 address, bool any = false) const;
    u16 write_page(u8 type, u8 number, u32 address, std::span<const u8> bytes, bool nvram);
    void lengthen(std::vector<u8>& bytes, bool is_extended) const;

    // ---- Side services (sas_adapter_services.cpp) ----
    void smp_passthrough(u16 smid, u8 queue, std::span<const u8> frame);
    std::vector<u8> sgpio(std::span<const u8> request);
    void toolbox(u16 smid, u8 queue, std::span<const u8> frame);
    void istwi(u16 smid, u8 queue, std::span<const u8> frame, Time deadline);
    bool bus_held_in_reset(u8 bus) const;
    void fw_transfer(u16 smid, u8 queue, std::span<const u8> frame);
    void diag_buffer_post(u16 smid, u8 queue, std::span<const u8> frame);
    void diag_release(u16 smid, u8 queue, std::span<const u8> frame);
    std::vector<mpi_sge_simple64> simple_elements(std::span<const u8> frame, u32 offset, u32 chain_offset);
    void to_elements(const std::vector<mpi_sge_simple64>& elements, std::span<const u8> bytes);
    std::vector<u8> from_elements(const std::vector<mpi_sge_simple64>& elements, size_t size);

    SasNvram& nvram_;
    Surroundings surroundings_;
    const Facts facts_;

    mpi_ioc_state state_ = MPI_IOC_STATE_RESET;
    u16 fault_code_ = 0;
    u32 page_growth_ = 0; // of the firmware that runs, in dwords
    u64 generation_ = 0;  // of the message unit: what a reset forgets checks it
    Event agenda_event_;
    std::multimap<Time, std::pair<u64, std::function<void()>>> agenda_;

    std::unique_ptr<Handshake> handshake_;
    u32 interrupt_status_ = 0; // the doorbell bits; the reply bit is worked out
    u32 interrupt_mask_ = MPI_HIM_ALL;
    u32 diagnostic_ = 0;
    u32 sequence_step_ = 0;
    u32 hcb_size_ = 0;
    u32 descriptor_low_ = 0;

    // What IOC_INIT set up.
    struct Queues {
        u32 frame_size = 0; // bytes
        bus_address frames = 0;
        bus_address free_queue = 0;
        u32 free_depth = 0;
        u32 free_ioc_index = 0; // the next entry the IOC takes
        u32 free_host_index = 0;
        bus_address post_queues = 0;
        u32 post_depth = 0;
        u32 queue_count = 1;
        std::array<u32, 16> post_ioc_index{};
        std::array<u32, 16> post_host_index{};
        u32 sense_high = 0;
        u32 reply_high = 0;
    } queues_;

    Ring<std::pair<u32, u32>> inbox_; // request descriptors, low and high
    Event take_requests_;
    std::vector<std::unique_ptr<InFlight>> in_flight_;       // by SMID
    std::vector<std::unique_ptr<InFlight>> spare_in_flight_; // ended, for the next requests
    u32 outstanding_ = 0;
    Ring<PendingReply> pending_;
    std::array<u32, 256> hangs_{}; // by function
    struct Refusal {
        u32 times = 0;
        u16 ioc_status = 0;
    };
    std::array<Refusal, 256> refusals_{}; // by function
    struct Garbling {
        u32 times = 0;
        u8 as = 0;
    };
    std::array<Garbling, 256> garblings_{}; // by function

    bool events_enabled_ = false;
    std::array<u32, MPI_EVENT_MASK_WORDS> event_masks_{};
    u8 event_queue_ = 0;
    bool port_enabled_ = false;

    std::array<std::unique_ptr<Phy>, PHYS> phys_;
    std::map<u16, u32> gone_handles_; // of devices pulled but not yet removed by the host, to their phys
    u16 next_handle_;
    u32 event_context_ = 0;
    std::array<u32, PHYS> phy_errors_{};
    std::array<u16, MPI_IO_UNIT_PAGE3_GPIOS> gpio_{};
    std::array<u8, MPI_OCSD_CONTROL_SIZE> ocsd_control_{};
    std::array<std::array<u8, 32>, 5> sgpio_registers_{}; // by register type, 32 bytes each
    std::vector<std::unique_ptr<Eeprom>> eeproms_;

    struct DiagBuffer {
        bool posted = false;
        bus_address address = 0;
        u32 length = 0;
    };
    std::array<DiagBuffer, MPI_DIAG_BUF_TYPE_COUNT> diag_buffers_{};

    // The SCSI I/O whose data moves now.
    InFlight* moving_ = nullptr;
    std::array<bool, 16> sent_{}; // a message has told of the queue's replies
    bool constructed_ = false;
};

} // namespace sim
