// Surface analysis: the scan that initialises and checks the redundancy.
#pragma once

#include "platform/types.h"

void surface_restart();

void surface_notify_write_occurred();
