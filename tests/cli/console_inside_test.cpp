// The debug console: its input and editor, who runs a line, words, groups, values and field assignment, the
// passed-through texts, the dumps, and the console that outlives a lockup.
#include "cli/console.h"
#include "cli/globals.h"
#include "cli/groups.h"
#include "cli/params.h"
#include "cli/values.h"
#include "core/stripe_lock.h"
#include "hal_norvik/dma.h"
#include "log/lockup.h"
#include "log/serial_output.h"
#include "os/section.h"
#include "pal/manager.h"
#include "platform/time.h"
#include "resource/io_path.h"
#include "resource/logical_request.h"
#include "scsi/basic_commands.h"
#include "tests/support/inside/firmware_fixture.h"
#include "tests/support/inside/printed.h"

#include <gmock/gmock.h>

#include <cstring>
#include <string_view>

namespace test {
namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

const std::string DISALLOWED = "   Sorry that CLI command is disallowed in lock-up & ISR context\n";

const std::string HELP = "Available commands are:\n"
                         "   help\n   set\n   show\n   test\n   hal\n   bmic\n   bmic_hex\n   ciss\n   ciss_hex\n"
                         "   mem_dump\n   mem_dump_dw\n   csp_nvram\n   log\n   reset\n   mem_poke\n"
                         "   host_mem_dump\n   host_mem_dump_dw\n   rom\n   calc\n   vc_test\n   //\n"
                         "   lu_cache\n   hw\n   services\n   resource\n   uart\n   bkgnd\n   crash_dump\n"
                         "Hints:\n"
                         "   ! prefix forces execution in ISR context (otherwise bkgnd).\n"
                         "   Hit any key during lengthy serial output to abort.\n";

// Polls as often as a text of that many lines needs, and once more.
void poll(u32 times = 1)
{
    for (u32 i = 0; i < times; i++)
        check_for_cli_input();
}

// From a context that is no task, as the heartbeat's timer is. What it printed, echo and all.
std::string type(const std::string& text, u32 lines = 1)
{
    EXPECT_EQ(host_cli_pass_through(text.data(), text.size()), 0) << text;
    return printed_by([&] { poll(lines + 1); });
}

// Runs one line as the console does, without the editor's echo.
std::string run(std::string line)
{
    return printed_by([&] { cli_parse_command(line.data(), static_cast<u32>(line.size())); });
}

std::vector<std::string> handed_over;

template <u32 COUNT>
void keep_arguments(const char* const* arguments)
{
    handed_over.assign(arguments, arguments + COUNT);
}

std::string repeated(const std::string& text, u32 times)
{
    std::string all;
    for (u32 i = 0; i < times; i++)
        all += text;
    return all;
}

// What the editor prints to take back that many characters.
std::string erased(u32 characters)
{
    return repeated("\b \b", characters);
}

using Console = FirmwareTest;
INSTANTIATE_ON_EVERY_SCHEDULE(Console);

TEST_P(Console, AnswersAProcLineOnceAndEchoesIt)
{
    in_kernel([] {
        EXPECT_EQ(type("!help\r\n"), "!help\n" + HELP);
        EXPECT_EQ(printed_by([] { poll(3); }), "");
        // LF CR is a pair too, and an empty line only ends the line.
        EXPECT_EQ(type("!// one\n\r\n!uart delay 9\n", 3), "!// one\n\n!uart delay 9\n   uart delay=9\n");
    });
}

TEST_P(Console, AnswersItsBuiltInWordsAndRefusals)
{
    struct Case {
        std::string line;
        std::string answer;
    };
    const Case cases[] = {
        {"help me", "   Enter a command with no args for a list of supported args.\n"},
        {"CSP_NVRAM", "   Unknown CLI command, csp_nvram\n"},
        {"rom", "   Unknown CLI command, rom\n"},
        {"frobnicate now", "   Unknown CLI command, frobnicate\n"},
        {"// nothing at all", ""},
        {"   ,  ", ""},
        {"bmic_hex id_ctlr", DISALLOWED},
        {"mem_dump 1234",
         "   Usage:  mem_dump <addr> <len> [next_ptr_offset]\n  (use next_ptr_offset to dump an entire linked list)\n"},
        {"host_mem_dump_dw 1", "   Usage:  host_mem_dump_dw <addr64> <len> [grep=word]\n"},
        {"host_mem_dump 1 2 nogrep", "   Usage:  host_mem_dump <addr64> <len> [grep=word]\n"},
        {"host_mem_dump 1 2 grep=", "   Usage:  host_mem_dump <addr64> <len> [grep=word]\n"},
        {"host_mem_dump 1 2 grep=\"", "   Usage:  host_mem_dump <addr64> <len> [grep=word]\n"},
        {"host_mem_dump 1 2 grep=abc", "   Search length must be >= grep string length\n"},
        {"uart delay 0x10", "   uart delay=16\n"},
    };
    in_kernel([&] {
        for (const Case& one : cases)
            EXPECT_EQ(type("!" + one.line + "\n"), "!" + one.line + "\n" + one.answer) << one.line;
    });
}

TEST_P(Console, LeavesAPlainLineToTheBackgroundTaskAndRefusesMoreMeanwhile)
{
    in_kernel([] {
        // The heartbeat only reads it.
        EXPECT_EQ(type("help\n"), "help\n");
        EXPECT_EQ(host_cli_pass_through("// more\n", 8), -1);
        EXPECT_EQ(printed_by([] { poll(); }), "");
        msleep(16'000);
        EXPECT_EQ(printed_by([] { poll(3); }),
                  "**Bkgnd hasn't started CLI command! (F)orce, (D)iscard, or keep waiting.\n");

        std::string by_the_task = printed_by([] {
            start_tasks({[] {
                poll();
                // A "!" line is not the task's.
                EXPECT_EQ(host_cli_pass_through("!help me\n", 9), 0);
                poll(2);
            }});
            join_tasks();
        });
        EXPECT_THAT(by_the_task, EndsWith("\n" + HELP + "!help me\n"));
        EXPECT_EQ(printed_by([] { poll(); }), "   Enter a command with no args for a list of supported args.\n");
        EXPECT_EQ(host_cli_pass_through("// done\n", 8), 0);
    });
}

TEST_P(Console, EditsTheLineAndRecallsEarlierOnes)
{
    in_kernel([] {
        // 300 characters in two texts.
        EXPECT_EQ(type("!// " + std::string(200, 'x'), 0), "!// " + std::string(200, 'x'));
        EXPECT_EQ(type(std::string(100, 'x') + "\n"), std::string(51, 'x') + "\n");
        EXPECT_EQ(type("!uart delay 78\b9\n"), "!uart delay 78\b \b9\n   uart delay=79\n");
        // Tabs and other controls are dropped; bytes above 0x7F from a passed text are too.
        EXPECT_EQ(type("!uart\t delay \x01\xC3\xA9"
                       "5\n"),
                  "!uart delay 5\n   uart delay=5\n");

        EXPECT_EQ(type("!uart delay 4\n"), "!uart delay 4\n   uart delay=4\n");
        EXPECT_EQ(type("!uart delay 3\n"), "!uart delay 3\n   uart delay=3\n");
        EXPECT_EQ(type("xy\x1b[A\x1b[A\n"),
                  "xy" + erased(2) + "!uart delay 3" + erased(13) + "!uart delay 4\n   uart delay=4\n");
        // Six lines are in slots 0 to 5; down from the fresh slot 6 passes slot 19 and comes round to slot 0.
        EXPECT_EQ(type(repeated("\x1b[B", 14) + "\n"), "!// " + std::string(251, 'x') + "\n");
    });
}

TEST_P(Console, SplitsWordsOutsideQuotesAndKeepsThirtyTwo)
{
    in_kernel([] {
        cli_register("resource", nullptr, "say", keep_arguments<1>, "Say it", 1);
        cli_register("resource", nullptr, "many", keep_arguments<30>, "Take many", 30);

        EXPECT_EQ(run("RESOURCE SAY \"Hello, World\""), "");
        EXPECT_EQ(handed_over, std::vector<std::string>{"\"Hello, World\""});
        EXPECT_EQ(run("!resource say one,two"), "Invalid usage: say requires 1 args\n");
        EXPECT_EQ(run("resource\tsay\r\"a b\"c"), "");
        EXPECT_EQ(handed_over, std::vector<std::string>{"\"a b\"c"});

        std::string forty = "resource many";
        std::vector<std::string> thirty;
        for (int i = 1; i <= 38; i++) {
            forty += " w" + std::to_string(i);
            if (i <= 30)
                thirty.push_back("w" + std::to_string(i));
        }
        EXPECT_EQ(run(forty), "");
        EXPECT_EQ(handed_over, thirty);
    });
}

TEST_P(Console, FindsGroupCommandsByTheBeginningsOfTheirWords)
{
    struct Case {
        std::string line;
        std::string answer;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"services", "Available Commands:\n services show : Show all services\n"
                     " services restart : Restart service\n"},
        {"services restart", "Invalid usage: restart requires 1 args\n"},
        {"services restarting 7", "", {"7"}},
        {"services bogus", "services bogus Commands:\n"},
        {"services bogus more", "Unrecognized command more\nservices bogus Commands:\n"},
        {"hw", "Available Commands:\n hw board info : Dump information about the board\n"},
        {"hw boardroom", "hw boardroom Commands:\n info : Dump information about the board\n"},
        {"hw board info", "", {}},
        {"hw board info now", "Invalid usage: info requires 0 args\n"},
        {"hw board start",
         "Unrecognized command start\nhw board Commands:\n info : Dump information about the board\n"},
        {"lu_cache", "Available Commands:\n"},
        {"bkgnd process", "bkgnd process Commands:\n"},
    };
    in_kernel([&] {
        cli_register("services", nullptr, "restart", keep_arguments<1>, "Restart service", 1);
        cli_register("services", nullptr, "show", keep_arguments<0>, "Show all services", 0);
        cli_register("hw", "board", "info", keep_arguments<0>, "Dump information about the board", 0);
        for (const Case& one : cases) {
            handed_over = {"untouched"};
            EXPECT_EQ(run(one.line), one.answer) << one.line;
            if (one.answer.empty())
                EXPECT_EQ(handed_over, one.arguments) << one.line;
            else
                EXPECT_EQ(handed_over, std::vector<std::string>{"untouched"}) << one.line;
        }
    });
}

TEST_P(Console, ReadsNumbersAsTheConsolePrintsThem)
{
    struct Case {
        const char* word;
        u64 value;
        std::string note;
    };
    const Case cases[] = {
        {"255", 255, ""},
        {"0xff", 255, ""},
        {"ffh", 255, ""},
        {"0ff", 255, ""},
        {"1f", 31, ""},
        {"12h34", 18, ""},
        {"d012", 12, "(drive & unit numbers don't require leading D/U, treating as 012)"},
        {"d12", 0xD12, ""},
        {"u05", 5, "(drive & unit numbers don't require leading D/U, treating as 05)"},
        {"u5", 0, "(invalid numeric value 'u5' treated as 0)\n"},
        {"-5", 0, "(invalid numeric value '-5' treated as 0)\n"},
        {"123456789012345678901", 0, "(decimal value '123456789012345678901' too large, treating as 0)\n"},
        {"18446744073709551615", ~u64{0}, ""},
        {"ffffffffffffffff", ~u64{0}, ""},
        {"0x1ffffffffffffffff", 0, "(hex value '1ffffffffffffffff' too large, treating as 0)\n"},
        {"0x12g", 0, "(hex value '12g' treated as 0)\n"},
        {"0x", 0, ""},
        {"0xh", 0, ""},
        {"", 0, ""},
        {"rand%0", 0, "(invalid numeric value 'rand%0' treated as 0)\n"},
    };
    in_kernel([&] {
        for (const Case& one : cases) {
            u64 value = 1;
            EXPECT_EQ(printed_by([&] { value = aton(one.word); }), one.note) << one.word;
            EXPECT_EQ(value, one.value) << one.word;
        }
        for (int i = 0; i < 50; i++)
            EXPECT_LT(aton("rand%6"), 6U);
        EXPECT_EQ(atoh("10"), 16U);
        EXPECT_EQ(cli_arg_to_keyword_num("enabled"), 1U);
        EXPECT_EQ(cli_arg_to_keyword_num("dword"), 4U);
        EXPECT_EQ(cli_arg_to_keyword_num("onn"), CLI_NO_KEYWORD);
        EXPECT_EQ(std::string(task_state_ascii(13)), "MUTEX_SUSP");
        EXPECT_EQ(std::string(task_state_ascii(14)), "UNKNOWN");
    });
}

TEST_P(Console, NamesTheFirmwaresGlobals)
{
    in_kernel([] {
        IoPathVars.cmds = 17;
        current_lockup_detail = 0xABCD;
        cli_scratch_variable_1 = 0x1'0000'0002;
        locked_stripe_waiting = 3;
        EXPECT_EQ(aton("&cmds"), reinterpret_cast<uintptr_t>(&IoPathVars.cmds));
        EXPECT_EQ(aton("cmds"), 17U);
        EXPECT_EQ(aton("lockup_detail"), 0xABCDU);
        EXPECT_EQ(aton("scratch1"), 0x1'0000'0002U);
        EXPECT_EQ(aton("locked_stripe_waiting"), 3U);
        EXPECT_EQ(aton("stripe_lock_structures"), stripe_lock_structures);
        EXPECT_EQ(aton("&palmgr"), reinterpret_cast<uintptr_t>(&PALMGR));
        u32 first_word = 0;
        std::memcpy(&first_word, &PALMGR, sizeof(first_word));
        EXPECT_EQ(aton("palmgr"), first_word);
        EXPECT_EQ(printed_by([] { EXPECT_EQ(aton("&nothing"), 0U); }), "(unrecognized global 'nothing', treated as 0)");

        for (const named_variable& row : global_variables())
            EXPECT_TRUE(row.width == 1 || row.width == 2 || row.width == 4 || row.width == 8) << row.name;
        EXPECT_EQ(global_variables()[0].name, std::string("performant_mode"));
        EXPECT_EQ(global_variables()[8].name, std::string("event_notify_request"));
        EXPECT_EQ(global_variables()[8].width, 8U);
        EXPECT_EQ(global_pointers()[0].name, std::string("global_ris"));
    });
}

// A record with a sub-record, to assign to beside a request.
struct inner_record {
    u16 a;
    u8 b[4];
};

struct test_buffer {
    u8 unitx;
    char name[8];
    u8 odd[3];
    inner_record inner;
    u32 words[4];
    u32 after;
};

const data_struct_field inner_fields[] = {
    {"a", 1, 2, offsetof(inner_record, a), nullptr},
    {"b", 4, 1, offsetof(inner_record, b), nullptr},
    {},
};

const data_struct_field buffer_fields[] = {
    {"unitx", 1, 1, offsetof(test_buffer, unitx), nullptr},
    {"name", 8, 1, offsetof(test_buffer, name), nullptr},
    {"odd", 1, 3, offsetof(test_buffer, odd), nullptr},
    {"inner", 1, sizeof(inner_record), offsetof(test_buffer, inner), inner_fields},
    {"words", 4, 4, offsetof(test_buffer, words), nullptr},
    {},
};

TEST_P(Console, AssignsFieldsOnlyWithinTheirBytes)
{
    struct Case {
        std::vector<const char*> words;
        u32 result;
        std::string printed;
    };
    const Case cases[] = {
        {{"count=0x10", "pdrive=5", "words[0]=u05"},
         0,
         "(drive & unit numbers don't require leading D/U, treating as 05)"},
        {{"cdb[15]=0x28", "cdb[0]=0x88"}, 0, ""},
        {{"cdb[16]=1"}, 1, "   Index out of bounds in parameter 'cdb[16]=1'\n"},
        {{"cdb[2=1"}, 1, "   Error parsing index in parameter 'cdb[2=1'\n"},
        {{"unit=1"}, 1, "   Ambiguous field name abbreviation, unit=1\n"},
        {{"un=1"}, 1, "   Ambiguous field name abbreviation, un=1\n"},
        {{"unitx=7"}, 0, ""},
        {{"zzz=1"}, 1, "   Unrecognized field name, zzz=1\n"},
        {{"count"}, 1, "   Parameter format is: field_name=value, or field.subfield=value, or array[index]=value\n"},
        {{"=3"}, 1, "   Parameter format is: field_name=value, or field.subfield=value, or array[index]=value\n"},
        {{"name=\"abcdefghijk\""}, 0, ""},
        {{"words[3]=\"WXYZ12345\""}, 0, ""},
        {{"inner.a=0x1234", "inner.b[3]=9", "block.9"}, 0, ""},
        {{"inner.c=1"}, 1, "   Unrecognized field name, c=1\n"},
        {{"odd=1"}, 1, "ALERT: Unsupported field length for field odd\n"},
        {{"block=1", "bogus=2", "count=3"}, 1, "   Unrecognized field name, bogus=2\n"},
    };
    in_kernel([&] {
        for (const Case& one : cases) {
            logical_request request = {};
            test_buffer buffer = {};
            const std::vector<u32> lengths(one.words.size());
            std::string printed = printed_by([&] {
                EXPECT_EQ(cli_parse_params(one.words.size(), one.words.data(), lengths.data(), &request, &buffer,
                                           buffer_fields),
                          one.result);
            });
            EXPECT_EQ(printed, one.printed) << one.words[0];
            if (one.words[0] == std::string("count=0x10")) {
                EXPECT_EQ(request.block_count, 16U);
                EXPECT_EQ(request.block, u64{5} << 24);
                EXPECT_EQ(buffer.words[0], 5U);
            } else if (one.words[0] == std::string("cdb[15]=0x28")) {
                EXPECT_EQ(request.cdb[15], 0x28);
                EXPECT_EQ(request.cdb[0], 0x88);
            } else if (one.words[0] == std::string("unitx=7")) {
                EXPECT_EQ(buffer.unitx, 7);
                EXPECT_EQ(request.unit, 0);
            } else if (one.words[0] == std::string("name=\"abcdefghijk\"")) {
                EXPECT_EQ(std::string(buffer.name, sizeof(buffer.name)), "abcdefgh");
                EXPECT_EQ(buffer.odd[0], 0);
            } else if (one.words[0] == std::string("words[3]=\"WXYZ12345\"")) {
                EXPECT_EQ(std::memcmp(&buffer.words[3], "WXYZ", 4), 0);
                EXPECT_EQ(buffer.words[2], 0U);
                EXPECT_EQ(buffer.after, 0U);
            } else if (one.words[0] == std::string("inner.a=0x1234")) {
                EXPECT_EQ(buffer.inner.a, 0x1234);
                EXPECT_EQ(buffer.inner.b[3], 9);
                EXPECT_EQ(request.block, 9U);
            } else if (one.words[0] == std::string("block=1")) {
                EXPECT_EQ(request.block, 1U);
                EXPECT_EQ(request.block_count, 0U);
            }
        }
        EXPECT_EQ(cli_parse_params(0, nullptr, nullptr, nullptr, nullptr, nullptr), 0U);
    });
}

TEST_P(Console, TakesOnePassedTextAtATime)
{
    in_kernel([] {
        const std::string too_long(CLI_MAX_LINE + 1, 'x');
        EXPECT_EQ(host_cli_pass_through(too_long.data(), too_long.size()), -1);
        EXPECT_EQ(cli_pass_through_vendor(nullptr), CLI_TEXT_MISSING);

        // The second line is cut at the text's end, and is finished by the next text.
        std::string cut = "!uart delay 6\n!// " + std::string(300, 'y');
        EXPECT_EQ(cli_pass_through_vendor(cut.c_str()), CLI_TEXT_ACCEPTED);
        EXPECT_EQ(cli_pass_through_vendor("!// more\n"), CLI_TEXT_BUSY);
        EXPECT_EQ(host_cli_pass_through("x\n", 2), -1);
        EXPECT_EQ(printed_by([] { poll(2); }),
                  "!uart delay 6\n   uart delay=6\n!// " + std::string(CLI_MAX_LINE - 18, 'y'));
        EXPECT_EQ(type("\n"), "\n");

        // Two lines in one text run in two polls.
        EXPECT_EQ(host_cli_pass_through("!help\n!help\n", 12), 0);
        EXPECT_EQ(printed_by([] { poll(); }), "!help\n" + HELP);
        EXPECT_EQ(host_cli_pass_through("x\n", 2), -1);
        EXPECT_EQ(printed_by([] { poll(); }), "!help\n" + HELP);
        EXPECT_EQ(cli_pass_through_vendor("!// free again\n"), CLI_TEXT_ACCEPTED);
    });
}

// What the host hands over: a one-element list of the firmware's own memory.
void pass_through_by_bmic(logical_request& request, std::vector<char>& host)
{
    request = {};
    request.command = BMIC_CLI_PASS_THRU;
    request.sg = request.simple_array;
    request.sg_count = 1;
    request.simple_array[0].address = dma_address(host.data());
    request.simple_array[0].length = static_cast<u32>(host.size());
    EXPECT_EQ(bmic_cli_pass_through(request), COMMAND_COMPLETE);
}

TEST_P(Console, RunsOnlyWhatAShortBmicBufferHolds)
{
    in_kernel([] {
        std::string first = "!// " + std::string(40, 'a') + "\n!help\n";
        std::vector<char> long_buffer(first.begin(), first.end());
        long_buffer.resize(300, '\0');
        logical_request request;
        pass_through_by_bmic(request, long_buffer);
        EXPECT_EQ(request.status, REQUEST_GOOD);

        std::vector<char> refused = {'!', '/', '/', '\n'};
        pass_through_by_bmic(request, refused);
        EXPECT_EQ(request.status, REQUEST_INVALID);
        EXPECT_THAT(printed_by([] { poll(3); }), HasSubstr(HELP));

        std::vector<char> short_buffer = {'!', 'r', 'o', 'm', '\n'};
        pass_through_by_bmic(request, short_buffer);
        EXPECT_EQ(request.status, REQUEST_GOOD);
        EXPECT_EQ(printed_by([] { poll(4); }), "!rom\n   Unknown CLI command, rom\n");
    });
}

struct list_node {
    u64 payload;
    list_node* next;
};

std::string dump_list_command(const list_node& first)
{
    char line[80];
    std::snprintf(line, sizeof(line), "!mem_dump 0x%lx 16 8\n", reinterpret_cast<uintptr_t>(&first));
    return line;
}

TEST_P(Console, EndsAListDumpThatLoopsBehindItsFirstElement)
{
    static list_node nodes[5];
    for (u32 i = 0; i < 5; i++)
        nodes[i] = {0x1111'1111U * i, &nodes[i + 1]};
    nodes[4].next = &nodes[2];
    in_kernel([] {
        std::string printed = type(dump_list_command(nodes[0]));
        EXPECT_THAT(printed, HasSubstr("  Transversing linked list using next_ptr at spec'd offset 0x8\n"));
        EXPECT_THAT(printed, HasSubstr("   (#2) NextPtr=0x"));
        EXPECT_THAT(printed, HasSubstr(" (+0x10)\n"));
        EXPECT_THAT(printed, HasSubstr("   END OF LIST (maybe)\n"));
        EXPECT_THAT(printed, Not(HasSubstr("(#9)")));

        nodes[4].next = &nodes[0];
        printed = type(dump_list_command(nodes[0]));
        EXPECT_THAT(printed, HasSubstr("(#5)"));
        EXPECT_THAT(printed, Not(HasSubstr("(#6)")));
        EXPECT_THAT(printed, HasSubstr("   END OF LIST (maybe)\n"));
    });
}

timer_list console_timer;
std::string printed_in_timer;

void poll_in_a_timer(uintptr_t)
{
    printed_in_timer = printed_by([] { poll(2); });
}

TEST_P(Console, RunsAForcedLineInATimerWithoutSleeping)
{
    static list_node nodes[3] = {};
    nodes[0].next = &nodes[1];
    nodes[1].next = &nodes[2];
    nodes[2].next = &nodes[1];
    in_kernel([] {
        std::string line = dump_list_command(nodes[0]);
        EXPECT_EQ(host_cli_pass_through(line.data(), line.size()), 0);
        console_timer.function = poll_in_a_timer;
        mod_timer(&console_timer, get_jiffies() + 1);
        msleep(100);
        EXPECT_THAT(printed_in_timer, HasSubstr("   END OF LIST (maybe)\n"));
    });
}

TEST_P(Console, SearchesHostMemoryWithoutCaseAndStopsWhereNoneLies)
{
    in_kernel([] {
        u8* host = map_transfer_buffer();
        const std::string_view text = "--hello--HeLLo"; // no terminator: the search must stop at its length
        std::memcpy(host + 0x1000 - 3, text.data(), text.size());
        const std::string at = "0x140000FFD"; // three bytes before the second page
        std::string printed = type("!host_mem_dump " + at + " 14 grep=\"HELLO\"\n");
        EXPECT_THAT(printed, HasSubstr(" 0x0002: 68 65 6C 6C 6F"));
        EXPECT_THAT(printed, HasSubstr(" 0x0009: 48 65 4C 4C 6F"));
        EXPECT_THAT(printed, HasSubstr("Search complete\n"));

        printed = type("!host_mem_dump 0x140000FFF 5 grep=hello\n");
        EXPECT_THAT(printed, HasSubstr(" 0x0000: 68 65"));

        printed = type("!host_mem_dump_dw 0x140000FFC 8\n");
        EXPECT_THAT(printed, HasSubstr(" 0x0000: 682D2D00"));

        printed = type("!host_mem_dump 0x13FFFFFF0 32\n");
        EXPECT_THAT(printed, HasSubstr("   No host memory at 0x13FFFFFF0\n"));
    });
}

// After a lockup nobody can enter the section, so the buffer is read as a debugger would.
std::string serial_output()
{
    return sob_buffer;
}

using LockedUpConsole = ScheduledKernelTest;
INSTANTIATE_ON_EVERY_SCHEDULE(LockedUpConsole);

TEST_P(LockedUpConsole, AnswersEveryLineAtOnceAfterDropDead)
{
    EXPECT_TRUE(ended_in(kernel().run([] {
        logical_request request = {};
        scsi_drop_dead(request);
    }),
                         sim::Outcome::Lockup));
    EXPECT_THAT(serial_output(), HasSubstr("DROP_DEAD received\n"));
    EXPECT_THAT(serial_output(), HasSubstr("Waiting for CLI input...\n"));

    EXPECT_DONE(kernel().run([] {
        const std::string lines = "help\nbmic id_ctlr\nuart delay 3\n";
        EXPECT_EQ(host_cli_pass_through(lines.data(), lines.size()), 0);
        msleep(1000);
        EXPECT_EQ(host_cli_pass_through("// accepted again\n", 18), 0);
    }));
    const std::string after = serial_output().substr(serial_output().find("Waiting for CLI input...\n"));
    EXPECT_THAT(after, HasSubstr("help\n" + HELP + "bmic id_ctlr\n" + DISALLOWED + "uart delay 3\n   uart delay=3\n"));
    EXPECT_EQ(current_lockup_code, LU_DROP_DEAD);
}

} // namespace
} // namespace test
