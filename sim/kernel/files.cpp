// platform/files.h.
#include "sim/kernel/files.h"

#include "platform/memory.h"
#include "sim/kernel/heap.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/user_memory.h"

namespace sim {

// Programs' calls look up a device or proc entry under the kernel lock, copy it and run the
// driver's handler with the lock released, so that a handler may call the kernel itself.
// Registration fills the two maps that these lookups read. A proc read calls its handler on a
// fresh page each time, with the length of the text so far as the offset, until it sets eof or
// gives no more; a negative answer discards the text. With 4 KiB pages, answers of 3072 and then
// 500 bytes with eof are read at offsets 0 and 3072.
FileText read_in_pieces(const std::function<int(char*, char**, u32, int, bool*)>& read)
{
    constexpr int PIECE = PAGE_SIZE * 3 / 4; // the rest of the page forgives a handler's last line
    FileText file;
    for (bool eof = false; !eof;) {
        std::vector<char> page(PAGE_SIZE);
        char* start = page.data();
        const int length = read(page.data(), &start, static_cast<u32>(file.text.size()), PIECE, &eof);
        if (length <= 0)
            return length < 0 ? FileText{.error = length} : file;
        if (length > PIECE || start < page.data() || start + length > page.data() + page.size())
            fault("a proc handler answers with text outside its page");
        file.text.append(start, length);
    }
    return file;
}

// One call is a whole open, ioctl and release. If open fails, neither of the others runs; once it
// succeeds, release follows even when the handler fails.
int Files::ioctl(const std::string& device, u32 command, user_address argument, Caller caller)
{
    Device opened{};
    {
        KernelLock lock;
        if (!devices_.contains(device))
            return -ERR_NOENT;
        opened = devices_[device];
    }
    const file_operations& operations = *opened.operations;
    device_file file{opened.major};
    if (int error = operations.open ? operations.open(&file) : 0)
        return error;
    // A 32-bit caller does not fall back on the native handler: without a compat one it gets
    // -ERR_NOTTY.
    auto handler = caller == Caller::Native ? operations.ioctl : operations.compat_ioctl;
    const int result = handler ? handler(&file, command, argument) : -ERR_NOTTY;
    if (operations.release)
        operations.release(&file);
    return result;
}

FileText Files::read_proc(const std::string& path)
{
    const proc_dir_entry entry = proc_entry(path);
    if (!entry.read_proc)
        return {.error = -ERR_NOENT};
    return read_in_pieces([&](auto... arguments) { return entry.read_proc(arguments..., entry.data); });
}

int Files::write_proc(const std::string& path, std::string text)
{
    const proc_dir_entry entry = proc_entry(path);
    if (!entry.write_proc)
        return -ERR_NOENT;
    // The text is this call's own copy, and the mapping has to last until the handler returns.
    const UserMapping mapping({reinterpret_cast<u8*>(text.data()), text.size()});
    return entry.write_proc(mapping.address(), text.size(), entry.data);
}

proc_dir_entry Files::proc_entry(const std::string& path)
{
    KernelLock lock;
    // Looks before indexing, because indexing would add the missing path. An unknown path gives an
    // entry without handlers, which the callers turn into -ERR_NOENT.
    return proc_entries_.contains(path) ? proc_entries_[path] : proc_dir_entry{};
}

int Files::add_device(std::string name, const file_operations& operations)
{
    KernelLock lock;
    if (Heap::instance().refuses_request())
        return -ERR_NOMEM;
    // A name already taken keeps its device, and no major number is used up. Only the pointer to
    // the operations is kept, so they must outlive the registration.
    if (!devices_.try_emplace(std::move(name), Device{next_major_, &operations}).second)
        return -ERR_BUSY;
    return static_cast<int>(next_major_++);
}

void Files::remove_device(u32 major)
{
    KernelLock lock;
    if (std::erase_if(devices_, [&](const auto& device) { return device.second.major == major; }) == 0)
        fault("character device %u is unregistered, but was not registered", major);
}

proc_dir_entry* Files::add_proc_entry(const std::string& name, const proc_dir_entry* directory)
{
    KernelLock lock;
    if (Heap::instance().refuses_request())
        return nullptr;
    std::string path;
    for (const auto& [other_path, entry] : proc_entries_) {
        // A directory is known by the address of its entry, which a map never moves. Under the
        // entry "a", the name "b" becomes "a/b"; a null directory matches nothing and leaves the
        // name at the top.
        if (&entry == directory)
            path = other_path + "/";
    }
    auto [place, is_new] = proc_entries_.try_emplace(path + name);
    return is_new ? &place->second : nullptr;
}

void Files::remove_proc_entry(const std::string& path)
{
    KernelLock lock;
    // Removes just this path, and entries below a directory stay. An unknown path is ignored,
    // whereas remove_device faults on an unknown major.
    proc_entries_.erase(path);
}

void Files::report(Leftovers& leftovers) const
{
    for (const auto& [name, device] : devices_)
        leftovers.push_back("character device " + name);
    for (const auto& [path, entry] : proc_entries_)
        leftovers.push_back("proc entry " + path);
}

} // namespace sim

using sim::Files;

int register_chrdev(const char* name, const file_operations* operations)
{
    return Files::instance().add_device(name, *operations);
}

void unregister_chrdev(u32 major)
{
    Files::instance().remove_device(major);
}

proc_dir_entry* proc_mkdir(const char* name)
{
    return Files::instance().add_proc_entry(name, nullptr);
}

proc_dir_entry* create_proc_entry(const char* name, u32, proc_dir_entry* directory)
{
    return Files::instance().add_proc_entry(name, directory);
}

void remove_proc_entry(const char* path)
{
    Files::instance().remove_proc_entry(path);
}
