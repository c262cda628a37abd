// Stand-in: a controller that takes no drive in or out while it runs, so it reserves nothing for that.
#include "core/hot_plug.h"

void hot_plug_init() {}
