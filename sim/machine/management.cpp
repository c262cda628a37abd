// Building the pass-through records, lending them and their buffers to the driver as user memory, and reading the
// controller's verdict back out of them.
#include "sim/machine/management.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace sim {
namespace {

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

size_t buffer_size_of(const PassthruCommand& command)
{
    return std::max<size_t>(command.data_out.size(), command.data_in);
}

passthru_command request_block(const PassthruCommand& command)
{
    if (command.cdb.size() > SCSI_CDB_SIZE)
        throw std::invalid_argument("a CDB has at most " + std::to_string(SCSI_CDB_SIZE) + " bytes");
    passthru_command block{};
    block.lun = command.address;
    block.CDBLen = static_cast<u8>(command.cdb.size());
    block.Type = {.type = CISS_TYPE_COMMAND, .attribute = CISS_ATTRIBUTE_SIMPLE, .direction = direction_of(command)};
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
    if (error != 0)
        return answer;
    const passthru_error_info& info = block.error;
    answer.command_status = info.CommandStatus;
    answer.scsi_status = info.ScsiStatus;
    answer.residual = info.ResidualCnt;
    std::ranges::copy(info.MoreInfo, answer.more_info.begin());
    const size_t sense_length = std::min<size_t>(info.SenseLen, sizeof(info.SenseInfo));
    answer.sense.assign(info.SenseInfo, info.SenseInfo + sense_length);
    if (direction & CISS_DIRECTION_READ)
        answer.data = std::move(buffer);
    return answer;
}

// Lends the buffer, unless it is empty, which goes as address 0.
struct BufferMapping {
    explicit BufferMapping(std::vector<u8>& buffer)
    {
        if (!buffer.empty())
            mapping.emplace(std::span(buffer));
    }
    user_address address() const { return mapping ? mapping->address() : 0; }

    std::optional<UserMapping> mapping;
};

template <typename Record>
int send(Files& files, const std::string& device, u32 number, Record& record, Caller caller)
{
    const UserMapping mapping(&record);
    return files.ioctl(device, number, mapping.address(), caller);
}

} // namespace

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
    std::vector<u8> buffer = buffer_for(command);
    const BufferMapping lent(buffer);
    const auto size = static_cast<u16>(buffer.size());
    if (caller == Caller::Native) {
        passthru_request record{.command = request_block(command), .buffer_size = size, .buffer = lent.address()};
        const int error = send(kernel_.files(), device_, VCISS_PASSTHRU, record, caller);
        return answer_from(record.command, error, std::move(buffer), direction_of(command));
    }
    passthru_request_32 record{.command = request_block(command), .buffer_size = size, .buffer = lent.address()};
    const int error = send(kernel_.files(), device_, VCISS_PASSTHRU_32, record, caller);
    return answer_from(record.command, error, std::move(buffer), direction_of(command));
}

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

FileText Management::read_proc()
{
    return kernel_.files().read_proc(proc_path_);
}

int Management::write_proc(const std::string& line)
{
    return kernel_.files().write_proc(proc_path_, line + "\n");
}

} // namespace sim
