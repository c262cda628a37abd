// The LZHUF decoder.
//
// A symbol is a literal byte or the length of a match, which is followed by the match's distance into a sliding window.
// Symbols are coded by a Huffman tree that encoder and decoder adapt in step, so every detail of the adaptation is part
// of the format.
#include "util/unpack.h"

#include "platform/string.h"
#include "resource/memory_pools.h"
#include "util/checksum.h"
#include "wire/endian.h"

#include <utility>

namespace {

constexpr char MAGIC[] = "VLM_LZH";

struct image_header {
    char magic[sizeof(MAGIC) - 1];
    u8 reserved_7[13];
    u8 checksum; // the sum of the unpacked bytes
    u8 reserved_21[4];
    le<u32> unpacked_size;
};
static_assert(sizeof(image_header) == 29 && offsetof(image_header, checksum) == 20);

constexpr u32 WINDOW_SIZE = 4096;
constexpr u32 SHORTEST_MATCH = 3;
constexpr u32 LONGEST_MATCH = 60;
constexpr u32 LITERALS = 256;
constexpr u32 SYMBOLS = LITERALS + LONGEST_MATCH - SHORTEST_MATCH + 1;
constexpr u32 NODES = 2 * SYMBOLS - 1;
constexpr u32 ROOT = NODES - 1;
constexpr u16 FREQUENCY_LIMIT = 0x8000;

// The upper six bits of a distance have a fixed canonical code: so many codes of each length, shortest first.
constexpr u32 SHORTEST_DISTANCE_CODE = 3;
constexpr u8 distance_codes_by_length[] = {1, 3, 8, 12, 24, 16};
constexpr u32 PLAIN_DISTANCE_BITS = 6;

// Most significant bit first. Past the end it gives zeros, and remembers that it did.
class bit_reader {
public:
    explicit bit_reader(std::span<const u8> input) : input_(input) {}

    u32 take(u32 count)
    {
        u32 value = 0;
        for (; count > 0; count--, position_++) {
            u8 byte = position_ / 8 < input_.size() ? input_[position_ / 8] : 0;
            value = value << 1 | (byte >> (7 - position_ % 8) & 1);
        }
        return value;
    }

    bool overrun() const { return position_ > input_.size() * 8; }

private:
    std::span<const u8> input_;
    size_t position_ = 0;
};

// The nodes are kept in order of frequency, and siblings are neighbours. A `son` of NODES + s means symbol s.
struct huffman_tree {
    u16 freq[NODES + 1]; // the last is a sentinel
    u16 prnt[NODES + SYMBOLS];
    u16 son[NODES];
};

struct work_area {
    huffman_tree tree;
    u8 text_buf[WINDOW_SIZE];
};

void adopt_children(huffman_tree& tree, u32 node)
{
    u32 child = tree.son[node];
    tree.prnt[child] = node;
    if (child < NODES)
        tree.prnt[child + 1] = node;
}

// With the leaves in the first SYMBOLS nodes: pairs the nodes from the left, and sorts each parent into its place.
void build_inner_nodes(huffman_tree& tree)
{
    for (u32 child = 0, node = SYMBOLS; node < NODES; child += 2, node++) {
        u16 frequency = tree.freq[child] + tree.freq[child + 1];
        u32 place = node;
        for (; frequency < tree.freq[place - 1]; place--) {
            tree.freq[place] = tree.freq[place - 1];
            tree.son[place] = tree.son[place - 1];
        }
        tree.freq[place] = frequency;
        tree.son[place] = child;
    }
    for (u32 node = 0; node < NODES; node++)
        adopt_children(tree, node);
}

void start_tree(huffman_tree& tree)
{
    for (u32 symbol = 0; symbol < SYMBOLS; symbol++) {
        tree.freq[symbol] = 1;
        tree.son[symbol] = NODES + symbol;
    }
    build_inner_nodes(tree);
    tree.freq[NODES] = UINT16_MAX;
}

void halve_frequencies(huffman_tree& tree)
{
    u32 leaves = 0;
    for (u32 node = 0; node < NODES; node++) {
        if (tree.son[node] >= NODES) {
            tree.freq[leaves] = (tree.freq[node] + 1) / 2;
            tree.son[leaves++] = tree.son[node];
        }
    }
    build_inner_nodes(tree);
}

// Counts one more use of a node, which then overtakes those that were its equals. Returns its new place.
u32 promote(huffman_tree& tree, u32 node)
{
    u16 frequency = ++tree.freq[node];
    u32 place = node;
    while (tree.freq[place + 1] < frequency)
        place++;
    std::swap(tree.freq[node], tree.freq[place]);
    std::swap(tree.son[node], tree.son[place]);
    adopt_children(tree, node);
    adopt_children(tree, place);
    return place;
}

void count_symbol(huffman_tree& tree, u32 symbol)
{
    if (tree.freq[ROOT] == FREQUENCY_LIMIT)
        halve_frequencies(tree);
    for (u32 node = tree.prnt[NODES + symbol]; node != ROOT;)
        node = tree.prnt[promote(tree, node)];
    tree.freq[ROOT]++;
}

u32 decode_symbol(huffman_tree& tree, bit_reader& bits)
{
    u32 child = tree.son[ROOT];
    while (child < NODES)
        child = tree.son[child + bits.take(1)];
    count_symbol(tree, child - NODES);
    return child - NODES;
}

u32 decode_distance(bit_reader& bits)
{
    u32 upper = 0;
    u32 rank = bits.take(SHORTEST_DISTANCE_CODE); // among the codes of the length read so far
    for (u32 codes : distance_codes_by_length) {
        if (rank < codes)
            break;
        upper += codes;
        rank = (rank - codes) << 1 | bits.take(1);
    }
    return ((upper + rank) << PLAIN_DISTANCE_BITS | bits.take(PLAIN_DISTANCE_BITS)) + 1;
}

// Fills the output, unless the input ends first.
void expand(work_area& work, bit_reader& bits, std::span<u8> output)
{
    start_tree(work.tree);
    u32 window_end = WINDOW_SIZE - LONGEST_MATCH; // counts on; the window wraps under it
    vmk_Memset(work.text_buf, ' ', window_end);

    size_t produced = 0;
    auto emit = [&](u8 byte) { output[produced++] = work.text_buf[window_end++ % WINDOW_SIZE] = byte; };
    while (produced < output.size() && !bits.overrun()) {
        u32 symbol = decode_symbol(work.tree, bits);
        if (symbol < LITERALS) {
            emit(symbol);
            continue;
        }
        u32 distance = decode_distance(bits);
        for (u32 left = symbol - LITERALS + SHORTEST_MATCH; left > 0 && produced < output.size(); left--)
            emit(work.text_buf[(window_end - distance) % WINDOW_SIZE]);
    }
}

// The input from its header on; empty when it has none.
std::span<const u8> find_image(std::span<const u8> input)
{
    for (; input.size() >= sizeof(image_header); input = input.subspan(1)) {
        if (vmk_Memcmp(input.data(), MAGIC, sizeof(image_header::magic)) == 0)
            return input;
    }
    return {};
}

} // namespace

s64 UnpackedImageSize(std::span<const u8> input)
{
    std::span<const u8> image = find_image(input);
    return image.empty() ? 0 : static_cast<s32>(view_as<image_header>(image.data()).unpacked_size);
}

unpack_result Unpack(std::span<const u8> input, std::span<u8> output)
{
    std::span<const u8> image = find_image(input);
    if (image.empty())
        return UNPACK_NO_HEADER;
    const auto& header = view_as<image_header>(image.data());
    if (header.unpacked_size == 0)
        return UNPACK_OK;
    if (header.unpacked_size > output.size())
        return UNPACK_NO_ROOM;

    output = output.first(header.unpacked_size);
    bit_reader bits(image.subspan(sizeof(header)));
    auto* work = mem_alloc_zeroed<work_area>(MEM_LPRAM, MEM_WAIT);
    expand(*work, bits, output);
    __mem_free(MEM_LPRAM, work);

    if (bits.overrun())
        return UNPACK_TRUNCATED;
    const auto sum = static_cast<u8>(byte_checksum(output.data(), header.unpacked_size));
    return sum == header.checksum ? UNPACK_OK : UNPACK_BAD_CHECKSUM;
}
