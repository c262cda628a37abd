/*
 * Finds and runs outside programs for tests, and provides their hex input and a folder that lasts
 * as long as its object. Finding and running both add the same two administrator folders to the
 * search path, so that run_tool can start what find_program found there.
 */
#include "tests/support/programs.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/wait.h>

namespace test {

std::optional<std::filesystem::path> find_program(const std::string& name)
{
    const char* search = std::getenv("PATH");
    std::string folders = search != nullptr ? search : "";
    // Programs for the administrator may be left off an ordinary user's search path.
    folders += ":/usr/sbin:/sbin";
    std::istringstream list(folders);
    for (std::string folder; std::getline(list, folder, ':');) {
        if (folder.empty())
            continue;
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        // With an error code to fill, a folder that cannot be read counts as a miss and does not
        // throw.
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error))
            return candidate;
    }
    return std::nullopt;
}

ToolRun run_tool(const std::string& command_line)
{
    ToolRun run;
    // The assignment binds to the first command of a pipeline and the redirection to the last, so
    // a single command gets both.
    const std::string with_errors = "PATH=\"$PATH:/usr/sbin:/sbin\" " + command_line + " 2>&1";
    FILE* pipe = popen(with_errors.c_str(), "r");
    if (pipe == nullptr)
        return run;
    std::array<char, 4096> chunk{};
    for (size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;)
        run.output.append(chunk.data(), got);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

void write_hex_file(const std::filesystem::path& path, std::span<const u8> bytes)
{
    std::ofstream out(path);
    constexpr char DIGITS[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); i++) {
        out << DIGITS[bytes[i] >> 4] << DIGITS[bytes[i] & 0xF];
        // Twenty bytes make a line of 16 and a line of 4, both ended.
        out << ((i % 16 == 15 || i + 1 == bytes.size()) ? '\n' : ' ');
    }
}

ScratchFolder::ScratchFolder()
{
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("qxtav-tools-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder()
{
    // A destructor must not throw, so a failed removal is ignored.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace test
