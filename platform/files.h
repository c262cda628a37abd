// How programs reach a driver: character devices and proc files.
#pragma once

#include "platform/user.h"

// An open character device.
struct device_file {
    u32 major;
};

struct file_operations {
    int (*ioctl)(device_file* file, u32 command, user_address argument);
    int (*compat_ioctl)(device_file* file, u32 command, user_address argument); // from a 32-bit program
    int (*open)(device_file* file);
    int (*release)(device_file* file);
};

struct proc_dir_entry {
    void* data;
    // Builds the text in `page`, which holds PAGE_SIZE bytes, and answers with up to `count` bytes from `*start`.
    int (*read_proc)(char* page, char** start, u32 offset, int count, bool* eof, void* data);
    int (*write_proc)(user_address text, size_t count, void* data);
};

extern "C" {
int register_chrdev(const char* name, const file_operations* operations); // the major number, or an error
void unregister_chrdev(u32 major);

// Paths are below the proc directory of drivers. Removing what is not there does nothing.
proc_dir_entry* proc_mkdir(const char* name);
proc_dir_entry* create_proc_entry(const char* name, u32 mode, proc_dir_entry* directory);
void remove_proc_entry(const char* path);
}
