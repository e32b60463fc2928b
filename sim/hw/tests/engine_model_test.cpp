// Engine-model base on the copy engine: the copy done through the DMA port
// and timed on the environment's clock; level lines under an enable mask
// (a completion pending while masked is raised on unmask); refused starts
// (busy, reset needed, clock off) and a stall while the clock is off; DMA
// faults and bus errors that write nothing; injected faults; further
// groups of interrupt registers; two devices with global core ids; the
// subsystem controller's polled sequences; a core's accesses in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <hw/copy_engine.h>

#include "hand_clock.h"

namespace {

struct LineEvent {
    unsigned line;
    bool level;
};

// A clock the test moves by hand, the line changes, and a memory of
// pages the cores reach by (ssid, address), each readable or read-write.
struct Env : hwtest::HandClock {
    std::vector<LineEvent> events;
    std::map<unsigned, bool> level;
    struct Range {
        uint32_t ssid;
        uint64_t addr;
        std::vector<uint8_t> bytes;
        bool writable;
    };
    std::vector<Range> mem;
    std::vector<std::string> faults;
    // The model's wake-ups: of every sleeper, and of each idle core
    // thread's own (by its key).
    unsigned wakes = 0;
    std::map<const void *, unsigned> keyed;

    static Env &get()
    {
        static Env e;
        return e;
    }
    void reset()
    {
        reset_clock();
        std::lock_guard<std::mutex> g(lock);
        events.clear();
        level.clear();
        mem.clear();
        faults.clear();
        wakes = 0;
        keyed.clear();
    }
    hw_engine_env env()
    {
        hw_engine_env v = clock_env();
        v.wake = [](void *c) {
            Env *e = self<Env>(c);
            std::lock_guard<std::mutex> g(e->lock);
            e->wakes++;
            e->cv.notify_all();
        };
        // A core's idle thread waits as every other sleeper does on this
        // clock; its wake-ups are counted by key.
        v.wait_for = [](void *c, const void *, bool (*pred)(void *), void *arg, uint64_t timeout_ns) {
            self<Env>(c)->clock_env().wait(c, pred, arg, timeout_ns);
        };
        v.wake_for = [](void *c, const void *key) {
            Env *e = self<Env>(c);
            std::lock_guard<std::mutex> g(e->lock);
            e->keyed[key]++;
            e->cv.notify_all();
        };
        v.set_line = [](void *c, unsigned line, bool on) {
            Env *e = self<Env>(c);
            std::lock_guard<std::mutex> g(e->lock);
            e->events.push_back({line, on});
            e->level[line] = on;
            e->cv.notify_all();
            return 1;
        };
        return v;
    }
    // Page-granular, as an SMMU translates: every page the access touches
    // must lie in a range of its ssid (writable for a write) before a byte
    // moves; one bad page faults the whole access.
    static int dma(void *c, uint32_t sid, uint32_t ssid, uint64_t addr, void *buf, size_t len, bool write)
    {
        Env *e = static_cast<Env *>(c);
        std::lock_guard<std::mutex> g(e->lock);
        struct Piece {
            uint8_t *p;
            size_t n;
        };
        std::vector<Piece> pieces;
        for (uint64_t a = addr; a < addr + len;) {
            uint64_t n = std::min<uint64_t>(addr + len, (a & ~0xFFFULL) + 0x1000) - a;
            Range *hit = nullptr;
            for (Range &r : e->mem)
                if (r.ssid == ssid && a >= r.addr && a + n <= r.addr + r.bytes.size())
                    hit = &r;
            if (!hit || (write && !hit->writable)) {
                e->faults.push_back("sid " + std::to_string(sid) + " ssid " + std::to_string(ssid) + " addr " +
                                    std::to_string(a) + (write ? " write" : " read"));
                return -EFAULT;
            }
            pieces.push_back({hit->bytes.data() + (a - hit->addr), (size_t)n});
            a += n;
        }
        uint8_t *b = static_cast<uint8_t *>(buf);
        for (const Piece &pc : pieces) {
            if (write)
                memcpy(pc.p, b, pc.n);
            else
                memcpy(b, pc.p, pc.n);
            b += pc.n;
        }
        return 0;
    }
    size_t asserted(unsigned line)
    {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (const LineEvent &ev : events)
            n += ev.line == line && ev.level;
        return n;
    }
    bool high(unsigned line)
    {
        std::lock_guard<std::mutex> g(lock);
        return level[line];
    }
    void add(uint32_t ssid, uint64_t addr, std::vector<uint8_t> bytes, bool writable)
    {
        std::lock_guard<std::mutex> g(lock);
        mem.push_back({ssid, addr, std::move(bytes), writable});
    }
    std::vector<uint8_t> bytes(size_t i)
    {
        std::lock_guard<std::mutex> g(lock);
        return mem[i].bytes;
    }
    unsigned wake_count()
    {
        std::lock_guard<std::mutex> g(lock);
        return wakes;
    }
    std::map<const void *, unsigned> keyed_wakes()
    {
        std::lock_guard<std::mutex> g(lock);
        return keyed;
    }
};

constexpr uint64_t kPhys = 0x7A100000ULL;
constexpr uint32_t kSsid = 5;
constexpr uint64_t kSrc = 0x10000, kDst = 0x40000;

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed + i * 7 + (i >> 8));
    return v;
}

// The configuration of a model with one core (its normal line `irq`, no
// error line, at 100 MHz), to which a test adds its map and body.
struct OneCore {
    hw_engine_core_desc d[1];
    hw_engine_config cfg{};
    OneCore(const char *name, uint64_t phys, unsigned irq) : d{{irq, 0, 100}}
    {
        cfg.name = name;
        cfg.phys = phys;
        cfg.cores = 1;
        cfg.core = d;
    }
    OneCore(const OneCore &) = delete;
    OneCore &operator=(const OneCore &) = delete;
};

// A model of a body of the test's own on the test's clock, fresh.
hw_engine_model *create_on_env(hw_engine_config &cfg)
{
    cfg.env = Env::get().env();
    Env::get().reset();
    return hw_engine_create(cfg);
}

class EngineModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        Env::get().reset();
        // Core 0 has an error line; core 1 takes errors on its normal line.
        hw_engine_core_desc d[2] = {{60, 61, 100}, {62, 0, 100}};
        m_ = hw_copy_create("copy", kPhys, 2, 0, d, Env::get().env());
        ASSERT_NE(m_, nullptr);
        for (unsigned i = 0; i < 2; i++)
            hw_engine_set_dma(m_, i, Env::dma, &Env::get(), 0x20 + i);
    }
    void TearDown() override { hw_engine_destroy(m_); }
    uint32_t rd(unsigned core, uint32_t reg)
    {
        return (uint32_t)hw_regbank_access_read(hw_engine_bank(m_), core * HW_COPY_STRIDE + reg, 4);
    }
    void wr(unsigned core, uint32_t reg, uint32_t v)
    {
        hw_regbank_access_write(hw_engine_bank(m_), core * HW_COPY_STRIDE + reg, v, 4);
    }
    void program(unsigned core, uint64_t src, uint64_t dst, uint32_t len, uint32_t ssid = kSsid)
    {
        wr(core, HW_COPY_SSID, ssid);
        wr(core, HW_COPY_SRC_LO, (uint32_t)src);
        wr(core, HW_COPY_SRC_HI, (uint32_t)(src >> 32));
        wr(core, HW_COPY_DST_LO, (uint32_t)dst);
        wr(core, HW_COPY_DST_HI, (uint32_t)(dst >> 32));
        wr(core, HW_COPY_LEN, len);
    }
    void advance(uint64_t ns)
    {
        Env::get().advance(ns);
        hw_engine_settle(m_);
    }
    static uint64_t copy_ns(uint32_t len)
    {
        return (HW_COPY_SETUP_CYCLES + (len + HW_COPY_BYTES_PER_CYCLE - 1) / HW_COPY_BYTES_PER_CYCLE) * 1000ULL / 100;
    }
    hw_engine_model *m_ = nullptr;
};

TEST_F(EngineModel, CopiesThroughTheDmaPortAndCompletesAfterTheWork)
{
    const uint32_t len = 10000;
    auto src = pattern(len, 3);
    Env::get().add(kSsid, kSrc, src, false);
    Env::get().add(kSsid, kDst, std::vector<uint8_t>(len, 0), true);
    wr(0, HW_COPY_INT_EN, HW_COPY_INT_DONE | HW_COPY_INT_ERR | HW_COPY_INT_BUS);
    program(0, kSrc, kDst, len);
    wr(0, HW_COPY_START, 1);
    EXPECT_EQ(rd(0, HW_COPY_STATUS) & HW_COPY_ST_BUSY, HW_COPY_ST_BUSY);
    hw_engine_settle(m_);
    advance(copy_ns(len) - 1);
    EXPECT_EQ(Env::get().asserted(60), 0u) << "the work takes its cycles";
    advance(1);
    EXPECT_EQ(Env::get().asserted(60), 1u);
    EXPECT_TRUE(Env::get().high(60));
    EXPECT_EQ(Env::get().bytes(1), src);
    EXPECT_EQ(rd(0, HW_COPY_INT_RAW), HW_COPY_INT_DONE);
    EXPECT_EQ(rd(0, HW_COPY_STATUS), HW_COPY_ST_DONE | HW_COPY_ST_CLOCK_ON);
    EXPECT_EQ(rd(0, HW_COPY_CYCLES), HW_COPY_SETUP_CYCLES + 625);
    EXPECT_EQ(rd(0, HW_COPY_DONE_BYTES), len);
    EXPECT_EQ(rd(0, HW_COPY_ERR_CODE), 0u);
    // Clearing the raw bit drops the level line.
    wr(0, HW_COPY_INT_CLR, HW_COPY_INT_DONE);
    hw_engine_settle(m_);
    EXPECT_FALSE(Env::get().high(60));
    // Plain registers read back; read-only ones ignore writes.
    wr(0, HW_COPY_PATTERN, 0xAB);
    wr(0, HW_COPY_CYCLES, 1);
    EXPECT_EQ(rd(0, HW_COPY_PATTERN), 0xABu);
    EXPECT_EQ(rd(0, HW_COPY_CYCLES), HW_COPY_SETUP_CYCLES + 625);
    EXPECT_EQ(rd(0, HW_COPY_START), 0u);
}

// Who a wake-up reaches. A driver gating an idle core's clock and resetting
// it, as a scheduler does around every task, wakes none of the model's
// threads, while the registers and counters show every step. A task wakes
// its own core's idle thread, never the other core's.
TEST_F(EngineModel, WakeUpsReachOnlyTheThreadsThatAct)
{
    Env &e = Env::get();
    hw_engine_settle(m_);
    unsigned wakes = e.wake_count();
    ASSERT_TRUE(e.keyed_wakes().empty()) << "no task yet";
    for (int k = 0; k < 3; k++) {
        wr(1, HW_COPY_CLK_EN, 0);
        EXPECT_EQ(rd(1, HW_COPY_STATUS), 0u);
        EXPECT_EQ(rd(1, HW_COPY_CLK_EN), 0u);
        wr(1, HW_COPY_CLK_EN, 1);
        wr(1, HW_COPY_RESET, 1);
        EXPECT_EQ(rd(1, HW_COPY_STATUS), HW_COPY_ST_CLOCK_ON);
    }
    hw_engine_state s = hw_engine_get_state(m_, 1);
    EXPECT_EQ(s.clock_writes, 6u);
    EXPECT_EQ(s.resets, 3u);
    EXPECT_TRUE(s.clock_on);
    EXPECT_EQ(e.wake_count(), wakes) << "nothing any thread waits on changed";
    EXPECT_TRUE(e.keyed_wakes().empty());

    // Tasks of core 0 wake one idle thread, core 0's; one of core 1 another.
    const uint32_t len = 256;
    auto src = pattern(len, 9);
    e.add(kSsid, kSrc, src, false);
    e.add(kSsid, kDst, std::vector<uint8_t>(len, 0), true);
    auto run = [&](unsigned core) {
        wr(core, HW_COPY_INT_EN, HW_COPY_INT_DONE);
        program(core, kSrc, kDst, len);
        wr(core, HW_COPY_START, 1);
        hw_engine_settle(m_);
        advance(copy_ns(len));
        EXPECT_EQ(rd(core, HW_COPY_INT_RAW), HW_COPY_INT_DONE);
        wr(core, HW_COPY_INT_CLR, HW_COPY_INT_DONE);
        hw_engine_settle(m_);
    };
    // (The model's thread waits on a key of its own too, the model: which
    // of its wake-ups are due is the EngineClock tests' business.)
    auto cores_woken = [&] {
        auto w = e.keyed_wakes();
        w.erase(m_);
        return w;
    };
    for (int k = 0; k < 3; k++)
        run(0);
    auto woken = cores_woken();
    ASSERT_EQ(woken.size(), 1u) << "only core 0's idle thread was woken";
    const void *core0 = woken.begin()->first;
    EXPECT_EQ(woken[core0], 3u) << "once a task";
    run(1);
    woken = cores_woken();
    EXPECT_EQ(woken.size(), 2u);
    EXPECT_EQ(woken[core0], 3u);
    EXPECT_EQ(e.bytes(1), src);
}

TEST_F(EngineModel, CompletionPendingWhileMaskedIsRaisedOnUnmask)
{
    Env::get().add(kSsid, kSrc, pattern(64, 1), true);
    wr(1, HW_COPY_INT_EN, 0);
    program(1, kSrc, kSrc, 64);  // in place
    wr(1, HW_COPY_START, 1);
    hw_engine_settle(m_);
    advance(copy_ns(64));
    EXPECT_EQ(rd(1, HW_COPY_INT_RAW), HW_COPY_INT_DONE);
    EXPECT_EQ(Env::get().asserted(62), 0u);
    wr(1, HW_COPY_INT_EN, HW_COPY_INT_DONE);
    hw_engine_settle(m_);
    EXPECT_EQ(Env::get().asserted(62), 1u);
    EXPECT_TRUE(Env::get().high(62));
    // Masking again drops the line; the event stays pending in raw.
    wr(1, HW_COPY_INT_EN, 0);
    hw_engine_settle(m_);
    EXPECT_FALSE(Env::get().high(62));
    EXPECT_EQ(rd(1, HW_COPY_INT_RAW), HW_COPY_INT_DONE);
    // A second completion while the line is still high asserts it again.
    wr(1, HW_COPY_INT_EN, HW_COPY_INT_DONE);
    wr(1, HW_COPY_START, 1);
    hw_engine_settle(m_);
    advance(copy_ns(64));
    EXPECT_EQ(Env::get().asserted(62), 3u);
}

TEST_F(EngineModel, RefusedStartsAreCountedAndRunNothing)
{
    Env::get().add(kSsid, kSrc, pattern(64, 1), true);
    wr(0, HW_COPY_INT_EN, 7);
    program(0, kSrc, kSrc, 64);
    // Busy.
    wr(0, HW_COPY_START, 1);
    wr(0, HW_COPY_START, 1);
    EXPECT_EQ(hw_engine_get_state(m_, 0).busy_starts, 1u);
    hw_engine_settle(m_);
    advance(copy_ns(64));
    wr(0, HW_COPY_INT_CLR, 7);
    // Need reset: the completion asks for it, the next start is refused.
    hw_engine_inject(m_, 0, HW_ENGINE_FAULT_NEED_RESET);
    wr(0, HW_COPY_START, 1);
    hw_engine_settle(m_);
    advance(copy_ns(64));
    ASSERT_EQ(rd(0, HW_COPY_STATUS) & HW_COPY_ST_NEED_RESET, HW_COPY_ST_NEED_RESET);
    wr(0, HW_COPY_START, 1);
    EXPECT_EQ(hw_engine_get_state(m_, 0).need_reset_starts, 1u);
    EXPECT_EQ(rd(0, HW_COPY_STATUS) & HW_COPY_ST_BUSY, 0u);
    wr(0, HW_COPY_RESET, 1);
    EXPECT_EQ(rd(0, HW_COPY_STATUS) & HW_COPY_ST_NEED_RESET, 0u);
    // Clock off.
    wr(0, HW_COPY_CLK_EN, 0);
    EXPECT_EQ(rd(0, HW_COPY_STATUS) & HW_COPY_ST_CLOCK_ON, 0u);
    wr(0, HW_COPY_START, 1);
    hw_engine_state s = hw_engine_get_state(m_, 0);
    EXPECT_EQ(s.clock_off_starts, 1u);
    EXPECT_EQ(s.starts, 2u);
    EXPECT_EQ(rd(0, HW_COPY_STATUS) & HW_COPY_ST_BUSY, 0u);
}

// Turning the clock off mid-task stalls it: the remaining time runs only
// once the clock is on again.
TEST_F(EngineModel, ClockOffMidTaskStalls)
{
    Env::get().add(kSsid, kSrc, pattern(1600, 1), true);
    wr(0, HW_COPY_INT_EN, 1);
    program(0, kSrc, kSrc, 1600);  // 164 cycles: 1640 ns
    wr(0, HW_COPY_START, 1);
    hw_engine_settle(m_);
    advance(1000);
    wr(0, HW_COPY_CLK_EN, 0);
    advance(100000);
    EXPECT_EQ(Env::get().asserted(60), 0u);
    EXPECT_EQ(rd(0, HW_COPY_STATUS) & HW_COPY_ST_BUSY, HW_COPY_ST_BUSY);
    wr(0, HW_COPY_CLK_EN, 1);
    advance(639);
    EXPECT_EQ(Env::get().asserted(60), 0u);
    advance(1);
    EXPECT_EQ(Env::get().asserted(60), 1u);
}

// Faults of the bus: the task ends as a bus error (its own raw bit, the
// error line where the core has one), writes nothing, and the next task
// runs normally; a write running into a page it may not write moves
// nothing of its range.
TEST_F(EngineModel, BusErrorsWriteNothing)
{
    struct Case {
        const char *what;
        unsigned core;
        uint64_t src, dst;
        uint32_t ssid;
        hw_engine_fault inject;
        unsigned line;
        uint32_t code;
        size_t faults;
    } cases[] = {
        {"unmapped source", 0, 0x900000, kDst, kSsid, HW_ENGINE_FAULT_NONE, 61, HW_COPY_ERR_BUS, 1},
        {"read-only destination", 0, kSrc, kSrc + 0x100000, kSsid, HW_ENGINE_FAULT_NONE, 61, HW_COPY_ERR_BUS, 1},
        {"other process", 1, kSrc, kDst, kSsid + 1, HW_ENGINE_FAULT_NONE, 62, HW_COPY_ERR_BUS, 1},
        {"injected DMA fault", 0, kSrc, kDst, kSsid, HW_ENGINE_FAULT_DMA, 61, HW_COPY_ERR_BUS, 0},
        {"injected bus error", 1, kSrc, kDst, kSsid, HW_ENGINE_FAULT_BUS_ERROR, 62, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Env::get().add(kSsid, kSrc, pattern(256, 9), false);
        Env::get().add(kSsid, kDst, std::vector<uint8_t>(256, 0xEE), true);
        Env::get().add(kSsid, kSrc + 0x100000, std::vector<uint8_t>(256, 0xEE), false);
        wr(c.core, HW_COPY_INT_EN, 7);
        if (c.inject)
            hw_engine_inject(m_, c.core, c.inject);
        program(c.core, c.src, c.dst, 256, c.ssid);
        wr(c.core, HW_COPY_START, 1);
        hw_engine_settle(m_);
        advance(copy_ns(256));
        EXPECT_EQ(rd(c.core, HW_COPY_INT_RAW), HW_COPY_INT_BUS);
        EXPECT_EQ(rd(c.core, HW_COPY_STATUS) & HW_COPY_ST_ERROR, HW_COPY_ST_ERROR);
        EXPECT_EQ(rd(c.core, HW_COPY_ERR_CODE), c.code);
        EXPECT_EQ(rd(c.core, HW_COPY_DONE_BYTES), 0u);
        EXPECT_EQ(Env::get().asserted(c.line), 1u);
        EXPECT_EQ(hw_engine_get_state(m_, c.core).bus_errors, 1u);
        EXPECT_EQ(Env::get().bytes(1), std::vector<uint8_t>(256, 0xEE));
        EXPECT_EQ(Env::get().bytes(2), std::vector<uint8_t>(256, 0xEE));
        {
            std::lock_guard<std::mutex> g(Env::get().lock);
            EXPECT_EQ(Env::get().faults.size(), c.faults);
        }
        // The fault was for that task only.
        wr(c.core, HW_COPY_INT_CLR, 7);
        program(c.core, kSrc, kDst, 256);
        wr(c.core, HW_COPY_START, 1);
        hw_engine_settle(m_);
        advance(copy_ns(256));
        EXPECT_EQ(rd(c.core, HW_COPY_INT_RAW), HW_COPY_INT_DONE);
        EXPECT_EQ(Env::get().bytes(1), pattern(256, 9));
    }
    // Writes from a writable page into the next one, unmapped or
    // read-only: both pages (and the guard page after them) stay as they were.
    constexpr uint64_t kEdge = 0x80000;
    struct Straddle {
        const char *what;
        uint32_t off, len;
        bool read_only;
    } straddles[] = {
        {"256 B at 3968, next page unmapped", 3968, 256, false},
        {"6144 B at 2048, next page unmapped", 2048, 6144, false},
        {"256 B at 3968, next page read-only", 3968, 256, true},
        {"6144 B at 2048, next page read-only", 2048, 6144, true},
    };
    for (const Straddle &c : straddles) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Env::get().add(kSsid, kSrc, pattern(8192, 4), false);
        Env::get().add(kSsid, kEdge, std::vector<uint8_t>(4096, 0xEE), true);
        if (c.read_only)
            Env::get().add(kSsid, kEdge + 4096, std::vector<uint8_t>(4096, 0xEE), false);
        Env::get().add(kSsid + 1, kEdge + 4096, std::vector<uint8_t>(4096, 0xEE), true);  // another process's
        wr(0, HW_COPY_INT_EN, 7);
        program(0, kSrc, kEdge + c.off, c.len);
        wr(0, HW_COPY_START, 1);
        hw_engine_settle(m_);
        advance(copy_ns(c.len));
        EXPECT_EQ(rd(0, HW_COPY_INT_RAW), HW_COPY_INT_BUS);
        EXPECT_EQ(rd(0, HW_COPY_DONE_BYTES), 0u);
        EXPECT_EQ(Env::get().asserted(61), 1u);
        for (size_t r = 1; r < (c.read_only ? 4u : 3u); r++)
            EXPECT_EQ(Env::get().bytes(r), std::vector<uint8_t>(4096, 0xEE)) << "range " << r;
        std::lock_guard<std::mutex> g(Env::get().lock);
        EXPECT_EQ(Env::get().faults.size(), 1u);
    }
}

// Requests the engine refuses end as error completions on the error line
// (on core 1, without one, on its normal line); injected faults end tasks
// as the driver's interrupt paths expect.
TEST_F(EngineModel, ErrorCompletionsAndInjectedFaults)
{
    struct Case {
        const char *what;
        unsigned core;
        uint32_t len, mode;
        hw_engine_fault inject;
        uint64_t wait_ns;
        uint32_t raw;
        unsigned line;   // 0: nothing raised
        uint32_t code;
    } cases[] = {
        {"zero length", 0, 0, 0, HW_ENGINE_FAULT_NONE, 640, HW_COPY_INT_ERR, 61, HW_COPY_ERR_LEN},
        {"too long", 1, HW_COPY_MAX_LEN + 1, 0, HW_ENGINE_FAULT_NONE, 640, HW_COPY_INT_ERR, 62, HW_COPY_ERR_LEN},
        {"bad mode", 0, 64, 9, HW_ENGINE_FAULT_NONE, 640, HW_COPY_INT_ERR, 61, HW_COPY_ERR_MODE},
        {"injected error", 0, 64, 0, HW_ENGINE_FAULT_ERROR, 680, HW_COPY_INT_ERR, 61, 0},
        {"never completes", 0, 64, 0, HW_ENGINE_FAULT_NEVER_COMPLETE, 10000000, 0, 0, 0},
        {"late", 1, 64, 0, HW_ENGINE_FAULT_LATE, 680, 0, 0, 0},
        {"fill", 1, 64, 1, HW_ENGINE_FAULT_NONE, 680, HW_COPY_INT_DONE, 62, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Env::get().add(kSsid, kSrc, pattern(64, 1), true);
        wr(c.core, HW_COPY_INT_EN, 7);
        if (c.inject)
            hw_engine_inject(m_, c.core, c.inject, 1, 5000);
        program(c.core, kSrc, kSrc, c.len);
        wr(c.core, HW_COPY_MODE, c.mode);
        wr(c.core, HW_COPY_PATTERN, 0x5A);
        wr(c.core, HW_COPY_START, 1);
        hw_engine_settle(m_);
        advance(c.wait_ns);
        EXPECT_EQ(rd(c.core, HW_COPY_INT_RAW), c.raw);
        EXPECT_EQ(rd(c.core, HW_COPY_ERR_CODE), c.code);
        if (c.line) {
            EXPECT_EQ(Env::get().asserted(c.line), 1u);
        } else {
            EXPECT_EQ(rd(c.core, HW_COPY_STATUS) & HW_COPY_ST_BUSY, HW_COPY_ST_BUSY);
        }
        if (c.mode == 1) {
            EXPECT_EQ(Env::get().bytes(0), std::vector<uint8_t>(64, 0x5A));
        }
        if (c.inject == HW_ENGINE_FAULT_LATE) {
            advance(5000);
            EXPECT_EQ(rd(c.core, HW_COPY_INT_RAW), HW_COPY_INT_DONE);
        }
        if (c.inject == HW_ENGINE_FAULT_NEVER_COMPLETE) {
            // A reset drops the task; the core runs the next one.
            wr(c.core, HW_COPY_RESET, 1);
            EXPECT_EQ(rd(c.core, HW_COPY_STATUS) & HW_COPY_ST_BUSY, 0u);
            wr(c.core, HW_COPY_START, 1);
            hw_engine_settle(m_);
            advance(680);
            EXPECT_EQ(rd(c.core, HW_COPY_INT_RAW), HW_COPY_INT_DONE);
        }
    }
}

// Further groups of raw, mask and clear registers: what each completion
// sets in them as declared (or as the body names it), the line each drives
// through its mask, clears that touch only their group, and an error that
// leaves the core refusing starts until a reset zeroes the window.
TEST(EngineModelGroups, CompletionsSetTheirGroupsAndTheGroupsDriveTheLines)
{
    constexpr uint32_t kStart = 0x00, kMode = 0x40;
    constexpr uint32_t kRaw0 = 0x10, kMask0 = 0x14, kClr0 = 0x18;  // a set bit masks; bits 7:0 drive the line
    constexpr uint32_t kRaw1 = 0x20, kMask1 = 0x24, kClr1 = 0x28;  // a set bit enables; the error line
    constexpr uint32_t kClr2 = 0x30;                                // a group never raised
    hw_engine_config cfg{};
    cfg.name = "groups";
    cfg.phys = 0x7A400000ULL;
    cfg.cores = 2;
    // Core 0 has an error line; core 1 takes its errors on the normal line.
    hw_engine_core_desc d[2] = {{70, 71, 100}, {72, 0, 100}};
    cfg.core = d;
    hw_engine_regmap &r = cfg.map;
    r.stride = 0x100;
    r.start = kStart;
    r.start_bit = 1;
    r.reset = r.status = r.int_raw = r.int_mask = r.int_clear = HW_ENGINE_NOREG;
    r.cycles = r.error = r.clock = r.ssid = HW_ENGINE_NOREG;
    r.error_needs_reset = true;
    r.banks[0] = {true, kRaw0, kMask0, kClr0, false, 0xFF, false, 0x1, 0, 0, false};
    r.banks[1] = {true, kRaw1, kMask1, kClr1, true, 0, true, 0, 0x2, 0x4, true};
    r.banks[2] = {true, HW_ENGINE_NOREG, HW_ENGINE_NOREG, kClr2, false, 0, false, 0, 0, 0, false};
    // Mode 0 completes, 1 fails with code 0x80, 2 fails without a code, 3
    // completes naming bit 8 of group 0 (outside the bits that drive its line).
    cfg.ops.task = [](void *, hw_engine_task *t) {
        uint32_t mode = hw_engine_reg(t, kMode);
        hw_engine_task_ns(t, 100);
        if (mode == 1)
            hw_engine_task_error(t, 0x80);
        if (mode == 3)
            hw_engine_task_raw(t, 0, 0x100);
        return mode == 1 || mode == 2 ? HW_ENGINE_ERROR : HW_ENGINE_DONE;
    };
    Env::get().reset();
    cfg.env = Env::get().env();
    hw_engine_model *m = hw_engine_create(cfg);
    ASSERT_NE(m, nullptr);
    auto rd = [m](unsigned core, uint32_t off) {
        return (uint32_t)hw_regbank_access_read(hw_engine_bank(m), core * 0x100 + off, 4);
    };
    auto wr = [m](unsigned core, uint32_t off, uint32_t v) {
        hw_regbank_access_write(hw_engine_bank(m), core * 0x100 + off, v, 4);
    };
    struct Case {
        const char *what;
        unsigned core;
        uint32_t mode;
        hw_engine_fault inject;
        uint32_t raw0, raw1;
        unsigned line;  // the line left high (0: none)
        bool need_reset;
    } cases[] = {
        {"done", 0, 0, HW_ENGINE_FAULT_NONE, 0x1, 0, 70, false},
        {"error code", 0, 1, HW_ENGINE_FAULT_NONE, 0, 0x80, 71, true},
        {"error without a code", 0, 2, HW_ENGINE_FAULT_NONE, 0, 0x2, 71, true},
        {"injected bus error", 0, 0, HW_ENGINE_FAULT_BUS_ERROR, 0, 0x4, 71, true},
        {"error on the normal line", 1, 2, HW_ENGINE_FAULT_NONE, 0, 0x2, 72, true},
        {"bits the body named", 0, 3, HW_ENGINE_FAULT_NONE, 0x100, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hw_engine_reset_core(m, c.core, true);
        wr(c.core, kMask1, 0xFFFFFFFF);
        wr(c.core, kMode, c.mode);
        if (c.inject)
            hw_engine_inject(m, c.core, c.inject);
        wr(c.core, kStart, 1);
        hw_engine_settle(m);
        Env::get().advance(100);
        hw_engine_settle(m);
        EXPECT_EQ(rd(c.core, kRaw0), c.raw0);
        EXPECT_EQ(rd(c.core, kRaw1), c.raw1);
        for (unsigned line : {70u, 71u, 72u})
            EXPECT_EQ(Env::get().high(line), line == c.line) << "line " << line;
        EXPECT_EQ(hw_engine_get_state(m, c.core).need_reset, c.need_reset);
        // Raw registers are read-only; a clear reads 0 and clears its own
        // group only; masking drops the line and leaves the event pending.
        wr(c.core, kRaw0, 0);
        wr(c.core, kRaw1, 0);
        wr(c.core, kClr2, 0xFFFFFFFF);
        EXPECT_EQ(rd(c.core, kRaw0), c.raw0);
        EXPECT_EQ(rd(c.core, kRaw1), c.raw1);
        EXPECT_EQ(rd(c.core, kClr0) | rd(c.core, kClr1) | rd(c.core, kClr2), 0u);
        wr(c.core, kMask0, 0xFFFFFFFF);
        wr(c.core, kMask1, 0);
        hw_engine_settle(m);
        for (unsigned line : {70u, 71u, 72u})
            EXPECT_FALSE(Env::get().high(line)) << "line " << line;
        EXPECT_EQ(rd(c.core, kRaw0), c.raw0);
        wr(c.core, kClr0, 0xFFFFFFFF);
        EXPECT_EQ(rd(c.core, kRaw0), 0u);
        EXPECT_EQ(rd(c.core, kRaw1), c.raw1);
        wr(c.core, kClr1, 0xFFFFFFFF);
        EXPECT_EQ(rd(c.core, kRaw1), 0u);
        wr(c.core, kMask0, 0);
        hw_engine_settle(m);
        if (c.need_reset) {
            // Starts are refused until the core is reset.
            uint32_t starts = hw_engine_get_state(m, c.core).starts;
            wr(c.core, kStart, 1);
            EXPECT_EQ(hw_engine_get_state(m, c.core).starts, starts);
            hw_engine_reset_core(m, c.core, true);
            EXPECT_FALSE(hw_engine_get_state(m, c.core).need_reset);
        }
    }
    hw_engine_destroy(m);
}

// A body writes a run of registers back at once: the driver reads them as
// written, the body reads its own write-backs, and the part of the run past
// the core's registers is left out.
TEST(EngineModelRegs, ABlockOfWriteBacksLandsLikeSingleWrites)
{
    constexpr uint32_t kStart = 0x00, kRaw = 0x10, kMask = 0x14, kClr = 0x18, kStride = 0x100;
    OneCore one("block", 0x7A500000ULL, 73);
    hw_engine_config &cfg = one.cfg;
    hw_engine_regmap &r = cfg.map;
    r.stride = kStride;
    r.start = kStart;
    r.start_bit = 1;
    r.reset = r.status = r.int_raw = r.int_mask = r.int_clear = HW_ENGINE_NOREG;
    r.cycles = r.error = r.clock = r.ssid = HW_ENGINE_NOREG;
    r.banks[0] = {true, kRaw, kMask, kClr, false, 0xFF, false, 0x1, 0, 0, false};
    // The body writes words 0xC0.. (0xC0 + 4i gets 0x5000 + i) up to 0x10
    // words past the map's end, then reads its writes back into the first
    // two words after the run.
    static std::vector<uint32_t> seen;
    cfg.ops.task = [](void *, hw_engine_task *t) {
        std::vector<uint32_t> v(0x20);
        for (uint32_t i = 0; i < v.size(); i++)
            v[i] = 0x5000 + i;
        hw_engine_set_regs(t, 0xC0, v.data(), v.size());
        seen.clear();
        for (uint32_t off = 0xC0; off < kStride; off += 4)
            seen.push_back(hw_engine_reg(t, off));
        hw_engine_task_ns(t, 100);
        return HW_ENGINE_DONE;
    };
    Env::get().reset();
    cfg.env = Env::get().env();
    hw_engine_model *m = hw_engine_create(cfg);
    ASSERT_NE(m, nullptr);
    auto rd = [m](uint32_t off) { return (uint32_t)hw_regbank_access_read(hw_engine_bank(m), off, 4); };
    hw_regbank_access_write(hw_engine_bank(m), kStart, 1, 4);
    hw_engine_settle(m);
    Env::get().advance(100);
    hw_engine_settle(m);
    EXPECT_EQ(rd(kRaw), 1u);
    std::vector<uint32_t> want;
    for (uint32_t off = 0xC0; off < kStride; off += 4) {
        want.push_back(0x5000 + (off - 0xC0) / 4);
        EXPECT_EQ(rd(off), want.back()) << "register 0x" << std::hex << off;
    }
    EXPECT_EQ(seen, want) << "the body reads back what it wrote";
    EXPECT_EQ(rd(0xBC), 0u) << "the register before the run is untouched";
    std::vector<uint32_t> ran(kStride / 4);
    ASSERT_EQ(hw_engine_start_regs(m, 0, ran.data(), ran.size()), ran.size());
    EXPECT_EQ(ran[0xC0 / 4], 0x5000u);
    EXPECT_EQ(ran[kStride / 4 - 1], 0x5000u + (kStride - 0xC0) / 4 - 1);
    hw_engine_destroy(m);
}

// The window a task runs with is the one its start saw, however large the
// window and wherever the driver writes after the start: the body reads
// the start's words across every page, its own write-backs, and nothing
// the driver or a hook's store wrote meanwhile (word by word, or as a run
// of words that crosses the latch's pages and the window's end); the
// latch stays until the next start, through a reset that zeroes the
// window.
TEST(EngineModelRegs, TheLatchIsTheWindowOfItsStart)
{
    // Write-backs to a page nobody else wrote after the start, and to one
    // the driver wrote; a hook's store to a third.
    constexpr uint32_t kStride = 0x2000, kFirst = 0x100, kBack = 0x1E00, kBack2 = 0x1F00, kHooked = 0x204;
    OneCore one("latch", 0x7A600000ULL, 74);
    hw_engine_config &cfg = one.cfg;
    cfg.map = hw_copy_regmap();
    cfg.map.stride = kStride;
    static std::vector<uint32_t> seen, run_seen;
    // The body waits until the test lets it go on.
    static struct {
        std::mutex lock;
        std::condition_variable cv;
        bool go = false;
    } gate;
    cfg.ops.task = [](void *, hw_engine_task *t) {
        {
            std::unique_lock<std::mutex> g(gate.lock);
            gate.cv.wait_for(g, std::chrono::seconds(60), [] { return gate.go; });
            gate.go = false;
        }
        hw_engine_set_reg(t, kBack, 0xB0B0);
        const uint32_t back[2] = {0xC1, 0xC2};
        hw_engine_set_regs(t, kBack2, back, 2);
        seen.clear();
        for (uint32_t off = kFirst; off < kStride; off += 4)
            seen.push_back(hw_engine_reg(t, off));
        // Two words past the window's end: they read 0.
        run_seen.assign((kStride - kFirst) / 4 + 2, 0xFFFFFFFF);
        hw_engine_regs(t, kFirst, run_seen.data(), run_seen.size());
        hw_engine_task_ns(t, 100);
        return HW_ENGINE_DONE;
    };
    hw_engine_model *m = create_on_env(cfg);
    ASSERT_NE(m, nullptr);
    hw_regbank *b = hw_engine_bank(m);
    auto wr = [b](uint32_t off, uint32_t v) { hw_regbank_access_write(b, off, v, 4); };
    auto rd = [b](uint32_t off) { return (uint32_t)hw_regbank_access_read(b, off, 4); };
    auto word = [](uint32_t off, uint32_t run) { return run << 24 | off; };
    auto start_regs = [m] {
        std::vector<uint32_t> r(kStride / 4);
        EXPECT_EQ(hw_engine_start_regs(m, 0, r.data(), r.size()), r.size());
        return r;
    };
    std::vector<uint32_t> none(kStride / 4, 0xFFFFFFFF);
    EXPECT_EQ(hw_engine_start_regs(m, 0, none.data(), none.size()), 0u) << "nothing latched before a start";
    EXPECT_EQ(none[0], 0xFFFFFFFFu);
    for (uint32_t run = 1; run <= 2; run++) {
        SCOPED_TRACE(run);
        for (uint32_t off = kFirst; off < kStride; off += 4)
            wr(off, word(off, run));
        // The body goes on once the driver has written the next task's
        // words (every other word of every other 256 bytes) and a hook's
        // store has changed one more.
        wr(HW_COPY_START, 1);
        for (uint32_t off = kFirst; off < kStride; off += 8)
            if (off / 0x100 % 2)
                wr(off, word(off, run + 10));
        wr(kBack2, 0xD00D);
        hw_engine_locked(m, [](void *mm) { hw_engine_poke(static_cast<hw_engine_model *>(mm), 0, kHooked, 0xEE); }, m);
        {
            std::lock_guard<std::mutex> g(gate.lock);
            gate.go = true;
        }
        gate.cv.notify_all();
        hw_engine_settle(m);
        Env::get().advance(100);
        hw_engine_settle(m);
        ASSERT_EQ(hw_engine_get_state(m, 0).completions, run);
        std::vector<uint32_t> want;
        for (uint32_t off = kFirst; off < kStride; off += 4)
            want.push_back(off == kBack ? 0xB0B0 : off == kBack2 ? 0xC1 : off == kBack2 + 4 ? 0xC2 : word(off, run));
        EXPECT_EQ(seen, want) << "the body read the start's window and its own write-backs";
        std::vector<uint32_t> run_want = want;
        run_want.insert(run_want.end(), {0u, 0u});
        EXPECT_EQ(run_seen, run_want) << "a run of words reads the same, and nothing past the window";
        std::vector<uint32_t> latched = start_regs();
        EXPECT_TRUE(std::equal(want.begin(), want.end(), latched.begin() + kFirst / 4));
        // The window has every later write, the core's write-backs too.
        EXPECT_EQ(rd(0x100), word(0x100, run + 10));
        EXPECT_EQ(rd(0x104), word(0x104, run));
        EXPECT_EQ(rd(0x200), word(0x200, run));
        EXPECT_EQ(rd(kHooked), 0xEEu);
        EXPECT_EQ(rd(kBack), 0xB0B0u);
        EXPECT_EQ(rd(kBack2), 0xC1u);
        EXPECT_EQ(rd(kBack2 + 4), 0xC2u);
        EXPECT_EQ(rd(kBack2 + 8), word(kBack2 + 8, run + 10));
        // A reset that zeroes the window leaves the latch as it was.
        hw_engine_reset_core(m, 0, true);
        EXPECT_EQ(rd(0x104), 0u);
        EXPECT_EQ(start_regs(), latched);
        wr(HW_COPY_INT_CLR, ~0U);
    }
    hw_engine_destroy(m);
}

TEST_F(EngineModel, StraysPulseLinesWithNothingBehind)
{
    hw_engine_stray(m_, 0);
    hw_engine_stray(m_, 0, true);
    hw_engine_stray(m_, 1, true);  // no error line: the normal line
    hw_engine_settle(m_);
    EXPECT_EQ(Env::get().asserted(60), 1u);
    EXPECT_EQ(Env::get().asserted(61), 1u);
    EXPECT_EQ(Env::get().asserted(62), 1u);
    EXPECT_FALSE(Env::get().high(60));
    EXPECT_FALSE(Env::get().high(61));
    EXPECT_FALSE(Env::get().high(62));
    EXPECT_EQ(rd(0, HW_COPY_INT_RAW), 0u);
}

// Two devices: each model numbers its cores from its first global id, and
// each core copies for its own process.
TEST_F(EngineModel, TwoDevicesWithGlobalCoreIds)
{
    hw_engine_core_desc d[2] = {{70, 71, 100}, {72, 73, 100}};
    hw_engine_model *dev1 = hw_copy_create("copy1", kPhys + 0x10000, 2, 2, d, Env::get().env());
    ASSERT_NE(dev1, nullptr);
    EXPECT_EQ(hw_copy_create("overlap", kPhys, 1, 0, d, Env::get().env()), nullptr);
    EXPECT_EQ(hw_engine_core_of(m_, 1), 1);
    EXPECT_EQ(hw_engine_core_of(m_, 2), -1);
    EXPECT_EQ(hw_engine_core_of(dev1, 2), 0);
    EXPECT_EQ(hw_engine_core_of(dev1, 3), 1);
    EXPECT_EQ(hw_engine_core_of(dev1, 4), -1);
    hw_engine_set_dma(dev1, 1, Env::dma, &Env::get(), 0x31);
    Env::get().add(kSsid, kSrc, pattern(128, 4), false);
    Env::get().add(kSsid, kDst, std::vector<uint8_t>(128, 0), true);
    Env::get().add(kSsid + 1, kSrc, pattern(128, 8), false);
    Env::get().add(kSsid + 1, kDst, std::vector<uint8_t>(128, 0), true);
    auto run = [&](hw_engine_model *m, unsigned core, uint32_t ssid) {
        auto at = [&](uint32_t reg) { return core * HW_COPY_STRIDE + reg; };
        hw_regbank *b = hw_engine_bank(m);
        hw_regbank_access_write(b, at(HW_COPY_INT_EN), 1, 4);
        hw_regbank_access_write(b, at(HW_COPY_SSID), ssid, 4);
        hw_regbank_access_write(b, at(HW_COPY_SRC_LO), (uint32_t)kSrc, 4);
        hw_regbank_access_write(b, at(HW_COPY_DST_LO), (uint32_t)kDst, 4);
        hw_regbank_access_write(b, at(HW_COPY_LEN), 128, 4);
        hw_regbank_access_write(b, at(HW_COPY_START), 1, 4);
    };
    run(m_, 1, kSsid);
    run(dev1, 1, kSsid + 1);
    hw_engine_settle(m_);
    hw_engine_settle(dev1);
    Env::get().advance(copy_ns(128));
    hw_engine_settle(m_);
    hw_engine_settle(dev1);
    EXPECT_EQ(Env::get().asserted(62), 1u);
    EXPECT_EQ(Env::get().asserted(72), 1u);
    EXPECT_EQ(Env::get().bytes(1), pattern(128, 4));
    EXPECT_EQ(Env::get().bytes(3), pattern(128, 8));
    hw_engine_destroy(dev1);
    // Lines a model leaves asserted go down when it goes.
    EXPECT_FALSE(Env::get().high(72));
}

// Registers are 32 bits: a 64-bit access is the low register then the
// high one; sub-word and unaligned accesses touch nothing and are logged;
// the task runs with the window as its start latched it.
TEST_F(EngineModel, RegisterWidthsAndTheStartLatch)
{
    hw_regbank *b = hw_engine_bank(m_);
    hw_regbank_access_write(b, HW_COPY_SRC_LO, 0x1200345000ULL, 8);
    EXPECT_EQ(rd(0, HW_COPY_SRC_LO), 0x345000u);
    EXPECT_EQ(rd(0, HW_COPY_SRC_HI), 0x12u);
    EXPECT_EQ(hw_regbank_access_read(b, HW_COPY_SRC_LO, 8), 0x1200345000ULL);
    // A 64-bit write reaches the modelled registers through their rules:
    // here the mask (low) and the clear (high) of core 1.
    hw_regbank_access_write(b, HW_COPY_STRIDE + HW_COPY_INT_EN, 0xFFFFFFFF00000005ULL, 8);
    EXPECT_EQ(rd(1, HW_COPY_INT_EN), 5u);
    struct Bad {
        const char *what;
        uint64_t off;
        unsigned width;
        bool write;
    } bad[] = {
        {"byte write", HW_COPY_PATTERN, 1, true},
        {"half-word write", HW_COPY_PATTERN + 2, 2, true},
        {"unaligned word write", HW_COPY_PATTERN + 1, 4, true},
        {"64-bit write at 4 mod 8", HW_COPY_SRC_HI, 8, true},
        {"byte read", HW_COPY_STATUS, 1, false},
        {"unaligned 64-bit read", HW_COPY_SRC_LO + 4, 8, false},
    };
    wr(0, HW_COPY_PATTERN, 0x11223344);
    for (const Bad &c : bad) {
        SCOPED_TRACE(c.what);
        uint32_t refused = hw_engine_get_state(m_, 0).refused_accesses;
        ::testing::internal::CaptureStderr();
        uint64_t v = 0;
        if (c.write)
            hw_regbank_access_write(b, c.off, 0xAAAAAAAAAAAAAAAAULL, c.width);
        else
            v = hw_regbank_access_read(b, c.off, c.width);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(v, 0u);
        EXPECT_NE(err.find("refused"), std::string::npos) << err;
        EXPECT_EQ(hw_engine_get_state(m_, 0).refused_accesses, refused + 1);
        EXPECT_EQ(rd(0, HW_COPY_PATTERN), 0x11223344u);
        EXPECT_EQ(rd(0, HW_COPY_SRC_LO), 0x345000u);
        EXPECT_EQ(rd(0, HW_COPY_SRC_HI), 0x12u);
    }
    // The driver programs the next task's source while this one runs: the
    // task copies from the source it was started with.
    Env::get().add(kSsid, kSrc, pattern(256, 1), false);
    Env::get().add(kSsid, kDst, std::vector<uint8_t>(256, 0), true);
    Env::get().add(kSsid, kSrc + 0x1000, pattern(256, 77), false);
    wr(0, HW_COPY_INT_EN, 7);
    program(0, kSrc, kDst, 256);
    // The clock goes off right after the start, so the body (which waits
    // for the clock) begins only after the new source is written.
    wr(0, HW_COPY_START, 1);
    wr(0, HW_COPY_CLK_EN, 0);
    wr(0, HW_COPY_SRC_LO, (uint32_t)(kSrc + 0x1000));
    wr(0, HW_COPY_CLK_EN, 1);
    hw_engine_settle(m_);
    advance(copy_ns(256));
    EXPECT_EQ(rd(0, HW_COPY_INT_RAW), HW_COPY_INT_DONE);
    EXPECT_EQ(Env::get().bytes(1), pattern(256, 1));
    EXPECT_EQ(rd(0, HW_COPY_SRC_LO), (uint32_t)(kSrc + 0x1000)) << "the window keeps the driver's write";
    std::vector<uint32_t> ran(HW_COPY_STRIDE / 4);
    ASSERT_EQ(hw_engine_start_regs(m_, 0, ran.data(), ran.size()), ran.size());
    EXPECT_EQ(ran[HW_COPY_SRC_LO / 4], (uint32_t)kSrc);
    EXPECT_EQ(ran[HW_COPY_DONE_BYTES / 4], 256u) << "the core's write-back is in the latch too";
}

// The cores of a model work at once: each core's body waits until every
// core's body has begun, which only cores with threads of their own reach.
TEST(EngineModelCores, BodiesOfAllCoresRunAtOnce)
{
    constexpr unsigned kCores = 4;
    struct Shared {
        std::mutex lock;
        std::condition_variable cv;
        unsigned in = 0, met = 0;
    } sh;
    hw_engine_config cfg{};
    cfg.name = "cores-at-once";
    cfg.phys = 0x7A300000ULL;
    cfg.cores = kCores;
    std::vector<hw_engine_core_desc> d(kCores, hw_engine_core_desc{0, 0, 100});
    cfg.core = d.data();
    cfg.map = hw_copy_regmap();
    cfg.ops.ctx = &sh;
    cfg.ops.task = [](void *ctx, hw_engine_task *t) {
        auto *s = static_cast<Shared *>(ctx);
        std::unique_lock<std::mutex> g(s->lock);
        s->in++;
        s->cv.notify_all();
        if (s->cv.wait_for(g, std::chrono::seconds(30), [s] { return s->in == kCores; }))
            s->met++;
        hw_engine_task_ns(t, 100);
        return HW_ENGINE_DONE;
    };
    hw_engine_model *m = create_on_env(cfg);
    ASSERT_NE(m, nullptr);
    for (unsigned i = 0; i < kCores; i++)
        hw_regbank_access_write(hw_engine_bank(m), i * HW_COPY_STRIDE + HW_COPY_START, 1, 4);
    hw_engine_settle(m);
    Env::get().advance(100);
    hw_engine_settle(m);
    {
        std::lock_guard<std::mutex> g(sh.lock);
        EXPECT_EQ(sh.met, kCores);
    }
    for (unsigned i = 0; i < kCores; i++)
        EXPECT_EQ(hw_engine_get_state(m, i).completions, 1u) << "core " << i;
    hw_engine_destroy(m);
}

// The in-place access of a core: a body's open reaches the bound function
// with the core's stream id and the task's substream id (or the ids it
// names), gets the memory behind the range and ends the access through the
// same binding. Where the range cannot be had in place, or the task has
// faulted or is to fault, the open gives nothing (the bound function is not
// even asked when the task is faulted): the DMA then reports the fault as
// it does without the binding.
TEST(EngineModelInPlace, OpensTheRangeOrLeavesTheAccessToTheDma)
{
    constexpr uint64_t kBase = 0x50000, kUnmapped = 0x900000;
    constexpr uint32_t kCoreSid = 0x21, kTaskSsid = 9;
    struct Opened {
        uint32_t sid, ssid;
        uint64_t addr;
        size_t len;
        bool write;
    };
    struct Shared {
        std::mutex lock;
        std::vector<uint8_t> mem = pattern(4096, 6);  // device addresses kBase onwards
        // The case: the binding's open gives ranges within `mem`; the body
        // faults a read first; opens with ids of its own; the range.
        bool give = true, fault_first = false, own_ids = false, write = false;
        uint64_t addr = kBase + 64;
        size_t len = 256;
        // What happened.
        std::vector<Opened> opened;
        unsigned closed = 0;
        bool got = false, host_right = false;
        int dma_rc = 1;
    } sh;
    auto dma = [](void *c, uint32_t, uint32_t, uint64_t addr, void *buf, size_t len, bool write) {
        auto *s = static_cast<Shared *>(c);
        std::lock_guard<std::mutex> g(s->lock);
        if (addr < kBase || addr + len > kBase + s->mem.size())
            return -EFAULT;
        if (write)
            memcpy(s->mem.data() + (addr - kBase), buf, len);
        else
            memcpy(buf, s->mem.data() + (addr - kBase), len);
        return 0;
    };
    auto open = [](void *c, uint32_t sid, uint32_t ssid, uint64_t addr, size_t len, bool write,
                   uint8_t **host) -> void * {
        auto *s = static_cast<Shared *>(c);
        std::lock_guard<std::mutex> g(s->lock);
        s->opened.push_back({sid, ssid, addr, len, write});
        if (!s->give || addr < kBase || addr + len > kBase + s->mem.size())
            return nullptr;
        *host = s->mem.data() + (addr - kBase);
        return s;
    };
    auto close = [](void *c, void *access) {
        auto *s = static_cast<Shared *>(c);
        std::lock_guard<std::mutex> g(s->lock);
        EXPECT_EQ(access, s);
        s->closed++;
    };
    hw_engine_config cfg{};
    cfg.name = "in-place";
    cfg.phys = 0x7A400000ULL;
    cfg.cores = 1;
    hw_engine_core_desc d{0, 0, 100};
    cfg.core = &d;
    cfg.map = hw_copy_regmap();
    cfg.ops.ctx = &sh;
    cfg.ops.task = [](void *ctx, hw_engine_task *t) {
        auto *s = static_cast<Shared *>(ctx);
        uint8_t b[256];
        if (s->fault_first)
            (void)hw_engine_dma_read(t, kUnmapped, b, 4);
        uint8_t *host = nullptr;
        void *a = s->own_ids ? hw_engine_open_sid(t, 0x33, 0x44, s->addr, s->len, s->write, &host)
                             : hw_engine_open(t, s->addr, s->len, s->write, &host);
        s->got = a != nullptr;
        if (a) {
            s->host_right = host == s->mem.data() + (s->addr - kBase);
            hw_engine_close(t, a);
        } else {
            EXPECT_EQ(host, nullptr);
        }
        s->dma_rc = hw_engine_dma_read(t, s->addr, b, std::min(s->len, sizeof(b)));
        hw_engine_task_ns(t, 100);
        return HW_ENGINE_DONE;
    };
    hw_engine_model *m = create_on_env(cfg);
    ASSERT_NE(m, nullptr);
    hw_engine_set_dma(m, 0, dma, &sh, kCoreSid);

    struct Case {
        const char *what;
        bool bind, give, fault_first, own_ids, write;
        hw_engine_fault inject;
        uint64_t addr;
        size_t len;
        // Expected: opens asked of the binding, the range given, the DMA's
        // result after it, a bus error.
        unsigned opens;
        bool got;
        int dma_rc;
        bool bus_error;
    } cases[] = {
        {"a read in place", true, true, false, false, false, HW_ENGINE_FAULT_NONE, kBase + 64, 256, 1, true, 0, false},
        {"a write in place", true, true, false, false, true, HW_ENGINE_FAULT_NONE, kBase + 64, 256, 1, true, 0, false},
        {"ids of the access", true, true, false, true, true, HW_ENGINE_FAULT_NONE, kBase, 4096, 1, true, 0, false},
        {"not had in place: the DMA moves it", true, false, false, false, false, HW_ENGINE_FAULT_NONE, kBase, 256, 1,
         false, 0, false},
        {"unmapped: the DMA faults", true, true, false, false, false, HW_ENGINE_FAULT_NONE, kUnmapped, 256, 1, false,
         -EFAULT, true},
        {"no binding", false, true, false, false, false, HW_ENGINE_FAULT_NONE, kBase, 256, 0, false, 0, false},
        {"an empty range", true, true, false, false, false, HW_ENGINE_FAULT_NONE, kBase, 0, 0, false, 0, false},
        {"an injected DMA fault", true, true, false, false, true, HW_ENGINE_FAULT_DMA, kBase, 256, 0, false, -EFAULT,
         true},
        {"a task already faulted", true, true, true, false, false, HW_ENGINE_FAULT_NONE, kBase, 256, 0, false, -EFAULT,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> g(sh.lock);
            sh.give = c.give;
            sh.fault_first = c.fault_first;
            sh.own_ids = c.own_ids;
            sh.write = c.write;
            sh.addr = c.addr;
            sh.len = c.len;
            sh.opened.clear();
            sh.closed = 0;
            sh.got = sh.host_right = false;
            sh.dma_rc = 1;
        }
        if (c.bind)
            hw_engine_set_in_place(m, 0, open, close, &sh);
        else
            hw_engine_set_in_place(m, 0, nullptr, nullptr, nullptr);
        if (c.inject)
            hw_engine_inject(m, 0, c.inject);
        uint32_t bus_errors = hw_engine_get_state(m, 0).bus_errors, done = hw_engine_get_state(m, 0).completions;
        hw_regbank_access_write(hw_engine_bank(m), HW_COPY_SSID, kTaskSsid, 4);
        hw_regbank_access_write(hw_engine_bank(m), HW_COPY_START, 1, 4);
        hw_engine_settle(m);
        Env::get().advance(100);
        hw_engine_settle(m);
        hw_engine_state st = hw_engine_get_state(m, 0);
        EXPECT_EQ(st.completions, done + 1);
        EXPECT_EQ(st.bus_errors - bus_errors, c.bus_error ? 1u : 0u);
        std::lock_guard<std::mutex> g(sh.lock);
        ASSERT_EQ(sh.opened.size(), c.opens);
        if (c.opens) {
            const Opened &o = sh.opened[0];
            EXPECT_EQ(o.sid, c.own_ids ? 0x33u : kCoreSid);
            EXPECT_EQ(o.ssid, c.own_ids ? 0x44u : kTaskSsid);
            EXPECT_EQ(o.addr, c.addr);
            EXPECT_EQ(o.len, c.len);
            EXPECT_EQ(o.write, c.write);
        }
        EXPECT_EQ(sh.got, c.got);
        EXPECT_EQ(sh.host_right, c.got);
        EXPECT_EQ(sh.closed, c.got ? 1u : 0u) << "every access given is ended, through the binding that gave it";
        EXPECT_EQ(sh.dma_rc, c.dma_rc);
        // A bus error leaves nothing for the next case to reset: the copy
        // map's error completion needs no reset.
        hw_regbank_access_write(hw_engine_bank(m), HW_COPY_INT_CLR, 7, 4);
    }
    hw_engine_destroy(m);
}

// A core on a plain DMA view: its accesses go through the port (bus
// addresses, no substream); an unbound port faults every access.
TEST_F(EngineModel, PlainDmaPort)
{
    hw_dma_port *port = hw_dma_port_create("copy0");
    hw_dma_port_bind(
        port,
        [](void *ctx, uint64_t addr, void *buf, size_t len, bool write) {
            return Env::dma(ctx, 0, 0, addr, buf, len, write);
        },
        &Env::get());
    hw_engine_set_dma_port(m_, 0, port);
    Env::get().add(0, kSrc, pattern(512, 2), false);
    Env::get().add(0, kDst, std::vector<uint8_t>(512, 0), true);
    wr(0, HW_COPY_INT_EN, 7);
    program(0, kSrc, kDst, 512, 0);
    wr(0, HW_COPY_START, 1);
    hw_engine_settle(m_);
    advance(copy_ns(512));
    EXPECT_EQ(rd(0, HW_COPY_INT_RAW), HW_COPY_INT_DONE);
    EXPECT_EQ(Env::get().bytes(1), pattern(512, 2));
    hw_dma_port_bind(port, nullptr, nullptr);
    wr(0, HW_COPY_INT_CLR, 7);
    wr(0, HW_COPY_START, 1);
    hw_engine_settle(m_);
    advance(copy_ns(512));
    EXPECT_EQ(rd(0, HW_COPY_INT_RAW), HW_COPY_INT_BUS);
    hw_engine_set_dma(m_, 0, nullptr, nullptr, 0);
    hw_dma_port_destroy(port);
}

// The power window: a core's clock and reset in a controller window
// (set/clear registers, status bits answering after their reads), its
// clamp a port word of a second window (the value is the request); the
// copy engine and a second model claim offsets of the same window through
// its router, the rest of it is plain storage, and the model's offsets go
// back to plain storage with it.
TEST_F(EngineModel, PowerWindowThroughTheBankRouter)
{
    constexpr uint32_t kOn = 0x10, kOff = 0x14, kSt = 0x18, kRstOn = 0x20, kRstOff = 0x24, kRstSt = 0x28, kPort = 0x40;
    hw_regbank *sc = hw_regbank_create("pw_sc", 0x7A400000ULL, 0x1000);
    hw_regbank *sche = hw_regbank_create("pw_sche", 0x7A500000ULL, 0x1000);
    ASSERT_NE(sc, nullptr);
    ASSERT_NE(sche, nullptr);
    auto brd = [](hw_regbank *b, uint32_t off) { return (uint32_t)hw_regbank_access_read(b, off, 4); };
    auto bwr = [](hw_regbank *b, uint32_t off, uint32_t v) { hw_regbank_access_write(b, off, v, 4); };
    hw_engine_power p{};
    p.ctl[HW_ENGINE_POWER_CLOCK] = {sc, kOn, kOff, 1U << 1, kSt, 1U << 1, 0, false};
    p.ctl[HW_ENGINE_POWER_RESET] = {sc, kRstOn, kRstOff, 1U << 1, kRstSt, 0x22, 1, false};
    p.ctl[HW_ENGINE_POWER_CLAMP] = {sche, kPort, kPort, 1, kPort, 1, 1, false};
    Env::get().add(kSsid, kSrc, pattern(64, 1), true);
    program(1, kSrc, kSrc, 64);
    hw_engine_power_wire(m_, 1, p);
    hw_engine_power_state ps = hw_engine_get_power(m_, 1);
    EXPECT_TRUE(ps.wired);
    EXPECT_FALSE(ps.on[HW_ENGINE_POWER_CLOCK]);
    EXPECT_TRUE(ps.on[HW_ENGINE_POWER_RESET]);
    EXPECT_TRUE(ps.on[HW_ENGINE_POWER_CLAMP]);
    EXPECT_EQ(rd(0, HW_COPY_LEN), 0u) << "the reset zeroed the window";
    EXPECT_EQ(hw_engine_get_state(m_, 1).status & HW_COPY_ST_CLOCK_ON, 0u);
    EXPECT_EQ(brd(sc, kRstSt), 0x22u);

    // The clock answers on the third status read; the request registers read 0.
    hw_engine_power_set_delay(m_, 1, HW_ENGINE_POWER_CLOCK, 3);
    bwr(sc, kOn, 1U << 0);  // another core's bit: nothing asked of this one
    EXPECT_EQ(hw_engine_get_power(m_, 1).requests[HW_ENGINE_POWER_CLOCK], 0u);
    bwr(sc, kOn, 1U << 1);
    EXPECT_EQ(brd(sc, kOn), 0u);
    EXPECT_EQ(brd(sc, kSt), 0u);
    EXPECT_EQ(brd(sc, kSt), 0u);
    EXPECT_EQ(brd(sc, kSt), 1U << 1);
    EXPECT_TRUE(hw_engine_get_power(m_, 1).on[HW_ENGINE_POWER_CLOCK]);
    EXPECT_NE(hw_engine_get_state(m_, 1).status & HW_COPY_ST_CLOCK_ON, 0u);
    // Out of reset at once; the clamp is the port word's value, a late
    // write keeps the old one.
    bwr(sc, kRstOff, 1U << 1);
    EXPECT_EQ(brd(sc, kRstSt), 0u);
    hw_engine_power_set_late(m_, 1, HW_ENGINE_POWER_CLAMP, 1);
    bwr(sche, kPort, 0);
    EXPECT_EQ(brd(sche, kPort), 1u);
    bwr(sche, kPort, 0);
    EXPECT_EQ(brd(sche, kPort), 0u);
    EXPECT_FALSE(hw_engine_get_power(m_, 1).on[HW_ENGINE_POWER_CLAMP]);
    // A second model claims other offsets of the controller window.
    struct Other {
        uint32_t writes = 0;
    } other;
    ASSERT_TRUE(hw_bank_claim(
        sc, 0x80, 4, [](hw_regbank *, uint64_t, unsigned, void *) -> uint64_t { return 0x5A; },
        [](hw_regbank *, uint64_t, uint64_t, unsigned, void *c) { static_cast<Other *>(c)->writes++; }, &other));
    bwr(sc, 0x80, 1);
    EXPECT_EQ(brd(sc, 0x80), 0x5Au);
    EXPECT_EQ(other.writes, 1u);
    bwr(sc, 0x84, 0x1234);
    EXPECT_EQ(brd(sc, 0x84), 0x1234u) << "unclaimed offsets are plain storage";
    // A reset request while a task runs drops it and zeroes the window.
    wr(1, HW_COPY_INT_EN, 1);
    program(1, kSrc, kSrc, 64);
    hw_engine_power_set_delay(m_, 1, HW_ENGINE_POWER_CLOCK, 0);
    bwr(sc, kOff, 1U << 1);  // clock off: the start waits
    wr(1, HW_COPY_START, 1);
    EXPECT_EQ(hw_engine_get_state(m_, 1).clock_off_starts, 1u);
    bwr(sc, kOn, 1U << 1);
    wr(1, HW_COPY_START, 1);
    bwr(sc, kRstOn, 1U << 1);
    hw_engine_settle(m_);
    advance(copy_ns(64));
    EXPECT_EQ(hw_engine_get_state(m_, 1).completions, 0u);
    EXPECT_EQ(rd(1, HW_COPY_LEN), 0u);
    // The model goes: its offsets are plain storage again, the other
    // model's claim stays.
    TearDown();
    bwr(sc, kOn, 7);
    EXPECT_EQ(brd(sc, kOn), 7u);
    EXPECT_EQ(brd(sc, 0x80), 0x5Au);
    hw_bank_release(sc, &other);
    EXPECT_EQ(brd(sc, 0x80), 0u) << "the other model's write was its own";
    // A bank with a model of its own is not routed.
    hw_engine_subctrl *own = hw_engine_subctrl_create("pw_own", 0x7A600000ULL, 0x1000);
    EXPECT_FALSE(hw_bank_claim(hw_engine_subctrl_bank(own), 0, 4, nullptr, nullptr, &other));
    hw_engine_subctrl_destroy(own);
    hw_regbank_destroy(sc);
    hw_regbank_destroy(sche);
    SetUp();
}

// The subsystem controller's sequences: a request answered after N status
// reads, one never answered, and the opposite request taking effect at once.
TEST(EngineSubctrl, PolledSequences)
{
    hw_engine_subctrl *c = hw_engine_subctrl_create("subctl", 0x7A200000ULL, 0x1000);
    ASSERT_NE(c, nullptr);
    hw_regbank *b = hw_engine_subctrl_bank(c);
    int clk = hw_engine_subctrl_add(c, 0x10, 0x3, 0x14, 0x3, 3);
    int pwr = hw_engine_subctrl_add(c, 0x20, 0x1, 0x24, 0x1, -1);
    int rst = hw_engine_subctrl_add(c, 0x30, 0x1, 0x34, 0x1, 0);
    auto rd = [&](uint64_t off) { return (uint32_t)hw_regbank_access_read(b, off, 4); };
    hw_regbank_access_write(b, 0x10, 0x3, 4);
    EXPECT_EQ(rd(0x14), 0u);
    EXPECT_EQ(rd(0x14), 0u);
    EXPECT_EQ(rd(0x14), 0x3u);
    EXPECT_EQ(hw_engine_subctrl_polls_seen(c, clk), 3u);
    hw_regbank_access_write(b, 0x10, 0, 4);
    EXPECT_EQ(rd(0x14), 0u);
    hw_regbank_access_write(b, 0x20, 1, 4);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(rd(0x24), 0u);
    hw_regbank_access_write(b, 0x30, 1, 4);
    EXPECT_EQ(rd(0x34), 1u);
    EXPECT_EQ(hw_engine_subctrl_requests(c, rst), 1u);
    EXPECT_EQ(hw_engine_subctrl_requests(c, pwr), 1u);
    hw_engine_subctrl_set_polls(c, pwr, 1);
    hw_regbank_access_write(b, 0x20, 0, 4);
    hw_regbank_access_write(b, 0x20, 1, 4);
    EXPECT_EQ(rd(0x24), 1u);
    hw_engine_subctrl_destroy(c);
}

}  // namespace
