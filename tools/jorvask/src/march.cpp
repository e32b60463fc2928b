// The march engine: background patterns written block by block from
// preallocated pattern buffers, in the address order of each element.
#include <string.h>

#include "jorvask.h"

// Each row is a 32-byte unit that FillPatterns repeats over a whole block. The row count is tied
// to JVK_PATTERN_COUNT, which CountMarchBytes also uses as a factor.
const uint64_t kMarchPatterns[JVK_PATTERN_COUNT][4] = {
    {0x5555555555555555ULL, 0xAAAAAAAAAAAAAAAAULL, 0x5555555555555555ULL, 0xAAAAAAAAAAAAAAAAULL},
    {0x3C3C3C3C3C3C3C3CULL, 0xC3C3C3C3C3C3C3C3ULL, 0xC3C3C3C3C3C3C3C3ULL, 0x3C3C3C3C3C3C3C3CULL},
    {0x6969696969696969ULL, 0x9696969696969696ULL, 0x6969696969696969ULL, 0x9696969696969696ULL},
    {0x0F1E2D3C4B5A6978ULL, 0xF0E1D2C3B4A59687ULL, 0x0F1E2D3C4B5A6978ULL, 0xF0E1D2C3B4A59687ULL},
    {0x3333333333333333ULL, 0xCCCCCCCCCCCCCCCCULL, 0xCCCCCCCCCCCCCCCCULL, 0x3333333333333333ULL},
    {0x1C71C71C1C71C71CULL, 0xE38E38E3E38E38E3ULL, 0x1C71C71C1C71C71CULL, 0xE38E38E3E38E38E3ULL},
    {0x5A5A5A5A5A5A5A5AULL, 0xA5A5A5A5A5A5A5A5ULL, 0x5A5A5A5A5A5A5A5AULL, 0xA5A5A5A5A5A5A5A5ULL},
    {0x0F0F0F0F0F0F0F0FULL, 0xF0F0F0F0F0F0F0F0ULL, 0x0F0F0F0F0F0F0F0FULL, 0xF0F0F0F0F0F0F0F0ULL},
    {0x739CE739739CE739ULL, 0x8C6318C68C6318C6ULL, 0x739CE739739CE739ULL, 0x8C6318C68C6318C6ULL},
    {0xFEFEFEFE01010101ULL, 0xFEFEFEFE01010101ULL, 0xFEFEFEFE01010101ULL, 0xFEFEFEFE01010101ULL},
};

namespace {

// An operation is three characters: w or r, then the data (0 for the pattern, 1 for its
// complement), then the address order (0 ascending, 1 descending). "w10" writes the complement
// going up. Each string is one element, applied in full to a block before the next block.
const char *const kMarchIc[] = {"w00", "r00", "w10", "r10", "w00", "r01", "w11", "r11", "w01", "r01"};
// Here an element holds several operations: "r00w10r00w00r00" reads a block, writes the
// complement, reads it, writes the pattern back and reads again, then moves up one block.
const char *const kMarchSSE[] = {"w00", "r00w00r00w10r00", "r00w10r00w00r00", "r01w01r01w11r01",
                                 "r01w11r01w01r01", "r01"};
const char *const kMarchSSI[] = {"w00", "r00w00r00r00w10w10r00", "r00w10r00r00w00w00r00",
                                 "r01w01r01r01w11w11r01", "r01w11r01r01w01w01r01", "r01"};

// Fills a with the pattern and b with its bitwise complement. The bound i + 4 <= block_words keeps
// the four-word step inside the buffers; block_words should be a multiple of 4 for them to be
// filled completely.
void FillPatterns(const uint64_t pattern[4], uint64_t *a, uint64_t *b, size_t block_words)
{
    for (size_t i = 0; i + 4 <= block_words; i += 4) {
        for (size_t k = 0; k < 4; k++) {
            a[i + k] = pattern[k];
            b[i + k] = ~pattern[k];
        }
    }
}

// The third character of the first operation sets the order of the whole element. The length test
// runs first, so e[2] is read only when at least three characters exist.
bool ElementRuns(const char *e, size_t len) { return len != 0 && len % 3 == 0 && (e[2] == '0' || e[2] == '1'); }

// Performs one operation of an element on a block. Only operations in the
// element's own address order access memory.
void Operate(const char *op, char order, uint64_t *block, const uint64_t *a, const uint64_t *b, size_t words)
{
    if (op[2] != order || (op[1] != '0' && op[1] != '1')) {
        return;
    }
    if (op[0] == 'w') {
        memcpy(block, op[1] == '0' ? a : b, words * sizeof(uint64_t));
    } else if (op[0] == 'r') {
        // The words are only loaded, not compared with the pattern, so the data digit of a read
        // does not change what happens.
        ReadWords(block, words);
    }
}

} // namespace

void ReadWords(const uint64_t *words, size_t n)
{
    // The volatile pointer forces one real load per word. Without it the compiler could drop the
    // loop, as the values serve no other purpose; the empty asm below makes the combined value
    // count as used.
    const volatile uint64_t *p = words;
    uint64_t sink = 0;
    for (size_t i = 0; i < n; i++) {
        sink ^= p[i];
    }
    asm volatile("" : : "r"(sink));
}

// MarchIc, MarchSSE and MarchSSI pick their entry by index 0, 1 and 2, so reordering this table
// changes what they run. CountMarchBytes sums over all three entries.
const MarchTest kMarchTable[3] = {
    {"MarchIc", kMarchIc, sizeof(kMarchIc) / sizeof(kMarchIc[0])},
    {"MarchSSE", kMarchSSE, sizeof(kMarchSSE) / sizeof(kMarchSSE[0])},
    {"MarchSSI", kMarchSSI, sizeof(kMarchSSI) / sizeof(kMarchSSI[0])},
};

// Runs each element for one pattern before going to the next pattern. The buffers a and b belong
// to the caller, must hold block_words words each and are overwritten for each pattern, so
// concurrent calls need separate ones.
void RunMarchElements(uint64_t *region, size_t words, const char *const *elements, size_t count, uint64_t *a,
                      uint64_t *b, size_t block_words)
{
    if (region == nullptr || a == nullptr || b == nullptr || block_words == 0) {
        return;
    }
    // Only whole blocks are tested: 1000 words in blocks of 256 give 3 blocks, and the last 232
    // words are not touched.
    size_t blocks = words / block_words;
    if (blocks == 0) {
        return;
    }
    for (const auto &pattern : kMarchPatterns) {
        FillPatterns(pattern, a, b, block_words);
        for (size_t e = 0; e < count; e++) {
            const char *el = elements[e];
            size_t len = strlen(el);
            if (!ElementRuns(el, len)) {
                continue;
            }
            char order = el[2];
            for (size_t i = 0; i < blocks; i++) {
                // With 4 blocks, order '0' visits 0, 1, 2, 3 and order '1' visits 3, 2, 1, 0. Only
                // the block order is reversed; words inside a block are still accessed by the same
                // memcpy or ReadWords.
                size_t blk = (order == '0') ? i : blocks - 1 - i;
                uint64_t *block = region + blk * block_words;
                for (size_t op = 0; op < len; op += 3) {
                    Operate(el + op, order, block, a, b, block_words);
                }
            }
        }
    }
}

void MarchIc(uint64_t *region, size_t words, uint64_t *a, uint64_t *b, size_t block_words)
{
    RunMarchElements(region, words, kMarchTable[0].elements, kMarchTable[0].count, a, b, block_words);
}

void MarchSSE(uint64_t *region, size_t words, uint64_t *a, uint64_t *b, size_t block_words)
{
    RunMarchElements(region, words, kMarchTable[1].elements, kMarchTable[1].count, a, b, block_words);
}

void MarchSSI(uint64_t *region, size_t words, uint64_t *a, uint64_t *b, size_t block_words)
{
    RunMarchElements(region, words, kMarchTable[2].elements, kMarchTable[2].count, a, b, block_words);
}

// Computes the bytes that one pass of all three tests moves, without touching memory. The tables
// hold 27 writes and 35 reads, so one block of 512 words (4096 bytes) counts 27 * 4096 *
// JVK_PATTERN_COUNT bytes written.
void CountMarchBytes(size_t blocks, size_t block_words, uint64_t *written, uint64_t *read)
{
    uint64_t w = 0;
    uint64_t r = 0;
    for (const MarchTest &t : kMarchTable) {
        for (size_t e = 0; e < t.count; e++) {
            const char *el = t.elements[e];
            size_t len = strlen(el);
            if (!ElementRuns(el, len)) {
                continue;
            }
            for (size_t op = 0; op < len; op += 3) {
                // Has to mirror the check in Operate, which skips an operation whose order differs
                // from that of its element; otherwise the totals would not match the work done.
                if (el[op + 2] == el[2] && (el[op + 1] == '0' || el[op + 1] == '1')) {
                    (el[op] == 'w' ? w : r)++;
                }
            }
        }
    }
    // The cast comes first so that the whole product is computed in 64 bits.
    uint64_t per = (uint64_t)blocks * block_words * sizeof(uint64_t) * JVK_PATTERN_COUNT;
    *written = w * per;
    *read = r * per;
}
