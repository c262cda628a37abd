// What a volume may hold, block by block: the versions a read may find there. Every write gets a version of its own,
// whose blocks carry it and their block number, so a read tells which write each block it got came from.
#pragma once

#include "platform/types.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace torture {

constexpr u32 BLOCK = 512;

// The contents of `block` as written by `version`; version 0 is none.
void fill_block(u64 version, u64 block, std::span<u8> into);
// The version that made the block, or nullopt when it is not one that `fill_block` makes for that block.
std::optional<u64> version_of(u64 block, std::span<const u8> bytes);

class Shadow {
public:
    explicit Shadow(u64 blocks) : blocks_(blocks) {}

    u64 blocks() const { return blocks_.size(); }

    // Nullopt when the block may hold what it holds; else why not.
    std::optional<std::string> check_read(u64 block, std::span<const u8> bytes, std::span<const u64> also) const;

    // An acknowledged write: the block holds that version, or with `others` any of them, written at once.
    void written(u64 block, std::span<const u64> versions);
    // A write that may or may not have reached the block: it holds what it held before, or the version.
    void maybe_written(u64 block, u64 version);
    // A read found this version, which only one of the allowed versions can be: from now on it is that one.
    void settle(u64 block, u64 version);
    // Anything may be there, until the next write.
    void forget(u64 block);
    // A cut lost what the block was last given: it holds one of these versions, and reads may find one, then another.
    void may_hold(u64 block, std::span<const u64> versions);

    // What it may hold now; empty when anything may be there.
    const std::vector<u64>& versions(u64 block) const { return blocks_[block].versions; }

    // Whether reads may give different versions of it, one after the other (copies a cut left apart).
    bool unsettled(u64 block) const { return blocks_[block].unsettled; }
    bool known(u64 block) const { return !blocks_[block].versions.empty(); }
    // Whether a write that the host saw through reached the block since the story began.
    bool ever_written(u64 block) const { return blocks_[block].ever_written; }

private:
    struct Versions {
        std::vector<u64> versions; // empty: unknown, anything may be there
        bool unsettled = false;
        bool ever_written = false;
    };

    std::vector<Versions> blocks_;
};

} // namespace torture
