// The serial output buffer: the ring that holds the latest log text, for the host to fetch and the console to replay.
#pragma once

#include "platform/module.h"
#include "platform/types.h"
#include "wire/serial_output.h"

extern "C" MODULE_EXPORT char sob_buffer[SOB_SIZE];

// The only reader: the host's event notification.
constexpr u32 SOB_READER_HOST = 0;

void sob_init();

// The caller of these three holds the section.
void sob_put_data(u32 length, const char* text);
u32 sob_data_available(u32 reader);
// At most one line, ended by CR LF and not terminated. Returns its length.
u32 sob_consume_message(u32 reader, char* buffer, u32 length);

// Prints all that the ring holds, without recording it again.
void sob_replay();

void sob_enable();
void sob_disable();
bool sob_enabled_status();
