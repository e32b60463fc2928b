// The embedding-cache kernels: PadAndShift, SubAndFilter, CacheSwapTable and
// UpdateCache against numpy loops, the hash-map kernels against a Python
// model over seeded search/swap sequences (registered_goldens.txt) with an
// invariant checker of their own, the worked examples, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "cache_hashmap.h"
#include "ctx_launch.h"
#include "goldens.h"
#include "tolvane_testing/log_capture.h"

namespace {

using registered_test::CtxLaunch;
using registered_test::FromHex;
using registered_test::GoldenLines;
using registered_test::Ints;
using registered_test::ToHex;
using tolvane_testing::LogCapture;

constexpr int32_t kInt32 = 3;
constexpr int32_t kInt64 = 9;
constexpr int32_t kFloat = 0;

std::vector<int64_t> IntsOrEmpty(const std::string &s)
{
    return s == "-" ? std::vector<int64_t>{} : Ints(s);
}

template <typename T>
std::vector<T> As(const std::vector<int64_t> &v)
{
    return std::vector<T>(v.begin(), v.end());
}

template <typename T>
std::vector<int64_t> Wide(const std::vector<T> &v, size_t n)
{
    return std::vector<int64_t>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

// ---------------------------------------------------------------- PadAndShift

template <typename T>
void CheckPad(const std::vector<std::string> &f)
{
    const int32_t code = std::stoi(f[1]);
    const auto x = As<T>(Ints(f[2]));
    const auto cum = As<T>(Ints(f[3]));
    const T s = static_cast<T>(std::stoll(f[4]));
    const std::vector<int64_t> want = Ints(f[5]);
    std::vector<T> out(want.size() + 2, 55);
    CtxLaunch l("PadAndShift");
    l.In(code, {static_cast<int64_t>(x.size())}, x.data())
        .In(code, {static_cast<int64_t>(cum.size())}, cum.data())
        .In(code, {}, &s)
        .Out(code, {static_cast<int64_t>(out.size())}, out.data());
    ASSERT_EQ(l.Run(), 0u) << f[2];
    EXPECT_EQ(Wide(out, want.size()), want) << f[2];
    EXPECT_EQ(out[want.size()], 55) << "written past the output length";
    EXPECT_EQ(l.Node().MutableOutputs(0)->GetTensorShape()->GetDimSizes(),
              std::vector<int64_t>{static_cast<int64_t>(want.size())});
}

TEST(PadAndShift, MatchesTheNumpyLoop)
{
    const auto lines = GoldenLines("pad");
    ASSERT_FALSE(lines.empty());
    LogCapture quiet(3);
    for (const auto &f : lines) {
        if (f[1] == "3") {
            CheckPad<int32_t>(f);
        } else {
            CheckPad<int64_t>(f);
        }
    }
}

TEST(PadAndShift, RankMessagesAndScalarOutputShape)
{
    const int32_t x[4] = {7, 8, 9, 10};
    const int32_t cum[4] = {0, 2, 5, 8};
    const int32_t s = 1;
    int32_t out[8] = {};
    LogCapture cap(3);
    CtxLaunch l("PadAndShift");
    l.In(kInt32, {4, 1}, x).In(kInt32, {4}, cum).In(kInt32, {}, &s).Out(kInt32, {}, out, sizeof(out));
    ASSERT_EQ(l.Run(), 0u) << cap.Dump();
    EXPECT_TRUE(cap.Has("PadAndShiftKorvCpuKernel::GetInputAndCheck:input_x_shape must be 1!", 3));
    EXPECT_EQ(l.Node().MutableOutputs(0)->GetTensorShape()->GetDimSizes(), std::vector<int64_t>{8});
    EXPECT_EQ(std::vector<int32_t>(out, out + 8), (std::vector<int32_t>{-1, -1, 7, 8, 9, -1, -1, -1}));
}

TEST(PadAndShift, Refusals)
{
    const int32_t x[4] = {7, 8, 9, 10};
    const float xf[4] = {};
    std::vector<int32_t> out(8, 55);
    struct Case {
        const char *name;
        std::vector<int32_t> cum;
        int32_t s;
        int64_t outBytes;
        uint32_t status;
        const char *logged;
        int32_t type = kInt32;
    };
    const Case cases[] = {
        {"valid_size beyond input_x", {0, 5}, 0, 32, 2, "valid_size:5 must be less than input_x_size_4"},
        {"segment index past the last segment", {0, 2, 5, 8}, 3, 32, 2, "segment index 3 must lie in [0, 2]."},
        {"negative segment index", {0, 2, 5, 8}, -1, 32, 2, "segment index -1 must lie in [0, 2]."},
        {"cum_arr of one entry", {8}, 0, 32, 2, "PadAndShift needs a cum_arr of at least 2 entries"},
        {"segment beyond the output length", {0, 2, 5, 4}, 1, 32, 2, "segment [2, 5) must lie inside the output"},
        {"decreasing offsets", {0, 5, 2, 8}, 1, 32, 2, "segment [5, 2) must lie inside the output"},
        {"output too small", {0, 2, 5, 8}, 1, 28, 2, "output 0 holds 28 bytes"},
        {"float input", {0, 2, 5, 8}, 1, 32, 1, "PadAndShiftKorvCpuKernel op don't support input tensor types: DT_FLOAT",
         kFloat},
    };
    for (const Case &c : cases) {
        CtxLaunch l("PadAndShift");
        l.In(c.type, {4}, c.type == kFloat ? static_cast<const void *>(xf) : x)
            .In(c.type, {static_cast<int64_t>(c.cum.size())}, c.cum.data())
            .In(c.type, {}, &c.s)
            .Out(c.type, {8}, out.data(), static_cast<uint64_t>(c.outBytes));
        LogCapture cap(3);
        EXPECT_EQ(l.Run(), c.status) << c.name;
        EXPECT_TRUE(cap.Has(c.logged, 3)) << c.name << cap.Dump();
    }
    EXPECT_EQ(out, std::vector<int32_t>(8, 55)) << "a refused launch wrote the output";
    LogCapture cap(3);
    EXPECT_EQ(CtxLaunch("PadAndShift").In(kInt32, {4}, x).In(kInt32, {4}, x).Run(), 1u);
    EXPECT_TRUE(cap.Has("PadAndShiftKorvCpuKernel::GetInputAndCheck: get input tensor[2] failed", 3));
}

// ---------------------------------------------------------------- SubAndFilter

template <typename T>
void CheckSubAndFilter(const std::vector<std::string> &f)
{
    const int32_t code = std::stoi(f[1]);
    const auto x = As<T>(Ints(f[2]));
    const T m = static_cast<T>(std::stoll(f[3]));
    const T offset = static_cast<T>(std::stoll(f[4]));
    const std::vector<int64_t> values = IntsOrEmpty(f[5]);
    const std::vector<int64_t> positions = IntsOrEmpty(f[6]);
    const auto n = static_cast<int64_t>(x.size());
    std::vector<T> v(x.size(), 99);
    std::vector<T> p(x.size(), 99);
    CtxLaunch l("SubAndFilter");
    l.In(code, {n}, x.data()).In(code, {}, &m).In(code, {}, &offset).Out(code, {n}, v.data()).Out(code, {n}, p.data());
    ASSERT_EQ(l.Run(), 0u) << f[2];
    EXPECT_EQ(Wide(v, values.size()), values) << f[2];
    EXPECT_EQ(Wide(p, positions.size()), positions) << f[2];
    const std::vector<int64_t> dims = {static_cast<int64_t>(values.size())};
    EXPECT_EQ(l.Node().MutableOutputs(0)->GetTensorShape()->GetDimSizes(), dims);
    EXPECT_EQ(l.Node().MutableOutputs(1)->GetTensorShape()->GetDimSizes(), dims);
}

TEST(SubAndFilter, MatchesTheNumpyLoop)
{
    const auto lines = GoldenLines("subfilter");
    ASSERT_FALSE(lines.empty());
    LogCapture quiet(3);
    for (const auto &f : lines) {
        if (f[1] == "3") {
            CheckSubAndFilter<int32_t>(f);
        } else {
            CheckSubAndFilter<int64_t>(f);
        }
    }
}

TEST(SubAndFilter, BothOutputsTakeOutputZerosShape)
{
    const int64_t x[5] = {3, 10, 12, 7, 15};
    const int64_t m = 5;
    const int64_t offset = 10;
    std::vector<int64_t> v(24);
    std::vector<int64_t> p(5);
    CtxLaunch l("SubAndFilter");
    l.In(kInt64, {5}, x).In(kInt64, {}, &m).In(kInt64, {}, &offset).Out(kInt64, {8, 3}, v.data()).Out(kInt64, {5},
                                                                                                         p.data());
    LogCapture quiet(3);
    ASSERT_EQ(l.Run(), 0u);
    EXPECT_EQ(l.Node().MutableOutputs(0)->GetTensorShape()->GetDimSizes(), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(l.Node().MutableOutputs(1)->GetTensorShape()->GetDimSizes(), (std::vector<int64_t>{2, 3}));
}

TEST(SubAndFilter, Refusals)
{
    const int32_t x[5] = {3, 10, 12, 7, 15};
    const int32_t m = 5;
    const int32_t offset = 10;
    const int16_t shortM = 5;
    std::vector<int32_t> v(5, 99);
    std::vector<int32_t> p(5, 99);
    struct Case {
        const char *name;
        CtxLaunch launch;
        const char *logged;
    };
    Case cases[] = {
        {"output 1 too small",
         std::move(CtxLaunch("SubAndFilter")
                       .In(kInt32, {5}, x)
                       .In(kInt32, {}, &m)
                       .In(kInt32, {}, &offset)
                       .Out(kInt32, {5}, v.data())
                       .Out(kInt32, {4}, p.data())),
         "output 1 holds 16 bytes"},
        {"window length of two bytes",
         std::move(CtxLaunch("SubAndFilter")
                       .In(kInt32, {5}, x)
                       .In(6, {}, &shortM)
                       .In(kInt32, {}, &offset)
                       .Out(kInt32, {5}, v.data())
                       .Out(kInt32, {5}, p.data())),
         "m holds 2 bytes"},
        {"offset without data",
         std::move(CtxLaunch("SubAndFilter")
                       .In(kInt32, {5}, x)
                       .In(kInt32, {}, &m)
                       .In(kInt32, {}, nullptr)
                       .Out(kInt32, {5}, v.data())
                       .Out(kInt32, {5}, p.data())),
         "offset holds 4 bytes"},
        {"float input",
         std::move(CtxLaunch("SubAndFilter")
                       .In(kFloat, {5}, x)
                       .In(kFloat, {}, &m)
                       .In(kFloat, {}, &offset)
                       .Out(kFloat, {5}, v.data())
                       .Out(kFloat, {5}, p.data())),
         "SubAndFilterKorvCpuKernel op don't support input tensor types: DT_FLOAT"},
        {"one output",
         std::move(CtxLaunch("SubAndFilter").In(kInt32, {5}, x).In(kInt32, {}, &m).In(kInt32, {}, &offset).Out(
             kInt32, {5}, v.data())),
         "SubAndFilterKorvCpuKernel::GetInputAndCheck: get output tensor[1] failed"},
    };
    for (Case &c : cases) {
        LogCapture cap(3);
        EXPECT_EQ(c.launch.Run(), 1u) << c.name;
        EXPECT_TRUE(cap.Has(c.logged, 3)) << c.name << cap.Dump();
    }
    EXPECT_EQ(v, std::vector<int32_t>(5, 99));
    EXPECT_EQ(p, std::vector<int32_t>(5, 99));
}

// ---------------------------------------------------------------- CacheSwapTable, UpdateCache

std::vector<int64_t> IndexBytes(int32_t code, const std::vector<int64_t> &idx, std::vector<uint8_t> &bytes)
{
    bytes.clear();
    for (int64_t v : idx) {
        if (code == kInt32) {
            const auto n = static_cast<int32_t>(v);
            bytes.insert(bytes.end(), reinterpret_cast<const uint8_t *>(&n), reinterpret_cast<const uint8_t *>(&n) + 4);
        } else {
            bytes.insert(bytes.end(), reinterpret_cast<const uint8_t *>(&v), reinterpret_cast<const uint8_t *>(&v) + 8);
        }
    }
    return idx;
}

TEST(CacheSwapTable, MatchesTheNumpyLoop)
{
    const auto lines = GoldenLines("swaptable");
    ASSERT_FALSE(lines.empty());
    LogCapture quiet(3);
    for (const auto &f : lines) {
        const int32_t code = std::stoi(f[1]);
        const int64_t rows = std::stoll(f[2]);
        const int64_t cols = std::stoll(f[3]);
        std::vector<uint8_t> table = FromHex(f[4]);
        std::vector<uint8_t> idx;
        const auto batch = static_cast<int64_t>(IndexBytes(code, Ints(f[5]), idx).size());
        const std::vector<uint8_t> fresh = FromHex(f[6]);
        std::vector<uint8_t> out(FromHex(f[7]).size(), 0xEE);
        ASSERT_EQ(CtxLaunch("CacheSwapTable")
                      .In(kFloat, {rows, cols}, table.data())
                      .In(code, {batch}, idx.data())
                      .In(kFloat, {batch, cols}, fresh.data())
                      .Out(kFloat, {batch, cols}, out.data())
                      .Run(),
                  0u)
            << f[5];
        EXPECT_EQ(ToHex(out.data(), out.size()), f[7]) << "indices " << f[5];
        EXPECT_EQ(ToHex(table.data(), table.size()), f[8]) << "indices " << f[5];
    }
}

TEST(CacheSwapTable, Refusals)
{
    std::vector<float> table(8, 1.0f);
    std::vector<float> fresh(6, 2.0f);
    std::vector<float> out(6, 3.0f);
    const int32_t idx[3] = {2, -1, 0};
    const int32_t far[3] = {2, 4, 0};
    const float fidx[3] = {};
    const int64_t big = int64_t{1} << 31;
    struct Case {
        const char *name;
        CtxLaunch launch;
        uint32_t status;
        const char *logged;
    };
    auto launch = [&](int32_t tableType, std::vector<int64_t> tableDims, int32_t idxType, const void *indices,
                      uint64_t freshBytes, uint64_t outBytes, uint64_t idxBytes = registered_test::kFromShape) {
        return std::move(CtxLaunch("CacheSwapTable")
                             .In(tableType, tableDims, table.data(), 32)
                             .In(idxType, {3}, indices, idxBytes)
                             .In(tableType, {3, 2}, fresh.data(), freshBytes)
                             .Out(tableType, {3, 2}, out.data(), outBytes));
    };
    Case cases[] = {
        {"index at the row count", launch(kFloat, {4, 2}, kInt32, far, 24, 24), 2,
         "CacheSwapTable index[1] 4 is not below the row count 4."},
        {"float indices", launch(kFloat, {4, 2}, kFloat, fidx, 24, 24), 1,
         "CacheSwapTableKorvCpuKernel op don't support indices tensor types: DT_FLOAT"},
        {"table type without a size", launch(13, {4, 2}, kInt32, idx, 24, 24), 1,
         "CacheSwapTableKorvCpuKernel: the table type DT_STRING has no element size."},
        {"row width guard", launch(kFloat, {2, int64_t{1} << 32, big}, kInt32, idx, 24, 24), 1,
         "Integer reversed multiA: 4294967296 * multiB: 2147483648"},
        {"guard refuses equality", launch(kFloat, {1, 2, (int64_t{1} << 62) - 1}, kInt32, idx, 24, 24), 1,
         "Integer reversed multiA: 2 * multiB: 4611686018427387903"},
        {"output size product", launch(kFloat, {1, int64_t{1} << 62}, kInt32, idx, 24, 24), 1,
         "give no valid output size."},
        {"new rows too small", launch(kFloat, {4, 2}, kInt32, idx, 20, 24), 2, "new rows holds 20 bytes"},
        {"output too small", launch(kFloat, {4, 2}, kInt32, idx, 24, 16), 2, "output 0 holds 16 bytes"},
        {"fewer indices than the batch", launch(kFloat, {4, 2}, kInt32, idx, 24, 24, 8), 2,
         "swap_cache_idx size 8 holds fewer than batch_size_ 3 indices."},
    };
    for (Case &c : cases) {
        LogCapture cap(3);
        EXPECT_EQ(c.launch.Run(), c.status) << c.name;
        EXPECT_TRUE(cap.Has(c.logged, 3)) << c.name << cap.Dump();
    }
    EXPECT_EQ(table, std::vector<float>(8, 1.0f));
    EXPECT_EQ(out, std::vector<float>(6, 3.0f));
}

TEST(UpdateCache, MatchesTheNumpyLoop)
{
    const auto lines = GoldenLines("update");
    ASSERT_FALSE(lines.empty());
    LogCapture quiet(3);
    for (const auto &f : lines) {
        const int32_t code = std::stoi(f[1]);
        const int64_t rows = std::stoll(f[2]);
        const int64_t cols = std::stoll(f[3]);
        std::vector<uint8_t> table = FromHex(f[4]);
        std::vector<uint8_t> idx;
        const auto batch = static_cast<int64_t>(IndexBytes(code, Ints(f[5]), idx).size());
        std::vector<uint8_t> limit;
        IndexBytes(code, {std::stoll(f[6])}, limit);
        const std::vector<uint8_t> upd = FromHex(f[7]);
        float out = 0;
        ASSERT_EQ(CtxLaunch("UpdateCache")
                      .In(kFloat, {rows, cols}, table.data())
                      .In(code, {batch}, idx.data())
                      .In(kFloat, {batch, cols}, upd.data())
                      .In(code, {}, limit.data())
                      .Out(kFloat, {1}, &out)
                      .Run(),
                  0u)
            << f[5];
        EXPECT_EQ(ToHex(table.data(), table.size()), f[8]) << "indices " << f[5];
        EXPECT_EQ(out, 0.0f) << "output 0 is never written";
    }
}

TEST(UpdateCache, Refusals)
{
    std::vector<float> table(6, 1.0f);
    const std::vector<float> upd(6, 2.0f);
    const int32_t three[1] = {3};
    const int32_t two[3] = {0, 1, 2};
    const int32_t limit = 10;
    const int16_t shortLimit = 10;
    float out = 0;
    struct Case {
        const char *name;
        CtxLaunch launch;
        uint32_t status;
        const char *logged;
    };
    Case cases[] = {
        {"row beyond the table",
         std::move(CtxLaunch("UpdateCache")
                       .In(kFloat, {3, 2}, table.data())
                       .In(kInt32, {1}, three)
                       .In(kFloat, {1, 2}, upd.data())
                       .In(kInt32, {}, &limit)
                       .Out(kFloat, {1}, &out)),
         2, "input error, indices[0]:3, one_length_size:8, input_x_size:24."},
        {"update smaller than its shape",
         std::move(CtxLaunch("UpdateCache")
                       .In(kFloat, {3, 2}, table.data())
                       .In(kInt32, {3}, two)
                       .In(kFloat, {3, 2}, upd.data(), 12)
                       .In(kInt32, {}, &limit)
                       .Out(kFloat, {1}, &out)),
         2, "input error, i:1, one_length_size:8, update_size:12."},
        {"limit of two bytes",
         std::move(CtxLaunch("UpdateCache")
                       .In(kFloat, {3, 2}, table.data())
                       .In(kInt32, {3}, two)
                       .In(kFloat, {3, 2}, upd.data())
                       .In(6, {}, &shortLimit)
                       .Out(kFloat, {1}, &out)),
         1, "the limit holds no index."},
        {"empty indices",
         std::move(CtxLaunch("UpdateCache")
                       .In(kFloat, {3, 2}, table.data())
                       .In(kInt32, {0}, two)
                       .In(kFloat, {3, 2}, upd.data())
                       .In(kInt32, {}, &limit)
                       .Out(kFloat, {1}, &out)),
         1, "Get input tensor[1] element number:0 failed"},
        {"table without data",
         std::move(CtxLaunch("UpdateCache")
                       .In(kFloat, {3, 2}, nullptr)
                       .In(kInt32, {3}, two)
                       .In(kFloat, {3, 2}, upd.data())
                       .In(kInt32, {}, &limit)
                       .Out(kFloat, {1}, &out)),
         1, "Get input_x data failed"},
        {"table type without a size",
         std::move(CtxLaunch("UpdateCache")
                       .In(13, {3, 2}, table.data(), 24)
                       .In(kInt32, {3}, two)
                       .In(13, {3, 2}, upd.data(), 24)
                       .In(kInt32, {}, &limit)
                       .Out(kFloat, {1}, &out)),
         2, "input error, indices[0]:0, one_length_size:-2, input_x_size:24."},
        {"no output",
         std::move(CtxLaunch("UpdateCache")
                       .In(kFloat, {3, 2}, table.data())
                       .In(kInt32, {3}, two)
                       .In(kFloat, {3, 2}, upd.data())
                       .In(kInt32, {}, &limit)),
         1, "UpdateCacheKorvCpuKernel::GetInputAndCheck: get output tensor[0] failed"},
    };
    for (Case &c : cases) {
        table.assign(6, 1.0f);
        LogCapture cap(3);
        EXPECT_EQ(c.launch.Run(), c.status) << c.name;
        EXPECT_TRUE(cap.Has(c.logged, 3)) << c.name << cap.Dump();
    }
    // The update that ran out after its first row left that row written.
    table.assign(6, 1.0f);
    LogCapture quiet(3);
    ASSERT_EQ(CtxLaunch("UpdateCache")
                  .In(kFloat, {3, 2}, table.data())
                  .In(kInt32, {3}, two)
                  .In(kFloat, {3, 2}, upd.data(), 12)
                  .In(kInt32, {}, &limit)
                  .Out(kFloat, {1}, &out)
                  .Run(),
              2u);
    EXPECT_EQ(table, (std::vector<float>{2, 2, 1, 1, 1, 1}));
}

// ---------------------------------------------------------------- the cache hash map

TEST(CacheHashmap, HomeRows)
{
    struct Case {
        int64_t key;
        int64_t n;
        int64_t home;
    };
    const Case cases[] = {{0, 8, 0}, {1, 8, 4},  {2, 8, 1},  {3, 8, 6},  {5, 8, 0}, {13, 8, 0}, {18, 8, 0},
                          {-1, 8, 3}, {6, 8, 5}, {9, 8, 4}, {1, 10, 6}, {2, 10, 2}, {3, 10, 8}, {12345, 1, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(aicpu::cache::HomeRow<int64_t>(c.key, c.n), c.home) << c.key << " in " << c.n;
        EXPECT_EQ(aicpu::cache::HomeRow<int32_t>(static_cast<int32_t>(c.key), c.n), c.home) << c.key << " in " << c.n;
    }
}

// A map of the key type T; rows are {key, cache index, step, probe length}.
template <typename T>
using Rows = std::vector<T>;

// The map's invariants: probe length = 1 + distance from the home row, no
// empty row between a key's home row and its row, each key at most once.
template <typename T>
::testing::AssertionResult MapInvariants(const Rows<T> &m)
{
    const auto n = static_cast<int64_t>(m.size() / 4);
    std::set<T> keys;
    for (int64_t r = 0; r < n; ++r) {
        const T key = m[4 * r];
        const T probe = m[4 * r + 3];
        if (probe == 0) {
            continue;
        }
        if (!keys.insert(key).second) {
            return ::testing::AssertionFailure() << "key " << key << " twice";
        }
        const int64_t home = aicpu::cache::HomeRow<T>(key, n);
        if (probe != 1 + (r - home + n) % n) {
            return ::testing::AssertionFailure() << "row " << r << " key " << key << " probe length " << probe;
        }
        for (int64_t q = 0; q < probe; ++q) {
            if (m[4 * ((home + q) % n) + 3] == 0) {
                return ::testing::AssertionFailure() << "gap before row " << r;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

template <typename T>
uint32_t Search(int32_t code, Rows<T> &map, const std::vector<T> &keys, T step, T limit, T oor, std::vector<T> &o0,
                std::vector<T> &o1, std::vector<T> &o2)
{
    const auto n = static_cast<int64_t>(map.size() / 4);
    const auto b = static_cast<int64_t>(keys.size());
    o0.assign(keys.size(), 77);
    o1.assign(keys.size(), 77);
    o2.assign(keys.size(), 77);
    return CtxLaunch("SearchCacheIdx")
        .In(code, {n, 4}, map.data())
        .In(code, {b}, keys.data())
        .In(code, {}, &step)
        .In(code, {}, &limit)
        .In(code, {}, &oor)
        .Out(code, {b}, o0.data())
        .Out(code, {b}, o1.data())
        .Out(code, {b}, o2.data())
        .Run();
}

template <typename T>
uint32_t Swap(int32_t code, Rows<T> &map, const std::vector<T> &keys, T step, std::vector<T> &o0, std::vector<T> &o1)
{
    const auto n = static_cast<int64_t>(map.size() / 4);
    const auto b = static_cast<int64_t>(keys.size());
    o0.assign(keys.size(), 77);
    o1.assign(keys.size(), 77);
    return CtxLaunch("CacheSwapHashmap")
        .In(code, {n, 4}, map.data())
        .In(code, {b}, keys.data())
        .In(code, {}, &step)
        .Out(code, {b}, o0.data())
        .Out(code, {b}, o1.data())
        .Run();
}

template <typename T>
void ReplaySequence(const std::string &seq, int32_t code, const std::string &initial)
{
    const std::vector<uint8_t> bytes = FromHex(initial);
    Rows<T> map(bytes.size() / sizeof(T));
    std::memcpy(map.data(), bytes.data(), bytes.size());
    ASSERT_TRUE(MapInvariants(map));
    const auto searches = GoldenLines("hmsearch");
    const auto swaps = GoldenLines("hmswap");
    size_t sw = 0;
    int ops = 0;
    for (const auto &f : searches) {
        if (f[1] != seq) {
            continue;
        }
        const T step = static_cast<T>(std::stoll(f[2]));
        std::vector<T> o0, o1, o2;
        ASSERT_EQ(Search<T>(code, map, As<T>(Ints(f[5])), step, static_cast<T>(std::stoll(f[3])),
                            static_cast<T>(std::stoll(f[4])), o0, o1, o2),
                  0u);
        EXPECT_EQ(Wide(o0, o0.size()), Ints(f[6])) << "search step " << f[2];
        EXPECT_EQ(Wide(o1, o1.size()), Ints(f[7])) << "search step " << f[2];
        EXPECT_EQ(Wide(o2, o2.size()), Ints(f[8])) << "search step " << f[2];
        ASSERT_TRUE(MapInvariants(map)) << "after search step " << f[2];
        while (sw < swaps.size() && (swaps[sw][1] != seq || swaps[sw][2] != f[2])) {
            ++sw;
        }
        ASSERT_LT(sw, swaps.size());
        const auto &g = swaps[sw];
        std::vector<T> s0, s1;
        ASSERT_EQ(Swap<T>(code, map, o2, step, s0, s1), 0u) << "swap step " << g[2];
        EXPECT_EQ(Wide(s0, s0.size()), Ints(g[4])) << "swap step " << g[2];
        EXPECT_EQ(Wide(s1, s1.size()), Ints(g[5])) << "swap step " << g[2];
        ASSERT_TRUE(MapInvariants(map)) << "after swap step " << g[2];
        ++ops;
    }
    EXPECT_GT(ops, 0);
    for (const auto &f : GoldenLines("hmfinal")) {
        if (f[1] == seq) {
            EXPECT_EQ(ToHex(map.data(), map.size() * sizeof(T)), f[2]) << "final map of sequence " << seq;
        }
    }
}

TEST(CacheHashmap, SeededSequencesMatchThePythonModel)
{
    const auto lines = GoldenLines("hmseq");
    ASSERT_FALSE(lines.empty());
    LogCapture quiet(3);
    for (const auto &f : lines) {
        if (f[2] == "3") {
            ReplaySequence<int32_t>(f[1], kInt32, f[4]);
        } else {
            ReplaySequence<int64_t>(f[1], kInt64, f[4]);
        }
    }
}

// Eight rows: key 0 at row 0 (probe 1), key 5 at row 1 (probe 2).
Rows<int64_t> ProbeExampleMap()
{
    Rows<int64_t> m(32, 0);
    const int64_t rows[2][4] = {{0, 10, 1, 1}, {5, 11, 1, 2}};
    std::memcpy(m.data(), rows, sizeof(rows));
    return m;
}

TEST(SearchCacheIdx, ProbeExampleAndStatistics)
{
    Rows<int64_t> m = ProbeExampleMap();
    std::vector<int64_t> o0, o1, o2;
    LogCapture cap(1);
    ASSERT_EQ(Search<int64_t>(kInt64, m, {5, 13, 1, 300}, 9, 300, 42, o0, o1, o2), 0u);
    EXPECT_EQ(o0, (std::vector<int64_t>{11, -1, -1, 42}));
    EXPECT_EQ(o1, (std::vector<int64_t>{-1, 1, 2, -1}));
    EXPECT_EQ(o2, (std::vector<int64_t>{-1, 13, 1, -1}));
    // Probes 2 + 3 + 1 over 3 in-range keys plus one.
    EXPECT_TRUE(cap.Has("SearchCacheIdx avg count 1.500000.")) << cap.Dump();
    EXPECT_TRUE(cap.Has("SearchCacheIdx hit rate 0.250000."));
    EXPECT_EQ(m[6], 9) << "the hit row takes the step";
    EXPECT_EQ(m[2], 1) << "other rows keep theirs";

    Rows<int64_t> fresh = ProbeExampleMap();
    LogCapture two(1);
    ASSERT_EQ(Search<int64_t>(kInt64, fresh, {0, 1}, 9, 300, 42, o0, o1, o2), 0u);
    EXPECT_TRUE(two.Has("SearchCacheIdx avg count 0.666667."));
    EXPECT_TRUE(two.Has("SearchCacheIdx hit rate 0.333333."));
    LogCapture none(1);
    ASSERT_EQ(Search<int64_t>(kInt64, fresh, {}, 9, 300, 42, o0, o1, o2), 0u);
    EXPECT_TRUE(none.Has("SearchCacheIdx avg count 0.000000."));
    EXPECT_TRUE(none.Has("SearchCacheIdx hit rate 0.000000."));
}

TEST(SearchCacheIdx, AbsentKeyInAFullMapIsAMiss)
{
    Rows<int32_t> m(16);
    for (int32_t r = 0; r < 4; ++r) {
        // Every row occupied by another key.
        m[4 * r] = 1000 + r;
        m[4 * r + 3] = 1;
    }
    std::vector<int32_t> o0, o1, o2;
    LogCapture quiet(3);
    ASSERT_EQ(Search<int32_t>(kInt32, m, {7}, 3, 100, 0, o0, o1, o2), 0u);
    EXPECT_EQ(o0[0], -1);
    EXPECT_EQ(o2[0], 7);
}

// The two walkthroughs of a map of 8 rows.
TEST(CacheSwapHashmap, Walkthroughs)
{
    {
        Rows<int64_t> m(32, 0);
        const int64_t rows[5][4] = {{0, 30, 3, 1}, {5, 31, 1, 2}, {2, 32, 3, 2}, {0, 0, 0, 0}, {9, 13, 1, 1}};
        std::memcpy(m.data(), rows, sizeof(rows));
        std::vector<int64_t> o0, o1;
        LogCapture cap(1);
        ASSERT_EQ(Swap<int64_t>(kInt64, m, {13, -1}, 3, o0, o1), 0u);
        EXPECT_EQ(o0, (std::vector<int64_t>{13, -1}));
        EXPECT_EQ(o1, (std::vector<int64_t>{9, -1}));
        const Rows<int64_t> want = {0, 30, 3, 1, 5, 31, 1, 2, 2, 32, 3, 2, 13, 13, 3, 4, 9, 13, 1, 0,
                                    0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0};
        EXPECT_EQ(m, want);
        EXPECT_TRUE(cap.Has("CacheSwapHashmap insert count 2.000000.")) << cap.Dump();
        EXPECT_TRUE(cap.Has("CacheSwapHashmap delete count 1.000000."));
        EXPECT_TRUE(MapInvariants(m));
    }
    {
        Rows<int64_t> m(32, 0);
        const int64_t rows[4][4] = {{1, 20, 1, 1}, {9, 21, 5, 2}, {6, 22, 5, 2}, {3, 23, 5, 2}};
        std::memcpy(m.data() + 16, rows, sizeof(rows));
        std::vector<int64_t> o0, o1;
        LogCapture cap(1);
        ASSERT_EQ(Swap<int64_t>(kInt64, m, {13}, 5, o0, o1), 0u);
        EXPECT_EQ(o0, std::vector<int64_t>{20});
        EXPECT_EQ(o1, std::vector<int64_t>{1});
        // Row 7 keeps its key, cache index and step; only its probe length
        // is cleared.
        const Rows<int64_t> want = {13, 20, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                    9,  21, 5, 1, 6, 22, 5, 1, 3, 23, 5, 1, 3, 23, 5, 0};
        EXPECT_EQ(m, want);
        EXPECT_TRUE(cap.Has("CacheSwapHashmap insert count 0.500000.")) << cap.Dump();
        EXPECT_TRUE(cap.Has("CacheSwapHashmap delete count 4.500000."));
        EXPECT_TRUE(MapInvariants(m));
    }
}

TEST(CacheSwapHashmap, VictimsAndFailuresLeaveOtherKeysAlone)
{
    std::vector<int64_t> o0, o1;
    LogCapture cap(2);
    // A row of the previous step is not a victim, one of the step before is.
    Rows<int64_t> m(32, 0);
    const int64_t rows[2][4] = {{0, 40, 4, 1}, {5, 41, 3, 2}};
    std::memcpy(m.data(), rows, sizeof(rows));
    ASSERT_EQ(Swap<int64_t>(kInt64, m, {1}, 5, o0, o1), 0u);
    EXPECT_EQ(o1, std::vector<int64_t>{5});

    // No victim: status 1 after the warning, the map as it was.
    Rows<int64_t> fresh(32, 0);
    std::memcpy(fresh.data(), rows, sizeof(rows));
    const Rows<int64_t> before = fresh;
    EXPECT_EQ(Swap<int64_t>(kInt64, fresh, {1}, 4, o0, o1), 1u);
    EXPECT_TRUE(cap.Has("CacheSwapHashmapTask can not find entry.", 2));
    EXPECT_EQ(fresh, before);

    // No empty row: the same, in a full map.
    Rows<int64_t> full(8, 0);
    const int64_t fullRows[2][4] = {{4, 50, 0, 1}, {7, 51, 0, 2}};
    std::memcpy(full.data(), fullRows, sizeof(fullRows));
    const Rows<int64_t> fullBefore = full;
    EXPECT_EQ(Swap<int64_t>(kInt64, full, {2}, 9, o0, o1), 1u);
    EXPECT_EQ(full, fullBefore);

    // A map of one row: its only row can be filled but never give a victim.
    Rows<int32_t> one(4, 0);
    std::vector<int32_t> p0, p1;
    EXPECT_EQ(Swap<int32_t>(kInt32, one, {3}, 9, p0, p1), 1u);
    EXPECT_EQ(one, Rows<int32_t>(4, 0));
}

// A key that fails in the middle of a batch refuses the whole batch: the
// keys before it are not left inserted. Key 13 would take row 0 and key 1's
// cache index 20; key 2 then finds no row older than step 4.
template <typename T>
void RefusedBatchLeavesTheMapAsItWas(int32_t code)
{
    Rows<T> m(32, 0);
    const T rows[4][4] = {{1, 20, 1, 1}, {9, 21, 5, 2}, {6, 22, 5, 2}, {3, 23, 5, 2}};
    std::memcpy(m.data() + 16, rows, sizeof(rows));
    const Rows<T> before = m;
    std::vector<T> o0, o1;
    LogCapture cap(2);
    EXPECT_EQ(Swap<T>(code, m, {13, 2}, 5, o0, o1), 1u);
    EXPECT_TRUE(cap.Has("CacheSwapHashmap: no row older than step 4 to give up for key 2.", 3)) << cap.Dump();
    EXPECT_EQ(m, before) << "the map is byte-identical after the refusal";
    // The batch without the failing key still goes through.
    EXPECT_EQ(Swap<T>(code, m, {13}, 5, o0, o1), 0u);
    EXPECT_EQ(o0, std::vector<T>{20});
    EXPECT_TRUE(MapInvariants(m));
}

TEST(CacheSwapHashmap, RefusedBatchLeavesTheMapAsItWas)
{
    RefusedBatchLeavesTheMapAsItWas<int64_t>(kInt64);
    RefusedBatchLeavesTheMapAsItWas<int32_t>(kInt32);
}

TEST(CacheHashmap, Refusals)
{
    Rows<int64_t> m = ProbeExampleMap();
    const Rows<int64_t> before = m;
    const int64_t keys[3] = {5, 13, 1};
    const int64_t scalar = 3;
    std::vector<int64_t> out(3, 77);
    struct Case {
        const char *name;
        CtxLaunch launch;
        const char *logged;
    };
    auto search = [&](int32_t type, std::vector<int64_t> mapDims, uint64_t mapBytes, std::vector<int64_t> keyDims,
                      uint64_t keyBytes, uint64_t outBytes) {
        return std::move(CtxLaunch("SearchCacheIdx")
                             .In(type, mapDims, m.data(), mapBytes)
                             .In(type, keyDims, keys, keyBytes)
                             .In(type, {}, &scalar)
                             .In(type, {}, &scalar)
                             .In(type, {}, &scalar)
                             .Out(type, {3}, out.data(), outBytes)
                             .Out(type, {3}, out.data(), outBytes)
                             .Out(type, {3}, out.data(), outBytes));
    };
    auto swap = [&](std::vector<int64_t> mapDims, std::vector<int64_t> keyDims, uint64_t keyBytes) {
        return std::move(CtxLaunch("CacheSwapHashmap")
                             .In(kInt64, mapDims, m.data(), 256)
                             .In(kInt64, keyDims, keys, keyBytes)
                             .In(kInt64, {}, &scalar)
                             .Out(kInt64, {3}, out.data())
                             .Out(kInt64, {3}, out.data()));
    };
    const int64_t huge = int64_t{1} << 40;
    Case cases[] = {
        {"search: map of shape (8, 3)", search(kInt64, {8, 3}, 256, {3}, 24, 24),
         "SearchCacheIdxKorvCpuKernel::GetInputAndCheck: only support hashmap shape (n, 4), but got (8, 3)"},
        {"search: map of rank 3", search(kInt64, {8, 4, 1}, 256, {3}, 24, 24),
         "SearchCacheIdxKorvCpuKernel::GetInputAndCheck: only support hashmap rank 2, but got 3"},
        {"search: float map", search(kFloat, {8, 4}, 256, {3}, 24, 24),
         "SearchCacheIdxKorvCpuKernel op don't support input tensor types: DT_FLOAT"},
        {"search: map of 0 rows", search(kInt64, {0, 4}, 256, {3}, 24, 24), "the hashmap has 0 rows"},
        {"search: map data shorter than its rows", search(kInt64, {8, 4}, 255, {3}, 24, 24), "hashmap holds 255 bytes"},
        {"search: keys shorter than the batch", search(kInt64, {8, 4}, 256, {3}, 16, 24), "keys holds 16 bytes"},
        {"search: outputs too small", search(kInt64, {8, 4}, 256, {3}, 24, 16), "output holds 16 bytes"},
        {"search: key count overflows", search(kInt64, {8, 4}, 256, {huge, huge}, 24, 24),
         "the key count overflows or a key dimension is negative."},
        {"search: four inputs",
         std::move(CtxLaunch("SearchCacheIdx")
                       .In(kInt64, {8, 4}, m.data())
                       .In(kInt64, {3}, keys)
                       .In(kInt64, {}, &scalar)
                       .In(kInt64, {}, &scalar)),
         "SearchCacheIdxKorvCpuKernel::GetInputAndCheck: get input tensor[4] failed"},
        {"swap: map of rank 1", swap({32}, {3}, 24),
         "CacheSwapHashmapKorvCpuKernel::GetInputAndCheck: only support hashmap rank 2, but got 1"},
        {"swap: keys shorter than the batch", swap({8, 4}, {3}, 8), "keys holds 8 bytes"},
        {"swap: key count overflows", swap({8, 4}, {huge, huge, huge}, 24), "the key count overflows"},
    };
    for (Case &c : cases) {
        LogCapture cap(3);
        EXPECT_EQ(c.launch.Run(), 1u) << c.name;
        EXPECT_TRUE(cap.Has(c.logged, 3)) << c.name << cap.Dump();
    }
    EXPECT_EQ(m, before);
    EXPECT_EQ(out, std::vector<int64_t>(3, 77));
}

} // namespace
