// Reads and writes of volumes: every check that stands between a request and the cache or the volume's mapper.
#pragma once

#include "resource/logical_request.h"

command_result logical_read_write(logical_request& request);
