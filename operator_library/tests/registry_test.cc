// Kernel registry, run operations and asynchronous kernels. Runs with
// TORVEL_ROOT pointing at a root that holds the sharder library, and links
// the scheduler stand-in unless built as the "without scheduler" variant.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "aicpu/async_event_util.h"
#include "aicpu/cpu_kernel_register.h"
#include "aicpu/cpu_kernel_utils.h"
#include "pollex/control.h"
#include "tolvane_testing/log_capture.h"
#ifdef WITH_SCHED
#include "aicpu_sched/control.h"
#endif

namespace {

using aicpu::CpuKernelContext;
using aicpu::CpuKernelRegister;
using aicpu::CpuKernelUtils;
using tolvane_testing::LogCapture;

int64_t AttrOr(CpuKernelContext &ctx, const char *name, int64_t fallback)
{
    auto *a = ctx.GetAttr(name);
    return a == nullptr ? fallback : a->GetInt();
}

class TestSyncKernel : public aicpu::CpuKernel {
public:
    uint32_t Compute(CpuKernelContext &ctx) override { return static_cast<uint32_t>(AttrOr(ctx, "ret", 0)); }
};

std::atomic<int> g_asyncAlive{0};

// Completes on another thread after a short delay, with status "status";
// "start" is what ComputeAsync returns (a nonzero start never calls back);
// "twice" calls back two times.
class TestAsyncKernel : public aicpu::AsyncCpuKernel {
public:
    TestAsyncKernel() { g_asyncAlive++; }
    ~TestAsyncKernel() override { g_asyncAlive--; }
    uint32_t ComputeAsync(CpuKernelContext &ctx, aicpu::AsyncCallback &cb) override
    {
        const auto start = static_cast<uint32_t>(AttrOr(ctx, "start", 0));
        if (start != 0) {
            return start;
        }
        const auto status = static_cast<uint32_t>(AttrOr(ctx, "status", 0));
        const bool twice = AttrOr(ctx, "twice", 0) != 0;
        if (AttrOr(ctx, "inline", 0) != 0) {
            cb(status);
            return 0;
        }
        std::thread([cb, status, twice] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            cb(status);
            if (twice) {
                cb(status + 1);
            }
        }).detach();
        return 0;
    }
};

REGISTER_CPU_KERNEL("TestSync", TestSyncKernel);
REGISTER_CPU_KERNEL("TestAsync", TestAsyncKernel);
static aicpu::KernelRegistration g_nullKernel("TestNull", [] { return std::shared_ptr<aicpu::CpuKernel>(); });

struct Launch {
    std::shared_ptr<aicpu::NodeDef> node;
    std::unique_ptr<CpuKernelContext> ctx;
};

Launch MakeLaunch(const std::string &type, std::vector<std::pair<std::string, int64_t>> attrs)
{
    Launch l;
    l.node = CpuKernelUtils::CreateNodeDef();
    l.node->SetOpType(type);
    for (auto &[name, value] : attrs) {
        auto a = CpuKernelUtils::CreateAttrValue();
        a->SetInt(value);
        l.node->AddAttrs(name, a.get());
    }
    l.ctx = std::make_unique<CpuKernelContext>(aicpu::HOST);
    EXPECT_EQ(l.ctx->Init(l.node.get()), 0u);
    return l;
}

TEST(Registry, DuplicateKeepsTheFirstCreator)
{
    LogCapture cap(0);
    int second = 0;
    aicpu::RegisterKernelCreator("TestSync", [&second] {
        ++second;
        return std::shared_ptr<aicpu::CpuKernel>();
    });
    EXPECT_TRUE(cap.Has("Register[TestSync] creator already exist.", 2));
    EXPECT_NE(CpuKernelRegister::GetInstance().GetCpuKernel("TestSync"), nullptr);
    EXPECT_EQ(second, 0);
}

TEST(Registry, TypesInBytewiseOrder)
{
    auto types = CpuKernelRegister::GetInstance().GetAllRegisteredOpTypes();
    EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
    for (const char *t : {"TestAsync", "TestNull", "TestSync"}) {
        EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << t;
    }
}

struct RunCase {
    const char *type;
    std::vector<std::pair<std::string, int64_t>> attrs;
    uint32_t status;
    const char *logged;
};

TEST(Registry, RunCpuKernelStatuses)
{
    const RunCase cases[] = {
        {"TestSync", {}, 0, "RunCpuKernel[TestSync] success"},
        {"TestSync", {{"ret", 501}}, 501, "RunCpuKernel[TestSync], run time is ["},
        {"Nobody", {}, 2, "The kernel[Nobody] is not registered"},
        {"TestNull", {}, 2, nullptr},
        {"TestAsync", {{"status", 6}}, 6, nullptr},     // blocking run returns the callback's status
        {"TestAsync", {{"start", 9}}, 9, nullptr},      // a failed start returns at once
        {"TestAsync", {{"inline", 1}, {"status", 4}}, 4, nullptr},
    };
    for (const RunCase &c : cases) {
        auto l = MakeLaunch(c.type, c.attrs);
        LogCapture cap(0);
        EXPECT_EQ(CpuKernelRegister::GetInstance().RunCpuKernel(*l.ctx), c.status) << c.type << cap.Dump();
        if (c.logged != nullptr) {
            EXPECT_TRUE(cap.Has(c.logged)) << cap.Dump();
        }
        if (c.status != 0) {
            EXPECT_FALSE(cap.Has("] success")) << cap.Dump();
        }
    }
}

aicpu::AsyncNotifyInfo LastNotify(size_t count)
{
    aicpu::AsyncNotifyInfo info{};
    EXPECT_TRUE(pollex::WaitNotifyCount(count, 5000));
    auto recs = pollex::NotifyRecords();
    if (recs.size() >= count && recs[count - 1].size() == sizeof(info)) {
        std::memcpy(&info, recs[count - 1].data(), sizeof(info));
    } else {
        ADD_FAILURE() << "no notify record " << count;
    }
    return info;
}

TEST(RegistryAsync, CompletionNotifiesTheScheduler)
{
    pollex::ClearNotifyRecords();
#ifdef WITH_SCHED
    aicpu_sched::ResetThread();
    aicpu_sched::SetTaskAndStreamId(0x1122334455ull, 7);
    aicpu_sched::SetContext(aicpu::aicpuContext_t{3, 0, 0});
#endif
    struct AsyncCase {
        std::vector<std::pair<std::string, int64_t>> attrs;
        uint32_t followUpRet;
        uint32_t notified;
    };
    const AsyncCase cases[] = {
        {{{"status", 0}}, 3, 3},  // success: the follow-up's result is the status
        {{{"status", 7}}, 3, 7},  // failure: the follow-up does not run
    };
    size_t count = 0;
    for (const AsyncCase &c : cases) {
        auto l = MakeLaunch("TestAsync", c.attrs);
        std::atomic<int> followUps{0};
        uint32_t ret = CpuKernelRegister::GetInstance().RunCpuKernelAsync(*l.ctx, 255, 4294967295u, [&] {
            followUps++;
            return c.followUpRet;
        });
        EXPECT_EQ(ret, 0u);
        auto info = LastNotify(++count);
        EXPECT_EQ(info.retCode, c.notified);
        EXPECT_EQ(info.waitType, 255);
        EXPECT_EQ(info.waitId, 4294967295u);
        EXPECT_EQ(followUps.load(), c.notified == c.followUpRet ? 1 : 0);
#ifdef WITH_SCHED
        EXPECT_EQ(info.taskId, 0x1122334455ull);
        EXPECT_EQ(info.streamId, 7u);
        EXPECT_EQ(info.ctx.deviceId, 3u);
        auto kv = aicpu_sched::ThreadLocalCtx();
        EXPECT_EQ(kv["opname"], "TestAsync");
        EXPECT_EQ(kv["waitType"], "255");
        EXPECT_EQ(kv["waitId"], "4294967295");
#else
        EXPECT_EQ(info.taskId, 0u);
        EXPECT_EQ(info.streamId, 0u);
#endif
    }
    // The kernel lives until its callback copies are gone.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         g_asyncAlive.load() != 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(g_asyncAlive.load(), 0);
}

TEST(RegistryAsync, SynchronousKernelIsRefused)
{
    auto l = MakeLaunch("TestSync", {});
    LogCapture cap;
    EXPECT_EQ(CpuKernelRegister::GetInstance().RunCpuKernelAsync(*l.ctx, 1, 1, [] { return 0u; }), 2u);
    EXPECT_TRUE(cap.Has("kernel name[TestSync] does not hava async impl", 3));
}

TEST(AsyncKernel, RepeatedAndLateCallbacksAreHarmless)
{
    auto l = MakeLaunch("TestAsync", {{"status", 5}, {"twice", 1}});
    EXPECT_EQ(CpuKernelRegister::GetInstance().RunCpuKernel(*l.ctx), 5u);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

#ifdef WITH_SCHED
TEST(RegistrySched, RefusedContextKeyFails)
{
    aicpu_sched::ResetThread();
    aicpu_sched::SetCtxResult("opname", 1);
    auto l = MakeLaunch("TestSync", {});
    LogCapture cap;
    EXPECT_EQ(CpuKernelRegister::GetInstance().RunCpuKernel(*l.ctx), 2u);
    EXPECT_TRUE(cap.Has("Set kernel name[TestSync] to context failed.", 3));
    aicpu_sched::ResetThread();
    aicpu_sched::SetCtxResult("waitId", 1);
    auto a = MakeLaunch("TestAsync", {});
    EXPECT_EQ(CpuKernelRegister::GetInstance().RunCpuKernelAsync(*a.ctx, 1, 1, [] { return 0u; }), 2u);
    EXPECT_TRUE(cap.Has("Set wait id to context failed.", 3));
    aicpu_sched::ResetThread();
}
#endif

// Run only in the process whose root lacks the sharder library.
TEST(AsyncEventUtilAbsent, EveryOperationFallsBack)
{
    LogCapture cap(0);
    auto &u = aicpu::AsyncEventUtil::GetInstance();
    EXPECT_TRUE(cap.Has("Device sharder dlopen so [", 2)) << cap.Dump();
    aicpu::AsyncNotifyInfo info{};
    u.NotifyWait(&info, sizeof(info));
    EXPECT_TRUE(cap.Has("Function[AicpuNotifyWait] is null", 3)) << "a lost wake-up is an error";
    aicpu::EventCallback cb = [](void *) {};
    EXPECT_EQ(u.RegEventCb(1, 1, cb), 0u);
    EXPECT_EQ(u.RegEventCb(1, 1, cb, 2), 0u);
    u.UnregEventCb(1, 1);
    EXPECT_TRUE(cap.Has("Function[AicpuRegEventCb] is null.", 2));
    EXPECT_TRUE(cap.Has("Function[AicpuRegEventCbWithTimes] is null.", 2));
    EXPECT_TRUE(cap.Has("Function[AicpuUnregEventCb] is null.", 2));
}

TEST(AsyncEventUtil, ForwardsToTheSharderLibrary)
{
    auto &u = aicpu::AsyncEventUtil::GetInstance();
    pollex::ClearEventCallbacks();
    int fired = 0;
    aicpu::EventCallback cb = [&](void *) { ++fired; };
    EXPECT_EQ(u.RegEventCb(6, 2, cb), 0u);
    EXPECT_TRUE(pollex::FireEvent(6, 2, nullptr));
    u.UnregEventCb(6, 2);
    EXPECT_FALSE(pollex::HasEventCallback(6, 2));
    EXPECT_EQ(u.RegEventCb(6, 3, cb, 1), 0u);
    EXPECT_TRUE(pollex::FireEvent(6, 3, nullptr));
    EXPECT_FALSE(pollex::HasEventCallback(6, 3));
    EXPECT_EQ(fired, 2);
}

} // namespace
