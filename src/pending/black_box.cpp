// Stand-in: a controller that collects nothing for the management processor.
#include "monitor/black_box.h"

void bb_sob_put_data(u32 /*length*/, const char* /*text*/) {}
