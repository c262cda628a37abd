// One family of kernel services. The functions of platform/ carry no kernel argument, so they find their state here.
#pragma once

#include <string>
#include <vector>

namespace sim {

// What a module still held after its unload, one line a thing.
using Leftovers = std::vector<std::string>;

template <typename Self>
class Service {
public:
    static Self& instance() { return *static_cast<Self*>(instance_); }

    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

protected:
    Service() { instance_ = this; }
    ~Service() { instance_ = nullptr; }

private:
    static inline Service* instance_;
};

} // namespace sim
