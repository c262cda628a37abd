// The module's entry and exit, and the load parameters that size its heap.
//
// The kernel's loader creates the heap from these before `init_module` runs; the module never reads them itself.
#include "platform/module.h"
#include "qx_tav/probe.h"

namespace {

int heap_initial = 2097152;
int heap_max = 67108864;

} // namespace

MODULE_PARAMETER(heap_initial, "Initial heap size allocated for the driver.");
MODULE_PARAMETER(heap_max, "Maximum attainable heap size for the driver.");

int init_module()
{
    return raidstack_init();
}

void cleanup_module()
{
    raidstack_cleanup();
}
