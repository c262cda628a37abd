# How code that runs inside the kernel is compiled and linked.

# Without -fno-gnu-unique a module could not be unloaded, and would keep its globals over a power cut.
add_library(kernel_code INTERFACE)
target_compile_options(kernel_code INTERFACE
    -fPIC -fno-plt -fno-exceptions -fno-rtti -fno-threadsafe-statics -fvisibility=hidden)
# Clang never makes a symbol unique, and has no switch for it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(kernel_code INTERFACE -fno-gnu-unique)
endif()

function(add_kernel_module name)
    add_library(${name} MODULE ${ARGN})
    set_target_properties(${name} PROPERTIES PREFIX "")
    target_link_libraries(${name} PRIVATE kernel_code)
    target_link_options(${name} PRIVATE -Wl,--as-needed)
endfunction()

# A program that holds the stand-in kernel, and offers its services to the modules it loads.
function(add_machine_program name)
    add_executable(${name} ${ARGN})
    set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
    target_link_libraries(${name} PRIVATE sim)
    add_dependencies(${name} qxtav)
endfunction()
