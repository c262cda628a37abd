// The serial output buffer. It is complete at load, so it records from the first print.
#include "log/serial_output.h"

#include "log/log.h"
#include "log/output_ring.h"
#include "monitor/black_box.h"
#include "os/section.h"
#include "util/bits.h"
#include "util/dump.h"

char sob_buffer[SOB_SIZE];

namespace {

ob_reader sob_readers[] = {{.wants_cr = true}};

constinit ob sob = {
    .valid = true,
    .enabled = true,
    .overwrite = true,
    .size = SOB_SIZE,
    .reader_count = count_of(sob_readers),
    .buffer = sob_buffer,
    .readers = sob_readers,
};

} // namespace

void sob_init() {}

void sob_put_data(u32 length, const char* text)
{
    ob_put_data(&sob, length, text);
    bb_sob_put_data(length, text);
}

u32 sob_data_available(u32 reader)
{
    return ob_data_available(&sob, reader);
}

u32 sob_consume_message(u32 reader, char* buffer, u32 length)
{
    return ob_consume_message(&sob, reader, buffer, length);
}

void sob_replay()
{
    // A disabled ring stands still, so it can be read outside the section.
    sob_disable();
    UART_Print("*****Dumping previous SOB output:*****\n");
    u32 before_wrap = min(sob.held, sob.size - sob.start);
    dump_string(sob_buffer + sob.start, before_wrap);
    dump_string(sob_buffer, sob.held - before_wrap);
    UART_Print("\n*****End of previous SOB output*****\n\n");
    sob_enable();
}

void sob_enable()
{
    section_guard guard;
    sob.enabled = true;
}

void sob_disable()
{
    section_guard guard;
    sob.enabled = false;
}

bool sob_enabled_status()
{
    section_guard guard;
    return sob.enabled;
}
