// Stand-in: a controller without hot plug: it takes no notice of devices coming and going while it runs. A drive
// inserted after start-up is not brought up; a removed one keeps its place until the next start. No requests or buffers
// are reserved for the handlers, since none of them sends a command.
#include "core/hot_plug.h"

logical_request* hot_logical;
physical_request* hot_request;
u8* hot_plug_buffer;

void handle_device_hot_plug(u32 /*device*/) {}

void handle_device_hot_removal(u32 /*device*/, u32 /*path*/) {}

void handle_device_redundant_path_add(u32 /*device*/) {}

void handle_device_path_hot_removal(pal_event& /*event*/) {}

void handle_device_bae() {}
