// The commands of qxrun. Each reads its words, does its work on the machine from outside, as the server's programs
// would, and gives its answer.
#include "tools/qxrun/session.h"

#include "sim/kernel/host_buffer.h"
#include "sim/kernel/scheduler.h"
#include "sim/kernel/scsi.h"
#include "sim/kernel/user_memory.h"
#include "sim/machine/cache_nvram.h"
#include "sim/machine/management.h"
#include "sim/machine/stored_configuration.h"
#include "sim/machine/volume_io.h"
#include "tools/qxrun/words.h"
#include "wire/adapter_ioctl.h"
#include "wire/adapter_passthrough.h"
#include "wire/ata.h"
#include "wire/cache_adapter.h"
#include "wire/cache_metadata.h"
#include "wire/mpi.h"
#include "wire/nvram.h"
#include "wire/ris.h"
#include "wire/scsi.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>

namespace qxrun {
namespace {

// Carries out qxrun's commands on a simulated server. Session::run_line splits a line, finds its
// first word in the table of commands(), and calls the function there with a Place, which refers
// to the session's lasting state, and the Words left to read. Work inside the machine goes through
// Machine::run, whose outcome check() turns into a Refusal when it did not end well. A function
// returns an Answer or throws, and run_line prints either. What must happen later is kept in
// Later: transfer() counts host commands down, scheduler events wait for virtual time, and on()
// plays what waits for the power-up.
constexpr u64 LARGEST_BLOCKS = u64{1} << 48;
// 1 MiB, the bound for both in= and out= of `scsi`. The buffer is allocated from what the line
// says, so the bound also limits what a mistyped number can ask for.
constexpr u32 LARGEST_SCSI_TRANSFER = 1 << 20;
// 65535 bytes, the bound of `passthru` without pieces=. With pieces= the larger
// LARGEST_BIG_PASSTHRU takes its place.
constexpr u32 LARGEST_PASSTHRU = 0xFFFF;
constexpr u64 LARGEST_WAIT = 100ull * 365 * 24 * 3600; // seconds; a century of virtual time

// What a command that went well has to show. run_line prints the lines first, each indented, and
// then the fields behind `ok` as key=value, in the order in which they were added.
struct Answer {
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::string>> fields;

    void add(std::string key, std::string value) { fields.emplace_back(std::move(key), std::move(value)); }
};

// Made anew for each line, with references into the Session, so that a change through it outlives
// the command. What a command leaves for later may hold the machine or Later's own entries, but
// not the Place itself, which is gone once the line is done.
struct Place {
    sim::Machine& machine;
    // How many characters of the kernel log were shown already; `log` begins behind them.
    size_t& log_shown;
    size_t& serial_shown; // of the serial output of this boot
    // Host commands still to be seen before the power is cut, or 0 when no such cut waits. `cut
    // done N` sets it and transfer() counts it down, across as many `read` and `write` lines as it
    // takes.
    u64& cut_at_command;
    std::ostream& out;
    bool terminal; // progress is shown
    Later& later;
};

// Splits at each newline. A newline at the very end adds no empty line, but one in the middle
// does: "a\n\nb\n" gives "a", "" and "b". The min keeps the step past a missing last newline
// inside the text, so the loop ends.
std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> lines;
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        lines.emplace_back(text.substr(0, end));
        text = text.substr(std::min(end + 1, text.size()));
    }
    return lines;
}

// A run that did not come back is an error, and the machine says what became of it. After a bug or a fault nothing
// in it runs any more, so it is switched off.
void check(sim::Machine& machine, const sim::Outcome& outcome)
{
    switch (outcome.kind) {
    case sim::Outcome::Done:
        return;
    case sim::Outcome::PowerLost:
        throw Refusal("power lost");
    case sim::Outcome::Lockup:
        // Unlike a bug or a fault, a lockup or a deadlock leaves the machine on: its state can
        // still be looked at, and the user ends it with `off`. The report's lines go with the
        // Refusal and are printed above the error.
        throw Refusal("the controller locked up: " + outcome.reason +
                          "; `proc` still reaches its console, and `off` switches the machine off",
                      lines_of(outcome.report));
    case sim::Outcome::Deadlock:
        throw Refusal("the machine hangs: " + outcome.reason + "; `off` switches it off", lines_of(outcome.report));
    case sim::Outcome::Bug:
        // The power goes before the throw, so that the next command already finds the machine off,
        // as the message says.
        machine.cut();
        throw Refusal("the module stopped at a BUG: " + outcome.reason + "; the machine is off, `log` shows why",
                      lines_of(outcome.report));
    case sim::Outcome::Fault:
        machine.cut();
        throw Refusal("the module broke a rule of the kernel: " + outcome.reason +
                          "; the machine is off, `log` shows why",
                      lines_of(outcome.report));
    }
}

// Takes the error as the kernel returns it, negative, which is why the keys are negated. A number
// that is not in the table keeps its value: -999 becomes `error (-999)`.
std::string error_name(int error)
{
    static const std::map<int, std::string> NAMES = {
        {-ERR_PERM, "EPERM"},   {-ERR_NOENT, "ENOENT"}, {-ERR_IO, "EIO"},       {-ERR_AGAIN, "EAGAIN"},
        {-ERR_NOMEM, "ENOMEM"}, {-ERR_FAULT, "EFAULT"}, {-ERR_BUSY, "EBUSY"},   {-ERR_NODEV, "ENODEV"},
        {-ERR_INVAL, "EINVAL"}, {-ERR_NOTTY, "ENOTTY"}, {-ERR_NOSYS, "ENOSYS"}, {-ERR_NOIOCTLCMD, "ENOIOCTLCMD"},
    };
    const auto found = NAMES.find(error);
    return (found == NAMES.end() ? "error" : found->second) + " (" + std::to_string(error) + ")";
}

// Takes the same negative number as error_name and turns the sign for the cases. The text is the
// second half of a refusal, after the error's name, so it says what the user can do next.
std::string advice_for(int error)
{
    switch (-error) {
    case ERR_NOENT:
        return "the controller is not there; `on` loads the module";
    case ERR_AGAIN:
    case ERR_NOMEM:
    case ERR_BUSY:
        return "the controller is busy; try again";
    case ERR_INVAL:
        return "check the direction and the sizes of the data";
    default:
        return "see `log`";
    }
}

// The bound is that of the type, so the cast loses nothing. Whether the machine has such a bay is
// not decided here but by the machine or by drive_in.
u32 bay_of(Words& words)
{
    return static_cast<u32>(read_number(words.next("BAY"), "BAY", UINT32_MAX));
}

// The bytes of a fixed or descriptor sense record that the drive or the controller filled in.
std::span<const u8> sense_of(std::span<const u8> buffer)
{
    if (buffer.size() < SENSE_HEADER_SIZE)
        return {};
    // The mask takes the response code out of the first byte, whose top bit has another meaning. A
    // code outside the range from fixed to deferred descriptor sense means that nothing was filled
    // in, and the result is empty.
    const u8 format = buffer[0] & SENSE_RESPONSE_MASK;
    if (format < SENSE_FIXED || format > SENSE_DESCRIPTOR_DEFERRED)
        return {};
    // In both formats this byte counts what follows the header. The usual fixed record says 10
    // after a header of 8 bytes, so 18 bytes are shown. The min holds a larger claim to the
    // buffer's end.
    const u8 additional = buffer[offsetof(fixed_sense_data, additional_length)];
    return buffer.first(std::min<size_t>(buffer.size(), SENSE_HEADER_SIZE + additional));
}

// What moved, when the residual says that less came than was asked.
std::span<const u8> transferred(std::span<const u8> data, u32 residual)
{
    // 512 bytes with a residual of 476 leave 36. A residual larger than the data gives an empty
    // span; without the min the unsigned subtraction would wrap.
    return data.first(data.size() - std::min<size_t>(residual, data.size()));
}

std::vector<u8> read_cdb(Words& words)
{
    std::vector<u8> cdb = read_hex(words.next("CDB"), "CDB");
    // Checked here for both `scsi` and `passthru`, so that neither has to deal with a CDB that is
    // empty or does not fit its field.
    if (cdb.empty() || cdb.size() > SCSI_CDB_SIZE)
        words.refuse("a CDB has 1 to 16 bytes");
    return cdb;
}

// ---- Drives ----

bool is_drive_name(const std::string& name)
{
    // The name becomes part of a file name, NAME.img in the image folder, so a slash or a leading
    // point is refused. The cast matters: isalnum is undefined for a negative char, which a byte
    // above 7F can be.
    return !name.empty() && name[0] != '.' && std::ranges::all_of(name, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
}

// A text that a drive reports of itself: printable, without blanks, and no longer than its field.
std::string read_text(Words& words, const std::string& key, size_t longest)
{
    const std::string* text = words.option(key);
    // Empty stands for an option that was not given. That is unambiguous because an option given
    // with an empty text is refused below.
    if (!text)
        return {};
    // A byte from 80 up fails whether char is signed or not: as a negative number it is not above
    // the blank, as a positive one it is not below 7F.
    if (text->empty() || text->size() > longest ||
        !std::ranges::all_of(*text, [](char c) { return c > ' ' && c < 0x7F; }))
        words.refuse(key + "= is 1 to " + std::to_string(longest) + " printable characters");
    return *text;
}

// Without the option the answer is `smallest`, so the caller's lower bound is its default as well.
// With smallest 512 and largest 4096 the sizes 512, 1024, 2048 and 4096 pass, while 3072 is
// refused for having two bits set.
u32 read_block_size(Words& words, const std::string& key, u32 smallest, u32 largest)
{
    const std::string* text = words.option(key);
    if (!text)
        return smallest;
    const u64 size = read_number(*text, key, largest);
    if (size < smallest || !std::has_single_bit(size))
        words.refuse(key + "= is a power of two from " + std::to_string(smallest) + " to " + std::to_string(largest));
    return static_cast<u32>(size);
}

// The words that read_identity takes. insert() looks through them to learn whether the line
// describes the drive at all, so a key that read_identity gains belongs here too, and in the
// refusal that names them.
constexpr std::array<const char*, 8> IDENTITY_KEYS = {"model", "fw",      "serial",   "rpm",
                                                      "ncq",   "logical", "physical", "cache"};

// What the drive says of itself in IDENTIFY DEVICE, and so what the controller reports of it.
sim::DiskIdentity read_identity(Words& words, bool solid_state)
{
    // Fields whose word is missing keep what DiskIdentity gives them, or stay empty in the case of
    // the texts. The lengths come from the IDENTIFY DEVICE record itself, so a text that passes
    // fits its field there.
    sim::DiskIdentity identity;
    identity.model = read_text(words, "model", sizeof(ata_identify_data::model));
    identity.firmware = read_text(words, "fw", sizeof(ata_identify_data::firmware_revision));
    identity.serial = read_text(words, "serial", sizeof(ata_identify_data::serial_number));
    if (const std::string* rpm = words.option("rpm")) {
        // `ssd` settles the rotation rate already, so a second statement about it is refused
        // rather than one of the two being preferred.
        if (solid_state)
            words.refuse("an ssd reports no rotation rate of its own; give ssd or rpm=");
        identity.rpm = static_cast<u16>(read_number(*rpm, "rpm", UINT16_MAX));
        if (!sim::is_reportable_rotation_rate(*identity.rpm))
            words.refuse("rpm= is 0 (not reported), 1 (not rotating) or 1025 to 65534 revolutions a minute");
    }
    if (const std::string* depth = words.option("ncq"))
        identity.queue_depth = static_cast<u32>(read_number(*depth, "ncq", ATA_QUEUE_DEPTH));
    // The logical size must be read first, since it is both the default and the lower bound of the
    // physical one. With logical=4096 the physical size may be 4096 to 65536, which is 16 times as
    // much.
    identity.logical_block = read_block_size(words, "logical", sim::BLOCK_SIZE, 4096);
    identity.physical_block = read_block_size(words, "physical", identity.logical_block, 16 * identity.logical_block);
    if (const std::string* cache = words.option("cache")) {
        if (*cache != "on" && *cache != "off")
            words.refuse("cache= is on or off, not `" + *cache + "`");
        // Set only when the word is there; otherwise the identity's own default decides about the
        // write cache.
        identity.write_cache_on = *cache == "on";
    }
    return identity;
}

// Reads and checks the whole line before it touches the machine, so a refusal leaves the bay as it
// was. What DiskOptions does not carry is set on the disk after it is in its bay.
Answer insert(Place& place, Words& words)
{
    const u32 bay = bay_of(words);
    const std::string name = words.next("NAME");
    if (!is_drive_name(name))
        words.refuse("a drive's NAME is letters, digits, '-', '_' and '.', and does not begin with '.'");
    sim::DiskOptions options;
    // Without blocks= the size stays at the default of DiskOptions, which the check against the
    // logical block size further down covers as well.
    if (const std::string* blocks = words.option("blocks")) {
        options.blocks = read_number(*blocks, "blocks", LARGEST_BLOCKS);
        if (options.blocks == 0)
            words.refuse("a drive has at least 1 block");
    }
    options.solid_state = words.flag("ssd");
    const bool sas = words.flag("sas");
    const bool enclosure = words.flag("sep");
    if (sas && enclosure)
        words.refuse("a drive is sas or sep, not both");
    const bool never_spins = words.flag("nospin");
    if (never_spins && !sas)
        words.refuse("nospin is a SAS drive's: give sas with it");
    const bool old_front = words.flag("old");
    if (old_front && !sas)
        words.refuse("old is a SAS drive's: give sas with it");
    // Kept optional so that a missing word leaves the disk's own time alone. The bound of 24 *
    // 3600 is one day, 86400 seconds.
    std::optional<u64> sanitize_seconds;
    if (const std::string* seconds = words.option("sanitize")) {
        if (!sas)
            words.refuse("sanitize= is a SAS drive's: give sas with it");
        sanitize_seconds = read_number(*seconds, "sanitize", 24 * 3600);
        if (*sanitize_seconds == 0)
            words.refuse("a sanitize takes at least 1 second: sanitize=1 or more");
    }
    options.interface = sas         ? sim::DiskInterface::Sas
                        : enclosure ? sim::DiskInterface::EnclosureProcessor
                                    : sim::DiskInterface::Sata;
    options.identity = read_identity(words, options.solid_state);
    // As with the sanitize time, no value means that the disk keeps its own latency. Zero is
    // refused, so a value that is present is from 1 to 60000.
    std::optional<u64> latency_ms;
    if (const std::string* latency = words.option("latency")) {
        latency_ms = read_number(*latency, "latency", 60'000);
        if (*latency_ms == 0)
            words.refuse("latency= is 1 to 60000 milliseconds a command");
    }
    const bool describes_itself =
        std::ranges::any_of(IDENTITY_KEYS, [&](const char* key) { return words.option(key); });
    words.finish();
    // The drive's size is counted in sim::BLOCK_SIZE and its logical block may be larger. With
    // blocks of 512 bytes and logical=4096, per_logical is 8, and a drive of blocks=7 would not
    // hold even one logical block.
    const u64 per_logical = options.identity.logical_block / sim::BLOCK_SIZE;
    if (options.blocks < per_logical)
        words.refuse("a drive has at least one logical block of " + std::to_string(options.identity.logical_block) +
                     " bytes: blocks=" + std::to_string(per_logical) + " or more");
    // A drive that the machine knows has its identity from its first insertion, so new words about
    // it are refused instead of being dropped silently. Putting it back by its name alone is
    // allowed.
    if (describes_itself && place.machine.knows(name))
        throw Refusal("drive " + name + " is known already, with what it says of itself; insert it without " +
                      "model=, fw=, serial=, rpm=, ncq=, logical=, physical= and cache=, or name a new one");
    sim::Disk& disk = place.machine.insert(bay, name, options);
    // The disk is part of a machine whose contexts may run on threads of their own (--threads), so
    // its fields are changed while the kernel lock is held. The same holds for the two blocks that
    // follow.
    if (old_front) {
        sim::KernelLock lock;
        disk.old_sas_front = true;
    }
    if (never_spins || sanitize_seconds) {
        sim::KernelLock lock;
        // Runs when either word was given. With sanitize= alone never_spins is false, and the
        // drive is set to spin up, like one without any word.
        disk.spins_up = !never_spins;
        if (sanitize_seconds)
            disk.sanitize_time = std::chrono::seconds(*sanitize_seconds);
    }
    if (latency_ms) {
        sim::KernelLock lock;
        disk.latency = std::chrono::milliseconds(*latency_ms);
    }
    return {};
}

// When a fault lands: as the host sees its Nth command of `read` and `write` from now through (`done N`), once
// SECONDS of virtual time have passed (`after SECONDS`), or now.
struct Trigger {
    // Zero means that no count was given. read_trigger sets at most one of the two fields and
    // refuses a zero for either, so both at zero can only mean now.
    u64 commands = 0;
    sim::Duration span{};

    bool now() const { return commands == 0 && span == sim::Duration{}; }
};

sim::Duration read_seconds(Words& words);

Trigger read_trigger(Words& words)
{
    Trigger trigger;
    // A line that ends after the fault's own words leaves the trigger as it is made, which is now.
    if (!words.has_next())
        return trigger;
    const std::string word = words.next("done or after");
    if (word == "done") {
        trigger.commands = read_number(words.next("N"), "N", UINT64_MAX / 2);
        if (trigger.commands == 0)
            words.refuse("N counts host commands from 1");
    } else if (word == "after") {
        trigger.span = read_seconds(words);
        // A zero span would look just like a trigger without one and land at once, so it is
        // refused with a hint at the shorter form.
        if (trigger.span == sim::Duration{})
            words.refuse("SECONDS counts from now; without `after` it happens now");
    } else {
        words.refuse("it happens now, at `done N` or `after SECONDS`, not at `" + word + "`");
    }
    return trigger;
}

// Carries out `land` as the trigger has it. Virtual time passes only while the machine is on, and a timed fault goes
// with the boot in which it was given.
void land_at(Place& place, const Trigger& trigger, std::function<void()> land)
{
    // A count waits in Later, whether the machine is on or off, since host commands can only come
    // once it runs. Several faults may wait side by side, each with a count of its own.
    if (trigger.commands != 0) {
        place.later.at_command.emplace_back(trigger.commands, std::move(land));
        return;
    }
    if (trigger.now()) {
        // Taken around the call, so `land` itself must not expect to be outside the lock.
        // command_seen calls it under the lock too.
        const sim::KernelLock lock;
        land();
        return;
    }
    if (!place.machine.is_on())
        throw Refusal("the machine is off, and SECONDS pass only while it runs; `on` switches it on");
    const sim::KernelLock lock;
    // Each event is held by pointer, so it stays where it is when the vector grows while it is
    // armed. An event that has fired stays in the list as well, until on() clears the list at the
    // next power-up.
    place.later.timed.push_back(std::make_unique<sim::Event>(sim::Scheduler::instance().clock(), std::move(land)));
    place.later.timed.back()->arm_after(trigger.span);
}

// As the host sees a command of `read` or `write` through: the faults that wait for it land.
void command_seen(Later& later)
{
    const sim::KernelLock lock;
    // What is due is moved out first and called only after the entries are erased. The loop thus
    // walks a list that no called function changes, and a fault that lands is gone from the list
    // by then.
    std::vector<std::function<void()>> due;
    for (auto& [left, land] : later.at_command) {
        // With counts of 1 and 3 waiting, this command brings them to 0 and 2: the first lands
        // now, the second two commands later. Those due at the same command land in the order in
        // which they were given.
        if (--left == 0)
            due.push_back(std::move(land));
    }
    std::erase_if(later.at_command, [](const auto& waiting) { return waiting.first == 0; });
    for (const std::function<void()>& land : due)
        land();
}

sim::Disk& drive_in(Place& place, u32 bay);

Answer pull(Place& place, Words& words)
{
    const u32 bay = bay_of(words);
    const Trigger trigger = read_trigger(words);
    words.finish();
    // Asked only for its refusal: even a pull that lands later must name a bay that holds a drive
    // now.
    drive_in(place, bay);
    sim::Machine& machine = place.machine;
    // A bay emptied by hand meanwhile has nothing left to pull.
    land_at(place, trigger, [&machine, bay] {
        if (machine.disk_in(bay))
            machine.pull(bay);
    });
    return {};
}

Answer spoil(Place& place, Words& words)
{
    const u32 bay = bay_of(words);
    const u64 block = read_number(words.next("LBA"), "LBA", LARGEST_BLOCKS);
    // One block when the line ends after LBA.
    const u64 count = words.has_next() ? read_number(words.next("COUNT"), "COUNT", LARGEST_BLOCKS) : 1;
    words.finish();
    sim::Disk* disk = place.machine.disk_in(bay);
    if (!disk)
        throw Refusal("bay " + std::to_string(bay) + " is empty; name one that holds a drive");
    // Both numbers are at most 2^48, so their sum cannot overflow. On a drive of 4096 blocks, LBA
    // 4095 with COUNT 1 is the last that passes.
    if (block + count > disk->blocks())
        throw Refusal("drive " + disk->name() + " has " + std::to_string(disk->blocks()) +
                      " blocks; name blocks within it");
    sim::KernelLock lock;
    disk->spoil(block, count);
    return {};
}

// For commands that cannot do without a drive. They call it after words.finish(), so a line with
// wrong words is refused for the words first, whatever the bay holds.
sim::Disk& drive_in(Place& place, u32 bay)
{
    sim::Disk* disk = place.machine.disk_in(bay);
    if (!disk)
        throw Refusal("bay " + std::to_string(bay) + " is empty; name one that holds a drive");
    return *disk;
}

// A flaw that shows once: the drive's next read of any of the blocks fails with a medium error, and the blocks read
// well after that.
Answer misread(Place& place, Words& words)
{
    const u32 bay = bay_of(words);
    const u64 block = read_number(words.next("LBA"), "LBA", LARGEST_BLOCKS);
    const u64 count = words.has_next() ? read_number(words.next("COUNT"), "COUNT", LARGEST_BLOCKS) : 1;
    if (count == 0)
        words.refuse("COUNT is at least one block");
    words.finish();
    sim::Disk& disk = drive_in(place, bay);
    if (block + count > disk.blocks())
        throw Refusal("drive " + disk.name() + " has " + std::to_string(disk.blocks()) +
                      " blocks; name blocks within it");
    sim::KernelLock lock;
    // One fault, for reads alone and for this range alone: writes and reads elsewhere pass by
    // without using it up.
    disk.fail_next(sim::DiskFault::MediumError, 1, sim::DiskOperation::Read, sim::BlockRange{block, count});
    return {};
}

// The Nth command from now, counted from 1; the next one without N.
u64 nth_of(Words& words)
{
    // Shares its counting with `hang`, where N is read by hand because `all` and `off` may stand
    // in its place.
    if (!words.has_next())
        return 1;
    const u64 nth = read_number(words.next("N"), "N", UINT64_MAX / 2);
    if (nth == 0)
        words.refuse("N counts the drive's commands from 1");
    return nth;
}

// The drive swallows one command, or, from `all` until `off`, every command that begins meanwhile.
Answer hang(Place& place, Words& words)
{
    const u32 bay = bay_of(words);
    // A missing word becomes "1", the next command, and so goes the same way as a number that was
    // typed.
    const std::string word = words.has_next() ? words.next("N, all or off") : "1";
    words.finish();
    // True for `off` as well: both words set the lasting state `hung`, one to true and one to
    // false, while a number asks for a single command.
    const bool for_good = word == "all" || word == "off";
    // Looks at the characters before read_number does, so that a misspelt word is answered with
    // all three forms and not just with the number's.
    if (!for_good && !std::ranges::all_of(word, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        words.refuse("after BAY comes N, all or off, not `" + word + "`");
    const u64 nth = for_good ? 0 : read_number(word, "N", UINT64_MAX / 2);
    if (!for_good && nth == 0)
        words.refuse("N counts the drive's commands from 1");
    sim::Disk& disk = drive_in(place, bay);
    sim::KernelLock lock;
    if (for_good)
        disk.hung = word == "all";
    else
        disk.fail_nth(nth, sim::DiskFault::Hang);
    return {};
}

// One byte exactly. It serves the ATA registers of `fail` and the function codes of `adapter`
// alike, so `what` names the word in the refusal.
u8 read_register(Words& words, const char* what)
{
    const std::vector<u8> value = read_hex(words.next(what), what);
    if (value.size() != 1)
        words.refuse(std::string(what) + " is one byte in hex, such as 51");
    return value[0];
}

Answer fail(Place& place, Words& words)
{
    const u32 bay = bay_of(words);
    const u8 status = read_register(words, "STATUS");
    const std::vector<u8> error = read_hex(words.next("ERROR"), "ERROR");
    const u64 nth = nth_of(words);
    words.finish();
    // What STATUS and ERROR mean depends on the drive, so the bay is looked at before the two are
    // judged. An empty bay is judged as a SATA drive's would be, and drive_in refuses it
    // afterwards.
    const sim::Disk* present = place.machine.disk_in(bay);
    if (present && present->interface() != sim::DiskInterface::Sata) {
        // A sense key is four bits and 0 reports no error, so 01 to 0f remain. One byte of ERROR
        // is the additional sense code alone; 4703 is code 47 with qualifier 03.
        if (status == 0 || status > SENSE_KEY_MASK || error.empty() || error.size() > 2)
            words.refuse("a SAS drive fails with a sense key, 01 to 0f, and an additional sense code, with its "
                         "qualifier as a second byte if it has one, such as 03 11 or 0b 4703");
    } else if (error.size() != 1) {
        words.refuse("ERROR is one byte in hex, such as 51");
    } else if (!(status & ATA_STATUS_ERROR) || (status & ATA_STATUS_BUSY)) {
        // 51 passes: its lowest bit is set and 80 is clear. 50 reports no error, and d1 says that
        // the drive is still busy, so neither would be a finished command that failed.
        words.refuse("a failing STATUS has its error bit (01) set and its busy bit (80) clear, such as 51");
    }
    sim::Disk& disk = drive_in(place, bay);
    sim::KernelLock lock;
    // For a SATA drive these are the two registers, for a SAS drive the sense key and its code.
    // error[0] exists in both cases, since an empty ERROR was refused above.
    disk.fail_nth(nth, sim::DiskFault::Reported,
                  {.status = status, .error = error[0], .qualifier = error.size() == 2 ? error[1] : u8{0}});
    return {};
}

// `digits` is a least width, not a limit: 0x35 with 4 digits gives 0035, and a larger value is
// shown whole. There is no 0x in front, unlike hex_word.
std::string hex_of_value(u64 value, int digits)
{
    std::ostringstream text;
    text << std::hex << std::setfill('0') << std::setw(digits) << value;
    return text.str();
}

// Virtual time since the machine was put together, in seconds to the millisecond: `12.345`.
std::string seconds_of(sim::Time time)
{
    // The cast drops what is below a millisecond. 12345 ms become 12.345 and 7 ms become 0.007;
    // without the fill the latter would read as 0.7 with blanks.
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time).count();
    std::ostringstream text;
    text << milliseconds / 1000 << '.' << std::setfill('0') << std::setw(3) << milliseconds % 1000;
    return text.str();
}

// One command as the drive received it: the ATA command with its features, count and LBA registers and FUA bit, or
// the SCSI opcode with its blocks; and when the drive began it.
std::string trace_line(const sim::Disk& disk, const sim::DiskCommand& command)
{
    // Any drive that is not SATA is shown as SCSI, an enclosure processor included, since those
    // have no ATA registers to show.
    if (disk.interface() != sim::DiskInterface::Sata)
        return "scsi opcode=" + hex_of_value(command.opcode, 2) + " lba=" + std::to_string(command.block) +
               " count=" + std::to_string(command.count) + " at=" + seconds_of(command.at);
    return "ata command=" + hex_of_value(command.opcode, 2) + " features=" + hex_of_value(command.features, 4) +
           " count=" + hex_of_value(command.sector_count, 4) + " lba=" + std::to_string(command.block) +
           " fua=" + (command.force_unit_access ? "1" : "0") + " at=" + seconds_of(command.at);
}

Answer trace(Place& place, Words& words)
{
    const u32 bay = bay_of(words);
    const std::string what = words.next("on, off or show");
    words.finish();
    if (what != "on" && what != "off" && what != "show")
        words.refuse("trace takes on, off or show, not `" + what + "`");
    sim::Disk& disk = drive_in(place, bay);
    sim::KernelLock lock;
    Answer answer;
    if (what == "on") {
        // A new recording starts empty, so commands left from an earlier one do not mix with it.
        disk.trace.clear();
        disk.tracing = true;
    } else if (what == "off") {
        // Only the recording stops. What was kept stays, so that `show` still finds it after
        // `off`.
        disk.tracing = false;
    } else {
        for (const sim::DiskCommand& command : disk.trace)
            answer.lines.push_back(trace_line(disk, command));
        // Emptied after it is shown, which makes the next `show` begin where this one ended.
        // Recording goes on or stays off as it was.
        disk.trace.clear();
    }
    return answer;
}

// ---- Power and time ----

Answer on(Place& place, Words& words)
{
    words.finish();
    // A machine that is on without the module is let through: `cache peek` and `cache poke` power
    // one up that way, and this command then loads the module into it.
    if (place.machine.is_on() && place.machine.kernel().module())
        throw Refusal("the machine is on already; `off` switches it off");
    // The module's serial buffer begins afresh with this load. If a refusal comes before the new
    // position is known, `serial` still shows the output from its beginning.
    place.serial_shown = 0;
    // Timed faults went with the boot in which they were given; a machine powered up without the module keeps them.
    if (!place.machine.is_on())
        place.later.timed.clear();
    try {
        // Faults given to the SAS adapter while the machine was off. The power comes up here as a
        // step of its own, because they must be in place before the module probes the adapter.
        if (!place.later.at_power_up.empty()) {
            if (!place.machine.is_on())
                place.machine.power_up();
            // Taken after the power-up, and released at the end of this block, before machine.on()
            // runs the module.
            sim::KernelLock lock;
            for (const auto& meet : place.later.at_power_up)
                meet(place.machine.sas());
            // Each is met at one power-up only.
            place.later.at_power_up.clear();
        }
        check(place.machine, place.machine.on());
    } catch (const std::runtime_error& failure) {
        // check() throws Refusals from inside this try, and they already say what happened, so
        // they go on unchanged. Any other runtime error means that the module could not be loaded
        // at all.
        if (dynamic_cast<const Refusal*>(&failure))
            throw;
        // Without this a failed load would leave the machine powered on with no module in it.
        place.machine.cut();
        throw Refusal(std::string("the module does not load: ") + failure.what() +
                      "; build it, and keep it beside qxrun");
    }
    // What the controller's serial console showed while it started: the module's memory is fresh at each load.
    const std::string text = place.machine.serial_output();
    // The whole text is shown by this command, so `serial` goes on behind it. Set before the
    // refusals below, which print the text as well.
    place.serial_shown = text.size();
    bool controller_up = false;
    {
        sim::KernelLock lock;
        // The host is the sign that the probe succeeded. A load that went through by itself says
        // nothing about the controller, which is why the outcome of on() is not enough.
        controller_up = place.machine.kernel().scsi().host() != nullptr;
    }
    // The module is loaded, but its probe failed: nothing serves the host until it is unloaded and loaded again.
    if (!controller_up && text.find("LOCKUP: code=") != std::string::npos)
        throw Refusal("the controller locked up while it started, and the module took it down again; `log` shows why, "
                      "and `off` unloads the module",
                      lines_of(text));
    // The machine stays on and the module loaded in this case and the one before, so `log` and
    // `off` work, while a second `on` is refused.
    if (!controller_up)
        throw Refusal("the controller did not come up; `log` shows why, and `off` unloads the module", lines_of(text));
    return {.lines = lines_of(text)};
}

Answer off(Place& place, Words& words)
{
    words.finish();
    if (!place.machine.is_on())
        throw Refusal("the machine is off already; `on` switches it on");
    // Unloading runs the module's own code, which can lock up or hang like any other run, so its
    // outcome is checked too.
    check(place.machine, place.machine.off());
    return {};
}

sim::Duration read_seconds(Words& words);

Answer cut(Place& place, Words& words)
{
    // Four forms share this command, told apart by the first word: none cuts now, `after` waits
    // for virtual time, `done` for host commands, and a number for drive writes.
    if (!words.has_next()) {
        words.finish();
        place.machine.cut();
        return {};
    }
    const std::string first = words.next("N");
    if (first == "after") {
        const sim::Duration span = read_seconds(words);
        bool dip = false;
        if (words.has_next()) {
            if (words.next("dip") != "dip")
                words.refuse("after SECONDS, only `dip` may follow");
            dip = true;
        }
        words.finish();
        // Judged only after the line's end was reached, so that a superfluous word is reported in
        // preference to the zero.
        if (span == sim::Duration{})
            words.refuse("SECONDS counts from now; `cut` alone cuts the power now");
        // Without a cache adapter there is nothing that a dip would spare, so the user is told to
        // choose another board instead of getting a plain cut.
        if (dip && !place.machine.has_cache_adapter())
            throw Refusal("this board has no cache adapter to ride out a dip; start qxrun with --board sata+cache");
        place.machine.cut_after(span, dip);
        return {};
    }
    if (first == "done") {
        const u64 commands = read_number(words.next("N"), "N", UINT64_MAX / 2);
        words.finish();
        if (commands == 0)
            words.refuse("N counts host commands from 1");
        // There is one such count, not a list as for faults: a second `cut done N` replaces the
        // first.
        place.cut_at_command = commands;
        return {};
    }
    const u64 writes = read_number(first, "N", UINT64_MAX / 2);
    words.finish();
    if (writes == 0)
        words.refuse("N counts drive writes from 1");
    // Handed to the machine, which counts the drives' writes itself. `done` is counted here in
    // transfer(), as it concerns what the host sees.
    place.machine.cut_during_write(writes);
    return {};
}

Answer brownout(Place& place, Words& words)
{
    words.finish();
    if (!place.machine.has_cache_adapter())
        throw Refusal("this board has no cache adapter to ride out a dip; cut the power with `cut`, or start qxrun "
                      "with --board sata+cache");
    place.machine.brown_out();
    return {};
}

// Seconds, with up to three decimals.
sim::Duration read_seconds(Words& words)
{
    // Split at the point and read as two whole numbers, so no floating point rounds the time.
    // "1.5" gives 1 and "5", which is filled to "500": 1500 ms. "2" gives 2 and "000".
    const std::string word = words.next("SECONDS");
    const size_t point = word.find('.');
    const std::string whole = word.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : word.substr(point + 1);
    // A fourth place is refused, not rounded away, and so is a point with nothing behind it.
    if (fraction.size() > 3 || (point != std::string::npos && fraction.empty()))
        words.refuse("SECONDS is decimal, with at most three places after the point");
    fraction.resize(3, '0');
    const u64 seconds = read_number(whole, "SECONDS", LARGEST_WAIT);
    const u64 milliseconds = read_number(fraction, "SECONDS", 999);
    return std::chrono::seconds(seconds) + std::chrono::milliseconds(milliseconds);
}

Answer wait(Place& place, Words& words)
{
    const sim::Duration span = read_seconds(words);
    words.finish();
    // The module works on while time passes, so a lockup, a fault or a timed power cut may end the
    // wait, and check() reports it.
    check(place.machine, place.machine.wait(span));
    return {};
}

// The wall clock in UTC: DATE is YYYY-MM-DD, TIME is HH:MM:SS.
u64 read_date_time(Words& words)
{
    const std::string date = words.next("DATE");
    const std::string time = words.next("TIME");
    unsigned year = 0;
    unsigned month = 0;
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    char end = 0;
    // The %c is there to fail: a character behind the day would make the count 4. The fixed length
    // of 10 refuses short forms such as 2024-1-1, which sscanf alone would take.
    if (date.size() != 10 || std::sscanf(date.c_str(), "%4u-%2u-%2u%c", &year, &month, &day, &end) != 3)
        words.refuse("DATE is YYYY-MM-DD, not `" + date + "`");
    if (time.size() != 8 || std::sscanf(time.c_str(), "%2u:%2u:%2u%c", &hour, &minute, &second, &end) != 3)
        words.refuse("TIME is HH:MM:SS, not `" + time + "`");
    const std::chrono::year_month_day calendar{std::chrono::year(static_cast<int>(year)), std::chrono::month(month),
                                               std::chrono::day(day)};
    // ok() knows the lengths of the months and the leap years, so 2023-02-29 is refused. Years
    // before 1970 would give a negative count, which the unsigned result cannot hold.
    if (!calendar.ok() || year < 1970)
        words.refuse("DATE is a day from 1970-01-01 on, not `" + date + "`");
    if (hour > 23 || minute > 59 || second > 59)
        words.refuse("TIME is from 00:00:00 to 23:59:59, not `" + time + "`");
    const auto days = std::chrono::sys_days(calendar).time_since_epoch();
    // 1970-01-02 00:00:01 is one day and one second, 86400 + 1 = 86401.
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::seconds>(days).count()) + hour * 3600u +
           minute * 60u + second;
}

std::string two_digits(unsigned value)
{
    return (value < 10 ? "0" : "") + std::to_string(value);
}

Answer clock(Place& place, Words& words)
{
    // Without words nothing is set. In both cases the time is then read back from the machine, so
    // the answer shows what its clock really says.
    if (words.has_next()) {
        const u64 seconds = read_date_time(words);
        words.finish();
        place.machine.set_wall_clock(seconds);
    } else {
        words.finish();
    }
    const u64 now = place.machine.wall_clock();
    // The way back from seconds: 86401 / 86400 is day 1, which is 1970-01-02, and the remainder of
    // 1 is the time 00:00:01.
    const std::chrono::sys_days day{std::chrono::days(now / 86400)};
    const std::chrono::year_month_day calendar(day);
    const u64 into_day = now % 86400;
    Answer answer;
    answer.add("date", std::to_string(static_cast<int>(calendar.year())) + "-" +
                           two_digits(static_cast<unsigned>(calendar.month())) + "-" +
                           two_digits(static_cast<unsigned>(calendar.day())));
    answer.add("time", two_digits(static_cast<unsigned>(into_day / 3600)) + ":" +
                           two_digits(static_cast<unsigned>(into_day / 60 % 60)) + ":" +
                           two_digits(static_cast<unsigned>(into_day % 60)));
    return answer;
}

// Read in both directions by cap(): from the word to the state when one is set, and from the state
// to the word when it is shown.
constexpr std::array<std::pair<const char*, sim::CacheModule::Capacitor>, 3> CAPACITOR_STATES = {{
    {"charged", sim::CacheModule::Capacitor::Charged},
    {"charging", sim::CacheModule::Capacitor::Charging},
    {"pulled", sim::CacheModule::Capacitor::Pulled},
}};

// The faults of the SAS boards' adapter. Given while the machine is off, a fault or a hang is met as the adapter powers
// up, before the module probes it, and a firmware with longer pages goes into its flash, to run as the power comes
// back.
// One or two bytes in hex, as a 16-bit value: a fault code or an IOC status.
u16 read_code(Words& words, const char* what, const char* example)
{
    // A single byte is the low one: 06 is 0x0006, while 2610 is 0x26 shifted up by eight bits with
    // 0x10 below it.
    const std::vector<u8> code = read_hex(words.next(what), what);
    if (code.empty() || code.size() > 2)
        words.refuse(std::string(what) + " is one or two bytes in hex, such as " + example);
    return static_cast<u16>(code.size() == 2 ? code[0] << 8 | code[1] : code[0]);
}

// A fault that the adapter plays now, or, with the machine off, as it powers up.
void play_on_adapter(Place& place, bool off, const std::function<void(sim::SasAdapter&)>& fault)
{
    // The function is copied into Later when the machine is off, so it must hold its values itself
    // and not refer to the command's variables. The callers here capture by value for that reason.
    if (off) {
        place.later.at_power_up.emplace_back(fault);
    } else {
        sim::KernelLock lock;
        fault(place.machine.sas());
    }
}

Answer adapter(Place& place, Words& words)
{
    const std::string what = words.next("fault, hang, refuse, garble, reset or longer");
    sim::Machine& machine = place.machine;
    if (!sim::has_sas_adapter(machine.board()))
        throw Refusal("this board has no SAS adapter; start qxrun with --board sas or sas+cache");
    // Asked once, before the words are read, since several branches below depend on it.
    const bool off = !machine.is_on();
    if (what == "fault") {
        const u16 value = read_code(words, "CODE", "2610");
        const Trigger trigger = read_trigger(words);
        words.finish();
        // With the machine off, only a fault without a trigger waits for the power-up. One with
        // `done N` goes to land_at and is counted from the next commands on, and one with `after`
        // is refused there.
        if (off && trigger.now())
            place.later.at_power_up.emplace_back([value](sim::SasAdapter& adapter) { adapter.fault(value); });
        else
            land_at(place, trigger, [&machine, value] { machine.sas().fault(value); });
    } else if (what == "hang") {
        const u8 function = read_register(words, "FUNCTION");
        // One request when N is missing. The bound of 1000 also makes the later cast to 32 bits
        // harmless. The same line serves `refuse` and `garble`.
        const u64 times = words.has_next() ? read_number(words.next("N"), "N", 1000) : 1;
        words.finish();
        play_on_adapter(place, off, [function, times](sim::SasAdapter& adapter) {
            adapter.hang_next(function, static_cast<u32>(times));
        });
    } else if (what == "refuse") {
        const u8 function = read_register(words, "FUNCTION");
        const u16 value = read_code(words, "STATUS", "0006");
        const u64 times = words.has_next() ? read_number(words.next("N"), "N", 1000) : 1;
        words.finish();
        play_on_adapter(place, off, [function, value, times](sim::SasAdapter& adapter) {
            adapter.refuse_next(function, value, static_cast<u32>(times));
        });
    } else if (what == "garble") {
        const u8 function = read_register(words, "FUNCTION");
        const u8 as = read_register(words, "AS");
        const u64 times = words.has_next() ? read_number(words.next("N"), "N", 1000) : 1;
        words.finish();
        play_on_adapter(place, off, [function, as, times](sim::SasAdapter& adapter) {
            adapter.garble_next(function, as, static_cast<u32>(times));
        });
    } else if (what == "reset") {
        words.finish();
        // Refused, not queued like the others, because a power-up starts the adapter anew anyway
        // and the reset would change nothing.
        if (off)
            throw Refusal("the machine is off, and the adapter boots afresh as it powers up; `on` switches it on");
        sim::KernelLock lock;
        machine.sas().reset_itself();
    } else if (what == "longer") {
        const u64 dwords = read_number(words.next("DWORDS"), "DWORDS", 0xFFFF);
        words.finish();
        sim::KernelLock lock;
        // With the power off there is no running adapter to ask, so the growth is written to the
        // flash contents directly. With the power on the adapter takes the new firmware itself and
        // goes on with the old one for now.
        if (off)
            machine.sas_nvram().flashed_page_growth = static_cast<u32>(dwords);
        else
            machine.sas().flash_longer_pages(static_cast<u32>(dwords));
    } else {
        words.refuse("adapter takes fault, hang, refuse, garble, reset or longer, not `" + what + "`");
    }
    return {};
}

Answer cap(Place& place, Words& words)
{
    if (!place.machine.has_cache_adapter())
        throw Refusal("this board has no cache adapter and so no backup power; start qxrun with --board sata+cache");
    // The cache module belongs to the board and not to a boot, so this works with the machine off
    // too, and a state can be chosen before the next `on`.
    sim::CacheModule& module = place.machine.cache_module();
    if (words.has_next()) {
        const std::string wanted = words.next("the state");
        auto found =
            std::ranges::find(CAPACITOR_STATES, wanted, &std::pair<const char*, sim::CacheModule::Capacitor>::first);
        if (found == CAPACITOR_STATES.end())
            throw Refusal("the capacitor is charged, charging or pulled, not `" + wanted + "`");
        module.set_capacitor(found->second);
    }
    words.finish();
    Answer answer;
    // Shows the state that the module reports after any change, not the word that was typed.
    for (const auto& [name, state] : CAPACITOR_STATES) {
        if (state == module.capacitor())
            answer.add("capacitor", name);
    }
    return answer;
}

// For what exists only while the machine runs: the backup pin and the memory controller. `cap`,
// `nvram` and `pic` check for the adapter alone, as they also work without power. `what` completes
// the first refusal.
sim::Machine& with_cache_adapter(Place& place, const std::string& what)
{
    if (!place.machine.has_cache_adapter())
        throw Refusal("this board has no cache adapter and so no " + what + "; start qxrun with --board sata+cache");
    if (!place.machine.is_on())
        throw Refusal("the machine is off; `on` switches it on");
    return place.machine;
}

// The pin is the firmware's; it arms it while the memory holds what it must keep, and each power-up clears it.
Answer backup(Place& place, Words& words)
{
    sim::Machine& machine = with_cache_adapter(place, "backup power");
    if (words.has_next()) {
        const std::string wanted = words.next("the state");
        if (wanted != "armed" && wanted != "unarmed")
            throw Refusal("the backup power is armed or unarmed, not `" + wanted + "`");
        // The line only sets the pin. The firmware goes on driving it, so it may change again as
        // the machine runs.
        machine.arm_backup(wanted == "armed");
    }
    words.finish();
    Answer answer;
    answer.add("backup", machine.backup_armed() ? "armed" : "unarmed");
    return answer;
}

// The words that `ecc` takes. They are spelled out again in its refusal and, shortened, in the
// help, so a new kind has to be added there as well.
constexpr std::array<std::pair<const char*, sim::CacheAdapter::EccError>, 7> ECC_ERRORS = {{
    {"corrected-read", sim::CacheAdapter::EccError::ReadCorrectable},
    {"corrected-write", sim::CacheAdapter::EccError::WriteCorrectable},
    {"corrected-partial", sim::CacheAdapter::EccError::WritePartialCorrectable},
    {"uncorrectable-read", sim::CacheAdapter::EccError::ReadUncorrectable},
    {"uncorrectable-write", sim::CacheAdapter::EccError::WriteUncorrectable},
    {"uncorrectable-partial", sim::CacheAdapter::EccError::WritePartialUncorrectable},
    {"assert", sim::CacheAdapter::EccError::HardwareAssert},
}};

// The memory controller latches the error and raises its interrupt, which the firmware takes as soon as the machine
// runs on (`wait`).
Answer ecc(Place& place, Words& words)
{
    sim::Machine& machine = with_cache_adapter(place, "memory controller");
    const std::string wanted = words.next("KIND");
    const auto found =
        std::ranges::find(ECC_ERRORS, wanted, &std::pair<const char*, sim::CacheAdapter::EccError>::first);
    if (found == ECC_ERRORS.end())
        words.refuse("KIND is corrected-read, corrected-write, corrected-partial, uncorrectable-read, "
                     "uncorrectable-write, uncorrectable-partial or assert, not `" +
                     wanted + "`");
    // Offset 0 when the line names none; the bound keeps the address inside the cache memory, so
    // the cast to 32 bits is of a checked value.
    const u32 address =
        words.has_next() ? static_cast<u32>(read_number(words.next("ADDRESS"), "ADDRESS", CACHE_MEMORY_SIZE - 1)) : 0;
    const std::string* syndrome_word = words.option("syndrome");
    const u32 syndrome =
        syndrome_word == nullptr ? 0 : static_cast<u32>(read_number(*syndrome_word, "syndrome", UINT32_MAX));
    words.finish();
    sim::KernelLock lock;
    // Nothing runs in this command, and so there is no outcome to check. What the firmware makes
    // of the error shows in the next command that lets the machine run.
    machine.cache_adapter().inject_ecc_error(found->second, address, syndrome);
    return {};
}

// Bytes as a programmer or a memory dump shows them: 32 a line, after the offset of the line's first byte.
std::vector<std::string> dump_lines(std::span<const u8> bytes, u64 first)
{
    constexpr size_t PER_LINE = 32;
    std::vector<std::string> lines;
    // 40 bytes from offset 100 make two lines, `100: ` with 32 bytes and `132: ` with the
    // remaining 8. No bytes make no lines.
    for (size_t at = 0; at < bytes.size(); at += PER_LINE)
        lines.push_back(std::to_string(first + at) + ": " +
                        hex(bytes.subspan(at, std::min(PER_LINE, bytes.size() - at))));
    return lines;
}

// The cache adapter's EEPROMs, read and written as a technician with a programmer would, whether the machine is on or
// off: the controller sees the change at its next read of the store.
Answer nvram(Place& place, Words& words)
{
    if (!place.machine.has_cache_adapter())
        throw Refusal("this board has no cache adapter and so none of its NVRAMs; start qxrun with --board sata+cache");
    sim::CacheModule& module = place.machine.cache_module();
    const std::string which = words.next("bootstrap, local or cache");
    // A view of the module's own bytes, not a copy, so that writing to it below changes the
    // EEPROM.
    std::span<u8> store;
    if (which == "bootstrap")
        store = module.bootstrap;
    else if (which == "local")
        store = module.local_nvram;
    else if (which == "cache")
        store = module.cache_nvram;
    else
        words.refuse("the NVRAM is bootstrap, local or cache, not `" + which + "`");
    const std::string first = words.has_next() ? words.next("OFFSET") : "";
    // Looked at before OFFSET is read as a number, since `console` stands in the same place.
    if (first == "console") {
        if (which != "bootstrap")
            words.refuse("the console's table is the bootstrap NVRAM's: `nvram bootstrap console`");
        words.finish();
        sim::KernelLock lock;
        sim::allow_console_access(module);
        // Shows just the table that was written, labelled with its true offset in the image.
        const size_t at = offsetof(bootstrap_nvram_image, authentication);
        return {.lines = dump_lines(store.subspan(at, sizeof(mpi_misc_table)), at)};
    }
    // An offset is at most the last byte, so at least one byte is left from there on, and the
    // default count further down cannot be zero.
    const u64 offset = first.empty() ? 0 : read_number(first, "OFFSET", store.size() - 1);
    if (words.has_next()) {
        const std::vector<u8> bytes = read_hex(words.next("HEX"), "HEX");
        words.finish();
        if (bytes.empty())
            words.refuse("HEX is at least one byte");
        // Refused as a whole: nothing is written when the bytes would run past the end. In a store
        // of 256 bytes, OFFSET 250 takes at most 6.
        if (offset + bytes.size() > store.size())
            throw Refusal("the " + which + " NVRAM has " + std::to_string(store.size()) + " bytes; at most " +
                          std::to_string(store.size() - offset) + " fit from OFFSET " + std::to_string(offset));
        sim::KernelLock lock;
        std::ranges::copy(bytes, store.begin() + static_cast<std::ptrdiff_t>(offset));
        // Read back from the store, so the answer is what it holds now.
        return {.lines = dump_lines(store.subspan(offset, bytes.size()), offset)};
    }
    const std::string* count_word = words.option("count");
    words.finish();
    // The bound is what remains from the offset on, so the subspan below stays inside the store.
    const u64 count = count_word ? read_number(*count_word, "count", store.size() - offset) : store.size() - offset;
    if (count == 0)
        words.refuse("count= is at least 1 byte");
    sim::KernelLock lock;
    return {.lines = dump_lines(store.subspan(offset, count), offset)};
}

// The backup-power PIC's firmware, as a programmer leaves it with the machine off: running its application of a version
// and subversion, or stopped in its bootloader as an update that did not finish leaves it.
Answer pic(Place& place, Words& words)
{
    if (!place.machine.has_cache_adapter())
        throw Refusal(
            "this board has no cache adapter and so no backup-power PIC; start qxrun with --board sata+cache");
    sim::PicFirmware& firmware = place.machine.cache_module().pic;
    const std::string state = words.has_next() ? words.next("bootloader or running") : "";
    if (!state.empty() && state != "bootloader" && state != "running")
        words.refuse("the PIC is in its bootloader or running, not `" + state + "`");
    // Version and subversion come together or not at all, so one optional holds both.
    std::optional<std::pair<u8, u8>> version;
    if (const std::string* text = words.option("version")) {
        const size_t point = text->find('.');
        if (point == std::string::npos)
            words.refuse("version= is the version and the subversion with a point between them, such as 20.3");
        // Each half is a number of its own up to 255: 20.3 is version 20 and subversion 3, and
        // 20.30 is subversion 30, not the same as 20.3.
        version = {static_cast<u8>(read_number(text->substr(0, point), "version", UINT8_MAX)),
                   static_cast<u8>(read_number(text->substr(point + 1), "the subversion", UINT8_MAX))};
    }
    words.finish();
    // Only a change needs the power off. Without words the command just shows the firmware and
    // works at any time.
    if ((!state.empty() || version) && place.machine.is_on())
        throw Refusal("the PIC is programmed with the machine off; `off` switches it off");
    sim::KernelLock lock;
    // Each part is changed only if it was named: `pic version=20.3` leaves a PIC that is in its
    // bootloader there.
    if (!state.empty())
        firmware.in_bootloader = state == "bootloader";
    if (version) {
        firmware.version = version->first;
        firmware.subversion = version->second;
    }
    Answer answer;
    answer.add("pic", firmware.in_bootloader ? "bootloader" : "running");
    answer.add("version", std::to_string(firmware.version) + "." + std::to_string(firmware.subversion));
    return answer;
}

// ---- Volumes ----

constexpr u8 LARGEST_UNIT = MAX_UNITS - 1;

struct Level {
    std::string_view name;
    fault_tolerance code;
};

// The level's word as it is typed and shown, and the controller's code for it. `1` serves a single
// mirrored pair and several pairs alike, since both have the code FT_RAID1 and differ only in the
// number of members.
constexpr std::array<Level, 6> LEVELS = {{
    {"0", FT_RAID0},
    {"1", FT_RAID1},
    {"1x3", FT_N_WAY_MIRROR},
    {"4", FT_RAID4},
    {"5", FT_RAID5},
    {"5+1", FT_RAID51},
}};

std::string level_name(u16 code)
{
    const auto* found = std::ranges::find(LEVELS, code, &Level::code);
    // A code that is not in the table is shown with its number, 9 as `?9`, so that the status
    // table still has a line for such a volume.
    return found == LEVELS.end() ? "?" + std::to_string(code) : std::string(found->name);
}

u8 unit_of(Words& words)
{
    return static_cast<u8>(read_number(words.next("UNIT"), "UNIT", LARGEST_UNIT));
}

// The lines that the controller printed since `before`: the ring of its serial output may have moved on meanwhile.
std::vector<std::string> printed_since(const std::string& before, const std::string& after)
{
    // The end of the earlier output serves as a bookmark. Comparing lengths would not do, because
    // a ring that is full drops its beginning as it takes new lines.
    constexpr size_t MARK = 256;
    const std::string mark = before.substr(before.size() - std::min(before.size(), MARK));
    const size_t found = mark.empty() ? std::string::npos : after.rfind(mark);
    // With "a\nb\n" before and "a\nb\nc\n" after, the bookmark is found at the start and "c" is
    // left. If it has scrolled out, or there was no output before, everything that is there now is
    // returned.
    return lines_of(found == std::string::npos ? after : std::string_view(after).substr(found + mark.size()));
}

// What the controller said about a configuration command it refused: its lines of the configuration commands.
std::vector<std::string> reasons_in(const std::vector<std::string>& printed)
{
    std::vector<std::string> reasons;
    for (const std::string& line : printed) {
        // These are tested at the start of the line, not anywhere in it, so other lines that
        // mention a configuration do not count as reasons.
        if (line.starts_with("set_cfg") || line.starts_with("set_config") ||
            line.starts_with("Set Configuration failure"))
            reasons.push_back(line);
    }
    return reasons;
}

using Reasons = std::vector<std::string> (*)(const std::vector<std::string>& printed);

// Runs one configuration command and, when the controller refuses it, says why in the controller's words, which
// `reasons` picks from what it printed.
void configure(Place& place, const std::function<sim::BmicAnswer(sim::Management&)>& command, const std::string& advice,
               Reasons reasons_of = reasons_in)
{
    // Copied before the command runs, since printed_since needs the old end of the output to find
    // the new lines.
    const std::string before = place.machine.serial_output();
    sim::BmicAnswer answer;
    check(place.machine, place.machine.run([&] {
        sim::Management tools(place.machine.kernel());
        answer = command(tools);
    }));
    // Two kinds of failure are kept apart. An ioctl error means that the command was not carried
    // out and has no status worth showing; after this, a refusal comes from the controller.
    if (answer.passthru.error != 0)
        throw Refusal("the pass-through ioctl failed with " + error_name(answer.passthru.error) + "; " +
                      advice_for(answer.passthru.error));
    if (answer.ok())
        return;
    // Picked by the caller's function, because volume commands and cache commands are refused in
    // different words.
    const std::vector<std::string> reasons = reasons_of(printed_since(before, place.machine.serial_output()));
    std::string reason = "the controller refuses";
    for (const std::string& line : reasons)
        reason += (&line == &reasons.front() ? ": " : ", ") + line;
    // The controller may refuse without a line that the filter knows; then its status is the only
    // clue.
    if (reasons.empty())
        reason += " with command status " + std::to_string(answer.passthru.command_status);
    throw Refusal(reason + "; " + advice);
}

void rescan_bus(Place& place)
{
    // Noted inside the run and refused after check(), so that a lockup during the run is reported
    // as such and not as a missing host.
    bool has_host = true;
    check(place.machine, place.machine.run([&] {
        sim::ScsiHost* host = place.machine.kernel().scsi().host();
        has_host = host != nullptr;
        if (host)
            host->scan();
    }));
    if (!has_host)
        throw Refusal("there is no SCSI host; `on` loads the module");
}

void need_module(Place& place)
{
    // The two cases are told apart because a machine can be on without its module, after `cache
    // peek` for example. The functions that follow may then use the kernel and the module without
    // asking again.
    if (!place.machine.is_on())
        throw Refusal("the machine is off; switch it on first");
    if (!place.machine.kernel().module())
        throw Refusal("the module is not loaded; `on` loads it");
}

// ---- The write-back cache ----

// What stops the cache, by its disable code.
const std::map<u16, std::string>& disable_reasons()
{
    // Made once, at the first use. Codes that are missing here are shown by show_cache as codes
    // without a name.
    static const std::map<u16, std::string> REASONS = {
        {CACHE_OFF_WRONG_SIGNATURE, "the dirty data in its memory belongs to another configuration"},
        {CACHE_OFF_BATTERIES_NOT_CHARGED, "its backup units are not charged"},
        {CACHE_OFF_HOST_FLUSH, "a FLUSH CACHE asked to keep it off"},
        {CACHE_OFF_TEMPORARILY, "it is being configured, drained or stopped for a while"},
        {CACHE_OFF_NO_MEMORY, "there is no cache memory"},
        {CACHE_OFF_MEMORY_LENT, "its memory is lent to a background operation"},
        {CACHE_OFF_SUPERCAP_CHARGING, "the super-capacitor is charging"},
        {CACHE_OFF_FLASH_ERASE_RUNNING, "the backup flash is being erased"},
        {CACHE_OFF_MEMORY_READ_ERROR, "a read of its memory failed"},
        {CACHE_OFF_MEMORY_WRITE_ERROR, "a write of its memory, or its memory test, failed"},
        {CACHE_OFF_STORED_19, "a stored code 19"},
        {CACHE_OFF_TOO_MANY_RETIRED_LINES, "too many lines were retired for memory errors"},
        {CACHE_OFF_STORED_21, "a stored code"},
        {CACHE_OFF_BATTERY_REMOVED, "its backup unit was removed"},
        {CACHE_OFF_TOO_FEW_BATTERIES, "it has too few backup units"},
        {CACHE_OFF_UNSUPPORTED_MODULE, "the cache module is not supported"},
        {CACHE_OFF_FBWC_TOO_FEW_CAPACITORS, "the super-capacitor is missing"},
        {CACHE_OFF_FLASH_BACKUP_FAILED, "the backup to flash failed at the last power loss"},
        {CACHE_OFF_FLASH_RESTORE_FAILED, "the restore from flash failed"},
        {CACHE_OFF_FBWC_FATAL_ERROR, "the flash-backed module has a fatal error"},
        {CACHE_OFF_SUPERCAP_CHARGE_ERROR, "the super-capacitor does not charge"},
        {CACHE_OFF_NO_COMPATIBLE_MODULE, "the board has no compatible cache module"},
    };
    return REASONS;
}

// The bits of the status word beyond its state.
constexpr std::array<std::pair<u32, const char*>, 13> STATUS_BITS = {{
    {CACHE_STATUS_DIRTY_FOUND, "dirty data found at the start"},
    {CACHE_STATUS_DATA_AT_RISK, "data at risk"},
    {CACHE_STATUS_OBSOLETE_DISCARDED, "obsolete data discarded"},
    {CACHE_STATUS_LINES_STUCK, "lines whose flush failed"},
    {CACHE_STATUS_HALF_LINES_STUCK, "more than half of the write lines stuck"},
    {CACHE_STATUS_LINES_RETIRED, "lines retired for memory errors"},
    {CACHE_STATUS_DATA_LOST, "data lost"},
    {CACHE_STATUS_SIZE_CHANGED, "memory size changed"},
    {CACHE_STATUS_BATT_BIT_STUCK, "backup status stuck"},
    {CACHE_STATUS_FLASH_BACKED, "flash-backed module"},
    {CACHE_STATUS_FLASH_ABSENT, "flash memory absent"},
    {CACHE_STATUS_NO_COMPATIBLE_MODULE, "no compatible module"},
    {CACHE_STATUS_MEMORY_ERROR, "off for a memory error"},
}};

// The width counts the digits alone, as setw acts on the next output only and the prefix is
// already out: 0x11 with 4 digits gives 0x0011.
std::string hex_word(u32 value, int digits)
{
    std::ostringstream text;
    text << "0x" << std::hex << std::setw(digits) << std::setfill('0') << value;
    return text.str();
}

std::string units_text(u64 map)
{
    std::string text;
    for (u32 unit = 0; unit < 64; unit++) {
        // The one that is shifted must be 64 bits wide, or units from 32 on could not be tested. A
        // map of binary 1001 gives `0,3`, and an empty map gives `-`.
        if (map & (u64{1} << unit))
            text += (text.empty() ? "" : ",") + std::to_string(unit);
    }
    return text.empty() ? "-" : text;
}

std::string cache_state(const cache_status_reply& reply)
{
    // Asked first: while this flag is set the cache counts as unconfigured, whatever the enabled
    // bit of the status word says.
    if (reply.header.disable_flag != 0)
        return "unconfigured";
    return (reply.status.get() & CACHE_STATUS_ENABLED) ? "enabled" : "disabled";
}

// What the backed memory holds for the next start: the status records of its lines, and the backup marker.
struct BackedMemory {
    // Lines with at least one dirty block; the next field counts the blocks themselves.
    u32 dirty_lines = 0;
    u64 dirty_blocks = 0;
    u32 marker = 0;
};

BackedMemory read_backed_memory(sim::Machine& machine)
{
    // One status record for each cache line that the memory's size holds, so the records read
    // below cover the whole memory.
    constexpr u32 LINES = CACHE_MEMORY_SIZE / (CACHE_LINE_BLOCKS * SCSI_BLOCK_SIZE);
    std::vector<cache_status_record> records(LINES);
    BackedMemory found;
    // Held over both reads, so that the records and the marker belong to the same moment.
    sim::KernelLock lock;
    sim::CacheMemory& memory = machine.cache_adapter().memory();
    memory.read(CACHE_STATUS_AREA_OFFSET,
                std::span(reinterpret_cast<u8*>(records.data()), records.size() * sizeof(cache_status_record)));
    memory.read(offsetof(cache_metadata_area, board_signature),
                std::span(reinterpret_cast<u8*>(&found.marker), sizeof(found.marker)));
    for (const cache_status_record& record : records) {
        if (record.dirty_mask != 0) {
            found.dirty_lines++;
            // The mask has one bit for each dirty block of the line: binary 1011 adds one line and
            // three blocks.
            found.dirty_blocks += std::popcount(record.dirty_mask);
        }
    }
    return found;
}

// The controller's lines about a cache command that it refused.
std::vector<std::string> cache_reasons_in(const std::vector<std::string>& printed)
{
    constexpr std::array<const char*, 8> MARKS = {
        "Cache Cfg Buf Invalid", "Abnormal volume state",  "No module or fatal error", "Bad parameters",
        "Unable to flush dirty", "Cache won't initialize", "Set Cache Configuration:", "Unknown cache type"};
    std::vector<std::string> reasons;
    for (const std::string& line : printed) {
        // This line tells of the settings as such and is not a reason, but it contains the mark
        // `Set Cache Configuration:`. It must therefore be passed over before the marks are tried.
        if (line.find("Set Cache Configuration: Write=") != std::string::npos)
            continue;
        // Found anywhere in the line, unlike the prefixes of reasons_in.
        if (std::ranges::any_of(MARKS, [&](const char* mark) { return line.find(mark) != std::string::npos; }))
            reasons.push_back(line);
    }
    return reasons;
}

// Says nothing about power or module, so that peek and poke can use it with the machine off.
// Commands that talk to the controller call need_module as well.
void need_cache_adapter(Place& place)
{
    if (!place.machine.has_cache_adapter())
        throw Refusal("this board has no cache adapter and so no write-back cache; start qxrun with --board "
                      "sata+cache");
}

std::optional<cache_status_reply> sense_cache(Place& place)
{
    // Stays empty when the controller gives no answer; the callers make that a refusal, each
    // before it uses a field of the reply.
    std::optional<cache_status_reply> reply;
    check(place.machine, place.machine.run([&] { reply = sim::Management(place.machine.kernel()).sense_cache(); }));
    return reply;
}

// SET CACHE with the unit's bit of the map of volumes without the cache changed, and the rest as it is.
void set_unit_cache(Place& place, u8 unit, bool on)
{
    // SET CACHE carries all settings at once. The present ones are read first and sent back, or
    // the command would reset the other volumes' bits and the flags.
    const std::optional<cache_status_reply> reply = sense_cache(place);
    if (!reply)
        throw Refusal("the controller does not answer SENSE CACHE; see `log`");
    sim::CacheSettings settings{.disabled_units = reply->extended_cache_disabled_unit_map.get(),
                                .cfg_flags = reply->header.cache_cfg_flags,
                                .more_cfg_flags = reply->header.more_cache_cfg_flags.get()};
    // For unit 3 the bit is 8. A map of binary 0001 becomes 1001 when the unit is kept out of the
    // cache, and goes back to 0001 when it is taken in. The bit means without the cache, hence
    // clearing it for `on`.
    const u64 bit = u64{1} << unit;
    settings.disabled_units = on ? settings.disabled_units & ~bit : settings.disabled_units | bit;
    // The advice begins with the volume because create() calls this once the volume exists: a
    // refusal here does not undo it.
    configure(
        place, [&](sim::Management& tools) { return tools.set_cache(settings); },
        "the volume is made; `cache` shows why the cache cannot be configured", cache_reasons_in);
}

Answer show_cache(Place& place)
{
    const std::optional<cache_status_reply> reply = sense_cache(place);
    if (!reply)
        throw Refusal("the controller does not answer SENSE CACHE; see `log`");
    const u32 status = reply->status.get();
    const u16 code = reply->disable_code.get();
    const std::string state = cache_state(*reply);
    // The controller's reply tells the state, but the dirty lines are counted in the memory
    // itself, past the controller.
    const BackedMemory memory = read_backed_memory(place.machine);

    Answer answer;
    std::string bits;
    // Every bit that is set and has a name is added to the line; the whole word stands in front in
    // hex, so a bit without a name is not lost.
    for (const auto& [bit, name] : STATUS_BITS) {
        if (status & bit)
            bits += std::string(", ") + name;
    }
    answer.lines.push_back("status " + hex_word(status, 8) + ": " + state + bits);
    // Only a cache that is configured and off gets a line about its reason. The field code= at the
    // end is given in any state.
    if (state == "disabled") {
        const auto found = disable_reasons().find(code);
        answer.lines.push_back("code " + std::to_string(code) +
                               ((status & CACHE_STATUS_PERSISTENT_CODE) ? ", stored" : "") + ": " +
                               (found == disable_reasons().end() ? "a code without a name" : found->second));
    }
    answer.lines.push_back("write " + std::to_string(reply->header.mbytes_for_write_cache.get()) + " MiB, read " +
                           std::to_string(reply->header.mbytes_for_read_cache.get()) + " MiB of " +
                           std::to_string(reply->total_memory_mbytes.get()) +
                           " MiB; cfg=" + hex_word(reply->header.cache_cfg_flags, 2) +
                           " more=" + hex_word(reply->header.more_cache_cfg_flags.get(), 8));
    answer.lines.push_back("volumes without the cache: " + units_text(reply->extended_cache_disabled_unit_map.get()) +
                           "; volumes whose cache failed: " + units_text(reply->extended_cache_failure_map.get()));
    // The count of units is a number, but their charge is a map with one bit each, so the bits are
    // counted.
    answer.lines.push_back("backup units " + std::to_string(reply->battery_count.get()) + ", charged " +
                           std::to_string(std::popcount(reply->battery_status.get())));
    // Any marker other than CACHE_MARKER_OFF is shown as on.
    answer.lines.push_back("backed memory: " + std::to_string(memory.dirty_lines) + " dirty lines, " +
                           std::to_string(memory.dirty_blocks) + " dirty blocks; backup marker " +
                           (memory.marker == CACHE_MARKER_OFF ? "off" : "on"));
    answer.add("state", state);
    answer.add("code", std::to_string(code));
    answer.add("dirty", std::to_string(memory.dirty_lines));
    return answer;
}

// The backed memory: a machine that is off is powered up first, without the module, and the adapter gives back what it
// saved or held, or garbage, as the next `on` finds it.
sim::CacheMemory& backed_memory(Place& place)
{
    need_cache_adapter(place);
    // The machine stays on afterwards, without a module. Further peeks use the same power-up, and
    // on() accepts such a machine and loads the module into it.
    if (!place.machine.is_on())
        place.machine.power_up();
    return place.machine.cache_adapter().memory();
}

// 65536 bytes, which dump_lines shows as 2048 lines of 32.
constexpr u64 LARGEST_PEEK = 64 << 10;

Answer cache_peek(Place& place, Words& words)
{
    const u64 offset = read_number(words.next("OFFSET"), "OFFSET", CACHE_MEMORY_SIZE - 1);
    const u64 count = read_number(words.next("COUNT"), "COUNT", LARGEST_PEEK);
    words.finish();
    if (count == 0)
        words.refuse("COUNT is at least 1 byte");
    // Checked before backed_memory is asked, because that may power the machine up, and a refused
    // line should leave the power as it was. The sum is in 64 bits and cannot wrap.
    if (offset + count > CACHE_MEMORY_SIZE)
        throw Refusal("the memory has " + std::to_string(CACHE_MEMORY_SIZE) + " bytes; name bytes within it");
    sim::CacheMemory& memory = backed_memory(place);
    std::vector<u8> bytes(count);
    // Taken only after the memory was fetched, since fetching it may power the machine up; on()
    // keeps the same order.
    sim::KernelLock lock;
    memory.read(offset, bytes);
    return {.lines = dump_lines(bytes, offset)};
}

// Bytes of the memory changed while nothing runs on it, as a fault of the memory would change them.
Answer cache_poke(Place& place, Words& words)
{
    const u64 offset = read_number(words.next("OFFSET"), "OFFSET", CACHE_MEMORY_SIZE - 1);
    const std::vector<u8> bytes = read_hex(words.next("HEX"), "HEX");
    words.finish();
    if (bytes.empty())
        words.refuse("HEX is at least one byte");
    if (offset + bytes.size() > CACHE_MEMORY_SIZE)
        throw Refusal("the memory has " + std::to_string(CACHE_MEMORY_SIZE) + " bytes; name bytes within it");
    // It is the module that counts, not the power: a machine that an earlier peek powered up may
    // be poked, and the next `on` finds the changed bytes.
    if (place.machine.is_on() && place.machine.kernel().module())
        throw Refusal("the controller runs on the memory; change it once `off` or `cut` has switched the machine off");
    sim::CacheMemory& memory = backed_memory(place);
    sim::KernelLock lock;
    memory.write(offset, bytes);
    return {.lines = dump_lines(bytes, offset)};
}

Answer cache_cmd(Place& place, Words& words)
{
    need_cache_adapter(place);
    const std::string action = words.has_next() ? words.next("the action") : "";
    // The bare command only shows, and needs the module because the state comes from the
    // controller.
    if (action.empty()) {
        words.finish();
        need_module(place);
        return show_cache(place);
    }
    // These two return at once: they work without the module, and so cannot end by showing the
    // controller's view as the other actions do.
    if (action == "peek")
        return cache_peek(place, words);
    if (action == "poke")
        return cache_poke(place, words);
    if (action == "on") {
        const std::string* cfg = words.option("cfg");
        const std::string* more = words.option("more");
        words.finish();
        need_module(place);
        const std::optional<cache_status_reply> reply = sense_cache(place);
        if (!reply)
            throw Refusal("the controller does not answer SENSE CACHE; see `log`");
        // Starts from the settings in force, so `cache on` alone sends them back unchanged and
        // only has the cache configured with them.
        sim::CacheSettings settings{.disabled_units = reply->extended_cache_disabled_unit_map.get(),
                                    .cfg_flags = reply->header.cache_cfg_flags,
                                    .more_cfg_flags = reply->header.more_cache_cfg_flags.get()};
        if (cfg)
            settings.cfg_flags = static_cast<u8>(read_number(*cfg, "cfg", UINT8_MAX));
        if (more)
            settings.more_cfg_flags = static_cast<u32>(read_number(*more, "more", UINT32_MAX));
        configure(
            place, [&](sim::Management& tools) { return tools.set_cache(settings); },
            "`cache` shows the cache's state and code", cache_reasons_in);
    } else if (action == "off") {
        words.finish();
        need_module(place);
        configure(
            place, [](sim::Management& tools) { return tools.disable_cache(); },
            "`cache` shows the cache's state and code", cache_reasons_in);
    } else if (action == "flush") {
        // Asked before the word is taken, as taking it uses it up. The word is then read only if
        // there is one.
        const bool keep_off = words.has_next();
        if (keep_off && words.next("off") != "off")
            words.refuse("`cache flush` takes only `off`, which keeps the cache off afterwards");
        words.finish();
        need_module(place);
        configure(
            place, [&](sim::Management& tools) { return tools.flush_cache(keep_off); },
            "lines whose flush failed stay in the cache; `status` shows the volumes' state", cache_reasons_in);
    } else {
        words.refuse("the action is on, off, flush, peek or poke, not `" + action + "`");
    }
    // Read anew after the action, so the answer shows its effect.
    return show_cache(place);
}

Answer create(Place& place, Words& words)
{
    // Makes the volume, has the host find it, sets its cache if asked to, and reads its size back.
    // The steps are not undone when a later one is refused: a volume whose cache cannot be set
    // remains.
    sim::VolumeSpec spec;
    spec.unit = unit_of(words);
    const std::string level = words.next("LEVEL");
    const auto* found = std::ranges::find(LEVELS, level, &Level::name);
    if (found == LEVELS.end())
        words.refuse("LEVEL is 0, 1, 1x3, 4, 5 or 5+1, not `" + level + "`");
    spec.level = found->code;
    spec.members = read_list(words.next("BAYS"), "BAYS", MAX_DRIVES - 1);
    if (const std::string* spares = words.option("spare"))
        spec.spares = read_list(*spares, "spare", MAX_DRIVES - 1);
    if (const std::string* strip = words.option("strip")) {
        spec.strip = static_cast<u16>(read_number(*strip, "strip", UINT16_MAX));
        // A strip of 0 is not a size but the sign for direct mapping, so the distribution is
        // changed along with it. Without the word both keep the defaults of VolumeSpec.
        if (spec.strip == 0)
            spec.distribution = DIST_DIRECT;
    }
    if (const std::string* blocks = words.option("blocks"))
        spec.blocks = read_number(*blocks, "blocks", LARGEST_BLOCKS);
    // Three cases: `on` and `off` each send SET CACHE, while without the word the cache is not
    // touched at all.
    std::optional<bool> cached;
    if (const std::string* cache = words.option("cache")) {
        if (*cache != "on" && *cache != "off")
            words.refuse("cache= is on or off, not `" + *cache + "`");
        cached = *cache == "on";
    }
    words.finish();
    // Asked before the volume is made. set_unit_cache would notice the missing adapter only when
    // the volume was already there.
    if (cached)
        need_cache_adapter(place);
    need_module(place);

    configure(
        place, [&](sim::Management& tools) { return tools.create(spec); },
        "`log` shows the controller's lines; change the level, the drives or the sizes");
    // The host learns of the new volume by this scan; until then `read` and `write` would find no
    // device for the unit.
    rescan_bus(place);
    if (cached)
        set_unit_cache(place, spec.unit, *cached);
    // The size is the controller's, not the line's: blocks= may be missing, and then the line does
    // not tell it. If the controller does not answer, the field shows `?` and the command still
    // succeeds.
    std::optional<config_buffer> made;
    check(place.machine,
          place.machine.run([&] { made = sim::Management(place.machine.kernel()).sense_config(spec.unit); }));
    Answer answer;
    answer.add("blocks", made ? std::to_string(made->blocks_u64) : "?");
    return answer;
}

Answer remove(Place& place, Words& words)
{
    const u8 unit = unit_of(words);
    words.finish();
    need_module(place);
    configure(
        place, [&](sim::Management& tools) { return tools.remove(unit); }, "`status` lists the volumes there are");
    // Lets the host notice that the volume is gone, as create() lets it notice a new one.
    rescan_bus(place);
    return {};
}

Answer rescan(Place& place, Words& words)
{
    words.finish();
    need_module(place);
    rescan_bus(place);
    return {};
}

// The configuration that the drives store, changed with the machine off: the controller finds the unit waiting to be
// expanded at its next start. Nothing of the management commands queues an expansion.
Answer expand(Place& place, Words& words)
{
    const u8 unit = unit_of(words);
    const std::vector<u8> bays = read_list(words.next("BAYS"), "BAYS", MAX_DRIVES - 1);
    words.finish();
    u64 blocks = 0;
    try {
        // Unlike the other volume commands this one does not ask for the module, as it changes
        // what the drives store. What does not fit comes back as this exception, whose text is
        // passed on.
        blocks = sim::queue_stored_expansion(place.machine, unit, bays);
    } catch (const std::invalid_argument& refusal) {
        throw Refusal(refusal.what());
    }
    Answer answer;
    answer.add("blocks", std::to_string(blocks));
    return answer;
}

// ---- The status table ----

struct UnitView {
    // The controller's two answers about one unit, taken in the same run, so that the tables are
    // made from a single view.
    u8 unit;
    config_buffer config;
    unit_status_reply status;
};

std::string drives_text(u32 map)
{
    std::string text;
    // The map has a bit for each drive number, so the list is in rising order whatever a drive's
    // place in the volume; ordered_members keeps the places.
    for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
        if (map & (u32{1} << drive))
            text += (text.empty() ? "" : ",") + std::to_string(drive);
    }
    return text.empty() ? "-" : text;
}

std::string ordered_members(const config_buffer& config)
{
    std::string text;
    // In the order of the volume's own list: drives 2 and 0 are shown as `2,0`, where drives_text
    // would give `0,2`. The second bound keeps a count that is too large from reading on past
    // MAX_DRIVES.
    for (u32 place = 0; place < config.drv_cnt_unit && place < MAX_DRIVES; place++)
        text += (place == 0 ? "" : ",") + std::to_string(config.drive_list[place]);
    return text;
}

// Of a rebuild under way: the drive being rebuilt and how far it has come.
std::string rebuild_text(const unit_status_reply& status)
{
    const u32 rebuilding = status.extended.rebuilding_drive_map;
    if (rebuilding == 0)
        return "-";
    std::string text;
    for (u32 drive = 0; drive < MAX_DRIVES; drive++) {
        // Drive 2 at 45 and drive 5 at 10 percent give `2:45%,5:10%`. The percentages are indexed
        // by the drive's number, not by its place in the volume.
        if (rebuilding & (u32{1} << drive))
            text += (text.empty() ? "" : ",") + std::to_string(drive) + ":" +
                    std::to_string(status.extended.drive_rebuild_percentage[drive]) + "%";
    }
    return text;
}

std::string table_line(const std::vector<std::string>& cells, const std::vector<size_t>& widths)
{
    std::string line;
    for (size_t at = 0; at < cells.size(); at++) {
        std::string cell = cells[at];
        // The last cell is not filled up, so lines carry no blanks at their end.
        if (at + 1 < cells.size())
            cell.resize(std::max(cell.size() + 2, widths[at]), ' ');
        line += cell;
    }
    return line;
}

void add_table(std::vector<std::string>& lines, const std::vector<std::vector<std::string>>& rows)
{
    std::vector<size_t> widths;
    for (const std::vector<std::string>& row : rows) {
        // Two passes are needed: a column's width is known only when all its cells were seen. The
        // heading is a row like the others, so under `unit` a cell `0` gets a column of 4 + 2 = 6.
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t at = 0; at < row.size(); at++)
            widths[at] = std::max(widths[at], row[at].size() + 2);
    }
    for (const std::vector<std::string>& row : rows)
        lines.push_back(table_line(row, widths));
}

// What a drive is to the units: a member, a spare, a spare that stands in, and how it fares there.
std::string drive_role(u32 drive, const std::vector<UnitView>& units)
{
    std::string role;
    // A drive can serve several units, so the roles are collected: `member of U00; spare in use of
    // U03, rebuilding 40%`. Units that do not know the drive add nothing.
    for (const UnitView& view : units) {
        const u32 bit = u32{1} << drive;
        const unit_status_extension& maps = view.status.extended;
        std::string here;
        if (view.config.drive_bitmap & bit)
            here = "member";
        else if (view.config.spare_bitmap & bit)
            here = maps.spare_in_use_map & bit ? "spare in use" : "spare";
        else
            continue;
        here += std::string(" of U") + (view.unit < 10 ? "0" : "") + std::to_string(view.unit);
        // Failed goes before rebuilding, so a drive that is in both maps is shown as failed.
        if (maps.failed_drive_map & bit)
            here += ", failed";
        else if (maps.rebuilding_drive_map & bit)
            here += ", rebuilding " + std::to_string(maps.drive_rebuild_percentage[drive]) + "%";
        role += (role.empty() ? "" : "; ") + here;
    }
    return role.empty() ? "unassigned" : role;
}

// An empty bay may still be a member that the units miss.
std::string empty_bay_role(u32 bay, const std::vector<UnitView>& units)
{
    // The roles come from the units' maps, which know the bay's number whether or not it holds a
    // drive: `empty; member of U01, failed` tells which drive is missed.
    const std::string role = drive_role(bay, units);
    return role == "unassigned" ? "empty" : "empty; " + role;
}

Answer status(Place& place, Words& words)
{
    const std::optional<u8> only = words.has_next() ? std::optional<u8>(unit_of(words)) : std::nullopt;
    words.finish();
    need_module(place);
    std::vector<UnitView> units;
    std::optional<u8> only_state;
    bool answered = true;
    check(place.machine, place.machine.run([&] {
        sim::Management tools(place.machine.kernel());
        const u8 first = only.value_or(0);
        // A unit that is named is asked for even if it lies beyond MAX_CONFIGURABLE_UNITS, as
        // unit_of allows. Without a name the loop goes over the configurable ones.
        const u8 end = only ? static_cast<u8>(*only + 1) : MAX_CONFIGURABLE_UNITS;
        for (u8 unit = first; unit < end; unit++) {
            const std::optional<config_buffer> config = tools.sense_config(unit);
            const std::optional<unit_status_reply> state = tools.sense_unit_status(unit);
            // One missing answer ends the run and refuses the whole table, so a table that is
            // shown has no gaps.
            if (!config || !state) {
                answered = false;
                return;
            }
            // Kept before unused units are filtered out: `status 5` for a unit without a volume
            // still answers state=, though the table has only its heading.
            if (only)
                only_state = state->unit_status;
            if (state->unit_status != VOLUME_UNUSED)
                units.push_back({unit, *config, *state});
        }
    }));
    if (!answered)
        throw Refusal("the controller does not answer its status commands; see `log`");

    Answer answer;
    std::vector<std::vector<std::string>> volumes = {
        {"unit", "level", "state", "blocks", "strip", "members", "spares", "rebuild"}};
    for (const UnitView& view : units) {
        volumes.push_back(
            {std::to_string(view.unit), level_name(view.config.ft_mode),
             sim::volume_state_name(view.status.unit_status), std::to_string(view.config.blocks_u64),
             view.config.data_dist_mode == DIST_DIRECT ? "direct" : std::to_string(view.config.strip_size),
             ordered_members(view.config), drives_text(view.config.spare_bitmap), rebuild_text(view.status)});
    }
    add_table(answer.lines, volumes);
    // Left out when one unit was named. The roles are worked out from `units`, so the members of
    // the others would wrongly appear as unassigned.
    if (!only) {
        std::vector<std::vector<std::string>> drives = {{"bay", "drive", "blocks", "role"}};
        for (u32 bay = 0; bay < place.machine.bay_count(); bay++) {
            const sim::Disk* disk = place.machine.disk_in(bay);
            drives.push_back({std::to_string(bay), disk ? disk->name() : "-",
                              disk ? std::to_string(disk->blocks()) : "-",
                              disk ? drive_role(bay, units) : empty_bay_role(bay, units)});
        }
        answer.lines.emplace_back("");
        add_table(answer.lines, drives);
    }
    if (only_state)
        answer.add("state", sim::volume_state_name(*only_state));
    // How far an expansion has come: the blocks of the unit not yet moved to the wider layout.
    if (only_state == VOLUME_EXPANDING && !units.empty())
        answer.add("left", std::to_string(units.front().status.blocks_left_to_recover.get()));
    // An expansion that failed, with the reason the controller reports for it.
    if (only && !units.empty() && (units.front().status.expand_failed & EXPAND_FAILED_REPORTED)) {
        // What remains without the flag is the reason's code; a code that is not in the map is
        // still shown by its number.
        const u8 code = units.front().status.expand_failed & ~EXPAND_FAILED_REPORTED & 0xFF;
        static const std::map<u8, std::string> REASONS = {
            {EXPAND_ABORT_NO_CACHE_MODULE, "there is no cache module to move the data through"},
            {EXPAND_ABORT_BUFFER_LOST, "its record or its data in the backed memory were lost"},
            {EXPAND_ABORT_FAILED, "it failed"},
            {EXPAND_ABORT_CANCELLED, "it was cancelled"},
        };
        const auto reason = REASONS.find(code);
        answer.lines.push_back("expansion failed with code " + std::to_string(code) + ": " +
                               (reason == REASONS.end() ? "a code without a name" : reason->second));
        answer.add("expand", "failed");
        answer.add("code", std::to_string(code));
    }
    return answer;
}

// ---- Data ----

std::string amount(u64 bytes)
{
    // Whole KiB below 1 MiB, cut off and not rounded: 524288 gives `512 KiB` and a single block of
    // 512 bytes `0 KiB`. Above it, 1572864 gives `1.5 MiB`.
    std::ostringstream text;
    if (bytes < 1024 * 1024)
        text << bytes / 1024 << " KiB";
    else
        text << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / (1024.0 * 1024.0) << " MiB";
    return text.str();
}

// On a terminal, one line that keeps being overwritten, and is wiped at the end.
std::function<void(u64, u64)> progress_for(Place& place, const char* moving)
{
    // An empty function, which transfer() tests before it calls. Output that goes to a file or a
    // pipe thus has no control characters in it.
    if (!place.terminal)
        return {};
    // The last percentage shown lives in the function itself and lasts for one transfer. The Place
    // is held by reference, so the function must not outlive the command.
    return [&place, moving, shown = u64{0}](u64 done, u64 total) mutable {
        const u64 percent = total == 0 ? 100 : done * 100 / total;
        // Prints only when the percentage changes, not once for each command. The final call
        // passes in any case, since it has to wipe the line.
        if (percent == shown && done != total)
            return;
        shown = percent;
        // The return goes back to the line's start, and the sequence at the end erases what a
        // longer earlier text left behind.
        place.out << "\r  " << moving << " " << amount(done * SCSI_BLOCK_SIZE) << " of "
                  << amount(total * SCSI_BLOCK_SIZE) << " (" << percent << "%)\x1b[K" << std::flush;
        if (done == total)
            place.out << "\r\x1b[K" << std::flush;
    };
}

enum class Found {
    Volume,
    NoHost,
    NoVolume,
};

// Runs `work` with the volume's host, once the bus scan has found the volume. A transfer of any size may take its
// time: the run is given a millisecond of virtual time for each block beyond the usual limit.
void with_volume(Place& place, u8 unit, u64 blocks, const std::function<void(sim::ScsiHost&)>& work)
{
    need_module(place);
    // Starts as found and is changed only by what is missing. The refusals wait until after
    // check(), so that a run that ended badly is reported for what it was.
    Found found = Found::Volume;
    const auto find_and_work = [&] {
        sim::ScsiHost* host = place.machine.kernel().scsi().host();
        // The host is tested before it is asked for the device; each volume is a logical unit of
        // target 0, with the unit's number as its LUN.
        found = !host ? Found::NoHost : !host->device({.channel = 0, .id = 0, .lun = unit}) ? Found::NoVolume : found;
        if (found == Found::Volume)
            work(*host);
    };
    check(place.machine,
          place.machine.run(find_and_work, sim::Scheduler::DEFAULT_LIMIT + std::chrono::milliseconds(blocks)));
    if (found == Found::NoHost)
        throw Refusal("there is no SCSI host; `on` loads the module");
    if (found == Found::NoVolume)
        throw Refusal("the host sees no volume " + std::to_string(unit) + "; `create` makes one, `rescan` finds it");
}

// A file moves in parts of this many blocks, each in many commands at once, so that memory stays bounded.
constexpr u64 PART_BLOCKS = 1 << 17;

// Moves `blocks` blocks from `block` on, one part after the other. `move` takes the part's first block, its length
// and how to show progress, and answers a failure.
void transfer(Place& place, u8 unit, u64 blocks, const char* moving,
              const std::function<std::optional<sim::BlockFailure>(sim::ScsiHost&, u64, u64,
                                                                   const std::function<void(u64, u64)>&)>& move)
{
    const std::function<void(u64, u64)> show = progress_for(place, moving);
    std::optional<sim::BlockFailure> failure;
    with_volume(place, unit, blocks, [&](sim::ScsiHost& host) {
        // 300000 blocks go as 131072, 131072 and 37856. A failure ends the loop, so no later part
        // is tried, and a transfer of 0 blocks moves nothing.
        for (u64 done = 0; done < blocks && !failure; done += PART_BLOCKS) {
            const u64 part = std::min(PART_BLOCKS, blocks - done);
            // Called as the host sees each command of the part through.
            const std::function<void(u64, u64)> part_progress = [&](u64 moved, u64) {
                // `moved` counts within the part, so the blocks of the parts before it are added
                // for the display.
                if (show)
                    show(done + moved, blocks);
                // Faults that wait for this command land before the power is cut at it, if both
                // were given the same N.
                command_seen(place.later);
                // The first test keeps 0, no cut waiting, from being counted down, where it would
                // wrap. The count is the session's, so it goes on over several transfers.
                if (place.cut_at_command != 0 && --place.cut_at_command == 0)
                    place.machine.cut_here();
            };
            failure = move(host, done, part, part_progress);
        }
    });
    if (failure)
        throw Refusal(sim::describe(*failure) + "; `status` shows the volume's state, `log` the controller's view");
}

Answer write(Place& place, Words& words)
{
    const u8 unit = unit_of(words);
    const u64 block = read_number(words.next("LBA"), "LBA", LARGEST_BLOCKS);
    const std::string file = words.next("FILE");
    words.finish();
    std::error_code error;
    // Taken with an error code instead of an exception, so that a missing file and one that cannot
    // be opened get the same refusal.
    const u64 size = std::filesystem::file_size(file, error);
    std::ifstream in(file, std::ios::binary);
    if (error || !in)
        throw Refusal("cannot read " + file + "; name a file that exists");
    if (size % SCSI_BLOCK_SIZE != 0)
        throw Refusal(file + " has " + std::to_string(size) + " bytes; a volume takes whole blocks of " +
                      std::to_string(SCSI_BLOCK_SIZE));
    std::vector<u8> data;
    transfer(place, unit, size / SCSI_BLOCK_SIZE, "written",
             [&](sim::ScsiHost& host, u64 done, u64 part, const std::function<void(u64, u64)>& progress) {
                 // The buffer is used again for each part and has the full size only for full
                 // ones. The file is read on from where the last part ended, which relies on
                 // transfer() asking for the parts in order.
                 data.resize(part * SCSI_BLOCK_SIZE);
                 in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
                 // The size was taken before the transfer. A read that falls short means that the
                 // file has shrunk since, and the parts written by then stay on the volume.
                 if (!in)
                     throw Refusal("cannot read " + file + " to its end; see that nothing else changes it");
                 return sim::write_blocks(host, unit, block + done, data, {.progress = progress});
             });
    return {};
}

Answer read(Place& place, Words& words)
{
    const u8 unit = unit_of(words);
    const u64 block = read_number(words.next("LBA"), "LBA", LARGEST_BLOCKS);
    const u64 count = read_number(words.next("COUNT"), "COUNT", LARGEST_BLOCKS);
    const std::string file = words.next("FILE");
    words.finish();
    // Asked here although with_volume asks again: opening the file empties it, and that should not
    // happen when the machine is off.
    need_module(place);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out)
        throw Refusal("cannot write " + file + "; name a file in a folder that exists");
    std::vector<u8> data;
    transfer(place, unit, count, "read",
             [&](sim::ScsiHost& host, u64 done, u64 part, const std::function<void(u64, u64)>& progress) {
                 data.resize(part * SCSI_BLOCK_SIZE);
                 std::optional<sim::BlockFailure> failure =
                     sim::read_blocks(host, unit, block + done, data, {.progress = progress});
                 // Only parts that were read whole are written. After a failure the file holds the
                 // good parts before it, and transfer() refuses the command.
                 if (!failure)
                     out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
                 return failure;
             });
    // Brings out what the stream still buffers, so that a full disk shows in the test that follows
    // and not unnoticed as the file is closed.
    out.flush();
    if (!out)
        throw Refusal("cannot write all of " + file + "; see that there is room for it");
    return {};
}

// ---- Commands to the controller ----

Answer scsi(Place& place, Words& words)
{
    const u32 lun = static_cast<u32>(read_number(words.next("LUN"), "LUN", 255));
    const std::vector<u8> cdb = read_cdb(words);
    const std::string* in = words.option("in");
    const std::string* out = words.option("out");
    words.finish();
    // The host's request has one buffer and one direction, so the two options exclude each other.
    if (in && out)
        words.refuse("a command through the mid-layer moves data one way; give in= or out=");
    const u32 wanted = in ? static_cast<u32>(read_number(*in, "in", LARGEST_SCSI_TRANSFER)) : 0;
    const std::vector<u8> data_out = out ? read_hex(*out, "out") : std::vector<u8>{};
    if (data_out.size() > LARGEST_SCSI_TRANSFER)
        words.refuse("out= carries at most " + std::to_string(LARGEST_SCSI_TRANSFER) + " bytes");

    // The request and its buffer live in the run, so that one which never comes back is left to the kernel.
    struct Result {
        u32 result = 0;
        u32 residual = 0;
        std::vector<u8> sense;
        std::vector<u8> data;
    };
    // Filled from the request inside the run and read after it. If the run does not come back,
    // check() throws and this is not used.
    Result result;
    bool has_host = true;
    std::string refused;
    check(place.machine, place.machine.run([&] {
        sim::ScsiHost* host = place.machine.kernel().scsi().host();
        if (!host) {
            has_host = false;
            return;
        }
        sim::ScsiRequest request;
        // At most one of the two is not zero. When both are, as for a command without data or with
        // in=0, no buffer is made and the request stays without one.
        const size_t size = std::max<size_t>(wanted, data_out.size());
        std::optional<sim::HostBuffer> buffer;
        if (size > 0) {
            buffer.emplace(size);
            buffer->fill(data_out);
            request.buffer = &*buffer;
            request.direction = wanted > 0 ? DMA_FROM_DEVICE : DMA_TO_DEVICE;
        }
        request.address = {.channel = 0, .id = 0, .lun = lun};
        request.set_cdb(cdb);
        // The mid-layer throws for a request that it does not take. The text is carried out of the
        // run and becomes a refusal of its own kind, apart from a command that was carried out and
        // failed.
        try {
            host->execute(request);
        } catch (const std::invalid_argument& refusal) {
            refused = refusal.what();
            return;
        }
        result = {.result = request.result,
                  .residual = request.resid,
                  .sense = std::vector<u8>(std::begin(request.sense_buffer), std::end(request.sense_buffer)),
                  .data = wanted > 0 ? buffer->contents() : std::vector<u8>{}};
    }));
    if (!has_host)
        throw Refusal("there is no SCSI host; `on` loads the module");
    if (!refused.empty())
        throw Refusal("the mid-layer refuses the command: " + refused + "; make it smaller");

    // A command that failed on the device is still answered with `ok`: its result and sense are
    // what the user asked to see.
    Answer answer;
    answer.add("result", std::to_string(result.result));
    answer.add("residual", std::to_string(result.residual));
    answer.add("sense", hex(sense_of(result.sense)));
    answer.add("data", hex(transferred(result.data, result.residual)));
    return answer;
}

// The big pass-through takes a buffer of up to 32 pieces; qxrun lends it at most this much, and the driver refuses
// what it cannot hold.
constexpr u32 LARGEST_BIG_PASSTHRU = 8 << 20;

Answer passthru(Place& place, Words& words)
{
    sim::PassthruCommand command;
    const std::vector<u8> address = read_hex(words.next("ADDRESS"), "ADDRESS");
    if (address.size() != sizeof(command.address))
        words.refuse("ADDRESS is 8 bytes");
    std::memcpy(&command.address, address.data(), sizeof(command.address));
    command.cdb = read_cdb(words);
    if (words.flag("message"))
        command.type = CISS_TYPE_MESSAGE;
    // Whether pieces= is given decides three things: the ioctl that is used, the largest amount of
    // data, and whether the refusal points to pieces= as the way to send more.
    std::optional<u32> piece_size;
    if (const std::string* pieces = words.option("pieces"))
        piece_size = static_cast<u32>(read_number(*pieces, "pieces", std::numeric_limits<u32>::max()));
    const u32 largest = piece_size ? LARGEST_BIG_PASSTHRU : LARGEST_PASSTHRU;
    const std::string bigger = piece_size ? "" : "; pieces= sends more through the big pass-through";
    if (const std::string* in = words.option("in"))
        command.data_in = static_cast<u32>(read_number(*in, "in", largest));
    if (const std::string* out = words.option("out"))
        command.data_out = read_hex(*out, "out");
    if (const std::string* timeout = words.option("timeout"))
        command.timeout = static_cast<u16>(read_number(*timeout, "timeout", std::numeric_limits<u16>::max()));
    words.finish();
    // The hex text of out= is turned into bytes without a limit, so the size is checked here,
    // while in= was bounded as it was read.
    if (command.data_out.size() > largest)
        words.refuse("out= carries at most " + std::to_string(largest) + " bytes" + bigger);

    sim::PassthruAnswer result;
    check(place.machine, place.machine.run([&] {
        sim::Management tools(place.machine.kernel());
        result = piece_size ? tools.big_passthru(command, *piece_size) : tools.passthru(command);
    }));
    // Only an ioctl that failed is an error. A command that the controller answered with a bad
    // status is shown by its status, scsi and errinfo fields.
    if (result.error != 0)
        throw Refusal("the pass-through ioctl failed with " + error_name(result.error) + "; " +
                      advice_for(result.error));

    Answer answer;
    answer.add("status", std::to_string(result.command_status));
    answer.add("scsi", std::to_string(result.scsi_status));
    answer.add("residual", std::to_string(result.residual));
    answer.add("sense", hex(result.sense));
    answer.add("errinfo", hex(result.error_info));
    answer.add("data", hex(transferred(result.data, result.residual)));
    return answer;
}

// ---- The SAS adapter's flash and diagnostic tools ----

constexpr u32 LARGEST_ADAPTER_DATA = 8 << 20; // what qxrun itself lends; the driver refuses far less
// 4096 bytes are 1024 dwords.
constexpr u32 LARGEST_FRAME = 4096;
// A diagnostic read's record holds the request without its first eight bytes, then the data.
constexpr u32 DIAG_READ_BODY = sizeof(fw_diag_read_request) - sizeof(fw_diag_request_header);

// The ioctl's answer when it is not 0, as an error that names it.
[[noreturn]] void refuse_answer(int result)
{
    throw Refusal("the adapter ioctl answered " + error_name(result) + "; " + advice_for(result));
}

u32 ioc_number_of(Words& words)
{
    const std::string* ioc = words.option("ioc");
    if (!ioc)
        return 0;
    // The number just below ADAPTER_IOC_NONE is the largest that may be typed, so no number means
    // `none` by accident.
    if (*ioc == "none")
        return ADAPTER_IOC_NONE;
    return static_cast<u32>(read_number(*ioc, "ioc", ADAPTER_IOC_NONE - 1));
}

// A declared size that replaces the buffer's own, so that a tool's wrong sizes can be sent.
u32 declared_size(Words& words, const std::string& key, size_t actual)
{
    const std::string* size = words.option(key);
    return size ? static_cast<u32>(read_number(*size, key, UINT32_MAX)) : static_cast<u32>(actual);
}

// Lends the buffers and then the record, which `place_buffers` gives the buffers' addresses, to the driver for the
// one ioctl, and answers what it returned.
int adapter_ioctl(Place& place, u32 number, std::vector<u8>& record, sim::Caller caller = sim::Caller::Native,
                  std::vector<std::vector<u8>*> buffers = {},
                  const std::function<void(const std::vector<user_address>&)>& place_buffers = {})
{
    int result = 0;
    check(place.machine, place.machine.run([&] {
        // The mappings live until the end of the run, which covers the ioctl. They refer to the
        // callers' vectors, so the driver's answers are in those vectors afterwards, and nothing
        // may resize them meanwhile.
        std::vector<std::unique_ptr<sim::UserMapping>> lent_buffers;
        std::vector<user_address> addresses;
        for (std::vector<u8>* buffer : buffers) {
            lent_buffers.push_back(std::make_unique<sim::UserMapping>(std::span(*buffer)));
            addresses.push_back(lent_buffers.back()->address());
        }
        // The buffers' addresses exist only now, and the record must contain them before it is
        // lent below and the ioctl reads it. The addresses come in the order of `buffers`.
        if (place_buffers)
            place_buffers(addresses);
        const sim::UserMapping lent{std::span(record)};
        result = place.machine.kernel().files().ioctl(ADAPTER_TOOLS_DEVICE, number, lent.address(), caller);
    }));
    // Handled here for all callers, since it has one cause and one advice. Any other answer is
    // returned for the caller to judge.
    if (result == -ERR_NOENT)
        throw Refusal("there is no adapter tools device; `on` loads the module");
    return result;
}

Answer mpt_info(Place& place, Words& words)
{
    const u32 ioc = ioc_number_of(words);
    std::vector<u8> record(sizeof(adapter_info));
    const u32 size = declared_size(words, "size", record.size());
    words.finish();
    // A view of the record's bytes, not a copy. The header is written through it before the ioctl,
    // and the driver's answer is read through it afterwards.
    auto& info = *reinterpret_cast<adapter_info*>(record.data());
    info.header = {.ioc_number = ioc, .port_number = 0, .max_data_size = size};
    if (const int result = adapter_ioctl(place, ADAPTER_IOCTL_INFO, record); result != 0)
        refuse_answer(result);
    Answer answer;
    answer.add("type", hex_word(info.adapter_type, 2));
    answer.add("device", hex_word(info.pci_device, 4));
    answer.add("revision", hex_word(info.pci_revision, 2));
    answer.add("subsystem", hex_word(info.subsystem_device, 4));
    answer.add("vendor", hex_word(info.subsystem_vendor, 4));
    // The length is bounded by the field, so a version that fills it without a terminating zero is
    // not read past its end.
    answer.add("version", std::string(info.driver_version, strnlen(info.driver_version, sizeof(info.driver_version))));
    answer.add("record", hex(record));
    return answer;
}

std::vector<u8> read_whole_file(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw Refusal("cannot read " + file + "; name a file that exists");
    std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > LARGEST_ADAPTER_DATA)
        throw Refusal(file + " is larger than " + std::to_string(LARGEST_ADAPTER_DATA) + " bytes");
    return bytes;
}

Answer mpt_command(Place& place, Words& words)
{
    const std::vector<u8> frame = read_hex(words.next("FRAME"), "FRAME");
    // The frame's length is also sent in dwords, so a length that is no multiple of 4 could not be
    // stated.
    if (frame.empty() || frame.size() % 4 != 0 || frame.size() > LARGEST_FRAME)
        words.refuse("FRAME is whole dwords, 4 to " + std::to_string(LARGEST_FRAME) + " bytes");
    const u32 ioc = ioc_number_of(words);
    const bool compat = words.flag("compat");
    const std::string* in = words.option("in");
    const std::string* out = words.option("out");
    const std::string* from = words.option("from");
    const std::string* to = words.option("to");
    const u32 reply_size = words.option("reply")
                               ? static_cast<u32>(read_number(*words.option("reply"), "reply", LARGEST_ADAPTER_DATA))
                               : MPI_FRAME_SIZE;
    const u32 in_size = in ? static_cast<u32>(read_number(*in, "in", LARGEST_ADAPTER_DATA)) : 0;
    if (out && from)
        words.refuse("the data to the adapter is out= or from=, not both");
    std::vector<u8> data_out = out ? read_hex(*out, "out") : from ? read_whole_file(*from) : std::vector<u8>{};
    if (data_out.size() > LARGEST_ADAPTER_DATA)
        words.refuse("out= carries at most " + std::to_string(LARGEST_ADAPTER_DATA) + " bytes");
    // Without in= no room is lent for the adapter's data, and the file would stay empty.
    if (to && !in)
        words.refuse("to= takes the data from the adapter: give in= as well");
    // What is stated to the driver, kept apart from the buffers' real sizes above. Without
    // insize=, outsize= and dwords= the two agree: a frame of 32 bytes is stated as 8 dwords.
    const u32 out_declared = declared_size(words, "outsize", data_out.size());
    const u32 in_declared = declared_size(words, "insize", in_size);
    const u32 frame_dwords = declared_size(words, "dwords", frame.size() / 4);
    // The same helper serves for a number that is no size: 0 is sent when timeout= is missing.
    const u32 timeout = declared_size(words, "timeout", 0);
    words.finish();

    std::vector<u8> reply(reply_size);
    std::vector<u8> data_in(in_size);
    // The frame follows the fixed fields, which are shorter or longer depending on the record's
    // form, so its place is taken from the form that is sent.
    const size_t head = compat ? offsetof(adapter_command_32, frame) : offsetof(adapter_command, frame);
    std::vector<u8> record(head + frame.size());
    std::memcpy(record.data() + head, frame.data(), frame.size());
    const int result =
        adapter_ioctl(place, compat ? ADAPTER_IOCTL_COMMAND_32 : ADAPTER_IOCTL_COMMAND, record,
                      compat ? sim::Caller::Compat : sim::Caller::Native, {&reply, &data_in, &data_out},
                      [&](const std::vector<user_address>& address) {
                          const adapter_ioctl_header header{
                              .ioc_number = ioc, .port_number = 0, .max_data_size = static_cast<u32>(record.size())};
                          // The two forms have the same fields but different layouts. The 32-bit
                          // one has narrower address fields, hence the casts. In both, address 0
                          // is the reply's buffer, 1 the data in and 2 the data out, as in the
                          // list passed above.
                          if (compat) {
                              auto& command = *reinterpret_cast<adapter_command_32*>(record.data());
                              command.header = header;
                              command.timeout = timeout;
                              command.reply_buffer = static_cast<u32>(address[0]);
                              command.data_in_buffer = static_cast<u32>(address[1]);
                              command.data_out_buffer = static_cast<u32>(address[2]);
                              command.reply_size = reply_size;
                              command.data_in_size = in_declared;
                              command.data_out_size = out_declared;
                              command.frame_dwords = frame_dwords;
                          } else {
                              auto& command = *reinterpret_cast<adapter_command*>(record.data());
                              command.header = header;
                              command.timeout = timeout;
                              command.reply_buffer = address[0];
                              command.data_in_buffer = address[1];
                              command.data_out_buffer = address[2];
                              command.reply_size = reply_size;
                              command.data_in_size = in_declared;
                              command.data_out_size = out_declared;
                              command.frame_dwords = frame_dwords;
                          }
                      });
    if (result != 0)
        refuse_answer(result);

    Answer answer;
    answer.add("reply", hex(reply));
    // With to= the data goes to the file and is not printed; with in= alone it is printed. The
    // reply is shown in either case.
    if (to) {
        std::ofstream file(*to, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data_in.data()), static_cast<std::streamsize>(data_in.size()));
        if (!file)
            throw Refusal("cannot write " + *to + "; name a file in a folder that exists");
    } else if (in) {
        answer.add("data", hex(data_in));
    }
    return answer;
}

// A diagnostic-buffer record: the header, then the request without its first eight bytes, which the driver makes.
template <typename Request>
std::vector<u8> diag_record(u32 ioc, const Request& request, u32 body, std::span<const u8> more = {})
{
    // Laid out as header, body and then room for data. `body` is how much of the request belongs
    // to this ioctl, counted without the part that is left out.
    std::vector<u8> record(sizeof(adapter_ioctl_header) + body + more.size());
    auto& header = *reinterpret_cast<adapter_ioctl_header*>(record.data());
    header = {.ioc_number = ioc, .port_number = 0, .max_data_size = static_cast<u32>(record.size())};
    // Begins behind the request's own header in the source, while in the record it goes directly
    // behind the ioctl's header. diag_answer copies the same way back.
    std::memcpy(record.data() + sizeof(header), reinterpret_cast<const u8*>(&request) + sizeof(fw_diag_request_header),
                body);
    std::ranges::copy(more, record.begin() + static_cast<std::ptrdiff_t>(sizeof(header) + body));
    return record;
}

// The request as the driver copied it back, its first eight bytes zero.
template <typename Request>
Request diag_answer(const std::vector<u8>& record, u32 body)
{
    // Made zero first, since the copy does not fill the header and, for a shorter body, not the
    // request's end either.
    Request request{};
    std::memcpy(reinterpret_cast<u8*>(&request) + sizeof(fw_diag_request_header),
                record.data() + sizeof(adapter_ioctl_header), body);
    return request;
}

u32 diag_id_of(Words& words)
{
    return static_cast<u32>(read_number(words.next("ID"), "ID", UINT32_MAX));
}

Answer mpt_diag(Place& place, Words& words)
{
    const std::string what = words.next("register, release, unregister, query or read");
    const u32 ioc = ioc_number_of(words);
    std::vector<u8> record;
    u32 number = 0;
    if (what == "register") {
        fw_diag_register_request request{};
        request.buffer_type = static_cast<u8>(read_number(words.next("TYPE"), "TYPE", 255));
        request.unique_id = diag_id_of(words);
        request.requested_buffer_size = static_cast<u32>(read_number(words.next("SIZE"), "SIZE", UINT32_MAX));
        record = diag_record(ioc, request, DIAG_REGISTER_BODY);
        number = ADAPTER_IOCTL_DIAG_REGISTER;
    } else if (what == "release" || what == "unregister") {
        // Both take the same request with the ID alone, but differ in how much of it the record
        // holds and in the ioctl's number.
        fw_diag_id_request request{};
        request.unique_id = diag_id_of(words);
        record = diag_record(ioc, request, what == "release" ? DIAG_RELEASE_BODY : DIAG_UNREGISTER_BODY);
        number = what == "release" ? ADAPTER_IOCTL_DIAG_RELEASE : ADAPTER_IOCTL_DIAG_UNREGISTER;
    } else if (what == "query") {
        fw_diag_query_request request{};
        request.unique_id = diag_id_of(words);
        record = diag_record(ioc, request, DIAG_QUERY_BODY);
        number = ADAPTER_IOCTL_DIAG_QUERY;
    } else if (what == "read") {
        fw_diag_read_request request{};
        request.unique_id = diag_id_of(words);
        request.starting_offset = static_cast<u32>(read_number(words.next("OFFSET"), "OFFSET", UINT32_MAX));
        request.bytes_to_read = static_cast<u32>(read_number(words.next("COUNT"), "COUNT", LARGEST_ADAPTER_DATA));
        request.flags = words.flag("reregister") ? u32{FW_DIAG_READ_REREGISTER} : 0;
        // Zero bytes that make the record long enough for the data, which the driver puts behind
        // the body. COUNT is bounded when it is read, so this cannot grow beyond 8 MiB.
        const std::vector<u8> room(request.bytes_to_read);
        record = diag_record(ioc, request, DIAG_READ_BODY, room);
        number = ADAPTER_IOCTL_DIAG_READ;
    } else {
        words.refuse("diag takes register, release, unregister, query or read, not `" + what + "`");
    }
    // diag_record has put in the true size; size= can state another one without changing the
    // memory that is lent.
    reinterpret_cast<adapter_ioctl_header*>(record.data())->max_data_size = declared_size(words, "size", record.size());
    words.finish();
    if (const int result = adapter_ioctl(place, number, record); result != 0)
        refuse_answer(result);

    Answer answer;
    // Register, release and unregister have nothing to show but `ok`.
    if (what == "query") {
        const auto query = diag_answer<fw_diag_query_request>(record, DIAG_QUERY_BODY);
        answer.add("id", std::to_string(query.unique_id));
        answer.add("type", std::to_string(query.buffer_type));
        answer.add("flags", hex_word(query.application_flags, 4));
        answer.add("size", std::to_string(query.total_buffer_size));
        answer.add("added", std::to_string(query.driver_added_buffer_size));
    } else if (what == "read") {
        const auto read = diag_answer<fw_diag_read_request>(record, DIAG_READ_BODY);
        answer.add("flags", hex_word(read.flags, 8));
        // The data starts where `room` was put, behind the header and the body.
        answer.add("data", hex(std::span(record).subspan(sizeof(adapter_ioctl_header) + DIAG_READ_BODY)));
    }
    return answer;
}

Answer mpt(Place& place, Words& words)
{
    const std::string what = words.next("info, command or diag");
    if (what == "info")
        return mpt_info(place, words);
    if (what == "command")
        return mpt_command(place, words);
    if (what == "diag")
        return mpt_diag(place, words);
    words.refuse("mpt takes info, command or diag, not `" + what + "`");
}

Answer proc(Place& place, const CommandLine& line)
{
    Answer answer;
    int error = 0;
    check(place.machine, place.machine.run([&] {
        sim::Management management(place.machine.kernel());
        // No text means reading. The text is taken from the line as it was typed and not from
        // Words, which would split it.
        if (line.rest.empty()) {
            const sim::FileText file = management.read_proc();
            error = file.error;
            answer.lines = lines_of(file.text);
        } else {
            const int written = management.write_proc(line.rest);
            // A write answers how many bytes it took, which is no error: 12 becomes 0, while a
            // negative answer stays as it is.
            error = std::min(written, 0);
        }
    }));
    if (error == -ERR_NOENT)
        throw Refusal("there is no proc file of the controller; `on` loads the module");
    if (error != 0)
        throw Refusal("the proc file answered " + error_name(error) + "; see `log`");
    return answer;
}

Answer log(Place& place, Words& words)
{
    words.finish();
    const std::string text = place.machine.log();
    // The min keeps a position beyond the end from throwing; then nothing is shown.
    Answer answer{.lines = lines_of(std::string_view(text).substr(std::min(place.log_shown, text.size())))};
    place.log_shown = text.size();
    return answer;
}

// The firmware's serial output buffer, which it fills whether or not the kernel log takes its lines.
Answer serial(Place& place, Words& words)
{
    words.finish();
    const std::string text = place.machine.serial_output();
    // A fresh load starts the buffer again.
    const size_t from = place.serial_shown <= text.size() ? place.serial_shown : 0;
    place.serial_shown = text.size();
    return {.lines = lines_of(std::string_view(text).substr(from))};
}

// ---- The table ----

struct Command {
    // One line of the table. run_line finds it by its name, Words gets the usage for its refusals,
    // and help() shows both texts.
    std::string_view name;
    std::string_view usage;
    std::string_view summary;
    std::function<Answer(Place&, Words&, const CommandLine&)> run;
};

// Declared ahead because the table names help() and help() reads the table.
Answer help(Place&, Words&);

// Gives a command that needs only its words the form that the table asks for. `proc` alone has its
// own lambda there, as it needs the line itself.
template <Answer (*Function)(Place&, Words&)>
Answer with_words(Place& place, Words& words, const CommandLine&)
{
    return Function(place, words);
}

const std::vector<Command>& commands()
{
    // The name is what the user types and need not be the function's: `delete` is a keyword of the
    // language and runs remove(), and `cache` runs cache_cmd(). The lookup takes the first entry
    // that matches.
    static const std::vector<Command> TABLE = {
        {"insert",
         "insert BAY NAME [blocks=N] [ssd] [model=TEXT] [fw=TEXT] [serial=TEXT] [rpm=N] [ncq=N] [logical=N] "
         "[physical=N] [cache=on|off] [latency=MS] [sas [nospin] [old] [sanitize=SECONDS]|sep]",
         "put drive NAME in a bay; a missing image is made blank; sas makes a SAS drive (nospin: one that never "
         "spins up; old: an older one, which offers neither the Extended INQUIRY Data nor the Block Device "
         "Characteristics page and refuses MAINTENANCE IN; sanitize=: how long a sanitize takes it, 10 seconds "
         "without it, its progress in its sense data meanwhile) and sep an enclosure processor, which the SAS boards take; latency= is how long each of its "
         "commands takes, in milliseconds; the other words are what the drive reports of itself",
         with_words<insert>},
        {"pull", "pull BAY [done N | after SECONDS]",
         "take the drive out of a bay, now, as the host sees the Nth command of `read` and `write` from now through, "
         "or once SECONDS of virtual time have passed",
         with_words<pull>},
        {"spoil", "spoil BAY LBA [COUNT]", "make blocks of a drive unreadable until they are written",
         with_words<spoil>},
        {"misread", "misread BAY LBA [COUNT]",
         "the drive's next read of any of the blocks fails with a medium error; they read well after that",
         with_words<misread>},
        {"hang", "hang BAY [N | all | off]",
         "the drive swallows its next command, or its Nth from now; all: every command from now until off",
         with_words<hang>},
        {"fail", "fail BAY STATUS ERROR [N]",
         "the drive's next (Nth) command fails with these ATA status and error registers, in hex; a SAS drive's "
         "with this sense key and additional sense code, and its qualifier as ERROR's second byte (0b 4703)",
         with_words<fail>},
        {"adapter",
         "adapter fault CODE [done N | after SECONDS] | hang FUNCTION [N] | refuse FUNCTION STATUS [N] | garble "
         "FUNCTION AS [N] | reset | longer DWORDS",
         "the SAS adapter stops in FAULT with the code (hex), now or at `done N` or `after SECONDS` as with `pull`, "
         "leaves its next N requests of the function (hex) unanswered, answers them with the IOC status (hex) and "
         "does nothing else, sends its next N replies in a frame to them with AS (hex) in their Function byte, resets "
         "itself, or is given a firmware whose configuration pages are DWORDS longer, which runs from its next reset; "
         "a fault, hang, refusal or garbling given while the machine is off is met as it powers up, at the next `on`",
         with_words<adapter>},
        {"trace", "trace BAY on|off|show",
         "keep the commands the drive receives, or stop; show those kept since the last show, each with at=, the "
         "virtual time in seconds at which the drive began it",
         with_words<trace>},
        {"on", "on", "load the module, which probes the board; shows what the controller printed", with_words<on>},
        {"off", "off", "unload the module and switch the machine off", with_words<off>},
        {"cut", "cut [N | after SECONDS [dip] | done N]",
         "cut the power now, during the Nth drive write from now, once SECONDS of virtual time have passed (as a "
         "dip of the power with `dip`), or as the host sees the Nth command of `read` and `write` from now through",
         with_words<cut>},
        {"brownout", "brownout",
         "the power dips for a moment: the cache adapter's charged and armed capacitor holds its memory; then off",
         with_words<brownout>},
        {"wait", "wait SECONDS", "let virtual time pass", with_words<wait>},
        {"clock", "clock [DATE TIME]", "show or set the host's wall clock, YYYY-MM-DD HH:MM:SS in UTC",
         with_words<clock>},
        {"create", "create UNIT LEVEL BAYS [spare=BAYS] [strip=N] [blocks=N] [cache=on|off]",
         "make a volume and rescan; LEVEL 0, 1, 1x3, 4, 5 or 5+1; strip=0 maps one drive or pair directly; cache= "
         "then sends SET CACHE with the volume taken into the write-back cache or kept out of it, which configures "
         "the cache at once (without it, a cache that a new volume leaves unconfigured comes on at the next start)",
         with_words<create>},
        {"delete", "delete UNIT", "delete a volume and rescan", with_words<remove>},
        {"rescan", "rescan", "rescan the bus", with_words<rescan>},
        {"expand", "expand UNIT BAYS",
         "with the machine off, queue the volume's expansion onto the drives in BAYS in the configuration that its "
         "drives store; at the next `on` it waits to be expanded (NEEDS_EXPAND), and the controller moves its data "
         "onto the wider layout while it serves, through the cache adapter's backed memory once its capacitor is "
         "charged; blocks= is its size then",
         with_words<expand>},
        {"status", "status [UNIT]",
         "a table of volumes and drives, with rebuild progress; of an EXPANDING UNIT, left= is the blocks still to "
         "move; of a UNIT whose expansion failed, expand=failed and its code=",
         with_words<status>},
        {"write", "write UNIT LBA FILE", "write a file to a volume, from block LBA on", with_words<write>},
        {"read", "read UNIT LBA COUNT FILE", "read COUNT blocks of a volume into a file", with_words<read>},
        {"scsi", "scsi LUN CDB [in=N] [out=HEX]", "one command through the mid-layer to target 0", with_words<scsi>},
        {"passthru", "passthru ADDRESS CDB [in=N] [out=HEX] [timeout=SECONDS] [pieces=BYTES] [message]",
         "a command through the pass-through ioctl; ADDRESS is 8 bytes of HEX; errinfo= is the whole error record; "
         "timeout= is the command's limit (0, none, without it); pieces= sends it through the big pass-through, "
         "whose buffer the driver holds in pieces of BYTES; message sends a message request (CDB: its opcode, type "
         "and the rest, as a reset, a task-management function or the no-op has them)",
         with_words<passthru>},
        {"mpt",
         "mpt info [size=N] | command FRAME [in=N] [to=FILE] [out=HEX|from=FILE] [reply=N] [timeout=SECONDS] "
         "[compat] [insize=N] [outsize=N] [dwords=N] | diag register TYPE ID SIZE|release ID|unregister ID|query "
         "ID|read ID OFFSET COUNT [reregister] [size=N]; each with [ioc=N|none]",
         "the SAS adapter's flash and diagnostic tools' ioctls: the controller's information; an adapter message "
         "(FRAME, whole dwords in HEX) carried to the adapter, showing its reply (reply= bytes, 128 without it) and "
         "data=, the data from the adapter (or to= a file); a diagnostic buffer of the adapter's. ioc=N names the "
         "adapter, 0 without it, and ioc=none none; compat sends the 32-bit record; size=, insize=, outsize= and "
         "dwords= state sizes other than the record's and buffers' own, as a faulty tool would. An answer other than "
         "0 is an error that names it",
         with_words<mpt>},
        {"proc", "proc [TEXT]", "read the proc file, or write TEXT and a newline to it",
         [](Place& place, Words&, const CommandLine& line) { return proc(place, line); }},
        {"log", "log", "the kernel log since the last `log`", with_words<log>},
        {"serial", "serial", "the controller's serial output since the last `serial` or `on`", with_words<serial>},
        {"cap", "cap [charged|charging|pulled]",
         "show or set the cache adapter's super-capacitor, which saves its memory at a power cut; it charges by "
         "itself, from empty at each power-up, in 120 seconds",
         with_words<cap>},
        {"backup", "backup [armed|unarmed]",
         "show or set the cache adapter's backup-power pin, as the firmware arms it: armed, a cut saves the memory",
         with_words<backup>},
        {"ecc", "ecc KIND [ADDRESS] [syndrome=N]",
         "the cache memory's controller meets an ECC error: KIND corrected-read|write|partial, "
         "uncorrectable-read|write|partial or assert, at a byte offset of the memory",
         with_words<ecc>},
        {"nvram", "nvram bootstrap|local|cache [OFFSET [HEX]] [count=N] | nvram bootstrap console",
         "show the cache adapter's EEPROM from OFFSET on (count= bytes, to its end without it), or write HEX there, "
         "with the machine on or off, as a programmer would; console writes the bootstrap table that opens the "
         "adapter's memory and registers to the console's hal ram and hal reg",
         with_words<nvram>},
        {"pic", "pic [bootloader|running] [version=N.N]",
         "show or, with the machine off, set the backup-power PIC's firmware: stopped in its bootloader, or running "
         "the version and subversion",
         with_words<pic>},
        {"cache", "cache [on [cfg=N] [more=N]|off|flush [off]|peek OFFSET COUNT|poke OFFSET HEX]",
         "the write-back cache: its state, code and the dirty lines that its backed memory holds; on configures it "
         "(SET CACHE, keeping the volumes without the cache, with cache_cfg_flags and more_cache_cfg_flags), off "
         "disables it until it is configured again, flush writes its dirty lines to the drives (FLUSH CACHE; off keeps "
         "it off until the next flush); peek shows bytes of the backed memory, and poke changes them with the module not "
         "loaded, as a fault of the memory would (a machine that is off is powered up, and `on` loads the module)",
         with_words<cache_cmd>},
        {"help", "help", "these commands", with_words<help>},
    };
    return TABLE;
}

Answer help(Place&, Words& words)
{
    words.finish();
    Answer answer;
    for (const Command& command : commands()) {
        std::string usage(command.usage);
        // Summaries start in column 40; a usage too long for that is followed by two blanks
        // instead.
        usage.resize(std::max<size_t>(usage.size() + 2, 40), ' ');
        answer.lines.push_back(usage + std::string(command.summary));
    }
    answer.lines.emplace_back(
        "Numbers are decimal, HEX is bytes without blanks, BAYS is `0,1,2`, `#` begins a comment.");
    return answer;
}

} // namespace

// Hands the settings on to the machine. The stream is kept by reference and must outlive the
// session.
Session::Session(const Settings& settings, std::ostream& out)
    : machine_({.board = settings.board,
                .backend = settings.backend,
                .seed = settings.seed,
                .sas_subsystem = settings.sas_subsystem,
                .sas_shared_line = settings.shared_line,
                .image_folder = settings.image_folder}),
      out_(out), terminal_(settings.terminal)
{
}

bool Session::run_line(std::string_view text)
{
    const CommandLine line = split_line(text);
    // An empty line, or one with only a comment, counts as done well and prints nothing, not even
    // `ok`, so a script does not stop at it.
    if (line.command.empty())
        return true;
    Place place{machine_, log_shown_, serial_shown_, cut_at_command_, out_, terminal_, later_};
    // Output is collected and printed once, after the try, so that a command that fails midway
    // does not show half of an answer followed by an error.
    std::vector<std::string> lines;
    std::string closing;
    const auto command = std::ranges::find(commands(), line.command, &Command::name);
    try {
        // Thrown inside the try, so an unknown command is reported like any other refusal. It must
        // come before the entry is used, as the iterator may be the end.
        if (command == commands().end())
            throw Refusal("there is no command `" + line.command + "`; `help` lists them");
        // The text of `proc` goes to the console as it stands, whatever it looks like.
        Words words(command->name == "proc" ? CommandLine{} : line, std::string(command->usage));
        Answer answer = command->run(place, words, line);
        lines = std::move(answer.lines);
        closing = "ok";
        // Gives, for instance, `ok blocks=3000`: the fields follow in their order, separated by
        // single blanks.
        for (const auto& [key, value] : answer.fields)
            closing.append(" ").append(key).append("=").append(value);
    } catch (const Refusal& refusal) {
        // A refusal may carry lines, such as a lockup's report, which are printed like an
        // answer's.
        lines = refusal.lines;
        closing = std::string("error: ") + refusal.what();
    } catch (const std::exception& failure) {
        // Anything else that is thrown becomes an error line too, so one failed command does not
        // end the program.
        closing = std::string("error: ") + failure.what();
    }
    // Lines of an answer are indented by two blanks, and the closing line is not. Whoever reads
    // the output can tell by this where an answer ends, even if a line of it says `ok`.
    for (const std::string& answer_line : lines)
        out_ << "  " << answer_line << '\n';
    out_ << closing << std::endl;
    // The closing text begins with either `ok` or `error: `, so it tells the caller how the
    // command went.
    return closing.starts_with("ok");
}

bool Session::finish()
{
    // A machine that is already off needs nothing and counts as success. Otherwise `off` runs as
    // if it had been typed, so its answer or error is printed.
    return !machine_.is_on() || run_line("off");
}

} // namespace qxrun
