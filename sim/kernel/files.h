// Character devices and proc files, and the calls by which a program uses them.
#pragma once

#include "platform/files.h"
#include "sim/kernel/service.h"

#include <functional>
#include <map>

namespace sim {

enum class Caller {
    Native,
    Compat, // a 32-bit program
};

// What a read gave: text, or a negative error number.
struct FileText {
    int error = 0;
    std::string text;
};

// Reads a file a piece at a time. `read` is a proc handler: (page, start, offset, count, eof).
FileText read_in_pieces(const std::function<int(char*, char**, u32, int, bool*)>& read);

class Files : public Service<Files> {
public:
    // From a context. Each answers as the driver does, or -ERR_NOENT.
    int ioctl(const std::string& device, u32 command, user_address argument, Caller caller = Caller::Native);
    FileText read_proc(const std::string& path);
    int write_proc(const std::string& path, std::string text);

    int add_device(std::string name, const file_operations& operations);
    void remove_device(u32 major);
    proc_dir_entry* add_proc_entry(const std::string& name, const proc_dir_entry* directory);
    void remove_proc_entry(const std::string& path);

    void report(Leftovers& leftovers) const;

private:
    struct Device {
        u32 major;
        const file_operations* operations;
    };

    proc_dir_entry proc_entry(const std::string& path);

    std::map<std::string, Device> devices_;
    u32 next_major_ = 250;
    std::map<std::string, proc_dir_entry> proc_entries_;
};

} // namespace sim
