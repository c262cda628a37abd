// The four shapes in which a CDB names blocks.
#include "scsi/cdb.h"

#include "wire/scsi.h"

namespace {

constexpr u32 RW6_BLOCK_MASK = 0x1F'FFFF;
constexpr u32 RW6_COUNT_FOR_ZERO = 256;
constexpr u8 BYTE_CHECK_SHIFT = 1; // of the flags byte, which is the second in each length of VERIFY
constexpr u8 BYTE_CHECK_MASK = 0x03;

template <typename Cdb>
cdb_range range_of(const u8* cdb)
{
    return {true, view_as<Cdb>(cdb).block, view_as<Cdb>(cdb).count};
}

} // namespace

cdb_range scsi_cdb_to_lba(const u8* cdb)
{
    switch (cdb[0]) {
    case SCSI_READ_6:
    case SCSI_WRITE_6:
    case SCSI_VERIFY_6: {
        const cdb_range range = range_of<rw6_cdb>(cdb);
        return {true, range.block & RW6_BLOCK_MASK, range.count == 0 ? RW6_COUNT_FOR_ZERO : range.count};
    }
    case SCSI_READ_10:
    case SCSI_WRITE_10:
    case SCSI_VERIFY_10:
        return range_of<rw10_cdb>(cdb);
    case SCSI_READ_12:
    case SCSI_WRITE_12:
    case SCSI_VERIFY_12:
        return range_of<rw12_cdb>(cdb);
    case SCSI_READ_16:
    case SCSI_WRITE_16:
    case SCSI_WRITE_AND_VERIFY_16:
    case SCSI_VERIFY_16:
    case SCSI_SYNCHRONIZE_CACHE_16:
        return range_of<rw16_cdb>(cdb);
    default:
        return {};
    }
}

verify_byte_check verify_compare_mode(const u8* cdb)
{
    return static_cast<verify_byte_check>(view_as<rw10_cdb>(cdb).flags >> BYTE_CHECK_SHIFT & BYTE_CHECK_MASK);
}

u64 verify_compared_bytes(const u8* cdb)
{
    switch (cdb[0]) {
    case SCSI_VERIFY_6:
    case SCSI_VERIFY_10:
    case SCSI_VERIFY_12:
    case SCSI_VERIFY_16:
        break;
    default:
        return 0;
    }
    const u32 count = scsi_cdb_to_lba(cdb).count;
    if (count == 0)
        return 0;
    switch (verify_compare_mode(cdb)) {
    case VERIFY_COMPARE_RANGE:
        return u64{count} * SCSI_BLOCK_SIZE;
    case VERIFY_COMPARE_EACH_WITH_ONE:
        return SCSI_BLOCK_SIZE;
    default:
        return 0;
    }
}
