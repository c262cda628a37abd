// Periodic sampling for the management processor.
#pragma once

struct logical_request;

// Whether the request carries the management processor's command, whose buffers the host driver has not mapped.
bool is_emp_command(const logical_request& request);
