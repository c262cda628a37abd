/*
 * Finds, reads and checks the tables in the bootstrap NVRAM, and never writes to it. Searches by
 * id copy the whole device into a temporary buffer and walk the chain of tables, where each
 * header's length leads to the next. The validity checks instead read single tables at their fixed
 * offsets, and checkValidBootstrap joins them into one verdict. Nothing is kept between calls, so
 * each of them reads the device anew. Several functions towards the end give fixed answers without
 * touching the device.
 */
#include "hw/bootstrap.h"

#include "hw/nvram.h"
#include "log/log.h"
#include "platform/string.h"
#include "resource/memory_pools.h"
#include "util/bits.h"
#include "util/checksum.h"

namespace {

constexpr u32 FIRST_TABLE = offsetof(bootstrap_nvram_image, authentication);
constexpr u32 BOARD_TABLE = offsetof(bootstrap_nvram_image, board);
constexpr u32 MPI_TABLE = offsetof(bootstrap_nvram_image, mpi);
constexpr u32 NORVIK_PLATFORM_ID = 255;

// Room for the whole device, zeroed, to the end of the scope.
class nvram_copy {
public:
    // Does not wait for memory, so the buffer may be null; read() then reports 0 bytes.
    nvram_copy() : bytes_(mem_alloc_zeroed<u8>(MEM_LPRAM, MEM_NO_WAIT, NVRAM_SIZE_BOOTSTRAP)) {}
    ~nvram_copy()
    {
        if (bytes_ != nullptr)
            __mem_free(MEM_LPRAM, bytes_);
    }
    // A copy would free the same buffer a second time.
    nvram_copy(const nvram_copy&) = delete;
    nvram_copy& operator=(const nvram_copy&) = delete;

    // Null without memory.
    const u8* bytes() const { return bytes_; }

    // Reads from `offset` to the end of the device, and returns how much came.
    u32 read(u32 offset = 0)
    {
        // Bytes land at their own device offset, so offsets mean the same in both, and what was
        // not read stays zero. The offset must not exceed the device size, or the unsigned length
        // would wrap.
        return bytes_ == nullptr ? 0 : I2C_Read(I2C_BOOTSTRAP, bytes_ + offset, offset, NVRAM_SIZE_BOOTSTRAP - offset);
    }

private:
    u8* bytes_;
};

// The length covers the header too, so adding it to a table's offset gives the next table.
u32 table_size(const u8* table)
{
    return view_as<nvram_table_header>(table).words * NVRAM_TABLE_WORD_SIZE;
}

// A table that would reach beyond the device ends the chain.
s32 find_table(const u8* nvram, u8 id)
{
    for (u32 offset = FIRST_TABLE; offset < NVRAM_SIZE_BOOTSTRAP; offset += table_size(nvram + offset)) {
        const u32 size = table_size(nvram + offset);
        // A size of 0 ends the chain and would otherwise keep the loop on the same spot for ever.
        // This comes before the comparison of ids, so a table that does not fit is not found even
        // if its id matches.
        if (size == 0 || size > NVRAM_SIZE_BOOTSTRAP - offset)
            break;
        if (view_as<nvram_table_header>(nvram + offset).id == id)
            return static_cast<s32>(offset);
    }
    return -1;
}

u8 read_byte(u32 offset)
{
    u8 value = 0;
    // A failed read gives 0, which callers see as a clear flag or as revision 0.
    return I2C_Read(I2C_BOOTSTRAP, &value, offset, sizeof(value)) == sizeof(value) ? value : 0;
}

// Whether a table of this id and length lies at the offset, and its checksum holds.
template <typename Table>
bool read_sound_table(Table& table, u32 offset, u8 id)
{
    // The order matters: the fields are looked at only after the whole table has arrived, since
    // the caller's structure may be uninitialised.
    return I2C_Read(I2C_BOOTSTRAP, &table, offset, sizeof(table)) == sizeof(table) && table.header.id == id &&
           table.header.words * NVRAM_TABLE_WORD_SIZE == sizeof(table) && calculateChecksum(&table, sizeof(table)) == 0;
}

bool board_table_is_valid()
{
    board_table table;
    // Without checksum support the board table never counts as valid, whatever it holds.
    return roTableSupportsChecksums() && read_sound_table(table, BOARD_TABLE, NVRAM_TABLE_BOARD) &&
           table.mark == BOARD_TABLE_MARK;
}

bool mpi_table_is_valid()
{
    mpi_misc_table table;
    return read_sound_table(table, MPI_TABLE, NVRAM_TABLE_MPI_MISC) &&
           table.format_revision >= MPI_TABLE_FIRST_VALID_FORMAT;
}

// Sums from the board table through the header that ends the chain, but never beyond `length`.
u8 sum_of_chain(const u8* tables, u32 length)
{
    // The result 0 therefore also stands for a chain that was not summed.
    if (length < sizeof(board_table) || (view_as<board_table>(tables).flags & BOARD_TABLE_CHECKSUM_VALID) == 0) {
        UART_Print("  testTableChecksum: 'Checksum Valid' bit not set\n");
        return 0;
    }
    u32 end = 0;
    // The header must lie wholly within the length before its size is read. With tables of 32 and
    // 16 bytes and then an empty header, `end` stops at 48 and the sum covers 48 bytes plus that
    // header.
    while (end + sizeof(nvram_table_header) <= length && table_size(tables + end) != 0)
        end += table_size(tables + end);
    // The last table's stated size may carry `end` beyond the length, hence the limit.
    return calculateChecksum(tables, min<u32>(end + sizeof(nvram_table_header), length));
}

} // namespace

s32 readNvramTableById(void* buffer, u32 length, u8 id, u32* offset)
{
    if (buffer == nullptr || length == 0)
        return NVRAM_TABLE_BAD_REQUEST;
    nvram_copy nvram;
    if (nvram.bytes() == nullptr)
        return NVRAM_TABLE_BAD_REQUEST;
    if (nvram.read() != NVRAM_SIZE_BOOTSTRAP)
        return NVRAM_TABLE_UNREADABLE;

    const s32 found = find_table(nvram.bytes(), id);
    if (found < 0)
        return NVRAM_TABLE_ABSENT;
    // Reported even if the copy below is cut short.
    if (offset != nullptr)
        *offset = found;

    const u8* table = nvram.bytes() + found;
    // Copies what fits: a longer table is cut and reported as truncated, while a shorter one
    // leaves the rest of the buffer as it was.
    vmk_Memcpy(buffer, table, min(table_size(table), length));
    return length < table_size(table) ? NVRAM_TABLE_TRUNCATED : NVRAM_TABLE_COPIED;
}

s32 findNvramTableWithId(u8 id)
{
    nvram_copy nvram;
    // -1 stands for no memory and for an incomplete read as well as for an absent id.
    return nvram.read() == NVRAM_SIZE_BOOTSTRAP ? find_table(nvram.bytes(), id) : -1;
}

u8 get_MPI_misc_ctrl()
{
    // Zeroed because the result of the read is ignored: without the table the answer is 0.
    mpi_misc_table table = {};
    readNvramTableById(&table, sizeof(table), NVRAM_TABLE_MPI_MISC);
    return table.misc_control;
}

u8 getBootloaderRev()
{
    return read_byte(offsetof(bootstrap_nvram_image, loader_revision));
}

u8 getPlatformNvramFormatRev()
{
    return read_byte(offsetof(bootstrap_nvram_image, mpi.format_revision));
}

u8 getPlatformNvramRev()
{
    return read_byte(offsetof(bootstrap_nvram_image, mpi.revision));
}

bool roTableSupportsChecksums()
{
    return (read_byte(offsetof(bootstrap_nvram_image, board.flags)) & BOARD_TABLE_CHECKSUM_VALID) != 0;
}

u8 testTableChecksum(const u8* tables, u32 length)
{
    // A caller's buffer must begin at the board table, not at the start of the device.
    if (tables != nullptr)
        return sum_of_chain(tables, length);
    nvram_copy nvram;
    if (nvram.bytes() == nullptr)
        return 0;
    // The count is not needed: if nothing arrives the buffer is still zero, the checksum bit reads
    // as clear, and the result is 0.
    nvram.read(BOOTSTRAP_LOADER_SIZE);
    return sum_of_chain(nvram.bytes() + BOARD_TABLE, NVRAM_SIZE_BOOTSTRAP - BOARD_TABLE);
}

u32 checkValidBootstrap(u32 flags)
{
    carrier_authentication_table authentication;
    if (!read_sound_table(authentication, FIRST_TABLE, NVRAM_TABLE_CARRIER_AUTHENTICATION)) {
        sob_error("Vexcar Authentication Data table is missing or invalid\n");
        return BOOTSTRAP_NO_AUTHENTICATION_DATA;
    }

    const bool mpi_valid = mpi_table_is_valid();
    // A skipped board table is handled like one that failed its checks, so the MPI result matters
    // only when this test passes.
    if ((flags & BOOTSTRAP_SKIP_BOARD_TABLE) == 0 && board_table_is_valid()) {
        if (mpi_valid && (flags & BOOTSTRAP_DISTRUST_BOARD_ID) == 0)
            return BOOTSTRAP_VALID;
        sob_error("Unable to read controller's Board ID from Bootstrap NVRAM\n");
        return BOOTSTRAP_NO_BOARD_ID;
    }

    // Asked again to tell a board table that failed from a board that has no checksums at all.
    if (roTableSupportsChecksums()) {
        sob_error("The board's Read-Only table is corrupted, board ID cannot be retrieved!\n");
        return BOOTSTRAP_NO_BOARD_ID;
    }
    UART_Print("This controller does not support Platform NVRAM checksums\n");
    return BOOTSTRAP_NO_CHECKSUMS;
}

void dumpBootNvramToSerial()
{
    constexpr u32 LINE = 16;
    nvram_copy nvram;
    const u32 end = nvram.read();
    if (end < BOOTSTRAP_LOADER_SIZE)
        return;

    UART_Print("  Beginning of dump of Platform NVRAM:\n");
    for (u32 start = BOOTSTRAP_LOADER_SIZE; start < end; start += LINE) {
        // Full lines put the blank before each byte and the last, shorter line puts it after; with
        // three and four leading blanks the columns still line up.
        const bool whole = end - start >= LINE;
        UART_Print(whole ? "   " : "    ");
        for (u32 at = start; at < min(start + LINE, end); at++)
            UART_Print(whole ? " %02X" : "%02X ", nvram.bytes()[at]);
        UART_Print("\n");
    }
    UART_Print("    and len=0x%X\n\n", end - BOOTSTRAP_LOADER_SIZE);
}

u8 calculateChecksum(const void* data, u32 length)
{
    // Null gives 0, the same value as a sound table, so a caller that can have null must test for
    // it first.
    return data == nullptr ? 0 : static_cast<u8>(byte_checksum(data, length));
}

u32 getPlatformId()
{
    return NORVIK_PLATFORM_ID;
}

bool platform_is_flashable()
{
    return true;
}

u32 getNvramFailCodes()
{
    return 0;
}

u32 bootstrapUpdateFromEmbedded()
{
    return BOOTSTRAP_NO_FAILURES;
}

u32 updateBootstrapNvram()
{
    // Attempts no update: it prints the message and reports the missing board ID each time.
    UART_Print("Unable to read controller's Board ID from Bootstrap NVRAM\n");
    return BOOTSTRAP_NO_BOARD_ID;
}

u32 get_nvram_lfs()
{
    return 0;
}

void process_nvram_loss_factors() {}

void check_nvram_loss_factors() {}

void print_lf_serial_debug(const loss_factors& factors)
{
    // The versions and the debug word are printed as fixed zeros; only the lines below show values
    // from `factors`.
    UART_Print("\n\n       DIS   LF    SL_SAS  SL_SATA    LFV   PBP   CLD TBL ver:0x%02X FMT rev:0x%02X, DBG:0x%08X\n",
               0, 0, 0);
    UART_Print("      0x%02X  0x%02X    0x%02X    0x%02X     0x%02X  0x%02X\n", factors.dis, factors.lf, factors.sl_sas,
               factors.sl_sata, factors.lfv, factors.pbp);
    // Each port takes three lines: three bytes, three bytes and four words.
    for (u32 port = 0; port < LOSS_FACTOR_PORTS; port++) {
        const u8* first = factors.first[port];
        const u8* second = factors.second[port];
        const u32* words = factors.words[port];
        UART_Print("Pt %u: 0x%02X  0x%02X  0x%02X\n", port, first[0], first[1], first[2]);
        UART_Print("      0x%02X  0x%02X  0x%02X\n", second[0], second[1], second[2]);
        UART_Print("      0x%08X  0x%08X  0x%08X  0x%08X\n", words[0], words[1], words[2], words[3]);
    }
    UART_Print("\n");
}
