// qxrun: a server with the controller module in it, driven one command a line from a script or standard input.
#include "tools/qxrun/session.h"

#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <unistd.h>

// Checks the options, chooses where the commands come from and which board is built, then feeds
// one Session line by line. Options that do not fit together, a folder that cannot be made or a
// script that cannot be read end it with code 2 before a machine exists. A failed line ends a
// script, while on standard input the next line is still read. The result is 1 if a script's line
// or the final switching off failed, else 0.
int main(int argc, char** argv)
{
    CLI::App app{"A server with the controller module, driven one command a line. `help` lists the commands."};
    std::string board = "sata";
    std::filesystem::path folder;
    u64 seed = 0;
    bool threads = false;
    std::filesystem::path script;
    app.add_option("--board", board, "the server's board")
        ->check(CLI::IsMember({"sata", "sata+cache", "sas", "sas+cache"}));
    app.add_option("--dir", folder, "the folder of the drive images, DIR/NAME.img; without it they are in memory");
    app.add_option("--seed", seed, "chooses how the kernel's contexts interleave; 0 switches only where one blocks");
    app.add_flag("--threads", threads, "run the kernel's contexts on threads of their own");
    bool shared_line = false;
    app.add_flag("--shared-line", shared_line,
                 "the SAS boards' adapter offers no MSI-X: it interrupts on the line that every PCI function shares");
    std::string subsystem = "0045";
    // The option is kept for its count(), which tells an id given on the command line from the
    // default that `subsystem` holds.
    const CLI::Option* variant =
        app.add_option("--sas-subsystem", subsystem, "the SAS board's variant: its adapter's PCI subsystem id, in hex")
            ->check(CLI::IsMember({"0045", "0047"}));
    app.add_option("SCRIPT", script, "the commands; without it they come from standard input")
        ->check(CLI::ExistingFile);
    CLI11_PARSE(app, argc, argv);
    if (shared_line && board != "sas" && board != "sas+cache") {
        std::cerr << "qxrun: --shared-line is a SAS board's; give --board sas or sas+cache with it\n";
        return 2;
    }
    if (variant->count() != 0 && board != "sas" && board != "sas+cache") {
        std::cerr << "qxrun: --sas-subsystem is a SAS board's; give --board sas or sas+cache with it\n";
        return 2;
    }

    std::error_code error;
    // create_directories also answers false for a folder that exists, so that case is tested
    // first.
    if (!folder.empty() && !std::filesystem::is_directory(folder) &&
        !std::filesystem::create_directories(folder, error)) {
        std::cerr << "qxrun: cannot make the folder " << folder.string() << ": " << error.message() << "\n";
        return 2;
    }

    std::ifstream file;
    if (!script.empty()) {
        file.open(script);
        if (!file) {
            std::cerr << "qxrun: cannot read " << script.string() << "\n";
            return 2;
        }
    }
    std::istream& in = script.empty() ? std::cin : file;
    const bool prompts = script.empty() && isatty(STDIN_FILENO);

    // The last branch stands for `sata` alone, since the check on --board lets no fifth word
    // through.
    const sim::Board chosen = board == "sata+cache"  ? sim::Board::SataCache
                              : board == "sas"       ? sim::Board::Sas
                              : board == "sas+cache" ? sim::Board::SasCache
                                                     : sim::Board::Sata;
    // The subsystem id is read in base 16: 0047 becomes 71.
    qxrun::Session session({.board = chosen,
                            .backend = threads ? sim::Backend::Threads : sim::Backend::Fibers,
                            .seed = seed,
                            .shared_line = shared_line,
                            .sas_subsystem = static_cast<u16>(std::stoul(subsystem, nullptr, 16)),
                            .image_folder = folder,
                            .terminal = isatty(STDOUT_FILENO) == 1},
                           std::cout);
    bool failed = false;
    for (std::string line;;) {
        if (prompts)
            std::cout << "qxrun> " << std::flush;
        if (!std::getline(in, line))
            break;
        // Only a script stops here; a mistyped line at the prompt has shown its error and leaves
        // the session usable.
        if (!session.run_line(line) && !script.empty()) {
            failed = true;
            break;
        }
    }
    if (prompts)
        std::cout << '\n';
    // Reached after a failed line too, so the machine is switched off either way.
    if (!session.finish())
        failed = true;
    return failed ? 1 : 0;
}
