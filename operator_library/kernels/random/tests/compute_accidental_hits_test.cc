// ComputeAccidentalHits through its exported entry: hits against numpy
// (make_accidental_hits_goldens.py) for both id types and every weight type,
// on static and unknown-shape launches; the small cases that pin the order
// and the last-position rule; the weight bits; the refusals, which leave the
// outputs and the shape records untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kernel_launch.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

namespace {

using random_test::Launch;
using tolvane_testing::ExtInfoBuilder;
using tolvane_testing::LaunchBlock;
using tolvane_testing::NodeDefWire;
using tolvane_testing::TensorWire;
using tolvane_testing::Wire;

// Builds raw launch blocks for the ComputeAccidentalHits kernel, runs them and decodes the output
// bytes and shape records that come back. HitsLaunch carries one launch from its description to
// its results: a test sets the fields, calls Run once, then reads hits, weights and records.
// Output buffers start as a fill byte, so tests can also prove where writing stopped. Expected
// hits come from a golden file for the broad type sweep and from small inline tables for the
// order, matching and refusal rules.
constexpr uint8_t kUntouched = 0xEE;
// Room for 128 elements of 8 bytes, or 256 of 4, so a few writes past the hits still land inside
// the buffer, where UntouchedFrom sees them.
constexpr size_t kOutBytes = 8 * 128;
constexpr size_t kExtRecords = 12 + 8;  // after the shape-type entry and the records' entry head

using Hit = std::pair<int64_t, int64_t>;  // (row, position)

// Use a new object per launch: Run repacks the inputs and rebuilds the block, but the output
// buffers get their fill byte only at construction, so a second Run would leave the first one's
// results in place.
struct HitsLaunch {
    int32_t idType = 9;      // 3 int32, 9 int64
    int32_t weightType = 0;  // 0 float, 1 half, 11 double
    std::vector<int64_t> x;
    std::vector<int64_t> xDims;
    std::vector<int64_t> c;
    std::vector<int64_t> cDims;
    std::optional<int64_t> numTrue;  // taken from xDims[1] when not set; absent when noNumTrue
    bool noNumTrue = false;
    std::vector<int64_t> outDims = {-1};
    std::vector<uint64_t> dataSizes = {0, 0, 0};
    bool unknownShape = false;
    bool outputRecords = false;  // output-shape ext info, also on a static launch
    // What the records hold before the launch: rank 2, so that a report of
    // [n] must end the list after one dimension.
    std::vector<int64_t> recordDims = {-1, 5};
    // These counts shape the launch itself, so a test can describe fewer tensors or addresses than
    // the kernel needs. ioAddrs may not exceed 5, the size of the address table in Run.
    int inputs = 2;
    int outputs = 3;
    int ioAddrs = 5;
    int nullAddr = -1;  // io address given as 0
    std::vector<uint8_t> xBuf, cBuf;
    std::vector<uint8_t> out[3] = {std::vector<uint8_t>(kOutBytes, kUntouched),
                                   std::vector<uint8_t>(kOutBytes, kUntouched),
                                   std::vector<uint8_t>(kOutBytes, kUntouched)};
    // Kept as a member because the shape records are read back from its extended information after
    // Run has returned.
    LaunchBlock block;

    // Types other than 3 count as 8 bytes wide, which also gives the unsupported id types of the
    // refusal cases a buffer of ample size.
    size_t IdSize() const { return idType == 3 ? 4 : 8; }
    size_t WeightSize() const { return weightType == 0 ? 4 : (weightType == 1 ? 2 : 8); }

    // Lays the ids out in the width of idType. The 8 spare bytes keep the buffer non-empty for an
    // empty list, whose data() could otherwise be null and turn an empty input into the separate
    // null-address case.
    std::vector<uint8_t> Pack(const std::vector<int64_t> &values) const
    {
        std::vector<uint8_t> bytes(values.size() * IdSize() + 8);
        for (size_t i = 0; i < values.size(); ++i) {
            if (idType == 3) {
                const int32_t v = static_cast<int32_t>(values[i]);
                std::memcpy(bytes.data() + i * 4, &v, 4);
            } else {
                std::memcpy(bytes.data() + i * 8, &values[i], 8);
            }
        }
        return bytes;
    }

    // Packs the ids, describes the node, lists the addresses and adds extended information only
    // when a flag asks for it, then returns the launch status. Addresses go in as inputs first,
    // then outputs, and ioAddrs cuts that list from its end.
    uint32_t Run()
    {
        xBuf = Pack(x);
        cBuf = Pack(c);
        NodeDefWire node;
        node.Op("ComputeAccidentalHits");
        if (!noNumTrue) {
            // Without an explicit value the attribute agrees with the columns of x, so only tests
            // about num_true need to set it. Shapes of rank below 2 have no column count and give
            // 0.
            node.AttrInt("num_true", numTrue.value_or(xDims.size() > 1 ? xDims[1] : 0));
        }
        node.Input(idType, xDims);
        if (inputs > 1) {
            node.Input(idType, cDims);
        }
        // Outputs are written by hand so that they can carry a byte size.
        Wire outs;
        // Rows and positions are written in the id type, so an int32 launch has 4-byte elements in
        // outputs 0 and 1 whatever the weight type is.
        const int32_t outTypes[3] = {idType, idType, weightType};
        for (int k = 0; k < outputs; ++k) {
            Wire t = TensorWire(outTypes[k], outDims);
            // A size of 0 means the field is left out rather than sent as zero, so by default the
            // description gives no byte size.
            if (dataSizes[static_cast<size_t>(k)] != 0) {
                t.Varint(6, dataSizes[static_cast<size_t>(k)]);
            }
            outs.Message(5, t);
        }
        block = LaunchBlock();
        const void *addrs[5] = {xBuf.data(), cBuf.data(), out[0].data(), out[1].data(), out[2].data()};
        for (int k = 0; k < ioAddrs; ++k) {
            block.AddIoAddr(k == nullAddr ? nullptr : addrs[k]);
        }
        // The hand-written outputs are appended to the serialized node and so become further
        // fields of the same message.
        block.NodeDef(node.str() + outs.str());
        ExtInfoBuilder ext;
        if (unknownShape) {
            ext.Add(0, tolvane_testing::U32Record(3));
        }
        // Independent of unknownShape on purpose: the two flags together make a normal
        // unknown-shape launch, and either one alone is a case with its own test.
        if (outputRecords) {
            std::string records;
            for (int k = 0; k < outputs; ++k) {
                records += tolvane_testing::ShapeAndTypeRecord(recordDims, outTypes[k]);
            }
            ext.Add(2, records);
        }
        if (unknownShape || outputRecords) {
            block.Ext(ext);
        }
        return Launch("ComputeAccidentalHits", block);
    }

    // Reads through memcpy because the buffer holds plain bytes. An int32 is sign-extended on
    // return, so id -4 compares equal for both id types.
    int64_t Id(int output, size_t i) const
    {
        if (idType == 3) {
            int32_t v;
            std::memcpy(&v, out[output].data() + i * 4, 4);
            return v;
        }
        int64_t v;
        std::memcpy(&v, out[output].data() + i * 8, 8);
        return v;
    }

    std::vector<Hit> Hits(size_t n) const
    {
        std::vector<Hit> hits;
        for (size_t i = 0; i < n; ++i) {
            hits.emplace_back(Id(0, i), Id(1, i));
        }
        return hits;
    }

    // Copies only the weight's own width into a zeroed integer. On a little-endian machine a half
    // of 0xFC00 therefore reads as 0xFC00 with the upper bytes zero, and comparing bits avoids
    // float comparison.
    uint64_t WeightBits(size_t i) const
    {
        uint64_t bits = 0;
        std::memcpy(&bits, out[2].data() + i * WeightSize(), WeightSize());
        return bits;
    }

    // Bytes of every output from element n on are as they were.
    bool UntouchedFrom(size_t n) const
    {
        // The starting byte differs by output. After 3 hits with int64 ids and float weights, the
        // check begins at byte 24 in outputs 0 and 1 and at byte 12 in output 2.
        const size_t sizes[3] = {IdSize(), IdSize(), WeightSize()};
        for (int k = 0; k < 3; ++k) {
            for (size_t b = n * sizes[k]; b < kOutBytes; ++b) {
                if (out[k][b] != kUntouched) {
                    return false;
                }
            }
        }
        return true;
    }

    // The shape record of output k, read back from the extended information.
    std::vector<int64_t> RecordDims(int k) const
    {
        // Records are 68 bytes apart, and the first one follows the entry head, plus the 12-byte
        // shape-type entry if there is one. Output 2 of an unknown-shape launch thus starts at 20
        // + 2 * 68 = 156. The flags must still be as they were in Run.
        const size_t offset = (unknownShape ? kExtRecords : 8) + static_cast<size_t>(k) * 68;
        return block.DimsAt(offset);
    }
    int32_t RecordType(int k)
    {
        const size_t offset = (unknownShape ? kExtRecords : 8) + static_cast<size_t>(k) * 68;
        int32_t type;
        std::memcpy(&type, block.ExtData() + offset, 4);
        return type;
    }
};

// -FLT_MAX as each weight type stores it: float16 has no such value and
// rounds it to negative infinity (not -65504); double keeps -FLT_MAX exactly
// (not -DBL_MAX).
uint64_t ExpectedWeightBits(int32_t weightType)
{
    switch (weightType) {
        case 1: return 0xFC00;
        case 0: return 0xFF7FFFFF;
        default: return 0xC7EFFFFFE0000000ULL;
    }
}

struct GoldenCase {
    std::string name;
    int32_t idType = 0;
    int64_t batch = 0, numTrue = 0, numSampled = 0;
    std::vector<int64_t> x, c;
    std::vector<Hit> hits;
};

// Takes numbers up to the end of the line or the first token that is not one. A line with no
// values gives an empty list, which is how empty cases are stored.
std::vector<int64_t> ReadValues(std::istringstream &in)
{
    std::vector<int64_t> values;
    int64_t v;
    while (in >> v) {
        values.push_back(v);
    }
    return values;
}

// Parses one tagged line at a time. The x, c and hits lines fill the most recent case, so a case
// line has to come before them. Weights go to the caller's list, and lines with other tags are
// skipped.
std::vector<GoldenCase> LoadGoldens(std::vector<std::pair<int32_t, uint64_t>> *weights)
{
    std::ifstream f(ACCIDENTAL_HITS_GOLDENS);
    std::vector<GoldenCase> cases;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string tag;
        in >> tag;
        if (tag == "weight") {
            int32_t code;
            std::string hex;
            in >> code >> hex;
            weights->emplace_back(code, std::stoull(hex, nullptr, 16));
        } else if (tag == "case") {
            GoldenCase g;
            in >> g.name >> g.idType >> g.batch >> g.numTrue >> g.numSampled;
            cases.push_back(g);
        } else if (tag == "x") {
            cases.back().x = ReadValues(in);
        } else if (tag == "c") {
            cases.back().c = ReadValues(in);
        } else if (tag == "hits") {
            size_t n;
            in >> n;
            const auto flat = ReadValues(in);
            // Values pair up as row, position. An odd one left at the end is dropped, and the
            // count check below then reports the mismatch: 3 values announced as 2 hits yield only
            // 1.
            for (size_t i = 0; i + 1 < flat.size(); i += 2) {
                cases.back().hits.emplace_back(flat[i], flat[i + 1]);
            }
            EXPECT_EQ(cases.back().hits.size(), n) << cases.back().name;
        }
    }
    return cases;
}

TEST(ComputeAccidentalHits, MatchesNumpyForEveryTypePair)
{
    std::vector<std::pair<int32_t, uint64_t>> weights;
    const auto cases = LoadGoldens(&weights);
    // An unreadable golden file yields empty lists, and the loops below would then pass without
    // running a single launch. The exact counts prevent that.
    ASSERT_EQ(cases.size(), 8u);
    ASSERT_EQ(weights.size(), 3u);
    for (const auto &[weightType, bits] : weights) {
        EXPECT_EQ(bits, ExpectedWeightBits(weightType)) << "numpy rounds -FLT_MAX as the kernel must";
    }
    for (const GoldenCase &g : cases) {
        for (const auto &[weightType, bits] : weights) {
            for (bool unknown : {false, true}) {
                SCOPED_TRACE(g.name + " weights " + std::to_string(weightType) + (unknown ? " unknown" : " static"));
                HitsLaunch l;
                l.idType = g.idType;
                l.weightType = weightType;
                l.x = g.x;
                l.xDims = {g.batch, g.numTrue};
                l.c = g.c;
                l.cDims = {g.numSampled};
                l.unknownShape = unknown;
                l.outputRecords = unknown;
                // A static launch describes the largest output it has room for.
                l.outDims = {unknown ? -1 : g.batch * g.numTrue};
                // Stops here on a failed launch, since the buffers would hold no results worth
                // comparing.
                ASSERT_EQ(l.Run(), 0u);
                EXPECT_EQ(l.Hits(g.hits.size()), g.hits);
                for (size_t i = 0; i < g.hits.size(); ++i) {
                    ASSERT_EQ(l.WeightBits(i), bits) << i;
                }
                EXPECT_TRUE(l.UntouchedFrom(g.hits.size()));
                if (unknown) {
                    for (int k = 0; k < 3; ++k) {
                        // The record went in as {-1, 5}, so reading back a single dimension shows
                        // that the hit count replaced the first and that the old second one no
                        // longer counts.
                        EXPECT_EQ(l.RecordDims(k), std::vector<int64_t>{static_cast<int64_t>(g.hits.size())});
                    }
                }
            }
        }
    }
}

TEST(ComputeAccidentalHits, OrderAndLastPosition)
{
    struct Case {
        const char *name;
        std::vector<int64_t> x, xDims, c;
        std::vector<Hit> hits;
    };
    // In the negative ids case the candidates are {-1, -4}. Row 0 {-4, 2} finds -4 at position 1,
    // giving (0, 1). Row 1 {-4, -1} gives (1, 1) and then (1, 0), so hits follow the columns of x
    // and not the candidate positions.
    const std::vector<Case> cases = {
        {"last position of a repeated candidate", {7, 5}, {1, 2}, {7, 3, 7}, {{0, 2}}},
        {"a repeated true class hits twice", {3, 3}, {1, 2}, {1, 3}, {{0, 1}, {0, 1}}},
        {"row by row, columns in order", {1, 2, 2, 9}, {2, 2}, {2, 9}, {{0, 0}, {1, 0}, {1, 1}}},
        {"negative ids match", {-4, 2, -4, -1}, {2, 2}, {-1, -4}, {{0, 1}, {1, 1}, {1, 0}}},
        {"no true class sampled", {1, 2, 3, 4}, {2, 2}, {5, 6}, {}},
        {"batch of 0", {}, {0, 3}, {1, 2}, {}},
        {"num_true of 0", {}, {4, 0}, {1, 2}, {}},
        {"no candidates", {1, 2}, {1, 2}, {}, {}},
        {"negative batch size reads as empty", {}, {-2, 2}, {1, 2}, {}},
    };
    for (const Case &c : cases) {
        for (int32_t idType : {3, 9}) {
            for (bool unknown : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + " ids " + std::to_string(idType) + (unknown ? " unknown" : ""));
                HitsLaunch l;
                l.idType = idType;
                // outDims keeps its default of -1 here, and the static launches are still expected
                // to succeed, so an unknown described dimension must not count as a lack of room.
                l.x = c.x;
                l.xDims = c.xDims;
                l.c = c.c;
                l.cDims = {static_cast<int64_t>(c.c.size())};
                l.unknownShape = unknown;
                l.outputRecords = unknown;
                ASSERT_EQ(l.Run(), 0u);
                EXPECT_EQ(l.Hits(c.hits.size()), c.hits);
                EXPECT_TRUE(l.UntouchedFrom(c.hits.size())) << "nothing written past the hits";
                if (unknown) {
                    for (int k = 0; k < 3; ++k) {
                        EXPECT_EQ(l.RecordDims(k), std::vector<int64_t>{static_cast<int64_t>(c.hits.size())});
                        EXPECT_EQ(l.RecordType(k), k < 2 ? idType : 0) << "type fields stay as given";
                    }
                }
            }
        }
    }
}

TEST(ComputeAccidentalHits, Int64IdsDifferingAboveBit31AreDifferent)
{
    HitsLaunch l;
    // Cut to 32 bits, these would read 5, 5 and 0 and the candidates 5 and 0, making three hits.
    // Compared in full, only the second value matches, at position 0.
    l.x = {5, (int64_t{1} << 32) + 5, -(int64_t{1} << 33)};
    l.xDims = {1, 3};
    l.c = {(int64_t{1} << 32) + 5, 0};
    l.cDims = {2};
    ASSERT_EQ(l.Run(), 0u);
    EXPECT_EQ(l.Hits(1), (std::vector<Hit>{{0, 0}}));
    EXPECT_TRUE(l.UntouchedFrom(1));
}

TEST(ComputeAccidentalHits, StaticLaunchLeavesShapeRecordsAlone)
{
    // Output-shape records present, but no unknown-shape entry.
    HitsLaunch l;
    l.x = {1, 2};
    l.xDims = {1, 2};
    l.c = {2};
    l.cDims = {1};
    // The records are there to be written, but without the unknown-shape entry the kernel must
    // leave them at {-1, 5} even though it finds a hit.
    l.outputRecords = true;
    ASSERT_EQ(l.Run(), 0u);
    EXPECT_EQ(l.Hits(1), (std::vector<Hit>{{0, 0}}));
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(l.RecordDims(k), (std::vector<int64_t>{-1, 5}));
    }
}

TEST(ComputeAccidentalHits, Refusals)
{
    struct Case {
        const char *name;
        uint32_t status;
        const char *message;
        void (*setup)(HitsLaunch &);
        bool staticOnly = false;  // an unknown-shape launch takes output shapes from its records
    };
    // Some values sit just past a limit. A num_true of 2^32 + 3 would pass for the 3 columns if
    // cut to 32 bits. A shape of 2^40 by 2^20 is 2^60 ids, or 2^63 bytes, one more than int64_t
    // can hold. A weights size of 11 bytes holds only two whole 4-byte floats, one short of the
    // three hits.
    const std::vector<Case> cases = {
        {"sampled candidates of rank 2", 1,
         "sampled_candidates must be a vector, which is typically an output from CandidateSampler",
         [](HitsLaunch &l) { l.cDims = {1, 2}; }},
        {"sampled candidates of rank 0", 1, "sampled_candidates must be a vector",
         [](HitsLaunch &l) { l.cDims = {}; }},
        {"true classes of rank 1", 1, "x_shape_ must be a batch_size * num_true matrix",
         [](HitsLaunch &l) { l.xDims = {6}; }},
        {"num_true differs from the columns", 1, "x_shape_ must be a batch_size * num_true matrix",
         [](HitsLaunch &l) { l.numTrue = 2; }},
        {"num_true absent", 1, "x_shape_ must be a batch_size * num_true matrix",
         [](HitsLaunch &l) { l.noNumTrue = true; }},
        {"num_true equal in its low 32 bits only", 1, "x_shape_ must be a batch_size * num_true matrix",
         [](HitsLaunch &l) { l.numTrue = (int64_t{1} << 32) + 3; }},
        {"one input", 1, "needs 2 inputs, 3 outputs and 5 io addresses, but got 1, 3 and 4.",
         [](HitsLaunch &l) {
             // The address count drops along with the input, so the launch stays consistent at 1 +
             // 3 = 4 and the refusal is about the missing tensor.
             l.inputs = 1;
             l.ioAddrs = 4;
         }},
        {"two outputs", 1, "needs 2 inputs, 3 outputs and 5 io addresses, but got 2, 2 and 4.",
         [](HitsLaunch &l) {
             l.outputs = 2;
             l.ioAddrs = 4;
         }},
        {"four io addresses", 1, "needs 2 inputs, 3 outputs and 5 io addresses, but got 2, 3 and 4.",
         [](HitsLaunch &l) { l.ioAddrs = 4; }},
        {"more candidates than 32-bit positions", 1, "sampled_candidates has 2147483648 elements",
         [](HitsLaunch &l) { l.cDims = {int64_t{1} << 31}; }},
        {"true classes beyond the address space", 1, "are too large",
         [](HitsLaunch &l) { l.xDims = {int64_t{1} << 40, int64_t{1} << 20}; }},
        {"unknown shapes without output records", 1, "no output shape records",
         [](HitsLaunch &l) {
             // Set here as well because the static pass starts with it off. Both passes therefore
             // run the same launch, and the record check below is skipped as there are no records.
             l.unknownShape = true;
             l.outputRecords = false;
         }},
        {"float ids", 2, "does not support ids of type 0 with weights of type 0", [](HitsLaunch &l) { l.idType = 0; }},
        {"int32 weights", 2, "does not support ids of type 9 with weights of type 3",
         [](HitsLaunch &l) { l.weightType = 3; }},
        {"described outputs smaller than the hits", 2, "Output 0 has room for 2 elements, but 3 hits were found.",
         [](HitsLaunch &l) { l.outDims = {2}; }, true},
        {"null true classes", 2, "Input data address is null.", [](HitsLaunch &l) { l.nullAddr = 0; }},
        {"null candidates", 2, "Input data address is null.", [](HitsLaunch &l) { l.nullAddr = 1; }},
        {"null weights output", 2, "Output 2 data address is null.", [](HitsLaunch &l) { l.nullAddr = 4; }},
        {"weights byte size smaller than the hits", 2, "Output 2 has room for 2 elements, but 3 hits were found.",
         [](HitsLaunch &l) { l.dataSizes = {0, 0, 11}; }},
    };
    for (const auto &c : cases) {
        for (bool unknown : {false, true}) {
            if (unknown && c.staticOnly) {
                continue;
            }
            SCOPED_TRACE(std::string(c.name) + (unknown ? " unknown" : " static"));
            tolvane_testing::LogCapture capture;
            HitsLaunch l;
            l.x = {1, 2, 3, 4, 5, 1};  // three hits: (0, 0), (1, 1), (1, 0)
            l.xDims = {2, 3};
            l.c = {1, 5};
            l.cDims = {2};
            l.unknownShape = unknown;
            l.outputRecords = unknown;
            // Runs after the defaults so that its changes win, and before Run, which reads the
            // fields.
            c.setup(l);
            EXPECT_EQ(l.Run(), c.status);
            EXPECT_TRUE(capture.Has(c.message, 3)) << capture.Dump();
            // Holds even for outputs too small for the hits, so the kernel has to know the hit
            // count and check the room before it writes the first element.
            EXPECT_TRUE(l.UntouchedFrom(0)) << "outputs untouched";
            if (l.outputRecords) {
                // Bounded by l.outputs because the case with two outputs also has only two
                // records.
                for (int k = 0; k < l.outputs; ++k) {
                    EXPECT_EQ(l.RecordDims(k), (std::vector<int64_t>{-1, 5})) << "records untouched";
                }
            }
        }
    }
    // Both shapes wrong: only the first check is reported.
    tolvane_testing::LogCapture capture;
    // The candidates have rank 2 and x has rank 3, so either check could refuse this launch. The
    // assertions below fix which one speaks first, and that the log names the source file, the
    // function and the returned status.
    HitsLaunch l;
    l.x = {1, 2, 3, 4, 5, 6, 7, 8};
    l.xDims = {2, 2, 2};
    l.numTrue = 2;
    l.c = {1, 2};
    l.cDims = {1, 2};
    EXPECT_EQ(l.Run(), 1u);
    EXPECT_TRUE(capture.Has("sampled_candidates must be a vector", 3));
    EXPECT_TRUE(capture.Has("[compute_accidental_hits_kernels.cc:", 3)) << capture.Dump();
    EXPECT_TRUE(capture.Has("][ParseKernelParam][tid:", 3)) << capture.Dump();
    EXPECT_TRUE(capture.Has("Kernel:ComputeAccidentalHits ParseParam failed, ret=1.", 3)) << capture.Dump();
    EXPECT_FALSE(capture.Has("x_shape_ must be", -1)) << capture.Dump();
}

} // namespace
