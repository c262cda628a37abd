// What the firmware prints, for tests that call it directly.
#pragma once

#include <functional>
#include <string>

namespace test {

// From a context: runs `work`, and returns the text that it added to the serial output buffer, with plain line ends.
std::string printed_by(const std::function<void()>& work);

} // namespace test
