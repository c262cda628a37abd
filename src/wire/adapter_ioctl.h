// The ioctls by which flash and diagnostic tools reach the SAS adapter, and their records. Every record starts with
// the same header; `max_data_size` is the whole record's size.
#pragma once

#include "wire/endian.h"

enum adapter_ioctl : u32 {
    ADAPTER_IOCTL_INFO = 0xC05C4C11,
    ADAPTER_IOCTL_COMMAND = 0xC0484C14,
    ADAPTER_IOCTL_COMMAND_HEADER_ONLY = 0xC00C4C18,
    ADAPTER_IOCTL_DIAG_REGISTER = 0xC0784C1A,
    ADAPTER_IOCTL_DIAG_RELEASE = 0xC0104C1B,
    ADAPTER_IOCTL_DIAG_UNREGISTER = 0xC0104C1C,
    ADAPTER_IOCTL_DIAG_QUERY = 0xC07C4C1D,
    ADAPTER_IOCTL_DIAG_READ = 0xC0204C1E,

    // From 32-bit programs only.
    ADAPTER_IOCTL_COMMAND_32 = 0xC0384C14,
};

// The character device through which the tools reach the adapter.
constexpr char ADAPTER_TOOLS_DEVICE[] = "qxtavctl";

constexpr u32 ADAPTER_IOC_NONE = 0xFFFFFFFF; // as `ioc_number`: nothing goes to the adapter

struct adapter_ioctl_header {
    le<u32> ioc_number;
    le<u32> port_number;
    le<u32> max_data_size;
};
static_assert(sizeof(adapter_ioctl_header) == 12);

constexpr u32 ADAPTER_TYPE_SAS = 0xF0;
constexpr u32 DRIVER_VERSION_TEXT_SIZE = 32;

struct adapter_info {
    adapter_ioctl_header header;
    le<u32> adapter_type;
    le<u32> port_number;
    le<u32> pci_device;
    le<u32> pci_revision;
    le<u32> subsystem_device;
    le<u32> subsystem_vendor;
    u8 reserved_36[12];
    char driver_version[DRIVER_VERSION_TEXT_SIZE];
    u8 reserved_80[12];
};
static_assert(sizeof(adapter_info) == 92 && offsetof(adapter_info, driver_version) == 48);

// The request frame follows at `frame` and runs on past the record's nominal end.
struct adapter_command {
    adapter_ioctl_header header;
    le<u32> timeout;
    le<u64> reply_buffer;
    le<u64> data_in_buffer;
    le<u64> data_out_buffer;
    le<u64> sense_buffer; // not used
    le<u32> reply_size;
    le<u32> data_in_size;
    le<u32> data_out_size;
    le<u32> sense_size; // not used
    le<u32> frame_dwords;
    le<u32> frame[1];
};
static_assert(sizeof(adapter_command) == 72 && offsetof(adapter_command, frame) == 68);

struct adapter_command_32 {
    adapter_ioctl_header header;
    le<u32> timeout;
    le<u32> reply_buffer;
    le<u32> data_in_buffer;
    le<u32> data_out_buffer;
    le<u32> sense_buffer;
    le<u32> reply_size;
    le<u32> data_in_size;
    le<u32> data_out_size;
    le<u32> sense_size;
    le<u32> frame_dwords;
    le<u32> frame[1];
};
static_assert(sizeof(adapter_command_32) == 56 && offsetof(adapter_command_32, frame) == 52);

// The bodies of the diagnostic-buffer requests, which follow the header.
constexpr u32 DIAG_REGISTER_BODY = 108;
constexpr u32 DIAG_RELEASE_BODY = 4;
constexpr u32 DIAG_UNREGISTER_BODY = 4;
constexpr u32 DIAG_QUERY_BODY = 112;
