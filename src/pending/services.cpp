// Stand-in: a controller without background services. Nothing is registered, so nothing is ever due.
#include "services/services.h"

void services_update(u32 /*now*/) {}
