/*
 * Empties the serial output buffer, runs the work and empties the buffer again, so that only the
 * work's own text is returned.
 */
#include "tests/support/inside/printed.h"

#include "log/serial_output.h"
#include "os/section.h"

namespace test {
namespace {

std::string take_unread()
{
    section_guard guard;
    std::string text;
    char piece[80];
    // A length of zero ends the loop; text longer than 80 bytes is gathered over several passes.
    while (u32 length = sob_consume_message(SOB_READER_HOST, piece, sizeof(piece)))
        text.append(piece, length);
    std::erase(text, '\r');
    return text;
}

} // namespace

std::string printed_by(const std::function<void()>& work)
{
    take_unread();
    work();
    return take_unread();
}

} // namespace test
