// The memory of the programs that call a driver. Its addresses fit 32 bits and are no pointers.
#pragma once

#include "platform/user.h"
#include "sim/kernel/service.h"

#include <map>
#include <span>

struct task_struct;

namespace sim {

class UserMemory : public Service<UserMemory> {
public:
    user_address map(std::span<u8> bytes);
    void unmap(user_address address);
    // What lies at the address, cut to `size`; shorter, or empty, where the mapping ends.
    std::span<u8> find(user_address address, size_t size) const;

    user_address compat_area(size_t size);

private:
    struct CompatArea {
        std::vector<u8> bytes;
        user_address address = 0;
    };

    std::map<user_address, std::span<u8>> mappings_;
    std::map<const task_struct*, CompatArea> compat_areas_;
};

// Lends an object, or bytes, to the driver as user memory, to the end of the scope. From a context.
class UserMapping {
public:
    explicit UserMapping(std::span<u8> bytes) : address_(UserMemory::instance().map(bytes)) {}
    template <typename Record>
    explicit UserMapping(Record* record) : UserMapping(std::span(reinterpret_cast<u8*>(record), sizeof(Record)))
    {
    }
    ~UserMapping() { UserMemory::instance().unmap(address_); }
    UserMapping(const UserMapping&) = delete;
    UserMapping& operator=(const UserMapping&) = delete;

    user_address address() const { return address_; }

private:
    user_address address_;
};

} // namespace sim
