// The hardware layer's time base.
#pragma once

// For start-up. A failure is only logged.
void Timer_Init();
