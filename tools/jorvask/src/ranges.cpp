// Free blocks, requested ranges and the pieces the workers test.
#include <string.h>

#include <algorithm>

#include "jorvask.h"

namespace {
const uint64_t kBlockMask = JVK_BLOCK - 1;

uint64_t BlockStart(uint64_t entry) { return entry & ~0xFFFULL; }
uint64_t BlockEnd(uint64_t entry) { return BlockStart(entry) + (entry & 0xFFFULL) * JVK_BLOCK; }
} // namespace

void AppendFreeBlockEntries(const uint8_t *data, size_t len, std::vector<uint64_t> *entries)
{
    for (size_t at = 0; at + sizeof(uint64_t) <= len && entries->size() < JVK_MAX_FREE_BLOCKS;
         at += sizeof(uint64_t)) {
        uint64_t e = 0;
        memcpy(&e, data + at, sizeof(e));
        entries->push_back(e);
    }
}

std::vector<TestRange> IntersectWithFreeBlocks(const std::vector<TestRange> &requested,
                                               const std::vector<uint64_t> &blocks)
{
    std::vector<TestRange> out;
    size_t j = 0;
    for (const TestRange &range : requested) {
        uint64_t s = range.first;
        uint64_t r = range.last;
        if (s > r) {
            continue;
        }
        while (j < blocks.size() && out.size() < JVK_MAX_RANGES) {
            uint64_t p = BlockStart(blocks[j]);
            uint64_t q = BlockEnd(blocks[j]);
            if (q <= p || q - 1 < s) {
                j++;  // empty, or wholly below the range
                continue;
            }
            if (r < p) {
                break;  // the next range may still meet this block
            }
            out.push_back({std::max(p, s), std::min(q - 1, r)});
            if (r <= q - 1) {
                break;
            }
            s = q;
            j++;
        }
    }
    return out;
}

std::vector<TestRange> FreeBlockRanges(const std::vector<uint64_t> &blocks)
{
    std::vector<TestRange> out;
    for (uint64_t e : blocks) {
        if (BlockEnd(e) > BlockStart(e) && out.size() < JVK_MAX_RANGES) {
            out.push_back({BlockStart(e), BlockEnd(e) - 1});
        }
    }
    return out;
}

std::vector<TestRange> MergeRanges(const std::vector<TestRange> &ranges)
{
    std::vector<TestRange> out;
    for (const TestRange &r : ranges) {
        if (!out.empty() && (out.back().last == UINT64_MAX || r.first <= out.back().last + 1)) {
            out.back().last = std::max(out.back().last, r.last);
        } else {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<TestRange> SplitTestRanges(const std::vector<TestRange> &merged, uint64_t unit)
{
    std::vector<TestRange> pieces;
    for (const TestRange &range : merged) {
        uint64_t b = range.first;
        uint64_t k = range.last;
        if (b > k) {
            continue;
        }
        while (pieces.size() < JVK_MAX_RANGES) {
            uint64_t base = b & ~kBlockMask;
            if (k - base < JVK_BLOCK) {  // the range ends within b's 2 MiB block
                pieces.push_back({b, k});
                break;
            }
            uint64_t end;
            if (pieces.empty() || (pieces.back().first & ~kBlockMask) != base) {
                // A piece stops at the unit or before k's block, whichever
                // comes first; near the top of the address space base + unit
                // would wrap, so the two are compared as distances from base.
                const uint64_t before_last = (k & ~kBlockMask) - 1;
                end = before_last - base < unit - 1 ? before_last : base + unit - 1;
            } else {
                end = base + kBlockMask;
            }
            pieces.push_back({b, end});
            b = end + 1;
        }
    }
    return pieces;
}
