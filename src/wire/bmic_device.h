// The buffers of the BMIC commands that reach a physical device: RESET_DEVICE, TAPE_INQ and the SMP pass-through.
#pragma once

#include "wire/endian.h"
#include "wire/scsi.h"

// ---- RESET_DEVICE ----

constexpr u16 RESET_ALL_DEVICES = 0xFFFF;

struct reset_device_parameter {
    u8 adapter;
    le<u16> device;
    u8 reserved;
};
static_assert(sizeof(reset_device_parameter) == 4);

// ---- CSMI_PASS_THRU ----

// The control code, which travels as the CDB's block number.
constexpr u32 CSMI_SMP_PASS_THROUGH = 23;
constexpr u32 CSMI_SMP_PASS_THROUGH_LONG = 0xCC77'0017;

constexpr u32 CSMI_HEADER_SIZE = 28;

struct csmi_smp_start {
    u8 header[CSMI_HEADER_SIZE];
    u8 connection[4];
    be<u64> destination;
    le<u32> request_length;
    u8 request[SCSI_CDB_SIZE]; // the frame goes on behind
};

struct csmi_smp_buffer {
    csmi_smp_start start;
    u8 rest_of_request[1012];
    u8 response[64];
};
static_assert(offsetof(csmi_smp_buffer, start.request) == 44 && offsetof(csmi_smp_buffer, response) == 1072);

// ---- TAPE_INQ ----

// All zeros when the INQUIRY succeeded.
struct tape_query_header {
    u8 iop_error;
    u8 iop_scsi_status;
    u8 asc;
    u8 sense_key;
    le<u32> information;
    u8 reserved;
    u8 ascq;
};
static_assert(sizeof(tape_query_header) == 10);

template <u32 Size>
struct tape_query {
    tape_query_header header;
    u8 data[Size];
};

using tape_standard_query = tape_query<68>;
using tape_serial_query = tape_query<44>;
using tape_vendor_query = tape_query<36>;

constexpr u32 TAPE_INQUIRY_FORMAT = 3;

struct tape_inquiry_reply {
    le<u32> format;
    tape_standard_query standard;
    u8 reserved_82[188];
    tape_serial_query serial;
    u8 reserved_324[212];
    tape_vendor_query vendor;
    u8 reserved_582[220];
};
static_assert(offsetof(tape_inquiry_reply, serial) == 270 && offsetof(tape_inquiry_reply, vendor) == 536);
static_assert(sizeof(tape_inquiry_reply) == 802);
