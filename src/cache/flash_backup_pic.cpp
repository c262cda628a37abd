// The backup-power PIC's firmware update, from the image that the host handed to the component-flash command.
//
// The image is a header ("Vorn Backup PIC ", the version and subversion as hexadecimal digits) and, from byte 40, the
// program as Intel HEX text that ends at the first byte 0xFF or at the end of the image. The PIC is put into its
// bootloader with the unlock byte and the key of the build settings, takes the records one by one, each checked by
// its status register, and starts its new firmware when told that the program is complete. Nothing of the image is read
// beyond its length: a record that is cut short or does not convert ends the update as a failure.
#include "build_settings.h"
#include "cache/flash_backup.h"
#include "cache/pic_access.h"
#include "hal_norvik/battery.h"
#include "hal_norvik/timer.h"
#include "log/log.h"
#include "os/clock.h"
#include "platform/string.h"
#include "util/rom_layout.h"

u32 new_flashg_version;
u32 new_flashg_subversion;

namespace {

constexpr char IMAGE_HEADER[] = "Vorn Backup PIC ";
constexpr u32 IMAGE_HEADER_SIZE = sizeof(IMAGE_HEADER) - 1;
constexpr u32 IMAGE_VERSION_AT = 26;
constexpr u32 IMAGE_SUBVERSION_AT = 28;
constexpr u32 IMAGE_TEXT_AT = 40;
constexpr u8 IMAGE_END = 0xFF;
constexpr u32 MIN_FLASHABLE_VERSION = 20;
constexpr char INVALID_CHARACTER[] = "  FAILED: PIC ASCII Hex file contains invalid character.\n";

constexpr u32 IDLE_POLLS = 100;
constexpr u32 POLL_GAP_US = 1000;
constexpr u32 ENTRY_ATTEMPTS = 3;
constexpr u32 BOOTLOADER_START_TICKS = 50; // 500 ms
constexpr u32 ID_POLLS = 100;
constexpr u32 RECORD_ATTEMPTS = 3;
constexpr u32 RECORD_STATUS_DELAY_US = 4000;
constexpr u32 FINISH_ATTEMPTS = 2;
constexpr u32 APPLICATION_START_TICKS = 500;

// Where the record type and the extended address stand in a record's text, counted from its ':'.
constexpr u32 RECORD_TYPE_AT = 8;
constexpr u32 RECORD_ADDRESS_AT = 9;
constexpr u32 RECORD_ADDRESS_DIGITS = 4;

enum : char {
    RECORD_DATA = '0',
    RECORD_SEGMENT_ADDRESS = '2',
    RECORD_SEGMENT_START = '3',
    RECORD_LINEAR_ADDRESS = '4',
    RECORD_LINEAR_START = '5',
};

struct pic_image {
    const u8* bytes;
    u32 length;
};

// The image handed over by the host, bounded by its length.
pic_image the_image()
{
    const u8* bytes = ROM_layout_get_pointer(RLOT_ID_FLASH_PIC_FW);
    if (bytes == nullptr)
        return {nullptr, 0};
    return {bytes, ROM_layout_get_size(RLOT_ID_FLASH_PIC_FW)};
}

// A hexadecimal digit, and any other character as 0.
u32 lenient_digit(u8 c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

bool is_hex_digit(u8 c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

u32 two_digits(const u8* at)
{
    return lenient_digit(at[0]) << 4 | lenient_digit(at[1]);
}

// The running firmware's version and subversion; a failed read is told.
bool read_versions(u8& version, u8& subversion, u32 tries)
{
    if (pic_read(PIC_FIRMWARE_MAJOR, &version, 1, tries) && pic_read(PIC_FIRMWARE_MINOR, &subversion, 1, tries))
        return true;
    sob_alert("  FAILED: fbwcflsh_get_revision - Error reading revision register\n");
    return false;
}

void update_failed()
{
    fbwc_flash_data.fbwc_error = 1;
}

void bootloader_error()
{
    fbwc_flash_data.fbwc_error = 1;
    UART_Print("Setting FBWC bootloader error\n");
    fbwc_flash_data.pic_state |= FBWC_PIC_IN_BOOTLOADER;
}

bool wait_for_idle()
{
    for (u32 poll = 0; poll < IDLE_POLLS; poll++) {
        u8 status_1 = 0;
        if (!pic_read(PIC_STATUS_1, &status_1, 1))
            sob_alert("  FAILED: fbwcflsh_check_for_idle_state - could not read control/status 1 register. I2C read "
                      "failure!\n");
        else if ((status_1 & PIC_STATE_MASK) == PIC_STATE_IDLE)
            return true;
        HAL_API_Timer_Delay(POLL_GAP_US);
    }
    return false;
}

// The unlock byte, then the key: its characters and the version that is being installed.
bool send_bootloader_entry(u8 version)
{
    const u8 unlock = BUILD_PIC_UNLOCK;
    if (!pic_write(PIC_BOOTLOADER_ENTRY, &unlock, 1)) {
        sob_alert("  FAILED: fbwcflsh_enter_program_state: Error could not write to flash mic register.  I2C write "
                  "failure!\n");
        return false;
    }
    u8 key[PIC_KEY_SIZE];
    vmk_Memcpy(key, BUILD_PIC_KEY, PIC_KEY_SIZE - 1);
    key[PIC_KEY_SIZE - 1] = version;
    for (u32 i = 0; i < PIC_KEY_SIZE; i++) {
        if (!pic_write(PIC_BOOTLOADER_ENTRY, &key[i], 1)) {
            sob_alert("  FAILED: fbwcflsh_enter_program_state: Could not write key[%u] = 0x%X\n", i, key[i]);
            return false;
        }
    }
    return true;
}

bool enter_bootloader(u8 version)
{
    for (u32 attempt = 0; attempt < ENTRY_ATTEMPTS; attempt++) {
        if (!send_bootloader_entry(version))
            return false;
        OS_sleep(BOOTLOADER_START_TICKS);
        u8 id = 0;
        for (u32 poll = 0; poll < ID_POLLS; poll++) {
            if (fbwcflsh_read_id_register(id) && (id == PIC_BOOTLOADER || id == PIC_BOOTLOADER_T))
                return true;
            HAL_API_Timer_Delay(POLL_GAP_US);
        }
        if (id == PIC_APPLICATION)
            sob_alert("  FAILED: fbwcflsh_enter_program_state - Failed to enter bootloader mode. Still in Main code - "
                      "ID 0x%X.\n",
                      id);
        else
            sob_alert("  FAILED: fbwcflsh_enter_program_state - Failed to enter bootloader mode - ID 0x%X.\n", id);
    }
    return false;
}

// One record of the hex text: from its ':' to the next ':' or the end of the text.
struct record_text {
    const u8* start;
    u32 length;
};

class record_reader {
public:
    record_reader(const u8* text, u32 length) : text_(text), length_(length)
    {
        while (at_ < length_ && text_[at_] != ':')
            at_++;
    }

    bool next(record_text& record)
    {
        if (at_ >= length_)
            return false;
        const u32 start = at_++;
        while (at_ < length_ && text_[at_] != ':')
            at_++;
        record = {text_ + start, at_ - start};
        return true;
    }

    bool more() const { return at_ < length_; }

private:
    const u8* text_;
    u32 length_;
    u32 at_ = 0;
};

enum class conversion {
    converted,
    bad,
};

// The record's hexadecimal text, from after its ':' up to CR or LF, into bytes.
conversion convert_record(const record_text& record, u8 (&bytes)[PIC_RECORD_MAX], u32& count)
{
    count = 0;
    u32 at = 1;
    while (at < record.length && record.start[at] != '\r' && record.start[at] != '\n') {
        for (u32 digit = 0; digit < 2; digit++) {
            const u32 position = at + digit;
            const u8 c = position < record.length ? record.start[position] : u8{0};
            if (position >= record.length || c == '\r' || c == '\n' || !is_hex_digit(c)) {
                sob_alert(" FAILED: ASCII digit can not be converted. data_line[%u ]=0x%02X \n", position, c);
                sob_alert("%s", INVALID_CHARACTER);
                return conversion::bad;
            }
        }
        if (count == PIC_RECORD_MAX) {
            sob_alert("  FAILED: fbwcflsh_convert_line_to_hex: Buffer overflow. \n");
            sob_alert("%s", INVALID_CHARACTER);
            return conversion::bad;
        }
        bytes[count++] = static_cast<u8>(two_digits(record.start + at));
        at += 2;
    }
    return conversion::converted;
}

// 1 when the PIC took it; the record is tried a few times.
bool send_record(const u8 (&bytes)[PIC_RECORD_MAX], u32 count, u32 line, bool last)
{
    for (u32 attempt = 0; attempt < RECORD_ATTEMPTS; attempt++) {
        if (HAL_API_I2C_Write(I2C_FBWC_REGISTERS, bytes, PIC_PROGRAM_DATA, count) != count) {
            sob_alert("  FAILED: Flash PIC writing program data. Image line number %u\n", line);
            continue;
        }
        HAL_API_Timer_Delay(RECORD_STATUS_DELAY_US);
        if (last)
            return true;
        u8 status = 0;
        if (!pic_read(PIC_PROGRAM_DATA, &status, 1, 1)) {
            sob_alert("FAILED:  PIC Status Read. Image line number %u\n", line);
            continue;
        }
        if (status == PIC_RECORD_ACCEPTED)
            return true;
        UART_Print("  PIC Flash Status 0x%X for line 0x%X\n", status, line);
    }
    return false;
}

enum class sending {
    sent,
    bad_record,
    write_failed,
};

// The records in order; extended-address records only steer which data records are sent.
sending send_records(const u8* text, u32 length)
{
    u8 bytes[PIC_RECORD_MAX];
    record_reader reader(text, length);
    record_text record{};
    bool skipping = false;
    u32 line = 0;
    I2C_Dev_State_Update(I2C_FBWC_REGISTERS, bytes, PIC_PROGRAM_DATA, true);
    for (; reader.next(record); line++) {
        if (record.length <= RECORD_TYPE_AT) {
            sob_alert("%s", INVALID_CHARACTER);
            return sending::bad_record;
        }
        const u8 type = record.start[RECORD_TYPE_AT];
        if (type == RECORD_LINEAR_ADDRESS) {
            if (record.length < RECORD_ADDRESS_AT + RECORD_ADDRESS_DIGITS) {
                sob_alert("%s", INVALID_CHARACTER);
                return sending::bad_record;
            }
            skipping = vmk_Memcmp(record.start + RECORD_ADDRESS_AT, "0000", RECORD_ADDRESS_DIGITS) != 0;
            continue;
        }
        if (type == RECORD_SEGMENT_ADDRESS || type == RECORD_SEGMENT_START || type == RECORD_LINEAR_START ||
            (type == RECORD_DATA && skipping))
            continue;
        u32 count = 0;
        if (convert_record(record, bytes, count) == conversion::bad)
            return sending::bad_record;
        if (!send_record(bytes, count, line, !reader.more())) {
            sob_alert("  FAILED: PIC writing program line. Image line %u\n", line);
            return sending::write_failed;
        }
    }
    return sending::sent;
}

// Tells the PIC that the program is complete and waits for its application. 1 when it runs.
bool finish(bool image_was_bad)
{
    for (u32 attempt = 0; attempt < FINISH_ATTEMPTS; attempt++) {
        I2C_Dev_State_Update(I2C_FBWC_REGISTERS, nullptr, 0, false);
        bool failed = false;
        const u8 done = PIC_PROGRAM_FINISH;
        if (!pic_write(PIC_PROGRAM_DONE, &done, 1)) {
            sob_alert("    FAILED: fbwcflsh_program_pic_done: Flash PIC re-initialize\n");
            failed = true;
        }
        u8 status = 0;
        if (!failed && !pic_read(PIC_PROGRAM_DONE, &status, 1)) {
            sob_alert("    FAILED: fbwcflsh_program_pic_done: Read status 0x3C\n");
            failed = true;
        } else if (!failed && status != PIC_RECORD_ACCEPTED) {
            sob_alert("    FAILED: fbwcflsh_program_pic_done: status 0x%X\n", status);
            failed = true;
        }
        OS_sleep(APPLICATION_START_TICKS);
        u8 id = 0;
        if (!failed && fbwcflsh_read_id_register(id) && id == PIC_APPLICATION && !image_was_bad) {
            UART_Print("    PIC flashed successfully.\n");
            return true;
        }
        sob_alert("    FAILED: PIC flashing.\n");
        // A PIC that runs again after an image that did not convert has nothing more to be told.
        if (!failed && id == PIC_APPLICATION)
            return true;
    }
    sob_alert("  FAILED: fbwcflsh_program_pic: Hardware failure. Can't configure PIC\n");
    fbwc_flash_data.pic_state |= FBWC_PIC_IN_BOOTLOADER;
    fbwc_flash_data.fbwc_error = 1;
    return false;
}

enum class version_check {
    older, // the image is to be installed
    current,
    unreadable,
};

// Whether the running firmware is older than the image's; a forced update installs it whatever runs.
version_check check_running_version(u8 forced)
{
    if (forced) {
        UART_Print("\n  Updating PIC Firmware To Version %02u\n", new_flashg_version);
        return version_check::older;
    }
    u8 version = 0;
    u8 subversion = 0;
    if (!read_versions(version, subversion, PIC_ACCESS_TRIES)) {
        sob_alert("  FAILED: fbwcflsh_program_pic - Error reading revision register\n");
        return version_check::unreadable;
    }
    if (version > new_flashg_version || (version == new_flashg_version && subversion >= new_flashg_subversion))
        return version_check::current;
    UART_Print("\n  Updating PIC Firmware From Version %02u To Version %02u\n", version, new_flashg_version);
    return version_check::older;
}

// The PIC runs its new firmware: the version is recorded, and a bootloader error it had is cleared. False when the
// version cannot be read.
bool take_new_version()
{
    u8 version = 0;
    u8 subversion = 0;
    if (!read_versions(version, subversion, PIC_ACCESS_TRIES)) {
        sob_alert("  FAILED: fbwcflsh_program_pic: Error after programming. reading revision register\n");
        return false;
    }
    UART_Print("PIC flash complete, new version = %d.%02d\n", version, subversion);
    fbwc_flash_data.pic_fw_version = version;
    batt_pic_rev = version;
    if (fbwc_flash_data.fbwc_error && (fbwc_flash_data.pic_state & FBWC_PIC_BOOTLOADER_ERROR)) {
        UART_Print("Clearing FBWC hardware error\n");
        fbwc_flash_data.pic_state &= static_cast<u8>(~FBWC_PIC_IN_BOOTLOADER);
        fbwc_flash_data.fbwc_error = 0;
    }
    return true;
}

} // namespace

u32 fbwcflsh_validate_flash_fw(u8 image_only)
{
    const pic_image image = the_image();
    if (image.bytes == nullptr)
        return 0;
    if (image.length < IMAGE_TEXT_AT || vmk_Memcmp(image.bytes, IMAGE_HEADER, IMAGE_HEADER_SIZE) != 0) {
        UART_Print("  PIC Flash Image is invalid...exiting.\n");
        return 0;
    }
    new_flashg_version = two_digits(image.bytes + IMAGE_VERSION_AT);
    new_flashg_subversion = two_digits(image.bytes + IMAGE_SUBVERSION_AT);
    UART_Print("  Vorn PIC version in ROM=%02d.%02d\n", new_flashg_version, new_flashg_subversion);
    if (image_only)
        return 1;

    u8 version = 0;
    u8 subversion = 0;
    if (read_versions(version, subversion, 1)) {
        fbwc_flash_data.pic_fw_version = version;
        if (version < MIN_FLASHABLE_VERSION) {
            UART_Print("  FBWC - PIC running version less than the minimum required for flashing.\n");
            UART_Print("  FBWC - PIC running version %d.%02d\n", version, subversion);
            return 0;
        }
    } else {
        sob_alert("  FAILED: fbwcflsh_check_min_ver: Error reading revision register\n");
    }
    return 1;
}

u32 fbwcflsh_program_pic(u8 forced)
{
    const pic_image image = the_image();
    if (image.bytes == nullptr || image.length < IMAGE_TEXT_AT)
        return 1;
    const version_check check = check_running_version(forced);
    if (check != version_check::older)
        return check == version_check::current ? 0 : 1;

    const u8* text = image.bytes + IMAGE_TEXT_AT;
    u32 text_length = 0;
    while (text_length < image.length - IMAGE_TEXT_AT && text[text_length] != IMAGE_END)
        text_length++;

    if (!wait_for_idle() && !forced) {
        sob_alert("  FAILED: fbwcflsh_program_pic - State not IDLE.\n");
        update_failed();
        return 1;
    }
    if (!enter_bootloader(static_cast<u8>(new_flashg_version))) {
        update_failed();
        return 1;
    }

    const sending sent = send_records(text, text_length);
    if (sent == sending::write_failed) {
        I2C_Dev_State_Update(I2C_FBWC_REGISTERS, nullptr, 0, false);
        bootloader_error();
        return 1;
    }
    const bool bad_record = sent == sending::bad_record;
    if (!finish(bad_record))
        return 1;
    if (bad_record) {
        bootloader_error();
        return 1;
    }

    return take_new_version() ? 0 : 1;
}
