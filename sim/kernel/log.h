// The kernel log of one boot.
#pragma once

#include "sim/kernel/service.h"

#include <string_view>

namespace sim {

class KernelLog : public Service<KernelLog> {
public:
    void append(std::string_view text) { text_ += text; }

    const std::string& text() const { return text_; }
    std::string_view last_lines(size_t count) const;

private:
    std::string text_;
};

} // namespace sim
