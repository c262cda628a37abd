// The registry of group commands. Nodes come from LPRAM at start-up and stay for the life of the module; the newest is
// found first.
#include "cli/groups.h"

#include "log/log.h"
#include "resource/memory_pools.h"
#include "util/text.h"

namespace {

struct cli_meta {
    cli_meta* next;
    const char* group;    // a group word that begins with this one belongs to the node
    const char* subgroup; // null for a command of one level
    const char* command;
    cli_handler handler;
    const char* help;
    u32 argument_count; // exactly
};

cli_meta* cli_cmds;

// The typed word may go on beyond the node's.
bool matches(const char* typed, const char* word)
{
    return word != nullptr && begins_with(typed, word);
}

bool in_group(const cli_meta& node, const char* group)
{
    return begins_with(group, node.group);
}

// Prints the usage note instead when the count is wrong. `name` is the word as typed.
void call(const cli_meta& node, const char* name, u32 arguments_given, const char* const* arguments)
{
    if (arguments_given == node.argument_count)
        node.handler(arguments);
    else
        UART_Print("Invalid usage: %s requires %u args\n", name, node.argument_count);
}

void list_group(const char* group)
{
    UART_Print("Available Commands:\n");
    for (const cli_meta* node = cli_cmds; node != nullptr; node = node->next) {
        if (!in_group(*node, group))
            continue;
        UART_Print(" %.16s ", node->group);
        if (node->subgroup != nullptr)
            UART_Print("%.16s ", node->subgroup);
        UART_Print("%.16s : %s\n", node->command, node->help);
    }
}

const cli_meta* find_one_level(const char* group, const char* word)
{
    for (const cli_meta* node = cli_cmds; node != nullptr; node = node->next) {
        if (in_group(*node, group) && node->subgroup == nullptr && matches(word, node->command))
            return node;
    }
    return nullptr;
}

const cli_meta* find_two_level(const char* group, const char* subgroup, const char* word)
{
    for (const cli_meta* node = cli_cmds; node != nullptr; node = node->next) {
        if (in_group(*node, group) && matches(subgroup, node->subgroup) && matches(word, node->command))
            return node;
    }
    return nullptr;
}

} // namespace

void cli_register(const char* group, const char* subgroup, const char* command, cli_handler handler, const char* help,
                  u32 argument_count)
{
    auto* node = static_cast<cli_meta*>(__mem_alloc(MEM_LPRAM, MEM_NO_WAIT, sizeof(cli_meta)));
    if (node == nullptr) {
        UART_Print("Failed allocating cli meta struct for %s\n", command);
        return;
    }
    *node = {cli_cmds, group, subgroup, command, handler, help, argument_count};
    cli_cmds = node;
}

void cli_handle_cmd(const char* group, u32 count, const char* const* words)
{
    if (count == 0) {
        list_group(group);
        return;
    }
    if (const cli_meta* node = find_one_level(group, words[0])) {
        call(*node, words[0], count - 1, words + 1);
        return;
    }
    if (count == 1) {
        show_available_group_commands(group, words[0]);
        return;
    }
    if (const cli_meta* node = find_two_level(group, words[0], words[1])) {
        call(*node, words[1], count - 2, words + 2);
        return;
    }
    UART_Print("Unrecognized command %s\n", words[1]);
    show_available_group_commands(group, words[0]);
}

void show_available_group_commands(const char* group, const char* subgroup)
{
    UART_Print("%s %s Commands:\n", group, subgroup);
    for (const cli_meta* node = cli_cmds; node != nullptr; node = node->next) {
        if (in_group(*node, group) && matches(subgroup, node->subgroup))
            UART_Print(" %.16s : %s\n", node->command, node->help);
    }
}
