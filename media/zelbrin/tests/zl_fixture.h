// What the channel scheduler's tests share: the media stack with the
// scheduler loaded over it, a test engine driver that registers core sets
// over the engine core model with the thirteen core operations, and a test
// channel layer whose callbacks each test scripts. Every owner callback and
// core operation checks that it runs with interrupts off (the context lock
// is interrupt-saving) and counts the calls that do not.
#ifndef MEDIA_ZELBRIN_TESTS_ZL_FIXTURE_H
#define MEDIA_ZELBRIN_TESTS_ZL_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <array>
#include <semaphore>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <hw/engine_core.h>

#include "engine_fixture.h"
#include "media_fixture.h"

#include <linux/cpumask.h>
#include <linux/io.h>
#include <linux/ktime.h>
#include <linux/preempt.h>
#include <linux/wait.h>
#include "mtest_bbox.h"
#include "mtest_sysdeps.h"
#include "ulvaris.h"
#include "zelbrin.h"

namespace zltest {

// ---------------------------------------------------------------- call checks
inline std::atomic<int> g_unlocked_calls{0};  // owner calls made with interrupts on
// Raised by add_engine around its enable calls, so core operations made there with interrupts on
// are not counted.
inline std::atomic<bool> g_allow_unlocked{false};
// Tests the interrupt state, not the lock itself. A violation is counted here and fails the test
// later, when TearDown expects zero, because a callback has no good way to stop the test.
inline void check_locked()
{
    if (!g_allow_unlocked && !irqs_disabled())
        g_unlocked_calls++;
}

inline std::mutex &log_lock()
{
    static std::mutex m;
    return m;
}
// Returns the bare vector without locking it; callers hold log_lock() for as long as they use the
// reference.
inline std::vector<std::string> &event_log()
{
    static std::vector<std::string> v;
    return v;
}
inline void log_event(const std::string &s)
{
    std::lock_guard<std::mutex> g(log_lock());
    event_log().push_back(s);
}
// Events starting with `prefix`, in order, joined by spaces.
inline std::string events(const std::string &prefix = "")
{
    std::lock_guard<std::mutex> g(log_lock());
    std::string out;
    // An empty prefix matches every event. With "run:" the log "run:1@0 int:1 run:2@0" comes back
    // as "run:1@0 run:2@0".
    for (const std::string &e : event_log())
        if (e.compare(0, prefix.size(), prefix) == 0)
            out += (out.empty() ? "" : " ") + e;
    return out;
}
inline void clear_events()
{
    std::lock_guard<std::mutex> g(log_lock());
    event_log().clear();
}

// ---------------------------------------------------------------- model environment
// The engine fixture's: level lines, layer waits, the layer's clock.
inline hw_ecore_env model_env() { return mediatest::engine_env(); }

// ---------------------------------------------------------------- test engine driver
constexpr int kMaxEngines = 12;
constexpr uint64_t kTaskNs = 1000000;  // 1 ms per task unless a channel sets cycles

struct Engine;
// The core operations receive a core id but no context pointer, so they find their engine through
// this table. An entry must be set before the scheduler can call that engine's operations.
inline Engine *g_eng[kMaxEngines];

struct Engine {
    int slot = 0;
    u32 style = 0, dev = 0, n = 0, clock = 100;
    hw_ecore_model *model = nullptr;
    void __iomem *regs = nullptr;
    std::vector<chnl_vpu_node> nodes;
    chnl_ctx *ctx = nullptr;
    std::atomic<int> debug_info{0};
    std::atomic<int> timeouts_hung{0};
    std::atomic<int> timeouts_ok{0};
    std::atomic<int> resets{0};
    std::atomic<int> clock_off{0};
    std::atomic<int> starts{0};

    // Core ids run on across devices: with two cores each, device 1 owns ids 2 and 3, which map
    // back to cores 0 and 1. This relies on add_engine numbering its nodes dev * n + i.
    u32 core_of(u32 vpu_id) const { return vpu_id - dev * n; }
    void __iomem *reg(u32 vpu_id, u32 off) const
    {
        return static_cast<char __iomem *>(regs) + core_of(vpu_id) * HW_ECORE_STRIDE + off;
    }
    u32 rd(u32 vpu_id, u32 off) const { return readl(reg(vpu_id, off)); }
    void wr(u32 vpu_id, u32 off, u32 v) const { writel(v, reg(vpu_id, off)); }
    hw_ecore_state state(u32 core) const { return hw_ecore_get_state(model, core); }
};

// One instantiation per engine slot gives each engine its own set of plain function pointers, with
// the slot number E baked in where a context argument would otherwise be needed.
template <int E>
struct EngineOps {
    static Engine &e() { return *g_eng[E]; }
    static u32 read_int(u32 id) { check_locked(); return e().rd(id, HW_ECORE_INT_RAW); }
    // Clears the normal bit alone; a pending error bit stays raised until clear_err_int writes its
    // own bit.
    static void clear_int(u32 id) { check_locked(); e().wr(id, HW_ECORE_INT_CLEAR, HW_ECORE_INT_NORMAL); }
    static void clear_err_int(u32 id) { check_locked(); e().wr(id, HW_ECORE_INT_CLEAR, HW_ECORE_INT_ERROR); }
    static void set_int_mask(u32 id) { check_locked(); e().wr(id, HW_ECORE_INT_MASK, 0); }
    static u32 get_is_int_ok(u32 id)
    {
        check_locked();
        // Both conditions must hold: a core that raised the normal interrupt but also shows the
        // error status answers 0.
        return (e().rd(id, HW_ECORE_INT_RAW) & HW_ECORE_INT_NORMAL) && !(e().rd(id, HW_ECORE_STATUS) & HW_ECORE_ST_ERROR);
    }
    static void set_time_out(u32 id, u32 v) { check_locked(); e().wr(id, HW_ECORE_TIMEOUT, v); }
    // Reads the cycles register, not the limit that set_time_out writes, so the two are not a
    // setter and getter of one value.
    static u32 get_time_out(u32 id) { check_locked(); return e().rd(id, HW_ECORE_CYCLES); }
    static u32 is_need_reset(u32 id) { check_locked(); return (e().rd(id, HW_ECORE_STATUS) & HW_ECORE_ST_NEED_RESET) ? 1 : 0; }
    static void reset(u32 id, u32) { check_locked(); e().resets++; e().wr(id, HW_ECORE_CTRL, HW_ECORE_CTRL_RESET); }
    static void set_vpu_func(u32 id, u32 on)
    {
        check_locked();
        // Counts switch-offs alone; a test can compare clock_off before and after without
        // subtracting the switch-ons.
        if (!on)
            e().clock_off++;
        e().wr(id, HW_ECORE_CLOCK, on);
    }
    static void start_vpu(u32 id, s32 chn)
    {
        check_locked();
        e().starts++;
        // The tag is written before the start bit so that the task already carries its channel id
        // when the core begins. The event logged below reads "run:4@0" for channel 4 on core id 0;
        // tests parse that form.
        e().wr(id, HW_ECORE_TASK_TAG, (u32)chn);
        e().wr(id, HW_ECORE_CTRL, HW_ECORE_CTRL_START);
        log_event("run:" + std::to_string(chn) + "@" + std::to_string(id));
    }
    static void output_debug_info(u32) { check_locked(); e().debug_info++; }
    static void record_is_timeout(u32, u32 hung)
    {
        check_locked();
        (hung ? e().timeouts_hung : e().timeouts_ok)++;
    }
    static chnl_vpu_ops table()
    {
        // The initialiser is positional and must follow the member order of chnl_vpu_ops. Several
        // members share a signature, so two swapped entries would still compile.
        return {read_int, clear_int, clear_err_int, set_int_mask, get_is_int_ok, set_time_out, get_time_out,
                is_need_reset, reset, set_vpu_func, start_vpu, output_debug_info, record_is_timeout};
    }
};
template <int... E>
inline std::array<chnl_vpu_ops, sizeof...(E)> make_ops(std::integer_sequence<int, E...>)
{
    // The pack expands to one table per slot, in slot order, so index i holds the functions that
    // use g_eng[i].
    return {EngineOps<E>::table()...};
}
inline chnl_vpu_ops engine_ops(int slot)
{
    static const auto t = make_ops(std::make_integer_sequence<int, kMaxEngines>{});
    // The slot is not range-checked here; it must lie in 0 to kMaxEngines - 1.
    return t[(size_t)slot];
}

// The style is a mask with one bit per channel type, so any overlap decides the name: 0x50 has
// bits 4 and 6 and gives "JPGE_%u". The caller fills in the core's position within its engine.
inline const char *style_name_fmt(u32 style)
{
    if (style & 0x5)
        return "VEDU_%u";
    if (style & 0x50)
        return "JPGE_%u";
    if (style & 0x20)
        return "JPEGD_%u";
    return "VPC_%u";
}

// ---------------------------------------------------------------- test channel layer
constexpr int kMaxChans = 2048;

// A channel's script and its record in one: the test sets the upper knobs, and the ChanCb
// callbacks consume them and update the counters. The callbacks find the object by id through
// g_chan.
struct Chan {
    s32 id = 0;
    u32 type = 0, prio = 0, dev = 0, vf = 0;
    // When false, reg_info passes a null ext_info and keep_claim has no effect.
    bool use_ext = true;
    u32 ext[8] = {};
    std::atomic<int> work{0};         // tasks waiting (the query's answer)
    std::atomic<int> refuse{0};       // starts to refuse before accepting
    std::atomic<int> continue_starts{0};  // accepted starts that say the job goes on
    std::atomic<int> keep_claim{0};   // completions after which the owner keeps its claim
    std::atomic<s32> int_ret{0};
    // At the default 100 MHz clock 10000000 cycles last 100 ms.
    std::atomic<u32> cycles{0};       // cycles each task takes (0: the core's default)
    std::atomic<int> queries{0}, starts{0}, ints{0};
    std::atomic<u32> last_reset{0}, last_status{0}, last_vpu{0};
    std::atomic<int> released{0};
    // The initial value means that no query has yet passed a core id; types other than 8 and 9
    // leave it unchanged.
    std::atomic<u32> seen_vpu_in_query{0xFFFFFFFF};
    std::atomic<int> query_cpu{-1};  // CPU of the last query
    u32 next_task_id = 1;
    std::atomic<u32> task_idx{0};  // task record a VPC-type start names
    std::function<void(chnl_task_rec *)> on_int;  // runs inside int_proc_func
};
// Holds plain pointers; the fixture's chans_ owns the objects.
inline Chan *g_chan[kMaxChans];

struct ChanCb {
    // Ids out of range and ids without a channel both give null, which each callback that uses the
    // channel must handle.
    static Chan *c(s32 id) { return (id >= 0 && id < kMaxChans) ? g_chan[id] : nullptr; }
    static s32 query(s32 id, void *status)
    {
        check_locked();
        Chan *ch = c(id);
        if (!ch)
            return 0;
        ch->queries++;
        ch->query_cpu = raw_smp_processor_id();
        if ((ch->type == 8 || ch->type == 9) && status)
            ch->seen_vpu_in_query = *static_cast<u32 *>(status);
        return ch->work.load();
    }
    static s32 start(s32 id, void *ext)
    {
        check_locked();
        Chan *ch = c(id);
        if (!ch)
            return -1;
        // A refusal returns before work and starts are touched, so the task stays waiting. With
        // refuse = 1 the first start fails and the next one is accepted.
        if (ch->refuse > 0) {
            ch->refuse--;
            log_event("refuse:" + std::to_string(id));
            return -1;
        }
        ch->work--;
        ch->starts++;
        u32 *w = static_cast<u32 *>(ext);
        // Clearing the done word says that the job goes on, so the channel keeps its turn. With
        // work 4 and continue_starts 2, the first two starts clear it and the third does not:
        // channel 1 runs three times before channel 2 gets the core.
        if (w && ch->continue_starts > 0) {
            ch->continue_starts--;
            w[CHNL_EXT_DONE] = 0;
        }
        if (w && (ch->type == 8 || ch->type == 9)) {
            w[CHNL_EXT_TASK_IDX] = ch->task_idx.load();
            w[CHNL_EXT_TASK_ID] = ch->next_task_id++;
        }
        log_event("start:" + std::to_string(id));
        return 0;
    }
    static s32 int_proc(s32 id, chnl_task_rec *rec)
    {
        check_locked();
        Chan *ch = c(id);
        if (!ch)
            return 0;
        ch->ints++;
        ch->last_reset = rec->reset;
        ch->last_status = rec->int_status;
        ch->last_vpu = rec->vpu_id;
        // The claim is kept by clearing the done word in the channel's own block, not in the
        // record passed in. While keep_claim lasts, a stop or unregistration of the channel cannot
        // finish.
        if (ch->keep_claim > 0 && ch->use_ext) {
            ch->keep_claim--;
            ch->ext[CHNL_EXT_DONE] = 0;
        }
        // A completion that came with a reset is logged as "int:1R", a plain one as "int:1".
        log_event("int:" + std::to_string(id) + (rec->reset ? "R" : ""));
        // The hook runs inside the callback with interrupts off, so it must not sleep.
        if (ch->on_int)
            ch->on_int(rec);
        return ch->int_ret.load();
    }
    static void write_regs(s32 id, u64 base, void *)
    {
        check_locked();
        Chan *ch = c(id);
        // A zero base or an unknown channel leaves the register alone.
        if (ch && base)
            writel(ch->cycles.load(), reinterpret_cast<char __iomem *>(base) + HW_ECORE_TASK_CYCLES);
    }
    static void read_regs(s32, u64, void *) { check_locked(); }
    static void release(s32 id, void *)
    {
        check_locked();
        if (Chan *ch = c(id))
            ch->released++;
    }
};

// ---------------------------------------------------------------- fixture
// Slot `s` of the scheduler's export table typed as `fn` (the test never
// refers to the module's symbol itself).
#define CH(s, fn) chnl(s, static_cast<decltype(&fn)>(nullptr))
class ZelbrinTest : public mediatest::MediaTest {
protected:
    // The base's own loading is turned off because SetUp calls load_stack itself, after it has set
    // the CPU count and cleared the shared tables.
    ZelbrinTest()
    {
        load_on_setup_ = false;
        pre_modules_ = {"mtest_sysdeps"};
    }
    void SetUp() override
    {
        mediatest::MediaTest::SetUp();
        if (real_time_)
            sim_time_set_mode(SIM_TIME_REAL);
        sim_set_online_cpus(16);
        g_unlocked_calls = 0;
        clear_events();
        // These tables are global and outlive a test, so stale pointers from an earlier one are
        // dropped here; nothing is freed.
        for (auto &e : g_eng)
            e = nullptr;
        for (auto &c : g_chan)
            c = nullptr;
        load_stack();
        // Device 0 holds CPUs 0-7 (AI CPUs 4-7), device 1 CPUs 8-15.
        SIM_EXPORT(mtest_devinfo_set)(0, 4, 0, 1, 4, 0xF0);
        SIM_EXPORT(mtest_devinfo_set)(1, 4, 0, 1, 4, 0xF0);
        if (chip_type_ != 0)
            SIM_EXPORT(ulvaris_test_set_chip_type)(chip_type_);
        set_device_num(device_num_);
        if (with_bbox_)
            load_extra("mtest_bbox");
        // The scheduler goes in last, so that the chip type, the device count and the black-box
        // module are in place when its init runs.
        load_extra("zelbrin");
        gate_all(7);
    }
    void TearDown() override
    {
        // Owners go while the scheduler is still loaded. The checks follow, so they also cover
        // calls made during this cleanup, and the base then takes down the rest.
        teardown_owners();
        EXPECT_EQ(g_unlocked_calls.load(), 0) << "owner calls without the context lock";
        EXPECT_EQ(simtest::g_bugs.load(), 0) << "sleeping or misuse in atomic context";
        mediatest::MediaTest::TearDown();
    }
    void load_extra(const char *m)
    {
        // A failed assertion leaves this function alone; the caller carries on. The name is
        // recorded after a successful load, so loaded_ holds no module that failed.
        ASSERT_EQ(sim_module_load(m), 0) << m;
        loaded_.push_back(m);
    }
    void set_device_num(u32 n)
    {
        auto fn = media_slot(QM_ID_SYS, SYS_SET_DEVICE_NUM, static_cast<int (*)(u32)>(nullptr));
        if (fn)
            fn(n);
    }
    template <typename F>
    F *chnl(int s, F *decl = nullptr)
    {
        // The decl pointer is null and serves just to carry the function type; its value is not
        // used for a call.
        return media_slot(QM_ID_CHNL, s, decl);
    }

    // Registers `n` cores of `style` on `dev` (and enables them).
    // The model's cores run at `model_mhz` (0: the registered clock).
    Engine *add_engine(u32 style, u32 dev, u32 n, s32 max_chnl = 256, bool enable = true, u32 clock = 100,
                       u32 model_mhz = 0)
    {
        int slot = -1;
        for (int i = 0; i < kMaxEngines; i++)
            if (!g_eng[i]) {
                slot = i;
                break;
            }
        EXPECT_GE(slot, 0);
        auto *e = new Engine();
        e->slot = slot;
        e->style = style;
        e->dev = dev;
        e->n = n;
        e->clock = clock;
        std::vector<hw_ecore_desc> d(n);
        // 0x300 is the mask of types 8 and 9. Their cores get a separate error interrupt, the
        // others get 0.
        bool vpc = (style & 0x300) != 0;
        for (u32 i = 0; i < n; i++) {
            // Each slot has 128 numbers and each core two: slot 1, core 2 gets 300 + 128 + 4 =
            // 432, with 433 for errors. That leaves room for 64 cores, above CHNL_MAX_VPU.
            unsigned irq = 300 + (unsigned)slot * 128 + i * 2;
            d[i] = {irq, vpc ? irq + 1 : 0, model_mhz ? model_mhz : clock, kTaskNs};
        }
        uint64_t phys = 0x7B000000ULL + (uint64_t)slot * 0x10000ULL;
        e->model = hw_ecore_create("ecore", phys, n, d.data(), model_env());
        EXPECT_NE(e->model, nullptr);
        e->regs = ioremap(phys, (size_t)n * HW_ECORE_STRIDE);
        // Must come before registration, since the operations handed over in the nodes dereference
        // this entry.
        g_eng[slot] = e;
        e->nodes.resize(n);
        for (u32 i = 0; i < n; i++) {
            chnl_vpu_node &nd = e->nodes[i];
            memset(&nd, 0, sizeof(nd));
            snprintf(nd.name, sizeof(nd.name), style_name_fmt(style), i);
            nd.vpu_id = dev * n + i;
            nd.irq = d[i].irq;
            nd.err_irq = d[i].err_irq;
            nd.sw = 1;
            nd.reserved = 1;
            nd.reg_base = reinterpret_cast<u64>(static_cast<char __iomem *>(e->regs) + i * HW_ECORE_STRIDE);
            nd.ops = engine_ops(slot);
        }
        chnl_vpu_info info{style, n, max_chnl, e->nodes.data(), dev, clock};
        e->ctx = CH(CHNL_REGISTER_VPU, chnl_register_vpu)(&info);
        // A refused registration leaves ctx null and the engine is still returned, so a test can
        // check the refusal; remove_engine copes with the null.
        if (e->ctx && enable) {
            g_allow_unlocked = true;
            for (u32 i = 0; i < n; i++)
                EXPECT_EQ(CH(CHNL_ENABLE_VPU, chnl_enable_vpu)(e->ctx, dev * n + i), 0);
            g_allow_unlocked = false;
        }
        return e;
    }
    // Unregisters an engine's cores (disabling them first) and removes it.
    void remove_engine(Engine *e)
    {
        if (e->ctx) {
            for (u32 i = 0; i < e->n; i++)
                CH(CHNL_DISABLE_VPU, chnl_disable_vpu)(e->ctx, e->dev * e->n + i);
            CH(CHNL_UNREGISTER_VPU, chnl_unregister_vpu)(e->ctx);
        }
        // Work already queued is run before the registers are unmapped and the model destroyed.
        // The g_eng entry is cleared last because the core operations reach the engine through it.
        sim_run_pending();
        iounmap(e->regs);
        hw_ecore_destroy(e->model);
        g_eng[e->slot] = nullptr;
        delete e;
    }

    Chan *add_chan(s32 id, u32 type, u32 prio = 0, u32 dev = 0, u32 vf = 0, bool use_ext = true)
    {
        // The object stays at its address until teardown even as the vector grows. Adding an id
        // twice redirects the callbacks to the newer object. Nothing is registered here; that
        // takes reg().
        chans_.push_back(std::make_unique<Chan>());
        Chan *c = chans_.back().get();
        c->id = id;
        c->type = type;
        c->prio = prio;
        c->dev = dev;
        c->vf = vf;
        c->use_ext = use_ext;
        if (id >= 0 && id < kMaxChans)
            g_chan[id] = c;
        return c;
    }
    chnl_reg_info reg_info(Chan *c)
    {
        // Zero initialisation matters: record_hardware_start_time is not set below and so stays
        // null.
        chnl_reg_info r{};
        r.type = c->type;
        r.priority = c->prio;
        r.start_one_frame = ChanCb::start;
        r.int_proc_func = ChanCb::int_proc;
        r.query_one_frame = ChanCb::query;
        r.read_regs = ChanCb::read_regs;
        r.write_regs = ChanCb::write_regs;
        r.width = 64;
        r.height = 32;
        r.ext_info = c->use_ext ? c->ext : nullptr;
        r.device_id = c->dev;
        r.vf_id = c->vf;
        return r;
    }
    u32 reg(Chan *c)
    {
        chnl_reg_info r = reg_info(c);
        return CH(CHNL_REGISTER, chnl_register)(c->id, &r);
    }
    u32 unreg(Chan *c)
    {
        chnl_unreg_info u{c->type, ChanCb::release, c->dev};
        return CH(CHNL_UNREGISTER, chnl_unregister)(c->id, &u);
    }
    // Channels are unregistered and engines removed before the stack goes.
    void teardown_owners()
    {
        // Without the scheduler its export slots cannot be called, so there is nothing to
        // unregister through.
        if (!sim_module_loaded("zelbrin"))
            return;
        for (auto &c : chans_) {
            // The query now answers 0, so no further task is offered while the unregistration
            // waits for a running one.
            c->work = 0;
            chnl_unreg_info u{c->type, nullptr, c->dev};
            // Registered channels go; the others answer an error.
            CH(CHNL_UNREGISTER, chnl_unregister)(c->id, &u);
        }
        for (auto &e : g_eng)
            if (e)
                remove_engine(e);
        chans_.clear();
    }
    std::string proc() { return read_file("/proc/umap/chnl"); }
    std::vector<std::pair<u64, u32>> bbox()
    {
        u64 codes[MTEST_BBOX_MAX];
        u32 ids[MTEST_BBOX_MAX];
        u32 n = SIM_EXPORT(mtest_bbox_reports)(codes, ids, MTEST_BBOX_MAX);
        std::vector<std::pair<u64, u32>> v;
        // The count may exceed what was stored, hence the second bound.
        for (u32 i = 0; i < n && i < MTEST_BBOX_MAX; i++)
            v.emplace_back(codes[i], ids[i]);
        return v;
    }
    static bool logged(const char *text) { return sim_printk_contains(text); }

    // SetUp reads these settings while loading the modules, so a derived fixture must change them
    // in its constructor; a change in the test body comes too late.
    u32 chip_type_ = 0;
    u32 device_num_ = 1;
    bool with_bbox_ = true;
    bool real_time_ = false;
    std::vector<std::unique_ptr<Chan>> chans_;
};

}  // namespace zltest

#endif
