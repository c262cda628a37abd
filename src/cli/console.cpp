// The console's input, its line editor, the running of lines, the word splitter and the top-level commands.
//
// Input comes a character at a time from the serial console, which this board lacks, or from one passed-through text
// (the proc file, BMIC, the hardware layer). The poll feeds characters to the editor until a line is complete, and
// decides who runs it. Everything but the passed-through text is touched only by the poll and the line that it runs,
// inside the section; the text is handed over with an atomic state word, so that a writer needs no lock and can hand a
// line to a controller that has locked up and holds the section for ever.
#include "cli/console.h"

#include "ciss/transport.h"
#include "cli/commands.h"
#include "cli/groups.h"
#include "cli/uart_command.h"
#include "cli/values.h"
#include "core/host_copy.h"
#include "hal_norvik/bridge.h"
#include "hal_norvik/timer.h"
#include "hal_norvik/uart.h"
#include "log/lockup.h"
#include "log/log.h"
#include "os/clock.h"
#include "os/section.h"
#include "os/task.h"
#include "os/task_id.h"
#include "platform/cpu.h"
#include "platform/memory.h"
#include "util/bits.h"
#include "util/dump.h"
#include "util/text.h"

bool cli_output_stopped;

namespace {

constexpr u32 LINE_SLOT_SIZE = CLI_MAX_LINE + 1;
constexpr u32 HISTORY_SLOTS = 20;

// In units of the low-power timer, 10 µs.
constexpr u32 BACKGROUND_START_PATIENCE = 1'500'000;
constexpr u32 XOFF_PAUSE = 300'000;

constexpr u8 KEY_BACKSPACE = 0x08;
constexpr u8 KEY_LF = 0x0A;
constexpr u8 KEY_CR = 0x0D;
constexpr u8 KEY_XON = 0x11;
constexpr u8 KEY_XOFF = 0x13;
constexpr u8 KEY_FS = 0x1C; // erases, as some terminals send it
constexpr u8 KEY_ESC = 0x1B;
constexpr u8 KEY_DEL = 0x7F;
constexpr u8 KEY_CSI = 0x9B; // only from the serial console
constexpr u8 FIRST_HIGH_BYTE = 0x80;

// The key after an escape byte, as the editor sees it.
constexpr u32 ESCAPED = 0x1B00;
constexpr u32 KEY_UP = ESCAPED + 'A';
constexpr u32 KEY_DOWN = ESCAPED + 'B';
constexpr u32 KEY_LEFT = ESCAPED + 'D'; // erases

constexpr char FORCE_PREFIX = '!';

const char DISALLOWED[] = "   Sorry that CLI command is disallowed in lock-up & ISR context\n";

// ---- The editor and the line that waits or runs ----

char cli_command_buffers[HISTORY_SLOTS][LINE_SLOT_SIZE];
u32 cmd_history_idx_current;
u32 cmd_history_idx_scroll;
char* cli_command_buffer = cli_command_buffers[0]; // after Enter, the entered line until the next character
u32 cli_buf_idx;
bool cli_command_ready;
u32 cli_command_submit_time;
bool cli_command_force_enable; // the warning that the background task has not started the line was given
bool cli_command_forced;       // the running line runs outside the background task
bool cli_command_in_progress;
u8 discard_next_char_if; // the second half of a CR LF or LF CR pair
u8 cli_escape_sequence;
char cli_parse_buffer[LINE_SLOT_SIZE];

// ---- The passed-through text ----

// Its buffer is there from load on: nothing that hands a text over has to wait for memory, not even after a lockup.
enum pass_thru_state : u32 {
    PASS_THRU_FREE = 0,
    PASS_THRU_FILLING = 1, // a writer has claimed the buffer
    PASS_THRU_WAITING = 2, // the text is whole, and the poll may read it
};

u32 cli_pass_thru_state;
char cli_pass_thru_command_buffer[LINE_SLOT_SIZE];
const char* cli_pass_thru_byte_ptr;

bool claim_pass_thru()
{
    return atomic_cmpxchg(&cli_pass_thru_state, PASS_THRU_FREE, PASS_THRU_FILLING) == PASS_THRU_FREE;
}

// Once the text in the buffer is whole and terminated.
void publish_pass_thru()
{
    cli_pass_thru_byte_ptr = cli_pass_thru_command_buffer;
    atomic_set(&cli_pass_thru_state, PASS_THRU_WAITING);
}

bool pass_thru_waiting()
{
    return atomic_read(&cli_pass_thru_state) == PASS_THRU_WAITING;
}

// A text stays waiting until its last line has run, so that nobody can hand over another meanwhile.
void release_spent_pass_thru()
{
    section_guard guard; // against a poll that reads the text meanwhile
    if (pass_thru_waiting() && *cli_pass_thru_byte_ptr == '\0')
        atomic_set(&cli_pass_thru_state, PASS_THRU_FREE);
}

bool locked_up()
{
    return current_lockup_code != 0;
}

// ---- The line editor ----

void erase_characters(u32 count)
{
    for (u32 i = 0; i < count; i++)
        UART_Print("%c %c", KEY_BACKSPACE, KEY_BACKSPACE);
}

// The arrow keys walk through the slots, the one being edited among them.
void recall(u32 slot)
{
    char recalled[LINE_SLOT_SIZE];
    vmk_Memcpy(recalled, cli_command_buffers[slot], sizeof(recalled));
    recalled[CLI_MAX_LINE] = '\0';
    erase_characters(cli_buf_idx);
    vmk_Memcpy(cli_command_buffer, recalled, LINE_SLOT_SIZE);
    cli_buf_idx = static_cast<u32>(vmk_Strlen(recalled));
    UART_Print("%s", recalled);
}

void erase_last_character()
{
    if (cli_buf_idx == 0)
        return;
    UART_Print("%c %c", KEY_BACKSPACE, KEY_BACKSPACE);
    cli_command_buffer[--cli_buf_idx] = '\0';
}

void append_character(char character)
{
    if (cli_buf_idx >= CLI_MAX_LINE)
        return;
    UART_Print("%c", character);
    cli_command_buffer[cli_buf_idx++] = character;
    cli_command_buffer[cli_buf_idx] = '\0';
}

void enter_line(u8 key)
{
    if (key == discard_next_char_if) {
        discard_next_char_if = 0;
        return;
    }
    discard_next_char_if = key == KEY_CR ? KEY_LF : KEY_CR;
    UART_Print("\n");
    if (cli_buf_idx == 0)
        return;
    cmd_history_idx_current = (cmd_history_idx_current + 1) % HISTORY_SLOTS;
    cmd_history_idx_scroll = cmd_history_idx_current;
    cli_command_buffers[cmd_history_idx_current][0] = '\0';
    cli_command_submit_time = HAL_API_Timer_ReadLPTimer();
    cli_command_force_enable = false;
    cli_command_ready = true;
}

void edit(u8 character, bool from_serial)
{
    cli_command_buffer = cli_command_buffers[cmd_history_idx_current];

    u32 key = character;
    if (cli_escape_sequence != 0) {
        if (character == '[')
            return;
        cli_escape_sequence = 0;
        key = ESCAPED + character;
    } else if (character == KEY_ESC || (character == KEY_CSI && from_serial)) {
        cli_escape_sequence = character;
        return;
    }

    if (key == KEY_UP || key == KEY_DOWN) {
        const u32 step = key == KEY_UP ? HISTORY_SLOTS - 1 : 1;
        cmd_history_idx_scroll = (cmd_history_idx_scroll + step) % HISTORY_SLOTS;
        recall(cmd_history_idx_scroll);
        return;
    }
    if (key == KEY_CR || key == KEY_LF) {
        enter_line(static_cast<u8>(key));
        return;
    }
    discard_next_char_if = 0;
    if (key == KEY_BACKSPACE || key == KEY_DEL || key == KEY_FS || key == KEY_LEFT)
        erase_last_character();
    else if (is_printable(key))
        append_character(static_cast<char>(key));
}

// Until a line is complete, or no character is left.
void read_input()
{
    while (!cli_command_ready) {
        if (HAL_API_UART_KBHit() && !pass_thru_waiting()) {
            edit(static_cast<u8>(HAL_API_UART_GetChar()), true);
        } else if (pass_thru_waiting()) {
            const u8 byte = static_cast<u8>(*cli_pass_thru_byte_ptr++);
            if (byte == '\0')
                atomic_set(&cli_pass_thru_state, PASS_THRU_FREE);
            else if (byte < FIRST_HIGH_BYTE)
                edit(byte, false);
        } else {
            return;
        }
    }
}

// ---- Who runs a line ----

void discard_line()
{
    cli_buf_idx = 0;
    cli_command_ready = false;
    release_spent_pass_thru();
    UART_Print("CLI command discarded!\n");
}

// Outside a task: the heartbeat's timer, or a lockup outside every task. A plain line is the background task's.
void consider_from_outside_a_task()
{
    if (cli_command_buffer[0] == FORCE_PREFIX) {
        cli_command_forced = true;
        return;
    }
    if (!cli_command_force_enable &&
        HAL_API_Timer_ReadLPTimer() - cli_command_submit_time > BACKGROUND_START_PATIENCE) {
        UART_Print("**Bkgnd hasn't started CLI command! (F)orce, (D)iscard, or keep waiting.\n");
        cli_command_force_enable = true;
    }
    if (!cli_command_force_enable || !HAL_API_UART_KBHit())
        return;
    const char key = to_lower(HAL_API_UART_GetChar());
    if (key == 'f') {
        UART_Print("Forcing CLI command in Timer/ISR context!\n");
        cli_command_forced = true;
    } else if (key == 'd') {
        discard_line();
    }
}

void run_line(section_guard& section)
{
    cli_command_in_progress = true;
    const u32 length = cli_buf_idx;
    vmk_Memcpy(cli_parse_buffer, cli_command_buffer, length);
    cli_parse_buffer[length] = '\0';
    cli_buf_idx = 0;
    cli_command_ready = false;
    section.leave();
    cli_parse_command(cli_parse_buffer, length);
    cli_command_forced = false;
    cli_command_in_progress = false;
    release_spent_pass_thru();
}

void run_ready_line(section_guard& section)
{
    const bool in_a_task = current_task_id() != NO_TASK;
    if (!in_a_task)
        consider_from_outside_a_task();
    if (!cli_command_ready)
        return; // discarded

    if (locked_up())
        cli_command_forced = true;
    // A "!" line that a task meets waits for the heartbeat, within a second.
    const bool task_takes_it = in_a_task && cli_command_buffer[0] != FORCE_PREFIX;
    if (cli_command_forced || task_takes_it)
        run_line(section);
}

// ---- Built-in commands ----

using word_list = const char* const*;

void print_unknown(const char* word)
{
    UART_Print("   Unknown CLI command, %s\n", word);
}

void cli_help(u32 count, word_list words, const u32* lengths);

// Firmware memory is read as it stands: the console trusts the engineer who types the address.
const u8* firmware_pointer(u64 address)
{
    return reinterpret_cast<const u8*>(static_cast<uintptr_t>(address)); // NOLINT(performance-no-int-to-ptr)
}

// A list whose loop does not pass through its first element would go round for ever, and no break key exists here:
// the element at which the walk last doubled its stride is kept, and meeting it again ends the walk.
void dump_linked_list(u64 first, u32 length, u64 next_offset, u32 flags)
{
    UART_Print("  Transversing linked list using next_ptr at spec'd offset 0x%X\n", static_cast<u32>(next_offset));
    u64 current = first;
    u64 milestone = first;
    u32 stride = 1;
    u32 since_milestone = 0;
    for (u32 number = 2;; number++) {
        if (cli_check_break_requested())
            return;
        u64 next = 0;
        vmk_Memcpy(&next, firmware_pointer(current + next_offset), sizeof(next));
        if (next == 0 || next == first || next % 4 != 0 || next == milestone) {
            UART_Print("   END OF LIST (maybe)\n");
            return;
        }
        UART_Print("   (#%u) NextPtr=0x%p (+0x%X)\n", number, firmware_pointer(next), static_cast<u32>(next - current));
        dump_hex(firmware_pointer(next), length, flags);
        if (++since_milestone == stride) {
            milestone = next;
            stride *= 2;
            since_milestone = 0;
        }
        current = next;
    }
}

void cli_mem_dump(u32 count, word_list words, const u32* /*lengths*/)
{
    if (count < 3) {
        UART_Print("   Usage:  %s <addr> <len> [next_ptr_offset]\n"
                   "  (use next_ptr_offset to dump an entire linked list)\n",
                   words[0]);
        return;
    }
    const u32 flags = same_text(words[0], "mem_dump_dw") ? DUMP_ADDRESS | DUMP_WORDS : DUMP_ADDRESS;
    const u64 address = aton(words[1]);
    const u32 length = static_cast<u32>(aton(words[2]));
    dump_hex(firmware_pointer(address), length, flags);
    if (count > 3)
        dump_linked_list(address, length, aton(words[3]), flags);
}

constexpr u32 HOST_CHUNK = 64;
constexpr u32 GREP_WORD_MAX = 64;
const char GREP_PREFIX[] = "grep=";

// Host memory is reached only where the platform knows memory to lie; elsewhere the dump ends with a note.
bool read_host(u64 address, u8* buffer, u32 length)
{
    while (length != 0) {
        const u32 piece = min(length, static_cast<u32>(PAGE_SIZE - address % PAGE_SIZE));
        const void* mapped = vmk_MachineToVirtual(address);
        if (mapped == nullptr) {
            UART_Print("   No host memory at 0x%llX\n", address);
            return false;
        }
        HAL_API_Bridge_HostXfer(buffer, mapped, piece);
        buffer += piece;
        address += piece;
        length -= piece;
    }
    return true;
}

void print_host_usage(const char* command)
{
    UART_Print("   Usage:  %s <addr64> <len> [grep=word]\n", command);
}

void dump_host(u64 address, u64 length, u32 word_flag)
{
    u8 buffer[HOST_CHUNK];
    for (u64 offset = 0; offset < length;) {
        const u32 piece = static_cast<u32>(min<u64>(length - offset, HOST_CHUNK));
        if (!read_host(address + offset, buffer, piece))
            return;
        const u32 flags = DUMP_BASED_INDEX | word_flag | static_cast<u32>(offset << DUMP_BASE_SHIFT);
        if (dump_hex(buffer, piece, flags))
            return;
        offset += piece;
    }
}

// The word after "grep=", unquoted, lower-cased and cut; empty when there is none.
u32 take_search_word(const char* typed, char (&word)[GREP_WORD_MAX + 1])
{
    char copy[LINE_SLOT_SIZE];
    vmk_Strncpy(copy, typed, CLI_MAX_LINE);
    copy[CLI_MAX_LINE] = '\0';
    const char* start = copy;
    u32 length = static_cast<u32>(vmk_Strlen(copy));
    if (length != 0 && copy[0] == '"') {
        start++;
        length = length >= 2 ? length - 2 : 0;
    }
    length = min(length, GREP_WORD_MAX);
    for (u32 i = 0; i < length; i++)
        word[i] = to_lower(start[i]);
    word[length] = '\0';
    return length;
}

bool same_lower_case(const u8* bytes, const char* word, u32 length)
{
    for (u32 i = 0; i < length; i++) {
        if (to_lower(static_cast<char>(bytes[i])) != word[i])
            return false;
    }
    return true;
}

void search_host(u64 address, u64 length, const char* word, u32 word_length)
{
    if (length < word_length) {
        UART_Print("   Search length must be >= grep string length\n");
        return;
    }
    u8 buffer[GREP_WORD_MAX];
    for (u64 place = 0; place + word_length <= length; place++) {
        if (cli_check_break_requested())
            break;
        if (!read_host(address + place, buffer, word_length))
            break;
        if (same_lower_case(buffer, word, word_length))
            dump_hex(buffer, word_length, DUMP_BASED_INDEX | static_cast<u32>(place << DUMP_BASE_SHIFT));
    }
    UART_Print("Search complete\n");
}

void cli_host_mem_dump(u32 count, word_list words, const u32* /*lengths*/)
{
    if (count < 3 || count > 4) {
        print_host_usage(words[0]);
        return;
    }
    const u32 word_flag = same_text(words[0], "host_mem_dump_dw") ? u32{DUMP_WORDS} : 0U;
    const u64 address = aton(words[1]);
    const u64 length = aton(words[2]);
    if (count == 3) {
        dump_host(address, length, word_flag);
        return;
    }

    char word[GREP_WORD_MAX + 1];
    const u32 word_length =
        begins_with(words[3], GREP_PREFIX) ? take_search_word(words[3] + vmk_Strlen(GREP_PREFIX), word) : 0;
    if (word_length == 0) {
        print_host_usage(words[0]);
        return;
    }
    search_host(address, length, word, word_length);
}

void cli_bmic_checked(u32 count, word_list words, const u32* lengths)
{
    if (locked_up() || cli_command_forced) {
        UART_Print(DISALLOWED);
        return;
    }
    cli_bmic(count, words, lengths);
}

void cli_vc_test_outside(u32 count, word_list words, const u32* lengths)
{
    section_pause outside;
    cli_vc_test(count, words, lengths);
}

void cli_no_action(u32 /*count*/, word_list words, const u32* /*lengths*/)
{
    print_unknown(words[0]);
}

void cli_comment(u32 /*count*/, word_list /*words*/, const u32* /*lengths*/) {}

void cli_uart(u32 count, word_list words, const u32* /*lengths*/)
{
    UART_command_handler(count - 1, words + 1);
}

// The group is the command word itself.
void cli_group(u32 count, word_list words, const u32* /*lengths*/)
{
    cli_handle_cmd(words[0], count - 1, words + 1);
}

struct top_level_command {
    const char* word;
    cli_command run;
};

// In the order in which help lists them.
constexpr top_level_command cmd_codes[] = {
    {"help", cli_help},
    {"set", cli_set},
    {"show", cli_show},
    {"test", cli_test},
    {"hal", cli_hal},
    {"bmic", cli_bmic_checked},
    {"bmic_hex", cli_bmic_checked},
    {"ciss", cli_bmic_checked},
    {"ciss_hex", cli_bmic_checked},
    {"mem_dump", cli_mem_dump},
    {"mem_dump_dw", cli_mem_dump},
    {"csp_nvram", cli_no_action},
    {"log", cli_log},
    {"reset", cli_no_action},
    {"mem_poke", cli_no_action},
    {"host_mem_dump", cli_host_mem_dump},
    {"host_mem_dump_dw", cli_host_mem_dump},
    {"rom", cli_no_action},
    {"calc", cli_calc},
    {"vc_test", cli_vc_test_outside},
    {"//", cli_comment},
    {"lu_cache", cli_group},
    {"hw", cli_group},
    {"services", cli_group},
    {"resource", cli_group},
    {"uart", cli_uart},
    {"bkgnd", cli_group},
    {"crash_dump", cli_no_action},
};
void cli_help(u32 count, word_list /*words*/, const u32* /*lengths*/)
{
    if (count > 1) {
        UART_Print("   Enter a command with no args for a list of supported args.\n");
        return;
    }
    UART_Print("Available commands are:\n");
    for (const top_level_command& command : cmd_codes)
        UART_Print("   %s\n", command.word);
    UART_Print("Hints:\n");
    UART_Print("   ! prefix forces execution in ISR context (otherwise bkgnd).\n");
    UART_Print("   Hit any key during lengthy serial output to abort.\n");
}

// Turns the time stamps back on however the command ends.
struct timestamps_off {
    timestamps_off() { UART_disable_timestamps(); }
    ~timestamps_off() { UART_enable_timestamps(); }
    timestamps_off(const timestamps_off&) = delete;
    timestamps_off& operator=(const timestamps_off&) = delete;
};

constexpr bool is_separator(char character, bool quoted, u32 index)
{
    if (character == '\r' || character == '\n' || character == '\0' || character == '\t')
        return true;
    if (!quoted && (character == ' ' || character == ','))
        return true;
    return index == 0 && character == FORCE_PREFIX;
}

} // namespace

void check_for_cli_input()
{
    section_guard section;
    read_input();
    if (!cli_command_ready)
        return;
    // A line that runs is never interrupted, but after a lockup nothing else will ever end it.
    if (cli_command_in_progress && !locked_up())
        return;
    run_ready_line(section);
}

void cli_parse_command(char* line, u32 length)
{
    cli_output_stopped = false;
    const char* words[CLI_MAX_WORDS];
    u32 lengths[CLI_MAX_WORDS];
    u32 count = 0;
    bool quoted = false;
    char* word = nullptr;
    for (u32 i = 0; i <= length && count < CLI_MAX_WORDS; i++) {
        if (is_separator(line[i], quoted, i)) {
            line[i] = '\0';
            if (word != nullptr) {
                words[count] = word;
                lengths[count++] = static_cast<u32>(&line[i] - word);
            }
            word = nullptr;
            continue;
        }
        if (!quoted)
            line[i] = to_lower(line[i]);
        if (line[i] == '"')
            quoted = !quoted;
        if (word == nullptr)
            word = &line[i];
    }

    timestamps_off stamps;
    if (count == 0)
        return;
    for (const top_level_command& command : cmd_codes) {
        if (same_text(words[0], command.word)) {
            command.run(count, words, lengths);
            return;
        }
    }
    print_unknown(words[0]);
}

int host_cli_pass_through(const char* text, size_t length)
{
    if (length > CLI_MAX_LINE || !claim_pass_thru())
        return -1;
    vmk_Memcpy(cli_pass_thru_command_buffer, text, length);
    cli_pass_thru_command_buffer[length] = '\0';
    publish_pass_thru();
    return 0;
}

u32 cli_pass_through_vendor(const char* text)
{
    if (text == nullptr)
        return CLI_TEXT_MISSING;
    if (!claim_pass_thru())
        return CLI_TEXT_BUSY;
    vmk_Strncpy(cli_pass_thru_command_buffer, text, CLI_MAX_LINE);
    cli_pass_thru_command_buffer[CLI_MAX_LINE] = '\0';
    publish_pass_thru();
    return CLI_TEXT_ACCEPTED;
}

command_result bmic_cli_pass_through(logical_request& request)
{
    if (!claim_pass_thru()) {
        request.status = REQUEST_INVALID;
        return COMMAND_COMPLETE;
    }
    // A host buffer shorter than the text's room copies less: what lies beyond must not be the previous text.
    vmk_Memset(cli_pass_thru_command_buffer, 0, sizeof(cli_pass_thru_command_buffer));
    copy_from_host(request, cli_pass_thru_command_buffer, CLI_MAX_LINE);
    cli_pass_thru_command_buffer[CLI_MAX_LINE] = '\0';
    publish_pass_thru();
    return COMMAND_COMPLETE;
}

bool cli_check_break_requested()
{
    // The unload waits for every task to end, the one running this output too.
    if (threads_should_stop)
        cli_output_stopped = true;
    if (cli_output_stopped)
        return true;
    if (HAL_API_UART_KBHit()) {
        char key = HAL_API_UART_GetChar();
        if (key == KEY_XOFF) {
            const u32 paused_at = HAL_API_Timer_ReadLPTimer();
            while (!HAL_API_UART_KBHit() && HAL_API_Timer_ReadLPTimer() - paused_at < XOFF_PAUSE)
                cpu_relax();
            if (HAL_API_UART_KBHit())
                key = HAL_API_UART_GetChar();
        }
        if (key != KEY_LF && key != KEY_CR && key != KEY_XON && key != KEY_XOFF) {
            UART_Print("***Output stopped by serial input***\n");
            cli_output_stopped = true;
            return true;
        }
    }
    // A timer function, or anybody with interrupts off, may not sleep.
    if (in_section() || in_interrupt() || irqs_disabled())
        HAL_API_CISS_Heartbeat();
    else
        OS_thread_relinquish();
    return false;
}

bool cli_check_invalid_mode()
{
    if (!locked_up() && !cli_command_forced)
        return false;
    UART_Print(DISALLOWED);
    return true;
}
