// Reading the words of a command line.
#include "tools/qxrun/words.h"

#include <algorithm>
#include <charconv>

namespace qxrun {
namespace {

constexpr std::string_view BLANKS = " \t\r\n";

std::string_view trim(std::string_view text)
{
    const size_t first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

CommandLine split_line(std::string_view text)
{
    for (size_t place = text.find('#'); place != std::string_view::npos; place = text.find('#', place + 1)) {
        if (place == 0 || BLANKS.find(text[place - 1]) != std::string_view::npos) {
            text = text.substr(0, place);
            break;
        }
    }
    text = trim(text);
    CommandLine line;
    const size_t end = std::min(text.find_first_of(BLANKS), text.size());
    line.command = text.substr(0, end);
    line.rest = trim(text.substr(end));
    for (std::string_view left = line.rest; !left.empty(); left = trim(left)) {
        const size_t word_end = std::min(left.find_first_of(BLANKS), left.size());
        line.words.emplace_back(left.substr(0, word_end));
        left = left.substr(word_end);
    }
    return line;
}

Words::Words(const CommandLine& line, std::string usage) : usage_(std::move(usage))
{
    for (const std::string& word : line.words) {
        const size_t equals = word.find('=');
        if (equals == std::string::npos) {
            plain_.push_back(word);
            continue;
        }
        const std::string key = word.substr(0, equals);
        if (!options_.try_emplace(key, word.substr(equals + 1)).second)
            refuse(key + "= is given twice");
    }
}

std::string Words::next(std::string_view what)
{
    if (!has_next())
        refuse(std::string(what) + " is missing");
    return plain_[place_++];
}

const std::string* Words::option(const std::string& key)
{
    auto found = options_.find(key);
    if (found == options_.end())
        return nullptr;
    taken_.insert(key);
    return &found->second;
}

bool Words::flag(const std::string& name)
{
    auto found = std::find(plain_.begin() + static_cast<std::ptrdiff_t>(place_), plain_.end(), name);
    if (found == plain_.end())
        return false;
    plain_.erase(found);
    return true;
}

void Words::finish() const
{
    if (has_next())
        refuse("`" + plain_[place_] + "` is not understood here");
    for (const auto& [key, value] : options_) {
        if (!taken_.contains(key))
            refuse("there is no option " + key + "= here");
    }
}

void Words::refuse(const std::string& reason) const
{
    throw Refusal(reason + "; the command is `" + usage_ + "`");
}

u64 read_number(std::string_view word, std::string_view what, u64 largest)
{
    u64 value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, 10);
    if (word.empty() || error != std::errc() || end != word.data() + word.size() || value > largest)
        throw Refusal(std::string(what) + " must be a decimal number from 0 to " + std::to_string(largest) + ", not `" +
                      std::string(word) + "`");
    return value;
}

std::vector<u8> read_hex(std::string_view word, std::string_view what)
{
    std::vector<u8> bytes;
    for (size_t i = 0; i + 1 < word.size(); i += 2) {
        const int high = hex_digit(word[i]);
        const int low = hex_digit(word[i + 1]);
        if (high < 0 || low < 0)
            break;
        bytes.push_back(static_cast<u8>(high << 4 | low));
    }
    if (bytes.size() * 2 != word.size())
        throw Refusal(std::string(what) + " must be bytes in hex, two digits each and no blanks, not `" +
                      std::string(word) + "`");
    return bytes;
}

std::vector<u8> read_list(std::string_view word, std::string_view what, u8 largest)
{
    std::vector<u8> numbers;
    for (;;) {
        const size_t comma = std::min(word.find(','), word.size());
        const std::string_view one = word.substr(0, comma);
        if (one.empty())
            throw Refusal(std::string(what) + " is numbers with commas between them, such as `0,1,2`");
        const auto number = static_cast<u8>(read_number(one, what, largest));
        if (std::ranges::find(numbers, number) != numbers.end())
            throw Refusal(std::string(what) + " names " + std::to_string(number) + " twice");
        numbers.push_back(number);
        if (comma == word.size())
            return numbers;
        word = word.substr(comma + 1);
    }
}

std::string hex(std::span<const u8> bytes)
{
    constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (u8 byte : bytes) {
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 15];
    }
    return text;
}

} // namespace qxrun
