// Every kernel of the area takes its tensors by io position: a launch that
// carries fewer io addresses than the kernel reads is refused with the
// kernel's parse-failure status before any address is used.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_launch.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

namespace {

TEST(ShortLaunch, TooFewIoAddressesAreRefused)
{
    struct Case {
        const char *entry;
        size_t need;
        uint32_t status;
        const char *kernelName = nullptr;  // when it differs from the entry
    };
    const std::vector<Case> cases = {
        {"StandardNormal", 4, 2},
        {"StandardLaplace", 4, 2},
        {"UniformReal", 4, 2},
        {"UniformInt", 6, 2},
        {"Gamma", 6, 2},
        {"Poisson", 5, 2},
        {"DropoutGenMask", 3, 1, "DropOutGenMask"},
        {"DropoutGenMaskV3", 3, 1, "DropOutGenMask"},
        {"RandomCategorical", 4, 2},
        {"Randperm", 2, 2},
        {"UniformCandidateSampler", 4, 1},
        {"LogUniformCandidateSampler", 4, 1},
    };
    std::vector<uint64_t> cells(16, 0);
    for (const Case &c : cases) {
        for (size_t given : {size_t{0}, c.need - 1}) {
            SCOPED_TRACE(std::string(c.entry) + " with " + std::to_string(given));
            tolvane_testing::LogCapture capture;
            tolvane_testing::LaunchBlock block;
            for (size_t i = 0; i < given; ++i) {
                block.AddIoAddr(&cells[i]);
            }
            block.NodeDef(tolvane_testing::NodeDefWire().Op(c.entry).str());
            EXPECT_EQ(random_test::Launch(c.entry, block), c.status);
            const std::string message = "Kernel:" + std::string(c.kernelName ? c.kernelName : c.entry) + " needs " + std::to_string(c.need) +
                                        " io addresses, but got " + std::to_string(given) + ".";
            EXPECT_TRUE(capture.Has(message, 3)) << capture.Dump();
            EXPECT_EQ(cells, std::vector<uint64_t>(16, 0)) << "nothing written";
        }
    }
}

} // namespace
