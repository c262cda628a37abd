// Building the pass-through records, lending them and their buffers to the driver as user memory, and reading the
// controller's verdict back out of them.
#include "sim/machine/management.h"

#include "platform/time.h"
#include "wire/ris.h"
#include "wire/scsi.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace sim {
namespace {

// A direction given by the caller wins, even if it does not match the data. Otherwise it follows
// from which sides carry bytes.
ciss_direction direction_of(const PassthruCommand& command)
{
    if (command.direction)
        return *command.direction;
    const bool out = !command.data_out.empty();
    const bool in = command.data_in > 0;
    return out && in ? CISS_DIRECTION_BOTH
           : out     ? CISS_DIRECTION_WRITE
           : in      ? CISS_DIRECTION_READ
                     : CISS_DIRECTION_NONE;
}

// One buffer serves both ways, so the larger side sets its size: 16 bytes out and 512 in make 512.
size_t buffer_size_of(const PassthruCommand& command)
{
    return std::max<size_t>(command.data_out.size(), command.data_in);
}

passthru_command request_block(const PassthruCommand& command)
{
    // Checked before the copy below, which would otherwise run past the block's fixed CDB array.
    if (command.cdb.size() > SCSI_CDB_SIZE)
        throw std::invalid_argument("a CDB has at most " + std::to_string(SCSI_CDB_SIZE) + " bytes");
    passthru_command block{};
    block.lun = command.address;
    block.CDBLen = static_cast<u8>(command.cdb.size());
    block.Type = {.type = command.type, .attribute = CISS_ATTRIBUTE_SIMPLE, .direction = direction_of(command)};
    block.Timeout = command.timeout;
    std::ranges::copy(command.cdb, block.CDB);
    return block;
}

// The buffer as the driver finds it: what goes out, then zeros.
std::vector<u8> buffer_for(const PassthruCommand& command)
{
    std::vector<u8> buffer(buffer_size_of(command));
    std::ranges::copy(command.data_out, buffer.begin());
    return buffer;
}

PassthruAnswer answer_from(const passthru_command& block, int error, std::vector<u8> buffer, ciss_direction direction)
{
    PassthruAnswer answer{.error = error};
    // When the ioctl itself failed, the answer carries only that error, and the status fields keep
    // their defaults.
    if (error != 0)
        return answer;
    const passthru_error_info& info = block.error;
    answer.command_status = info.CommandStatus;
    answer.scsi_status = info.ScsiStatus;
    answer.residual = info.ResidualCnt;
    std::ranges::copy(info.MoreInfo, answer.more_info.begin());
    // The reported length can exceed the array, so it is clamped before the copy.
    const size_t sense_length = std::min<size_t>(info.SenseLen, sizeof(info.SenseInfo));
    answer.sense.assign(info.SenseInfo, info.SenseInfo + sense_length);
    const auto* whole = reinterpret_cast<const u8*>(&info);
    answer.error_info.assign(whole, whole + sizeof(info));
    // The buffer comes back whole: it is not shortened by the residual, which the caller has to
    // take into account. A command that only writes returns no data.
    if (direction & CISS_DIRECTION_READ)
        answer.data = std::move(buffer);
    return answer;
}

// Lends the buffer, unless it is empty, which goes as address 0.
struct BufferMapping {
    // The span refers to the vector's storage, so the vector must not be resized while this object
    // lives.
    explicit BufferMapping(std::vector<u8>& buffer)
    {
        if (!buffer.empty())
            mapping.emplace(std::span(buffer));
    }
    // User mappings start well above 0, so 0 cannot be confused with a lent buffer.
    user_address address() const { return mapping ? mapping->address() : 0; }

    std::optional<UserMapping> mapping;
};

template <typename Record>
int send(Files& files, const std::string& device, u32 number, Record& record, Caller caller)
{
    // The record itself is the user memory, so what the driver copies back is in `record` when
    // this returns. The mapping lasts just for the call.
    const UserMapping mapping(&record);
    return files.ioctl(device, number, mapping.address(), caller);
}

bmic_cdb bmic_block(vendor_scsi_opcode direction, u8 unit, bmic_opcode command, u16 length)
{
    return {.opcode = direction, .unit = unit, .block = 0, .command = command, .count = length, .drive_high = 0};
}

std::vector<u8> bytes_of(const bmic_cdb& cdb)
{
    const auto* bytes = reinterpret_cast<const u8*>(&cdb);
    return {bytes, bytes + sizeof(cdb)};
}

// One bit for each drive: 0 and 2 give 0b101, and a drive named twice still sets one bit. The
// range check also keeps the shift in bounds.
u32 drive_map(const std::vector<u8>& drives)
{
    u32 map = 0;
    for (u8 drive : drives) {
        if (drive >= MAX_DRIVES)
            throw std::invalid_argument("there is no drive " + std::to_string(drive));
        map |= u32{1} << drive;
    }
    return map;
}

// The parity (or redundancy) drives that the buffer names: the copies beyond the first of an N-way mirror, else one.
u16 redundancy_drives(const VolumeSpec& spec)
{
    constexpr u32 COPIES = 3;
    // Six members in three copies hold two drives' worth of data, so 6 - 6 / 3 = 4 are redundant.
    // Every other level gives 1, whatever its member count.
    if (spec.level == FT_N_WAY_MIRROR)
        return static_cast<u16>(spec.members.size() - spec.members.size() / COPIES);
    return 1;
}

// A reply of exactly its record's size, or nothing.
template <typename Reply>
std::optional<Reply> reply_of(const BmicAnswer& answer)
{
    // A short reply would leave fields at zero that look like real answers, so any other size
    // counts as no reply. A failed ioctl ends here too, because its data is empty.
    if (!answer.ok() || answer.passthru.data.size() != sizeof(Reply))
        return std::nullopt;
    Reply reply{};
    std::memcpy(&reply, answer.passthru.data.data(), sizeof(reply));
    return reply;
}

} // namespace

std::string volume_state_name(u8 state)
{
    // A state beyond the table gets its number as a name, such as STATE_200, so an unexpected
    // value can still be printed.
    return state < VOLUME_STATE_COUNT ? VOLUME_STATE_NAMES[state] : "STATE_" + std::to_string(state);
}

// Only fills the record and sends nothing. The drive count for the whole configuration is passed
// in, because it depends on the other units, which create asks about.
config_buffer config_for(const VolumeSpec& spec, u16 drives_in_configuration)
{
    config_buffer buffer{};
    buffer.cfg_sig = spec.signature;
    buffer.config_format = CONFIG_FORMAT;
    buffer.data_dist_mode = spec.distribution;
    buffer.drv_cnt_ctlr = drives_in_configuration;
    buffer.drv_cnt_unit = static_cast<u16>(spec.members.size());
    buffer.ft_mode = spec.level;
    buffer.drv_cnt_parity = redundancy_drives(spec);
    buffer.blocks_u64 = spec.blocks;
    // A count that does not fit below the marker is given as the marker, and the reader then takes
    // the 64-bit field. That field is filled in either case. The data offset follows the same
    // rule.
    buffer.blocks_u32 = spec.blocks >= CONFIG_SEE_U64 ? CONFIG_SEE_U64 : static_cast<u32>(spec.blocks);
    buffer.block_size = SCSI_BLOCK_SIZE;
    buffer.strip_size = spec.strip;
    // The members in the order asked for, which the controller takes over instead of its own by box.
    buffer.cfg_flags = CFG_KEEP_DRIVE_ORDER;
    // Without an offset the data starts at block 0. create looks for a free place before it calls
    // this, so the default matters to direct callers.
    const u64 offset = spec.offset.value_or(0);
    buffer.offset_to_data_u32 = offset >= CONFIG_SEE_U64 ? CONFIG_SEE_U64 : static_cast<u32>(offset);
    buffer.offset_to_data_u64 = offset;
    buffer.legacy_drive_bitmap = drive_map(spec.members);
    buffer.legacy_spare_bitmap = drive_map(spec.spares);
    buffer.drive_bitmap_offset = offsetof(config_buffer, drive_bitmap);
    buffer.spare_bitmap_offset = offsetof(config_buffer, spare_bitmap);
    buffer.drive_list_offset = offsetof(config_buffer, drive_list);
    buffer.buffer_length = sizeof(config_buffer);
    buffer.bitmap_drive_count = MAX_DRIVES;
    buffer.drive_list_count = MAX_DRIVES;
    buffer.extension_offset = offsetof(config_buffer, drive_bitmap);
    // The newer bitmaps repeat the legacy ones, so both kinds of reader see the same drives.
    buffer.drive_bitmap = buffer.legacy_drive_bitmap;
    buffer.spare_bitmap = buffer.legacy_spare_bitmap;
    // drive_map refuses drive numbers that are too high but lets repeated ones through, so the
    // list can still be too long. This check keeps the loop below inside drive_list.
    if (spec.members.size() > MAX_DRIVES)
        throw std::invalid_argument("a volume has at most " + std::to_string(MAX_DRIVES) + " members");
    for (size_t place = 0; place < spec.members.size(); place++)
        buffer.drive_list[place] = spec.members[place];
    return buffer;
}

Management::Management(Kernel& kernel, const std::string& controller)
    : kernel_(kernel), device_(controller), proc_path_("qxtav/" + controller)
{
}

PassthruAnswer Management::passthru(const PassthruCommand& command, Caller caller)
{
    constexpr size_t LARGEST = std::numeric_limits<u16>::max(); // what `buffer_size` can say
    if (buffer_size_of(command) > LARGEST)
        throw std::invalid_argument("the pass-through carries at most " + std::to_string(LARGEST) +
                                    " bytes; use the big one");
    // The buffer is declared before its mapping, so the mapping is taken back first when the
    // function ends.
    std::vector<u8> buffer = buffer_for(command);
    const BufferMapping lent(buffer);
    const auto size = static_cast<u16>(buffer.size());
    // The two callers differ in the record's layout and in the ioctl number, which have to be
    // chosen together. The command block and the way the answer is read are the same.
    if (caller == Caller::Native) {
        passthru_request record{.command = request_block(command), .buffer_size = size, .buffer = lent.address()};
        const int error = send(kernel_.files(), device_, VCISS_PASSTHRU, record, caller);
        return answer_from(record.command, error, std::move(buffer), direction_of(command));
    }
    passthru_request_32 record{.command = request_block(command), .buffer_size = size, .buffer = lent.address()};
    const int error = send(kernel_.files(), device_, VCISS_PASSTHRU_32, record, caller);
    return answer_from(record.command, error, std::move(buffer), direction_of(command));
}

// Like passthru, but with a 32-bit size and a piece size, which goes to the driver unchecked by
// this method.
PassthruAnswer Management::big_passthru(const PassthruCommand& command, u32 piece_size, Caller caller)
{
    std::vector<u8> buffer = buffer_for(command);
    const BufferMapping lent(buffer);
    const auto size = static_cast<u32>(buffer.size());
    if (caller == Caller::Native) {
        big_passthru_request record{
            .command = request_block(command), .piece_size = piece_size, .buffer_size = size, .buffer = lent.address()};
        const int error = send(kernel_.files(), device_, VCISS_BIG_PASSTHRU, record, caller);
        return answer_from(record.command, error, std::move(buffer), direction_of(command));
    }
    big_passthru_request_32 record{
        .command = request_block(command), .piece_size = piece_size, .buffer_size = size, .buffer = lent.address()};
    const int error = send(kernel_.files(), device_, VCISS_BIG_PASSTHRU_32, record, caller);
    return answer_from(record.command, error, std::move(buffer), direction_of(command));
}

BmicAnswer Management::bmic_read(u8 unit, bmic_opcode command, u16 length)
{
    // The length goes out twice, as the count in the CDB and as the size of the buffer, and the
    // two have to agree.
    return {passthru({.cdb = bytes_of(bmic_block(SCSI_BMIC_DATA_IN, unit, command, length)), .data_in = length})};
}

BmicAnswer Management::bmic_write(u8 unit, bmic_opcode command, std::span<const u8> data)
{
    // The CDB's count has 16 bits. Without this check the cast below would cut a longer size down
    // to a wrong one.
    if (data.size() > std::numeric_limits<u16>::max())
        throw std::invalid_argument("a BMIC command carries at most 65535 bytes");
    const auto length = static_cast<u16>(data.size());
    return {passthru({.cdb = bytes_of(bmic_block(SCSI_BMIC_DATA_OUT, unit, command, length)),
                      .data_out = std::vector<u8>(data.begin(), data.end())})};
}

BmicAnswer Management::set_config(u8 unit, const config_buffer& buffer)
{
    return bmic_write(unit, BMIC_SET_CONFIG, {reinterpret_cast<const u8*>(&buffer), sizeof(buffer)});
}

std::optional<config_buffer> Management::sense_config(u8 unit)
{
    // A failed command and a reply of another size both give nothing, so callers cannot tell them
    // apart here. The other sense methods work the same way.
    return reply_of<config_buffer>(bmic_read(unit, BMIC_SENSE_CONFIG, sizeof(config_buffer)));
}

std::optional<unit_status_reply> Management::sense_unit_status(u8 unit)
{
    return reply_of<unit_status_reply>(bmic_read(unit, BMIC_SENSE_UNIT_STATUS, sizeof(unit_status_reply)));
}

std::optional<identify_unit_reply> Management::identify_unit(u8 unit)
{
    return reply_of<identify_unit_reply>(bmic_read(unit, BMIC_ID_UNIT, sizeof(identify_unit_reply)));
}

std::optional<surface_status_reply> Management::sense_surface()
{
    return reply_of<surface_status_reply>(bmic_read(0, BMIC_SENSE_SURFACE, sizeof(surface_status_reply)));
}

BmicAnswer Management::set_surface_delay(u16 tenths)
{
    const surface_delay_buffer buffer{.delay = tenths};
    return bmic_write(0, BMIC_SET_SURFACE_DELAY, {reinterpret_cast<const u8*>(&buffer), sizeof(buffer)});
}

// Asks the controller about each unit in turn and joins the members and spares of those that have
// a volume. A unit whose reply is missing counts as having no drives.
u32 Management::configured_drives(u8 except)
{
    u32 drives = 0;
    for (u8 unit = 0; unit < MAX_CONFIGURABLE_UNITS; unit++) {
        if (unit == except)
            continue;
        // A unit without a volume can still answer, with a drive count of 0, so the count decides
        // and not the reply alone.
        if (const std::optional<config_buffer> config = sense_config(unit); config && config->drv_cnt_unit > 0)
            drives |= config->drive_bitmap | config->spare_bitmap;
    }
    return drives;
}

// Each change gets a signature of its own: later than every unit's, and otherwise taken from the clock.
u32 Management::new_signature()
{
    u32 latest = 0;
    for (u8 unit = 0; unit < MAX_CONFIGURABLE_UNITS; unit++) {
        if (const std::optional<config_buffer> config = sense_config(unit))
            latest = std::max<u32>(latest, config->cfg_sig);
    }
    // With 500 as the latest signature, a clock at 300 gives 501 and a clock at 9000 gives 9000.
    return std::max(latest + 1, static_cast<u32>(get_jiffies()));
}

// Fills in what the caller left open from the controller's present state, then sends the
// configuration. Several commands go out before the one that makes the change, so a change by
// someone else in between would not be seen.
BmicAnswer Management::create(const VolumeSpec& spec)
{
    VolumeSpec asked = spec;
    // A signature of 0 stands for "choose one"; any other goes out as given.
    if (asked.signature == 0)
        asked.signature = new_signature();
    // The drives of the other units stay in the configuration; this unit's own old ones leave it unless asked again.
    const u32 drives = drive_map(asked.members) | drive_map(asked.spares) | configured_drives(asked.unit);
    // Only members are placed, since a spare holds no part of the volume at this point. An offset
    // the caller gave, even 0, is kept.
    if (!asked.offset)
        asked.offset = first_free_block(asked.unit, drive_map(asked.members));
    // The union counts a shared drive once: members 0 and 1, spare 2 and other units on 1, 2 and 3
    // make four drives.
    return set_config(asked.unit, config_for(asked, static_cast<u16>(std::popcount(drives))));
}

// Returns the highest end among the volumes that share a drive with the set. Ends at 1000 and 1500
// give 1500. A gap between or before volumes is not used, and with no shared drive the answer is
// 0.
u64 Management::first_free_block(u8 except, u32 drives)
{
    u64 free = 0;
    for (u8 unit = 0; unit < MAX_CONFIGURABLE_UNITS; unit++) {
        const std::optional<config_buffer> config = unit == except ? std::nullopt : sense_config(unit);
        // The member count is tested first, and only the members' bitmap is compared, so a drive
        // that is just a spare elsewhere takes up no space here.
        if (config && config->drv_cnt_unit > 0 && (config->drive_bitmap & drives) != 0)
            free = std::max<u64>(free, config->offset_to_data_u64 + config->blocks_per_drive);
    }
    return free;
}

// The drive count stays 0, which is how the methods above recognise a unit without a volume. The
// signature is still a new one, as for any other change.
BmicAnswer Management::remove(u8 unit)
{
    config_buffer buffer{};
    buffer.cfg_sig = new_signature();
    buffer.config_format = CONFIG_FORMAT;
    buffer.buffer_length = sizeof(config_buffer);
    return set_config(unit, buffer);
}

BmicAnswer Management::accept_media(u8 unit)
{
    // With no data and none expected, the pass-through goes out with direction NONE and buffer
    // address 0, though the CDB has the write opcode.
    return bmic_write(unit, BMIC_ACCEPT_MEDIA, {});
}

// The drive number travels in one of two ways. As data it is a single byte, which holds only the
// low 8 bits. In the block field it is split, so a 16-bit number goes through whole.
BmicAnswer Management::fail_drive(u16 drive, bool in_block)
{
    if (!in_block) {
        const u8 data[] = {static_cast<u8>(drive)};
        return bmic_write(0, BMIC_FAIL_DRIVE, data);
    }
    bmic_cdb cdb = bmic_block(SCSI_BMIC_DATA_OUT, 0, BMIC_FAIL_DRIVE, 0);
    // Drive 0x0105 puts 0x05, shifted, into the block field and 0x01 into drive_high.
    cdb.block = u32{static_cast<u8>(drive)} << BMIC_DRIVE_SHIFT;
    cdb.drive_high = static_cast<u8>(drive >> 8);
    return {passthru({.cdb = bytes_of(cdb)})};
}

BmicAnswer Management::label_unit(u8 unit, u32 label_tag, const std::string& label)
{
    label_unit_buffer buffer{};
    buffer.label_tag = label_tag;
    // A label may fill the field completely and then has no terminating zero. A shorter one is
    // followed by zeros from the cleared buffer.
    if (label.size() > sizeof(buffer.volume_label))
        throw std::invalid_argument("a volume label has at most " + std::to_string(VOLUME_LABEL_SIZE) + " bytes");
    std::ranges::copy(label, buffer.volume_label);
    return bmic_write(unit, BMIC_LABEL_UNIT, {reinterpret_cast<const u8*>(&buffer), sizeof(buffer)});
}

BmicAnswer Management::bypass_unit_state(u8 unit)
{
    return bmic_write(unit, BMIC_BYPASS_UNIT_STATE, {});
}

BmicAnswer Management::split_resync(u8 unit, const config_buffer& buffer)
{
    return bmic_write(unit, BMIC_SPLIT_RESYNC, {reinterpret_cast<const u8*>(&buffer), sizeof(buffer)});
}

// Place n in the list names the old number of the unit that is to become n. The header always
// carries the short list, and a longer list is added in full behind it.
BmicAnswer Management::reorder_units(std::span<const u8> old_units)
{
    constexpr size_t SHORT_LIST = sizeof(reorder_units_header::old_unit);
    if (old_units.size() > REORDER_MAX_EXTENDED)
        throw std::invalid_argument("there are " + std::to_string(REORDER_MAX_EXTENDED) + " unit numbers");
    reorder_units_header header{};
    // Places the caller did not name keep their own number, so {1, 0} swaps the first two units
    // and leaves the others.
    for (size_t unit = 0; unit < SHORT_LIST; unit++)
        header.old_unit[unit] = unit < old_units.size() ? old_units[unit] : static_cast<u8>(unit);
    std::vector<u8> data(sizeof(header));
    // The extended list repeats all units from 0 on, not just those beyond the short list. Each
    // entry takes two bytes, low byte first, so the high byte is 0.
    if (old_units.size() > SHORT_LIST) {
        header.extended_offset = static_cast<u16>(sizeof(header));
        header.extended_count = static_cast<u16>(old_units.size());
        for (u8 old_unit : old_units) {
            data.push_back(old_unit);
            data.push_back(0);
        }
    }
    // Copied last, because the extended fields are set only after the space for the header was
    // reserved at the front of the data.
    std::memcpy(data.data(), &header, sizeof(header));
    return bmic_write(0, BMIC_REORDER_UNITS, data);
}

std::optional<cache_status_reply> Management::sense_cache()
{
    return reply_of<cache_status_reply>(bmic_read(0, BMIC_SENSE_CACHE, sizeof(cache_status_reply)));
}

BmicAnswer Management::set_cache(const CacheSettings& settings)
{
    // The header, then the extended map of all 64 units, which it points to.
    struct {
        cache_config_header header;
        le<u64> disabled_units;
    } buffer{};
    // Padding between the two members would put the map somewhere other than where
    // extended_map_offset says.
    static_assert(sizeof(buffer) == sizeof(cache_config_header) + CACHE_EXTENDED_MAP_BYTES);
    // The header's map has room for units 0 to 31 only, so the cast keeps the low half. The
    // extended map below holds all 64.
    buffer.header.disabled_map = static_cast<u32>(settings.disabled_units);
    buffer.header.mbytes_for_read_cache = settings.read_mbytes;
    buffer.header.mbytes_for_write_cache = settings.write_mbytes;
    buffer.header.disable_flag = 0;
    buffer.header.extended_map_offset = sizeof(cache_config_header);
    buffer.header.extended_map_bits = CACHE_EXTENDED_MAP_BYTES * 8;
    buffer.header.cache_cfg_flags = settings.cfg_flags;
    // The length tells the reader that the header reaches as far as the second flag word, which is
    // set just below.
    buffer.header.header_length = CACHE_HEADER_WITH_MORE_CFG_FLAGS;
    buffer.header.more_cache_cfg_flags = settings.more_cfg_flags;
    buffer.disabled_units = settings.disabled_units;
    return bmic_write(0, BMIC_SET_CACHE, {reinterpret_cast<const u8*>(&buffer), sizeof(buffer)});
}

BmicAnswer Management::disable_cache()
{
    // Every field apart from the disable flag and the length stays zero, including the cache sizes
    // and the extended map's offset.
    cache_config_header header{};
    header.disable_flag = 1;
    // The flag words go as the configuration holds them.
    header.header_length = offsetof(cache_config_header, cache_cfg_flags);
    return bmic_write(0, BMIC_SET_CACHE, {reinterpret_cast<const u8*>(&header), sizeof(header)});
}

BmicAnswer Management::flush_cache(bool keep_disabled, u8 power_action)
{
    // keep_disabled becomes the request's disable flag, and the power action is passed on as
    // given.
    const flush_cache_request request{
        .disable_flag = static_cast<u8>(keep_disabled ? 1 : 0), .system_power_action = power_action, .reserved = {}};
    return bmic_write(0, BMIC_FLUSH_CACHE, {reinterpret_cast<const u8*>(&request), sizeof(request)});
}

FileText Management::read_proc()
{
    return kernel_.files().read_proc(proc_path_);
}

int Management::write_proc(const std::string& line)
{
    // The newline is added here, so callers pass the bare command.
    return kernel_.files().write_proc(proc_path_, line + "\n");
}

BmicAnswer Management::start_rebuild()
{
    return bmic_write(0, BMIC_START_REBUILD, {});
}

} // namespace sim
