// Launches kernels of the loaded library as the scheduler does, and the
// shapes and reference loops the tests of this area share.
#ifndef GATHER_SCATTER_TESTS_KERNEL_LAUNCH_H
#define GATHER_SCATTER_TESTS_KERNEL_LAUNCH_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tolvane_testing/entry.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/tensor_buffer.h"
#include "tolvane_testing/wire.h"

namespace gs_test {

using tolvane_testing::EntryFn;

using tolvane_testing::Entry;

inline uint32_t Launch(const char *entry, const std::string &nodeDef, const std::vector<uint64_t> &addrs)
{
    tolvane_testing::LaunchBlock block;
    block.IoAddrs(addrs).NodeDef(nodeDef);
    EntryFn fn = Entry(entry);
    return fn == nullptr ? 99u : fn(block.Build());
}

inline int64_t Elements(const std::vector<int64_t> &shape)
{
    int64_t n = 1;
    for (int64_t d : shape) {
        n *= d;
    }
    return n;
}

// Row-major strides of a shape.
inline std::vector<int64_t> Strides(const std::vector<int64_t> &shape)
{
    std::vector<int64_t> s(shape.size(), 1);
    for (int k = static_cast<int>(shape.size()) - 2; k >= 0; --k) {
        s[k] = s[k + 1] * shape[k + 1];
    }
    return s;
}

// Coordinates of flat position p in shape.
inline std::vector<int64_t> Coords(int64_t p, const std::vector<int64_t> &shape)
{
    std::vector<int64_t> c(shape.size());
    for (int k = static_cast<int>(shape.size()) - 1; k >= 0; --k) {
        c[k] = p % shape[k];
        p /= shape[k];
    }
    return c;
}

// For every position of an index tensor, the flat position in `other` that
// the same coordinates with the axis coordinate replaced by the (wrapped)
// index name: the source of a gather, the target of a scatter.
template <typename I>
std::vector<int64_t> AxisPositions(const std::vector<int64_t> &indexShape, const std::vector<I> &index, int axis,
                                   const std::vector<int64_t> &other)
{
    const auto strides = Strides(other);
    std::vector<int64_t> out;
    for (int64_t p = 0; p < Elements(indexShape); ++p) {
        auto c = Coords(p, indexShape);
        int64_t j = static_cast<int64_t>(index[p]);
        c[axis] = j < 0 ? j + other[axis] : j;
        int64_t o = 0;
        for (size_t k = 0; k < c.size(); ++k) {
            o += c[k] * strides[k];
        }
        out.push_back(o);
    }
    return out;
}

inline std::string Node(const std::vector<std::pair<int32_t, std::vector<int64_t>>> &inputs,
                        const std::vector<std::pair<int32_t, std::vector<int64_t>>> &outputs)
{
    tolvane_testing::NodeDefWire w;
    for (const auto &[t, d] : inputs) {
        w.Input(t, d);
    }
    for (const auto &[t, d] : outputs) {
        w.Output(t, d);
    }
    return w.str();
}

struct GatherGolden {
    std::vector<int64_t> shape, indexShape;
    int32_t dim;
    std::vector<float> x;
    std::vector<int64_t> index;
    std::vector<float> expected;
};
struct GatherGradGolden {
    std::vector<int64_t> outputShape, gradShape;
    int32_t dim;
    std::vector<float> grad;
    std::vector<int64_t> index;
    std::vector<float> expected;
};
struct ScatterGolden {
    std::vector<int64_t> shape, updatesShape;
    int32_t dim;
    std::vector<float> x;
    std::vector<int64_t> index;
    std::vector<float> updates;
    std::vector<float> expected;
};
struct EmbeddingGolden {
    int64_t rows;
    std::vector<int64_t> rowShape, idsShape, ids;
    int64_t offset;
    std::vector<float> table;
    std::vector<float> expected;
};

} // namespace gs_test

#endif
