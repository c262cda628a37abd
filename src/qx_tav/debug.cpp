// The host driver's debug lines and memory dumps.
#include "qx_tav/debug.h"

#include "util/bits.h"
#include "wire/endian.h"

namespace {

constexpr u32 DEBUG_LINE_SIZE = 256;
constexpr u32 DUMP_LIMIT = 256;
constexpr u32 DUMP_LINE_BYTES = 16;

void dump_bytes(const u8* bytes, u32 length)
{
    for (u32 done = 1; done <= length; done++) {
        printk("%02hx ", bytes[done - 1]);
        if (done % DUMP_LINE_BYTES == 0)
            printk("\n");
        else if (done % (DUMP_LINE_BYTES / 2) == 0)
            printk(" ");
    }
}

void dump_words(const u8* bytes, u32 length)
{
    for (u32 at = 0; at < length; at += sizeof(u32)) {
        printk("%08x ", view_as<le<u32>>(bytes + at).get());
        if ((at + sizeof(u32)) % DUMP_LINE_BYTES == 0)
            printk("\n    ");
    }
}

} // namespace

void QxDebugPrint(u32 level, const char* format, ...)
{
    char text[DEBUG_LINE_SIZE];
    va_list arguments;
    va_start(arguments, format);
    const int length = vmk_Vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);

    if (length >= static_cast<int>(sizeof(text)))
        printk("debug buffer too long %d\n", length);
    else if (level == 0)
        printk("%s: %s\n", __func__, text);
}

void qxtav_bug(int line, const char* function)
{
    constexpr char SOURCE[] = "qx_tav";
    printk("BUG: failure at %s:%d/%s()! (%s)\n", SOURCE, line, function, "inside vmklinux");
    kernel_bug(SOURCE, line, function);
}

void debug_dump_memory_dwords(const char* label, const void* data, u32 length)
{
    length = min(length, DUMP_LIMIT);
    if (length % sizeof(u32) != 0) {
        printk("%s: (%u [%#0x] bytes)\n", label, length, length);
        dump_bytes(static_cast<const u8*>(data), length);
    } else {
        printk("%s: (%u [%#0x] bytes)\n    ", label, length, length);
        dump_words(static_cast<const u8*>(data), length);
    }
    if (length % DUMP_LINE_BYTES != 0)
        printk("\n");
}
