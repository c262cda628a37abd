// The SAS adapter's phys and the devices on them: discovery, device handles, events, and the requests about devices.
#include "build_settings.h"
#include "sim/devices/sas_adapter.h"
#include "sim/devices/sas_adapter_parts.h"
#include "sim/devices/sas_drive.h"
#include "sim/devices/sas_translation.h"

#include <cstring>

namespace sim {
namespace {

// These delays are simulated time. Most requests and a pulled drive change the adapter's state at
// once and only hold back the reply or event, while PORT_ENABLE holds back its whole discovery, so
// a drive that comes up before DISCOVERY_TIME has passed is still part of it.
constexpr Duration LINK_TRAINING_TIME = 5ms;
constexpr Duration DISCOVERY_TIME = 200us;
constexpr Duration EVENT_ANSWER_TIME = 5us;
constexpr u32 DEVICE_GONE_LOG_INFO = MPI_LOGINFO_DEVICE_GONE_CLASS | 0x0100;

} // namespace

u64 SasAdapter::sas_address() const
{
    return BUILD_DEFAULT_SAS_ADDRESS;
}

// Gives 0 for a phy without a link, and also for one whose link is up but which no discovery has
// given a handle yet. A phy number out of range throws, through at().
u16 SasAdapter::device_handle(u32 phy) const
{
    const Phy& found = *phys_.at(phy);
    return found.link_up ? found.handle : 0;
}

SasAdapter::Phy* SasAdapter::phy_of_handle(u16 handle)
{
    for (auto& phy : phys_) {
        // Handle 0 marks a phy that has none yet. Without the first test, a request naming handle
        // 0 would match a linked drive still waiting for PORT_ENABLE. Pulled devices are never
        // found here, as detach() zeroes their phy's handle; look in gone_handles_ for those.
        if (handle != 0 && phy->handle == handle && phy->link_up)
            return phy.get();
    }
    return nullptr;
}

const SasAdapter::Phy* SasAdapter::phy_of_handle(u16 handle) const
{
    return const_cast<SasAdapter*>(this)->phy_of_handle(handle);
}

// ---- Plugging ----

void SasAdapter::attach(u32 bay, Disk& disk, bool at_power_up)
{
    Phy& phy = *phys_.at(bay);
    // An occupied bay goes through the full detach first, so that the old drive's handle is
    // retired and its I/O ended before the new target takes its place.
    if (phy.disk)
        detach(bay);
    phy.disk = &disk;
    if (disk.interface() == DiskInterface::Sata) {
        auto translation = std::make_unique<SataTranslation>(disk, static_cast<ScsiInitiator&>(*this), surroundings_);
        // phy.sata only borrows the object that phy.target owns, so the two must change together.
        // A null phy.sata beside a live target is how sata_passthrough() tells that a drive isn't
        // SATA.
        phy.sata = translation.get();
        phy.target = std::move(translation);
    } else {
        phy.sata = nullptr;
        phy.target = std::make_unique<SasDrive>(disk, static_cast<ScsiInitiator&>(*this), surroundings_);
    }
    // A drive present at power-up has its link at once and waits for PORT_ENABLE to get a handle.
    // One plugged later stays invisible to handle lookups while its link trains.
    if (at_power_up)
        phy.link_up = true;
    else
        phy.training.arm_after(LINK_TRAINING_TIME);
}

void SasAdapter::detach(u32 bay)
{
    Phy& phy = *phys_.at(bay);
    // Otherwise a drive pulled during its 5 ms of training would still bring up the link, on a bay
    // that is now empty.
    phy.training.cancel();
    const bool was_up = phy.link_up;
    // Saved before the phy is cleared, because link_down() needs the old handle to find the I/O
    // and to name the device in its event.
    const u16 handle = phy.handle;
    if (phy.target)
        phy.target->drop_all();
    phy.target.reset();
    phy.sata = nullptr;
    phy.disk = nullptr;
    phy.link_up = false;
    phy.handle = 0;
    // A device without a handle was never announced, so there is nothing to end or to report.
    if (was_up && handle != 0)
        link_down(bay, handle);
}

void SasAdapter::link_up(u32 number)
{
    Phy& phy = *phys_[number];
    phy.link_up = true;
    if (state_ != MPI_IOC_STATE_OPERATIONAL || !port_enabled_)
        return; // the next PORT_ENABLE finds it
    // A drive plugged back in gets the next handle rather than its old one, which may still stand
    // in gone_handles_ until the host removes it. After MAX_DEVICE_HANDLE the count starts again
    // at FIRST_DEVICE_HANDLE.
    phy.handle = next_handle_;
    next_handle_ = next_handle_ == MAX_DEVICE_HANDLE ? FIRST_DEVICE_HANDLE : next_handle_ + 1;
    announce(number, 1, false);
}

// Its I/O ends as terminated by the IOC; the handle stays until the host removes the device.
void SasAdapter::link_down(u32 number, u16 old_handle)
{
    // Recorded even when no event will be sent, since REMOVE_DEVICE and sata_passthrough() both
    // use this map to tell a pulled device from a handle that was never known.
    gone_handles_[old_handle] = number;
    for (auto& io : in_flight_) {
        if (io && io->dev_handle == old_handle &&
            (io->function == MPI_FUNCTION_SCSI_IO || io->function == MPI_FUNCTION_SATA_PASSTHROUGH)) {
            const u16 smid = io->smid;
            // The action keeps the SMID and not a pointer, and checks both again when it runs:
            // within the delay the request may have ended and its SMID may carry another one, for
            // another device.
            later(EVENT_ANSWER_TIME, [this, smid, old_handle] {
                if (in_flight_[smid] && in_flight_[smid]->dev_handle == old_handle)
                    terminate_io(*in_flight_[smid], MPI_IOCSTATUS_SCSI_IOC_TERMINATED, DEVICE_GONE_LOG_INFO);
            });
        }
    }
    if (state_ != MPI_IOC_STATE_OPERATIONAL || !port_enabled_)
        return;
    std::array<u8, sizeof(mpi_event_data_sas_topology_change_list) + sizeof(mpi_sas_topology_phy_entry)> data{};
    auto& list = view_as<mpi_event_data_sas_topology_change_list>(data.data());
    list.enclosure_handle = ENCLOSURE_HANDLE;
    list.num_phys = PHYS;
    list.num_entries = 1;
    list.start_phy_num = static_cast<u8>(number);
    auto& entry = view_as<mpi_sas_topology_phy_entry>(&data[sizeof(list)]);
    entry.attached_dev_handle = old_handle;
    // The byte holds two rates: the current one, now unknown, in the upper bits and the previous
    // one in the lower bits.
    entry.link_rate = MPI_SAS_NEG_LINK_RATE_UNKNOWN << MPI_EVENT_SAS_TOPO_LR_CURRENT_SHIFT | LINK_RATE_6_GBIT;
    entry.phy_status = MPI_EVENT_SAS_TOPO_RC_TARG_NOT_RESPONDING | MPI_EVENT_SAS_TOPO_PHYSTATUS_VACANT;
    // The data is captured by value because the local array is gone by the time the event is
    // posted.
    later(EVENT_ANSWER_TIME, [this, data] { post_event(MPI_EVENT_SAS_TOPOLOGY_CHANGE_LIST, data); });
}

// ---- Events ----

void SasAdapter::event_notification(u16 smid, u8 queue, std::span<const u8> frame)
{
    const auto& request = view_as<mpi_event_notification_request>(frame.data());
    // A set bit silences its event; post_event() tests it.
    for (u32 i = 0; i < MPI_EVENT_MASK_WORDS; i++)
        event_masks_[i] = request.event_masks[i];
    events_enabled_ = true;
    // Later events have no request of their own to take a queue from, so they go to the queue of
    // this one.
    event_queue_ = queue;
    later(EVENT_ANSWER_TIME, [this, smid, queue] {
        mpi_event_notification_reply answer{};
        answer.msg_length = sizeof(answer) / 4;
        answer.function = MPI_FUNCTION_EVENT_NOTIFICATION;
        answer.event = MPI_EVENT_EVENT_CHANGE;
        answer.event_context = ++event_context_;
        reply(smid, queue, bytes_of(answer));
    });
}

void SasAdapter::post_event(u16 event, std::span<const u8> data, bool ack_required)
{
    // An event that can't be sent now is dropped, not kept. The host catches up through the next
    // PORT_ENABLE, which announces every linked device again.
    if (!events_enabled_ || state_ != MPI_IOC_STATE_OPERATIONAL)
        return;
    // One bit per event number: event 35 is bit 3 of word 1 (35 / 32 and 35 % 32). The second
    // modulo keeps the word index inside the array.
    if (event_masks_[event / 32 % MPI_EVENT_MASK_WORDS] >> (event % 32) & 1)
        return;
    std::vector<u8> frame(sizeof(mpi_event_notification_reply) + data.size());
    auto& header = view_as<mpi_event_notification_reply>(frame.data());
    // Both lengths count dwords, so the data must be a multiple of 4 bytes long or its tail would
    // go uncounted.
    header.event_data_length = static_cast<u16>(data.size() / 4);
    header.msg_length = static_cast<u8>(frame.size() / 4);
    header.function = MPI_FUNCTION_EVENT_NOTIFICATION;
    header.ack_required = ack_required ? MPI_EVENT_NOTIFICATION_ACK_REQUIRED : 0;
    header.event = event;
    header.event_context = ++event_context_;
    std::memcpy(&frame[sizeof(header)], data.data(), data.size());
    // SMID 0 stands for no request, as an event answers none.
    reply(0, event_queue_, frame);
}

// One topology-change list for the phys, each with its device added (or, with `all`, vacant when it has none).
void SasAdapter::announce(u32 first_phy, u32 count, bool all)
{
    // The vector starts zeroed, so an entry that neither branch below fills stays all zeros.
    std::vector<u8> data(sizeof(mpi_event_data_sas_topology_change_list) + count * sizeof(mpi_sas_topology_phy_entry));
    auto& list = view_as<mpi_event_data_sas_topology_change_list>(data.data());
    list.enclosure_handle = ENCLOSURE_HANDLE;
    list.num_phys = PHYS;
    list.num_entries = static_cast<u8>(count);
    list.start_phy_num = static_cast<u8>(first_phy);
    for (u32 i = 0; i < count; i++) {
        const Phy& phy = *phys_[first_phy + i];
        // An entry carries no phy number: entry i describes phy first_phy + i. That is why a full
        // list needs entries for empty bays too.
        auto& entry = view_as<mpi_sas_topology_phy_entry>(&data[sizeof(list) + i * sizeof(mpi_sas_topology_phy_entry)]);
        if (phy.link_up && phy.handle != 0) {
            entry.attached_dev_handle = phy.handle;
            entry.link_rate = LINK_RATE_6_GBIT << MPI_EVENT_SAS_TOPO_LR_CURRENT_SHIFT;
            entry.phy_status = MPI_EVENT_SAS_TOPO_RC_TARG_ADDED;
        } else if (all) {
            entry.phy_status = MPI_EVENT_SAS_TOPO_RC_NO_CHANGE | MPI_EVENT_SAS_TOPO_PHYSTATUS_VACANT;
        }
    }
    post_event(MPI_EVENT_SAS_TOPOLOGY_CHANGE_LIST, data);
}

// Discovery gives every device that has none a handle, and tells of all of them between two acknowledged discovery
// events; the reply comes last.
void SasAdapter::port_enable(u16 smid, u8 queue)
{
    later(DISCOVERY_TIME, [this, smid, queue] {
        bool any = false;
        for (auto& phy : phys_) {
            // Only a device without a handle gets one, so a repeated PORT_ENABLE announces known
            // drives under the handles the host already has.
            if (phy->link_up && phy->handle == 0) {
                phy->handle = next_handle_;
                next_handle_ = next_handle_ == MAX_DEVICE_HANDLE ? FIRST_DEVICE_HANDLE : next_handle_ + 1;
            }
            any = any || phy->link_up;
        }
        auto discovery = [this](u8 reason) {
            mpi_event_data_sas_discovery data{.reason_code = reason};
            post_event(MPI_EVENT_SAS_DISCOVERY, bytes_of(data), true);
        };
        discovery(MPI_EVENT_SAS_DISC_RC_STARTED);
        if (any)
            announce(0, PHYS, true);
        discovery(MPI_EVENT_SAS_DISC_RC_COMPLETED);
        // Until this is set, link_up() leaves new drives to discovery; from here on it gives them
        // a handle and announces them itself.
        port_enabled_ = true;
        // The request's frame was not kept for the delayed action, so a blank one with just the
        // function stands in for status_reply() to build on.
        mpi_port_enable_request request{};
        request.function = MPI_FUNCTION_PORT_ENABLE;
        reply(smid, queue, status_reply(bytes_of(request), MPI_IOCSTATUS_SUCCESS));
    });
}

// ---- Requests about devices ----

void SasAdapter::sas_io_unit_control(u16 smid, u8 queue, std::span<const u8> frame)
{
    const auto& request = view_as<mpi_sas_io_unit_control_request>(frame.data());
    std::vector<u8> answer = status_reply(frame, MPI_IOCSTATUS_SUCCESS);
    auto& header = view_as<mpi_sas_io_unit_control_reply>(answer.data());
    switch (request.operation) {
    case MPI_SAS_OP_REMOVE_DEVICE:
        // Removal succeeds only for a pulled device, and only once. A handle still on a live phy
        // gives INVALID_STATE, and one that is unknown or already removed gives INVALID_FIELD.
        if (gone_handles_.erase(request.dev_handle) == 0)
            header.ioc_status =
                phy_of_handle(request.dev_handle) ? MPI_IOCSTATUS_INVALID_STATE : MPI_IOCSTATUS_INVALID_FIELD;
        break;
    case MPI_SAS_OP_PHY_CLEAR_ERROR_LOG:
        if (request.phy_num < PHYS)
            phy_errors_[request.phy_num] = 0;
        else
            header.ioc_status = MPI_IOCSTATUS_INVALID_FIELD;
        break;
    case MPI_SAS_OP_PHY_LINK_RESET:
    case MPI_SAS_OP_PHY_HARD_RESET:
        if (request.phy_num >= PHYS)
            header.ioc_status = MPI_IOCSTATUS_INVALID_FIELD;
        else if (Phy& phy = *phys_[request.phy_num]; phy.target && request.operation == MPI_SAS_OP_PHY_HARD_RESET)
            phy.target->reset();
        break;
    default:
        header.ioc_status = MPI_IOCSTATUS_INVALID_FIELD;
        break;
    }
    later(EVENT_ANSWER_TIME, [this, smid, queue, answer] { reply(smid, queue, answer); });
}

void SasAdapter::sata_passthrough(u16 smid, u8 queue, std::span<const u8> frame)
{
    const auto& request = view_as<mpi_sata_passthrough_request>(frame.data());
    InFlight& io = *in_flight_[smid];
    // link_down() matches on this handle to end the request when its drive is pulled.
    io.dev_handle = request.dev_handle;
    io.to_device = request.passthrough_flags & MPI_SATA_PT_REQ_PT_FLAGS_WRITE;
    io.data_length = request.data_length;
    // The scatter-gather list is read while data moves, after this call, so the request keeps its
    // own copy of the frame; the cursor below is an offset into that copy.
    std::memcpy(io.frame.data(), frame.data(), std::min(frame.size(), io.frame.size()));
    io.cursor = {.position = offsetof(mpi_sata_passthrough_request, sgl), .end = FRAME_SIZE};

    std::vector<u8> answer = status_reply(frame, MPI_IOCSTATUS_SUCCESS, sizeof(mpi_sata_passthrough_reply));
    Phy* phy = phy_of_handle(request.dev_handle);
    if (!phy || !phy->sata) {
        // A device pulled but not yet removed is "not there", a handle never known or already
        // removed is invalid, and a live device that isn't SATA makes the field invalid.
        const u16 status = !phy && gone_handles_.contains(request.dev_handle) ? MPI_IOCSTATUS_SCSI_DEVICE_NOT_THERE
                           : !phy                                             ? MPI_IOCSTATUS_SCSI_INVALID_DEVHANDLE
                                                                              : MPI_IOCSTATUS_INVALID_FIELD;
        view_as<mpi_sata_passthrough_reply>(answer.data()).ioc_status = status;
        return later(EVENT_ANSWER_TIME, [this, smid, queue, answer] { reply(smid, queue, answer); });
    }
    ata_command_fis fis{};
    std::memcpy(&fis, request.command_fis, sizeof(fis));
    phy->sata->pass_through(smid, fis,
                            [this, smid, queue, answer](const std::optional<ata_result_fis>& result) mutable {
                                // The request may have ended while the drive worked, for instance
                                // through link_down(); a second reply for its SMID must not go
                                // out.
                                if (!in_flight_[smid])
                                    return;
                                auto& header = view_as<mpi_sata_passthrough_reply>(answer.data());
                                if (result)
                                    std::memcpy(header.status_fis, &*result, sizeof(header.status_fis));
                                header.transfer_count = in_flight_[smid]->transferred;
                                // A missing answer outranks a bad scatter-gather list. Either way
                                // the transfer count above still tells how much data moved.
                                if (!result)
                                    header.ioc_status = MPI_IOCSTATUS_SCSI_IOC_TERMINATED; // the drive never answered
                                else if (in_flight_[smid]->bad_sgl)
                                    header.ioc_status = MPI_IOCSTATUS_INVALID_SGL;
                                reply(smid, queue, answer);
                            });
}

} // namespace sim
