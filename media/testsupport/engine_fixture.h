// The end-to-end fixture of the media engines: the media stack with the
// media common module loaded from a device description (one chip, one
// subsystem, its controller, a scheduler and an SMMU on the layer's IOMMU),
// the channel scheduler, an engine model whose cores reach memory through
// that SMMU, and the engine's channel layer. Tests act as user processes:
// they get buffers in their address space, open the layer's device node,
// issue its ioctls with the real records, wait for results (the layer's
// waits move the virtual clock by themselves; real time when `real_time_`
// is set) and judge the output, if they like with an outside tool
// (`run_tool`).
//
// An engine test sets `channel_module_` and its parameters and overrides
// `create_engine()` to build its model at `engine_phys()` with
// `engine_env()`, binding each core's DMA with `bind_smmu_dma` (and its
// accesses in place, for a model that makes them, with
// `bind_smmu_in_place`). Without an
// override the fixture builds the copy engine (<hw/copy_engine.h>) and
// loads its channel layer `mtest_copychan`.
#ifndef MEDIA_TESTSUPPORT_ENGINE_FIXTURE_H
#define MEDIA_TESTSUPPORT_ENGINE_FIXTURE_H

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <hw/copy_engine.h>
#include <hw/engine_model.h>
#include <hw/media_desc.h>

#include "media_fixture.h"
#include "mtest_sysdeps.h"
#include "sim_wait.h"

#include <linux/acpi.h>
#include <linux/hrtimer.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/wait.h>

namespace mediatest {

// ---------------------------------------------------------------- model environment
// An engine model's way to the kernel layer: level lines through the
// layer's interrupt lines, waits on a layer wait queue (so the virtual
// clock moves to the model's next deadline when everything else waits),
// the layer's clock, and the model's thread holding the clock while it
// runs.
//
// Each model sleeps on a queue of its own, so that what one model does
// wakes its own threads and settles, not those of every model in the
// process: engine_env() hands out the queues of a fixed ring in turn (two
// models share one only once more models have been made than the ring
// holds; every waiter looks at its own condition again, so sharing costs
// wake-ups, never a missed one). Every wake of a model's queue also wakes
// engine_wq(), on which only wait_engine's callers sleep: they wait for
// any model's event. A core's idle task thread sleeps on a queue of a
// second ring, picked by the thread's key (wait_for / wake_for), so that
// it wakes for its own core's tasks only.
inline wait_queue_head_t &engine_wq()
{
    // Set up once, by whichever thread comes first.
    struct holder {
        wait_queue_head_t wq;
        holder() { init_waitqueue_head(&wq); }
    };
    static holder h;
    return h.wq;
}
template <unsigned N> struct engine_wq_ring {
    wait_queue_head_t wq[N];
    std::atomic<unsigned> next{0};
    engine_wq_ring()
    {
        for (wait_queue_head_t &q : wq)
            init_waitqueue_head(&q);
    }
};
inline wait_queue_head_t *next_model_wq()
{
    static engine_wq_ring<64> r;
    return &r.wq[r.next.fetch_add(1, std::memory_order_relaxed) % 64];
}
inline wait_queue_head_t *keyed_wq(const void *key)
{
    static engine_wq_ring<256> r;
    uintptr_t k = (uintptr_t)key;
    return &r.wq[(k ^ (k >> 8) ^ (k >> 16)) % 256];
}
// A wait on `wq` to the nanosecond when timed: a completion is raised at
// its due time, in real time too, not on the next tick.
inline void engine_wait_on(wait_queue_head_t *wq, bool (*pred)(void *), void *arg, uint64_t timeout_ns)
{
    if (timeout_ns)
        (void)wait_event_hrtimeout(*wq, pred(arg), (ktime_t)timeout_ns);
    else
        wait_event(*wq, pred(arg));
}
inline hw_engine_env engine_env()
{
    hw_engine_env env{};
    env.ctx = next_model_wq();
    env.set_line = [](void *, unsigned line, bool on) { return sim_irq_set_line(line, on); };
    env.wait = [](void *ctx, bool (*pred)(void *), void *arg, uint64_t timeout_ns) {
        engine_wait_on(static_cast<wait_queue_head_t *>(ctx), pred, arg, timeout_ns);
    };
    env.wake = [](void *ctx) {
        wake_up_all(static_cast<wait_queue_head_t *>(ctx));
        wake_up_all(&engine_wq());
    };
    env.wait_for = [](void *, const void *key, bool (*pred)(void *), void *arg, uint64_t timeout_ns) {
        engine_wait_on(keyed_wq(key), pred, arg, timeout_ns);
    };
    env.wake_for = [](void *, const void *key) { wake_up_all(keyed_wq(key)); };
    env.now_ns = [](void *) { return (uint64_t)ktime_get_ns(); };
    env.thread_enter = [](void *) { sim_time_hold(true); };
    env.thread_exit = [](void *) { sim_time_hold(false); };
    env.virtual_clock = [](void *) { return sim_time_get_mode() == SIM_TIME_VIRTUAL; };
    return env;
}

// Waits until pred holds, looking again whenever the engine models wake
// their queue: after a body ends, after a register access they act on, and
// after they drive a line, so a task's end that raises its core's line
// (its interrupt enabled) is seen at once, with no polling. A task that
// ends with its line masked wakes nobody: wait for it with
// simtest::wait_until. The result names `what` and the deadline when it
// fails, for ASSERT_TRUE / EXPECT_TRUE.
template <class Pred>
::testing::AssertionResult wait_engine(Pred pred, const char *what,
                                       std::chrono::milliseconds limit = simtest::kWaitLimit)
{
    if (wait_event_timeout(engine_wq(), pred(), msecs_to_jiffies((unsigned)limit.count())) > 0 || pred())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited " << limit.count() << " ms for " << what
                                         << ", which did not happen";
}

// A core's DMA through the layer's SMMU `path` (the IOMMU node the media
// SMMU's stream ids belong to).
struct SmmuPort {
    std::string path;
};
inline int smmu_dma(void *ctx, uint32_t sid, uint32_t ssid, uint64_t addr, void *buf, size_t len, bool write)
{
    return sim_smmu_dma(static_cast<SmmuPort *>(ctx)->path.c_str(), sid, ssid, addr, buf, len, write);
}
// An access made in place behind the same port (a model reading its input
// where it lies, or writing its output as it produces it), and its end:
// the in-place access of an engine core (hw_engine_set_in_place).
inline void *smmu_open(void *ctx, uint32_t sid, uint32_t ssid, uint64_t addr, size_t len, bool write, uint8_t **host)
{
    return sim_smmu_dma_open(static_cast<SmmuPort *>(ctx)->path.c_str(), sid, ssid, addr, len, write, host);
}
inline void smmu_close(void *, void *access) { sim_smmu_dma_close(access); }
// Core `core`'s accesses in place through the SMMU at `port`.
inline void bind_smmu_in_place(hw_engine_model *m, unsigned core, SmmuPort *port)
{
    hw_engine_set_in_place(m, core, smmu_open, smmu_close, port);
}

// ---------------------------------------------------------------- outside tools
struct ToolResult {
    int status = -1;  // exit status; -1 when it could not run
    std::string out;  // standard output
    std::string err;  // standard error
};
// True when an executable named `prog` is on PATH (or is that path).
inline bool have_tool(const std::string &prog)
{
    if (prog.find('/') != std::string::npos)
        return access(prog.c_str(), X_OK) == 0;
    const char *path = getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/" + prog).c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}
// Runs `argv` (no shell) with `input` on its standard input; its output
// and error output are captured.
inline ToolResult run_tool(const std::vector<std::string> &argv, const std::string &input = "")
{
    ToolResult r;
    if (argv.empty())
        return r;
    char in_tmpl[] = "/tmp/mtool_inXXXXXX", out_tmpl[] = "/tmp/mtool_outXXXXXX", err_tmpl[] = "/tmp/mtool_errXXXXXX";
    int in = mkstemp(in_tmpl), out = mkstemp(out_tmpl), err = mkstemp(err_tmpl);
    if (in < 0 || out < 0 || err < 0)
        return r;
    if (!input.empty() && write(in, input.data(), input.size()) != (ssize_t)input.size())
        return r;
    lseek(in, 0, SEEK_SET);
    // The argument vector is built before the fork: the child of a process
    // with other threads may only make async-signal-safe calls until it
    // executes, and an allocation could wait for ever on a lock another
    // thread held at the fork.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid)
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    auto slurp = [](int fd) {
        std::string s;
        char b[4096];
        lseek(fd, 0, SEEK_SET);
        for (ssize_t n; (n = read(fd, b, sizeof(b))) > 0;)
            s.append(b, (size_t)n);
        return s;
    };
    r.out = slurp(out);
    r.err = slurp(err);
    close(in);
    close(out);
    close(err);
    unlink(in_tmpl);
    unlink(out_tmpl);
    unlink(err_tmpl);
    return r;
}
// Writes bytes to a fresh temporary file: its path (removed by the caller).
inline std::string temp_file(const void *data, size_t len, const char *suffix = "")
{
    std::string tmpl = std::string("/tmp/mtool_dataXXXXXX") + suffix;
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemps(name.data(), (int)strlen(suffix));
    if (fd < 0)
        return "";
    bool ok = write(fd, data, len) == (ssize_t)len;
    close(fd);
    return ok ? std::string(name.data()) : "";
}

// Runs the Python program `script` with `input` written to a temporary
// file (ending in `suffix`) as its one argument: its output. A run that
// fails fails the test, with the program's error output.
inline std::string python_on_file(const char *script, const std::string &input, const char *suffix = "")
{
    std::string in = temp_file(input.data(), input.size(), suffix);
    EXPECT_FALSE(in.empty()) << "a temporary file for " << script;
    if (in.empty())
        return "";
    ToolResult r = run_tool({"/usr/bin/python3", script, in});
    unlink(in.c_str());
    EXPECT_EQ(r.status, 0) << script << ": " << r.err;
    return r.out;
}

// ---------------------------------------------------------------- user processes
// A user process: its task, buffers in its address space (page-aligned
// memory of the test mapped as the process's) and a scratch page for the
// ioctl records. Everything it does runs on the thread that `enter`s it.
class UserProcess {
public:
    explicit UserProcess(const char *comm = "engine_user")
    {
        sim_task_desc d;
        d.comm = comm;
        task_ = sim_task_create(d);
    }
    ~UserProcess()
    {
        enter();
        for (struct file *f : files_)
            sim_close(f);
        if (task_) {
            for (void *b : bufs_)
                sim_user_unmap(b);
            sim_set_current(nullptr);
            sim_task_destroy(task_);
        }
        for (void *b : bufs_)
            free(b);
    }
    UserProcess(const UserProcess &) = delete;
    UserProcess &operator=(const UserProcess &) = delete;
    struct task_struct *task() const { return task_; }
    // The calling thread acts as this process from now on.
    void enter() { sim_set_current(task_); }
    // `len` bytes of user memory (page-aligned, zeroed).
    uint8_t *alloc(size_t len)
    {
        size_t size = (len + 4095) & ~(size_t)4095;
        void *p = aligned_alloc(4096, size ? size : 4096);
        memset(p, 0, size ? size : 4096);
        enter();
        sim_user_map(p, size ? size : 4096);
        bufs_.push_back(p);
        return static_cast<uint8_t *>(p);
    }
    uint8_t *alloc_filled(size_t len, uint8_t seed)
    {
        uint8_t *p = alloc(len);
        for (size_t i = 0; i < len; i++)
            p[i] = (uint8_t)(seed + i * 131 + (i >> 9));
        return p;
    }
    // Opens a device node as this process (null and a test failure when
    // it cannot); closed when the process goes, or by `close`.
    struct file *open(const char *path)
    {
        enter();
        int err = 0;
        struct file *f = sim_open(path, O_RDWR, &err);
        EXPECT_NE(f, nullptr) << path << ": " << err;
        if (f)
            files_.push_back(f);
        return f;
    }
    void close(struct file *f)
    {
        for (auto it = files_.begin(); it != files_.end(); ++it)
            if (*it == f) {
                files_.erase(it);
                enter();
                sim_close(f);
                return;
            }
    }
    // An ioctl with the record in the process's memory, copied back.
    template <typename T>
    long ioctl(struct file *f, unsigned int cmd, T *rec)
    {
        static_assert(sizeof(T) <= 4096, "record too large");
        if (!scratch_)
            scratch_ = alloc(4096);
        enter();
        memcpy(scratch_, rec, sizeof(T));
        long r = sim_ioctl(f, cmd, (unsigned long)scratch_);
        memcpy(rec, scratch_, sizeof(T));
        return r;
    }

private:
    struct task_struct *task_ = nullptr;
    std::vector<void *> bufs_;
    std::vector<struct file *> files_;
    uint8_t *scratch_ = nullptr;
};

// A thread of process `p` running `fn` as that process; joined and its
// task destroyed at the end of the scope.
class ProcThread {
public:
    template <typename F>
    ProcThread(UserProcess &p, const char *comm, F fn)
    {
        sim_task_desc d;
        d.comm = comm;
        d.tgid = p.task()->tgid;
        task_ = sim_task_create(d);
        t_ = std::thread([this, fn] {
            sim_set_current(task_);
            fn();
        });
    }
    ~ProcThread()
    {
        t_.join();
        sim_task_destroy(task_);
    }
    ProcThread(const ProcThread &) = delete;
    ProcThread &operator=(const ProcThread &) = delete;

private:
    struct task_struct *task_ = nullptr;
    std::thread t_;
};

// ---------------------------------------------------------------- fixture
class EngineTest : public MediaTest {
protected:
    static constexpr uint32_t kSid = 0x10;     // the media SMMU's stream id
    static constexpr unsigned kIrqBase = 600;  // core i's line: kIrqBase + i

    EngineTest()
    {
        load_on_setup_ = false;
        // The CPU information the system module reads and what the media
        // common module's fault handling binds to at its load.
        pre_modules_ = {"mtest_sysdeps", "dfm", "dfm_hwirq", "umbrast"};
    }
    void SetUp() override
    {
        MediaTest::SetUp();
        if (real_time_)
            sim_time_set_mode(SIM_TIME_REAL);
        sim_set_online_cpus(8);
        acpi_disabled = 1;  // the description is a device tree
        desc_ = std::make_unique<hw_media_desc>();
        hw_media_desc &d = *desc_;
        d.iommu();
        d.media(chips_, media_props_);
        d.chip(0);
        d.subsys(0, 0);
        subctl_ = d.subctl(0, 0);
        sche_phys_ = d.sche(0, 0, 0);
        d.smmu(0, 0, 0, kSid);
        describe(d);
        if (HasFatalFailure())
            return;
        load_stack();
        if (HasFatalFailure())
            return;
        for (u32 c = 0; c < chips_; c++)
            SIM_EXPORT(mtest_devinfo_set)(c, 4, 0, 1, 4, 0xF0);
        auto set_num = media_slot(QM_ID_SYS, 63, static_cast<int (*)(u32)>(nullptr));
        if (set_num)
            set_num(chips_);
        ASSERT_EQ(sim_of_load_string(d.text().c_str()), 0);
        load("kaspind");
        load("zelbrin");
        if (HasFatalFailure())
            return;
        smmu_.path = "/iommu";
        create_engine();
        if (HasFatalFailure() || channel_module_.empty())
            return;
        load(channel_module_.c_str(), channel_params());
    }
    void TearDown() override
    {
        // The channel layer goes before the model its registers live in.
        unload_stack();
        hw_engine_destroy(engine_);
        engine_ = nullptr;
        desc_.reset();
        acpi_disabled = 0;
        MediaTest::TearDown();
    }
    // Loads a module for the rest of the test; a failed load shows the
    // kernel log.
    void load(const char *m, const std::string &params = "")
    {
        int r = sim_module_load(m, params.c_str());
        if (r != 0) {
            std::string log;
            for (const sim_log_line &l : sim_printk_lines())
                log += l.text + "\n";
            FAIL() << "loading " << m << ": " << r << "\n" << log;
        }
        loaded_.push_back(m);
    }
    uint64_t engine_phys() const { return 0x7C000000ULL; }
    // The channel layer's load parameters.
    virtual std::string channel_params()
    {
        char p[160];
        snprintf(p, sizeof(p), "regs=%llu cores=%u irq=%u clock_mhz=%u", (unsigned long long)engine_phys(), cores_,
                 kIrqBase, clock_mhz_);
        return p;
    }
    // Adds an engine's nodes to the description (and may build the model
    // whose windows they name) before anything loads.
    virtual void describe(hw_media_desc &) {}
    // Builds the engine model; the copy engine unless overridden.
    virtual void create_engine()
    {
        std::vector<hw_engine_core_desc> cd(cores_);
        for (unsigned i = 0; i < cores_; i++)
            cd[i] = {kIrqBase + i, 0, clock_mhz_};
        engine_ = hw_copy_create("copy", engine_phys(), cores_, 0, cd.data(), engine_env());
        ASSERT_NE(engine_, nullptr);
        for (unsigned i = 0; i < cores_; i++)
            bind_smmu_dma(engine_, i);
    }
    // Core `core`'s DMA goes through the media SMMU with its stream id;
    // the substream id is the task's.
    void bind_smmu_dma(hw_engine_model *m, unsigned core) { hw_engine_set_dma(m, core, smmu_dma, &smmu_, kSid); }
    // Its accesses in place through the same SMMU (as the bus lets a core
    // read and write memory where it lies).
    void bind_smmu_in_place(hw_engine_model *m, unsigned core) { mediatest::bind_smmu_in_place(m, core, &smmu_); }

    bool real_time_ = false;
    std::vector<std::string> media_props_;       // further properties of the media node
    unsigned chips_ = 1;                        // media devices described
    struct hw_media_subctrl *subctl_ = nullptr;  // chip 0's subsystem controller
    uint64_t sche_phys_ = 0;                     // chip 0's scheduler window
    unsigned cores_ = 2;
    uint32_t clock_mhz_ = 100;
    std::string channel_module_ = "mtest_copychan";
    std::unique_ptr<hw_media_desc> desc_;
    hw_engine_model *engine_ = nullptr;
    SmmuPort smmu_;
};

}  // namespace mediatest

#endif
