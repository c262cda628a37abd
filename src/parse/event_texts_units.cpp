// The texts of unit events (class 5): state changes, rebuild aborts, fatal drive errors, unreadable blocks met by a
// rebuild and what parity initialisation and the surface scan found.
#include "core/drive_params.h"
#include "parse/event_texts_internal.h"
#include "platform/string.h"
#include "raid/geometry.h"
#include "resource/logical_request.h"
#include "ris/ris.h"

namespace {

// Where a drive of a unit sits: its bay and box and, with a box, the box's place on its port.
void place_drive(drive_place& place, u32 drive)
{
    // Set before the range check, so that a caller with an invalid drive still gets a port that
    // reads as unknown rather than whatever was there.
    set_port(place.port, UNKNOWN_PORT);
    if (drive >= MAX_DRIVES)
        return;
    // Box index and bay are stored even when the index names no box record. Only the number on the
    // port and the port's name depend on has_box, and otherwise box_on_port keeps the value the
    // caller put there.
    const u8 box = device_box(drive);
    place.bay = device_bay(drive);
    place.box_index = box;
    if (has_box(box)) {
        const port_place where = place_of_box(box);
        place.box_on_port = where.box_on_port;
        set_port(place.port, where.port);
    }
}

// Word 0 is the unit, word 1 the failing drive and word 2 the other drive. Both drives are placed
// in the record, but the message names the position of the failing one only.
void rebuild_abort(event_record& record, event_kind kind, const event_words& data)
{
    auto& fields = details<rebuild_abort_details>(record);
    // Each number is kept twice in the record, and a number too large for a byte becomes UNKNOWN
    // in both places instead of being cut to the number of some other drive.
    fields.failing_drive = fields.failing_drive_again = byte_or_unknown(data.word[1]);
    fields.other_drive = fields.other_drive_again = byte_or_unknown(data.word[2]);
    // Needed for the drives that the checks below skip, as place_drive would otherwise be the one
    // to set this.
    set_port(fields.failing.port, UNKNOWN_PORT);
    set_port(fields.other.port, UNKNOWN_PORT);
    // The test is made on the whole word, before the call narrows it, so a large value cannot pass
    // as a small drive number.
    if (data.word[1] < MAX_DRIVES)
        place_drive(fields.failing, data.word[1]);
    if (data.word[2] < MAX_DRIVES)
        place_drive(fields.other, data.word[2]);
    const drive_place& at = fields.failing;
    const u32 unit = static_cast<u32>(data.word[0]);
    const char first = port_char(at.port[0]);
    const char second = port_char(at.port[1]);
    // unit_event passes only the read and the write error here, so the other branch is the write
    // error.
    if (kind == EVENT_REBUILD_READ_ERROR)
        say(record, "Rebuild abort - read err, LDrv=%u Port=%c%c Box=%u Bay=%u", unit, first, second, at.box_on_port,
            at.bay);
    else
        say(record, "Rebuild abort - write err, LDrv=%u Port=%c%c Box=%u Bay=%u", unit, first, second, at.box_on_port,
            at.bay);
}

// The failed drive is read from the request, which exists only while the event is logged.
void fatal_drive_error(event_record& record, const event_words& data, bool decoding_again)
{
    auto& fields = details<fatal_error_details>(record);
    const u32 high = static_cast<u32>(data.word[2]);
    const u32 low = static_cast<u32>(data.word[3]);
    // One word carries two values: the command in bits 24 to 31 and the block count in bits 0 to
    // 15. For example, 0x28000080 gives command 0x28 and count 0x80.
    const u32 command_and_count = static_cast<u32>(data.word[4]);
    fields.block_low = low;
    fields.block_count = static_cast<u16>(command_and_count);
    fields.command = static_cast<u8>(command_and_count >> 24);
    fields.zero = 0;
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    fields.block = u64{high} << 32 | low;
    u8 drive = NO_FATAL_DRIVE;
    // Word 1 is the address of the logical request. In a stored event it is only a number, so it
    // must not be followed when decoding again; the drive then stays NO_FATAL_DRIVE. A zero
    // address is skipped in the same way.
    if (!decoding_again && data.word[1] != 0)
        drive = reinterpret_cast<const logical_request*>(data.word[1])->fatal_phys_drive;
    fields.failed_drive = drive;
    set_port(fields.port, UNKNOWN_PORT);
    // When the drive is not known, the port prints as unknown and the other place fields are left
    // alone.
    if (!decoding_again && drive < MAX_DRIVES) {
        drive_place place{};
        place_drive(place, drive);
        fields.bay = place.bay;
        fields.box_index = place.box_index;
        fields.box_on_port = place.box_on_port;
        vmk_Memcpy(fields.port, place.port, sizeof(fields.port));
    }
    say(record, "Fatal drive error, Port=%c%c Box=%u Bay=%u", port_char(fields.port[0]), port_char(fields.port[1]),
        fields.box_on_port, fields.bay);
}

// What the texts of a block range print: the unit, the first block in two halves, and the last block.
struct block_range {
    // Taken from the low 32 bits of word 0, whereas the record's own unit field holds 16.
    u32 unit;
    // The halves stay apart because the texts print them as %X and %08X: only the low half is
    // padded, so high 1 and low 0x20 read as 100000020.
    u32 high;
    u32 low;
    // Inclusive: the last block that belongs to the range.
    unsigned long long last;
};

// Words 1 and 2 are the halves of the first block and word 3 is the count, which should be at
// least 1. First block 0x1000 with count 8 gives last block 0x1007. The sum is made in 64 bits, so
// a range may cross the 32-bit boundary.
block_range range_of(const event_words& data)
{
    const u32 high = static_cast<u32>(data.word[1]);
    const u32 low = static_cast<u32>(data.word[2]);
    return {static_cast<u32>(data.word[0]), high, low, (u64{high} << 32 | low) + static_cast<u32>(data.word[3]) - 1};
}

void rebuild_unreadable(event_record& record, const event_words& data)
{
    auto& fields = details<block_range_details>(record);
    fields.unit = static_cast<u16>(data.word[0]);
    fields.block_low = static_cast<u32>(data.word[2]);
    fields.block_high = static_cast<u32>(data.word[1]);
    fields.count = static_cast<u32>(data.word[3]);
    const block_range range = range_of(data);
    // Both ends come out equally wide. With a high half of 0, the first block 0x1000 prints as 0
    // followed by 00001000, nine digits, and the last is padded to nine as well.
    say(record, "Rebuild URE, LDrv=%u LBA=0x%X%08X-0x%09llX", range.unit, range.high, range.low, range.last);
}

// The detail selects the text, but the fields are filled the same way for nearly all details,
// whether or not the text uses them.
void parity_event(event_record& record, event_kind kind, const event_words& data)
{
    // Returns before anything is written, so an unknown detail leaves the record as it was.
    if (kind.detail > 7)
        return;
    auto& fields = details<parity_details>(record);
    const event_word unit = data.word[0];
    const event_word drive = data.word[4];
    // Detail 7 carries a number of passes in word 1 instead of a block address, and that number
    // goes into the low field.
    fields.block_low = static_cast<u32>(kind.detail == 7 ? data.word[1] : data.word[2]);
    fields.block_high = static_cast<u32>(data.word[1]);
    fields.count = static_cast<u32>(data.word[3]);
    fields.drive = static_cast<u16>(drive);
    drive_place place{};
    set_port(place.port, UNKNOWN_PORT);
    // The range check and the null check must come before the array access. A drive that is absent
    // now keeps an unknown port and a zero bay and box.
    if (drive < MAX_DRIVES && drive_params != nullptr && drive_params[drive].drive_present)
        place_drive(place, drive);
    fields.bay = place.bay;
    fields.box_index = place.box_index;
    fields.box_on_port = place.box_on_port;
    vmk_Memcpy(fields.port, place.port, sizeof(fields.port));
    // The unit is compared as a whole word before it is cut to a byte for current_layout;
    // otherwise 256 would be taken for unit 0.
    if (global_ris != nullptr && unit < MAX_UNITS)
        fields.fault_tolerance = current_layout(static_cast<u8>(unit)).ft_mode;

    const u32 unit_number = static_cast<u32>(unit);
    // Worked out for every detail, though only 1, 3 and 5 print it; for the others the words need
    // not form a range.
    const block_range range = range_of(data);
    switch (kind.detail) {
    case 0:
        return say(record, "Parity/consistency initialization complete, logical drive %u", unit_number);
    case 1:
        return say(record, "Surface Scan URE, LDrv=%u LBA=0x%X%08X-0x%09llX", range.unit, range.high, range.low,
                   range.last);
    case 2:
        return say(record, "Surface Scan completed successful pass, logical drive %u", unit_number);
    case 3:
        return say(record, "Inconsistent stripe, LDrv=%u LBA=0x%X%08X-0x%09llX", range.unit, range.high, range.low,
                   range.last);
    // The one text that names a drive, hence the one that needs the place found above.
    case 4:
        return say(record, "Fixed inconsistent data drive, Port=%c%c Box=%u Bay=%u", port_char(place.port[0]),
                   port_char(place.port[1]), place.box_on_port, place.bay);
    case 5:
        return say(record, "Fixed inconsistent parity, LDrv=%u LBA=0x%X%08X-0x%09llX", range.unit, range.high,
                   range.low, range.last);
    case 6:
        return say(record, "Parity/consistency initialization FORCED complete, logical drive %u", unit_number);
    // Only detail 7 gets here, as larger ones were turned away at the top.
    default:
        return say(record, "Surface Analysis Pass Information, LDrv=%u Number of passes=%u", unit_number,
                   static_cast<u32>(data.word[1]));
    }
}

} // namespace

// All kinds but the last are matched exactly, by subclass and detail together. Parity events are
// matched by subclass alone, and parity_event sorts out their details. A kind that matches nothing
// leaves the record untouched.
void unit_event(event_record& record, event_kind kind, const event_words& data, bool decoding_again)
{
    if (kind == EVENT_UNIT_STATE_CHANGED) {
        auto& fields = details<unit_state_details>(record);
        fields.unit = static_cast<u16>(data.word[0]);
        // The states are cut to bytes for the record, while the text names the new state from 32
        // bits of the word.
        fields.old_state = static_cast<u8>(data.word[1]);
        fields.new_state = static_cast<u8>(data.word[2]);
        fields.unit_flags = static_cast<u8>(data.word[3]);
        fields.data4 = static_cast<u8>(data.word[4]);
        say(record, "State change, logical drive %u, new state=%s", static_cast<u32>(data.word[0]),
            volume_state_ascii(static_cast<u32>(data.word[2])));
    } else if (kind == EVENT_MEDIA_EXCHANGED) {
        details<number_details>(record).number = static_cast<u16>(data.word[0]);
        say(record, "Media exchanged detected, logical drive %u", static_cast<u32>(data.word[0]));
    } else if (kind == EVENT_REBUILD_READ_ERROR || kind == EVENT_REBUILD_WRITE_ERROR) {
        rebuild_abort(record, kind, data);
    } else if (kind == EVENT_FATAL_DRIVE_ERROR) {
        fatal_drive_error(record, data, decoding_again);
    } else if (kind == EVENT_REBUILD_UNREADABLE) {
        rebuild_unreadable(record, data);
    } else if (kind.subclass == EVENT_PARITY_INITIALIZED.subclass) {
        // Not told whether the event is decoded again: it consults drive_params and the layout as
        // they are now in either case.
        parity_event(record, kind, data);
    }
}
