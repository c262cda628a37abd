// What the maker's management tools do with a loaded controller: send CISS requests through the pass-through ioctls
// of its character device, and read and write its proc file.
//
// It knows the controller only by the records of its ioctls, and builds them field by field.
#pragma once

#include "sim/kernel/kernel.h"
#include "wire/ioctl.h"

#include <optional>
#include <vector>

namespace sim {

struct PassthruCommand {
    ciss_lun_address address{}; // all zeros: the controller
    std::vector<u8> cdb;
    std::vector<u8> data_out; // to the controller
    u32 data_in = 0;          // bytes wanted from it; the buffer is the larger of the two
    u16 timeout = 0;          // seconds
    // Left empty it follows from the data: none, to the controller, from it, or both.
    std::optional<ciss_direction> direction;
};

struct PassthruAnswer {
    int error = 0; // of the ioctl, negative; the rest holds only when it is 0
    u16 command_status = CISS_SUCCESS;
    u8 scsi_status = 0;
    u32 residual = 0;
    std::array<u8, 8> more_info{};
    std::vector<u8> sense; // as many bytes as the controller said, at most those the record holds
    std::vector<u8> data;  // the whole buffer when data came from the controller
};

class Management {
public:
    explicit Management(Kernel& kernel, const std::string& controller = "qxtav0");

    // From a context. Misuse, such as a CDB of more than 16 bytes, throws std::invalid_argument.

    // The pass-through ioctl; a 32-bit caller uses its own record and entry.
    PassthruAnswer passthru(const PassthruCommand& command, Caller caller = Caller::Native);
    // The big pass-through, whose buffer the driver holds in pieces of `piece_size` bytes.
    PassthruAnswer big_passthru(const PassthruCommand& command, u32 piece_size, Caller caller = Caller::Native);

    FileText read_proc();
    // Writes the line and a newline; the driver's answer, the count or a negative error number.
    int write_proc(const std::string& line);

    const std::string& proc_path() const { return proc_path_; }

private:
    Kernel& kernel_;
    std::string device_;
    std::string proc_path_;
};

} // namespace sim
