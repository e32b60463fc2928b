// Engine core model: a task finishes after its modelled duration on the
// environment's clock and raises the core's line; faults (never complete,
// error status, late completion, needs reset, stray interrupts, busy and
// clock-off starts); reset and clear.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <hw/engine_core.h>

#include "hand_clock.h"

namespace {

// A clock the test moves by hand, and the lines raised so far.
struct Env : hwtest::HandClock {
    std::vector<unsigned> lines;

    static Env &get()
    {
        static Env e;
        return e;
    }
    hw_ecore_env env()
    {
        hw_ecore_env v = clock_env();
        v.raise = [](void *c, unsigned line) {
            Env *e = self<Env>(c);
            std::lock_guard<std::mutex> g(e->lock);
            e->lines.push_back(line);
            e->cv.notify_all();
            return 1;
        };
        return v;
    }
    size_t raised()
    {
        std::lock_guard<std::mutex> g(lock);
        return lines.size();
    }
};

constexpr uint64_t kPhys = 0x7A000000ULL;

class EngineCoreModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        Env &e = Env::get();
        e.now = 0;
        e.jump = 0;
        e.lines.clear();
        hw_ecore_desc d[2] = {{40, 41, 100, 1000}, {42, 0, 100, 1000}};
        m_ = hw_ecore_create("ecore", kPhys, 2, d, e.env());
        ASSERT_NE(m_, nullptr);
    }
    void TearDown() override { hw_ecore_destroy(m_); }
    uint32_t rd(unsigned core, uint64_t reg)
    {
        return (uint32_t)hw_regbank_access_read(hw_ecore_bank(m_), core * HW_ECORE_STRIDE + reg, 4);
    }
    void wr(unsigned core, uint64_t reg, uint32_t v)
    {
        hw_regbank_access_write(hw_ecore_bank(m_), core * HW_ECORE_STRIDE + reg, v, 4);
    }
    // Moves the clock and waits for the model to raise what fell due.
    void advance(uint64_t ns)
    {
        Env::get().advance(ns);
        hw_ecore_settle(m_);
    }
    hw_ecore_model *m_ = nullptr;
};

TEST_F(EngineCoreModel, TaskCompletesAfterItsDurationAndRaisesTheLine)
{
    EXPECT_EQ(hw_ecore_create("again", kPhys, 1, nullptr, Env::get().env()), nullptr);
    wr(0, HW_ECORE_TASK_CYCLES, 500);  // 5 us at 100 MHz
    wr(0, HW_ECORE_TASK_TAG, 7);
    wr(0, HW_ECORE_CTRL, HW_ECORE_CTRL_START);
    EXPECT_EQ(rd(0, HW_ECORE_STATUS) & HW_ECORE_ST_BUSY, HW_ECORE_ST_BUSY);
    advance(4999);
    EXPECT_EQ(Env::get().raised(), 0u);
    advance(1);
    ASSERT_EQ(Env::get().raised(), 1u);
    EXPECT_EQ(Env::get().lines[0], 40u);
    EXPECT_EQ(rd(0, HW_ECORE_INT_RAW), HW_ECORE_INT_NORMAL);
    EXPECT_EQ(rd(0, HW_ECORE_CYCLES), 500u);
    EXPECT_EQ(rd(0, HW_ECORE_STATUS), HW_ECORE_ST_DONE | HW_ECORE_ST_CLOCK_ON);
    wr(0, HW_ECORE_INT_CLEAR, HW_ECORE_INT_NORMAL);
    EXPECT_EQ(rd(0, HW_ECORE_INT_RAW), 0u);
    EXPECT_EQ(hw_ecore_get_state(m_, 0).task_tag, 7u);
    EXPECT_EQ(rd(0, HW_ECORE_START_COUNT), 1u);
}

// The clock moves after the model's thread has looked at it and before its
// wait starts: the task that fell due in between still completes, although
// the wait's time-out, counted from the moved clock, ends later.
TEST_F(EngineCoreModel, TaskDueWhileTheThreadStartsItsWaitCompletes)
{
    {
        std::lock_guard<std::mutex> g(Env::get().lock);
        Env::get().jump = 1000;
    }
    wr(0, HW_ECORE_CTRL, HW_ECORE_CTRL_START);  // due at 1000 ns
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Env::get().raised() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(Env::get().raised(), 1u);
    EXPECT_EQ(Env::get().lines[0], 40u);
}

TEST_F(EngineCoreModel, FaultsOfTheNextStarts)
{
    struct Case {
        hw_ecore_fault fault;
        unsigned core;
        uint64_t wait_ns;
        size_t raised;
        unsigned line;
        uint32_t raw;
        uint32_t status;
    } cases[] = {
        {HW_ECORE_FAULT_ERROR, 0, 1000, 1, 41, HW_ECORE_INT_ERROR, HW_ECORE_ST_ERROR},
        {HW_ECORE_FAULT_ERROR, 1, 1000, 1, 42, HW_ECORE_INT_ERROR, HW_ECORE_ST_ERROR},  // no error line
        {HW_ECORE_FAULT_NEED_RESET, 0, 1000, 1, 40, HW_ECORE_INT_NORMAL, HW_ECORE_ST_NEED_RESET},
        {HW_ECORE_FAULT_NEVER_COMPLETE, 0, 1000000, 0, 0, 0, HW_ECORE_ST_BUSY},
        {HW_ECORE_FAULT_LATE, 0, 1000, 0, 0, 0, HW_ECORE_ST_BUSY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        TearDown();
        SetUp();
        hw_ecore_inject(m_, c.core, c.fault, 1, 5000);
        wr(c.core, HW_ECORE_CTRL, HW_ECORE_CTRL_START);
        advance(c.wait_ns);
        ASSERT_EQ(Env::get().raised(), c.raised);
        if (c.raised) {
            EXPECT_EQ(Env::get().lines[0], c.line);
        }
        EXPECT_EQ(rd(c.core, HW_ECORE_INT_RAW), c.raw);
        EXPECT_EQ(rd(c.core, HW_ECORE_STATUS) & c.status, c.status);
        if (c.fault == HW_ECORE_FAULT_LATE) {
            advance(5000);
            EXPECT_EQ(Env::get().raised(), 1u);
        }
        // The fault was for one start only.
        wr(c.core, HW_ECORE_CTRL, HW_ECORE_CTRL_RESET);
        wr(c.core, HW_ECORE_CTRL, HW_ECORE_CTRL_START);
        size_t before = Env::get().raised();
        advance(1000);
        EXPECT_EQ(Env::get().raised(), before + 1);
        EXPECT_EQ(rd(c.core, HW_ECORE_INT_RAW) & HW_ECORE_INT_NORMAL, HW_ECORE_INT_NORMAL);
    }
}

TEST_F(EngineCoreModel, BusyAndClockOffStartsAreFaults)
{
    wr(0, HW_ECORE_CTRL, HW_ECORE_CTRL_START);
    wr(0, HW_ECORE_CTRL, HW_ECORE_CTRL_START);
    EXPECT_EQ(hw_ecore_get_state(m_, 0).busy_starts, 1u);
    EXPECT_EQ(rd(0, HW_ECORE_FAULT_COUNT), 1u);
    advance(1000);
    EXPECT_EQ(Env::get().raised(), 1u) << "one task ran";
    wr(1, HW_ECORE_CLOCK, 0);
    EXPECT_EQ(rd(1, HW_ECORE_STATUS) & HW_ECORE_ST_CLOCK_ON, 0u);
    wr(1, HW_ECORE_CTRL, HW_ECORE_CTRL_START);
    EXPECT_EQ(hw_ecore_get_state(m_, 1).clock_off_starts, 1u);
    EXPECT_EQ(rd(1, HW_ECORE_STATUS) & HW_ECORE_ST_BUSY, 0u);
    wr(1, HW_ECORE_CLOCK, 1);
    wr(1, HW_ECORE_CTRL, HW_ECORE_CTRL_START);
    EXPECT_EQ(rd(1, HW_ECORE_STATUS) & HW_ECORE_ST_BUSY, HW_ECORE_ST_BUSY);
}

TEST_F(EngineCoreModel, StrayInterruptsAndMaskedLines)
{
    hw_ecore_stray(m_, 0);
    hw_ecore_stray(m_, 0, true);
    hw_ecore_settle(m_);
    ASSERT_EQ(Env::get().raised(), 2u);
    EXPECT_EQ(Env::get().lines[0], 40u);
    EXPECT_EQ(Env::get().lines[1], 41u);
    EXPECT_EQ(rd(0, HW_ECORE_INT_RAW), 0u) << "nothing behind a stray";
    wr(1, HW_ECORE_INT_MASK, HW_ECORE_INT_NORMAL);
    wr(1, HW_ECORE_CTRL, HW_ECORE_CTRL_START);
    advance(1000);
    EXPECT_EQ(Env::get().raised(), 2u) << "masked";
    EXPECT_EQ(rd(1, HW_ECORE_INT_RAW), HW_ECORE_INT_NORMAL);
    // The completion pending under the mask is raised when it is unmasked.
    wr(1, HW_ECORE_INT_MASK, 0);
    hw_ecore_settle(m_);
    ASSERT_EQ(Env::get().raised(), 3u);
    EXPECT_EQ(Env::get().lines[2], 42u);
}

// A core that asked for a reset refuses starts until it is reset.
TEST_F(EngineCoreModel, NeedResetRefusesStartsUntilReset)
{
    hw_ecore_inject(m_, 0, HW_ECORE_FAULT_NEED_RESET);
    wr(0, HW_ECORE_CTRL, HW_ECORE_CTRL_START);
    advance(1000);
    ASSERT_EQ(rd(0, HW_ECORE_STATUS) & HW_ECORE_ST_NEED_RESET, HW_ECORE_ST_NEED_RESET);
    wr(0, HW_ECORE_INT_CLEAR, HW_ECORE_INT_NORMAL);
    wr(0, HW_ECORE_CTRL, HW_ECORE_CTRL_START);
    EXPECT_EQ(hw_ecore_get_state(m_, 0).need_reset_starts, 1u);
    EXPECT_EQ(rd(0, HW_ECORE_FAULT_COUNT), 1u);
    EXPECT_EQ(rd(0, HW_ECORE_STATUS) & HW_ECORE_ST_BUSY, 0u);
    wr(0, HW_ECORE_CTRL, HW_ECORE_CTRL_RESET);
    wr(0, HW_ECORE_CTRL, HW_ECORE_CTRL_START);
    EXPECT_EQ(rd(0, HW_ECORE_STATUS) & HW_ECORE_ST_BUSY, HW_ECORE_ST_BUSY);
    EXPECT_EQ(rd(0, HW_ECORE_START_COUNT), 2u);
}

}  // namespace
