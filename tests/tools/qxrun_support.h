// Running qxrun as a person or a script would, and looking at what it printed and how it ended.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace test {

struct QxrunRun {
    std::string output; // standard output and standard error, as they came
    int status = -1;    // the exit status

    std::vector<std::string> lines() const;
};

// A folder of its own for each test, removed at the end.
class QxrunFolder {
public:
    QxrunFolder();
    ~QxrunFolder();
    QxrunFolder(const QxrunFolder&) = delete;
    QxrunFolder& operator=(const QxrunFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Runs the qxrun beside this program with `arguments`, from the folder, with `input` as its standard input.
    QxrunRun run(const std::vector<std::string>& arguments, const std::string& input = "") const;
    // Runs the qxrun beside this program at a terminal, where a person types `input` and then ends it.
    QxrunRun run_at_terminal(const std::string& input) const;
    // Writes `text` as a script and runs it.
    QxrunRun run_script(const std::string& text, const std::vector<std::string>& options = {}) const;

private:
    std::filesystem::path path_;
};

// One answer of a command: its lines without their two blanks, and its closing line.
struct QxrunAnswer {
    std::vector<std::string> lines;
    std::string closing;
};

// One answer a command, in the order of the script's commands.
std::vector<QxrunAnswer> answers_of(const QxrunRun& run);
// The value of `key=` in a closing line; empty without one.
std::string field_of(const std::string& closing, const std::string& key);
// Script lines that put drive dB of 70,000 blocks into each bay B, with `words` after each (e.g. "sas").
std::string insert_drives(std::initializer_list<unsigned> bays, const std::string& words = "");

namespace qxrun_detail {

inline std::string quoted(const std::string& word)
{
    std::string text = "'";
    for (char c : word)
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

inline void write_file(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace qxrun_detail

// Bytes as qxrun takes and shows them: two lower-case hex digits each, without blanks.
inline std::string hex_of(const std::string& bytes)
{
    constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes)
        text += {DIGITS[byte >> 4], DIGITS[byte & 15]};
    return text;
}

inline std::vector<std::string> QxrunRun::lines() const
{
    std::vector<std::string> all;
    std::string line;
    for (char c : output) {
        if (c != '\n') {
            line += c;
            continue;
        }
        all.push_back(line);
        line.clear();
    }
    if (!line.empty())
        all.push_back(line);
    return all;
}

inline std::vector<QxrunAnswer> answers_of(const QxrunRun& run)
{
    std::vector<QxrunAnswer> answers(1);
    for (const std::string& line : run.lines()) {
        if (line.starts_with("  ")) {
            answers.back().lines.push_back(line.substr(2));
            continue;
        }
        answers.back().closing = line;
        answers.emplace_back();
    }
    answers.pop_back();
    return answers;
}

inline std::string field_of(const std::string& closing, const std::string& key)
{
    const size_t start = closing.find(" " + key + "=");
    if (start == std::string::npos)
        return "";
    const size_t value = start + key.size() + 2;
    return closing.substr(value, closing.find(' ', value) - value);
}

inline std::string insert_drives(std::initializer_list<unsigned> bays, const std::string& words)
{
    std::string lines;
    for (unsigned bay : bays)
        lines += "insert " + std::to_string(bay) + " d" + std::to_string(bay) + " blocks=70000" +
                 (words.empty() ? "" : " " + words) + "\n";
    return lines;
}

inline QxrunFolder::QxrunFolder()
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    std::ranges::replace(name, '/', '_');
    path_ = std::filesystem::temp_directory_path() / ("qxrun-" + std::to_string(getpid()) + "-" + name);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

inline QxrunFolder::~QxrunFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

inline QxrunRun QxrunFolder::run(const std::vector<std::string>& arguments, const std::string& input) const
{
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qxrun";
    qxrun_detail::write_file(path_ / "input", input);
    std::string command = "cd " + qxrun_detail::quoted(path_) + " && " + qxrun_detail::quoted(program);
    for (const std::string& argument : arguments)
        command += " " + qxrun_detail::quoted(argument);
    command += " <input 2>&1";

    QxrunRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    std::array<char, 4096> piece{};
    while (size_t length = fread(piece.data(), 1, piece.size(), pipe))
        run.output.append(piece.data(), length);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

inline QxrunRun QxrunFolder::run_at_terminal(const std::string& input) const
{
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qxrun";
    QxrunRun run;
    // A terminal as it comes, but without echo, so that only what qxrun writes comes back.
    termios settings{};
    int terminal = -1;
    int other_end = -1;
    if (openpty(&terminal, &other_end, nullptr, nullptr, nullptr) != 0)
        return run;
    const int got = tcgetattr(other_end, &settings);
    close(terminal);
    close(other_end);
    if (got != 0)
        return run;
    settings.c_lflag &= ~tcflag_t{ECHO};
    const pid_t child = forkpty(&terminal, nullptr, &settings, nullptr);
    if (child < 0)
        return run;
    if (child == 0) {
        if (chdir(path_.c_str()) == 0)
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::string typed = input + "\x04"; // the end of input, as a terminal has it
    if (write(terminal, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
        return run;
    std::array<char, 4096> piece{};
    for (ssize_t length; (length = read(terminal, piece.data(), piece.size())) > 0;)
        run.output.append(piece.data(), static_cast<size_t>(length));
    close(terminal);
    int status = 0;
    waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::erase(run.output, '\r');
    return run;
}

inline QxrunRun QxrunFolder::run_script(const std::string& text, const std::vector<std::string>& options) const
{
    qxrun_detail::write_file(path_ / "script", text);
    std::vector<std::string> arguments = options;
    arguments.emplace_back("script");
    return run(arguments);
}

} // namespace test
