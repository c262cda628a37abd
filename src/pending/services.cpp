// Stand-in: a controller without sensors and without background services, whose OCSD table is never filled.
#include "services/services.h"

void services_init() {}

void sensor_start() {}

void ocsd_init(u8* /*table*/, u32 /*update_interval*/) {}

u32 ocsd_initiate_sampling()
{
    return 0;
}

// Nothing is registered, so nothing is ever due.
void services_update(u32 /*now*/) {}
