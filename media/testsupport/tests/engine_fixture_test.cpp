// The engine fixture on the copy engine, in virtual time: a user buffer
// copied end to end (ioctl of the channel layer, the channel scheduler,
// the core model working through the SMMU with the process's PASID, the
// completion interrupt, the result ioctl), checked here and by an outside
// tool; DMA faults end tasks as bus errors that write nothing; another
// process's memory is out of reach.
#include <string>

#include "engine_fixture.h"
#include "mtest_copychan.h"
#include "simtest_usermap.h"

#include <sim/user_fixed.h>

namespace {

using mediatest::UserProcess;

class CopyEngineTest : public mediatest::EngineTest {
protected:
    // Submits one task and waits for its result.
    mtest_copy_result run(UserProcess &p, struct file *f, uint64_t src, uint64_t dst, uint32_t len, uint32_t mode = 0,
                          uint32_t pattern = 0)
    {
        mtest_copy_task t{src, dst, len, mode, pattern, 0};
        mtest_copy_result r{};
        EXPECT_EQ(p.ioctl(f, MTEST_COPY_SUBMIT, &t), 0);
        r.task_id = t.task_id;
        r.timeout_ms = 30000;
        EXPECT_EQ(p.ioctl(f, MTEST_COPY_RESULT, &r), 0);
        return r;
    }
};

TEST_F(CopyEngineTest, CopiesAUserBufferEndToEnd)
{
    UserProcess p;
    const uint32_t len = 64 * 1024 + 100;
    uint8_t *src = p.alloc_filled(len, 7);
    uint8_t *dst = p.alloc(len);
    struct file *f = p.open(MTEST_COPY_DEV);
    ASSERT_NE(f, nullptr);
    u32 pasid = 0;
    ASSERT_EQ(p.ioctl(f, MTEST_COPY_PASID, &pasid), 0);
    EXPECT_NE(pasid, 0u);
    mtest_copy_result r = run(p, f, (uint64_t)src, (uint64_t)dst, len);
    EXPECT_EQ(r.state, MTEST_COPY_ST_DONE);
    EXPECT_EQ(r.int_status, HW_COPY_INT_DONE);
    EXPECT_EQ(r.bytes, len);
    EXPECT_EQ(r.reset, 0u);
    ASSERT_EQ(memcmp(src, dst, len), 0);
    hw_engine_state st = hw_engine_get_state(engine_, r.core);
    EXPECT_EQ(st.completions, 1u);
    EXPECT_EQ(st.cycles, HW_COPY_SETUP_CYCLES + (len + 15) / 16);
    EXPECT_GE(st.finished_ns - st.started_ns, (uint64_t)st.cycles * 1000 / clock_mhz_) << "the work's modelled time";
    hw_engine_settle(engine_);
    EXPECT_FALSE(hw_engine_get_state(engine_, r.core).line) << "the scheduler cleared the completion";
    // An outside judge: the two buffers' digests as python computes them.
    if (!mediatest::have_tool("/usr/bin/python3"))
        GTEST_SKIP() << "no /usr/bin/python3";
    std::string a = mediatest::temp_file(src, len), b = mediatest::temp_file(dst, len);
    mediatest::ToolResult t = mediatest::run_tool(
        {"/usr/bin/python3", "-c",
         "import hashlib,sys\n"
         "d=[hashlib.sha256(open(n,'rb').read()).hexdigest() for n in sys.argv[1:]]\n"
         "print('same' if d[0]==d[1] else 'differ', len(open(sys.argv[2],'rb').read()))",
         a, b});
    unlink(a.c_str());
    unlink(b.c_str());
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, "same " + std::to_string(len) + "\n");
}

// Tasks of two processes queued together: each channel runs one task at
// a time, the two channels run on the two cores at once; results are taken
// in any order, each once; a fill writes the pattern.
TEST_F(CopyEngineTest, QueuedTasksOfTwoProcessesRunOnBothCores)
{
    UserProcess procs[2];
    struct file *files[2];
    constexpr int kTasks = 4;
    const uint32_t len = 8192;
    struct Job {
        uint8_t *src, *dst;
        mtest_copy_task t;
    };
    std::vector<Job> jobs[2];
    for (int p = 0; p < 2; p++) {
        files[p] = procs[p].open(MTEST_COPY_DEV);
        ASSERT_NE(files[p], nullptr);
        for (int i = 0; i < kTasks; i++) {
            Job j;
            j.src = procs[p].alloc_filled(len, (uint8_t)(p * 50 + i * 17));
            j.dst = procs[p].alloc(len);
            j.t = {(uint64_t)j.src, (uint64_t)j.dst, len, i == kTasks - 1 ? 1u : 0u, 0xC3u + (u32)p, 0};
            ASSERT_EQ(procs[p].ioctl(files[p], MTEST_COPY_SUBMIT, &j.t), 0);
            jobs[p].push_back(j);
        }
    }
    std::vector<int> per_core(cores_, 0);
    for (int p = 0; p < 2; p++) {
        for (int i = kTasks - 1; i >= 0; i--) {
            SCOPED_TRACE(std::to_string(p) + "/" + std::to_string(i));
            Job &j = jobs[p][i];
            mtest_copy_result r{};
            r.task_id = j.t.task_id;
            ASSERT_EQ(procs[p].ioctl(files[p], MTEST_COPY_RESULT, &r), 0);
            ASSERT_EQ(r.state, MTEST_COPY_ST_DONE);
            ASSERT_LT(r.core, cores_);
            per_core[r.core]++;
            if (i == kTasks - 1) {
                EXPECT_EQ(std::vector<uint8_t>(j.dst, j.dst + len), std::vector<uint8_t>(len, (uint8_t)(0xC3 + p)));
            } else {
                EXPECT_EQ(memcmp(j.src, j.dst, len), 0);
            }
        }
    }
    for (unsigned c = 0; c < cores_; c++)
        EXPECT_GT(per_core[c], 0) << "core " << c;
    mtest_copy_result gone{};
    gone.task_id = jobs[0][0].t.task_id;
    EXPECT_EQ(procs[0].ioctl(files[0], MTEST_COPY_RESULT, &gone), -ENOENT) << "a result is taken once";
}

// A destination the process does not map, a source that is another
// process's memory, a page mapped read-only, and an injected DMA fault: each task ends as a bus
// error with an SMMU fault line (the injected one without: the core
// faults by itself), writes nothing, and the next task runs. A write that
// runs from a writable page into one it may not write moves nothing at all.
TEST_F(CopyEngineTest, DmaFaultsEndTasksAsBusErrors)
{
    UserProcess a, b("other_user");
    uint8_t *theirs = b.alloc_filled(4096, 99);
    uint8_t *src = a.alloc_filled(4096, 5);
    uint8_t *dst = a.alloc(4096);
    struct file *f = a.open(MTEST_COPY_DEV);
    ASSERT_NE(f, nullptr);
    // A page a driver mapped into the process read-only.
    load("simtest_usermap");
    struct file *um = a.open("/dev/simtest_usermap");
    ASSERT_NE(um, nullptr);
    int err = 0;
    void *ro = sim_mmap_user(um, 4096, SIMTEST_UMAP_VUSER, SIM_PROT_READ, &err);
    ASSERT_NE(ro, nullptr) << err;
    struct Case {
        const char *what;
        uint64_t src, dst;
        bool inject;
        bool smmu_fault;
    } cases[] = {
        {"unmapped destination", (uint64_t)src, 0x7F0000000000ULL, false, true},
        {"another process's memory", (uint64_t)theirs, (uint64_t)dst, false, true},
        {"read-only destination", (uint64_t)src, (uint64_t)ro, false, true},
        {"injected DMA fault", (uint64_t)src, (uint64_t)dst, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t faults = sim_iommu_faults().size();
        if (c.inject)
            for (unsigned i = 0; i < cores_; i++)
                hw_engine_inject(engine_, i, HW_ENGINE_FAULT_DMA);
        mtest_copy_result r = run(a, f, c.src, c.dst, 4096);
        EXPECT_EQ(r.state, MTEST_COPY_ST_ERROR);
        EXPECT_EQ(r.int_status, HW_COPY_INT_BUS);
        EXPECT_EQ(r.err_code, HW_COPY_ERR_BUS);
        EXPECT_EQ(r.bytes, 0u);
        EXPECT_EQ(sim_iommu_faults().size() > faults, c.smmu_fault);
        if (c.smmu_fault) {
            EXPECT_NE(sim_iommu_faults().back().find("IOMMU fault:"), std::string::npos);
        }
        EXPECT_EQ(std::vector<uint8_t>(dst, dst + 4096), std::vector<uint8_t>(4096, 0)) << "nothing written";
        EXPECT_EQ(std::vector<uint8_t>(SIM_EXPORT(simtest_usermap_vuser)(), SIM_EXPORT(simtest_usermap_vuser)() + 4096),
                  std::vector<uint8_t>(4096, 0x70))
            << "nor into the read-only page";
        if (c.inject)
            for (unsigned i = 0; i < cores_; i++)
                hw_engine_inject(engine_, i, HW_ENGINE_FAULT_NONE);
    }
    // Writes that start in a mapped page and run into one that is unmapped
    // or read-only: the first page stays as it was, nothing lands beyond.
    const unsigned long kEdge = 0x5A0000000000UL;
    auto *pages = static_cast<uint8_t *>(aligned_alloc(4096, 2 * 4096));
    memset(pages, 0xEE, 2 * 4096);
    a.enter();
    ASSERT_EQ(sim_user_map_fixed(kEdge, pages, 4096), 0);
    struct Straddle {
        const char *what;
        uint32_t off, len;
        bool second_read_only;
    } straddles[] = {
        {"256 B at 3968 into an unmapped page", 3968, 256, false},
        {"6144 B at 2048 into an unmapped page", 2048, 6144, false},
        {"256 B at 3968 into a read-only page", 3968, 256, true},
        {"6144 B at 2048 into a read-only page", 2048, 6144, true},
    };
    uint8_t *big = a.alloc_filled(8192, 3);
    for (const Straddle &c : straddles) {
        SCOPED_TRACE(c.what);
        a.enter();
        if (c.second_read_only) {
            ASSERT_EQ(sim_user_map_fixed(kEdge + 4096, pages + 4096, 4096, false), 0);
        }
        size_t faults = sim_iommu_faults().size();
        mtest_copy_result r = run(a, f, (uint64_t)big, kEdge + c.off, c.len);
        EXPECT_EQ(r.state, MTEST_COPY_ST_ERROR);
        EXPECT_EQ(r.int_status, HW_COPY_INT_BUS);
        EXPECT_EQ(r.bytes, 0u);
        ASSERT_GT(sim_iommu_faults().size(), faults);
        EXPECT_NE(sim_iommu_faults().back().find("IOMMU fault:"), std::string::npos);
        EXPECT_EQ(std::vector<uint8_t>(pages, pages + 2 * 4096), std::vector<uint8_t>(2 * 4096, 0xEE))
            << "nothing written, in either page";
        a.enter();
        if (c.second_read_only) {
            ASSERT_EQ(sim_user_unmap_fixed(kEdge + 4096), 0);
        }
    }
    a.enter();
    EXPECT_EQ(sim_user_unmap_fixed(kEdge), 0);
    free(pages);
    mtest_copy_result ok = run(a, f, (uint64_t)src, (uint64_t)dst, 4096);
    EXPECT_EQ(ok.state, MTEST_COPY_ST_DONE);
    EXPECT_EQ(memcmp(src, dst, 4096), 0);
    // The read-only page is a source like any other.
    mtest_copy_result from_ro = run(a, f, (uint64_t)ro, (uint64_t)dst, 4096);
    EXPECT_EQ(from_ro.state, MTEST_COPY_ST_DONE);
    EXPECT_EQ(std::vector<uint8_t>(dst, dst + 4096), std::vector<uint8_t>(4096, 0x70));
    a.enter();
    EXPECT_EQ(sim_munmap(ro, 4096), 0);
    a.close(um);
}

// Requests the channel layer refuses never reach the engine.
TEST_F(CopyEngineTest, BadRequestsAreRefused)
{
    UserProcess p;
    struct file *f = p.open(MTEST_COPY_DEV);
    ASSERT_NE(f, nullptr);
    mtest_copy_task zero{0x1000, 0x2000, 0, 0, 0, 0};
    mtest_copy_task mode{0x1000, 0x2000, 16, 7, 0, 0};
    EXPECT_EQ(p.ioctl(f, MTEST_COPY_SUBMIT, &zero), -EINVAL);
    EXPECT_EQ(p.ioctl(f, MTEST_COPY_SUBMIT, &mode), -EINVAL);
    mtest_copy_result none{};
    none.task_id = 12345;
    EXPECT_EQ(p.ioctl(f, MTEST_COPY_RESULT, &none), -ENOENT);
    for (unsigned i = 0; i < cores_; i++)
        EXPECT_EQ(hw_engine_get_state(engine_, i).starts, 0u);
}

}  // namespace
