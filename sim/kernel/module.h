// A kernel module in memory. One from a file has fresh globals at each load.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace sim {

// Where a module comes from: a file, or the program itself, when that links the module's objects.
struct ModuleImage {
    // The file of that name beside the running program.
    static ModuleImage beside_program(const std::string& file_name = "qxtav.so");
    static ModuleImage linked() { return {}; }

    std::filesystem::path path;
    std::map<std::string, int> parameters; // to set at load
};

class Module {
public:
    // Throws std::runtime_error when the image cannot be loaded or lacks one of the parameters.
    explicit Module(const ModuleImage& image);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // From a context.
    int init() const;
    void cleanup() const;

    std::optional<int> parameter(const std::string& name) const;
    // An exported symbol, or null: what a debugger could look at.
    void* symbol(const std::string& name) const;

private:
    int* find_parameter(const std::string& name) const;
    void* entry(const std::string& name) const;

    void* handle_;
};

} // namespace sim
