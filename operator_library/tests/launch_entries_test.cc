// The context-interface entries as the scheduler drives them: the test copy
// of the library loaded with dlopen, registered kernels found by type, both
// entries, the caches of sessions and streams, asynchronous completion and
// the shapes written back. Runs with TORVEL_ROOT holding the sharder library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "aicpu_sched/control.h"
#include "pollex/control.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

namespace aicpu {
// The notify record as the scheduler reads it (40 bytes, natural alignment).
struct AsyncNotifyRecordView {
    uint8_t waitType;
    uint32_t waitId;
    uint64_t taskId;
    uint32_t streamId;
    uint32_t status;
};
} // namespace aicpu

namespace {

using tolvane_testing::ExtInfoBuilder;
using tolvane_testing::LaunchBlock;
using tolvane_testing::LogCapture;
using tolvane_testing::NodeDefWire;

using RunFn = uint32_t (*)(void *);
using RunBlockFn = uint32_t (*)(void *, aicpu::BlkDimInfo *);

struct Lib {
    void *handle = nullptr;
    RunFn run = nullptr;
    RunBlockFn runBlock = nullptr;
};

const Lib &GetLib()
{
    static Lib lib = [] {
        Lib l;
        l.handle = dlopen(TOLVANE_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (l.handle == nullptr) {
            ADD_FAILURE() << dlerror();
            return l;
        }
        l.run = reinterpret_cast<RunFn>(dlsym(l.handle, "RunCpuKernel"));
        l.runBlock = reinterpret_cast<RunBlockFn>(dlsym(l.handle, "RunCpuKernelWithBlock"));
        return l;
    }();
    return lib;
}

constexpr uint32_t kFailed = 0xFFFFFFFFu;
constexpr int32_t kInt32 = 3;

// One launch of ProbeSync/ProbeAsync over n int32 values.
struct Launch {
    std::vector<int32_t> in;
    std::vector<int32_t> out;
    LaunchBlock block;
    ExtInfoBuilder ext;

    Launch(const std::string &op, int n, std::function<void(NodeDefWire &)> attrs = {},
           std::function<void(ExtInfoBuilder &)> extra = {})
        : in(static_cast<size_t>(n)), out(static_cast<size_t>(n), -1)
    {
        for (int i = 0; i < n; ++i) {
            in[static_cast<size_t>(i)] = i * 10;
        }
        NodeDefWire nd;
        nd.Op(op).Input(kInt32, {n}).Output(kInt32, {n});
        if (attrs) {
            attrs(nd);
        }
        if (extra) {
            extra(ext);
        }
        block.AddIoAddr(in.data()).AddIoAddr(out.data()).NodeDef(nd.str()).Ext(ext);
    }
    void *Param() { return block.Build(); }
    bool Done(int add = 1) const
    {
        for (size_t i = 0; i < in.size(); ++i) {
            if (out[i] != in[i] + add) {
                return false;
            }
        }
        return true;
    }
};

std::function<void(ExtInfoBuilder &)> Session(uint64_t sessionId, uint64_t kernelId, uint8_t flag)
{
    return [=](ExtInfoBuilder &e) { e.Add(5, tolvane_testing::SessionInfoRecord(sessionId, kernelId, flag)); };
}

struct EntryCase {
    const char *name;
    std::function<std::unique_ptr<Launch>()> make;
    uint32_t viaRun;    // status through RunCpuKernel
    uint32_t viaBlock;  // status through RunCpuKernelWithBlock (block 0 of 1)
    bool computed;
};

const std::vector<EntryCase> &EntryCases()
{
    static const std::vector<EntryCase> cases = {
        {"SyncOneLaunch", [] { return std::make_unique<Launch>("ProbeSync", 8); }, 0, 0, true},
        {"SyncInSession", [] { return std::make_unique<Launch>("ProbeSync", 8, nullptr, Session(1001, 11, 1)); }, 0, 0,
         true},
        {"SyncOnStream", [] { return std::make_unique<Launch>("ProbeSync", 8, nullptr, Session(1002, 12, 0)); }, 0, 0,
         true},
        {"Kernel502PassesOnlyThroughRunCpuKernel",
         [] { return std::make_unique<Launch>("ProbeSync", 4, [](NodeDefWire &n) { n.AttrInt("ret", 502); }); }, 502,
         kFailed, true},
        {"Kernel201IsAFailureWhenSynchronous",
         [] { return std::make_unique<Launch>("ProbeSync", 4, [](NodeDefWire &n) { n.AttrInt("ret", 201); }); },
         kFailed, kFailed, true},
        {"KernelFailure",
         [] { return std::make_unique<Launch>("ProbeSync", 4, [](NodeDefWire &n) { n.AttrInt("ret", 7); }); }, kFailed,
         kFailed, true},
        {"UnregisteredType", [] { return std::make_unique<Launch>("NoSuchKernel", 4); }, kFailed, kFailed, false},
        {"AsyncStart201",
         [] {
             return std::make_unique<Launch>("ProbeAsync", 4, [](NodeDefWire &n) { n.AttrInt("start", 201); },
                                             [](ExtInfoBuilder &e) { e.Add(8, tolvane_testing::AsyncWaitRecord(1, 3)); });
         },
         201, kFailed, false},
        {"AsyncStartFailure",
         [] {
             return std::make_unique<Launch>("ProbeAsync", 4, [](NodeDefWire &n) { n.AttrInt("start", 9); },
                                             [](ExtInfoBuilder &e) { e.Add(8, tolvane_testing::AsyncWaitRecord(3, 3)); });
         },
         kFailed, kFailed, false},
        {"AsyncKernelRunBlockingWithoutWaitInfo", [] { return std::make_unique<Launch>("ProbeAsync", 6); }, 0, 0,
         true},
        {"SessionRecordOf16BytesFails",
         [] {
             return std::make_unique<Launch>("ProbeSync", 4, nullptr, [](ExtInfoBuilder &e) {
                 e.Add(5, tolvane_testing::SessionInfoRecord(1, 1, 1).substr(0, 16));
             });
         },
         1, 1, false},
    };
    return cases;
}

class Entries : public ::testing::TestWithParam<size_t> {};

TEST_P(Entries, StatusAndOutput)
{
    const Lib &lib = GetLib();
    ASSERT_NE(lib.run, nullptr);
    ASSERT_NE(lib.runBlock, nullptr);
    const EntryCase &c = EntryCases()[GetParam()];
    {
        auto l = c.make();
        LogCapture cap(3);
        EXPECT_EQ(lib.run(l->Param()), c.viaRun) << cap.Dump();
        EXPECT_EQ(l->Done(), c.computed);
    }
    {
        auto l = c.make();
        aicpu::BlkDimInfo blk{1, 0};
        LogCapture cap(3);
        EXPECT_EQ(lib.runBlock(l->Param(), &blk), c.viaBlock) << cap.Dump();
        EXPECT_EQ(l->Done(), c.computed);
    }
}

INSTANTIATE_TEST_SUITE_P(Launches, Entries, ::testing::Range<size_t>(0, EntryCases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return std::string(EntryCases()[info.param].name);
                         });

TEST(EntryChecks, NullAndShortBlocks)
{
    const Lib &lib = GetLib();
    LogCapture cap;
    EXPECT_EQ(lib.run(nullptr), 1u);
    Launch l("ProbeSync", 2);
    EXPECT_EQ(lib.runBlock(l.Param(), nullptr), 1u);
    EXPECT_TRUE(cap.Has("Param is null.", 3));
    l.block.Length(19);
    EXPECT_EQ(lib.run(l.Param()), 1u);
    EXPECT_TRUE(cap.Has("Param length[19] can't be less than AicpuParamHead length[20]", 3));
}

TEST(EntryChecks, UnparsableDescriptionHasNoContext)
{
    const Lib &lib = GetLib();
    std::vector<int32_t> buf(2);
    LaunchBlock b;
    b.AddIoAddr(buf.data()).NodeDef("\xff");
    LogCapture cap;
    EXPECT_EQ(lib.run(b.Build()), 2u);
    EXPECT_TRUE(cap.Has("Get cpu kernel context from buff failed.", 3));
}

TEST(EntryChecks, IoAddressCountMustMatchTheTensors)
{
    const Lib &lib = GetLib();
    Launch l("ProbeSync", 2);
    l.block.IoAddrs({reinterpret_cast<uint64_t>(l.in.data())});
    LogCapture cap;
    EXPECT_EQ(lib.run(l.Param()), kFailed);
    EXPECT_TRUE(cap.Has("Addr number[1] is not equal to the sum of inputs[1] and output[1].", 3));
}

TEST(WriteBack, UnknownShapeOutputRecordGetsTheKernelsShape)
{
    const Lib &lib = GetLib();
    Launch l("ProbeSync", 5, [](NodeDefWire &n) { n.AttrInt("out_rank", 1); },
             [](ExtInfoBuilder &e) {
                 e.Add(0, tolvane_testing::U32Record(0))
                     .Add(1, tolvane_testing::ShapeAndTypeRecord({5}))
                     .Add(2, tolvane_testing::ShapeAndTypeRecord({5, 1}));
             });
    ASSERT_EQ(lib.run(l.Param()), 0u);
    EXPECT_TRUE(l.Done());
    // Entries: type 0 (12 bytes), type 1 (8 + 68), then type 2's record: the
    // rank went from 2 to 1, so the end marker follows the one dimension.
    EXPECT_EQ(l.block.DimsAt(12 + 76 + 8), (std::vector<int64_t>{5}));
}

TEST(Cache, AHitZeroesThisLaunchsWorkspace)
{
    const Lib &lib = GetLib();
    std::vector<uint8_t> first(32, 0xAB), second(48, 0xCD);
    for (auto *ws : {&first, &second}) {
        Launch l("ProbeSync", 3, nullptr, [ws](ExtInfoBuilder &e) {
            e.Add(5, tolvane_testing::SessionInfoRecord(77, 500, 1))
                .Add(11, tolvane_testing::WorkspaceInfoRecord(ws->size(), reinterpret_cast<uint64_t>(ws->data())));
        });
        LogCapture cap(1);
        ASSERT_EQ(lib.run(l.Param()), 0u) << cap.Dump();
        EXPECT_TRUE(l.Done());
        if (ws == &second) {
            EXPECT_TRUE(cap.Has("Get kernel from cache success.")) << cap.Dump();
        }
    }
    for (uint8_t b : second) {
        ASSERT_EQ(b, 0) << "the hit must use this launch's workspace";
    }
}

TEST(Cache, BlockSlicesAndRefusedBlockInfo)
{
    const Lib &lib = GetLib();
    std::vector<uint8_t> ws(10, 0xEE);
    for (uint32_t block : {0u, 3u}) {
        Launch l("ProbeSync", 2, nullptr, [&ws](ExtInfoBuilder &e) {
            e.Add(11, tolvane_testing::WorkspaceInfoRecord(ws.size(), reinterpret_cast<uint64_t>(ws.data())));
        });
        aicpu::BlkDimInfo blk{4, block};
        ASSERT_EQ(lib.runBlock(l.Param(), &blk), 0u);
    }
    // Block 0 got bytes 0..1, block 3 bytes 6..9; the middle is untouched.
    EXPECT_EQ(ws, (std::vector<uint8_t>{0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0, 0, 0, 0}));
    for (aicpu::BlkDimInfo bad : {aicpu::BlkDimInfo{0, 0}, aicpu::BlkDimInfo{4, 4}}) {
        Launch l("ProbeSync", 2, nullptr, [&ws](ExtInfoBuilder &e) {
            e.Add(11, tolvane_testing::WorkspaceInfoRecord(ws.size(), reinterpret_cast<uint64_t>(ws.data())));
        });
        LogCapture cap;
        EXPECT_EQ(lib.runBlock(l.Param(), &bad), 2u);
        EXPECT_TRUE(cap.Has("Invalid block info with workspace", 3)) << cap.Dump();
    }
}

aicpu::AsyncNotifyRecordView NotifyAt(size_t index);

TEST(Async, CompletesOnAnotherThreadAndNotifies)
{
    const Lib &lib = GetLib();
    aicpu_sched::ResetThread();
    aicpu_sched::SetTaskAndStreamId(0x5566778899ull, 4);
    const size_t before = pollex::NotifyRecords().size();
    Launch l("ProbeAsync", 16, nullptr, [](ExtInfoBuilder &e) {
        e.Add(5, tolvane_testing::SessionInfoRecord(1009, 1, 1)).Add(8, tolvane_testing::AsyncWaitRecord(1, 42));
    });
    ASSERT_EQ(lib.run(l.Param()), 0u);
    ASSERT_TRUE(pollex::WaitNotifyCount(before + 1, 5000));
    auto rec = NotifyAt(before);
    EXPECT_EQ(rec.status, 0u);
    EXPECT_EQ(rec.waitType, 1);
    EXPECT_EQ(rec.waitId, 42u);
    EXPECT_EQ(rec.taskId, 0x5566778899ull);
    EXPECT_EQ(rec.streamId, 4u);
    EXPECT_TRUE(l.Done());
    auto kv = aicpu_sched::ThreadLocalCtx();
    EXPECT_EQ(kv["opname"], "ProbeAsync");
    EXPECT_EQ(kv["waitId"], "42");
    aicpu_sched::ResetThread();
}

TEST(Concurrency, EightThreadsAcrossSessionsAndStreams)
{
    const Lib &lib = GetLib();
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    const size_t before = pollex::NotifyRecords().size();
    std::atomic<int> badStatus{0};
    std::atomic<int> badOutput{0};
    std::atomic<int> asyncLaunches{0};
    std::vector<std::vector<std::unique_ptr<Launch>>> pending(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            aicpu_sched::SetTaskAndStreamId(static_cast<uint64_t>(t), static_cast<uint32_t>(t % 3));
            for (int i = 0; i < kRounds; ++i) {
                // One kernel id stands for one description: the size follows it.
                const uint64_t kernelId = static_cast<uint64_t>(i % 5);
                const int n = 8 + static_cast<int>(kernelId);
                const int kind = i % 4;
                std::unique_ptr<Launch> l;
                uint32_t st;
                if (kind == 0) {
                    l = std::make_unique<Launch>("ProbeSync", n, nullptr, Session(t % 3, kernelId, 1));
                    st = lib.run(l->Param());
                } else if (kind == 1) {
                    l = std::make_unique<Launch>("ProbeSync", n, nullptr, Session(0, kernelId, 0));
                    st = lib.run(l->Param());
                } else if (kind == 2) {
                    l = std::make_unique<Launch>("ProbeSync", n, nullptr, Session(t % 2, kernelId + 10, 1));
                    aicpu::BlkDimInfo blk{1, 0};
                    st = lib.runBlock(l->Param(), &blk);
                } else {
                    l = std::make_unique<Launch>("ProbeAsync", n, nullptr, [&](ExtInfoBuilder &e) {
                        e.Add(5, tolvane_testing::SessionInfoRecord(t % 3, kernelId + 20, 1))
                            .Add(8, tolvane_testing::AsyncWaitRecord(1, static_cast<uint32_t>(t)));
                    });
                    st = lib.run(l->Param());
                    asyncLaunches++;
                }
                if (st != 0) {
                    badStatus++;
                }
                if (kind != 3 && !l->Done()) {
                    badOutput++;
                }
                pending[static_cast<size_t>(t)].push_back(std::move(l));
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(badStatus.load(), 0);
    EXPECT_EQ(badOutput.load(), 0);
    ASSERT_TRUE(pollex::WaitNotifyCount(before + static_cast<size_t>(asyncLaunches.load()), 10000));
    for (auto &list : pending) {
        for (auto &l : list) {
            EXPECT_TRUE(l->Done());
        }
    }
}

TEST(SessionCaches, TheOldestCreatedIsEvictedBeyond257)
{
    const Lib &lib = GetLib();
    LogCapture cap(0);
    for (uint64_t id = 5000; id < 5300; ++id) {
        Launch l("ProbeSync", 1, nullptr, Session(id, 1, 1));
        ASSERT_EQ(lib.run(l.Param()), 0u);
    }
    EXPECT_TRUE(cap.Has("Session cache full, del id:5000.", 0)) << "oldest of this run";
    EXPECT_FALSE(cap.Has("Session cache full, del id:5299.", 0));
    EXPECT_FALSE(cap.Has("Session cache full, del id:5043.", 0)) << "257 newest are kept";
    // The same number as a stream id is another cache.
    Launch s("ProbeSync", 1, nullptr, Session(5299, 7777, 0));
    EXPECT_EQ(lib.run(s.Param()), 0u);
}

TEST(Unload, TheLibraryClosesCleanly)
{
    const Lib &lib = GetLib();
    ASSERT_NE(lib.handle, nullptr);
    // The probe joins its completion threads as it is unloaded.
    EXPECT_EQ(dlclose(lib.handle), 0);
}

aicpu::AsyncNotifyRecordView NotifyAt(size_t index)
{
    aicpu::AsyncNotifyRecordView v{};
    auto recs = pollex::NotifyRecords();
    if (index < recs.size() && recs[index].size() == 40) {
        const char *p = recs[index].data();
        std::memcpy(&v.waitType, p, 1);
        std::memcpy(&v.waitId, p + 4, 4);
        std::memcpy(&v.taskId, p + 8, 8);
        std::memcpy(&v.streamId, p + 16, 4);
        std::memcpy(&v.status, p + 20, 4);
    } else {
        ADD_FAILURE() << "no 40-byte notify record at " << index;
    }
    return v;
}

} // namespace
