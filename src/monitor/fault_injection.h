// Faults made on purpose, for testing the controller's recovery from outside.
#pragma once

#include "platform/types.h"

// Faults are to be made.
extern bool fault_injection_enabled;

// Once a second, inside the section, while they are.
void fault_injection_tick();

// The heartbeat asks for the background task's part of the faults.
extern bool call_inject_fault_task;

// That part: marks blocks bad on the chosen drives.
void inject_fault_from_bkgnd_task();
