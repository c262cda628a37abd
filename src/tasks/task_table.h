// The table of the firmware's tasks.
#pragma once

#include "platform/types.h"

// Creates every task's event group, mailbox and thread. Always 0: a failure is a lockup.
u32 Task_Init_Norvik();

void adjust_threads_priority();
