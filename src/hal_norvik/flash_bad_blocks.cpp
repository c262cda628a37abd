// The flash's bad-block table, the spare sectors that stand in for bad data sectors, and the controller's backup and
// restore set-up: its replacement CAM, the cache memory range, the backup status location and the free spares.
//
// The table lives in page 0 of a reserved block, the primary copy from block 4095 downwards and the secondary from
// 4079 downwards; a block that fails is listed as bad and the next lower one tried. First power-up builds the table
// from the factory marks. The controller's record of a backup lies in one of four locations of the status block pair.
#include "hal_norvik/flash_bad_blocks.h"

#include "hal_norvik/flash.h"
#include "log/log.h"
#include "os/clock.h"
#include "platform/string.h"

// The image that BuildBadBlockTable fills and from which the CAM, the status location and the
// erase are taken. A full page is read over it at power-up.
alignas(4) flash_bad_block_table g_bbt1;
alignas(4) flash_bad_block_table g_bbt2;
// The copy that additions go to: list_bad_block and replace_sector write through this pointer, and
// write_back_if_dirty saves what it points to.
flash_bad_block_table* g_bbt = &g_bbt1;
// Where the primary copy lies, or the next block to try. write_copy takes it by reference and
// moves it down past each block that fails, so a later write starts at the last block that worked.
u32 g_bbt1_block;
u32 g_bbt2_block;
u32 g_bbt_block;
// Set when list_bad_block adds an entry and cleared once the primary copy has been written.
// Between the two, additions exist in memory alone.
u32 g_bbt_dirty;
// One flag per spare sector, indexed by sector minus FLASH_FIRST_SPARE_SECTOR. It is not stored in
// flash but derived from the table, and is set both for spares that stand in for a sector and for
// spares found to be bad themselves.
u8 replacementUsed[FLASH_SPARE_SECTORS];

namespace {

// Each copy has sixteen candidate blocks, 4095 to 4080 here and 4079 to 4064 for the secondary.
// The ranges do not overlap, so the search for one copy cannot land on the other.
constexpr u32 PRIMARY_TOP = 4095;
constexpr u32 PRIMARY_BOTTOM = 4080;
constexpr u32 SECONDARY_TOP = 4079;
constexpr u32 SECONDARY_BOTTOM = 4064;
// Blocks are halved to get sectors, so blocks 2048 to 2943 are sectors 1024 to 1471. A bad block
// from 2048 upwards is listed but gets no replacement.
constexpr u32 FIRST_SPARE_BLOCK = 2048;
constexpr u32 LAST_SPARE_BLOCK = 2943;
constexpr u32 LAST_ERASED_SPARE_BLOCK = 3071;
// The value the field has in a table filled with 0xFF, that is, before choose_status_block has
// stored a block in it.
constexpr u32 NO_STATUS_BLOCK = 0xFFFFFFFF;
constexpr char PRIMARY_SIGNATURE[] = "TRK0"; // its four letters, without the terminator
constexpr char SECONDARY_SIGNATURE[] = "TRK1";
constexpr u8 REVISION[4] = {'R', 'E', 'V', 1};
constexpr u32 TABLE_VERSION = 1;
// The bits of an entry that stay as erased flash has them.
constexpr u32 BAD_BLOCK_ERASED_BITS = 0xFFFF0002;
constexpr u32 REPLACEMENT_ERASED_BITS = 0x001F001E;
constexpr u32 WAIT_SLEEP_TICKS = 10;
// With WAIT_SLEEP_TICKS of 10 between polls this bounds the wait for a restore at about 10000
// ticks.
constexpr u32 RESTORE_POLLS = 1000;
// 0x80 | 0x40 | 0x04: both SDRAM uncorrectable bits and exhausted spares. The early read failure
// bits, 0x10 and 0x08, are left out, so a restore that raised just those still succeeds.
constexpr u32 RESTORE_FAILED = 0xC4; // of the uncorrectable error register
constexpr u32 SECTOR_REPORT_VALID = 0x1;
constexpr u32 SECTOR_REPORT_FLAGS = 0x7;
// Fills the upper half of a CAM register when an odd number of replacements leaves it without an
// entry.
constexpr u32 CAM_EMPTY_HALF = 0xFFFF0000;
constexpr u32 CLEAR_UNCORRECTABLE = 0xFF;
constexpr u32 CLEAR_CORRECTABLE = 0x1F;
constexpr u32 STATUS_DUMP_WORDS = 80;

enum uncorrectable_bits : u32 {
    SDRAM_UNCORRECTABLE = 0x80,
    SDRAM_UNCORRECTABLE_OVERFLOW = 0x40,
    EARLY_READ_FAILURE = 0x10,
    EARLY_READ_FAILURE_OVERFLOW = 0x08,
    SPARES_EXHAUSTED = 0x04,
};

struct bit_text {
    u32 bit;
    const char* text;
};

constexpr bit_text UNCORRECTABLE_TEXTS[] = {
    {SDRAM_UNCORRECTABLE, "  SDRAM Uncorrectable Error\n"},
    {SDRAM_UNCORRECTABLE_OVERFLOW, "  SDRAM Uncorrectable Error Overflow\n"},
    {EARLY_READ_FAILURE, "  Flash Early Read Failure Warning\n"},
    {EARLY_READ_FAILURE_OVERFLOW, "  Flash Early Read Failure Warning Overflow\n"},
    {SPARES_EXHAUSTED, "  Flash Spare Replacement Blocks Exhausted\n"},
};

constexpr bit_text CORRECTABLE_TEXTS[] = {
    {0x10, "  Flash 4-bit Correctable ECC error occured\n"},
    {0x08, "  Flash 3-bit Correctable ECC error occured\n"},
    {0x04, "  Flash 2-bit Correctable ECC error occured\n"},
    {0x02, "  Flash 1-bit Correctable ECC error occured\n"},
    {0x01, "  IFC not initialized error\n"},
};

const char* const TOO_MANY_BAD_BLOCKS = "Flash module has too many bad blocks!!!\n";
const char* const NO_MORE_REPLACEMENTS = "Flash module has too many bad blocks, no more replacements!!!\n";

bool unused(u32 entry)
{
    return (entry & BBT_UNUSED) != 0;
}

// The shift binds tighter than the mask, so the field is moved down first and then cut to its
// width.
u32 entry_block(u32 entry)
{
    return entry >> BBT_BLOCK_SHIFT & BBT_BLOCK_MASK;
}

// Gives 0 or 1, never a FLASH_CE value; comparisons against it must use the same form.
u32 entry_device(u32 entry)
{
    return (entry & BBT_DEVICE_CE2) != 0 ? 1 : 0;
}

u32 entry_sector(u32 entry)
{
    return entry >> BBT_SECTOR_SHIFT & BBT_SECTOR_MASK;
}

// No mask is needed, because the spare sector takes the topmost bits of the entry.
u32 entry_spare(u32 entry)
{
    return entry >> BBT_SPARE_SHIFT;
}

bool is_spare(u32 sector)
{
    return sector >= FLASH_FIRST_SPARE_SECTOR && sector < FLASH_FIRST_SPARE_SECTOR + FLASH_SPARE_SECTORS;
}

u32 bad_block_entry(u32 block, u32 device)
{
    return BAD_BLOCK_ERASED_BITS | (block & BBT_BLOCK_MASK) << BBT_BLOCK_SHIFT | (device ? u32{BBT_DEVICE_CE2} : 0U);
}

u32 replacement_entry(u32 sector, u32 spare)
{
    return REPLACEMENT_ERASED_BITS | (sector & BBT_SECTOR_MASK) << BBT_SECTOR_SHIFT | spare << BBT_SPARE_SHIFT;
}

// The lowest spare sector not in use, or 0 when none is left.
u32 free_spare()
{
    for (u32 index = 0; index < FLASH_SPARE_SECTORS; index++)
        if (!replacementUsed[index])
            return FLASH_FIRST_SPARE_SECTOR + index;
    return 0;
}

// Sectors outside the spare range are ignored, so callers can pass a sector without checking it
// and cannot write past replacementUsed.
void mark_spare(u32 sector)
{
    if (is_spare(sector))
        replacementUsed[sector - FLASH_FIRST_SPARE_SECTOR] = 1;
}

u32 signature(const flash_bad_block_table& image)
{
    u32 word = 0;
    vmk_Memcpy(&word, image.signature, 4);
    return word;
}

bool signed_as(const flash_bad_block_table& image, const char* expected)
{
    return vmk_Memcmp(image.signature, expected, 4) == 0;
}

// The first block of CE1 from `top` down to `bottom` whose factory mark is not 0.
u32 find_good_block(u32 top, u32 bottom, const char* using_text, u32& block)
{
    // The caller's variable is the loop counter and so holds the block found on return. A failed
    // read ends the search with its own code instead of moving on to the next block.
    for (block = top; block >= bottom; block--) {
        u8 mark = 0;
        if (u32 result = ReadFlashByte(block, 0, FLASH_BAD_BLOCK_MARK, FLASH_CE1, SYNCMODE, &mark))
            return result;
        if (mark != 0) {
            UART_Print(using_text, block);
            return 0;
        }
    }
    UART_Print("Too many bad blocks, unable to find/create bad block table\n");
    return FLASH_TOO_MANY_BAD_BLOCKS;
}

struct copy_texts {
    u32 bottom;
    const char* attempt;
    const char* erase_failed;
    const char* written;
    const char* write_failed;
    const char* exhausted;
};

constexpr copy_texts PRIMARY_TEXTS = {PRIMARY_BOTTOM,
                                      "Attempting to write primary bad block table to block %08x\n",
                                      "Bad block table erase failed, status=%08x\n",
                                      "Bad block table successfully written to flash.\n",
                                      "Bad block table write failed (status=%08x).\n",
                                      "Unable to write primary bad block table, too many bad blocks\n"};
constexpr copy_texts SECONDARY_TEXTS = {SECONDARY_BOTTOM,
                                        "Attempting to write secondary bad block table backup to block %08x\n",
                                        "Bad block table backup erase failed, status=%08x\n",
                                        "Bad block table backup successfully written to flash.\n",
                                        "Bad block table backup write failed (status=%08x).\n",
                                        "Unable to write backup bad block table, too many bad blocks\n"};

// Tries blocks downwards until one takes the image. An error code from the controller ends the
// attempt at once, with nothing listed; a bad status from the device condemns the block and moves
// on. After the last candidate fails, `block` stays below the bottom, and later calls return
// FLASH_TOO_MANY_BAD_BLOCKS without touching the flash.
u32 write_copy(flash_bad_block_table* image, u32& block, const copy_texts& texts)
{
    for (; block >= texts.bottom; block--) {
        UART_Print(texts.attempt, block);
        if (u32 result = EraseBlock(block, FLASH_CE1))
            return result;
        // EraseBlock's result tells whether the command ran; whether the block really erased has
        // to be asked of the device separately.
        u32 status = ReadFlashStatusSync(FLASH_CE1);
        if (status != FLASH_GOOD_STATUS) {
            UART_Print(texts.erase_failed, status);
        } else {
            if (u32 result = WriteFlashPage(image, block, 0, FLASH_CE1))
                return result;
            status = ReadFlashStatusSync(FLASH_CE1);
            if (status == FLASH_GOOD_STATUS) {
                UART_Print("%s", texts.written);
                return 0;
            }
            UART_Print(texts.write_failed, status);
        }
        // The failed block goes into the table at g_bbt. When `image` is that same table, the next
        // attempt already stores the new entry: if 4095 fails, the copy written to 4094 lists
        // 4095.
        AddBadBlock(block, FLASH_CE1);
    }
    UART_Print("%s", texts.exhausted);
    return FLASH_TOO_MANY_BAD_BLOCKS;
}

// With a bad block added since, the primary copy is written again; the flag is cleared once it is.
u32 write_back_if_dirty()
{
    if (!g_bbt_dirty)
        return 0;
    const u32 result = WritePrimaryBBT(g_bbt);
    // Clearing after the write is right even if WritePrimaryBBT listed more blocks on the way and
    // set the flag again, as each retry writes the image with those entries in it. On failure the
    // flag stays set for the next call.
    if (result == 0)
        g_bbt_dirty = 0;
    return result;
}

// The backup, restore and erase entry points call this because they can be entered without
// init_flash_controller having set the mode. A valid mode is left alone; anything else falls back
// to the pair that init uses.
void check_timing_mode()
{
    if (SYNCMODE != SYNCMODE2 && SYNCMODE != SYNCMODE3 && SYNCMODE != SYNCMODE4) {
        UART_Print("Warning: SYNCMODE set to SYNCMODE2, FLASHCLK 3 (50Mhz)\n");
        SYNCMODE = SYNCMODE2;
        FLASHCLK = FLASHCLK_50MHZ;
    }
}

// ---- Building the table ----

void start_table()
{
    // Filling with 0xFF makes the bad-block and replacement entries unused and leaves
    // backup_status_block at NO_STATUS_BLOCK until one is chosen.
    vmk_Memset(&g_bbt1, 0xFF, sizeof(g_bbt1));
    vmk_Memcpy(g_bbt1.signature, PRIMARY_SIGNATURE, 4);
    g_bbt1.version = TABLE_VERSION;
    vmk_Memcpy(g_bbt1.revision, REVISION, 4);
    vmk_Memset(replacementUsed, 0, sizeof(replacementUsed));
}

// Reads the mark byte of page 0 in every block of both devices; a mark of 0 means bad. The scan
// has to finish before assign_replacements runs, because a spare found bad late in it could
// otherwise have been handed out already.
u32 scan_factory_marks(u32& count)
{
    count = 0;
    for (u32 device = 0; device < 2; device++) {
        for (u32 block = 0; block < FLASH_BLOCKS; block++) {
            u8 mark = 0;
            if (u32 result =
                    ReadFlashByte(block, 0, FLASH_BAD_BLOCK_MARK, device ? FLASH_CE2 : FLASH_CE1, SYNCMODE, &mark))
                return result;
            if (mark != 0)
                continue;
            UART_Print("(ce=%d) Bad block found %d\n", device, block);
            // Tested before the store, so exactly BBT_ENTRIES bad blocks still fit and the next
            // one fails the build.
            if (count == BBT_ENTRIES) {
                UART_Print("%s", TOO_MANY_BAD_BLOCKS);
                return FLASH_FAILED;
            }
            g_bbt1.bad_blocks[count++] = bad_block_entry(block, device);
            // A bad spare counts as used, which keeps free_spare from offering it.
            if (block >= FIRST_SPARE_BLOCK && block <= LAST_SPARE_BLOCK)
                mark_spare(block / 2);
        }
    }
    return 0;
}

// Gives each data sector with a bad block one spare. Replacement works on whole sectors while the
// list holds blocks, so several entries can lead to the same sector: blocks 10 and 11, on either
// device, all belong to sector 5 and share one spare.
u32 assign_replacements(u32 count)
{
    u32 used = 0;
    for (u32 index = 0; index < count; index++) {
        const u32 block = entry_block(g_bbt1.bad_blocks[index]);
        if (block >= FIRST_SPARE_BLOCK)
            continue;
        const u32 sector = block / 2;
        bool replaced = false;
        // Searches the replacements made so far; without this, a second bad block in the sector
        // would use up another spare.
        for (u32 at = 0; at < used && !replaced; at++)
            replaced = entry_sector(g_bbt1.replacements[at]) == sector;
        if (replaced)
            continue;
        const u32 spare = free_spare();
        if (spare == 0) {
            UART_Print("%s", NO_MORE_REPLACEMENTS);
            return FLASH_FAILED;
        }
        mark_spare(spare);
        g_bbt1.replacements[used++] = replacement_entry(sector, spare);
    }
    return 0;
}

// Looks for a pair of blocks in which neither block is listed on either device, since all four
// places serve as status locations. One bad block out of the four rules out the pair.
u32 choose_status_block()
{
    for (u32 block = FLASH_STATUS_BLOCK_FIRST; block < FLASH_STATUS_BLOCK_LAST; block += 2) {
        bool listed = false;
        for (u32 device = 0; device < 2; device++)
            listed = listed || CheckBlockStatus(&g_bbt1, block, device) || CheckBlockStatus(&g_bbt1, block + 1, device);
        if (!listed) {
            g_bbt1.backup_status_block = block;
            return 0;
        }
    }
    UART_Print("Flash module has too many bad blocks, no place for backup status\n");
    return FLASH_TOO_MANY_BAD_BLOCKS;
}

// ---- The backup's status locations ----

bool location_empty(const u32* words)
{
    return words[0] == 0xFFFFFFFF && words[1] == 0xFFFFFFFF && words[2] == 0xFFFFFFFF && words[3] == 0xFFFFFFFF;
}

// Takes over into the table what the controller recorded during a backup, so that a restore finds
// the data where it was put. The dump reads pagebuf, which must still hold the page that `status`
// was copied from.
void use_backup_status(const flash_backup_status& status)
{
    for (u32 line = 0; line < STATUS_DUMP_WORDS; line += 8) {
        const u32* w = &pagebuf[line];
        UART_Print("%03x: %08x %08x %08x %08x %08x %08x %08x %08x\n", line * 4, w[0], w[1], w[2], w[3], w[4], w[5],
                   w[6], w[7]);
    }
    for (const flash_backup_status::record& record : status.records) {
        const u32 word = record.bad_block;
        if ((word & BACKUP_RECORD_VALID) == 0)
            continue;
        UART_Print("New bad block during backup %08x\n", word);
        // The same field has two meanings. With BACKUP_RECORD_NO_REPLACEMENT it is the bad sector
        // itself, doubled to get its first block; otherwise it is the spare that the controller
        // used for the block named in the other field.
        const u32 sector = word & BACKUP_RECORD_SECTOR_MASK;
        if (word & BACKUP_RECORD_NO_REPLACEMENT)
            AddBadBlock(sector * 2, FLASH_CE1);
        else
            AddBadBlockWithReplacement(word >> BACKUP_RECORD_BLOCK_SHIFT & BACKUP_RECORD_BLOCK_MASK,
                                       (word & BACKUP_RECORD_CE2) ? 1 : 0, sector);
    }
}

void report_restore_errors(u32 uncorrectable, u32 correctable)
{
    UART_Print("Uncorrectable error register %08x\n", uncorrectable);
    for (const bit_text& text : UNCORRECTABLE_TEXTS)
        if (uncorrectable & text.bit)
            UART_Print("%s", text.text);
    if (uncorrectable & EARLY_READ_FAILURE) {
        for (u32 report = 0; report < IFC_SECTOR_REPORT_COUNT; report++) {
            const u32 value = ReadIFC(IFC_SECTOR_REPORTS + 4 * report);
            if ((value & SECTOR_REPORT_VALID) == 0)
                continue;
            const u32 sector = value & ~SECTOR_REPORT_FLAGS;
            UART_Print("Sector %08x detected a 3 bit error, adding blocks to BBT\n", sector);
            // Keeps a report beyond the device's sectors out of the table; AddBadSector does not
            // check its argument.
            if (sector < FLASH_BLOCKS / 2)
                AddBadSector(sector);
        }
    }
    UART_Print("Correctable error register %08x\n", correctable);
    for (const bit_text& text : CORRECTABLE_TEXTS)
        if (correctable & text.bit)
            UART_Print("%s", text.text);
}

} // namespace

u32 init_flash_controller(u8* registers)
{
    UART_Print("Morcas FlashInit...\n");
    // The register accesses below go through this base, so it has to be set first.
    g_trkbar = registers;
    g_bbt_dirty = 0;
    UART_Print("ASICRev=%08x\n", ReadMorcas(TOP_SCRATCH_REVISION));
    UART_Print("SYNCMODE set to SYNCMODE2, FLASHCLK 3 (50Mhz)\n");
    SYNCMODE = SYNCMODE2;
    FLASHCLK = FLASHCLK_50MHZ;

    u32 result = PowerUpInit1();
    UART_Print("PowerUpInit1 complete status=%08x\n", result);
    if (result)
        return result;

    result = DoesBadBlockTableExist();
    // A table that carries a signature but no status block is treated like a missing one and built
    // again from the factory marks.
    if (result == FLASH_NO_BAD_BLOCK_TABLE || (result == 0 && g_bbt->backup_status_block == NO_STATUS_BLOCK)) {
        UART_Print("First powerup\n");
        result = BuildBadBlockTable();
    } else if (result != 0) {
        UART_Print("init_flash_controller returning bad status %08x\n", result);
        return result;
    } else {
        UART_Print("Not first powerup\n");
        RebuildReplacementTableFromBBT(&g_bbt1);
        result = PowerUpInit2();
    }
    if (result)
        return result;
    // Blocks that failed while the copies were being written, including those of the secondary,
    // were listed along the way. This saves them in the primary copy before start-up is reported.
    if (u32 written = write_back_if_dirty())
        return written;
    // Reached only when the table is in place and written back; each failure above returns before
    // it.
    WriteIFC(IFC_FLASH_STARTED, 3);
    return 0;
}

u32 prepare_flash_controller_for_preservation(u8* registers, u32 backup_end)
{
    UART_Print("Morcas FlashEnableBackup...\n");
    check_timing_mode();
    g_trkbar = registers;
    // The CAM, address range, status location and spares have to be in the registers before the
    // enable bit lets the controller use them.
    PrepareForBackup(backup_end);
    EnableBackup();
    return 0;
}

u32 prepare_flash_controller_for_restoration(u8* registers, u32 backup_end)
{
    UART_Print("Morcas FlashRestore...\n");
    check_timing_mode();
    g_trkbar = registers;
    if (u32 result = PerformRestore(backup_end))
        return result;
    if (u32 result = WaitForRestore())
        return result;
    // Reading the backup status and reporting errors may both have listed bad blocks, so the table
    // is saved once, after the wait.
    write_back_if_dirty();
    return 0;
}

u32 erase_flash()
{
    UART_Print("Morcas EraseFlash...\n");
    check_timing_mode();
    // Bad blocks met during the erase are collected in memory and written back together
    // afterwards.
    EraseAllGoodBlocks();
    return write_back_if_dirty();
}

// Locates both copies by factory mark and reads them both before judging either; the primary wins
// when its signature matches. With neither signed, the globals are left pointing at the primary,
// ready for BuildBadBlockTable. A read failure is returned as its own code and is not taken for a
// missing table.
u32 DoesBadBlockTableExist()
{
    UART_Print("Find a good block for the first bad block table\n");
    if (u32 result = find_good_block(PRIMARY_TOP, PRIMARY_BOTTOM, "Using block %04x for the first bad block table\n",
                                     g_bbt1_block))
        return result;
    UART_Print("Find a good block for the second bad block table\n");
    if (u32 result = find_good_block(SECONDARY_TOP, SECONDARY_BOTTOM,
                                     "Using block %04x for the second bad block table\n", g_bbt2_block))
        return result;
    if (u32 result = ReadFlashPage(&g_bbt1, g_bbt1_block, 0, FLASH_CE1))
        return result;
    if (u32 result = ReadFlashPage(&g_bbt2, g_bbt2_block, 0, FLASH_CE1))
        return result;
    UART_Print("BadBlockTable1 Sig %08x\n", signature(g_bbt1));
    if (signed_as(g_bbt1, PRIMARY_SIGNATURE)) {
        g_bbt = &g_bbt1;
        g_bbt_block = g_bbt1_block;
        UART_Print("Found existing Bad Block Table (primary)\n");
        return 0;
    }
    UART_Print("BadBlockTable2 Sig %08x\n", signature(g_bbt2));
    if (signed_as(g_bbt2, SECONDARY_SIGNATURE)) {
        g_bbt = &g_bbt2;
        g_bbt_block = g_bbt2_block;
        UART_Print("Found existing Bad Block Table (backup)\n");
        return 0;
    }
    g_bbt = &g_bbt1;
    g_bbt_block = g_bbt1_block;
    UART_Print("No Bad Block Table found, 1st powerup, using block %08x for BBT.\n", g_bbt1_block);
    return FLASH_NO_BAD_BLOCK_TABLE;
}

u32 BuildBadBlockTable()
{
    UART_Print("Building bad block table...\n");
    start_table();
    // Set before anything is written, so that a block failing in write_copy is listed in the image
    // being built.
    g_bbt = &g_bbt1;
    g_bbt_block = g_bbt1_block;
    u32 count = 0;
    if (u32 result = scan_factory_marks(count))
        return result;
    if (u32 result = assign_replacements(count))
        return result;
    if (u32 result = choose_status_block())
        return result;
    if (u32 result = WritePrimaryBBT(&g_bbt1))
        return result;
    // One image serves both copies: the signature is swapped for the second write and put back
    // below. The secondary therefore also lists any block that failed while the primary was
    // written.
    vmk_Memcpy(g_bbt1.signature, SECONDARY_SIGNATURE, 4);
    u32 result = WriteSecondaryBBT(&g_bbt1);
    // Reads the secondary back so that g_bbt2 holds what the flash holds.
    if (result == 0)
        result = ReadFlashPage(&g_bbt2, g_bbt2_block, 0, FLASH_CE1);
    // The image in memory is the primary copy whatever became of the secondary.
    vmk_Memcpy(g_bbt1.signature, PRIMARY_SIGNATURE, 4);
    if (result == 0)
        UART_Print("Bad block table complete.\n");
    return result;
}

u32 WritePrimaryBBT(flash_bad_block_table* image)
{
    return write_copy(image, g_bbt1_block, PRIMARY_TEXTS);
}

u32 WriteSecondaryBBT(flash_bad_block_table* image)
{
    return write_copy(image, g_bbt2_block, SECONDARY_TEXTS);
}

namespace {

// Lists the block; 1 when it was listed already, FLASH_FAILED when the list is full.
u32 list_bad_block(u32 block, u32 device)
{
    // Entries are filled from the front without gaps, so the first unused one ends the list. By
    // then every used entry has been compared, which is what rules out duplicates.
    for (le<u32>& entry : g_bbt->bad_blocks) {
        const u32 word = entry;
        if (unused(word)) {
            entry = bad_block_entry(block, device);
            g_bbt_dirty = 1;
            return 0;
        }
        if (entry_block(word) == block && entry_device(word) == device) {
            UART_Print("Attempt to add bad block that is already in list (should not happen)\n");
            return 1;
        }
    }
    UART_Print("%s", TOO_MANY_BAD_BLOCKS);
    return FLASH_FAILED;
}

// 0 with a replacement in place, FLASH_FAILED without; `given` is a spare sector, or 0 for the lowest free one.
u32 replace_sector(u32 sector, u32 given)
{
    for (le<u32>& entry : g_bbt->replacements) {
        const u32 word = entry;
        if (!unused(word)) {
            if (entry_sector(word) != sector)
                continue;
            if (given == 0)
                return 0;
            UART_Print("Already have a replacement for this sector, should not happen\n");
            return FLASH_FAILED;
        }
        const u32 spare = given ? given : free_spare();
        if (!is_spare(spare)) {
            UART_Print("%s", NO_MORE_REPLACEMENTS);
            return FLASH_FAILED;
        }
        mark_spare(spare);
        entry = replacement_entry(sector, spare);
        return 0;
    }
    UART_Print("%s", NO_MORE_REPLACEMENTS);
    return FLASH_FAILED;
}

u32 add_bad_block(u32 block, u32 device, u32 given)
{
    // Callers pass either a device number or a FLASH_CE value, so anything other than 0 is reduced
    // to 1 here.
    const u32 which = device ? 1 : 0;
    // Listing comes first: the block stays listed even if no spare can be found, and one listed
    // earlier returns success without a second look at its replacement.
    const u32 listed = list_bad_block(block & BBT_BLOCK_MASK, which);
    if (listed == 1)
        return 0;
    if (listed != 0)
        return listed;
    if (block >= FIRST_SPARE_BLOCK)
        return 0;
    return replace_sector(block / 2, given);
}

} // namespace

u32 AddBadBlock(u32 block, u32 device)
{
    return add_bad_block(block, device, 0);
}

u32 AddBadBlockWithReplacement(u32 block, u32 device, u32 replacement)
{
    if (!is_spare(replacement)) {
        UART_Print("%s", NO_MORE_REPLACEMENTS);
        return FLASH_FAILED;
    }
    return add_bad_block(block, device, replacement);
}

// A sector spans two blocks on both devices: sector 5 is blocks 10 and 11 on CE1 and CE2. The
// first call assigns the spare and the other three find it in place.
void AddBadSector(u32 sector)
{
    for (u32 block = 2 * sector; block <= 2 * sector + 1; block++) {
        AddBadBlock(block, FLASH_CE1);
        AddBadBlock(block, FLASH_CE2);
    }
}

// `device` must be 0 or 1, not a FLASH_CE value, because it is compared directly with
// entry_device.
u32 CheckBlockStatus(const flash_bad_block_table* image, u32 block, u32 device)
{
    for (const le<u32>& entry : image->bad_blocks) {
        const u32 word = entry;
        if (!unused(word) && entry_block(word) == block && entry_device(word) == device)
            return 1;
    }
    return 0;
}

// Returns the sector to use in place of `sector`: its spare, or the same number when it has no
// replacement. An entry whose spare lies outside the spare range is passed over.
u32 IsSectorGood(const flash_bad_block_table* image, u32 sector)
{
    for (const le<u32>& entry : image->replacements) {
        const u32 word = entry;
        if (!unused(word) && entry_sector(word) == sector && is_spare(entry_spare(word)))
            return entry_spare(word);
    }
    return sector;
}

// Recomputes the flags from the stored table alone. Both passes are needed: the first blocks
// spares that are bad themselves, the second those already standing in for a sector.
void RebuildReplacementTableFromBBT(const flash_bad_block_table* image)
{
    vmk_Memset(replacementUsed, 0, sizeof(replacementUsed));
    for (const le<u32>& entry : image->bad_blocks) {
        const u32 word = entry;
        const u32 block = entry_block(word);
        if (!unused(word) && block >= FIRST_SPARE_BLOCK && block <= LAST_SPARE_BLOCK)
            mark_spare(block / 2);
    }
    for (const le<u32>& entry : image->replacements) {
        const u32 word = entry;
        if (unused(word))
            continue;
        const u32 spare = entry_spare(word);
        UART_Print("Valid rep block %04x updating repUsed entry %08x\n", spare, spare - FLASH_FIRST_SPARE_SECTOR);
        mark_spare(spare);
    }
}

void DumpBadBlocks()
{
    UART_Print("Addr CE  (Bad blocks shown with block addresses)\n");
    UART_Print("----------\n");
    u32 count = 0;
    for (const le<u32>& entry : g_bbt1.bad_blocks) {
        const u32 word = entry;
        if (unused(word))
            continue;
        UART_Print("%04x %d\n", entry_block(word), entry_device(word));
        count++;
    }
    UART_Print("%d bad blocks\n\n", count);
    UART_Print("Addr Repl  (Sector addresses for bad sectors and replacement sectors)\n");
    UART_Print("----------\n");
    for (const le<u32>& entry : g_bbt1.replacements) {
        const u32 word = entry;
        if (!unused(word))
            UART_Print("%04x %04x\n", entry_sector(word), entry_spare(word));
    }
}

// Packs two replacements into each register pair, the first in the lower half. Sectors 5, 9 and 12
// replaced by 1024, 1025 and 1026 give 0x00090005 with 0x04010400, then 0xFFFF000C with
// 0xFFFF0402.
void ProgramCAMfromBadBlockTable(const flash_bad_block_table* image)
{
    u32 index = 0;
    bool upper = false;
    u32 bad = 0;
    u32 replacement = 0;
    for (const le<u32>& entry : image->replacements) {
        const u32 word = entry;
        if (unused(word))
            continue;
        if (index == IFC_CAM_ENTRIES)
            break; // the CAM holds 64 pairs; what lies beyond it stays unreplaced by the controller
        if (!upper) {
            bad = entry_sector(word);
            replacement = entry_spare(word);
            upper = true;
            continue;
        }
        WriteIFC(IFC_CAM_BAD_SECTORS + 4 * index, bad | entry_sector(word) << 16);
        WriteIFC(IFC_CAM_REPLACEMENTS + 4 * index, replacement | entry_spare(word) << 16);
        index++;
        upper = false;
    }
    // An odd count leaves one replacement waiting in `bad` and `replacement`; it is written here
    // with an empty upper half.
    if (upper && index < IFC_CAM_ENTRIES) {
        WriteIFC(IFC_CAM_BAD_SECTORS + 4 * index, bad | CAM_EMPTY_HALF);
        WriteIFC(IFC_CAM_REPLACEMENTS + 4 * index, replacement | CAM_EMPTY_HALF);
        index++;
    }
    // The remaining registers are overwritten so that no pair from an earlier set-up stays active.
    for (; index < IFC_CAM_ENTRIES; index++) {
        WriteIFC(IFC_CAM_BAD_SECTORS + 4 * index, 0xFFFFFFFF);
        WriteIFC(IFC_CAM_REPLACEMENTS + 4 * index, 0xFFFFFFFF);
    }
    for (u32 offset = IFC_CAM_UNUSED; offset < IFC_CAM_UNUSED + 4 * IFC_CAM_ENTRIES; offset += 4)
        WriteIFC(offset, 0xFFFFFFFF);
}

void ProgramIFCSDRAMaddresses(u32 backup_end)
{
    WriteIFC(IFC_BACKUP_START, 0);
    WriteIFC(IFC_BACKUP_END, backup_end);
}

void ProgramIFCBackupStatusBlock()
{
    // The register takes a sector, hence half of the block number.
    WriteIFC(IFC_BACKUP_STATUS_SECTOR, g_bbt1.backup_status_block / 2);
}

// Offers the controller the lowest free spares. They are not marked as used here; those it
// consumes come back in the backup status records and are marked when use_backup_status adds them.
// A shortage is printed and does not stop the set-up.
void ProgramIFCSpareBlocks()
{
    u32 written = 0;
    for (u32 index = 0; index < FLASH_SPARE_SECTORS && written < IFC_SPARE_SECTOR_COUNT; index++)
        if (!replacementUsed[index])
            WriteIFC(IFC_SPARE_SECTORS + 4 * written++, FLASH_FIRST_SPARE_SECTOR + index);
    if (written < IFC_SPARE_SECTOR_COUNT)
        UART_Print("%s", NO_MORE_REPLACEMENTS);
}

void ProgramIFCRegisters(u32 backup_end)
{
    ProgramIFCSDRAMaddresses(backup_end);
    ProgramIFCBackupStatusBlock();
    ProgramIFCSpareBlocks();
}

void PrepareForBackup(u32 backup_end)
{
    ProgramCAMfromBadBlockTable(&g_bbt1);
    ProgramIFCRegisters(backup_end);
}

void EnableBackup()
{
    SetupIFCEnableBit();
}

u32 PerformRestore(u32 backup_end)
{
    // Cleared first, so that what WaitForRestore reads afterwards belongs to this restore.
    WriteIFC(IFC_UNCORRECTABLE_ERRORS, CLEAR_UNCORRECTABLE);
    WriteIFC(IFC_CORRECTABLE_ERRORS, CLEAR_CORRECTABLE);
    // Must come before PrepareForBackup: it adds the replacements made during the backup to the
    // table at g_bbt, and the CAM and the free spares are programmed from the table and its flags.
    // Any result other than 0 stops here, before the restore is started.
    if (u32 result = ReadBackupStatusBlock())
        return result;
    PrepareForBackup(backup_end);
    EnableBackup();
    // The start signal comes last, when the registers it depends on are all set.
    WriteMorcas(GPIO_OUTPUTS, TOP_OUTPUT_START_RESTORE);
    return 0;
}

u32 WaitForRestore()
{
    // Sleeping before the first read matters because an active flag not yet raised would end the
    // loop at once and look like a finished restore.
    OS_sleep(WAIT_SLEEP_TICKS);
    u32 nv = ReadMorcas(TOP_FLASH_BACKUP_STATUS);
    u32 ifc = ReadIFC(IFC_CONTROLLER_STATUS);
    u32 polls = 0;
    while ((nv & TOP_FLASH_RESTORE_ACTIVE) && polls < RESTORE_POLLS) {
        OS_sleep(WAIT_SLEEP_TICKS);
        nv = ReadMorcas(TOP_FLASH_BACKUP_STATUS);
        ifc = ReadIFC(IFC_CONTROLLER_STATUS);
        polls++;
    }
    // Decided from the flag and not from the poll count, so a restore that ends on the very last
    // poll still counts as finished.
    const bool finished = (nv & TOP_FLASH_RESTORE_ACTIVE) == 0;
    nv = ReadMorcas(TOP_FLASH_BACKUP_STATUS);
    ifc = ReadIFC(IFC_CONTROLLER_STATUS);
    const u32 uncorrectable = ReadIFC(IFC_UNCORRECTABLE_ERRORS);
    const u32 correctable = ReadIFC(IFC_CORRECTABLE_ERRORS);
    u32 result = 1;
    if (finished) {
        // `i` is the number of polls left, not used: a restore seen finished after 3 polls prints
        // 997.
        UART_Print("\nRestore complete, NVStat=%08x IFCStat=%08x i=%d\n", nv, ifc, RESTORE_POLLS - polls);
        result = (uncorrectable & RESTORE_FAILED) ? 1 : 0;
    } else {
        UART_Print("Restore timeout, NVStat=%08x IFCStat=%08x\n", nv, ifc);
    }
    // Runs after a timeout too, since the error registers may explain it and the sectors they name
    // should still be listed.
    report_restore_errors(uncorrectable, correctable);
    return result;
}

u32 ReadBackupStatusBlock()
{
    const u32 block = g_bbt1.backup_status_block;
    UART_Print("Reading status from %04x\n", block);
    if (block < FLASH_STATUS_BLOCK_FIRST || block > FLASH_STATUS_BLOCK_LAST) {
        UART_Print("BBT error, backup status block out of range\n");
        return FLASH_FAILED;
    }
    struct location {
        u32 block;
        u32 ce;
        const char* empty;
    };
    // In the order the controller uses them; read from the last.
    const location locations[4] = {
        {block, FLASH_CE1, "1st status block location empty, no backup status block\n"},
        {block, FLASH_CE2, "2nd status block location empty\n"},
        {block + 1, FLASH_CE1, "3rd status block location empty\n"},
        {block + 1, FLASH_CE2, "4th status block location empty\n"},
    };
    // The locations are used in order, so the last one written holds the current record. Searching
    // from the end finds it even when earlier ones hold older attempts: with the first two
    // written, the search stops at index 1.
    int used = 3;
    for (; used >= 0; used--) {
        if (u32 result = ReadFlashPage(pagebuf, locations[used].block, 0, locations[used].ce))
            return result;
        if (!location_empty(pagebuf))
            break;
        UART_Print("%s", locations[used].empty);
    }
    // The last location being in use is itself a failure, whatever it contains.
    if (used == 3) {
        UART_Print("4th status block location written, too many write errors during backup\n");
        return FLASH_FAILED;
    }
    // All four are empty, so there is no backup to restore.
    if (used < 0)
        return FLASH_FAILED;
    if (used == 0)
        UART_Print("Backup status in 1st status block\n");
    flash_backup_status status;
    vmk_Memcpy(&status, pagebuf, sizeof(status));
    use_backup_status(status);
    const u32 uncorrectable = status.records[0].bad_block;
    if (uncorrectable != 0) {
        UART_Print("Uncorrectable (%08x) errors occured during backup!!!\n", uncorrectable);
        return 1;
    }
    return 0;
}

// Erases the four blocks of a sector and goes by each device's status, not by EraseBlock's result.
// Returns 1 when any block failed; the table has then already been updated.
u32 EraseSector(u32 sector)
{
    u32 found = 0;
    for (u32 block = 2 * sector; block <= 2 * sector + 1; block++) {
        for (u32 device = 0; device < 2; device++) {
            const u32 ce = device ? FLASH_CE2 : FLASH_CE1;
            EraseBlock(block, ce);
            if (ReadFlashStatusSync(ce) != FLASH_GOOD_STATUS) {
                UART_Print("Erase sector found a new bad block %d\n", block);
                AddBadBlock(block, ce);
                found = 1;
            }
        }
    }
    return found;
}

u32 EraseAllGoodBlocks()
{
    // A replaced sector is erased at its spare, which leaves the bad original alone.
    for (u32 sector = 0; sector < FLASH_DATA_SECTORS; sector++)
        EraseSector(IsSectorGood(&g_bbt1, sector));
    // Follows the data sectors on purpose: a spare assigned because an erase failed above is
    // erased here, along with the unused ones.
    for (u32 block = FIRST_SPARE_BLOCK; block <= LAST_ERASED_SPARE_BLOCK; block++)
        for (u32 device = 0; device < 2; device++)
            if (!CheckBlockStatus(&g_bbt1, block, device))
                EraseBlock(block, device ? FLASH_CE2 : FLASH_CE1);
    // Both blocks of every status pair are erased, so that the next backup finds its locations
    // empty; a leftover page would be taken for a record by ReadBackupStatusBlock.
    for (u32 block = FLASH_STATUS_BLOCK_FIRST; block <= FLASH_STATUS_BLOCK_LAST; block++) {
        for (u32 device = 0; device < 2; device++) {
            const u32 ce = device ? FLASH_CE2 : FLASH_CE1;
            if (CheckBlockStatus(&g_bbt1, block, device))
                continue;
            EraseBlock(block, ce);
            if (ReadFlashStatusSync(ce) != FLASH_GOOD_STATUS)
                AddBadBlock(block, ce);
        }
    }
    return 0;
}
