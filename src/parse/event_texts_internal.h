// What the files of the event catalogue share: the message and its detail fields, what the tables say of a device or
// a box, and how a position word reads. Each class of events has a file of its own; event_texts.cpp holds what they
// share and the choice among them.
#pragma once

#include "encl/enclosure.h"
#include "pal/device.h"
#include "parse/event.h"
#include "platform/print.h"
#include "platform/string.h"
#include "wire/endian.h"
#include "wire/event_details.h"
#include "wire/limits.h"

constexpr u32 MESSAGE_SIZE = sizeof(event_record::message);
constexpr u32 BOX_RECORDS = MAX_BOXES + 1;        // a box index below this names a record of sas_enclosure
constexpr u16 FIRST_KIND_FLAG_DEVICE = NO_DEVICE; // the kind flags and adapter codes stop below this index
constexpr u8 UNKNOWN = 0xFF;

// ---- Message text ----

// Writes the event's message, cut to its room.
PRINTF_LIKE(2, 3) void say(event_record& record, const char* format, ...);

// A copy of the text so far, for a format that adds to it.
struct message_so_far {
    explicit message_so_far(const event_record& record) { vmk_Memcpy(text, record.message, sizeof(text)); }
    char text[MESSAGE_SIZE];
};

// A port's character as a message shows it: '?' for none.
char port_char(char character);
// A port's two characters travel in a word, the first in its high byte.
void set_port(char (&port)[2], u16 word);
u16 port_word(const char (&port)[2]);

template <typename Layout>
Layout& details(event_record& record)
{
    static_assert(sizeof(Layout) <= sizeof(event_record::detail_data));
    return view_as<Layout>(record.detail_data);
}

// The value when it fits a byte, else UNKNOWN.
u8 byte_or_unknown(event_word value);

// ---- What the tables say of a device or a box ----

bool has_box(u32 box);
// The device table and the drive records that go with it.
bool in_device_table(u32 device);
bool has_extension(u32 device);
const char* serial_number(u32 device); // without its leading blanks
// The serial number of a box is that of its enclosure processor.
const char* box_serial_number(u32 box);
u8 device_box(u32 device);
u8 device_bay(u32 device);

// The box on its port and the port's name, for a box or, without one, for the device as the table knows it now.
struct port_place {
    u8 box_on_port = 0;
    u16 port = UNKNOWN_PORT;
};

port_place place_of_box(u32 box);
// An event decoded again, from a stored entry, is not looked up in the device table: that is read only while the
// event is logged.
port_place place_of(u32 box, u32 device, bool decoding_again);
// The name of the connector of the device's path, or UNKNOWN_PORT.
u16 path_port(u32 device, u32 path);

// The fields of power supplies, fans, UPSes, environment and cabling events: data2 is the box.
element_details& box_element(event_record& record, const event_words& data, bool low_bytes);
// The message of an event about a storage system: what happened, its port, its number and its serial number.
void say_storage_system(event_record& record, const char* what, u16 port, u32 number, const char* serial);

// ---- Position words ----

struct position {
    u8 box_index;
    u8 bay;
};

enum unknown_position_rule : u8 {
    POSITION_AS_GIVEN,
    POSITION_NEXT_BAY_NO_BOX, // bay data0 + 1 and box 255
    POSITION_NEXT_BAY_BOX_0,  // bay data0 + 1 and box 0
};

position decode_position(event_word word, event_word device, unknown_position_rule rule);

// ---- The classes ----

void hot_plug_event(event_record& record, event_kind kind, const event_words& data, bool decoding_again);
void hardware_event(event_record& record, event_kind kind, const event_words& data);
void environment_event(event_record& record, event_kind kind, const event_words& data);
void drive_event(event_record& record, event_kind kind, const event_words& data, bool decoding_again);
void unit_event(event_record& record, event_kind kind, const event_words& data, bool decoding_again);
