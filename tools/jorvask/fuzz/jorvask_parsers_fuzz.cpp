// Fuzzes the tester's readers of outside text and data: CPU lists, row and
// address lists, error_addr files and free-block files, with the range
// arithmetic that follows them.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "jorvask.h"

namespace {

void CheckPieces(const std::vector<TestRange> &merged, const std::vector<TestRange> &pieces, uint64_t unit)
{
    for (const TestRange &p : pieces) {
        if (p.first > p.last || p.last - p.first >= unit) {
            abort();
        }
        bool inside = false;
        for (const TestRange &m : merged) {
            inside = inside || (p.first >= m.first && p.last <= m.last);
        }
        if (!inside) {
            abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0: {
        cpu_set_t set;
        CPU_ZERO(&set);
        std::string list = text.substr(0, text.find('\0'));
        if (ParseCpuList(list.c_str(), 1 + data[0] / 4, &set) == 0 && CPU_COUNT(&set) == 0) {
            abort();
        }
        break;
    }
    case 1: {
        std::string list = text.substr(0, text.find('\0'));
        if (CheckAddressArg(list.c_str()) == 0) {
            for (const AddressItem &it : ParseAddressItems(list)) {
                (void)it;
            }
        }
        break;
    }
    case 2: {
        FILE *f = fmemopen(text.data(), text.empty() ? 1 : text.size(), "r");
        if (f == nullptr) {
            break;
        }
        std::vector<TestRange> ranges;
        bool free_flag = false;
        ReadErrorAddrStream(f, &ranges, &free_flag);
        fclose(f);
        for (const TestRange &r : ranges) {
            if (r.first >= r.last) {
                abort();
            }
        }
        break;
    }
    default: {
        // Free-block file, then requested ranges from the same bytes.
        std::vector<uint64_t> blocks;
        AppendFreeBlockEntries(data + 1, size - 1, &blocks);
        std::sort(blocks.begin(), blocks.end());
        std::vector<TestRange> requested;
        for (size_t i = 0; i + 1 < blocks.size(); i += 2) {
            requested.push_back({blocks[i] & 0xFFFFFFFFFFULL, blocks[i + 1] & 0xFFFFFFFFFFULL});
        }
        std::sort(requested.begin(), requested.end(),
                  [](const TestRange &a, const TestRange &b) { return a.first < b.first; });
        for (const std::vector<TestRange> &ranges : {IntersectWithFreeBlocks(requested, blocks), FreeBlockRanges(blocks)}) {
            std::vector<TestRange> merged = MergeRanges(ranges);
            for (size_t i = 1; i < merged.size(); i++) {
                if (merged[i].first <= merged[i - 1].last) {
                    abort();
                }
            }
            const uint64_t unit = JVK_BLOCK * (1 + data[0] / 64);
            CheckPieces(merged, SplitTestRanges(merged, unit), unit);
        }
        break;
    }
    }
    return 0;
}
