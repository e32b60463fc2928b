// The kernels' parameter parsing through KernelBase::Compute with real
// launch blocks: refusals in their order with both log lines, and what the
// parse leaves in the members and the node description.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mirror_pad_kernels.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

namespace {

using tolvane_testing::LaunchBlock;
using tolvane_testing::LogCapture;
using tolvane_testing::NodeDefWire;

// The kernel with its parsed members readable; DoCompute only records that
// it ran.
template <typename Kernel>
struct Probe : Kernel {
    using Kernel::mode_;
    using Kernel::nodeDef_;
    using Kernel::paddings_dtype_;
    using Kernel::paddings_shape_;
    using Kernel::x_dtype_;
    using Kernel::x_shape_;
    bool computed = false;
    uint32_t DoCompute() override
    {
        computed = true;
        return 0;
    }
};

struct ParseCase {
    const char *name;
    NodeDefWire node;
    uint32_t status;
    const char *message;  // the kernel's own line, ending the text
};

NodeDefWire WithMode(const std::string *mode, int xType, const std::vector<int64_t> &xDims, int pType,
                     const std::vector<int64_t> &pDims)
{
    NodeDefWire node;
    node.Op("MirrorPad");
    if (mode != nullptr) {
        node.AttrString("mode", *mode);
    }
    node.Input(xType, xDims).Input(pType, pDims);
    return node;
}

bool EndsWith(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

template <typename Kernel>
void RunRefusals(const char *kernelName)
{
    const std::string reflect = "REFLECT", lower = "reflect", symmetric = "SYMMETRIC";
    NodeDefWire intMode;
    intMode.Op("MirrorPad").AttrInt("mode", 1).Input(0, {3}).Input(3, {1, 2});
    const ParseCase cases[] = {
        {"lower-case mode", WithMode(&lower, 0, {3}, 3, {1, 2}), 1, "invalid mode: reflect"},
        {"missing mode", WithMode(nullptr, 0, {3}, 3, {1, 2}), 1, "invalid mode: "},
        {"integer mode", intMode, 1, "invalid mode: "},
        {"mode checked first", WithMode(&lower, 0, {3}, 2, {7}), 1, "invalid mode: reflect"},
        {"int8 paddings", WithMode(&reflect, 0, {3}, 2, {1, 2}), 1, "invalid type of paddings_dtype_: 2"},
        {"float paddings", WithMode(&reflect, 0, {3}, 0, {1, 2}), 1, "invalid type of paddings_dtype_: 0"},
        {"paddings rank 1", WithMode(&reflect, 0, {1, 2, 3}, 9, {3}), 1, "invalid paddings shape size: 1"},
        {"paddings [3, 4]", WithMode(&symmetric, 0, {1, 2, 3}, 9, {3, 4}), 1,
         "invalid paddings shape dim_1 size: 4"},
        {"rank mismatch", WithMode(&symmetric, 0, {1, 2, 3}, 3, {2, 2}), 1,
         "x_shape dims: 3 not equal to paddings shape dim_0: 2"},
    };
    for (const ParseCase &c : cases) {
        LogCapture log;
        LaunchBlock block;
        std::vector<float> x(8), out(8);
        std::vector<int64_t> pads(8);
        block.IoAddrs({reinterpret_cast<uint64_t>(x.data()), reinterpret_cast<uint64_t>(pads.data()),
                       reinterpret_cast<uint64_t>(out.data())})
            .NodeDef(c.node.str());
        Probe<Kernel> kernel;
        EXPECT_EQ(kernel.Compute(block.Build()), c.status) << c.name;
        EXPECT_FALSE(kernel.computed) << c.name;
        const std::vector<std::string> texts = log.Texts();
        ASSERT_EQ(texts.size(), 2u) << c.name << '\n' << log.Dump();
        EXPECT_TRUE(EndsWith(texts[0], c.message)) << c.name << ": " << texts[0];
        EXPECT_NE(texts[0].find("[ParseKernelParam]"), std::string::npos) << texts[0];
        EXPECT_TRUE(EndsWith(texts[1], std::string("Kernel:") + kernelName + " ParseParam failed, ret=1."))
            << texts[1];
        // The lookup of "mode" never adds it to the description.
        const bool hadMode = std::string(c.name) != "missing mode";
        EXPECT_EQ(kernel.nodeDef_.attrs().count("mode"), hadMode ? 1u : 0u) << c.name;
    }
}

TEST(MirrorPadParseTest, RefusalsInOrderWithBothLines)
{
    RunRefusals<aicpu::MirrorPadKernel>("MirrorPad");
    RunRefusals<aicpu::MirrorPadGradKernel>("MirrorPadGrad");
}

TEST(MirrorPadParseTest, AcceptedLaunchesFillTheMembers)
{
    const std::string reflect = "REFLECT", symmetric = "SYMMETRIC";
    struct Accepted {
        NodeDefWire node;
        int32_t mode, xType, pType;
        std::vector<int64_t> xShape, pShape;
    } cases[] = {
        {WithMode(&symmetric, 0, {}, 3, {0, 2}), 0, 0, 3, {}, {0, 2}},
        {WithMode(&reflect, 11, {4, 5, 6}, 9, {3, 2}), 1, 11, 9, {4, 5, 6}, {3, 2}},
        // Passes the parse; the dispatch has no routine for it.
        {WithMode(&reflect, 10, {4}, 9, {1, 2}), 1, 10, 9, {4}, {1, 2}},
    };
    for (const Accepted &c : cases) {
        LaunchBlock block;
        block.IoAddrs({0, 0, 0}).NodeDef(c.node.str());
        Probe<aicpu::MirrorPadKernel> kernel;
        ASSERT_EQ(kernel.Compute(block.Build()), 0u);
        EXPECT_TRUE(kernel.computed);
        EXPECT_EQ(kernel.mode_, c.mode);
        EXPECT_EQ(kernel.x_dtype_, c.xType);
        EXPECT_EQ(kernel.paddings_dtype_, c.pType);
        EXPECT_EQ(kernel.x_shape_, c.xShape);
        EXPECT_EQ(kernel.paddings_shape_, c.pShape);
    }
}

} // namespace
