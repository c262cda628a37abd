// The shadow copy: the block contents that each write leaves, and the versions that a read may still find.
#include "tools/qxtorture/shadow.h"

#include <algorithm>
#include <cstring>

namespace torture {
namespace {

u64 mix(u64 value)
{
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

} // namespace

// The version and block number go in plain at the front, and the rest is a chain of mixes seeded
// by both, so the pair alone is enough to rebuild the whole block.
void fill_block(u64 version, u64 block, std::span<u8> into)
{
    const u64 head[2] = {version, block};
    std::memcpy(into.data(), head, sizeof(head));
    // Mixing the block number first keeps the pair ordered: with a plain xor, version 3 of block 5
    // and version 5 of block 3 would both start from 6.
    u64 word = mix(version ^ mix(block));
    // Each step copies a whole word, so BLOCK must be a multiple of 8.
    for (size_t at = sizeof(head); at < BLOCK; at += sizeof(word)) {
        word = mix(word);
        std::memcpy(into.data() + at, &word, sizeof(word));
    }
}

// The header only names a candidate; the full comparison then rejects a block whose head is from
// version 7 and whose tail is from version 6. Version 0 is never recognised, so versions must
// start above it.
std::optional<u64> version_of(u64 block, std::span<const u8> bytes)
{
    u64 head[2];
    std::memcpy(head, bytes.data(), sizeof(head));
    if (head[0] == 0 || head[1] != block)
        return std::nullopt;
    u8 wanted[BLOCK];
    fill_block(head[0], block, wanted);
    if (std::memcmp(wanted, bytes.data(), BLOCK) != 0)
        return std::nullopt;
    return head[0];
}

// Returns nothing when the read is acceptable, otherwise the complaint. An empty version list
// means the contents are unknown, and any bytes pass.
std::optional<std::string> Shadow::check_read(u64 block, std::span<const u8> bytes, std::span<const u64> also) const
{
    const Versions& here = blocks_[block];
    if (here.versions.empty())
        return std::nullopt;
    const std::optional<u64> found = version_of(block, bytes);
    if (found && (std::ranges::count(here.versions, *found) > 0 || std::ranges::count(also, *found) > 0))
        return std::nullopt;
    std::string allowed;
    for (u64 version : here.versions)
        allowed += " " + std::to_string(version);
    for (u64 version : also)
        allowed += " " + std::to_string(version);
    if (!found) {
        u64 head[2];
        std::memcpy(head, bytes.data(), sizeof(head));
        const bool zeros = std::ranges::all_of(bytes, [](u8 byte) { return byte == 0; });
        std::string what = zeros ? "zeros"
                                 : "no version written to it (it begins " + std::to_string(head[0]) + " " +
                                       std::to_string(head[1]) + ")";
        // Checks the bytes against the block number they carry themselves, to tell intact contents
        // of another block from damage.
        if (!zeros && head[0] != 0 && version_of(head[1], bytes))
            what = "version " + std::to_string(head[0]) + " of block " + std::to_string(head[1]);
        return "block " + std::to_string(block) + " holds " + what + "; it may hold" + allowed;
    }
    return "block " + std::to_string(block) + " holds version " + std::to_string(*found) + "; it may hold" + allowed;
}

void Shadow::written(u64 block, std::span<const u64> versions)
{
    Versions& here = blocks_[block];
    here.versions.assign(versions.begin(), versions.end());
    here.unsettled = false;
    here.ever_written = true;
}

// Adds a candidate without dropping the old ones: {5} becomes {5, 6}.
void Shadow::maybe_written(u64 block, u64 version)
{
    Versions& here = blocks_[block];
    if (here.versions.empty()) // it stays unknown, and may now also hold the version
        return;
    if (std::ranges::count(here.versions, version) == 0)
        here.versions.push_back(version);
    here.unsettled = true;
}

// Narrows {5, 6} to {6}, but only after written(); an unsettled list keeps all its candidates. The
// version is not checked against the list.
void Shadow::settle(u64 block, u64 version)
{
    Versions& here = blocks_[block];
    if (here.unsettled || here.versions.size() < 2)
        return;
    here.versions.assign(1, version);
}

// Leaves ever_written as it was.
void Shadow::forget(u64 block)
{
    blocks_[block].versions.clear();
    blocks_[block].unsettled = false;
}

// Replaces the list as written() does, but marks it unsettled, so settle() will not narrow it.
void Shadow::may_hold(u64 block, std::span<const u64> versions)
{
    Versions& here = blocks_[block];
    here.versions.assign(versions.begin(), versions.end());
    here.unsettled = true;
}

} // namespace torture
