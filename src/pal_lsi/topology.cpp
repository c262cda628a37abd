// Topology processing is one chain of replies on the topology frame at a time: missing counts, then for each added
// device its page reads (and for a SATA drive its IDENTIFY), then the removals, then the adds, then the next list.
// Lists that arrive meanwhile wait in the ring. Map entries outlive re-initialisation, so a device that comes back is
// found by its SAS address and keeps its handle. All of it runs in the drain, inside the section.
#include "pal_lsi/topology.h"

#include "log/log.h"
#include "os/section.h"
#include "pal/event.h"
#include "pal/manager.h"
#include "pal/phys.h"
#include "pal/task_management.h"
#include "pal_lsi/config.h"
#include "pal_lsi/io.h"
#include "pal_lsi/ioc.h"
#include "pal_lsi/services.h"
#include "platform/string.h"
#include "qx_tav/debug.h"
#include "util/bits.h"
#include "wire/ata.h"

#include <algorithm>

namespace {

constexpr u8 IDENTIFY_TRIES = 5;
constexpr u8 DEVICE_TYPE_OTHER = 15;

LsiTopoList& read_list(LsiDevExt& ext)
{
    return ext.topology[ext.topo_read];
}

u16 topology_smid(const LsiDevExt& ext)
{
    return ext.smid_of(SERVICE_TOPOLOGY);
}

bool is_sata_end_device(u32 info)
{
    constexpr u32 MASK = MPI_SAS_DEVICE_INFO_END_DEVICE | MPI_SAS_DEVICE_INFO_SATA_DEVICE;
    return (info & MASK) == MASK;
}

void read_device_page(LsiDevExt& ext, lsi_ext_page page, u16 dev_handle)
{
    ext.topology_wait = 1;
    SendExtendedConfigPageMessage(ext, MPI_CONFIG_ACTION_READ_CURRENT, ext.ext_headers[page],
                                  MPI_SAS_DEVICE_PGAD_FORM_HANDLE | dev_handle, ext.ext_buffers[page]);
}

void ClearPhyChange(LsiTopoEntry& entry)
{
    entry = {};
}

void RemoveDevice(LsiDevExt& ext);
void StartIDReadsForPhyEvents(LsiDevExt& ext);

// The first free removal entry takes the device; -1 when every entry is taken.
s32 AddToRemovalTable(LsiDevExt& ext, u16 dev_handle, u16 index)
{
    for (u32 slot = 0; slot < ext.map_size; slot++) {
        if (ext.removals[slot].dev_handle == 0) {
            ext.removals[slot] = {.dev_handle = dev_handle, .map_index = index};
            return static_cast<s32>(slot);
        }
    }
    return -1;
}

void UpdateMissingCount(LsiDevExt& ext)
{
    LsiTopoList& list = read_list(ext);
    for (u32 position = list.position; position < list.count; position++) {
        LsiTopoEntry& entry = list.entries[position];
        if (entry.dev_handle == 0 || entry.reason != MPI_EVENT_SAS_TOPO_RC_TARG_NOT_RESPONDING)
            continue;
        const s32 index = GetMapTableIndexFromHandle(ext, entry.dev_handle);
        if (index < 0) {
            UART_Print("PAL Shim: Removing unmapped device (DevHandle %x)\n", entry.dev_handle);
            continue;
        }
        LsiMapEntry& mapped = ext.map[index];
        const u16 dev_handle = entry.dev_handle;
        ClearPhyChange(entry);
        if (mapped.missing_count >= LSI_MAX_MISSING)
            mapped.seen = 1;
        else if (!mapped.seen || mapped.missing_count == 0)
            mapped.missing_count++;
        AddToRemovalTable(ext, dev_handle, static_cast<u16>(index));
        QxDebugPrint(1, "PAL Shim: device remove received DH: 0x%x\n", dev_handle);
        mapped.dev_handle = 0;
        mapped.seen = 1;
    }
    list.position = 0;
}

bool ReadIDs(LsiDevExt& ext)
{
    LsiTopoList& list = read_list(ext);
    for (u32 position = list.position; position < list.count; position++) {
        LsiTopoEntry& entry = list.entries[position];
        if (entry.dev_handle == 0 || entry.page_read || entry.reason != MPI_EVENT_SAS_TOPO_RC_TARG_ADDED)
            continue;
        list.position = static_cast<u8>(position);
        ext.topo_position = static_cast<u8>(position);
        if (ext.ext_buffers[EXT_SAS_DEVICE_0] == nullptr) {
            // Without the page's buffer the device cannot be read, and so not added.
            ClearPhyChange(entry);
            continue;
        }
        ext.id_reads_running = true;
        read_device_page(ext, EXT_SAS_DEVICE_0, entry.dev_handle);
        QxDebugPrint(1, "PAL Shim: Target added DH: 0x%x\n", entry.dev_handle);
        return true;
    }
    return false;
}

void StartIDReadsForPhyEvents(LsiDevExt& ext)
{
    if (ReadIDs(ext))
        return;
    ext.id_reads_running = false;
    RemoveDevice(ext);
}

LsiTopoEntry& current_entry(LsiDevExt& ext)
{
    return read_list(ext).entries[ext.topo_position];
}

// Only the phys of the adapter itself are told apart; behind an expander a phy number names the expander's phy.
bool is_direct_phy(const LsiTopoList& list, u32 phy)
{
    return list.expander_handle == 0 && phy < 32;
}

bool is_unanswered(const LsiDevExt& ext, const LsiTopoList& list, const LsiTopoEntry& entry)
{
    return is_direct_phy(list, entry.phy) && (ext.unanswered_phys & bit(entry.phy)) != 0;
}

void SendSTPIdentifyCommand(LsiDevExt& ext, const LsiTopoEntry& entry)
{
    const u16 smid = topology_smid(ext);
    u8* frame = ext.frame_of(smid);
    vmk_Memset(frame, 0, sizeof(mpi_sata_passthrough_request));
    auto& request = view_as<mpi_sata_passthrough_request>(frame);
    request.function = MPI_FUNCTION_SATA_PASSTHROUGH;
    request.dev_handle = entry.dev_handle;
    request.passthrough_flags = MPI_SATA_PT_REQ_PT_FLAGS_PIO | MPI_SATA_PT_REQ_PT_FLAGS_READ;
    request.data_length = LSI_IDENTIFY_BYTES;
    auto& fis = view_as<ata_command_fis>(request.command_fis);
    fis.type = FIS_HOST_TO_DEVICE;
    fis.flags = FIS_IS_COMMAND;
    fis.command = (entry.device_info & MPI_SAS_DEVICE_INFO_ATAPI_DEVICE) ? ATA_PACKET_IDENTIFY : ATA_IDENTIFY;
    put_sge(reinterpret_cast<u8*>(&request.sgl), MPI_SGE_FLAGS_ONLY_READ, LSI_IDENTIFY_BYTES,
            block_bus(ext, ext.identify));
    ext.topology_wait = 1;
    post_default(ext, smid);
}

void read_initial_fis(LsiDevExt& ext, const LsiTopoEntry& entry);

// A SATA drive that gives no IDENTIFY keeps the address it was mapped by when the IOC still reports it under the
// same handle on the same phy: after a reset of the IOC, a member that hangs must stay that member, to be failed as
// one, not come back as a drive new to the map that takes over its place and its I/O.
void keep_mapped_address(const LsiDevExt& ext, LsiTopoEntry& entry)
{
    const s32 index = GetMapTableIndexFromHandle(ext, entry.dev_handle);
    if (index < 0)
        return;
    const LsiMapEntry& mapped = ext.map[index];
    if (mapped.phy == entry.phy && is_sata_end_device(mapped.device_info) && mapped.sas_address != 0)
        entry.sas_address = mapped.sas_address;
}

void ContinueIDReadsForPhyEvents(LsiDevExt& ext)
{
    ext.id_reads_running = false;
    LsiTopoEntry& entry = current_entry(ext);
    const auto& page = view_as<mpi_sas_device_page0>(ext.ext_buffers[EXT_SAS_DEVICE_0]);
    // A phy number beyond what a device can have names nothing the PAL can map.
    if (ext.config_status != MPI_IOCSTATUS_SUCCESS || page.phy_num >= MAX_DEVICE_PHYS) {
        UART_Print("PAL Shim: ID Read failed (DevHandle %x, IOCStatus %x)\n", entry.dev_handle, ext.config_status);
        ClearPhyChange(entry);
        StartIDReadsForPhyEvents(ext);
        return;
    }
    entry.page_read = 1;
    entry.sas_address = page.sas_address.get();
    entry.slot = page.slot.get();
    entry.device_info = page.device_info.get();
    entry.phy = page.phy_num;
    if (is_sata_end_device(entry.device_info) && is_unanswered(ext, read_list(ext), entry)) {
        // As after an IDENTIFY that kept failing: the drive keeps the address the IOC gave it.
        UART_Print("PAL Shim: ATA Identify never answered (DevHandle %x)\n", entry.dev_handle);
        keep_mapped_address(ext, entry);
        ext.id_reads_running = true;
        read_initial_fis(ext, entry);
        return;
    }
    if (is_sata_end_device(entry.device_info)) {
        entry.identify_retries = 0;
        ext.id_reads_running = true;
        SendSTPIdentifyCommand(ext, entry);
        return;
    }
    StartIDReadsForPhyEvents(ext);
}

void read_initial_fis(LsiDevExt& ext, const LsiTopoEntry& entry)
{
    ext.initial_fis_running = true;
    if (ext.ext_buffers[EXT_SAS_DEVICE_1] == nullptr) {
        ext.initial_fis_running = false;
        StartIDReadsForPhyEvents(ext);
        return;
    }
    read_device_page(ext, EXT_SAS_DEVICE_1, entry.dev_handle);
}

void ContinueGetInitialFIS(LsiDevExt& ext)
{
    ext.initial_fis_running = false;
    ext.id_reads_running = false;
    LsiTopoEntry& entry = current_entry(ext);
    if (ext.config_status != MPI_IOCSTATUS_SUCCESS) {
        UART_Print("PAL Shim: Get Initial FIS failed (DevHandle %x, IOCStatus %x)\n", entry.dev_handle,
                   ext.config_status);
        ClearPhyChange(entry);
    } else {
        vmk_Memcpy(entry.initial_fis,
                   view_as<mpi_sas_device_page1>(ext.ext_buffers[EXT_SAS_DEVICE_1]).initial_reg_device_fis,
                   DEVICE_IDENTITY_SIZE);
    }
    StartIDReadsForPhyEvents(ext);
}

// ---- Removal ----

void send_target_reset(LsiDevExt& ext, u16 dev_handle)
{
    const u16 smid = topology_smid(ext);
    u8* frame = ext.frame_of(smid);
    vmk_Memset(frame, 0, sizeof(mpi_scsi_task_mgmt_request));
    auto& request = view_as<mpi_scsi_task_mgmt_request>(frame);
    request.function = MPI_FUNCTION_SCSI_TASK_MGMT;
    request.task_type = MPI_TASKTYPE_TARGET_RESET;
    request.dev_handle = dev_handle;
    ext.topology_wait = 1;
    post_high_priority(ext, smid);
}

void AddDevice(LsiDevExt& ext);

void RemoveDevice(LsiDevExt& ext)
{
    for (u32 slot = 0; slot < ext.map_size; slot++) {
        LsiRemovalEntry& removal = ext.removals[slot];
        if (removal.dev_handle == 0)
            continue;
        if (removal.reset_sent) {
            PAL_API_SetDeviceState(ext.adapter, removal.map_index, DEV_STATE_GONE);
            PAL_MGR_SetEvent({.type = PAL_EVENT_REMOVED, .adapter = ext.adapter, .handle = removal.map_index});
            return;
        }
        ext.removal_running = true;
        removal.reset_sent = 1;
        send_target_reset(ext, removal.dev_handle);
        return;
    }
    AddDevice(ext);
}

// ---- Adding ----

s32 GetFirstFreeMapTableIndex(const LsiDevExt& ext, u32 start)
{
    for (u32 index = start; index < ext.map_size; index++) {
        if ((ext.map[index].device_info & MAP_TAKEN) == 0)
            return static_cast<s32>(index);
    }
    return -1;
}

s32 GetHighMissingMapTableIndex(const LsiDevExt& ext)
{
    s32 found = -1;
    u8 highest = 0;
    for (u32 index = ext.target0_start; index < ext.map_size; index++) {
        if (ext.map[index].missing_count > highest) {
            highest = ext.map[index].missing_count;
            found = static_cast<s32>(index);
        }
    }
    return found;
}

// The entry that a device new to the map takes, or -1.
s32 choose_entry(LsiDevExt& ext, const LsiTopoList& list, const LsiTopoEntry& entry)
{
    const u32 start = ext.target0_start + (list.expander_handle != 0 ? ext.expander_start : 0);
    s32 index = GetFirstFreeMapTableIndex(ext, start);
    if (index >= 0)
        return index;
    index = GetHighMissingMapTableIndex(ext);
    if (index < 0) {
        if (ext.bring_up_repeated)
            UART_Print("PAL Shim: Add Device Map Table full %08x%08x\n", static_cast<u32>(entry.sas_address >> 32),
                       static_cast<u32>(entry.sas_address));
        else
            ext.map_full = true;
        return -1;
    }
    LsiMapEntry& reused = ext.map[index];
    if (reused.dev_handle != 0) {
        AddToRemovalTable(ext, reused.dev_handle, static_cast<u16>(index));
        ext.removal_after_add = true;
    }
    reused.seen = 0;
    return index;
}

void report_added(LsiDevExt& ext, u32 index)
{
    FillDevBaseInfo(ext, ext.map[index], index, ext.description);
    PAL_MGR_SetEvent(
        {.type = PAL_EVENT_ADDED, .adapter = ext.adapter, .handle = index, .description = &ext.description});
}

void kick_next_list(LsiDevExt& ext)
{
    read_list(ext).remaining = 0;
    read_list(ext).count = 0;
    ext.topo_read = static_cast<u16>((ext.topo_read + 1) % ext.topology_lists);
    ext.next_list_kick = true;
    read_device_page(ext, EXT_SAS_DEVICE_0, 0);
}

void AddDevice(LsiDevExt& ext)
{
    LsiTopoList& list = read_list(ext);
    bool reporting = false;
    for (u32 position = 0; position < list.count; position++) {
        LsiTopoEntry& entry = list.entries[position];
        if (entry.dev_handle == 0 || entry.reason != MPI_EVENT_SAS_TOPO_RC_TARG_ADDED || !entry.page_read)
            continue;
        s32 index = GetMapTableIndexFromId(ext, entry.sas_address);
        bool report = false;
        if (index < 0) {
            index = choose_entry(ext, list, entry);
            if (index < 0)
                continue;
            report = true;
        }
        LsiMapEntry& mapped = ext.map[index];
        if (mapped.missing_count != 0)
            report = true;
        mapped.sas_address = entry.sas_address;
        mapped.dev_handle = entry.dev_handle;
        mapped.missing_count = 0;
        mapped.phy = entry.phy;
        vmk_Memcpy(mapped.initial_fis, entry.initial_fis, DEVICE_IDENTITY_SIZE);
        mapped.device_info = entry.device_info | MAP_TAKEN;
        if (ext.sod_mapping_done && (report || reporting)) {
            reporting = true;
            report_added(ext, static_cast<u32>(index));
        }
        mapped.seen = 1;
        ClearPhyChange(entry);
    }
    if (ext.removal_after_add) {
        ext.removal_after_add = false;
        RemoveDevice(ext);
        return;
    }
    kick_next_list(ext);
}

void next_list_reply(LsiDevExt& ext)
{
    ext.next_list_kick = false;
    if (read_list(ext).remaining != 0) {
        UpdateMissingCount(ext);
        StartIDReadsForPhyEvents(ext);
        return;
    }
    end_topology_processing(ext);
}

} // namespace

// ---- Replies on the topology frame ----

void topology_config_reply(LsiDevExt& ext, const u8* /*reply*/)
{
    ext.topology_wait = 0;
    if (ext.next_list_kick)
        next_list_reply(ext);
    else if (ext.initial_fis_running)
        ContinueGetInitialFIS(ext);
    else if (ext.id_reads_running)
        ContinueIDReadsForPhyEvents(ext);
}

void ContinueHashedSASAddress(LsiDevExt& ext, const u8* frame)
{
    ext.topology_wait = 0;
    if (!ext.id_reads_running)
        return;
    const auto& reply = view_as<mpi_sata_passthrough_reply>(frame);
    LsiTopoEntry& entry = current_entry(ext);
    // A drive that ends the IDENTIFY with an error, or moves less than the whole page, leaves in the buffer what an
    // earlier drive put there: its address would be another drive's.
    const u8 ata_status = view_as<ata_result_fis>(reply.status_fis).status;
    const bool drive_failed = (ata_status & (ATA_STATUS_ERROR | ATA_STATUS_DEVICE_FAULT)) != 0 ||
                              reply.transfer_count.get() < LSI_IDENTIFY_BYTES;
    if ((reply.ioc_status.get() & MPI_IOCSTATUS_MASK) != 0 || reply.sas_status != 0 || drive_failed) {
        if (++entry.identify_retries < IDENTIFY_TRIES) {
            SendSTPIdentifyCommand(ext, entry);
            return;
        }
        UART_Print("PAL Shim: ATA Identify failed 5 retries (DevHandle %x)\n", entry.dev_handle);
        keep_mapped_address(ext, entry);
    } else {
        entry.sas_address = hashed_sas_address(ext.identify);
    }
    read_initial_fis(ext, entry);
}

void topology_reset_reply(LsiDevExt& ext)
{
    ext.topology_wait = 0;
    RemoveDevice(ext);
}

void topology_remove_reply(LsiDevExt& ext)
{
    ext.topology_wait = 0;
    ext.removal_running = false;
    RemoveDevice(ext);
}

bool note_unanswered_identify(LsiDevExt& ext)
{
    if (!ext.topology_running || !ext.id_reads_running)
        return false;
    const LsiTopoList& list = read_list(ext);
    const LsiTopoEntry& entry = current_entry(ext);
    if (!entry.page_read || !is_sata_end_device(entry.device_info) || !is_direct_phy(list, entry.phy) ||
        is_unanswered(ext, list, entry))
        return false;
    ext.unanswered_phys |= bit(entry.phy);
    return true;
}

bool topology_stalled(LsiDevExt& ext)
{
    if (ext.topology_wait == 0 || ++ext.topology_wait <= LSI_TOPOLOGY_TIMEOUT)
        return false;
    ext.topology_wait = 0;
    note_unanswered_identify(ext);
    return true;
}

void end_topology_processing(LsiDevExt& ext)
{
    ext.topology_running = false;
    ext.id_reads_running = false;
    ext.initial_fis_running = false;
    ext.next_list_kick = false;
    ext.removal_running = false;
    ext.removal_after_add = false;
    ext.topology_wait = 0;
}

// ---- Events ----

void ProcessSasTopologyChangeList(LsiDevExt& ext, const u8* frame)
{
    const auto& notification = view_as<mpi_event_notification_reply>(frame);
    const auto& data = view_as<mpi_event_data_sas_topology_change_list>(frame + EVENT_DATA_OFFSET);
    const u32 entries = data.num_entries;
    const u32 bytes = EVENT_DATA_OFFSET + sizeof(data) + 4 * entries;
    // A list holds LSI_TOPOLOGY_ENTRIES; an event with more, or longer than its frame, is refused whole.
    if (u32{notification.msg_length} * 4 != bytes ||
        u32{notification.event_data_length.get()} * 4 != sizeof(data) + 4 * entries || entries == 0 ||
        entries > LSI_TOPOLOGY_ENTRIES || bytes > ext.reply_bytes) {
        QxDebugPrint(1, "PAL Shim: SAS Topo Event wrong length (ignored)\n");
        return;
    }
    LsiTopoList& list = ext.topology[ext.topo_write];
    if (list.remaining != 0) {
        UART_Print("PAL Shim: Topo Event List full (event ignored)\n");
        return;
    }
    list = {};
    list.enclosure_handle = data.enclosure_handle.get();
    list.expander_handle = data.expander_dev_handle.get();
    list.remaining = static_cast<u8>(entries);
    list.num_phys = data.num_phys;
    list.start_phy = data.start_phy_num;
    list.exp_status = data.exp_status;
    const auto* phys = reinterpret_cast<const mpi_sas_topology_phy_entry*>(frame + EVENT_DATA_OFFSET + sizeof(data));
    for (u32 i = 0; i < entries; i++) {
        const mpi_sas_topology_phy_entry& phy = phys[i];
        const u8 reason = phy.phy_status & MPI_EVENT_SAS_TOPO_RC_MASK;
        const u8 now = phy.link_rate >> MPI_EVENT_SAS_TOPO_LR_CURRENT_SHIFT;
        const u8 before = phy.link_rate & MPI_EVENT_SAS_TOPO_LR_PREVIOUS_MASK;
        const bool changed =
            reason == MPI_EVENT_SAS_TOPO_RC_PHY_CHANGED || (reason != MPI_EVENT_SAS_TOPO_RC_NO_CHANGE && now != before);
        if (changed && (now < MPI_SAS_NEG_LINK_RATE_SATA_OOB_COMPLETE + 1 || now >= MPI_SAS_NEG_LINK_RATE_1_5))
            PAL_API_UpdateAdapterPhyStatus(ext.adapter, static_cast<u8>(list.start_phy + i), now);
        if (reason == MPI_EVENT_SAS_TOPO_RC_PHY_CHANGED) {
            list.remaining--;
            continue;
        }
        if (reason == MPI_EVENT_SAS_TOPO_RC_TARG_NOT_RESPONDING && is_direct_phy(list, list.start_phy + i))
            ext.unanswered_phys &= ~bit(list.start_phy + i); // a drive that never answered may come back
        list.entries[list.count++] = {
            .dev_handle = phy.attached_dev_handle.get(), .reason = reason, .phy = static_cast<u8>(list.start_phy + i)};
    }
    if (list.count == 0) {
        list.remaining = 0;
        return;
    }
    ext.topo_write = static_cast<u16>((ext.topo_write + 1) % ext.topology_lists);
    if (ext.topology_running)
        return;
    ext.topology_running = true;
    UpdateMissingCount(ext);
    StartIDReadsForPhyEvents(ext);
}

namespace {

constexpr u8 NO_ENCLOSURE = 255; // an index of the enclosure table that names none

u8 GetEnclosureTableIndexFromId(const LsiDevExt& ext, u64 id, u32 phy_bits)
{
    for (u32 index = 0; index < ext.enclosure_count; index++) {
        const LsiEnclosureEntry& entry = ext.enclosures[index];
        if (entry.logical_id == id && (entry.phy_bits == 0 || (entry.phy_bits & phy_bits) != 0))
            return static_cast<u8>(index);
    }
    return NO_ENCLOSURE;
}

u8 GetEnclosureTableIndexFromHandle(const LsiDevExt& ext, u16 handle)
{
    for (u32 index = 0; index < ext.enclosure_count; index++) {
        if (ext.enclosures[index].handle == handle && ext.enclosures[index].missing_count == 0)
            return static_cast<u8>(index);
    }
    return NO_ENCLOSURE;
}

} // namespace

void ProcessSasEnclosureStatusChange(LsiDevExt& ext, const u8* frame)
{
    const u16 mode = (ext.ioc8_flags & MPI_IOCPAGE8_FLAGS_MAPPING_MODE_MASK) >> MPI_IOCPAGE8_MAPPING_MODE_SHIFT;
    if (mode != MPI_IOCPAGE8_MAPPING_MODE_ENCLOSURE_SLOT)
        return;
    const auto& data = view_as<mpi_event_data_sas_enclosure_status_change>(frame + EVENT_DATA_OFFSET);
    const u64 id = data.enclosure_logical_id.get();
    const u32 high = static_cast<u32>(id >> 32);
    const u32 low = static_cast<u32>(id);
    const u32 phy_bits = data.phy_bits.get();
    if (data.reason_code == MPI_EVENT_SAS_ENCL_RC_ADDED) {
        if (data.num_slots.get() == 0) {
            UART_Print("PAL Shim: Enclosure Add with 0 slots %08x%08x\n", high, low);
            return;
        }
        const u8 index = GetEnclosureTableIndexFromId(ext, id, phy_bits);
        if (index != NO_ENCLOSURE) {
            LsiEnclosureEntry& entry = ext.enclosures[index];
            if (entry.valid && entry.missing_count == 0) {
                UART_Print("PAL Shim: Enclosure Add already in table %08x%08x\n", high, low);
                return;
            }
            entry.handle = data.enclosure_handle.get();
            entry.start_slot = data.start_slot.get();
            const u32 merged = entry.phy_bits | phy_bits;
            if (merged != entry.phy_bits || entry.missing_count != 0)
                entry.missing_count = 0;
            entry.phy_bits = merged;
            entry.valid = 1;
            return;
        }
        if (ext.enclosure_count >= ext.enclosure_size) {
            UART_Print("PAL Shim: Enclosure table full %08x%08x\n", high, low);
            return;
        }
        ext.enclosures[ext.enclosure_count++] = {.logical_id = id,
                                                 .phy_bits = phy_bits,
                                                 .handle = data.enclosure_handle.get(),
                                                 .num_slots = data.num_slots.get(),
                                                 .start_slot = data.start_slot.get(),
                                                 .valid = 1};
        return;
    }
    if (data.reason_code == MPI_EVENT_SAS_ENCL_RC_NOT_RESPONDING) {
        const u8 index = GetEnclosureTableIndexFromHandle(ext, data.enclosure_handle.get());
        if (index == NO_ENCLOSURE) {
            UART_Print("PAL Shim: Enclosure Remove not in table %08x%08x\n", high, low);
            return;
        }
        LsiEnclosureEntry& entry = ext.enclosures[index];
        if (!entry.valid && entry.missing_count < LSI_MAX_MISSING)
            entry.missing_count++;
        if (entry.missing_count == 0)
            entry.missing_count = 1;
        entry.valid = 1;
    }
}

// ---- Start of day ----

void SODCheckMapEntry(LsiDevExt& ext, u32 first, u32 end)
{
    for (u32 index = first; index < end && index < ext.map_size; index++) {
        LsiMapEntry& entry = ext.map[index];
        if ((entry.device_info & MAP_MAPPED) == 0)
            continue;
        if (entry.sas_address == 0) {
            entry.seen = 1;
            continue;
        }
        if (entry.seen)
            continue;
        if (entry.missing_count > LSI_MAX_MISSING - 1) {
            // stays as it is
        } else if (entry.missing_count == 0 && ext.initialised) {
            PAL_API_SetDeviceState(ext.adapter, index, DEV_STATE_GONE);
            PAL_MGR_SetEvent({.type = PAL_EVENT_REMOVED, .adapter = ext.adapter, .handle = index});
            entry.dev_handle = 0;
            entry.missing_count = 1;
        } else {
            entry.missing_count++;
        }
        entry.seen = 1;
    }
}

void MapSODChecks(LsiDevExt& ext)
{
    SODCheckMapEntry(ext, 0, ext.map_size);
}

// ---- The map ----

void ClearMapEntry(LsiMapEntry& entry)
{
    entry = {.pal_index = NO_DEVICE};
}

s32 GetMapTableIndexFromId(const LsiDevExt& ext, u64 sas_address)
{
    for (u32 index = 0; index < ext.map_size; index++) {
        if (ext.map[index].sas_address == sas_address && sas_address != 0)
            return static_cast<s32>(index);
    }
    return -1;
}

s32 GetMapTableIndexFromHandle(const LsiDevExt& ext, u16 dev_handle)
{
    for (u32 index = 0; index < ext.map_size; index++) {
        if (dev_handle != 0 && ext.map[index].dev_handle == dev_handle)
            return static_cast<s32>(index);
    }
    return -1;
}

void FillDevBaseInfo(LsiDevExt& ext, const LsiMapEntry& entry, u32 index, PALDeviceDesc& description)
{
    description = {};
    const u32 info = entry.device_info;
    const bool end_device = (info & MPI_SAS_DEVICE_INFO_DEVICE_TYPE_MASK) == MPI_SAS_DEVICE_INFO_END_DEVICE;
    if (end_device && (info & MPI_SAS_DEVICE_INFO_SSP_TARGET))
        description.DevType = DEV_SAS;
    else if (end_device && (info & (MPI_SAS_DEVICE_INFO_STP_TARGET | MPI_SAS_DEVICE_INFO_SATA_DEVICE)))
        description.DevType = DEV_SATA;
    else
        description.DevType = static_cast<device_type>(DEVICE_TYPE_OTHER);
    description.hops = 1;
    description.phy_count = 1;
    description.sas_address = entry.sas_address;
    description.PALRootPtr = ext.root;
    description.own_phys.set(0);
    if (entry.phy < MAX_DEVICE_PHYS)
        description.parent_phys.set(entry.phy);
    vmk_Memcpy(description.identity, entry.initial_fis, DEVICE_IDENTITY_SIZE);
    description.handle = index;
}

static_assert(LSI_IDENTIFY_BYTES == sizeof(ata_identify_data));

u64 hashed_sas_address(const u8* identify)
{
    const auto& data = view_as<ata_identify_data>(identify);
    char text[sizeof(data.model) + sizeof(data.serial_number)];
    copy_ata_text(text, data.model, sizeof(data.model));
    copy_ata_text(text + sizeof(data.model), data.serial_number, sizeof(data.serial_number));
    u32 low = 0;
    u32 high = 0;
    for (u32 word = 0; word < sizeof(text) / 4; word++)
        (word % 2 == 0 ? low : high) += view_as<le<u32>>(text + 4 * word).get();
    if (((high >> 4) & 0xF) == 0x5)
        high |= 0x80;
    return u64{high} << 32 | low;
}

// ---- Slots ----

u32 LSI_shim_ScanDevice(PALRoot& root)
{
    LsiDevExt& ext = lsi_of(root);
    for (u32 index = 0; index < ext.map_size; index++) {
        LsiMapEntry& entry = ext.map[index];
        if (entry.dev_handle == 0)
            continue;
        FillDevBaseInfo(ext, entry, index, ext.description);
        entry.pal_index = PAL_MGR_AddDevice(ext.description);
    }
    // A rescan calls this again; the timers are made once.
    if (!ext.watchdog.created && OS_timer_create(&ext.watchdog, "LsiWatchdog", WatchdogTimer, &ext) != OS_SUCCESS)
        QxDebugPrint(1, "PAL Shim WD Timer Create Failure\n");
    if (!ext.i2c_reset_timer.created &&
        OS_timer_create(&ext.i2c_reset_timer, "LsiI2CReset", I2CResetDelay, &ext) != OS_SUCCESS)
        QxDebugPrint(1, "PAL Shim I2C Reset Timer Create Failure\n");
    if (ext.watchdog.created)
        OS_RequestTimerCall(&ext.watchdog, WATCHDOG_US);
    return PAL_OK;
}

u32 LSI_shim_RemoveDevHandle(PALRoot& root, u64 handle)
{
    LsiDevExt& ext = lsi_of(root);
    section_guard guard;
    if (handle == ext.sgpio_handle)
        return PAL_OK;
    for (u32 slot = 0; slot < ext.map_size; slot++) {
        LsiRemovalEntry& removal = ext.removals[slot];
        if (removal.dev_handle == 0 || !removal.reset_sent || removal.map_index != handle)
            continue;
        const u16 smid = topology_smid(ext);
        u8* frame = ext.frame_of(smid);
        vmk_Memset(frame, 0, sizeof(mpi_sas_io_unit_control_request));
        auto& request = view_as<mpi_sas_io_unit_control_request>(frame);
        request.function = MPI_FUNCTION_SAS_IO_UNIT_CONTROL;
        request.operation = MPI_SAS_OP_REMOVE_DEVICE;
        request.dev_handle = removal.dev_handle;
        removal = {};
        ext.topology_wait = 1;
        post_default(ext, smid);
        break;
    }
    return PAL_OK;
}
