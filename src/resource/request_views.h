// The request pools and their records as the debug console shows them.
#pragma once

#include "resource/logical_request.h"
#include "resource/physical_request.h"

// One line for each record that has been in use.
void show_logical_request_pool();
void show_physical_request_pool();

void print_logical_request(const logical_request& request);
void print_physical(const char* title, const physical_request& request);
void print_hal_status(const char* name, const char* indent, const hal_status& record);
void print_raw(const char* title, const void* bytes, u32 length);

// 0 when the request's list is as long as its blocks; otherwise it prints the request and answers -1.
int check_sg_data(const logical_request& request);
// The same test over the pool.
void check_logicals(bool only_allocated, bool skip);
