/*
 * Walks a Brotli stream bit by bit, writing no output, to find metadata that carries bytes,
 * nonzero padding and bytes after the end. stream_structure_problem reads the window and the
 * meta-block headers, and hands compressed meta-blocks to Walk::compressed_meta_block. Everything
 * draws on one BitReader, so the order of reads is the format itself: one bit too many or too few
 * misreads all that follows. The content stands in for the output, as literal contexts depend on
 * the bytes before. Literals are not compared with it, so the caller must first decode and
 * compare, as stream_checks does.
 */
#include "stream_structure.h"

#include <array>
#include <cstdint>
#include <vector>

#include "brotli/brotli_dictionary.h"

// Brotli's common library exports the dictionary's transforms and the
// literal context table, but installs no header for them; these are the
// declarations of its version 1.0.9, which the build links on both hosts.
extern "C" {
struct BrotliTransforms;
const BrotliTransforms* BrotliGetTransforms(void);
// Returns the length written to `dst`, which can differ from `len`; the walk uses that length and
// drops the bytes.
int BrotliTransformDictionaryWord(uint8_t* dst, const uint8_t* word, int len, const BrotliTransforms* transforms,
                                  int transform_idx);
// Four parts of 512 entries, one per context mode: in each, the first 256 are indexed by the last
// output byte, the rest by the byte before it.
extern const uint8_t _kBrotliContextLookupTable[2048];
}

namespace tarnwick::pack {
namespace {

constexpr int transform_count = 121;  // RFC 7932, appendix B

// Thrown at the first fault; caught once, at the top.
struct Fault {
    std::string what;
};

// Bits come lowest first, and the first one read is the lowest of the value: from the byte 0x0B,
// read(2) gives 3 and the next read(2) gives 2.
struct BitReader {
    std::string_view bytes;
    uint64_t position = 0;  // in bits

    uint32_t read(int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (position >= uint64_t{bytes.size()} * 8) throw Fault{"the stream ends inside its last meta-block"};
            const uint32_t bit = (static_cast<unsigned char>(bytes[position >> 3]) >> (position & 7)) & 1;
            value |= bit << i;
            ++position;
        }
        return value;
    }

    // Reaches the next byte boundary; the bits skipped must be zero.
    void to_byte_boundary(const char* where) {
        while (position & 7) {
            if (read(1) != 0) throw Fault{std::string("padding bits that are not zero ") + where};
        }
    }
};

// A canonical prefix code: codes assigned by length, then by symbol.
struct PrefixCode {
    std::array<uint16_t, 16> count{};
    std::vector<uint16_t> symbols;  // by code
    int only = -1;                  // the one symbol of a code of zero bits

    // Takes one bit at a time; `first` is the lowest code of the current length and `index` the
    // place of its symbol. With lengths 1, 2, 2 for symbols 0, 1, 2, the bits 1, 0 go so: code 1
    // is no code of length 1, so index becomes 1, first 2 and code 2; then 2 - 2 < 2 gives
    // symbols[1], symbol 1.
    uint32_t decode(BitReader& in) const {
        if (only >= 0) return static_cast<uint32_t>(only);
        int code = 0, first = 0, index = 0;
        for (int length = 1; length < 16; ++length) {
            code |= static_cast<int>(in.read(1));
            const int here = count[length];
            if (code - first < here) return symbols[index + code - first];
            index += here;
            first = (first + here) << 1;
            code <<= 1;
        }
        throw Fault{"a prefix code without that code"};
    }
};

// Lists symbols by length, then by value, the order decode counts on. A lone symbol costs no bits,
// whatever its length says.
PrefixCode code_from_lengths(const std::vector<uint8_t>& lengths) {
    PrefixCode code;
    int used = 0, last = 0;
    for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        if (lengths[symbol] != 0) {
            ++code.count[lengths[symbol]];
            ++used;
            last = static_cast<int>(symbol);
        }
    }
    if (used == 1) {
        code.only = last;
        return code;
    }
    for (int length = 1; length < 16; ++length) {
        for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
            if (lengths[symbol] == length) code.symbols.push_back(static_cast<uint16_t>(symbol));
        }
    }
    return code;
}

// The bits that hold the largest symbol, alphabet_size - 1: 5 for 26, 10 for 704. The size must be
// at least 1, or the subtraction wraps.
int bits_for(uint32_t alphabet_size) {
    int bits = 0;
    for (uint32_t x = alphabet_size - 1; x != 0; x >>= 1) ++bits;
    return bits;
}

// The first two bits choose the form: 1 lists up to four symbols outright, any other value is how
// many entries of `order` to skip before the code-length code.
PrefixCode read_prefix_code(BitReader& in, uint32_t alphabet_size) {
    std::vector<uint8_t> lengths(alphabet_size, 0);
    const uint32_t skip = in.read(2);
    if (skip == 1) {
        const uint32_t symbols = in.read(2) + 1;
        std::vector<uint32_t> listed;
        for (uint32_t i = 0; i < symbols; ++i) {
            const uint32_t symbol = in.read(bits_for(alphabet_size));
            // The bits can hold more than the alphabet does: five bits reach 31 where it has 26
            // symbols.
            if (symbol >= alphabet_size) throw Fault{"a simple prefix code with a symbol outside its alphabet"};
            for (uint32_t other : listed) {
                if (other == symbol) throw Fault{"a simple prefix code with a symbol twice"};
            }
            listed.push_back(symbol);
        }
        // Lengths go by the order of listing, codes of equal length by symbol value: 9, 7, 3
        // listed gives 9 the code 0, 3 the code 10 and 7 the code 11.
        static const uint8_t shapes[5][4] = {{0}, {0}, {1, 1}, {1, 2, 2}, {2, 2, 2, 2}};
        const uint8_t* shape = shapes[symbols];
        if (symbols == 4 && in.read(1) == 1) {
            static const uint8_t skewed[4] = {1, 2, 3, 3};
            shape = skewed;
        }
        if (symbols == 1) {
            PrefixCode code;
            code.only = static_cast<int>(listed[0]);
            return code;
        }
        for (uint32_t i = 0; i < symbols; ++i) lengths[listed[i]] = shape[i];
        return code_from_lengths(lengths);
    }
    // The code of the code lengths, its lengths in a fixed code of their own.
    static const uint8_t order[18] = {1, 2, 3, 4, 0, 5, 17, 6, 16, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // Both tables are indexed by the next four bits, whatever the code's own length: 7 and 15
    // differ in the fourth bit and need all four, while 0 takes two.
    static const uint8_t fixed_length[16] = {2, 2, 2, 3, 2, 2, 2, 4, 2, 2, 2, 3, 2, 2, 2, 4};
    static const uint8_t fixed_value[16] = {0, 4, 3, 2, 0, 4, 3, 1, 0, 4, 3, 2, 0, 4, 3, 5};
    std::vector<uint8_t> length_lengths(18, 0);
    // The code space left, in 32nds: a length of 1 takes 16 of them, a length of 5 takes one.
    int space = 32, codes = 0;
    for (uint32_t i = skip; i < 18; ++i) {
        // Peeks four bits, takes as many as the fixed code says.
        const uint64_t start = in.position;
        // The peek stops quietly at the stream's end, as the code may need fewer than four bits;
        // the read after it throws if even those are missing.
        uint32_t peek = 0;
        for (int bit = 0; bit < 4 && in.position < uint64_t{in.bytes.size()} * 8; ++bit) peek |= in.read(1) << bit;
        in.position = start;
        in.read(fixed_length[peek]);
        const uint8_t value = fixed_value[peek];
        length_lengths[order[i]] = value;
        if (value != 0) {
            space -= 32 >> value;
            ++codes;
            if (space <= 0) break;
        }
    }
    // One code alone leaves space over but is allowed, as it is read with zero bits. Otherwise
    // space below zero means too many codes and above zero too few.
    if (!(codes == 1 || space == 0)) throw Fault{"a code-length code that is not complete"};
    const PrefixCode length_code = code_from_lengths(length_lengths);

    // The same count in units of 1/32768, enough for lengths up to 15. Once it is used up the
    // remaining symbols keep length 0.
    int64_t symbol_space = 32768;
    // A repeat that comes before any nonzero length repeats 8.
    uint32_t symbol = 0, repeat = 0, repeat_length = 0, previous = 8;
    while (symbol < alphabet_size && symbol_space > 0) {
        const uint32_t length = length_code.decode(in);
        if (length < 16) {
            repeat = 0;
            lengths[symbol++] = static_cast<uint8_t>(length);
            if (length != 0) {
                previous = length;
                symbol_space -= 32768 >> length;
            }
            continue;
        }
        const int extra = length == 16 ? 2 : 3;
        // 16 repeats the last nonzero length, 17 repeats zero; changing between the two starts a
        // new run.
        const uint32_t new_length = length == 16 ? previous : 0;
        if (repeat_length != new_length) {
            repeat = 0;
            repeat_length = new_length;
        }
        const uint32_t old_repeat = repeat;
        // Repeats in a row extend one run rather than add up: extra bits of 3 give 6 symbols, then
        // extra bits of 1 give (6 - 2) * 4 + 1 + 3 = 20 in all, so 14 more are written.
        if (repeat > 0) repeat = (repeat - 2) << extra;
        repeat += in.read(extra) + 3;
        const uint32_t delta = repeat - old_repeat;
        if (uint64_t{symbol} + delta > alphabet_size) throw Fault{"code lengths for more symbols than the alphabet"};
        for (uint32_t i = 0; i < delta; ++i) lengths[symbol++] = static_cast<uint8_t>(repeat_length);
        if (repeat_length != 0) symbol_space -= int64_t{delta} << (15 - repeat_length);
    }
    // Catches too many codes (below zero) as well as too few, so decode finds a symbol for any
    // bits.
    if (symbol_space != 0) throw Fault{"a prefix code that is not complete"};
    return code_from_lengths(lengths);
}

// 1 to 256, as the block type and tree counts are written.
uint32_t read_count(BitReader& in) {
    if (in.read(1) == 0) return 1;
    const uint32_t bits = in.read(3);
    // Three bits of 2 give 4 + (0 to 3) + 1, so 5 to 8; three bits of 7 reach 256.
    return bits == 0 ? 2 : (1u << bits) + in.read(static_cast<int>(bits)) + 1;
}

// The block switching state of one kind of symbol, new for each meta-block. It starts in type 0
// with 1 as the previous type, so a first switch to "previous" goes to type 1.
struct BlockCategory {
    uint32_t types = 1;
    PrefixCode type_code, count_code;
    uint32_t type = 0, previous = 1;
    uint64_t left = uint64_t{1} << 62;  // blocks of one type only never switch
};

uint32_t read_block_count(BitReader& in, const PrefixCode& code) {
    static const uint16_t base[26] = {1,   5,   9,   13,  17,  25,  33,   41,   49,   65,   81,    97,    113,
                                      145, 177, 209, 241, 305, 369, 497,  753,  1265, 2289, 4337, 8433, 16625};
    static const uint8_t extra[26] = {2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 7, 8, 9, 10, 11, 12, 13, 24};
    const uint32_t symbol = code.decode(in);
    // Symbol 4, for example, means 17 plus three bits, 17 to 24. The count is at least 1, so
    // use_block can decrement after a switch.
    return base[symbol] + in.read(extra[symbol]);
}

void read_category(BitReader& in, BlockCategory& category) {
    category.types = read_count(in);
    if (category.types < 2) return;
    // Two symbols more than there are types: 0 for the previous type, 1 for the next one.
    category.type_code = read_prefix_code(in, category.types + 2);
    category.count_code = read_prefix_code(in, 26);
    category.left = read_block_count(in, category.count_code);
}

// Counts one use of the category's current block, switching block first when
// the current one is spent.
void use_block(BitReader& in, BlockCategory& category) {
    if (category.left == 0) {
        const uint32_t symbol = category.type_code.decode(in);
        uint32_t type = symbol == 0 ? category.previous : symbol == 1 ? category.type + 1 : symbol - 2;
        // Wraps "the next type" after the last: with three types, from type 2 it is 3 - 3 = 0.
        if (type >= category.types) type -= category.types;
        category.previous = category.type;
        category.type = type;
        category.left = read_block_count(in, category.count_code);
    }
    --category.left;
}

// Gives each context the number of its prefix code, below `trees`. A single tree needs no map in
// the stream, so all entries stay 0.
std::vector<uint8_t> read_context_map(BitReader& in, uint32_t size, uint32_t& trees) {
    trees = read_count(in);
    std::vector<uint8_t> map(size, 0);
    if (trees < 2) return map;
    const uint32_t run_prefix_max = in.read(1) == 1 ? in.read(4) + 1 : 0;
    const PrefixCode code = read_prefix_code(in, trees + run_prefix_max);
    for (uint32_t i = 0; i < size;) {
        const uint32_t symbol = code.decode(in);
        if (symbol == 0) {
            map[i++] = 0;
        } else if (symbol <= run_prefix_max) {
            // A symbol within the run prefixes is a run of zeros: symbol 3 means 8 plus three
            // bits, 8 to 15 entries.
            const uint32_t run = (1u << symbol) + in.read(static_cast<int>(symbol));
            if (uint64_t{i} + run > size) throw Fault{"a context map run past its end"};
            i += run;  // zeros already
        } else {
            map[i++] = static_cast<uint8_t>(symbol - run_prefix_max);
        }
    }
    // Each entry is a place in a list whose used value then moves to the front: 1, 1, 0 becomes 1,
    // 0, 0. Places below `trees` move only values below `trees`, so the results still index the
    // codes.
    if (in.read(1) == 1) {  // inverse move-to-front
        std::array<uint8_t, 256> order;
        for (int i = 0; i < 256; ++i) order[i] = static_cast<uint8_t>(i);
        for (uint8_t& value : map) {
            const uint8_t index = value;
            value = order[index];
            for (int k = index; k > 0; --k) order[k] = order[k - 1];
            order[0] = value;
        }
    }
    return map;
}

// What lasts from one meta-block to the next: the position, the output count and the last four
// distances. Block types, codes and maps are local to compressed_meta_block.
struct Walk {
    BitReader in;
    std::string_view content;
    uint64_t produced = 0;  // output bytes so far, all meta-blocks
    uint64_t max_backward = 0;
    std::array<uint32_t, 4> distances{16, 15, 11, 4};  // the last is distances[(next - 1) & 3]
    uint32_t next = 0;

    // The output byte `back` places before the next one, taken from the content; before the start
    // it counts as 0.
    unsigned char output_byte(uint64_t back) const {
        if (produced < back) return 0;
        const uint64_t at = produced - back;
        return at < content.size() ? static_cast<unsigned char>(content[at]) : 0;
    }
    // `back` runs from 1, the newest, to 4. At the start that gives 4, 11, 15, 16.
    uint32_t last_distance(int back) const { return distances[(next - static_cast<uint32_t>(back)) & 3]; }

    void compressed_meta_block(uint64_t length);
};

// Reads the meta-block's header, then commands until `length` bytes are accounted for. A command
// is a number of literals followed by a copy, from earlier output or from Brotli's dictionary.
void Walk::compressed_meta_block(uint64_t length) {
    std::array<BlockCategory, 3> categories;  // literals, commands, distances
    for (BlockCategory& category : categories) read_category(in, category);
    const uint32_t postfix = in.read(2);
    const uint32_t direct = in.read(4) << postfix;
    std::vector<uint8_t> modes(categories[0].types);
    for (uint8_t& mode : modes) mode = static_cast<uint8_t>(in.read(2));
    uint32_t literal_trees = 0, distance_trees = 0;
    const std::vector<uint8_t> literal_map = read_context_map(in, 64 * categories[0].types, literal_trees);
    const std::vector<uint8_t> distance_map = read_context_map(in, 4 * categories[2].types, distance_trees);
    std::vector<PrefixCode> literal_codes, command_codes, distance_codes;
    for (uint32_t i = 0; i < literal_trees; ++i) literal_codes.push_back(read_prefix_code(in, 256));
    // Commands have no context map: the block type itself picks the code.
    for (uint32_t i = 0; i < categories[1].types; ++i) command_codes.push_back(read_prefix_code(in, 704));
    const uint32_t distance_alphabet = 16 + direct + (48u << postfix);
    for (uint32_t i = 0; i < distance_trees; ++i) distance_codes.push_back(read_prefix_code(in, distance_alphabet));

    static const uint32_t insert_base[24] = {0,  1,  2,  3,  4,   5,   6,   8,   10,  14,   18,   26,
                                             34, 50, 66, 98, 130, 194, 322, 578, 1090, 2114, 6210, 22594};
    static const uint8_t insert_extra[24] = {0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7, 8, 9, 10, 12, 14, 24};
    static const uint32_t copy_base[24] = {2,  3,  4,  5,  6,   7,   8,   9,   10,  12,   14,   18,
                                           22, 30, 38, 54, 70, 102, 134, 198, 326, 582, 1094, 2118};
    static const uint8_t copy_extra[24] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 7, 8, 9, 10, 24};
    // A command's upper bits pick one of 11 cells, its lower six add to the cell's bases. Command
    // 200 is cell 3 with 8 left over: insert code 0 + 1 and copy code 8 + 0, so 1 literal and a
    // copy of 10 or 11.
    static const uint8_t cell_insert[11] = {0, 0, 0, 0, 8, 8, 0, 16, 8, 16, 16};
    static const uint8_t cell_copy[11] = {0, 8, 0, 8, 0, 8, 16, 0, 16, 8, 16};

    uint64_t left = length;
    while (left > 0) {
        use_block(in, categories[1]);
        const uint32_t command = command_codes[categories[1].type].decode(in);
        const uint32_t cell = command >> 6;
        const uint32_t insert_code = cell_insert[cell] + ((command >> 3) & 7);
        const uint32_t copy_code = cell_copy[cell] + (command & 7);
        const uint64_t insert = insert_base[insert_code] + in.read(insert_extra[insert_code]);
        const uint32_t copy = copy_base[copy_code] + in.read(copy_extra[copy_code]);
        if (insert > left) throw Fault{"literals past the end of their meta-block"};
        for (uint64_t i = 0; i < insert; ++i) {
            use_block(in, categories[0]);
            const uint32_t type = categories[0].type;
            const uint8_t* lookup = &_kBrotliContextLookupTable[modes[type] << 9];
            const uint32_t context = lookup[output_byte(1)] | lookup[256 + output_byte(2)];
            // The literal's value is dropped, but it must be decoded with the right code to know
            // how many bits it takes.
            literal_codes[literal_map[64 * type + context]].decode(in);
            ++produced;
        }
        left -= insert;
        if (left == 0) break;  // the copy is not read

        uint64_t distance = 0;
        bool from_last = false;  // distance code 0, which leaves the last distances as they are
        // These commands reuse the last distance without a distance symbol, so no distance block
        // is counted down either.
        if (cell < 2) {
            distance = last_distance(1);
            from_last = true;
        } else {
            use_block(in, categories[2]);
            // Copies of 2, 3 and 4 bytes have contexts 0, 1 and 2; longer ones share 3.
            const uint32_t context = copy > 4 ? 3 : copy - 2;
            const uint32_t symbol = distance_codes[distance_map[4 * categories[2].type + context]].decode(in);
            if (symbol < 16) {
                static const int back[16] = {1, 2, 3, 4, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2};
                static const int delta[16] = {0, 0, 0, 0, -1, 1, -2, 2, -3, 3, -1, 1, -2, 2, -3, 3};
                // Symbols 0 to 3 are the last distances themselves, the others lie up to 3 beside
                // the newest two: with 4 as the newest, symbol 7 is 6.
                const int64_t value = int64_t{last_distance(back[symbol])} + delta[symbol];
                if (value <= 0) throw Fault{"a distance of zero or less"};
                distance = static_cast<uint64_t>(value);
                from_last = symbol == 0;
            } else if (symbol < 16 + direct) {
                distance = symbol - 15;
            } else {
                // The remaining symbols cover ranges that grow: with postfix and direct 0, symbol
                // 18 has code 2, two extra bits and offset 4, so distances 5 to 8. A postfix moves
                // the code's lowest bits into the distance's lowest bits.
                const uint32_t code = symbol - direct - 16;
                const int bits = 1 + static_cast<int>(code >> (postfix + 1));
                const uint64_t offset = ((2 + ((code >> postfix) & 1)) << bits) - 4;
                distance = ((offset + in.read(bits)) << postfix) + (code & ((1u << postfix) - 1)) + direct + 1;
            }
        }
        // A distance beyond both the output so far and the window cannot be a copy of output; it
        // addresses a dictionary word.
        const uint64_t max_distance = produced < max_backward ? produced : max_backward;
        uint64_t written = copy;
        if (distance > max_distance) {
            if (distance > 0x7FFFFFFC || copy < 4 || copy > 24) throw Fault{"a distance past the start of the output"};
            const BrotliDictionary* dictionary = BrotliGetDictionary();
            // The low bits choose the word, the rest the transform: with a shift of 10, address
            // 1024 is word 0 with transform 1.
            const uint64_t address = distance - max_distance - 1;
            const uint32_t shift = dictionary->size_bits_by_length[copy];
            const uint64_t word = address & ((uint64_t{1} << shift) - 1);
            const uint64_t transform = address >> shift;
            if (transform >= transform_count) throw Fault{"a dictionary reference with no such transform"};
            uint8_t transformed[64];
            written = static_cast<uint64_t>(BrotliTransformDictionaryWord(
                transformed, dictionary->data + dictionary->offsets_by_length[copy] + word * copy,
                static_cast<int>(copy), BrotliGetTransforms(), static_cast<int>(transform)));
        } else if (!from_last) {
            // Dictionary references do not get here, so they leave the last distances alone. A
            // slip here would misread later short distance symbols.
            distances[next++ & 3] = static_cast<uint32_t>(distance);
        }
        // Checked after the transform, as that can make a word longer or shorter than `copy`.
        if (written > left) throw Fault{"a copy past the end of its meta-block"};
        produced += written;
        left -= written;
    }
}

}  // namespace

// Returns "" or the first problem found; Faults thrown anywhere in the walk end here as text.
std::string stream_structure_problem(std::string_view stream, std::string_view content) {
    Walk walk{BitReader{stream}, content};
    try {
        BitReader& in = walk.in;
        // A 0 bit means 16. Otherwise three bits give 18 to 24, or, when zero, three more give 17
        // for 0 and 10 to 15 for 2 to 7.
        uint32_t window = 16;
        if (in.read(1) == 1) {
            const uint32_t n = in.read(3);
            if (n != 0) {
                window = 17 + n;
            } else {
                const uint32_t m = in.read(3);
                if (m == 1) throw Fault{"a large-window stream, which the launcher cannot decode"};
                window = m == 0 ? 17 : 8 + m;
            }
        }
        walk.max_backward = (uint64_t{1} << window) - 16;
        for (;;) {
            const uint64_t block_start = in.position / 8;
            const bool last = in.read(1) == 1;
            if (last && in.read(1) == 1) break;  // the empty last meta-block
            const uint32_t nibbles_code = in.read(2);
            if (nibbles_code == 3) {
                // The encoder pads with empty metadata blocks (a flush, a
                // stream of stored data); one that carries bytes it never writes.
                if (in.read(1) != 0) throw Fault{"a metadata block with its reserved bit set"};
                if (in.read(2) != 0) {
                    return "a metadata block at byte " + std::to_string(block_start) +
                           ", which the packer's encoder never writes";
                }
                in.to_byte_boundary("after an empty metadata block");
                if (last) break;
                continue;
            }
            // The length less one, in 4 to 6 nibbles, lowest first: F, F, 0, 0 is 255, so 256
            // bytes. A zero top nibble beyond four would be a longer spelling of the same length.
            const int nibbles = static_cast<int>(nibbles_code) + 4;
            uint64_t length = 0;
            for (int i = 0; i < nibbles; ++i) {
                const uint32_t nibble = in.read(4);
                if (i == nibbles - 1 && nibbles > 4 && nibble == 0) throw Fault{"a meta-block length with a zero nibble"};
                length |= uint64_t{nibble} << (4 * i);
            }
            ++length;
            // Checked before the block is walked, so `produced` stays within the content.
            if (walk.produced + length > content.size()) return "more meta-block data than the content";
            // The last meta-block has no such bit, so `last` must be tested before the read.
            if (!last && in.read(1) == 1) {  // stored
                in.to_byte_boundary("before stored data");
                // The jump over stored data bypasses the end check in read, so it is made here.
                if (in.position / 8 + length > stream.size()) throw Fault{"stored data past the end of the stream"};
                in.position += length * 8;
                walk.produced += length;
            } else {
                walk.compressed_meta_block(length);
            }
            if (last) break;
        }
        in.to_byte_boundary("after the last meta-block");
        // The position cannot be past the end here, so the subtraction does not wrap.
        if (in.position / 8 != stream.size()) {
            return std::to_string(stream.size() - in.position / 8) + " bytes after the end of the stream";
        }
        if (walk.produced != content.size()) return "less data than the content";
        return "";
    } catch (const Fault& fault) {
        return fault.what;
    }
}

}  // namespace tarnwick::pack
