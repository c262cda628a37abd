// The module loader, on the dynamic linker.
#include "sim/kernel/module.h"

#include "platform/module.h"

#include <dlfcn.h>

namespace sim {

ModuleImage ModuleImage::beside_program(const std::string& file_name)
{
    // Goes by the program's own location, so the current directory does not matter.
    return {.path = std::filesystem::read_symlink("/proc/self/exe").replace_filename(file_name)};
}

Module::Module(const ModuleImage& image)
{
    // For a null path dlopen gives the program itself, which is what ModuleImage::linked() asks
    // for.
    const char* path = image.path.empty() ? nullptr : image.path.c_str();
    // RTLD_NOLOAD loads nothing, but a handle that it finds counts as one more reference, which
    // has to be given back before the throw.
    if (void* still_there = path ? dlopen(path, RTLD_NOW | RTLD_NOLOAD) : nullptr) {
        dlclose(still_there);
        throw std::runtime_error(image.path.string() + " is still in memory, so its globals would not be fresh");
    }
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle_)
        throw std::runtime_error(dlerror());

    for (const auto& [name, value] : image.parameters) {
        int* parameter = find_parameter(name);
        if (!parameter) {
            // The destructor does not run when a constructor throws, so the handle is closed here.
            dlclose(handle_);
            throw std::runtime_error("the module has no parameter " + name);
        }
        *parameter = value;
    }
}

Module::~Module()
{
    dlclose(handle_);
}

int Module::init() const
{
    return reinterpret_cast<decltype(&init_module)>(entry("init_module"))();
}

void Module::cleanup() const
{
    reinterpret_cast<decltype(&cleanup_module)>(entry("cleanup_module"))();
}

std::optional<int> Module::parameter(const std::string& name) const
{
    const int* value = find_parameter(name);
    return value ? std::optional(*value) : std::nullopt;
}

void* Module::symbol(const std::string& name) const
{
    return dlsym(handle_, name.c_str());
}

int* Module::find_parameter(const std::string& name) const
{
    // A parameter is an exported object that points to the module's variable: "heap_max" is looked
    // up as "module_parameter_heap_max". Writing through the pointer changes the variable itself.
    const auto* parameter = static_cast<const module_parameter*>(symbol("module_parameter_" + name));
    return parameter ? parameter->value : nullptr;
}

void* Module::entry(const std::string& name) const
{
    void* function = symbol(name);
    // Without this test, init() and cleanup() would call a null pointer.
    if (!function)
        throw std::runtime_error("the module has no " + name);
    return function;
}

} // namespace sim
