// Every kernel area linked into one program, as the library links them: the
// registry holds exactly the library's registered operator types, and the
// load-time tables the kernels read are as built.
#include <gtest/gtest.h>

#include <algorithm>

#include "aicpu/cpu_kernel_register.h"
#include "print_kernels.h"
#include "trans_data_kernels.h"

namespace {

TEST(RegistrationTable, ExactlyTheLibrarysTypes)
{
    std::vector<std::string> types = aicpu::CpuKernelRegister::GetInstance().GetAllRegisteredOpTypes();
    std::sort(types.begin(), types.end());
    std::vector<std::string> expected = {
        "StackInit", "StackPush", "StackPop", "StackDestroy", "DropOutGenMask", "Meshgrid", "Dropout2D",
        "Dropout3D", "EditDistance", "PadAndShift", "SubAndFilter", "SearchCacheIdx", "CacheSwapHashmap",
        "CacheSwapTable", "UpdateCache", "UniqueWithPad", "DeformableOffsets", "Where", "ResizeBilinearV2",
        "ResizeNearestNeighborV2", "NonMaxSuppressionV2", "NonMaxSuppressionV3", "InitData", "Print",
        "GetNext", "PeekData"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(types, expected);
}

TEST(RegistrationTable, KernelClasses)
{
    auto &registry = aicpu::CpuKernelRegister::GetInstance();
    struct Case {
        const char *type;
        bool registered;
        bool async;
    };
    const Case cases[] = {
        {"GetNext", true, true},      {"PeekData", true, true},  {"Where", true, false},
        {"InitData", true, false},    {"Print", true, false},    {"DropOutGenMask", true, false},
        {"DropoutGenMask", false, false},
    };
    for (const Case &c : cases) {
        std::shared_ptr<aicpu::CpuKernel> kernel = registry.GetCpuKernel(c.type);
        EXPECT_EQ(kernel != nullptr, c.registered) << c.type;
        if (kernel != nullptr) {
            EXPECT_EQ(std::dynamic_pointer_cast<aicpu::AsyncCpuKernel>(kernel) != nullptr, c.async) << c.type;
        }
    }
}

TEST(RegistrationTable, LoadTimeTables)
{
    const auto &sizes = aicpu::KorvDataTypeSizeMap;
    EXPECT_EQ(sizes.size(), 12u);
    EXPECT_EQ(sizes.count(static_cast<aicpu::KorvDataType>(5)), 0u);
    EXPECT_EQ(sizes.count(static_cast<aicpu::KorvDataType>(13)), 0u);
    EXPECT_EQ(aicpu::PrintTypeName(1), "half");
    EXPECT_EQ(aicpu::PrintTypeName(13), "string");
    EXPECT_EQ(aicpu::PrintTypeName(28), "string");
    EXPECT_EQ(aicpu::PrintElementSize(13), 1u);
    EXPECT_EQ(aicpu::PrintElementSize(28), 1u);
}

} // namespace
