// The GetNext kernel object as the registry makes it: every launch on one
// object gets a fresh strategy and nothing of the previous one survives.
#include <gtest/gtest.h>

#include <memory>

#include "aicpu/cpu_kernel_register.h"
#include "aicpu/cpu_kernel_utils.h"
#include "get_next.h"
#include "tdt_get_next.h"
#include "tolvane_testing/log_capture.h"
#include "varnok/queue_control.h"

namespace {

TEST(GetNextKernel, EveryLaunchGetsAFreshStrategy)
{
    varnok::ResetQueues();
    std::shared_ptr<aicpu::CpuKernel> kernel = aicpu::CpuKernelRegister::GetInstance().GetCpuKernel("GetNext");
    auto getNext = std::dynamic_pointer_cast<aicpu::GetNextAsyncCpuKernel>(kernel);
    ASSERT_NE(getNext, nullptr);
    EXPECT_EQ(getNext->Strategy(), nullptr) << "no strategy before the first launch";

    auto node = aicpu::CpuKernelUtils::CreateNodeDef();
    node->SetOpType("GetNext");
    auto channel = aicpu::CpuKernelUtils::CreateAttrValue();
    channel->SetString("fresh");
    node->AddAttrs("channel_name", channel.get());
    aicpu::CpuKernelContext ctx(aicpu::HOST);
    ASSERT_EQ(ctx.Init(node.get()), 0u);

    int completions = 0;
    aicpu::AsyncCallback cb = [&](uint32_t status) {
        EXPECT_EQ(status, 0u);
        ++completions;
    };
    tolvane_testing::LogCapture log(0);
    // No device queue and no dataset for the channel: the host road refuses.
    EXPECT_EQ(getNext->ComputeAsync(ctx, cb), 1u);
    std::weak_ptr<aicpu::GetNextBase> first = getNext->Strategy();
    ASSERT_FALSE(first.expired());
    EXPECT_NE(std::dynamic_pointer_cast<aicpu::TdtGetNext>(
                  std::shared_ptr<aicpu::GetNextBase>(first.lock())),
              nullptr);
    EXPECT_EQ(getNext->ComputeAsync(ctx, cb), 1u);
    EXPECT_TRUE(first.expired()) << "the second launch released the first strategy";
    EXPECT_NE(getNext->Strategy(), nullptr);
    EXPECT_EQ(completions, 2);
    EXPECT_EQ(log.Count("GetNext opr, dataset has not found, channel_name: fresh."), 2u);
}

} // namespace
