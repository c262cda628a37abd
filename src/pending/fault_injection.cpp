// Stand-in: a controller without fault injection. The host can ask for no fault, so none is ever due.
#include "monitor/fault_injection.h"

bool call_inject_fault_task;

void inject_fault_from_bkgnd_task() {}
