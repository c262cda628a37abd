// The words of a qxrun command line, and the few kinds of value they carry.
//
// Numbers are decimal, HEX is bytes written without blanks. A word that cannot be read is refused with what to do.
#pragma once

#include "platform/types.h"

#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qxrun {

// A command that cannot be carried out. The reason says what went wrong and what to do, and `lines` may say more.
struct Refusal : std::runtime_error {
    explicit Refusal(const std::string& reason, std::vector<std::string> details = {})
        : std::runtime_error(reason), lines(std::move(details))
    {
    }
    std::vector<std::string> lines;
};

// One line without its comment: the command, then its words, which are plain, `key=value` or a bare flag.
struct CommandLine {
    std::string command;
    std::vector<std::string> words;
    std::string rest; // what follows the command, as it stands
};

// A `#` at the start of a word begins a comment. An empty command means that there is nothing to do.
CommandLine split_line(std::string_view text);

// The words of a command, taken in turn. `finish` refuses what nobody took.
class Words {
public:
    Words(const CommandLine& line, std::string usage);

    std::string next(std::string_view what);
    bool has_next() const { return place_ < plain_.size(); }
    // The value of `key=value`, if given.
    const std::string* option(const std::string& key);
    bool flag(const std::string& name);
    void finish() const;

    [[noreturn]] void refuse(const std::string& reason) const;

private:
    std::string usage_;
    std::vector<std::string> plain_;
    size_t place_ = 0;
    std::map<std::string, std::string> options_;
    std::set<std::string> taken_; // options that a command asked for
};

u64 read_number(std::string_view word, std::string_view what, u64 largest);
std::vector<u8> read_hex(std::string_view word, std::string_view what);
// Numbers from 0 to `largest` with commas between them, none twice: `0,1,2`.
std::vector<u8> read_list(std::string_view word, std::string_view what, u8 largest);
std::string hex(std::span<const u8> bytes);

} // namespace qxrun
