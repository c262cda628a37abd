// The identity of volumes: identifiers that no other volume has had, default labels, and the record of each change of
// the configuration. Also the per-drive advice that a drive must not be pulled.
//
// An identifier is the digest of what differs from one controller, one moment and one set of drives to another: the
// serial numbers of the board and the cache adapter, the timer, a few drive serial numbers and temperatures, the
// configuration signature, the world-wide id and a counter kept in the local NVRAM image.
#include "bmic/volume_identity.h"

#include "build_settings.h"
#include "cache/cache.h"
#include "core/drive_params.h"
#include "hal_norvik/timer.h"
#include "hw/board.h"
#include "hw/nvram.h"
#include "os/date_time.h"
#include "pal/api.h"
#include "platform/string.h"
#include "raid/raid_api.h"
#include "ris/queries.h"
#include "util/bits.h"
#include "wire/endian.h"

#include <bit>

namespace {

// ---- The digest

constexpr u32 MD5_STEPS = 64;
constexpr u32 MD5_BLOCK_SIZE = 64;

// Per step: the sine constant, the rotation and the word of the block that it takes.
constexpr u32 md5_sine[MD5_STEPS] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int md5_rotation[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr u32 md5_word_index(u32 step)
{
    switch (step / 16) {
    case 0:
        return step;
    case 1:
        return (5 * step + 1) % 16;
    case 2:
        return (3 * step + 5) % 16;
    default:
        return 7 * step % 16;
    }
}

constexpr u32 md5_round_function(u32 step, u32 b, u32 c, u32 d)
{
    switch (step / 16) {
    case 0:
        return (b & c) | (~b & d);
    case 1:
        return (b & d) | (c & ~d);
    case 2:
        return b ^ c ^ d;
    default:
        return c ^ (b | ~d);
    }
}

// A little-endian word wherever it lies.
u32 word_at(const void* bytes)
{
    le<u32> word;
    vmk_Memcpy(&word, bytes, sizeof(word));
    return word;
}

// ---- The identifier

constexpr u32 CACHE_FALLBACK_A = 0x12CAC7E0;
constexpr u32 CACHE_FALLBACK_B = 0xC0A1E5CE;
constexpr u32 BOARD_FALLBACK_C = 0x98B0A4D0;
constexpr u32 BOARD_FALLBACK_D = 0xBA5EBA11;
constexpr u32 SERIAL_NUMBER_SIZE = 16;
constexpr u32 SHORTEST_USABLE_SERIAL = 8;
constexpr u32 SERIAL_BLANK_POSITION = 4; // a blank here marks a serial number that was never written

constexpr u8 NAA_IEEE_REGISTERED_EXTENDED = 0x6;
constexpr u8 IDENTIFIER_FIXED_NIBBLE = 0x1;
constexpr u8 IDENTIFIER_BYTE_5 = 0x1C;

constexpr u32 DRIVES_MIXED_IN = 4;
constexpr u32 DRIVE_SERIAL_PAIRS = 3;
constexpr u32 SERIAL_SAMPLE_START = 2;
constexpr u32 SERIAL_SAMPLE_SPREAD = 31;

// What one drive adds: three pairs of characters of its serial number, and its temperatures.
struct drive_sample {
    char serial_pairs[DRIVE_SERIAL_PAIRS][2];
    u8 current_temp;
    u8 max_temp;
};

// The block that the digest is taken of.
struct digest_block {
    drive_sample drives[DRIVES_MIXED_IN]; // the first drives present; zeros for the rest
    le<u32> signature;
    le<u32> timer_after_drives;
    le<u32> timer_before_drives;
    le<u32> timer_last;
    be<u64> wwid;
    le<u16> id_counter;
    u8 reserved_58[6];
};
static_assert(sizeof(digest_block) == MD5_BLOCK_SIZE && offsetof(digest_block, signature) == 32 &&
              offsetof(digest_block, timer_before_drives) == 40 && offsetof(digest_block, wwid) == 48 &&
              offsetof(digest_block, id_counter) == 56);

// The 16 bytes of a volume identifier, as the SCSI target shows them in its NAA designator.
struct volume_identifier {
    u8 naa_and_company[4]; // the NAA type, the company identifier, then IDENTIFIER_FIXED_NIBBLE
    u8 reserved_4;
    u8 fixed_5; // IDENTIFIER_BYTE_5
    le<u32> word_a;
    le<u32> word_b;
    le<u16> word_c_low;
};
static_assert(sizeof(volume_identifier) == UNIT_ID_SIZE && offsetof(volume_identifier, word_a) == 6 &&
              offsetof(volume_identifier, word_c_low) == 14);

struct chaining_pair {
    u32 high; // the serial number's bytes 12 to 15
    u32 low;  // its bytes 8 to 11
};

chaining_pair words_of_serial(const char (&serial)[SERIAL_NUMBER_SIZE], chaining_pair fallback)
{
    if (vmk_Strnlen(serial, SERIAL_NUMBER_SIZE) < SHORTEST_USABLE_SERIAL || serial[SERIAL_BLANK_POSITION] == ' ')
        return fallback;
    return {word_at(serial + 12), word_at(serial + 8)};
}

// Samples of the first few drives present, each taken at a place in its serial number that the timer chooses.
void mix_in_drives(digest_block& block)
{
    u32 used = 0;
    for (u32 drive = 0; drive < MAX_DRIVES && used < DRIVES_MIXED_IN; drive++) {
        const drive_parameters& record = drive_params[drive];
        if (!record.drive_present)
            continue;
        drive_sample& sample = block.drives[used++];
        for (auto& pair : sample.serial_pairs) {
            const u32 start = SERIAL_SAMPLE_START + (HAL_API_Timer_ReadLPTimer() & SERIAL_SAMPLE_SPREAD);
            vmk_Memcpy(pair, record.serial_number + start, sizeof(pair));
        }
        sample.current_temp = record.current_temp;
        sample.max_temp = record.max_temp;
    }
}

void fill_digest_block(digest_block& block, u32 signature)
{
    vmk_Memset(&block, 0, sizeof(block));
    block.timer_before_drives = HAL_API_Timer_ReadLPTimer();
    mix_in_drives(block);
    block.signature = signature;
    block.timer_after_drives = HAL_API_Timer_ReadLPTimer();
    block.timer_last = HAL_API_Timer_ReadLPTimer();
    block.wwid = wwid_number;
    block.id_counter = local_nvram_contents.id_counter;
}

// ---- The label

constexpr u32 SIGNATURE_DIGITS = 8;
constexpr u32 TIMER_DIGITS = 4;
constexpr u32 LABEL_SERIAL_LIMIT = 15;

char* put_hex(char* to, u32 value, u32 digits)
{
    constexpr char hex_digits[] = "0123456789ABCDEF";
    for (u32 i = 0; i < digits; i++)
        to[i] = hex_digits[value >> (4 * (digits - 1 - i)) & 0xF];
    return to + digits;
}

// ---- Pulling a drive

// Whether the layout, in which the drive is healthy, would go without something that it needs.
bool layout_needs_drive(u8 drive, const unit_config& layout)
{
    if (drive_state_unlocked(layout, drive) != 0 || layout.ft_mode >= FT_MODE_COUNT)
        return false;
    const auto redundancy = raid_api[layout.ft_mode].drive_redundancy;
    // A level that cannot say is taken to need every drive.
    return redundancy == nullptr || !redundancy(drive, layout);
}

} // namespace

void md5_hash(u32& a, u32& b, u32& c, u32& d, const u8* block, u32 steps)
{
    u32 words[16];
    for (u32 i = 0; i < 16; i++)
        words[i] = word_at(block + 4 * i);

    u32 aa = a;
    u32 bb = b;
    u32 cc = c;
    u32 dd = d;
    for (u32 step = 0; step < min(steps, MD5_STEPS); step++) {
        const u32 sum = aa + md5_round_function(step, bb, cc, dd) + md5_sine[step] + words[md5_word_index(step)];
        aa = dd;
        dd = cc;
        cc = bb;
        bb += std::rotl(sum, md5_rotation[step / 16][step % 4]);
    }
    if (steps == 0)
        return;
    a += aa;
    b += bb;
    c += cc;
    d += dd;
}

void generate_page83_data(u8* identifier, u32 signature)
{
    const chaining_pair cache = words_of_serial(cache_serial_number, {CACHE_FALLBACK_A, CACHE_FALLBACK_B});
    const chaining_pair board = words_of_serial(board_serial_number, {BOARD_FALLBACK_C, BOARD_FALLBACK_D});
    u32 a = cache.high;
    u32 b = cache.low;
    u32 c = board.high;
    u32 d = board.low;

    digest_block block;
    fill_digest_block(block, signature);
    md5_hash(a, b, c, d, reinterpret_cast<const u8*>(&block), MD5_STEPS);

    constexpr u32 company = BUILD_IEEE_COMPANY_ID;
    static_assert(company < 1U << 24);
    volume_identifier made{};
    made.naa_and_company[0] = static_cast<u8>(NAA_IEEE_REGISTERED_EXTENDED << 4 | company >> 20);
    made.naa_and_company[1] = static_cast<u8>(company >> 12);
    made.naa_and_company[2] = static_cast<u8>(company >> 4);
    made.naa_and_company[3] = static_cast<u8>((company & 0xF) << 4 | IDENTIFIER_FIXED_NIBBLE);
    made.fixed_5 = IDENTIFIER_BYTE_5;
    made.word_a = a;
    made.word_b = b;
    made.word_c_low = static_cast<u16>(c);
    vmk_Memcpy(identifier, &made, sizeof(made));

    local_nvram_contents.id_counter += 1;
}

void generate_default_volume_label(u8 unit)
{
    if (global_ris == nullptr || unit >= MAX_UNITS)
        return;
    char* label = unit_record(unit).volume_label;
    vmk_Memset(label, 0, VOLUME_LABEL_SIZE);
    char* end = put_hex(label, global_ris->array_config.configuration_signature, SIGNATURE_DIGITS);
    const size_t serial = vmk_Strnlen(board_serial_number, LABEL_SERIAL_LIMIT);
    vmk_Memcpy(end, board_serial_number, serial);
    put_hex(end + serial, HAL_API_Timer_ReadLPTimer() & 0xFFFF, TIMER_DIGITS);
}

void ris_track_configuration_change(u32 signature)
{
    if (global_ris == nullptr)
        return;
    ris_array_section& array = global_ris->array_config;
    if (signature != 0)
        array.configuration_signature = signature;
    write_config_signature();
    array.last_cfg_chg_time = {rtc_ymd, rtc_hms};
}

void update_do_not_remove_status(u8 drive)
{
    bool& flag = drive_params[drive].do_not_remove_flag;
    flag = false;
    if (global_ris == nullptr)
        return;
    for (u8 unit = 0; unit < MAX_UNITS && !flag; unit++) {
        if (drive_in_unit(drive, unit) || spare_for_unit(drive, unit))
            flag = layout_needs_drive(drive, current_layout(unit));
        if (!flag && drive_in_old_unit(drive, unit))
            flag = layout_needs_drive(drive, pre_expansion_layout(unit));
    }
}
