// The kernel cache: LRU and session rules, and the context look-up/build.
#include <gtest/gtest.h>

#include "aicpu/cpu_kernel_cache.h"
#include "aicpu/cpu_kernel_utils.h"
#include "cpu_node_def.pb.h"
#include "tolvane_testing/log_capture.h"

namespace {

using aicpu::CpuCacheData;
using aicpu::CpuKernelCache;
using aicpu::ExtInfoMsg;
using tolvane_testing::LogCapture;

std::shared_ptr<CpuCacheData> Record()
{
    return std::make_shared<CpuCacheData>();
}

TEST(KernelCacheRules, StreamCacheKeeps257AndEvictsTheLeastRecentlyUsed)
{
    CpuKernelCache cache;
    ASSERT_EQ(cache.Setup(false), 0u);
    for (uint64_t k = 0; k < 257; ++k) {
        cache.SetCache(k, Record());
    }
    EXPECT_EQ(cache.Size(), 257u);
    ASSERT_NE(cache.GetCache(0), nullptr);  // protects the oldest
    LogCapture cap(0);
    cache.SetCache(1000, Record());
    EXPECT_TRUE(cap.Has("SetCache is full, pop last element, capacity[256], delete key[1].")) << cap.Dump();
    EXPECT_EQ(cache.Size(), 257u);
    EXPECT_NE(cache.GetCache(0), nullptr);
    EXPECT_EQ(cache.GetCache(1), nullptr);
}

TEST(KernelCacheRules, SessionCacheNeverEvicts)
{
    CpuKernelCache cache;
    ASSERT_EQ(cache.Setup(true), 0u);
    LogCapture cap(0);
    for (uint64_t k = 0; k < 600; ++k) {
        cache.SetCache(k, Record());
    }
    EXPECT_EQ(cache.Size(), 600u);
    EXPECT_FALSE(cap.Has("SetCache is full"));
    EXPECT_NE(cache.GetCache(0), nullptr);
}

TEST(KernelCacheRules, StoringAPresentKeyReplaces)
{
    CpuKernelCache cache;
    cache.Setup(false);
    auto first = Record();
    auto second = Record();
    cache.SetCache(5, first);
    LogCapture cap(0);
    cache.SetCache(5, second);
    EXPECT_TRUE(cap.Has("SetCache update cache, key[5]."));
    EXPECT_FALSE(cap.Has("SetCache success, key[5]."));
    EXPECT_EQ(cache.GetCache(5), second);
    EXPECT_EQ(first.use_count(), 1);
}

std::string Description()
{
    aicpuops::NodeDef n;
    n.set_op("Probe");
    n.add_inputs()->set_tensor_type(3);
    return n.SerializeAsString();
}

TEST(KernelCacheContexts, HitReusesAndRenewsWaitInformation)
{
    CpuKernelCache cache;
    cache.Setup(true);
    const std::string bytes = Description();
    auto msg = std::make_shared<ExtInfoMsg>();
    msg->has_sess_info = true;
    msg->kernel_id = 3;
    msg->wait_type = 1;
    msg->wait_id = 10;
    std::shared_ptr<aicpu::NodeDef> nd;
    std::shared_ptr<CpuKernelCache::Lease> lease;
    auto ctx = cache.GetCpuKernelContext(msg, bytes.data(), static_cast<uint32_t>(bytes.size()), nd, lease);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->GetAttr("wait_id")->GetInt(), 10);
    EXPECT_EQ(ctx->GetDeviceType(), aicpu::DEVICE);

    // While the first launch holds it, a second launch gets a private
    // context that is not stored: the cached entry stays, still held.
    std::shared_ptr<aicpu::NodeDef> nd2;
    std::shared_ptr<CpuKernelCache::Lease> lease2;
    auto other = cache.GetCpuKernelContext(msg, bytes.data(), static_cast<uint32_t>(bytes.size()), nd2, lease2);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, ctx);
    EXPECT_EQ(cache.GetCache(3)->context, ctx);
    EXPECT_TRUE(cache.GetCache(3)->inUse.load());
    lease2.reset();
    EXPECT_TRUE(cache.GetCache(3)->inUse.load()) << "the private launch does not release the cached entry";
    lease.reset();

    // A later launch finds the cached one, with its own wait id.
    msg->wait_id = 99;
    std::shared_ptr<aicpu::NodeDef> nd3;
    std::shared_ptr<CpuKernelCache::Lease> lease3;
    LogCapture cap(1);
    auto again = cache.GetCpuKernelContext(msg, bytes.data(), static_cast<uint32_t>(bytes.size()), nd3, lease3);
    EXPECT_TRUE(cap.Has("Get kernel from cache success."));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetAttr("wait_id")->GetInt(), 99);
    EXPECT_EQ(again, ctx);
}

TEST(KernelCacheContexts, HostFlagAndBlockLaunches)
{
    CpuKernelCache cache;
    cache.Setup(true);
    const std::string bytes = Description();
    auto msg = std::make_shared<ExtInfoMsg>();
    msg->has_sess_info = true;
    msg->kernel_id = 8;
    msg->devicetype_host_flag = true;
    std::shared_ptr<aicpu::NodeDef> nd;
    std::shared_ptr<CpuKernelCache::Lease> lease;
    auto ctx = cache.GetCpuKernelContext(msg, bytes.data(), static_cast<uint32_t>(bytes.size()), nd, lease);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->GetDeviceType(), aicpu::HOST);
    lease.reset();

    // A block of four builds its own context with the block attributes and
    // does not replace the cached entry.
    aicpu::BlkDimInfo blk{4, 2};
    auto blockCtx =
        cache.GetCpuKernelContextWithBlock(msg, bytes.data(), static_cast<uint32_t>(bytes.size()), nd, &blk, lease);
    ASSERT_NE(blockCtx, nullptr);
    EXPECT_EQ(blockCtx->GetAttr("block_num")->GetInt(), 4);
    EXPECT_EQ(blockCtx->GetAttr("block_id")->GetInt(), 2);
    EXPECT_EQ(blockCtx->GetDeviceType(), aicpu::DEVICE);
    EXPECT_EQ(cache.GetCache(8)->context, ctx);
}

TEST(KernelCacheContexts, LaunchWithoutSessionStoresNothing)
{
    CpuKernelCache cache;
    cache.Setup(false);
    const std::string bytes = Description();
    auto msg = std::make_shared<ExtInfoMsg>();
    std::shared_ptr<aicpu::NodeDef> nd;
    std::shared_ptr<CpuKernelCache::Lease> lease;
    LogCapture cap(1);
    ASSERT_NE(cache.GetCpuKernelContext(msg, bytes.data(), static_cast<uint32_t>(bytes.size()), nd, lease), nullptr);
    EXPECT_TRUE(cap.Has("Get cpu kernel context begin, kernel id[0]"));
    EXPECT_EQ(cache.Size(), 0u);
}

} // namespace
