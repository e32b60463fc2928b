// The guest peer's handler sees a request's payload and nothing of an
// earlier message: every byte it may read past the request (up to the
// larger of the request and answer lengths) is zero, whatever earlier
// requests, answers and overflowing answers left in the handler's area,
// also for a handling nested in a handler on the same thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <hw/accel_vf.h>
#include <hw/pci.h>
#include <hw/regbank.h>

namespace {

// What the handler does with a request: fill its answer with `fill` for
// `answer` bytes (reported as real), after checking that the visible bytes
// past the request are zero.
struct Plan {
    uint32_t answer = 0;
    uint8_t fill = 0;
    size_t stale = 0;  // visible bytes past the request found non-zero
    bool nested = false;
};

struct Rig {
    hw_pci_dev *dev = nullptr;
    hw_accel_vf *guest = nullptr;
    Plan plan;
    Plan inner;

    Rig()
    {
        hw_pci_desc d{};
        d.name = "accel-vf-scratch";
        d.vendor = 0x1e1e;
        d.device = 0x1e1e;
        d.bars[0] = {ACCEL_VF_BAR_SIZE, HW_PCI_BAR_MEM};
        dev = hw_pci_dev_create(&d);
        guest = dev ? hw_accel_vf_attach(dev) : nullptr;
        if (guest)
            hw_accel_vf_set_handler(guest, handler, this);
    }
    ~Rig()
    {
        hw_accel_vf_detach(guest);
        hw_pci_dev_destroy(dev);
    }

    // The host's transmit area of channel c is the guest's receive area.
    uint8_t *area(unsigned c) { return hw_regbank_storage(hw_pci_bar_bank(dev, 0)) + (size_t)c * ACCEL_VF_PAIR_BYTES + ACCEL_VF_AREA_BYTES; }

    // Posts a request of `in` bytes of `fill` on channel c and lets the guest
    // answer it; the answer's status.
    uint32_t exchange(unsigned c, uint32_t in, uint8_t fill, uint32_t out)
    {
        uint8_t *d = area(c);
        std::memset(d + ACCEL_VF_DESC_BYTES, fill, in);
        uint32_t words[6] = {ACCEL_VF_ST_POSTED, in, out, 0, 1, 1};
        std::memcpy(d, words, sizeof words);
        hw_accel_vf_inject(guest, c + 1);
        uint32_t st;
        std::memcpy(&st, d + ACCEL_VF_DESC_STATUS, 4);
        return st;
    }

    static size_t nonzero_after(const uint8_t *p, uint32_t in, uint32_t out)
    {
        size_t n = 0;
        for (size_t i = in; i < std::max(in, out); i++)
            n += p[i] != 0;
        return n;
    }

    static int handler(void *ctx, unsigned chan, uint32_t, uint32_t, uint8_t *payload, uint32_t in, uint32_t out,
                       uint32_t *real)
    {
        Rig *r = static_cast<Rig *>(ctx);
        Plan &p = chan == 2 ? r->inner : r->plan;
        p.stale = nonzero_after(payload, in, out);
        if (p.nested) {
            // A request of the other channel handled inside this handler.
            r->exchange(2, 8, 0x77, 0x10000);
        }
        std::memset(payload, p.fill, p.answer);
        *real = p.answer;
        return 0;
    }
};

struct Step {
    uint32_t in, out, answer;
    uint8_t fill;
    uint32_t status;
};

// Runs one sequence on a thread of its own, whose handler area starts
// unused (the guest keeps one per handling thread).
void run_sequence(Rig &rig, const std::vector<Step> &steps)
{
    std::thread([&] {
        for (const Step &s : steps) {
            SCOPED_TRACE(testing::Message() << "in " << s.in << " out " << s.out << " answer " << s.answer);
            rig.plan = Plan{s.answer, s.fill, 99, false};
            EXPECT_EQ(rig.exchange(1, s.in, s.fill, s.out), s.status);
            EXPECT_EQ(rig.plan.stale, 0u);
        }
    }).join();
}

TEST(AccelVfScratch, HandlerSeesNoByteOfAnEarlierMessage)
{
    Rig rig;
    ASSERT_NE(rig.guest, nullptr);
    const uint32_t max = ACCEL_VF_MAX_LEN;
    const std::vector<std::vector<Step>> sequences = {
        {
            {max, max, max, 0xab, ACCEL_VF_ST_DONE},  // the whole area dirty
            {16, max, 16, 0x11, ACCEL_VF_ST_DONE},    // a short request, a long answer room
            {0, 4096, 0, 0, ACCEL_VF_ST_DONE},        // no request at all
            {max, 16, 16, 0x33, ACCEL_VF_ST_DONE},    // a long request, a short answer
            {4, max, 4, 0x44, ACCEL_VF_ST_DONE},
        },
        {
            {0x100, 0x100, 0x100, 0x55, ACCEL_VF_ST_DONE},
            {64, 64, 0x8000, 0xcd, ACCEL_VF_ST_OVERFLOW},  // an answer past its room
            {32, 0x9000, 32, 0x22, ACCEL_VF_ST_DONE},      // must not see the overflow's bytes
        },
        {
            {0x2000, 0x10, 0x10, 0x66, ACCEL_VF_ST_DONE},  // a request longer than its answer
            {8, 0x4000, 8, 0x77, ACCEL_VF_ST_DONE},
        },
    };
    for (size_t i = 0; i < sequences.size(); i++) {
        SCOPED_TRACE(testing::Message() << "sequence " << i);
        run_sequence(rig, sequences[i]);
    }
}

TEST(AccelVfScratch, NestedHandlingHasAnAreaOfItsOwn)
{
    Rig rig;
    ASSERT_NE(rig.guest, nullptr);
    rig.inner = Plan{0x10000, 0x5a, 99, false};
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        rig.plan = Plan{0x18000, 0xee, 99, true};
        EXPECT_EQ(rig.exchange(1, 0x100, 0x66, 0x18000), (uint32_t)ACCEL_VF_ST_DONE);
        EXPECT_EQ(rig.plan.stale, 0u);
        EXPECT_EQ(rig.inner.stale, 0u);
        // The outer answer is its own, not the nested one's.
        std::vector<uint8_t> want(0x18000, 0xee);
        EXPECT_EQ(std::memcmp(rig.area(1) + ACCEL_VF_DESC_BYTES, want.data(), want.size()), 0);
    }
}

}  // namespace
