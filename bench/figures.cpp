/*
 * Judges a finished benchmark run: it compares measured rates with rates of other rows from the
 * same run, and the machine's own figures with fixed limits, and prints both tables. The two
 * constant tables say what is required, and print_table walks them, looking each name up in the
 * maps of Measured. The small helpers turn a lookup into cell text, and a name without a result
 * becomes a word instead of a number. Nothing here measures or changes the results, so the maps
 * must be filled before the call.
 */
#include "bench/figures.h"

#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <vector>

namespace bench {
namespace {

enum class Rate {
    Items,
    Bytes,
};

// Both names are keys into the maps of Measured and must match the registered benchmark names
// exactly; a name that matches nothing reads as not run and makes the whole table fail. One row
// may appear several times with different yardsticks.
struct Ratio {
    const char* row;
    const char* yardstick;
    Rate rate;
    double at_least;
};

// The rates that the volume rows and the module's XOR must reach, against rows of the same run.
const std::vector<Ratio> RATIOS = {
    {"read_4k/raid0", "pread_4k", Rate::Items, 1.0},
    {"read_4k/raid1", "pread_4k", Rate::Items, 1.0},
    {"read_4k/raid5", "pread_4k", Rate::Items, 1.0},
    {"write_4k/raid5", "pread_4k", Rate::Items, 0.25},
    {"read_128k/raid0", "memcpy_128k", Rate::Bytes, 0.7},
    {"write_stripe/raid5", "memcpy_128k", Rate::Bytes, 0.35},
    {"write_stripe/raid5_engine", "memcpy_128k", Rate::Bytes, 0.35},
    {"write_4k/raid5_cached", "pread_4k", Rate::Items, 0.5},
    {"write_4k/raid5_cached", "write_4k/raid5", Rate::Items, 5.0},
    {"read_4k/raid5_cached", "read_4k/raid5", Rate::Items, 1.0},
    {"write_stripe/raid5_cached", "memcpy_128k", Rate::Bytes, 0.5},
    {"rebuild/raid5", "memcpy_128k", Rate::Bytes, 0.15},
    {"rebuild/raid5_engine", "memcpy_128k", Rate::Bytes, 0.15},
    {"xor", "isal_xor", Rate::Bytes, 0.9},
    {"read_4k/deep", "read_4k/raid0", Rate::Items, 0.7},
    {"read_4k/large", "read_4k/raid0", Rate::Items, 0.7},
    {"read_4k/raid0_null", "pread_4k", Rate::Items, 2.0},
    {"read_4k/raid5_null", "pread_4k", Rate::Items, 2.0},
    {"write_4k/raid5_null", "pread_4k", Rate::Items, 0.6},
};

struct Aim {
    const char* figure;
    const char* unit;
    double at_most;
};

// What keeps the tests quick: a start, an idle hour of firmware time, and what a machine holds beside its drives.
const std::vector<Aim> AIMS = {
    {"machine/start", "s", 0.1},
    {"machine/idle_hour", "s", 1.0},
    {"machine/memory", "MiB", 200},
};

std::string fixed(double value, int digits)
{
    std::ostringstream text;
    text << std::fixed << std::setprecision(digits) << value;
    return text.str();
}

std::string rate_text(double rate, Rate kind)
{
    // Items at 512300 per second give "512 k/s", and bytes at 8.25e9 per second give "8.25 GB/s";
    // the units are decimal, not powers of two.
    return kind == Rate::Items ? fixed(rate / 1e3, 0) + " k/s" : fixed(rate / 1e9, 2) + " GB/s";
}

const std::map<std::string, double>& rates(const Measured& measured, Rate kind)
{
    return kind == Rate::Items ? measured.items_per_second : measured.bytes_per_second;
}

// A row's own rate, or the reason that it has none.
std::string rate_or_reason(const Measured& measured, const std::string& row, Rate kind, double& rate)
{
    // An error wins over a rate, so a row that has both counts as failed. On either early return
    // the caller's rate keeps its old value, which print_table relies on.
    if (measured.errors.contains(row))
        return "failed";
    const auto& all = rates(measured, kind);
    auto found = all.find(row);
    if (found == all.end())
        return "not run";
    rate = found->second;
    return rate_text(rate, kind);
}

// What one command of the row took, for the rows that count commands.
std::string nanoseconds_per_command(const Measured& measured, const std::string& row)
{
    const auto found = measured.items_per_second.find(row);
    if (measured.errors.contains(row) || found == measured.items_per_second.end() || found->second <= 0)
        return "-";
    // The inverse of throughput, not the latency of one command: 500000 items per second give 2000
    // ns even when many commands are in flight.
    return fixed(1e9 / found->second, 0) + " ns";
}

// Cells padded to the widths, a negative one to the left.
void line(std::ostream& out, const std::vector<std::string>& cells, const std::vector<int>& widths)
{
    // Needs at least as many widths as cells. A width is a minimum, so a longer cell is not cut
    // but pushes the rest of its line along.
    for (size_t index = 0; index < cells.size(); index++) {
        const int width = widths[index];
        out << (width < 0 ? std::left : std::right) << std::setw(std::abs(width)) << cells[index] << "  ";
    }
    // setw lasts for one output only, but the alignment stays on the stream, so it is put back to
    // right for whoever writes next.
    out << std::right << "\n";
}

const std::vector<int> RATIO_WIDTHS = {-26, 12, 11, -14, 12, 6, 8, -5};
const std::vector<int> AIM_WIDTHS = {-26, 12, 16, -5};

} // namespace

bool print_table(const Measured& measured, std::ostream& out)
{
    bool all_pass = true;
    out << "\n";
    line(out, {"row", "measured", "per command", "yardstick", "", "ratio", "required", ""}, RATIO_WIDTHS);
    for (const Ratio& ratio : RATIOS) {
        double rate = 0;
        double base = 0;
        const std::string own = rate_or_reason(measured, ratio.row, ratio.rate, rate);
        const std::string other = rate_or_reason(measured, ratio.yardstick, ratio.rate, base);
        std::string verdict = "short";
        std::string times = "-";
        // Both rates start at 0 and stay there for a failed or missing row, so this one test
        // covers those cases and also prevents a division by zero; the verdict then remains short.
        if (rate > 0 && base > 0) {
            times = fixed(rate / base, 2);
            // The unrounded ratio decides: 0.699 against 0.7 prints as 0.70 and is still short.
            if (rate / base >= ratio.at_least)
                verdict = "pass";
        }
        // A short row does not end the loop, so the full table is printed whatever the result.
        all_pass = all_pass && verdict == "pass";
        line(out,
             {ratio.row, own, nanoseconds_per_command(measured, ratio.row), ratio.yardstick, other, times,
              fixed(ratio.at_least, 2), verdict},
             RATIO_WIDTHS);
    }
    out << "\n";
    line(out, {"figure", "measured", "aim", ""}, AIM_WIDTHS);
    for (const Aim& aim : AIMS) {
        const auto found = measured.counters.find(aim.figure);
        std::string value = measured.errors.contains(aim.figure) ? "failed" : "not run";
        std::string verdict = "short";
        if (found != measured.counters.end()) {
            value = fixed(found->second, 3) + " " + aim.unit;
            if (found->second <= aim.at_most)
                verdict = "pass";
        }
        all_pass = all_pass && verdict == "pass";
        line(out, {aim.figure, value, "at most " + fixed(aim.at_most, 1) + " " + aim.unit, verdict}, AIM_WIDTHS);
    }
    u32 without = 0;
    for (const auto& [row, count] : measured.heap_allocations) {
        if (count == 0) {
            without++;
            continue;
        }
        all_pass = false;
        out << row << ": " << count << " allocations from the host heap during a pass\n";
    }
    // The sentence needs at least one counted row, and a zero count in every one of them; an empty
    // map prints nothing.
    if (without != 0 && without == measured.heap_allocations.size())
        out << "No allocation from the host heap during the I/O of any volume row.\n";
    for (const auto& [row, error] : measured.errors)
        out << row << ": " << error << "\n";
    return all_pass;
}

} // namespace bench
