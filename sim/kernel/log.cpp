// platform/print.h: the kernel log and BUG.
#include "sim/kernel/log.h"

#include "platform/print.h"
#include "sim/kernel/scheduler.h"

#include <cctype>

// Walks back until it meets one line end more than `count`. For "a\nb\nc\n" and 2 it stops behind
// the first line end and gives "b\nc\n"; a shorter log is given whole. The view points into the
// log, so the next append may invalidate it.
std::string_view sim::KernelLog::last_lines(size_t count) const
{
    size_t start = text_.size();
    for (size_t line_ends = 0; start > 0; start--) {
        if (text_[start - 1] == '\n' && ++line_ends > count)
            break;
    }
    return std::string_view(text_).substr(start);
}

int printk(const char* format, ...)
{
    // Drops a level such as "<3>". The tests stop at the first mismatch, so a shorter format is
    // not read past its end.
    if (format[0] == '<' && std::isdigit(format[1]) && format[2] == '>')
        format += 3;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    int length = vmk_Vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);

    sim::KernelLock lock;
    sim::KernelLog::instance().append(text);
    return length;
}

void kernel_bug(const char* file, int line, const char* function)
{
    sim::Scheduler::instance().stop(sim::Outcome::Bug,
                                    "BUG in " + std::string(function) + " at " + file + ":" + std::to_string(line));
}
