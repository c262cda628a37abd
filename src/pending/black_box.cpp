// Stand-in: a controller that collects nothing for the management processor.
#include "monitor/black_box.h"

void bb_sob_put_data(u32 /*length*/, const char* /*text*/) {}

void init_bb_event_data() {}

void log_bb_event(event_kind /*kind*/, uintptr_t /*data0*/, uintptr_t /*data1*/, uintptr_t /*data2*/,
                  uintptr_t /*data3*/, uintptr_t /*data4*/)
{
}
