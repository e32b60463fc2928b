// Launching MirrorPad and MirrorPadGrad as the scheduler does (the entry
// found by name in the built library, a real launch block), and the
// references read from mirror_pad_goldens.txt (make_mirror_pad_goldens.py).
#ifndef MIRROR_PAD_TESTS_MIRROR_PAD_LAUNCH_H
#define MIRROR_PAD_TESTS_MIRROR_PAD_LAUNCH_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tolvane_testing/entry.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/wire.h"

namespace mirror_pad_test {

constexpr int kFloat = 0, kHalf = 1, kInt8 = 2, kInt32 = 3, kUint8 = 4, kInt16 = 6, kUint16 = 7, kUint32 = 8,
              kInt64 = 9, kUint64 = 10, kDouble = 11, kBool = 12;
constexpr int kSymmetric = 0, kReflect = 1;
const char *const kModeNames[] = {"SYMMETRIC", "REFLECT"};
// Every element type with its paddings types: the 23 pairs.
const std::vector<int> kElementTypes = {kFloat, kHalf, kInt8, kInt32, kUint8, kInt16, kUint16,
                                        kUint32, kInt64, kUint64, kDouble, kBool};

inline size_t ElementSize(int code)
{
    switch (code) {
        case kInt8: case kUint8: case kBool: return 1;
        case kHalf: case kInt16: case kUint16: return 2;
        case kFloat: case kInt32: case kUint32: return 4;
        default: return 8;
    }
}

inline std::vector<std::pair<int, int>> AllPairs()
{
    std::vector<std::pair<int, int>> pairs;
    for (int x : kElementTypes) {
        pairs.push_back({x, kInt32});
        if (x != kUint64) {
            pairs.push_back({x, kInt64});
        }
    }
    return pairs;
}

inline int64_t Count(const std::vector<int64_t> &dims)
{
    int64_t n = 1;
    for (int64_t d : dims) {
        n *= d;
    }
    return n;
}

// Paddings matrix [rank, 2] as int32 or int64 bytes.
inline std::vector<uint8_t> PaddingsBytes(const std::vector<int64_t> &pads, int type)
{
    std::vector<uint8_t> bytes(pads.size() * (type == kInt32 ? 4 : 8));
    for (size_t i = 0; i < pads.size(); ++i) {
        if (type == kInt32) {
            const int32_t v = static_cast<int32_t>(pads[i]);
            std::memcpy(bytes.data() + 4 * i, &v, 4);
        } else {
            std::memcpy(bytes.data() + 8 * i, &pads[i], 8);
        }
    }
    return bytes;
}

inline tolvane_testing::EntryFn Entry(const char *name)
{
    std::string error;
    tolvane_testing::EntryFn fn = tolvane_testing::FindEntry(TOLVANE_LIB_PATH, name, &error);
    EXPECT_NE(fn, nullptr) << error;
    return fn;
}

// One launch: the entry, the node description and the io addresses.
inline uint32_t Launch(const char *entry, const tolvane_testing::NodeDefWire &node, const std::vector<uint64_t> &io)
{
    tolvane_testing::EntryFn fn = Entry(entry);
    if (fn == nullptr) {
        return 0xFFFFFFFFu;
    }
    tolvane_testing::LaunchBlock block;
    block.IoAddrs(io).NodeDef(node.str());
    return fn(block.Build());
}

// The usual node description: mode, x, paddings [rank, 2] and, when given,
// the output with its dims.
inline tolvane_testing::NodeDefWire Node(const char *op, int xType, int pType, const std::string &mode,
                                         const std::vector<int64_t> &xDims,
                                         const std::optional<std::vector<int64_t>> &outDims)
{
    tolvane_testing::NodeDefWire node;
    node.Op(op).AttrString("mode", mode);
    node.Input(xType, xDims).Input(pType, {static_cast<int64_t>(xDims.size()), 2});
    if (outDims) {
        node.Output(xType, *outDims);
    }
    return node;
}

inline uint64_t Addr(const void *p)
{
    return reinterpret_cast<uint64_t>(p);
}

// Runs one padding or gradient over byte buffers; the output buffer is
// `out`, whose bytes beyond the result must stay as they were.
inline uint32_t RunOp(const char *op, int xType, int pType, int mode, const std::vector<int64_t> &xDims,
                    const std::vector<int64_t> &pads, const std::vector<uint8_t> &x, std::vector<uint8_t> &out,
                    const std::optional<std::vector<int64_t>> &outDims)
{
    const std::vector<uint8_t> p = PaddingsBytes(pads, pType);
    return Launch(op, Node(op, xType, pType, kModeNames[mode], xDims, outDims),
                  {Addr(x.data()), Addr(p.data()), Addr(out.data())});
}

inline std::vector<uint8_t> FromHex(const std::string &hex)
{
    std::vector<uint8_t> bytes(hex.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return bytes;
}

struct Golden {
    char kind = 0;
    int code = 0;
    int mode = 0;
    std::vector<int64_t> dims;
    std::vector<int64_t> pads;
    std::vector<int64_t> idx;
    std::vector<uint8_t> in, out;

    std::vector<int64_t> PaddedDims() const
    {
        std::vector<int64_t> padded(dims);
        for (size_t i = 0; i < dims.size(); ++i) {
            padded[i] += pads[2 * i] + pads[2 * i + 1];
        }
        return padded;
    }
    std::string Name() const
    {
        std::ostringstream s;
        s << kind << " code " << code << " mode " << mode << " dims";
        for (int64_t d : dims) {
            s << ' ' << d;
        }
        s << " pads";
        for (int64_t p : pads) {
            s << ' ' << p;
        }
        return s.str();
    }
};

inline std::vector<Golden> ReadGoldens(char kind)
{
    std::ifstream f(MIRROR_PAD_GOLDENS);
    EXPECT_TRUE(f.good()) << MIRROR_PAD_GOLDENS;
    std::vector<Golden> all;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] != kind) {
            continue;
        }
        std::istringstream ss(line.substr(1));
        Golden g;
        g.kind = kind;
        if (kind == 'F' || kind == 'T') {
            ss >> g.code;
        }
        if (kind != 'T') {
            ss >> g.mode;
        } else {
            g.mode = kReflect;
        }
        size_t rank = 0;
        std::string bar;
        ss >> rank;
        g.dims.resize(rank);
        for (auto &d : g.dims) {
            ss >> d;
        }
        ss >> bar;
        g.pads.resize(2 * rank);
        for (auto &p : g.pads) {
            ss >> p;
        }
        ss >> bar;
        if (kind == 'I') {
            int64_t v;
            while (ss >> v) {
                g.idx.push_back(v);
            }
        } else {
            std::string inHex, outHex;
            ss >> inHex >> bar >> outHex;
            g.in = FromHex(inHex);
            g.out = FromHex(outHex);
        }
        all.push_back(g);
    }
    return all;
}

} // namespace mirror_pad_test

#endif // MIRROR_PAD_TESTS_MIRROR_PAD_LAUNCH_H
