// The IOC's states and resets, its doorbell, its request and reply queues, SCSI I/O and task management.
#include "sim/devices/sas_adapter.h"

#include "sim/devices/sas_adapter_parts.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sim {
namespace {

constexpr u32 CLASS_SAS = 0x010700;
constexpr u32 WINDOW_SIZE = 0x4000;
constexpr Duration BOOT_TIME = 20ms;
constexpr Duration RESET_TIME = 1ms; // of RESET_ADAPTER, before the reboot
constexpr Duration MESSAGE_UNIT_RESET_TIME = 100us;
constexpr Duration HANDSHAKE_STEP = 2us;
constexpr Duration REQUEST_FETCH = 1us;
constexpr Duration TASK_MANAGEMENT_TIME = 20us;

} // namespace

SasAdapter::SasAdapter(const pci_device_id& id, SasNvram& nvram, const Surroundings& surroundings)
    : SasAdapter(id, nvram, surroundings, Facts{})
{
}

SasAdapter::SasAdapter(const pci_device_id& id, SasNvram& nvram, const Surroundings& surroundings, const Facts& facts)
    : DiskAdapter({.id = id,
                   .class_code = CLASS_SAS,
                   .window_sizes = {WINDOW_SIZE, 0, 0, 0, 0, 0},
                   .msix_vectors = facts.msix ? u16{facts.max_msix_vectors} : u16{0}}),
      nvram_(nvram), surroundings_(surroundings), facts_(facts),
      agenda_event_(surroundings.clock, [this] { run_agenda(); }), handshake_(std::make_unique<Handshake>()),
      take_requests_(surroundings.clock, [this] { take_requests(); }), next_handle_(FIRST_DEVICE_HANDLE)
{
    // Indexed by smid. Smid 0 belongs to no request, so a credit of 128 needs 129 places to reach
    // smid 128. An empty pointer marks a free smid.
    in_flight_.resize(size_t{facts.request_credit} + 1);
    // A record for every request that its credit lets in, made once.
    spare_in_flight_.reserve(in_flight_.size());
    while (spare_in_flight_.size() < in_flight_.size())
        spare_in_flight_.push_back(std::make_unique<InFlight>(InFlight{.smid = 0, .queue = 0, .function = 0}));
    inbox_.reserve(in_flight_.size());
    pending_.reserve(in_flight_.size());
    for (u32 i = 0; i < nvram_.backplane.size(); i++)
        eeproms_.push_back(std::make_unique<Eeprom>(surroundings.clock, BACKPLANE_NVRAM_ADDRESS + i,
                                                    std::span<u8>(nvram_.backplane[i]), BACKPLANE_NVRAM_PAGE, 2));
    u32 number = 0;
    // The lambda copies `number` as it is in its round, so each phy reports its own index although
    // the counter goes on.
    for (auto& phy : phys_) {
        phy = std::make_unique<Phy>(surroundings.clock, [this, number] { link_up(number); });
        number++;
    }
    // Comes after the phys are made, because forget_messages looks into each of them for a target.
    boot();
    constructed_ = true;
}

SasAdapter::~SasAdapter() = default;

// ---- States and resets ----

// Everything of the message unit is forgotten, and the agenda's entries of before are dropped.
void SasAdapter::forget_messages()
{
    // Entries stay in the agenda until they are due. run_agenda then compares the generation they
    // carry with this one and discards the actions of an older one.
    generation_++;
    inbox_.clear();
    take_requests_.cancel();
    // The targets drop their tasks before the records are released. A target that still moved data
    // for a released smid would make open_data throw.
    for (auto& phy : phys_) {
        if (phy->target)
            phy->target->drop_all();
    }
    for (auto& io : in_flight_)
        release(io);
    outstanding_ = 0;
    pending_.clear();
    queues_ = {};
    events_enabled_ = false;
    event_masks_ = {};
    port_enabled_ = false;
    moving_ = nullptr;
    *handshake_ = {};
    interrupt_status_ = 0;
    interrupt_mask_ = MPI_HIM_ALL;
    for (DiagBuffer& buffer : diag_buffers_)
        buffer = {};
    // Comes last, when status, mask and queues are already reset, so that a line raised earlier is
    // lowered.
    update_interrupts(0);
}

// forget_messages comes before later(), as a become_ready queued under the old generation would be
// dropped and the state would stay at RESET. The page growth is read from the NVRAM here, so what
// flash_longer_pages stores takes effect at the next boot.
void SasAdapter::boot()
{
    forget_messages();
    page_growth_ = nvram_.flashed_page_growth;
    state_ = MPI_IOC_STATE_RESET;
    later(BOOT_TIME, [this] { become_ready(); });
}

void SasAdapter::become_ready()
{
    if (diagnostic_ & MPI_DIAG_HOLD_IOC_RESET)
        return; // released when the host clears the bit
    state_ = MPI_IOC_STATE_READY;
}

// Unlike boot(), this reaches READY at once and leaves the page growth alone. It does not lead out
// of a fault; the reset in write_diagnostic and reset_itself do, as both go through boot().
void SasAdapter::message_unit_reset()
{
    if (state_ == MPI_IOC_STATE_FAULT || state_ == MPI_IOC_STATE_RESET)
        return;
    forget_messages();
    state_ = MPI_IOC_STATE_READY;
}

// Requests in flight are dropped without a reply. The host learns of the fault from the doorbell,
// where read_register shows the code in place of the handshake's data.
void SasAdapter::enter_fault(u16 code)
{
    forget_messages();
    state_ = MPI_IOC_STATE_FAULT;
    fault_code_ = code;
}

void SasAdapter::fault(u16 code)
{
    enter_fault(code);
}

// Hangs, refusals and garblings are counted by function code, and forget_messages does not clear
// them, so they outlast a reset. A hang is used up in take_requests ahead of a refusal for the
// same function. Of the three, a request through the doorbell meets refusals only.
void SasAdapter::hang_next(u8 function, u32 times)
{
    hangs_[function] += times;
}

// The counts add up, but the newest status holds for all that remain: 2 refusals with one status,
// then 1 with another, give 3 with the second.
void SasAdapter::refuse_next(u8 function, u16 ioc_status, u32 times)
{
    refusals_[function] = {.times = refusals_[function].times + times, .ioc_status = ioc_status};
}

// Used up in reply(), which overwrites the function byte of the frame. A success sent by
// reply_success has no frame, so it is not garbled and uses up no count.
void SasAdapter::garble_next(u8 function, u8 as, u32 times)
{
    garblings_[function] = {.times = garblings_[function].times + times, .as = as};
}

// The diagnostic register is not touched, so RESET_HISTORY is not set by this. The host sees the
// state fall to RESET and, unless the reset is held, come to READY after BOOT_TIME.
void SasAdapter::reset_itself()
{
    boot();
}

void SasAdapter::flash_longer_pages(u32 dwords)
{
    nvram_.flashed_page_growth = dwords;
}

// The flush value, then the key, unlocks HostDiagnostic; anything else, the flush value included, locks it again.
void SasAdapter::write_sequence(u32 value)
{
    const u8 key = value & 0xF;
    if (key == MPI_WRITE_SEQUENCE_FLUSH) {
        diagnostic_ &= ~MPI_DIAG_WRITE_ENABLE;
        // Step 0 waits for the flush value, and step n from 1 on expects MPI_WRITE_SEQUENCE_KEY[n
        // - 1]. For a key of N values the flush sets 1 and the last right value makes it N + 1,
        // which unlocks.
        sequence_step_ = 1;
    } else if (sequence_step_ >= 1 && key == MPI_WRITE_SEQUENCE_KEY[sequence_step_ - 1]) {
        if (++sequence_step_ == std::size(MPI_WRITE_SEQUENCE_KEY) + 1) {
            diagnostic_ |= MPI_DIAG_WRITE_ENABLE;
            sequence_step_ = 0;
        }
    } else {
        diagnostic_ &= ~MPI_DIAG_WRITE_ENABLE;
        sequence_step_ = 0;
    }
}

void SasAdapter::write_diagnostic(u32 value)
{
    if (!(diagnostic_ & MPI_DIAG_WRITE_ENABLE))
        return;
    constexpr u32 WRITABLE = MPI_DIAG_HOLD_IOC_RESET | MPI_DIAG_RESET_HISTORY | MPI_DIAG_BOOT_DEVICE_MASK;
    const bool was_held = diagnostic_ & MPI_DIAG_HOLD_IOC_RESET;
    // RESET_HISTORY is cleared by writing it as 0, and only set by a reset.
    const u32 history = diagnostic_ & MPI_DIAG_RESET_HISTORY & value;
    // Bits outside WRITABLE, MPI_DIAG_WRITE_ENABLE among them, keep their value, so one unlocking
    // serves for several writes.
    diagnostic_ = (diagnostic_ & ~WRITABLE) | (value & WRITABLE & ~MPI_DIAG_RESET_HISTORY) | history;
    if (value & MPI_DIAG_RESET_ADAPTER) {
        // The bit reads as set for RESET_TIME, until the entry queued below clears it. A second
        // reset within that time moves the generation on, which drops the first entry and starts
        // the time anew.
        diagnostic_ |= MPI_DIAG_RESET_ADAPTER;
        forget_messages();
        state_ = MPI_IOC_STATE_RESET;
        later(RESET_TIME, [this] {
            // boot() leaves diagnostic_ alone, so the history bit survives it, and a hold bit
            // written together with the reset still stops become_ready.
            diagnostic_ = (diagnostic_ & ~MPI_DIAG_RESET_ADAPTER) | MPI_DIAG_RESET_HISTORY;
            boot();
        });
    } else if (was_held && !(diagnostic_ & MPI_DIAG_HOLD_IOC_RESET) && state_ == MPI_IOC_STATE_RESET) {
        // If the boot time ran out during the hold, become_ready has given up and nothing else
        // would leave RESET. If it has not run out, the new generation drops the waiting
        // become_ready. Either way READY comes a full BOOT_TIME after the release.
        boot();
    }
}

// ---- Registers ----

u32 SasAdapter::read_register(u32, u32 offset)
{
    switch (offset) {
    case MPI_DOORBELL: {
        // In FAULT the low bits carry the fault code, otherwise the current word of the handshake.
        // Reading has no effect on the handshake; the next word comes after an acknowledgement
        // through MPI_HOST_INTERRUPT_STATUS.
        const u32 data = state_ == MPI_IOC_STATE_FAULT ? fault_code_ : handshake_->data;
        return u32{state_} << MPI_IOC_STATE_SHIFT | (handshake_->used ? MPI_DOORBELL_USED : 0u) | data;
    }
    case MPI_HOST_DIAGNOSTIC:
        return diagnostic_;
    case MPI_HOST_INTERRUPT_STATUS: {
        // The reply bit is not stored but worked out from the indices at each read, so it goes out
        // once the host's index has caught up in every queue.
        bool replies = false;
        for (u8 queue = 0; queue < queues_.queue_count; queue++)
            replies = replies || reply_pending(queue);
        return interrupt_status_ | (replies ? MPI_HIS_REPLY_INTERRUPT : 0u);
    }
    case MPI_HOST_INTERRUPT_MASK:
        return interrupt_mask_;
    case MPI_REPLY_FREE_HOST_INDEX:
        return queues_.free_host_index;
    case MPI_REPLY_POST_HOST_INDEX:
        return queues_.post_host_index[0];
    case MPI_HCB_SIZE:
        return hcb_size_;
    default:
        return 0;
    }
}

void SasAdapter::write_register(u32, u32 offset, u32 value)
{
    switch (offset) {
    case MPI_DOORBELL:
        return write_doorbell(value);
    case MPI_WRITE_SEQUENCE:
        return write_sequence(value);
    case MPI_HOST_DIAGNOSTIC:
        return write_diagnostic(value);
    case MPI_HOST_INTERRUPT_STATUS:
        // The value is ignored: any write to this register acknowledges the doorbell.
        return acknowledge_doorbell();
    case MPI_HOST_INTERRUPT_MASK:
        interrupt_mask_ = value & MPI_HIM_ALL;
        return update_interrupts(0);
    case MPI_REPLY_FREE_HOST_INDEX:
        // Depth 0 means that no IOC init has set up the queues, and the check also keeps the
        // remainder from dividing by zero. Newly freed frames may let waiting replies go.
        if (queues_.free_depth != 0) {
            queues_.free_host_index = value % queues_.free_depth;
            flush_replies();
        }
        return;
    case MPI_REPLY_POST_HOST_INDEX: {
        const u32 queue = value >> MPI_REPLY_POST_QUEUE_SHIFT;
        if (queue < queues_.queue_count && queues_.post_depth != 0) {
            // Entries that the host has consumed make room, so waiting replies are flushed first.
            // The update after that lowers the line if nothing is left to read.
            queues_.post_host_index[queue] = (value & MPI_REPLY_POST_INDEX_MASK) % queues_.post_depth;
            flush_replies();
            update_interrupts(0);
        }
        return;
    }
    case MPI_HCB_SIZE:
        hcb_size_ = value;
        return;
    case MPI_REQUEST_DESCRIPTOR_POST_LOW:
        // Only kept here. The write of the high half posts the pair, so the low half has to be
        // written first.
        descriptor_low_ = value;
        return;
    case MPI_REQUEST_DESCRIPTOR_POST_HIGH:
        return post_request(descriptor_low_, value);
    default:
        return;
    }
}

// ---- The doorbell handshake ----

void SasAdapter::write_doorbell(u32 value)
{
    Handshake& handshake = *handshake_;
    // While a message is being received, every doorbell write is one of its dwords, even one whose
    // top byte looks like a reset function.
    if (handshake.phase == Handshake::Receiving) {
        handshake.message.push_back(value);
        interrupt_status_ |= MPI_HIS_SYS2IOC_DOORBELL;
        return later(HANDSHAKE_STEP, [this] {
            interrupt_status_ &= ~MPI_HIS_SYS2IOC_DOORBELL;
            // Words written faster than HANDSHAKE_STEP leave several entries queued that all see
            // the full size. The first moves the phase to Replying, and the check of the phase
            // keeps the others from answering again.
            if (handshake_->phase == Handshake::Receiving && handshake_->message.size() == handshake_->expected)
                handshake_message();
        });
    }
    const u8 function = value >> MPI_DOORBELL_FUNCTION_SHIFT;
    if (function == MPI_DOORBELL_HANDSHAKE) {
        const u32 dwords = (value & MPI_DOORBELL_DWORDS_MASK) >> MPI_DOORBELL_DWORDS_SHIFT;
        if (state_ != MPI_IOC_STATE_READY && state_ != MPI_IOC_STATE_OPERATIONAL)
            return;
        // This write carries only the number of dwords; they follow as further doorbell writes.
        // The assignment replaces the whole handshake, so an earlier one that was not finished
        // leaves nothing behind.
        handshake = {.phase = Handshake::Receiving, .expected = dwords};
        interrupt_status_ |= MPI_HIS_SYS2IOC_DOORBELL;
        later(HANDSHAKE_STEP, [this] {
            interrupt_status_ &= ~MPI_HIS_SYS2IOC_DOORBELL;
            handshake_->used = true;
            interrupt_status_ |= MPI_HIS_IOC2SYS_DOORBELL;
            update_interrupts(0);
        });
    } else if (function == MPI_DOORBELL_MESSAGE_UNIT_RESET || function == MPI_DOORBELL_IO_UNIT_RESET) {
        interrupt_status_ |= MPI_HIS_SYS2IOC_DOORBELL;
        // What the reset forgets includes the agenda, so it is carried out apart from it.
        const u64 generation = generation_;
        later(MESSAGE_UNIT_RESET_TIME, [this, generation] {
            if (generation == generation_)
                message_unit_reset();
            // message_unit_reset returns early in FAULT and RESET, so the bit is cleared here
            // whatever it did.
            interrupt_status_ &= ~MPI_HIS_SYS2IOC_DOORBELL;
        });
    }
}

void SasAdapter::acknowledge_doorbell()
{
    // Noted before the bit is cleared, because an acknowledgement of nothing must not push the
    // answer on by a word. While a message is being received, an acknowledgement only takes back
    // the interrupt.
    const bool was_set = interrupt_status_ & MPI_HIS_IOC2SYS_DOORBELL;
    interrupt_status_ &= ~MPI_HIS_IOC2SYS_DOORBELL;
    update_interrupts(0);
    Handshake& handshake = *handshake_;
    if (!was_set)
        return;
    if (handshake.phase == Handshake::Replying)
        later(HANDSHAKE_STEP, [this] { present_next_word(); });
    else if (handshake.phase == Handshake::Closing)
        handshake = {};
}

// With an answer of two words, handshake_message presents the first and an acknowledgement brings
// the second. The next acknowledgement finds none left and raises the interrupt once more with the
// used bit cleared. Acknowledging that one empties the handshake.
void SasAdapter::present_next_word()
{
    Handshake& handshake = *handshake_;
    if (handshake.next_word < handshake.words.size()) {
        handshake.data = handshake.words[handshake.next_word++];
    } else {
        handshake.phase = Handshake::Closing;
        handshake.used = false;
        handshake.data = 0;
    }
    interrupt_status_ |= MPI_HIS_IOC2SYS_DOORBELL;
    update_interrupts(0);
}

std::vector<u8> SasAdapter::handshake_answer(std::span<const u8> message)
{
    // Byte 3 of a request is its function code. IOC init is served only through the doorbell, as
    // dispatch() has no case for it, while IOC facts and port facts can also be asked through the
    // queue.
    switch (message[3]) {
    case MPI_FUNCTION_IOC_FACTS:
        return ioc_facts_reply();
    case MPI_FUNCTION_PORT_FACTS:
        return port_facts_reply(message);
    case MPI_FUNCTION_IOC_INIT:
        return ioc_init(message);
    default:
        return status_reply(message, MPI_IOCSTATUS_INVALID_FUNCTION);
    }
}

void SasAdapter::handshake_message()
{
    Handshake& handshake = *handshake_;
    // Fixed in size and zeroed: fields that a short message leaves out read as 0, and what goes
    // beyond the buffer is cut off.
    std::array<u8, MPI_HANDSHAKE_REQUEST_DWORDS * 4> message{};
    std::memcpy(message.data(), handshake.message.data(),
                std::min(message.size(), handshake.message.size() * sizeof(u32)));
    std::vector<u8> answer;
    if (Refusal& refusal = refusals_[message[3]]; refusal.times > 0) {
        refusal.times--;
        answer = status_reply(message, refusal.ioc_status);
    } else {
        answer = handshake_answer(message);
    }
    handshake.phase = Handshake::Replying;
    handshake.words.clear();
    // The answer leaves in words of 16 bits, low byte first: the bytes 0x34 and 0x12 become
    // 0x1234. An answer of 64 bytes thus takes 32 words, each waiting for its acknowledgement.
    for (size_t i = 0; i + 1 < answer.size(); i += 2)
        handshake.words.push_back(static_cast<u16>(answer[i] | answer[i + 1] << 8));
    handshake.next_word = 0;
    present_next_word();
}

std::vector<u8> SasAdapter::ioc_facts_reply() const
{
    mpi_ioc_facts_reply facts{};
    facts.msg_version = MPI_MSG_VERSION;
    // Message lengths and frame sizes count dwords, hence the divisions by 4.
    facts.msg_length = sizeof(facts) / 4;
    facts.function = MPI_FUNCTION_IOC_FACTS;
    facts.header_version = MPI_HEADER_VERSION;
    facts.max_chain_depth = facts_.max_chain_depth;
    facts.who_init = state_ == MPI_IOC_STATE_OPERATIONAL ? MPI_WHOINIT_HOST_DRIVER : 0;
    facts.number_of_ports = PORTS;
    facts.max_msix_vectors = facts_.max_msix_vectors;
    facts.request_credit = facts_.request_credit;
    facts.product_id = PRODUCT_ID;
    facts.ioc_capabilities = facts_.capabilities;
    facts.fw_version = facts_.fw_version;
    facts.ioc_request_frame_size = FRAME_SIZE / 4;
    facts.max_initiators = 1;
    facts.max_targets = facts_.max_targets;
    facts.max_sas_expanders = facts_.max_sas_expanders;
    facts.max_enclosures = facts_.max_enclosures;
    facts.protocol_flags = MPI_PROTOCOL_SCSI_INITIATOR;
    facts.high_priority_credit = facts_.high_priority_credit;
    facts.max_reply_descriptor_post_queue_depth = facts_.max_reply_post_queue_depth;
    facts.reply_frame_size = REPLY_FRAME_SIZE / 4;
    facts.max_dev_handle = MAX_DEVICE_HANDLE;
    facts.max_persistent_entries = facts_.max_persistent_entries;
    return bytes_of(facts);
}

std::vector<u8> SasAdapter::port_facts_reply(std::span<const u8> request) const
{
    const auto& asked = view_as<mpi_port_facts_request>(request.data());
    mpi_port_facts_reply facts{};
    facts.msg_length = sizeof(facts) / 4;
    facts.function = MPI_FUNCTION_PORT_FACTS;
    facts.port_number = asked.port_number;
    // The number is echoed even when there is no such port; the port type then stays 0.
    if (asked.port_number >= PORTS) {
        facts.ioc_status = MPI_IOCSTATUS_INVALID_FIELD;
    } else {
        facts.port_type = MPI_PORT_TYPE_SAS;
        facts.max_posted_cmd_buffers = 0;
    }
    return bytes_of(facts);
}

std::vector<u8> SasAdapter::ioc_init(std::span<const u8> request)
{
    const auto& init = view_as<mpi_ioc_init_request>(request.data());
    std::vector<u8> answer = status_reply(request, MPI_IOCSTATUS_SUCCESS);
    auto refuse = [&](u16 status) {
        view_as<mpi_default_reply>(answer.data()).ioc_status = status;
        return answer;
    };
    // A second init while OPERATIONAL would swap the queues under requests in flight, so a reset
    // has to come in between.
    if (state_ != MPI_IOC_STATE_READY)
        return refuse(MPI_IOCSTATUS_INVALID_STATE);
    const u32 post_depth = init.reply_descriptor_post_queue_depth;
    const u32 free_depth = init.reply_free_queue_depth;
    const u32 vectors = init.host_msix_vectors;
    // An address of 0 counts as not given: 0x1000 passes, while 0x1008 and 0 are refused.
    const auto aligned = [](u64 address) { return address != 0 && address % 16 == 0; };
    if (init.who_init != MPI_WHOINIT_HOST_DRIVER || init.msg_version != MPI_MSG_VERSION ||
        init.system_request_frame_size != FRAME_SIZE / 4 || post_depth == 0 || post_depth % 16 != 0 ||
        post_depth > facts_.max_reply_post_queue_depth || free_depth == 0 || free_depth % 16 != 0 ||
        vectors > facts_.max_msix_vectors || !aligned(init.reply_descriptor_post_queue_address) ||
        !aligned(init.reply_free_queue_address) || init.system_request_frame_base_address == 0)
        return refuse(MPI_IOCSTATUS_INVALID_FIELD);
    // Zero vectors still give one queue. The post queues lie back to back from a single address,
    // post_depth entries each. Sense buffers and reply frames each share the upper 32 bits of
    // their addresses, so later messages carry only the lower ones.
    queues_ = {.frame_size = FRAME_SIZE,
               .frames = init.system_request_frame_base_address,
               .free_queue = init.reply_free_queue_address,
               .free_depth = free_depth,
               .post_queues = init.reply_descriptor_post_queue_address,
               .post_depth = post_depth,
               .queue_count = std::max(vectors, 1u),
               .sense_high = init.sense_buffer_address_high,
               .reply_high = init.system_reply_address_high};
    state_ = MPI_IOC_STATE_OPERATIONAL;
    return answer;
}

std::vector<u8> SasAdapter::status_reply(std::span<const u8> request, u16 ioc_status, u32 length)
{
    // Zero filled and at least as long as the header, so the fields that a longer reply has beyond
    // the header start out as 0.
    std::vector<u8> answer(std::max<u32>(length, sizeof(mpi_reply_header)));
    auto& header = view_as<mpi_reply_header>(answer.data());
    const auto& asked = view_as<mpi_request_header>(request.data());
    header.function_dependent = asked.function_dependent;
    header.function = asked.function;
    std::memcpy(header.function_dependent_2, asked.function_dependent_2, sizeof(header.function_dependent_2));
    header.msg_flags = asked.msg_flags;
    header.vp_id = asked.vp_id;
    header.vf_id = asked.vf_id;
    header.msg_length = static_cast<u8>(answer.size() / 4);
    header.ioc_status = ioc_status;
    return answer;
}

// ---- Requests ----

void SasAdapter::post_request(u32 low, u32 high)
{
    // Posts in any other state are dropped without a fault or an answer.
    if (state_ != MPI_IOC_STATE_OPERATIONAL)
        return;
    inbox_.push_back({low, high});
    // Posts that arrive while the event is armed ride along: three descriptors within one
    // REQUEST_FETCH are taken in a single pass, in the order of posting.
    if (!take_requests_.armed())
        take_requests_.arm_after(REQUEST_FETCH);
}

void SasAdapter::take_requests()
{
    while (!inbox_.empty() && state_ == MPI_IOC_STATE_OPERATIONAL) {
        const auto [low, high] = inbox_.front();
        inbox_.pop_front();
        const u8 type = low & MPI_REQ_DESCRIPT_TYPE_MASK;
        const u8 vector = static_cast<u8>(low >> MPI_REQ_DESCRIPT_MSIX_SHIFT);
        const u16 smid = static_cast<u16>(low >> MPI_REQ_DESCRIPT_SMID_SHIFT);
        // A breach of the descriptor rules stops the whole adapter instead of failing one request,
        // and enter_fault empties the inbox, so the rest of the batch is lost too. The range check
        // has to precede the look into in_flight_, which has no place for a larger smid.
        if (type != MPI_REQ_DESCRIPT_SCSI_IO && type != MPI_REQ_DESCRIPT_HIGH_PRIORITY &&
            type != MPI_REQ_DESCRIPT_DEFAULT)
            return enter_fault(FAULT_BAD_DESCRIPTOR);
        if (smid == 0 || smid > facts_.request_credit)
            return enter_fault(FAULT_SMID_OUT_OF_RANGE);
        if (in_flight_[smid])
            return enter_fault(FAULT_SMID_IN_USE);
        if (outstanding_ >= facts_.request_credit)
            return enter_fault(FAULT_CREDIT_EXCEEDED);
        // A vector for which there is no queue falls back to queue 0.
        const u8 queue = vector < queues_.queue_count ? vector : 0;
        std::array<u8, FRAME_SIZE> frame{};
        // The smid counts frames from the base, so smid 3 starts 3 * frame_size bytes in and the
        // first frame is not used. The frame is read now, not when its descriptor was posted.
        dma().read(queues_.frames + bus_address{smid} * queues_.frame_size, frame);
        const u8 function = view_as<mpi_request_header>(frame.data()).function;
        in_flight_[smid] = take_in_flight();
        *in_flight_[smid] = InFlight{.smid = smid, .queue = queue, .function = function};
        outstanding_++;
        // The record stays in in_flight_ and still counts in outstanding_, so posting the same
        // smid again is a fault until a reset releases it.
        if (hangs_[function] > 0) {
            hangs_[function]--; // taken, and never answered
            continue;
        }
        if (Refusal& refusal = refusals_[function]; refusal.times > 0) {
            refusal.times--;
            reply(smid, queue, status_reply(frame, refusal.ioc_status));
            continue;
        }
        static_cast<void>(high); // the device handle of SCSI I/O is in the frame as well
        dispatch(smid, type, queue, frame);
    }
}

void SasAdapter::dispatch(u16 smid, u8 descriptor_type, u8 queue, std::span<const u8> frame)
{
    const u8 function = view_as<mpi_request_header>(frame.data()).function;
    if (descriptor_type == MPI_REQ_DESCRIPT_SCSI_IO && function != MPI_FUNCTION_SCSI_IO)
        return reply(smid, queue, status_reply(frame, MPI_IOCSTATUS_INVALID_FUNCTION));
    switch (function) {
    case MPI_FUNCTION_SCSI_IO:
        return scsi_io(smid, queue, frame);
    case MPI_FUNCTION_SCSI_TASK_MGMT:
        // The frame is a local array of take_requests, so an action that runs later needs its own
        // copy. For the same reason the port facts and the plain status answers are built at once
        // and captured.
        return later(TASK_MANAGEMENT_TIME, [this, smid, queue, request = std::vector<u8>(frame.begin(), frame.end())] {
            task_management(smid, queue, request);
        });
    case MPI_FUNCTION_IOC_FACTS:
        return later(HANDSHAKE_STEP, [this, smid, queue] { reply(smid, queue, ioc_facts_reply()); });
    case MPI_FUNCTION_PORT_FACTS: {
        std::vector<u8> answer = port_facts_reply(frame);
        return later(HANDSHAKE_STEP, [this, smid, queue, answer] { reply(smid, queue, answer); });
    }
    case MPI_FUNCTION_CONFIG:
        return config(smid, queue, frame);
    case MPI_FUNCTION_PORT_ENABLE:
        return port_enable(smid, queue);
    case MPI_FUNCTION_EVENT_NOTIFICATION:
        return event_notification(smid, queue, frame);
    case MPI_FUNCTION_EVENT_ACK: {
        std::vector<u8> answer = status_reply(frame, MPI_IOCSTATUS_SUCCESS);
        return later(HANDSHAKE_STEP, [this, smid, queue, answer] { reply(smid, queue, answer); });
    }
    case MPI_FUNCTION_FW_DOWNLOAD:
    case MPI_FUNCTION_FW_UPLOAD:
        return fw_transfer(smid, queue, frame);
    case MPI_FUNCTION_TOOLBOX:
        return toolbox(smid, queue, frame);
    case MPI_FUNCTION_SMP_PASSTHROUGH:
        return smp_passthrough(smid, queue, frame);
    case MPI_FUNCTION_SAS_IO_UNIT_CONTROL:
        return sas_io_unit_control(smid, queue, frame);
    case MPI_FUNCTION_SATA_PASSTHROUGH:
        return sata_passthrough(smid, queue, frame);
    case MPI_FUNCTION_DIAG_BUFFER_POST:
        return diag_buffer_post(smid, queue, frame);
    case MPI_FUNCTION_DIAG_RELEASE:
        return diag_release(smid, queue, frame);
    default: {
        std::vector<u8> answer = status_reply(frame, MPI_IOCSTATUS_INVALID_FUNCTION);
        return later(HANDSHAKE_STEP, [this, smid, queue, answer] { reply(smid, queue, answer); });
    }
    }
}

void SasAdapter::run_agenda()
{
    // The agenda is sorted by due time. Its front is looked up afresh in each round, so an action
    // that another one queues for this very moment still runs in this pass.
    while (!agenda_.empty() && agenda_.begin()->first <= surroundings_.clock.now()) {
        auto [generation, action] = std::move(agenda_.begin()->second);
        // Taken out before it runs, because the action may itself add entries, or raise the
        // generation by a reset and so drop those that remain.
        agenda_.erase(agenda_.begin());
        if (generation == generation_)
            action();
    }
    if (!agenda_.empty())
        agenda_event_.arm_at(agenda_.begin()->first);
}

// ---- Replies ----

// An ended request's record is kept for a later one, so that I/O takes no memory from the heap.
std::unique_ptr<SasAdapter::InFlight> SasAdapter::take_in_flight()
{
    if (spare_in_flight_.empty())
        return std::make_unique<InFlight>(InFlight{.smid = 0, .queue = 0, .function = 0});
    // The record still holds what its last request left in it; take_requests overwrites it as a
    // whole.
    std::unique_ptr<InFlight> io = std::move(spare_in_flight_.back());
    spare_in_flight_.pop_back();
    return io;
}

void SasAdapter::release(std::unique_ptr<InFlight>& io)
{
    // Moving the record out empties the pointer, which marks the smid as free. Releasing a free
    // one does nothing.
    if (io)
        spare_in_flight_.push_back(std::move(io));
}

void SasAdapter::reply(u16 smid, u8 queue, std::span<const u8> frame)
{
    PendingReply pending{.queue = queue, .smid = smid, .address = true};
    pending.length = static_cast<u32>(std::min(frame.size(), pending.frame.size()));
    std::memcpy(pending.frame.data(), frame.data(), pending.length);
    // A reply with smid 0, or for a smid without a record, ends no request, so the count of
    // outstanding ones stays as it is.
    if (smid != 0 && in_flight_[smid]) {
        // The function is looked up in the record, so this has to come before the release.
        if (Garbling& garbling = garblings_[in_flight_[smid]->function]; garbling.times > 0) {
            garbling.times--;
            pending.frame[offsetof(mpi_reply_header, function)] = garbling.as;
        }
        release(in_flight_[smid]);
        outstanding_--;
    }
    // Queued even if the host has left no room. flush_replies sends it now or when the host moves
    // one of its indices.
    pending_.push_back(pending);
    flush_replies();
}

void SasAdapter::reply_success(u16 smid, u8 queue, u16 dev_handle)
{
    // The host learns smid and device handle from the descriptor alone, so this takes no free
    // reply frame. The count is lowered without a check, so the caller must hold the request, as
    // end_io does.
    pending_.push_back(PendingReply{.queue = queue, .smid = smid, .address = false, .dev_handle = dev_handle});
    release(in_flight_[smid]);
    outstanding_--;
    flush_replies();
}

bool SasAdapter::reply_pending(u8 queue) const
{
    return queues_.post_depth != 0 && queues_.post_ioc_index[queue] != queues_.post_host_index[queue];
}

void SasAdapter::flush_replies()
{
    if (state_ != MPI_IOC_STATE_OPERATIONAL || queues_.post_depth == 0)
        return;
    u32 news = 0;
    // Replies leave strictly in order. The first that finds no room ends the loop, also for those
    // behind it that are meant for another queue.
    while (!pending_.empty()) {
        const PendingReply& next = pending_.front();
        const u8 queue = next.queue;
        // One entry stays unused, since a full ring would otherwise look like an empty one. With a
        // depth of 16, the host at 0 and the IOC at 15, (15 + 1) % 16 is 0, so the ring counts as
        // full with 15 entries.
        if ((queues_.post_ioc_index[queue] + 1) % queues_.post_depth == queues_.post_host_index[queue])
            break;
        u32 low = u32{queue} << MPI_RPY_DESCRIPT_MSIX_SHIFT | u32{next.smid} << MPI_RPY_DESCRIPT_SMID_SHIFT;
        u32 high = u32{next.dev_handle} << MPI_RPY_DESCRIPT_DEVHANDLE_SHIFT;
        if (next.address) {
            // Equal indices mean that the host has no frame on offer; the reply waits until it
            // frees one.
            if (queues_.free_ioc_index == queues_.free_host_index)
                break;
            // The entry is the lower half of a frame's address, and IOC init gave the upper half.
            // The descriptor hands the same lower half back, which tells the host where the reply
            // lies.
            const auto entry = dma().read<le<u32>>(queues_.free_queue + queues_.free_ioc_index * sizeof(u32));
            queues_.free_ioc_index = (queues_.free_ioc_index + 1) % queues_.free_depth;
            const bus_address frame = bus_address{queues_.reply_high} << 32 | entry;
            dma().write(frame, std::span(next.frame).first(next.length));
            low |= MPI_RPY_DESCRIPT_ADDRESS_REPLY;
            high = entry;
        }
        // Descriptors take 8 bytes. Queue 1 at index 3 with a depth of 16 lies (16 + 3) * 8 = 152
        // bytes past the start.
        const bus_address slot =
            queues_.post_queues + (bus_address{queue} * queues_.post_depth + queues_.post_ioc_index[queue]) * 8;
        // In one bus cycle, after the frame: the driver polls the queue and takes the frame from the descriptor.
        dma().write_word64(slot, u64{high} << 32 | low);
        queues_.post_ioc_index[queue] = (queues_.post_ioc_index[queue] + 1) % queues_.post_depth;
        // One bit for each queue, so several replies to a queue in one pass cost one message.
        news |= 1u << queue;
        pending_.pop_front();
    }
    if (news != 0)
        update_interrupts(news);
}

// `news` has a bit for each queue that has just received descriptors. With 0 the callers ask for a
// fresh look after a change of mask, index or doorbell.
void SasAdapter::update_interrupts(u32 news)
{
    if (!slot_ready())
        return;
    const bool replies_masked = interrupt_mask_ & MPI_HIM_REPLY;
    if (uses_messages()) {
        slot().set_line(false);
        // sent_ is left as it was, so a reply posted under the mask to a queue that was empty
        // before gets its message when the host unmasks, through the call with news 0.
        if (replies_masked)
            return;
        for (u8 queue = 0; queue < queues_.queue_count; queue++) {
            // Without news, a queue gets a message only if it has replies for which none was sent.
            // A host that takes 2 of 5 entries is not interrupted again for the other 3.
            if ((news >> queue & 1) || (news == 0 && reply_pending(queue) && !sent_[queue]))
                slot().send_message(queue);
            sent_[queue] = reply_pending(queue);
        }
        return;
    }
    bool replies = false;
    for (u8 queue = 0; queue < queues_.queue_count; queue++)
        replies = replies || reply_pending(queue);
    const bool doorbell = (interrupt_status_ & MPI_HIS_IOC2SYS_DOORBELL) && !(interrupt_mask_ & MPI_HIM_DOORBELL);
    // The line is a level: it stays up until the host has caught up with the replies and
    // acknowledged the doorbell, or masked them.
    slot().set_line((replies && !replies_masked) || doorbell);
}

// ---- SCSI I/O ----

void SasAdapter::scsi_io(u16 smid, u8 queue, std::span<const u8> frame)
{
    const auto& request = view_as<mpi_scsi_io_request>(frame.data());
    InFlight& io = *in_flight_[smid];
    io.dev_handle = request.dev_handle;
    // The unit number is in the first two bytes, high byte first: 0x00 and 0x05 give 5.
    io.lun = static_cast<u16>(request.lun[0] << 8 | request.lun[1]);
    io.data_length = request.data_length;
    io.to_device = (request.control & MPI_SCSIIO_CONTROL_DIRECTION_MASK) == MPI_SCSIIO_CONTROL_WRITE;
    io.sense_address = bus_address{queues_.sense_high} << 32 | request.sense_buffer_low_address;
    io.sense_length = request.sense_buffer_length;
    // The target may move data after take_requests has let go of the frame, so next_element reads
    // the list from this copy.
    std::memcpy(io.frame.data(), frame.data(), std::min(frame.size(), io.frame.size()));
    // Offsets in the request count dwords: an sgl_offset0 of 24 starts the list at byte 96. A
    // chain_at of 0 means that the frame has no chain element.
    io.cursor = {.position = request.sgl_offset0 * 4u, .end = FRAME_SIZE, .chain_at = request.chain_offset * 4u};

    Phy* phy = phy_of_handle(io.dev_handle);
    if (!phy) {
        // A handle in gone_handles_ is answered differently from one that is unknown, so the host
        // can tell a device that went away from a wrong handle.
        const u16 status = gone_handles_.contains(io.dev_handle) ? MPI_IOCSTATUS_SCSI_DEVICE_NOT_THERE
                                                                 : MPI_IOCSTATUS_SCSI_INVALID_DEVHANDLE;
        return later(HANDSHAKE_STEP, [this, smid, status] {
            // Task management may have ended the request within the step, and then there is
            // nothing left to answer.
            if (in_flight_[smid])
                terminate_io(*in_flight_[smid], status, 0);
        });
    }
    ScsiTask task{.tag = smid, .data_length = io.data_length, .to_device = io.to_device};
    // The length is cut to the size of the CDB field, which bounds the copy below.
    task.cdb_length =
        static_cast<u8>(std::min<u32>(request.io_flags & MPI_SCSIIO_IOFLAGS_CDB_LENGTH_MASK, MPI_SCSI_IO_CDB_SIZE));
    std::memcpy(task.cdb.data(), request.cdb, task.cdb_length);
    task.lun = static_cast<u16>(request.lun[0] << 8 | request.lun[1]);
    static_cast<void>(queue);
    // From here the target drives the request. It uses the smid as its tag: open_data chooses the
    // record, the calls of the data port move the bytes and task_ended leads to the reply.
    phy->target->accept(task);
}

DataPort& SasAdapter::open_data(u32 tag)
{
    // The data port has no tag of its own, so to_host, from_host and the two pass functions work
    // on the record chosen last. A target has to call open_data before it moves data of another
    // task.
    moving_ = tag < in_flight_.size() ? in_flight_[tag].get() : nullptr;
    if (!moving_)
        throw std::runtime_error("a target moves data of a task that the SAS adapter does not hold");
    return *this;
}

void SasAdapter::to_host(std::span<const u8> bytes)
{
    const Bus& memory = dma();
    move_data(bytes.size(), false, [&](bus_address address, size_t offset, u32 length) {
        memory.write(address, bytes.subspan(offset, length));
    });
}

void SasAdapter::from_host(std::span<u8> bytes)
{
    const Bus& memory = dma();
    // Bytes that the host's list or data length cannot supply reach the target as zeros.
    std::ranges::fill(bytes, 0);
    move_data(bytes.size(), true, [&](bus_address address, size_t offset, u32 length) {
        memory.read(address, bytes.subspan(offset, length));
    });
}

void SasAdapter::pass_to_host(size_t size)
{
    // Walks the list and counts the bytes like a real transfer but copies nothing, so end_io
    // judges length and list errors in the same way.
    move_data(size, false, [](bus_address, size_t, u32) {});
}

void SasAdapter::pass_from_host(size_t size)
{
    move_data(size, true, [](bus_address, size_t, u32) {});
}

// What does not fit the host's data length is an overrun; what does not fit its list, a list in error.
template <typename Move>
void SasAdapter::move_data(size_t size, bool to_device, Move move)
{
    InFlight& io = *moving_;
    // Data in the direction that the request did not announce moves nothing and counts as an
    // overrun.
    if (io.to_device != to_device && size > 0)
        return void(io.overrun = true);
    // With a data length of 4096 and 3584 moved, a further 1024 are cut to 512 and the overrun is
    // noted. The cut keeps transferred at or below data_length, so the subtraction cannot wrap.
    if (size > io.data_length - io.transferred) {
        io.overrun = true;
        size = io.data_length - io.transferred;
    }
    for (size_t offset = 0; offset < size;) {
        // An element that is partly used is carried on by the next call, since its address and the
        // rest of its length stay in the record. A new one is fetched only when it is used up.
        if (io.element_left == 0 && !next_element(io))
            return void(io.bad_sgl = true);
        const auto length = static_cast<u32>(std::min<size_t>(size - offset, io.element_left));
        move(io.element_address, offset, length);
        offset += length;
        io.element_address += length;
        io.element_left -= length;
        io.transferred += length;
    }
}

// The next simple element with data, through the chains.
bool SasAdapter::next_element(InFlight& io)
{
    SglCursor& cursor = io.cursor;
    while (!cursor.ended) {
        // An element has to lie wholly inside its segment, whether that is the request frame or a
        // chain frame.
        if (cursor.position + sizeof(mpi_sge_simple64) > cursor.end)
            return false;
        mpi_sge_simple64 element{};
        // A chain_frame of 0 means that the walk is still in the request, which is read from the
        // saved copy. Chain frames are read from host memory one element at a time.
        if (cursor.chain_frame == 0)
            std::memcpy(&element, &io.frame[cursor.position], sizeof(element));
        else
            element = dma().read<mpi_sge_simple64>(cursor.chain_frame + cursor.position);
        const u8 flags = element.flags_length >> MPI_SGE_FLAGS_SHIFT;
        const bool at_chain = cursor.chain_at != 0 && cursor.position == cursor.chain_at;
        if ((flags & MPI_SGE_ELEMENT_TYPE_MASK) == MPI_SGE_ELEMENT_TYPE_CHAIN) {
            const auto chain = std::bit_cast<mpi_sge_chain64>(element);
            // A chain element is accepted only at the announced place. The limit on the depth also
            // ends a list whose chains lead back to themselves.
            if (!at_chain || ++cursor.chains > facts_.max_chain_depth || !(flags & MPI_SGE_64_BIT_ADDRESSING))
                return false;
            cursor.chain_frame = bus_address{chain.address_high} << 32 | chain.address_low;
            cursor.position = 0;
            cursor.end = chain.length;
            // The next offset counts dwords within the new segment, and 0 makes that segment the
            // last.
            cursor.chain_at = chain.next_chain_offset * 4u;
            continue;
        }
        if ((flags & MPI_SGE_ELEMENT_TYPE_MASK) != MPI_SGE_ELEMENT_TYPE_SIMPLE || at_chain ||
            !(flags & MPI_SGE_64_BIT_ADDRESSING) || ((flags & MPI_SGE_HOST_TO_IOC) != 0) != io.to_device)
            return false;
        cursor.position += sizeof(mpi_sge_simple64);
        // The end is only noted here, because this element's own data still has to be used. The
        // next call then finds the list ended.
        if (flags & MPI_SGE_END_OF_LIST)
            cursor.ended = true;
        else if (flags & MPI_SGE_LAST_ELEMENT)
            cursor.position = cursor.chain_at; // the chain element of the segment comes next
        io.element_address = bus_address{element.address_high} << 32 | element.address_low;
        io.element_left = element.flags_length & MPI_SGE_LENGTH_MASK;
        // An element without data is passed over, so a caller that gets true can move at least one
        // byte.
        if (io.element_left > 0)
            return true;
    }
    return false;
}

void SasAdapter::task_ended(u32 tag, const ScsiOutcome& outcome)
{
    // A tag whose record is already gone is ignored, as its reply has been sent or a reset has
    // dropped it.
    if (tag < in_flight_.size() && in_flight_[tag])
        end_io(*in_flight_[tag], outcome);
}

void SasAdapter::end_io(InFlight& io, const ScsiOutcome& outcome)
{
    if (io.function == MPI_FUNCTION_SATA_PASSTHROUGH)
        return; // its reply is built where the ATA result arrives
    const u16 smid = io.smid;
    const u8 queue = io.queue;
    // The short form can report nothing but full success, so a request for 512 bytes that moved
    // 256 takes the long way even with good status.
    if (!io.bad_sgl && !io.overrun && outcome.status == SCSI_STATUS_GOOD && io.transferred == io.data_length)
        return reply_success(smid, queue, io.dev_handle);

    mpi_scsi_io_reply answer{};
    answer.dev_handle = io.dev_handle;
    answer.msg_length = sizeof(answer) / 4;
    answer.function = MPI_FUNCTION_SCSI_IO;
    answer.scsi_status = outcome.status;
    answer.transfer_count = io.transferred;
    // The first condition that holds wins: a list in error hides an overrun, and an overrun hides
    // a short transfer. With 256 of 512 bytes moved and neither flag set, the status is an
    // underrun with a transfer count of 256.
    answer.ioc_status = io.bad_sgl                        ? MPI_IOCSTATUS_INVALID_SGL
                        : io.overrun                      ? MPI_IOCSTATUS_SCSI_DATA_OVERRUN
                        : io.transferred < io.data_length ? MPI_IOCSTATUS_SCSI_DATA_UNDERRUN
                                                          : MPI_IOCSTATUS_SUCCESS;
    // The sense data is written before the reply is queued, so it is in place when the host sees
    // the reply. The shorter of the two lengths is copied; without a host buffer the reply does
    // not claim any sense data.
    if (outcome.status == SCSI_STATUS_CHECK_CONDITION && outcome.sense_length > 0 && io.sense_length > 0) {
        const u32 length = std::min<u32>(outcome.sense_length, io.sense_length);
        dma().write(io.sense_address, std::span(outcome.sense).first(length));
        answer.scsi_state = MPI_SCSI_STATE_AUTOSENSE_VALID;
        answer.sense_count = length;
    }
    reply(smid, queue, bytes_of(answer));
}

void SasAdapter::terminate_io(InFlight& io, u16 ioc_status, u32 log_info)
{
    // Pass-through has a reply layout of its own, and its flags come from the saved copy of the
    // request.
    if (io.function == MPI_FUNCTION_SATA_PASSTHROUGH) {
        mpi_sata_passthrough_reply answer{};
        answer.dev_handle = io.dev_handle;
        answer.msg_length = sizeof(answer) / 4;
        answer.function = io.function;
        answer.passthrough_flags = view_as<mpi_sata_passthrough_request>(io.frame.data()).passthrough_flags;
        // The flag that announces log information is added only for a code other than 0.
        answer.ioc_status = ioc_status | (log_info != 0 ? MPI_IOCSTATUS_LOG_INFO_AVAILABLE : 0);
        answer.ioc_log_info = log_info;
        answer.transfer_count = io.transferred;
        return reply(io.smid, io.queue, bytes_of(answer));
    }
    mpi_scsi_io_reply answer{};
    answer.dev_handle = io.dev_handle;
    answer.msg_length = sizeof(answer) / 4;
    answer.function = io.function;
    answer.ioc_status = ioc_status | (log_info != 0 ? MPI_IOCSTATUS_LOG_INFO_AVAILABLE : 0);
    answer.ioc_log_info = log_info;
    answer.transfer_count = io.transferred;
    // Compares the plain status without the log flag. A terminated task has no SCSI status to
    // show, which the state says explicitly.
    if (ioc_status == MPI_IOCSTATUS_SCSI_TASK_TERMINATED || ioc_status == MPI_IOCSTATUS_SCSI_IOC_TERMINATED)
        answer.scsi_state = MPI_SCSI_STATE_TERMINATED | MPI_SCSI_STATE_NO_SCSI_STATUS;
    reply(io.smid, io.queue, bytes_of(answer));
}

// ---- Task management ----

void SasAdapter::task_management(u16 smid, u8 queue, std::span<const u8> frame)
{
    // This runs TASK_MANAGEMENT_TIME after the request was taken, so its record may be gone by
    // now.
    if (!in_flight_[smid])
        return;
    const auto& request = view_as<mpi_scsi_task_mgmt_request>(frame.data());
    mpi_scsi_task_mgmt_reply answer{};
    answer.dev_handle = request.dev_handle;
    answer.msg_length = sizeof(answer) / 4;
    answer.function = MPI_FUNCTION_SCSI_TASK_MGMT;
    answer.task_type = request.task_type;
    answer.msg_flags = request.msg_flags;
    // The default answer, which also holds when there was nothing to abort; termination_count is
    // then 0.
    answer.response_code = MPI_TM_RSP_TM_COMPLETE;

    const u16 handle = request.dev_handle;
    Phy* phy = phy_of_handle(handle);
    // A handle of a device that has left is still accepted, so that the host can end the tasks it
    // had there. There is no target to tell then.
    if (!phy && !gone_handles_.contains(handle)) {
        answer.ioc_status = MPI_IOCSTATUS_SCSI_INVALID_DEVHANDLE;
        return reply(smid, queue, bytes_of(answer));
    }
    const u16 lun = static_cast<u16>(request.lun[0] << 8 | request.lun[1]);
    ScsiTarget* target = phy ? phy->target.get() : nullptr;
    // A SATA drive's pass-through command is a task of its logical unit 0, as the translation serves it.
    auto is_task = [&](const InFlight& io) {
        return (io.function == MPI_FUNCTION_SCSI_IO || io.function == MPI_FUNCTION_SATA_PASSTHROUGH) &&
               io.dev_handle == handle;
    };
    auto tasks_of = [&](bool every_lun) {
        std::vector<u16> found;
        for (const auto& io : in_flight_) {
            if (io && is_task(*io) && (every_lun || io->lun == lun))
                found.push_back(io->smid);
        }
        return found;
    };
    auto terminate = [&](const std::vector<u16>& smids) {
        // The target forgets a task before its reply goes out, so it neither moves more data for
        // it nor ends it a second time.
        for (u16 each : smids) {
            if (target)
                target->drop(each);
            terminate_io(*in_flight_[each], MPI_IOCSTATUS_SCSI_TASK_TERMINATED, 0);
        }
        answer.termination_count = static_cast<u32>(smids.size());
    };

    switch (request.task_type) {
    case MPI_TASKTYPE_ABORT_TASK: {
        const u16 mid = request.task_mid;
        // A smid out of range, free, or held for another handle terminates nothing. The host's
        // number is checked against the table before it is used as an index.
        const bool held = mid < in_flight_.size() && in_flight_[mid] && is_task(*in_flight_[mid]);
        terminate(held ? std::vector<u16>{mid} : std::vector<u16>{});
        break;
    }
    case MPI_TASKTYPE_ABORT_TASK_SET:
    case MPI_TASKTYPE_CLEAR_TASK_SET:
        terminate(tasks_of(false));
        break;
    case MPI_TASKTYPE_LOGICAL_UNIT_RESET:
    case MPI_TASKTYPE_TARGET_RESET: {
        // A target reset takes the tasks of every unit of the handle, a logical unit reset only
        // those of the unit asked for.
        terminate(tasks_of(request.task_type == MPI_TASKTYPE_TARGET_RESET));
        if (target)
            target->reset();
        break;
    }
    case MPI_TASKTYPE_QUERY_TASK: {
        const u16 mid = request.task_mid;
        // The task counts as present only if both the adapter has its record and the target still
        // holds it.
        const bool held = mid < in_flight_.size() && in_flight_[mid] && target && target->holds(mid);
        answer.response_code = held ? MPI_TM_RSP_TM_SUCCEEDED : MPI_TM_RSP_TM_COMPLETE;
        break;
    }
    case MPI_TASKTYPE_QUERY_TASK_SET:
        answer.response_code = tasks_of(false).empty() ? MPI_TM_RSP_TM_COMPLETE : MPI_TM_RSP_TM_SUCCEEDED;
        break;
    case MPI_TASKTYPE_QUERY_ASYNC_EVENT:
        if (const auto attention = target ? target->pending_attention() : std::nullopt) {
            answer.response_code = MPI_TM_RSP_TM_SUCCEEDED;
            // Byte 0 of response_info is left alone; the attention data starts at byte 1.
            std::copy(attention->begin(), attention->end(), answer.response_info + 1);
        }
        break;
    default:
        answer.response_code = MPI_TM_RSP_TM_NOT_SUPPORTED;
        break;
    }
    // The replies of terminated tasks were queued before this one, so they also leave before it.
    reply(smid, queue, bytes_of(answer));
}

} // namespace sim
