// Programs that we did not write, run on what the controller answered, so that our reading of the standards is not
// the only one. A test whose program is missing is skipped with the reason; scripts/setup installs them.
#pragma once

#include "platform/types.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace test {

struct ToolRun {
    int status = -1;    // the exit status; -1 when it did not end normally
    std::string output; // standard output and error together
};

// The path of the program on the search path, or nothing.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Runs the command line through the shell.
ToolRun run_tool(const std::string& command_line);

// Bytes as the sg3 programs read them with --inhex: pairs of hex digits, sixteen to a line.
void write_hex_file(const std::filesystem::path& path, std::span<const u8> bytes);

// A folder of its own under the system's temporary folder, removed with the record.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace test

// Skips the test unless the program is there.
#define REQUIRE_PROGRAM(name)                                                                                          \
    do {                                                                                                               \
        if (!test::find_program(name))                                                                                 \
            GTEST_SKIP() << (name) << " is not installed; scripts/setup installs it";                                  \
    } while (false)
