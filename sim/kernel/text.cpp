// The kernel's formatter and string helpers. The formatter reads each conversion itself, because "%p" differs from the
// C library's and because a conversion that a kernel does not have must not reach that library.
#include "platform/print.h"
#include "platform/string.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Filled by read_conversion in the order of the format, which is also the order in which starred
// widths and precisions take their arguments.
struct Conversion {
    std::string flags;
    int width = 0;
    int precision = -1; // negative: none
    int bits = 32;      // of an integer argument
    char kind = 0;
};

// Good for one run, which uses up its own copy of the arguments. The text is counted in full even
// where it is cut, so the caller can tell how much room it would have needed.
class Formatter {
public:
    Formatter(char* buffer, size_t size, const char* format, va_list arguments)
        : buffer_(buffer), size_(size), next_(format)
    {
        va_copy(arguments_, arguments);
    }
    ~Formatter() { va_end(arguments_); }

    int run()
    {
        while (*next_) {
            if (skip('%'))
                convert(read_conversion());
            else
                put(*next_++);
        }
        // With a size of 8, a text of 12 characters gets its terminator at index 7 and the answer
        // is 12. With a size of 0 nothing is written.
        if (size_ > 0)
            buffer_[std::min(length_, size_ - 1)] = '\0';
        return static_cast<int>(length_);
    }

private:
    // Moves on only when the character matches.
    bool skip(char wanted) { return *next_ == wanted && next_++; }

    int read_number()
    {
        if (skip('*'))
            return va_arg(arguments_, int);
        int number = 0;
        // No digits give 0, so a bare point means a precision of 0 and not none.
        while (std::isdigit(static_cast<unsigned char>(*next_)))
            number = number * 10 + (*next_++ - '0');
        return number;
    }

    Conversion read_conversion()
    {
        Conversion conversion;
        // The test for the end is needed because strchr also finds the terminator of its own
        // string.
        while (*next_ && std::strchr("-+ #0", *next_))
            conversion.flags += *next_++;
        conversion.width = read_number();
        if (skip('.'))
            conversion.precision = read_number();
        // One h gives 16 bits and two give 8; any of the other letters gives 64.
        while (*next_ && std::strchr("hlLzjt", *next_))
            conversion.bits = *next_++ == 'h' ? conversion.bits / 2 : 64;
        // At the end of the format the position stays put, so that run stops there; convert then
        // prints only the percent sign.
        if (*next_)
            conversion.kind = *next_++;
        return conversion;
    }

    void convert(Conversion conversion)
    {
        switch (conversion.kind) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            return put_integer(conversion, read_integer(conversion));
        case 'p':
            // Without a width, 0x1000 is shown as 0000000000001000, with no prefix. With one, the
            // pointer is printed as plain hexadecimal of that width.
            if (conversion.width == 0)
                conversion = {.flags = "0", .width = 16};
            conversion.kind = 'x';
            return put_integer(conversion, reinterpret_cast<uintptr_t>(va_arg(arguments_, void*)));
        case 'c':
            return put_library(conversion, "*c", va_arg(arguments_, int));
        case 's':
            return put_text(conversion, va_arg(arguments_, const char*));
        case '%':
            return put('%');
        // An unknown conversion is echoed without its flags and width, and takes no argument for
        // its value.
        default:
            put('%');
            if (conversion.kind)
                put(conversion.kind);
        }
    }

    u64 read_integer(const Conversion& conversion)
    {
        if (conversion.bits == 64)
            return va_arg(arguments_, u64);
        // Shifting up and down again cuts the value to its size and extends its sign: 0xFF with 8
        // bits gives -1 for d and 255 for u. The lower bound of 8 keeps a surplus h from narrowing
        // it further.
        const int spare_bits = 64 - std::max(conversion.bits, 8);
        const u64 at_top = u64{va_arg(arguments_, u32)} << spare_bits;
        const bool is_signed = conversion.kind == 'd' || conversion.kind == 'i';
        return is_signed ? static_cast<s64>(at_top) >> spare_bits : at_top >> spare_bits;
    }

    // Everything goes out as a 64-bit value: "%5x" becomes "%*.*llx" with 5 and -1, and the
    // library takes a negative precision as none.
    void put_integer(const Conversion& conversion, u64 value)
    {
        put_library(conversion, std::string("*.*ll") + conversion.kind, conversion.precision, value);
    }

    // With a precision, the text need not be terminated.
    void put_text(const Conversion& conversion, const char* text)
    {
        text = text ? text : "(null)";
        // The copy supplies the terminator that the library needs, and strnlen reads no further
        // than the precision.
        std::string shown(text, conversion.precision < 0 ? std::strlen(text) : strnlen(text, conversion.precision));
        put_library(conversion, "*s", shown.c_str());
    }

    template <typename... Values>
    void put_library(const Conversion& conversion, const std::string& tail, Values... values)
    {
        const std::string format = "%" + conversion.flags + tail;
        // Once the buffer is full the library only counts. With size 8 and 5 characters written,
        // "abcdef" has room 3: "ab" and a terminator are stored, and the length becomes 11.
        const size_t room = length_ < size_ ? size_ - length_ : 0;
        length_ += std::snprintf(room ? buffer_ + length_ : nullptr, room, format.c_str(), conversion.width, values...);
    }

    void put(char character)
    {
        // This may fill the very last byte, which run then overwrites with the terminator.
        if (length_ < size_)
            buffer_[length_] = character;
        length_++;
    }

    char* const buffer_;
    const size_t size_;
    const char* next_;
    va_list arguments_;
    size_t length_ = 0; // of the whole text, also where it is cut
};

} // namespace

int vmk_Vsnprintf(char* buffer, size_t size, const char* format, va_list arguments)
{
    return Formatter(buffer, size, format, arguments).run();
}

int vmk_Snprintf(char* buffer, size_t size, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int length = vmk_Vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    return length;
}

size_t vmk_Strlen(const char* text)
{
    return std::strlen(text);
}

size_t vmk_Strnlen(const char* text, size_t limit)
{
    return strnlen(text, limit);
}

int vmk_Strcmp(const char* left, const char* right)
{
    return std::strcmp(left, right);
}

int vmk_Strncmp(const char* left, const char* right, size_t limit)
{
    return std::strncmp(left, right, limit);
}

int vmk_Strncasecmp(const char* left, const char* right, size_t limit)
{
    return strncasecmp(left, right, limit);
}

// Pads with zeros up to the limit, but leaves the copy without a terminator when the text has
// limit or more characters.
char* vmk_Strncpy(char* to, const char* from, size_t limit)
{
    return std::strncpy(to, from, limit);
}
