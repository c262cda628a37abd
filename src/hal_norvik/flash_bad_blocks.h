// The flash's bad-block table, kept on the flash in a primary and a secondary copy, the mapping of bad data sectors
// to spare sectors, and the controller's preparation for a backup and for a restore.
//
// A sector is the block pair (2s, 2s + 1) on both devices: data sectors 0-1023, spare sectors 1024-1471. The table
// only grows; new bad blocks are added in memory and written back by the operation that found them.
#pragma once

#include "wire/cache_adapter.h"

constexpr u32 FLASH_DATA_SECTORS = 1024;
constexpr u32 FLASH_FIRST_SPARE_SECTOR = 1024;
constexpr u32 FLASH_SPARE_SECTORS = 448;
constexpr u32 FLASH_STATUS_BLOCK_FIRST = 4016;
constexpr u32 FLASH_STATUS_BLOCK_LAST = 4047;

extern flash_bad_block_table g_bbt1; // the primary copy's image
extern flash_bad_block_table g_bbt2; // the secondary copy's image
extern flash_bad_block_table* g_bbt; // the image new bad blocks are added to
extern u32 g_bbt1_block;
extern u32 g_bbt2_block;
extern u32 g_bbt_block;
extern u32 g_bbt_dirty; // 1 after a bad block was added and the primary copy not yet rewritten
extern u8 replacementUsed[FLASH_SPARE_SECTORS];

// ---- Entry points ----
u32 init_flash_controller(u8* registers);
u32 prepare_flash_controller_for_preservation(u8* registers, u32 backup_end);
u32 prepare_flash_controller_for_restoration(u8* registers, u32 backup_end);
u32 erase_flash();

// ---- The table ----
u32 DoesBadBlockTableExist();
u32 BuildBadBlockTable();
u32 WritePrimaryBBT(flash_bad_block_table* image);
u32 WriteSecondaryBBT(flash_bad_block_table* image);
u32 AddBadBlock(u32 block, u32 device);
u32 AddBadBlockWithReplacement(u32 block, u32 device, u32 replacement);
void AddBadSector(u32 sector);
u32 CheckBlockStatus(const flash_bad_block_table* image, u32 block, u32 device);
u32 IsSectorGood(const flash_bad_block_table* image, u32 sector);
void RebuildReplacementTableFromBBT(const flash_bad_block_table* image);
void DumpBadBlocks();

// ---- Backup and restore ----
void ProgramCAMfromBadBlockTable(const flash_bad_block_table* image);
void ProgramIFCSDRAMaddresses(u32 backup_end);
void ProgramIFCBackupStatusBlock();
void ProgramIFCSpareBlocks();
void ProgramIFCRegisters(u32 backup_end);
void PrepareForBackup(u32 backup_end);
void EnableBackup();
u32 PerformRestore(u32 backup_end);
u32 WaitForRestore();
u32 ReadBackupStatusBlock();
u32 EraseAllGoodBlocks();
u32 EraseSector(u32 sector);
