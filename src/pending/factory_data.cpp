// Stand-in: a controller without factory records in its NVRAMs, so the board's and the cache adapter's serial numbers
// stay empty.
#include "bmic/factory_data.h"

#include "hw/board.h"

char board_serial_number[16];
char cache_serial_number[16];
u8 cache_i2c_autorev;

void parse_factory_nvram_data(u32 /*index*/, const void* /*image*/) {}
