// platform/scsi.h.
#include "sim/kernel/scsi.h"

#include "sim/kernel/address_space.h"
#include "sim/kernel/heap.h"

#include <algorithm>

namespace sim {

// Keeps the SCSI hosts and SAS transports, and implements the driver's calls of platform/scsi.h on
// top of them. Those calls check with `might_sleep` where sleeping is possible, turn the
// platform's pointers into the simulator's objects with `whole`, and leave the work to `Scsi` or
// `ScsiHost`. Several first ask the heap whether to refuse, which lets them fail as if memory had
// run out. Both collections are lists because drivers hold pointers to the elements, which must
// stay put while others come and go.
ScsiHost* Scsi::host()
{
    KernelLock lock;
    auto found = std::ranges::find_if(hosts_, &ScsiHost::is_running);
    return found == hosts_.end() ? nullptr : &*found;
}

ScsiHost& Scsi::allocate_host(const scsi_host_template& host_template)
{
    return hosts_.emplace_back(host_template, next_host_number_++);
}

void Scsi::release_host(ScsiHost& host)
{
    if (host.is_running() || host.device_references() > 0)
        fault("a SCSI host is released that was not removed, or whose devices still have references");
    // Matches by address, and destroys the host together with all the devices it owns.
    hosts_.remove_if([&](const ScsiHost& candidate) { return &candidate == &host; });
}

scsi_transport_template& Scsi::attach_transport(const sas_function_template& functions)
{
    // Keeps just the address of the function table, which must outlive the transport.
    return transports_.emplace_back(scsi_transport_template{&functions});
}

void Scsi::release_transport(const scsi_transport_template& transport)
{
    // A transport that is not in the list is ignored.
    transports_.remove_if([&](const scsi_transport_template& candidate) { return &candidate == &transport; });
}

void Scsi::report(Leftovers& leftovers) const
{
    // One entry for each object left: two hosts and a transport give three.
    leftovers.insert(leftovers.end(), hosts_.size(), "a SCSI host");
    leftovers.insert(leftovers.end(), transports_.size(), "a SAS transport");
}

} // namespace sim

using sim::Heap;
using sim::KernelLock;
using sim::Scsi;

namespace {

sim::ScsiHost& whole(Scsi_Host* host)
{
    // The downcast holds because `allocate_host` creates every host as a ScsiHost.
    return static_cast<sim::ScsiHost&>(*host);
}

sim::ScsiDevice& whole(scsi_device* device)
{
    return static_cast<sim::ScsiDevice&>(*device);
}

// The request, with its buffer open to devices; null when that is refused.
const sim::ScsiRequest* mapped(scsi_cmnd* command)
{
    KernelLock lock;
    auto& request = static_cast<sim::ScsiRequest&>(*command);
    // A command without data has nothing to map. Both callers then return 0, the same as for a
    // refusal.
    if (request.request_bufflen == 0 || Heap::instance().refuses_request())
        return nullptr;
    // The flag stays with the request, so mapping it again does not open its segments a second
    // time.
    if (!std::exchange(request.mapped, true)) {
        for (const scatterlist& segment : request.buffer->segments())
            sim::AddressSpace::instance().bus().open_for_dma(segment.address, segment.length);
    }
    return &request;
}

} // namespace

Scsi_Host* scsi_host_alloc(const scsi_host_template* host_template)
{
    sim::might_sleep("scsi_host_alloc");
    KernelLock lock;
    return Heap::instance().refuses_request() ? nullptr : &Scsi::instance().allocate_host(*host_template);
}

int scsi_add_host(Scsi_Host* host, pci_dev*)
{
    sim::might_sleep("scsi_add_host");
    KernelLock lock;
    if (host->can_queue == 0 || host->cmd_per_lun == 0)
        return -ERR_INVAL;
    // A refusal by the heap comes first, and then `start` is not called at all.
    return !Heap::instance().refuses_request() && whole(host).start() ? 0 : -ERR_NOMEM;
}

void scsi_scan_host(Scsi_Host* host)
{
    sim::might_sleep("scsi_scan_host");
    // No KernelLock is held, since `scan` calls the driver and sleeps between its questions.
    whole(host).scan();
}

void scsi_remove_host(Scsi_Host* host)
{
    sim::might_sleep("scsi_remove_host");
    if (!whole(host).is_running())
        sim::fault("a SCSI host is removed that was not added");
    whole(host).stop();
}

void scsi_host_put(Scsi_Host* host)
{
    KernelLock lock;
    Scsi::instance().release_host(whole(host));
}

const char* vmklnx_get_vmhba_name(Scsi_Host* host)
{
    // The text belongs to the host and is valid until `scsi_host_put`.
    return whole(host).adapter_name().c_str();
}

int scsi_add_device(Scsi_Host* host, u32 channel, u32 id, u32 lun)
{
    sim::might_sleep("scsi_add_device");
    return whole(host).add_device({channel, id, lun});
}

void scsi_remove_device(scsi_device* device)
{
    sim::might_sleep("scsi_remove_device");
    whole(device->host).remove_device(whole(device));
}

scsi_device* scsi_device_lookup(Scsi_Host* host, u32 channel, u32 id, u32 lun)
{
    KernelLock lock;
    sim::ScsiDevice* device = whole(host).device({channel, id, lun});
    // The caller owes a `scsi_device_put` for this, and `release_host` faults while any reference
    // is left.
    if (device)
        device->references++;
    return device;
}

void scsi_device_put(scsi_device* device)
{
    KernelLock lock;
    // Tests the count from before the decrement: 1 becomes 0 quietly, while 0 is a fault. The
    // device is not destroyed here, as its host keeps it.
    if (whole(device).references-- == 0)
        sim::fault("a reference to a SCSI device is given back that was not taken");
}

void scsi_adjust_queue_depth(scsi_device* device, bool tagged, u32 depth)
{
    KernelLock lock;
    device->tagged = tagged;
    device->queue_depth = depth;
}

int scsi_dma_map(scsi_cmnd* command)
{
    return mapped(command) ? static_cast<int>(command->sg_count) : 0;
}

bus_address scsi_dma_map_flat(scsi_cmnd* command)
{
    const sim::ScsiRequest* request = mapped(command);
    // Gives the first segment's address and says nothing of further ones.
    return request ? request->buffer->segments().front().address : 0;
}

void scsi_register_poll_handler(Scsi_Host* host, u32 irq, irq_handler handler, void* argument)
{
    // Everything is captured by value, and `ScsiHost::poll` makes the call with interrupts off.
    whole(host).poll_handler = [=] { handler(static_cast<int>(irq), argument); };
}

u32 scsi_get_num_ioqueues(u32 most)
{
    return std::min(most, num_online_cpus());
}

int scsi_register_ioqueues(Scsi_Host* host, u32 count, const scsi_io_queue* queues)
{
    KernelLock lock;
    if (Heap::instance().refuses_request())
        return -ERR_NOMEM;
    // Copies the caller's array and replaces what was registered before.
    whole(host).io_queues.assign(queues, queues + count);
    return 0;
}

u64 scsi_get_cmd_ioqueue(const scsi_cmnd* command)
{
    KernelLock lock;
    const std::vector<scsi_io_queue>& queues = whole(command->device->host).io_queues;
    // Spreads CPUs over the queues in turn: with 4 queues, CPU 6 gets queue 2. The test for none
    // also avoids a remainder by zero.
    return queues.empty() ? 0 : queues[smp_processor_id() % queues.size()].handle;
}

scsi_transport_template* sas_attach_transport(const sas_function_template* functions)
{
    KernelLock lock;
    return Heap::instance().refuses_request() ? nullptr : &Scsi::instance().attach_transport(*functions);
}

void sas_release_transport(scsi_transport_template* transport)
{
    KernelLock lock;
    Scsi::instance().release_transport(*transport);
}
