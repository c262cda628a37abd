// qxtorture: plays the stories of a range of seeds, each on a machine of its own, and says which seeds failed and why.
// Each seed runs in a process of its own, so that one that brings its process down costs only itself.
#include "tools/qxtorture/torture.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What a seed's process hands back, one line a record.
void write_report(const torture::SeedReport& report, std::FILE* out)
{
    // The report is put together in memory and written in one go. The first word of a line says
    // what the record is, and read_report takes the lines apart by the same words.
    std::ostringstream text;
    text << "board " << torture::board_name(report.board) << "\n";
    text << (report.passed ? "passed" : "failed") << "\n";
    // The count stands before the kind because a kind may contain blanks: three of "cut in a save"
    // become "fault 3 cut in a save".
    for (const auto& [kind, count] : report.faults)
        text << "fault " << count << " " << kind << "\n";
    for (const std::string& line : report.story)
        text << "story " << line << "\n";
    // A failure may run over several lines, and each gets a prefix of its own, since a bare second
    // line would match no record. An empty failure writes none.
    std::istringstream failure(report.failure);
    for (std::string line; std::getline(failure, line);)
        text << "failure " << line << "\n";
    const std::string bytes = text.str();
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    // The child leaves through std::_Exit, which does not flush stdio buffers, so without this the
    // report could be lost.
    std::fflush(out);
}

// Rebuilds the report from the child's temporary file, then lets the wait status overrule it.
// `board` stands in for a child that died before it wrote its board record.
torture::SeedReport read_report(u64 seed, sim::Board board, std::FILE* in, int status)
{
    torture::SeedReport report;
    report.seed = seed;
    report.board = board;
    // Parent and child share one file offset across the fork, so it stands where the child stopped
    // writing. Without the rewind the parent would read nothing.
    std::rewind(in);
    std::string text;
    char piece[4096];
    for (size_t got; (got = std::fread(piece, 1, sizeof(piece), in)) > 0;)
        text.append(piece, got);
    std::istringstream lines(text);
    std::string line;
    // Set by the "passed" or "failed" record. A child that ended before writing it cannot count as
    // passed, whatever its exit status.
    bool ended = false;
    while (std::getline(lines, line)) {
        if (line.starts_with("board ")) {
            report.board = torture::board_named(line.substr(6)).value_or(sim::Board::Sata);
        } else if (line == "passed" || line == "failed") {
            ended = true;
            report.passed = line == "passed";
        } else if (line.starts_with("fault ")) {
            // The number is read first, then the blanks are skipped and the rest of the line is
            // the kind: "3 cut in a save" gives 3 and "cut in a save".
            std::istringstream fields(line.substr(6));
            u64 count = 0;
            fields >> count;
            std::string kind;
            std::getline(fields >> std::ws, kind);
            report.faults[kind] += count;
        } else if (line.starts_with("story ")) {
            report.story.push_back(line.substr(6));
        } else if (line.starts_with("failure ")) {
            report.failure += line.substr(8) + "\n";
        }
    }
    // Even a report that says "passed" is turned into a failure when the process died of a signal
    // or left with a status other than 0. The reason is added after any failure text already read.
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        report.passed = false;
        // A sanitizer that reports ends the process with a status of its own.
        if (WIFSIGNALED(status))
            report.failure += "its process died of signal " + std::to_string(WTERMSIG(status));
        else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            report.failure += "its process ended with status " + std::to_string(WEXITSTATUS(status));
        else
            report.failure += "its process ended without a report";
    }
    return report;
}

// How a seed's story is headed: a story on the board with the cache adapter says so.
std::string heading(const torture::SeedReport& report)
{
    // Only the plain board goes unnamed: "seed 7 failed; its story:" against "seed 7 failed on
    // sas+cache; its story:".
    const std::string on =
        report.board == sim::Board::Sata ? "" : std::string(" on ") + torture::board_name(report.board);
    return "seed " + std::to_string(report.seed) + (report.passed ? " passed" : " failed") + on + "; its story:\n";
}

// A seed being played. The parent opens `report` before the fork, so that both processes hold it,
// and finish_one closes it once the child has been waited for.
struct Child {
    u64 seed;
    pid_t pid;
    std::FILE* report;
};

} // namespace

// Forks a process a seed, at most `jobs` at a time, and adds up what they report. Once the options
// are parsed, it returns 0 when every seed passed, 1 when some failed, and 2 when the seeds or
// kinds are refused or a file or process cannot be had.
int main(int argc, char** argv)
{
    CLI::App app{"Plays one story of faults a seed against a machine with a volume, and checks every read."};
    std::string seeds = "1-100";
    unsigned jobs = 1;
    std::string board;
    bool threads = false;
    bool quiet = false;
    app.add_option("--seeds", seeds, "FIRST-LAST, or one seed N")->required();
    app.add_option("--jobs", jobs, "seeds played at once")->check(CLI::Range(1u, 64u));
    app.add_option("--board", board, "the server's board for every seed; without it, each seed draws its own")
        ->check(CLI::IsMember({"sata", "sata+cache", "sas", "sas+cache"}));
    app.add_flag("--threads", threads, "run the kernel's contexts on threads of their own");
    app.add_flag("--quiet", quiet, "tell only of failures and the summary");
    bool whole_logs = false;
    bool stories = false;
    app.add_flag("--stories", stories, "show the story of every seed, also of those that pass");
    app.add_flag("--whole-logs", whole_logs, "show the whole kernel log and console of a failed seed");
    std::string without;
    std::string with;
    app.add_option("--without", without,
                   "kinds of event left out: pulls,insertions,unreadable,hangs,adapter-errors,configuration,restarts,"
                   "cuts,old-contents,beyond-redundancy,early-cuts,cache-adapter,sas-adapter");
    app.add_option("--with", with, "kinds of event put in: rebuild,operator,repair,scan,parity-init");
    CLI11_PARSE(app, argc, argv);

    u64 first = 0;
    u64 last = 0;
    {
        const size_t dash = seeds.find('-');
        try {
            // Without a dash substr takes the whole text, and "7" plays seed 7 alone. Text without
            // a number, or one too large, makes stoull throw, and so does "-5", whose first part
            // is empty.
            first = std::stoull(seeds.substr(0, dash));
            last = dash == std::string::npos ? first : std::stoull(seeds.substr(dash + 1));
        } catch (const std::exception&) {
            std::cerr << "qxtorture: --seeds is FIRST-LAST, as 1-1000\n";
            return 2;
        }
        // The loop over the seeds stops only on meeting `last`, so a range that runs backwards
        // must not reach it.
        if (last < first) {
            std::cerr << "qxtorture: --seeds FIRST-LAST needs FIRST <= LAST\n";
            return 2;
        }
    }
    torture::Options options;
    // The check on --board admits only names that board_named knows, so the fallback is not
    // reached. With no board set, board_of draws one from the seed.
    if (!board.empty())
        options.board = torture::board_named(board).value_or(sim::Board::Sata);
    else
        options.board.reset();
    options.backend = threads ? sim::Backend::Threads : sim::Backend::Fibers;
    options.whole_logs = whole_logs;
    // Each name points at its switch in `options`, so `options` must stay in place while the map
    // is used. Both lists look names up here, so either may name any kind.
    std::map<std::string, bool*> switches = {
        {"pulls", &options.kinds.pulls},
        {"insertions", &options.kinds.insertions},
        {"unreadable", &options.kinds.unreadable_blocks},
        {"hangs", &options.kinds.hung_commands},
        {"adapter-errors", &options.kinds.adapter_errors},
        {"configuration", &options.kinds.configuration_changes},
        {"restarts", &options.kinds.restarts},
        {"cuts", &options.kinds.power_cuts},
        {"old-contents", &options.kinds.old_contents},
        {"beyond-redundancy", &options.kinds.beyond_redundancy},
        {"early-cuts", &options.kinds.early_cuts},
        {"cache-adapter", &options.kinds.cache_adapter},
        {"sas-adapter", &options.kinds.sas_adapter},
        {"rebuild", &options.kinds.rebuild},
        {"operator", &options.kinds.operator_commands},
        {"repair", &options.kinds.repair},
        {"scan", &options.kinds.scan},
        {"parity-init", &options.kinds.parity_init},
    };
    // --without is applied first, so a kind named in both lists ends up on. An empty list yields
    // no names, but an empty name between two commas is refused as unknown.
    for (const auto& [list, value] : {std::pair{without, false}, std::pair{with, true}}) {
        std::istringstream names(list);
        for (std::string name; std::getline(names, name, ',');) {
            const auto found = switches.find(name);
            if (found == switches.end()) {
                std::cerr << "qxtorture: there is no kind " << name << "\n";
                return 2;
            }
            *found->second = value;
        }
    }

    std::map<std::string, u64> faults;
    u64 passed = 0;
    u64 failed = 0;
    u64 on_cache_board = 0;
    u64 with_cache_adapter = 0;
    u64 with_sas_adapter = 0;
    std::deque<Child> running;
    // Takes the oldest child, not the first to end, so results come out in the order of the seeds.
    // A slow seed therefore holds up those after it. `running` must not be empty.
    auto finish_one = [&] {
        Child child = running.front();
        running.pop_front();
        int status = 0;
        // The file is read only after the child has ended, when the report is as complete as it
        // will get.
        waitpid(child.pid, &status, 0);
        const torture::SeedReport report =
            read_report(child.seed, torture::board_of(child.seed, options), child.report, status);
        std::fclose(child.report);
        on_cache_board += report.board == sim::Board::SataCache ? 1 : 0; // the boards a seed draws by itself
        with_cache_adapter += sim::has_cache_adapter(report.board) ? 1 : 0;
        with_sas_adapter += sim::has_sas_adapter(report.board) ? 1 : 0;
        for (const auto& [kind, count] : report.faults)
            faults[kind] += count;
        if (report.passed) {
            passed++;
            if (stories)
                std::cout << heading(report) << torture::story_text(report);
            return;
        }
        failed++;
        std::cout << heading(report) << torture::story_text(report);
        std::cout << "  FAILED: " << report.failure;
        if (!report.failure.ends_with('\n'))
            std::cout << "\n";
        // A seed draws the same board again by itself, unless --board made it play another.
        const bool drawn = report.board == torture::board_of(report.seed, {.board = std::nullopt});
        // For seed 42 with a board it would not draw itself, this prints "--seeds 42-42 --board
        // sas".
        std::cout << "  replay: qxtorture --seeds " << report.seed << "-" << report.seed
                  << (drawn ? "" : std::string(" --board ") + torture::board_name(report.board)) << "\n"
                  << std::flush;
    };
    // The end is tested at the bottom, before the increment: with `last` at the largest u64, a
    // test of seed <= last would never fail.
    for (u64 seed = first;; seed++) {
        // `jobs` is at least 1 by its check, so there is a child to wait for whenever this holds.
        if (running.size() >= jobs)
            finish_one();
        std::FILE* report = std::tmpfile();
        if (!report) {
            std::cerr << "qxtorture: cannot make a temporary file\n";
            return 2;
        }
        // Text still buffered at the fork would be copied into the child and could be printed
        // twice.
        std::cout << std::flush;
        const pid_t pid = fork();
        if (pid < 0) {
            std::cerr << "qxtorture: cannot start a process\n";
            return 2;
        }
        if (pid == 0) {
            write_report(torture::run_seed(seed, options), report);
            // Ends the child without running destructors of statics or exit handlers inherited
            // from the parent, and keeps it from going on with the parent's loop.
            std::_Exit(0);
        }
        running.push_back({seed, pid, report});
        // Progress goes to stderr, apart from the results. It counts seeds from `first`, so
        // 501-2500 reports at seeds 1500 and 2500.
        if (!quiet && (seed - first + 1) % 1000 == 0)
            std::cerr << "qxtorture: " << seed - first + 1 << " seeds begun\n";
        if (seed == last)
            break;
    }
    while (!running.empty())
        finish_one();

    std::cout << "faults injected:";
    // Looking up a kind that never came adds it with 0, so the summary names every kind in a fixed
    // order, also those that did not occur.
    for (const std::string& kind : torture::fault_names())
        std::cout << " " << kind << " " << faults[kind] << ";";
    if (with_cache_adapter > 0) {
        for (const std::string& kind : torture::cache_adapter_fault_names())
            std::cout << " " << kind << " " << faults[kind] << ";";
    }
    if (with_sas_adapter > 0) {
        for (const std::string& kind : torture::sas_adapter_fault_names())
            std::cout << " " << kind << " " << faults[kind] << ";";
    }
    // These two counts are in none of the lists of names printed above, so they are told here.
    if (with_cache_adapter > 0)
        std::cout << "\nforgiven: " << faults[torture::unready_cuts_name()]
                  << " cuts lost the cache's lines while the backup power was not ready, with "
                  << faults[torture::forgiven_blocks_name()] << " blocks written since the cache was last drained";
    std::cout << "\n" << passed << " seeds passed, " << failed << " failed";
    // Counts passed and failed seeds alike.
    if (on_cache_board > 0)
        std::cout << "; " << on_cache_board << " of them on " << torture::board_name(sim::Board::SataCache);
    std::cout << "\n";
    return failed == 0 ? 0 : 1;
}
