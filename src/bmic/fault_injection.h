// Faults that the host asks the controller to inject, for tests of its recovery.
#pragma once

// The heartbeat asks for the background task's part.
extern bool call_inject_fault_task;

// That part: marks blocks bad on the chosen drives.
void inject_fault_from_bkgnd_task();
