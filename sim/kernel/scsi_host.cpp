// The devices of a SCSI host, and the ways to it that are no commands: ioctls, its proc file and sysfs.
#include "sim/kernel/scsi_host.h"

#include "platform/time.h"
#include "wire/scsi.h"

namespace sim {
namespace {

// Manages which devices a host has, and reads what its driver offers beside commands. `add_device`
// creates a device, lets the driver accept it, lists it and then sends an INQUIRY through
// `execute`; a new device that fails this goes out again through `remove_device`. Driver callbacks
// are reached through `hostt`, and these methods hold no KernelLock of their own around them.
template <typename Object>
FileText show(const sysfs_attribute<Object>* table, Object* object, const std::string& name)
{
    // The table ends at an entry without a name. A null object, from an address with no device,
    // gives the same error as an unknown name.
    for (; object && table && table->name; table++) {
        if (name != table->name)
            continue;
        std::vector<char> page(PAGE_SIZE);
        const int length = table->show(object, page.data());
        return length < 0 ? FileText{.error = length} : FileText{.text = std::string(page.data(), length)};
    }
    return {.error = -ERR_NOENT};
}

} // namespace

void ScsiHost::scan()
{
    const u64 start = get_jiffies();
    hostt->scan_start(this);
    // The driver is told the ticks since the start and decides itself when to give up.
    while (!hostt->scan_finished(this, get_jiffies() - start))
        sleep_ticks(1);
}

void ScsiHost::poll()
{
    const irq_flags flags = local_irq_save();
    if (poll_handler)
        poll_handler();
    local_irq_restore(flags);
}

int ScsiHost::ioctl(ScsiAddress address, u32 command, user_address argument, Caller caller)
{
    ScsiDevice* target = device(address);
    if (!target)
        return -ERR_NODEV;
    auto handler = caller == Caller::Native ? hostt->ioctl : hostt->compat_ioctl;
    return handler ? handler(target, command, argument) : -ERR_NOTTY;
}

FileText ScsiHost::read_proc()
{
    if (!hostt->proc_info)
        return {.error = -ERR_NOENT};
    return read_in_pieces([&](char* page, char** start, u32 offset, int count, bool*) {
        return hostt->proc_info(this, page, start, offset, count, false);
    });
}

FileText ScsiHost::read_attribute(const std::string& name)
{
    return show<Scsi_Host>(hostt->shost_attrs, this, name);
}

FileText ScsiHost::read_attribute(ScsiAddress address, const std::string& name)
{
    return show<scsi_device>(hostt->sdev_attrs, device(address), name);
}

ScsiDevice* ScsiHost::device(ScsiAddress address) const
{
    KernelLock lock;
    auto found = devices_.find(address);
    // The pointer outlives the lock, since `all_devices_` keeps even removed devices in place.
    return found == devices_.end() ? nullptr : found->second;
}

std::vector<ScsiAddress> ScsiHost::addresses() const
{
    KernelLock lock;
    // A copy, so the caller can add or remove devices while going through it.
    std::vector<ScsiAddress> all;
    all.reserve(devices_.size());
    for (const auto& [address, device] : devices_)
        all.push_back(address);
    return all;
}

int ScsiHost::add_device(ScsiAddress address)
{
    // `max_channel` is itself allowed, the other two are not: a `max_id` of 16 admits 0 to 15.
    if (!running_ || address.channel > max_channel || address.id >= max_id || address.lun >= max_lun)
        return -ERR_NODEV;
    ScsiDevice* added = device(address);
    const bool is_new = !added;
    if (is_new) {
        {
            KernelLock lock;
            added = &all_devices_.emplace_back(
                ScsiDevice{{this, address.channel, address.id, address.lun, 0, cmd_per_lun, true, nullptr}});
        }
        if (int error = hostt->slave_alloc ? hostt->slave_alloc(added) : 0)
            return error;
        // Listed after the driver's consent, so that no lookup finds a device it refused.
        KernelLock lock;
        devices_[address] = added;
    }

    HostBuffer answer(sizeof(inquiry_data));
    ScsiRequest inquiry;
    inquiry.address = address;
    inquiry.set_cdb_layout(inquiry_cdb{.opcode = SCSI_INQUIRY, .allocation = sizeof(inquiry_data)});
    inquiry.direction = DMA_FROM_DEVICE;
    inquiry.buffer = &answer;
    execute(inquiry);

    const u8 peripheral = answer.contents().front();
    if (inquiry.result != 0 || (peripheral & PERIPHERAL_QUALIFIER_MASK) > PERIPHERAL_NOT_CONNECTED) {
        // A device known before stays listed when a repeated INQUIRY fails.
        if (is_new)
            remove_device(*added);
        return -ERR_NODEV;
    }
    added->type = peripheral & PERIPHERAL_TYPE_MASK;
    return 0;
}

void ScsiHost::remove_device(ScsiDevice& device)
{
    {
        KernelLock lock;
        // A second removal stops here, so `slave_destroy` is called at most once for a device.
        if (std::exchange(device.removed, true))
            return;
        devices_.erase({device.channel, device.id, device.lun});
        Scheduler::instance().wake_one(idle_deliverer_); // it fails what waits for the device
    }
    if (hostt->slave_destroy)
        hostt->slave_destroy(&device);
}

u32 ScsiHost::device_references() const
{
    u32 references = 0;
    // Counts removed devices too, whose references may still be held.
    for (const ScsiDevice& device : all_devices_)
        references += device.references;
    return references;
}

} // namespace sim
