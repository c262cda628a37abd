// What a module offers to the kernel's loader.
#pragma once

// Everything else in a module is hidden from the kernel.
#define MODULE_EXPORT __attribute__((visibility("default")))

struct module_parameter {
    int* value;
    const char* description;
};

// Makes an int a load parameter, which the loader may set before init_module runs. The loader itself reads
// `heap_max` to size the module's heap.
#define MODULE_PARAMETER(name, description)                                                                            \
    extern "C" MODULE_EXPORT const module_parameter module_parameter_##name = {&(name), description}

extern "C" {
MODULE_EXPORT int init_module();
MODULE_EXPORT void cleanup_module();
}
