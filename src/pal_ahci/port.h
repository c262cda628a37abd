// Starting and stopping the controller and its ports.
//
// A port that cannot be started gets half a second, then a COMRESET, then another half second. After that its commands
// fail, and it stays stopped until a new command, a hot plug or a reset tries again.
#pragma once

#include "pal_ahci/records.h"

constexpr u32 ALL_STATUS_BITS = 0xFFFF'FFFF;

void AhciInitHbaRegisters(AhciPalInfo& adapter);
// Forgets the commands of every port. Ends with interrupts on.
void AhciStartHba(AhciPalInfo& adapter);
void AhciEnableInterrupts(AhciPalInfo& adapter);
void AhciDisableInterrupts(AhciPalInfo& adapter);
void PAL_AHCI_ConfigureLPM(AhciPalInfo& adapter);

// Stops commands and FIS reception, and forgets the port's commands.
void stop_and_forget(PortInfo& port);
// Starts the port and issues what is pending, now or through the CommandListTimer.
void StartCommandListProcessing(PortInfo& port);
void defer_start(PortInfo& port);

void CommandListTimerRoutine(void* adapter);
void ComResetTimerRoutine(void* adapter);
