// The virtualisation stub and the VF guest peer: a test host (in the place
// of the host's message device) exchanges with the guests of two virtual
// functions over their windows, raising guest interrupts through the stub
// and taking the guests' doorbells from the VF's doorbell register.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <sim/kernel.h>
#include <sim/pci.h>

#include <linux/io.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/pci.h>

#include <devdrv_pci_ids.h>
#include <hw/accel.h>
#include <hw/accel_vf.h>
#include <hw/pci.h>

#include "crellin.h"
#include "sim_wait.h"

namespace {

template <typename F>
F sym(const char *name)
{
    // The reference taken by the lookup is dropped at once, so it doesn't stand in the way of the
    // unload in TearDown. The pointer is therefore good only while the module stays loaded, and
    // callers look the function up again at each use.
    void *p = __symbol_get(name);
    EXPECT_NE(nullptr, p) << name;
    if (p)
        __symbol_put(name);
    return reinterpret_cast<F>(p);
}
// The operand of decltype is not evaluated, so the header gives the type while the function itself
// is found by its name at run time.
#define CRL(fn) sym<decltype(&fn)>(#fn)

// Added to the guest's own vector number on every injection and also given to the stub when a
// guest is attached. Channel 4 has guest vector 5, so the host injects 5 + 3 = 8.
const u32 kVectorOffset = 3;

// The host's side of one VF's window.
struct test_host {
    // BAR 0 of the VF, mapped in SetUp and unmapped in TearDown.
    u8 __iomem *win = nullptr;
    // The key under which the stub finds the guest to interrupt.
    u64 handle = 0;

    // Each channel's pair holds two areas. The host transmits in the second and receives in the
    // first, so the guest's transmit area is the host's receive area.
    u8 __iomem *tx(unsigned c) { return win + (size_t)c * ACCEL_VF_PAIR_BYTES + ACCEL_VF_AREA_BYTES; }
    u8 __iomem *rx(unsigned c) { return win + (size_t)c * ACCEL_VF_PAIR_BYTES; }

    // One exchange on host transmit channel c: the final status, the answer
    // in `ans`.
    int send(unsigned c, u32 a, u32 b, const std::vector<u8> &req, u32 out_len, std::vector<u8> &ans, unsigned ms)
    {
        u8 __iomem *d = tx(c);
        // The old status is cleared before the other fields change, so a final status left by an
        // earlier exchange can't be taken for this one's answer.
        writel(0, d + ACCEL_VF_DESC_STATUS);
        writel((u32)req.size(), d + ACCEL_VF_DESC_IN_LEN);
        writel(out_len, d + ACCEL_VF_DESC_OUT_LEN);
        writel(0, d + ACCEL_VF_DESC_REAL_OUT);
        writel(a, d + ACCEL_VF_DESC_OPCODE_A);
        writel(b, d + ACCEL_VF_DESC_OPCODE_B);
        memcpy_toio(d + ACCEL_VF_DESC_BYTES, req.data(), req.size());
        // Posted goes in last, once lengths, opcodes and payload are in place, so whoever sees
        // this status finds a whole request behind it.
        writel(ACCEL_VF_ST_POSTED, d + ACCEL_VF_DESC_STATUS);
        // Guest vectors start at 1 for channel 0, so channel 1 is raised as 1 + 1 + 3 = 5. The
        // guest may handle the request inside this call, before it returns.
        int rc = CRL(hw_dvt_hypervisor_inject_msix)(handle, c + 1 + kVectorOffset, 0);
        if (rc)
            return rc;
        // The time limit starts after the injection has returned, so time the guest's procedure
        // spends inside that call is not counted against `ms`.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        u32 st;
        // Posted and processing both mean that no final status is there yet. The status is read
        // before the clock, so an answer that is already present wins over an expired deadline.
        while ((st = readl(d + ACCEL_VF_DESC_STATUS)) == ACCEL_VF_ST_POSTED || st == ACCEL_VF_ST_PROCESSING) {
            if (std::chrono::steady_clock::now() > deadline)
                return -ETIMEDOUT;
            std::this_thread::yield();
        }
        u32 real = readl(d + ACCEL_VF_DESC_REAL_OUT);
        if (st == ACCEL_VF_ST_DONE) {
            // The guest's length is checked before the vector is sized and filled from it, so the
            // copy stays within the length the caller asked for.
            if (real > out_len)
                return -EMSGSIZE;
            ans.resize(real);
            memcpy_fromio(ans.data(), d + ACCEL_VF_DESC_BYTES, real);
        }
        // With a final status other than done, `ans` keeps what the caller had in it; the early
        // error returns leave it alone too.
        return (int)st;
    }

    // Takes one doorbell and answers its channel's request with the request
    // bytes reversed: the doorbell number, or -1 when none is queued.
    int serve_one()
    {
        // Each read takes one number off the queue, and all ones means the queue was empty. The
        // number is the channel plus one.
        u32 db = readl(win + ACCEL_VF_DB_POP);
        if (db == 0xffffffffu)
            return -1;
        // A number outside 1 to ACCEL_VF_PAIRS names no channel. It is handed back before db - 1
        // is used to reach into the window.
        if (db == 0 || db > ACCEL_VF_PAIRS)
            return (int)db;
        u8 __iomem *d = rx(db - 1);
        // Both lengths are read once into locals, so the limits are checked on the same values
        // that later size the buffer and the copy, even if the guest rewrites the descriptor
        // meanwhile.
        u32 in = readl(d + ACCEL_VF_DESC_IN_LEN), out = readl(d + ACCEL_VF_DESC_OUT_LEN);
        if (readl(d + ACCEL_VF_DESC_STATUS) != ACCEL_VF_ST_POSTED)
            return (int)db;  // a repeated doorbell or a storm: nothing posted
        if (in > ACCEL_VF_MAX_LEN || out > ACCEL_VF_MAX_LEN) {
            writel(ACCEL_VF_ST_FAILED, d + ACCEL_VF_DESC_STATUS);
            return (int)db;
        }
        writel(ACCEL_VF_ST_PROCESSING, d + ACCEL_VF_DESC_STATUS);
        std::vector<u8> buf(in);
        memcpy_fromio(buf.data(), d + ACCEL_VF_DESC_BYTES, in);
        std::vector<u8> rev(buf.rbegin(), buf.rend());
        // The reversed answer is as long as the request, so a request of 32 bytes with room for 16
        // ends as overflow and its payload is left unchanged.
        if (rev.size() > out) {
            writel(ACCEL_VF_ST_OVERFLOW, d + ACCEL_VF_DESC_STATUS);
            return (int)db;
        }
        memcpy_toio(d + ACCEL_VF_DESC_BYTES, rev.data(), rev.size());
        writel((u32)rev.size(), d + ACCEL_VF_DESC_REAL_OUT);
        // Done is written after the bytes and their length, because the guest may read both as
        // soon as it sees this status.
        writel(ACCEL_VF_ST_DONE, d + ACCEL_VF_DESC_STATUS);
        return (int)db;
    }
};

// The guest's procedure: answers with the request plus one on every byte.
int guest_proc(void *ctx, unsigned chan, uint32_t a, uint32_t b, uint8_t *payload, uint32_t in, uint32_t out,
               uint32_t *real)
{
    (void)chan;
    (void)ctx;
    // With opcode a == 1, b picks the outcome: 9 and 8 return errors that the host sees as no
    // procedure and failed, and 7 claims one byte more than the room given, which the host sees as
    // overflow.
    if (a == 1 && b == 9)
        return -ENOSYS;
    if (a == 1 && b == 8)
        return -EIO;
    // The answer overwrites the request in place; a byte of 255 wraps to 0.
    for (uint32_t i = 0; i < in; i++)
        payload[i] = (uint8_t)(payload[i] + 1);
    *real = a == 1 && b == 7 ? out + 1 : in;
    return 0;
}

// One device with two virtual functions, each with a guest peer and a host side. Most work goes
// through function 0, which leaves function 1 free to show that nothing leaks across.
class GuestTest : public ::testing::Test {
protected:
    hw_accel *acc = nullptr;
    pci_dev *pf = nullptr;
    hw_accel_vf *guest[2] = {};
    pci_dev *vf[2] = {};
    test_host host[2];

    void SetUp() override
    {
        sim_reset();
        sim_time_set_mode(SIM_TIME_REAL);
        // The module has to be loaded before the first CRL lookup, which finds the stub's
        // functions among its exported symbols.
        ASSERT_EQ(0, sim_module_load("crellin", ""));
        hw_accel_config c{};
        c.name = "accel-vf";
        c.device = DEVDRV_PCI_DEVICE_PF_B;
        c.chip_type = DEVDRV_CHIP_TYPE_B;
        c.num_devs = 1;
        c.total_vfs = 2;
        c.osc_freq_hz = 1000000;
        acc = hw_accel_create(&c);
        ASSERT_NE(nullptr, acc);
        pf = sim_pci_add(hw_accel_pci(acc));
        ASSERT_NE(nullptr, pf);
        // The virtual functions are enabled first, since the loop below looks up each one,
        // attaches a guest to it and maps its window.
        ASSERT_EQ(0, pci_enable_sriov(pf, 2));
        for (int i = 0; i < 2; i++) {
            hw_pci_dev *hv = hw_pci_vf(hw_accel_pci(acc), (unsigned)i);
            ASSERT_NE(nullptr, hv);
            guest[i] = hw_accel_vf_attach(hv);
            ASSERT_NE(nullptr, guest[i]);
            // The procedure is set before the guest is made known to the stub, so an injection
            // can't arrive while the guest has no procedure.
            hw_accel_vf_set_handler(guest[i], guest_proc, nullptr);
            vf[i] = sim_pci_find(hv);
            ASSERT_NE(nullptr, vf[i]);
            ASSERT_EQ(0, pci_enable_device(vf[i]));
            host[i].win = (u8 __iomem *)pci_iomap(vf[i], 0, 0);
            ASSERT_NE(nullptr, host[i].win);
            // The handles are 0x1000 and 0x1001; several tests pass these numbers directly.
            host[i].handle = 0x1000 + (u64)i;
            ASSERT_EQ(0, CRL(crellin_attach_guest)(host[i].handle, guest[i], kVectorOffset));
        }
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion stopped SetUp halfway, so windows and devices that
        // were not reached are still null here.
        for (int i = 0; i < 2; i++) {
            if (host[i].win)
                pci_iounmap(vf[i], host[i].win);
            if (vf[i])
                pci_disable_device(vf[i]);
        }
        // The stub was given the guests in SetUp, so it is unloaded before they are detached.
        sim_module_unload("crellin");
        for (auto *g : guest)
            hw_accel_vf_detach(g);
        if (pf) {
            pci_disable_sriov(pf);
            sim_pci_remove(pf);
        }
        hw_accel_destroy(acc);
        sim_reset();
    }
};

TEST_F(GuestTest, AnAnnouncementIsAcceptedWithTheWordAtByte8)
{
    // The request is 28 + 8 * 2 = 44 bytes. The answer has 12, so the word read at offset 8 is its
    // last four.
    std::vector<u8> info(28 + 8 * 2, 0), ans;
    ASSERT_EQ(ACCEL_VF_ST_DONE, host[0].send(0, 0, 0, info, 12, ans, 5000));
    ASSERT_EQ(12u, ans.size());
    u32 word;
    std::memcpy(&word, ans.data() + 8, 4);
    EXPECT_EQ((u32)ACCEL_VF_ANNOUNCE_OK, word);
    hw_accel_vf_set_announce_word(guest[0], 0x1234);
    ASSERT_EQ(ACCEL_VF_ST_DONE, host[0].send(0, 0, 0, info, 12, ans, 5000));
    std::memcpy(&word, ans.data() + 8, 4);
    EXPECT_EQ(0x1234u, word);
    // Two exchanges on channel 0 raised guest vector 1 twice.
    EXPECT_EQ(2u, hw_accel_vf_injected(guest[0], 1));
}

TEST_F(GuestTest, HostRequestsGetTheGuestProceduresFinalStatus)
{
    struct {
        u32 a, b, out;
        int status;
    } cases[] = {
        {1, 0, 64, ACCEL_VF_ST_DONE},
        {1, 9, 64, ACCEL_VF_ST_NO_PROC},
        {1, 8, 64, ACCEL_VF_ST_FAILED},
        {1, 7, 64, ACCEL_VF_ST_OVERFLOW},
    };
    for (auto &c : cases) {
        std::vector<u8> req(40), ans;
        // The request bytes run from 0 to 39, so the answer must run from 1 to 40.
        for (size_t i = 0; i < req.size(); i++)
            req[i] = (u8)i;
        EXPECT_EQ(c.status, host[1].send(1, c.a, c.b, req, c.out, ans, 5000)) << c.b;
        if (c.status == ACCEL_VF_ST_DONE) {
            ASSERT_EQ(req.size(), ans.size());
            for (size_t i = 0; i < req.size(); i++)
                EXPECT_EQ((u8)(i + 1), ans[i]);
        }
    }
}

TEST_F(GuestTest, GuestRequestsGoByDescriptorAndDoorbell)
{
    struct {
        u32 len;
        unsigned chan;
    } cases[] = {{ACCEL_VF_IOCTL_MSG_BYTES, 2}, {ACCEL_VF_CTRL_MSG_BYTES, 1}, {16, 1}};
    for (auto &c : cases) {
        std::vector<u8> msg(c.len);
        // Neighbouring bytes differ, so an answer that came back unreversed or shifted would not
        // match.
        for (size_t i = 0; i < msg.size(); i++)
            msg[i] = (u8)(i * 3);
        ASSERT_EQ(0, hw_accel_vf_post(guest[0], c.chan, 1, 5, msg.data(), c.len, c.len));
        // Channel 2 rings number 3. The request is served here in the same thread, so the wait
        // that follows finds its answer already written.
        EXPECT_EQ((int)c.chan + 1, host[0].serve_one());
        std::vector<u8> ans(c.len);
        u32 real = 0;
        ASSERT_EQ(ACCEL_VF_ST_DONE, hw_accel_vf_wait(guest[0], c.chan, ans.data(), c.len, &real, 5000));
        ASSERT_EQ(c.len, real);
        EXPECT_TRUE(std::equal(ans.begin(), ans.end(), msg.rbegin()));
    }
    // Each accepted post rang one doorbell, so the queue is now empty.
    EXPECT_EQ(-1, host[0].serve_one());
    // ACCEL_VF_PAIRS is the first channel number out of range, and the next line asks for one byte
    // above the largest length.
    EXPECT_EQ(-EINVAL, hw_accel_vf_post(guest[0], ACCEL_VF_PAIRS, 1, 0, nullptr, 0, 0));
    EXPECT_EQ(-EINVAL, hw_accel_vf_post(guest[0], 1, 1, 0, nullptr, ACCEL_VF_MAX_LEN + 1, 0));
}

TEST_F(GuestTest, GuestFaultsShowOnTheWindow)
{
    std::vector<u8> msg(32, 1);
    // Lengths grown after the doorbell: the host refuses the request.
    hw_accel_vf_set_fault(guest[0], HW_ACCEL_VF_FAULT_GROW_LEN, true);
    ASSERT_EQ(0, hw_accel_vf_post(guest[0], 1, 1, 0, msg.data(), 32, 32));
    // The doorbell number comes back whether or not the request was served; the refusal shows in
    // the failed status read next.
    EXPECT_EQ(2, host[0].serve_one());
    EXPECT_EQ(ACCEL_VF_ST_FAILED, hw_accel_vf_wait(guest[0], 1, nullptr, 0, nullptr, 5000));
    hw_accel_vf_set_fault(guest[0], HW_ACCEL_VF_FAULT_GROW_LEN, false);
    // A repeated doorbell: the second finds nothing posted.
    hw_accel_vf_set_fault(guest[0], HW_ACCEL_VF_FAULT_REPEAT_DB, true);
    ASSERT_EQ(0, hw_accel_vf_post(guest[0], 3, 1, 0, msg.data(), 32, 32));
    EXPECT_EQ(4, host[0].serve_one());
    EXPECT_EQ(4, host[0].serve_one());
    EXPECT_EQ(ACCEL_VF_ST_DONE, hw_accel_vf_wait(guest[0], 3, nullptr, 32, nullptr, 5000));
    hw_accel_vf_set_fault(guest[0], HW_ACCEL_VF_FAULT_REPEAT_DB, false);
    // A storm of doorbells: every number is queued and taken, none lost.
    hw_accel_vf_doorbell_storm(guest[0], 5, 300);
    int n = 0;
    // Nothing is posted on channel 4, so each number is just taken and counted. The loop ends when
    // the empty queue gives -1.
    while (host[0].serve_one() == 5)
        n++;
    EXPECT_EQ(300, n);
    // No answer: the host's exchange runs out of time.
    std::vector<u8> req(8, 2), ans;
    hw_accel_vf_set_fault(guest[0], HW_ACCEL_VF_FAULT_NO_ANSWER, true);
    EXPECT_EQ(-ETIMEDOUT, host[0].send(1, 1, 0, req, 8, ans, 50));
    hw_accel_vf_set_fault(guest[0], HW_ACCEL_VF_FAULT_NO_ANSWER, false);
    // A late answer: the first request's answer lands in the reused channel.
    hw_accel_vf_set_fault(guest[0], HW_ACCEL_VF_FAULT_LATE_ANSWER, true);
    // The procedure adds one, so the first request would be answered with 11 and the second with
    // 21. Seeing 11 below tells whose answer was read.
    std::vector<u8> first(8, 10), second(8, 20);
    EXPECT_EQ(-ETIMEDOUT, host[0].send(2, 1, 0, first, 8, ans, 50));
    EXPECT_EQ(ACCEL_VF_ST_DONE, host[0].send(2, 1, 0, second, 8, ans, 5000));
    ASSERT_EQ(8u, ans.size());
    EXPECT_EQ(11, ans[0]) << "the held request's answer";
}

TEST_F(GuestTest, AnInjectedVectorReachesOnlyItsOwnFunction)
{
    std::vector<u8> req(4, 1), ans;
    ASSERT_EQ(ACCEL_VF_ST_DONE, host[0].send(4, 1, 0, req, 4, ans, 5000));
    EXPECT_EQ(1u, hw_accel_vf_injected(guest[0], 5));
    // With -1 the count covers all vectors of the guest, so 0 means that no interrupt reached it.
    EXPECT_EQ(0u, hw_accel_vf_injected(guest[1], -1));
    crellin_record rec{};
    CRL(crellin_get_record)(&rec);
    EXPECT_EQ(0x1000u, rec.last_handle);
    EXPECT_EQ(5u + kVectorOffset, rec.last_vector);
    EXPECT_EQ(-ENODEV, CRL(hw_dvt_hypervisor_inject_msix)(0x9999, 5, 0));
    // Vector 2 lies below the offset of 3 and so maps to no guest vector. The handle is that of
    // guest 1, which must still count nothing.
    EXPECT_EQ(-EINVAL, CRL(hw_dvt_hypervisor_inject_msix)(0x1001, kVectorOffset - 1, 0));
    EXPECT_EQ(0u, hw_accel_vf_injected(guest[1], -1));
}

TEST_F(GuestTest, TheStubKeepsTheModeRecordsCallsAndFailsOnRequest)
{
    // Starting from 9 makes sure that the 0 checked below was written by the stub.
    u32 mode = 9;
    ASSERT_EQ(0, CRL(hw_dvt_get_mode)(&mode));
    EXPECT_EQ(0u, mode);
    ASSERT_EQ(0, CRL(hw_dvt_set_mode)(2));
    ASSERT_EQ(0, CRL(hw_dvt_get_mode)(&mode));
    EXPECT_EQ(2u, mode);
    EXPECT_EQ(-EINVAL, CRL(hw_dvt_set_mode)(3));
    EXPECT_EQ(-EINVAL, CRL(hw_dvt_get_mode)(nullptr));
    CRL(crellin_fail)(CRELLIN_INJECT, -EIO, 1);
    EXPECT_EQ(-EIO, CRL(hw_dvt_hypervisor_inject_msix)(0x1000, 1 + kVectorOffset, 0));
    EXPECT_EQ(0u, hw_accel_vf_injected(guest[0], -1));
    // The failure is armed for two calls, so the third goes through.
    CRL(crellin_fail)(CRELLIN_SET_MODE, -EPERM, 2);
    EXPECT_EQ(-EPERM, CRL(hw_dvt_set_mode)(1));
    EXPECT_EQ(-EPERM, CRL(hw_dvt_set_mode)(1));
    EXPECT_EQ(0, CRL(hw_dvt_set_mode)(1));
    crellin_record rec{};
    CRL(crellin_get_record)(&rec);
    EXPECT_EQ(3u, rec.calls[CRELLIN_GET_MODE]);
    // Refused and failed calls count as well: modes 2 and 3, the two armed failures and the final
    // 1 make five.
    EXPECT_EQ(5u, rec.calls[CRELLIN_SET_MODE]);
    EXPECT_EQ(1u, rec.calls[CRELLIN_INJECT]);
    EXPECT_EQ(-EEXIST, CRL(crellin_attach_guest)(0x1000, guest[0], 0));
}

// Injections from different threads are counted apart; the record still
// names the latest injection, whichever thread made it.
TEST_F(GuestTest, TheRecordNamesTheLatestInjectionWhicheverThreadMadeIt)
{
    struct step {
        bool other_thread;
        u32 vector;
        u32 flags;
    };
    // Vector and flags change at every step, so a record left from the step before would be
    // noticed.
    const step steps[] = {{false, 3, 0}, {true, 4, 1}, {false, 6, 2}, {true, 2, 3}, {true, 7, 4}};
    unsigned n = 0;
    for (const step &s : steps) {
        int ret = -1;
        auto inject = [&] { ret = CRL(hw_dvt_hypervisor_inject_msix)(0x1000, s.vector + kVectorOffset, s.flags); };
        if (s.other_thread)
            std::thread(inject).join();
        else
            inject();
        ASSERT_EQ(0, ret) << n;
        n++;
        crellin_record rec{};
        CRL(crellin_get_record)(&rec);
        EXPECT_EQ(0x1000u, rec.last_handle) << n;
        EXPECT_EQ(s.vector + kVectorOffset, rec.last_vector) << n;
        EXPECT_EQ(s.flags, rec.last_flags) << n;
        EXPECT_EQ(0, rec.last_result) << n;
        EXPECT_EQ(n, rec.calls[CRELLIN_INJECT]) << n;
        EXPECT_EQ(n, hw_accel_vf_injected(guest[0], -1)) << n;
    }
}

// The guest exchanges with the host over the admin and the common channel
// from two threads while the host serves the guest's doorbells.
TEST_F(GuestTest, AdminAndCommonChannelsCarryExchangesInTwoThreads)
{
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::thread admin([&] {
        std::vector<u8> info(44, 0), ans;
        for (int i = 0; i < 100; i++) {
            if (host[0].send(0, 0, 0, info, 12, ans, 5000) != ACCEL_VF_ST_DONE || ans.size() != 12)
                failures++;
        }
    });
    std::thread server([&] {
        while (!stop.load())
            if (host[0].serve_one() < 0)
                std::this_thread::yield();
    });
    std::thread common([&] {
        std::vector<u8> msg(ACCEL_VF_CTRL_MSG_BYTES), ans(ACCEL_VF_CTRL_MSG_BYTES);
        for (int i = 0; i < 100; i++) {
            msg[0] = (u8)i;
            u32 real = 0;
            // The server reverses the message, so its first byte comes back last. Comparing that
            // byte with the round number catches an answer left from an earlier round.
            if (hw_accel_vf_post(guest[0], 1, 1, 5, msg.data(), (u32)msg.size(), (u32)msg.size()) ||
                hw_accel_vf_wait(guest[0], 1, ans.data(), (u32)ans.size(), &real, 5000) != ACCEL_VF_ST_DONE ||
                ans.back() != (u8)i)
                failures++;
        }
    });
    admin.join();
    common.join();
    // The server is stopped only after the common thread has ended, since that thread's waits
    // depend on its doorbells being served.
    stop = true;
    server.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0u, hw_accel_vf_injected(guest[1], -1));
}

// A guest procedure that holds the request with opcode a == 2 until the test
// lets it go (or a generous deadline passes) and answers the others at once.
struct held_proc {
    std::mutex m;
    std::condition_variable cv;
    // Guarded by `m`: `inside` is set when the held request arrives, `go` when the test lets it go
    // on, and `left` once its wait is over.
    bool inside = false, go = false, left = false;

    static int proc(void *ctx, unsigned chan, uint32_t a, uint32_t b, uint8_t *payload, uint32_t in,
                    uint32_t out, uint32_t *real)
    {
        auto *h = static_cast<held_proc *>(ctx);
        if (a == 2) {
            std::unique_lock<std::mutex> l(h->m);
            h->inside = true;
            h->cv.notify_all();
            // The condition is checked under the lock, so a release that comes before the wait
            // starts is not missed.
            h->cv.wait_for(l, simtest::kWaitLimit, [h] { return h->go; });
            h->left = true;
        }
        // Opcode a is passed on as 1, so a held request is answered by the same rules for b as the
        // others.
        return guest_proc(nullptr, chan, 1, b, payload, in, out, real);
    }
    void release()
    {
        std::lock_guard<std::mutex> l(m);
        go = true;
        cv.notify_all();
    }
    bool flag(bool held_proc::*f)
    {
        std::lock_guard<std::mutex> l(m);
        return this->*f;
    }
};

// The guest's handling runs in the injecting thread: while one request is
// held in it, an injection on another channel of the same guest is answered,
// and a detach of the guest returns only after the held one has left it.
TEST_F(GuestTest, InjectionsRunSideBySideAndADetachWaitsForThem)
{
    held_proc h;
    hw_accel_vf_set_handler(guest[0], held_proc::proc, &h);
    std::atomic<int> held_st{-1}, other_st{-1};
    std::atomic<bool> detached{false}, left_before_detach_returned{false};
    simtest::held_thread held([&] {
        std::vector<u8> req(8, 3), ans;
        held_st = host[0].send(2, 2, 0, req, 8, ans, 60000);
    });
    struct releaser {
        held_proc &h;
        // This object is declared after `held` and so destroyed before it. If the assertion below
        // returns early, the request is let go before the thread object that waits in it is
        // destroyed.
        ~releaser() { h.release(); }
    } let_go{h};
    ASSERT_TRUE(simtest::wait_until([&] { return h.flag(&held_proc::inside); }, "the held request"));

    simtest::held_thread other([&] {
        std::vector<u8> req(4, 7), ans;
        other_st = host[0].send(3, 1, 0, req, 4, ans, 60000);
    });
    EXPECT_TRUE(simtest::wait_until([&] { return other_st.load() != -1; }, "the other channel's answer"));
    EXPECT_EQ(ACCEL_VF_ST_DONE, other_st.load());
    // The held request has not moved on, so the answer on channel 3 came while it was still in the
    // guest.
    EXPECT_FALSE(h.flag(&held_proc::left));

    simtest::held_thread detach([&] {
        // The flag is read right after the detach returns, so it shows whether the held request
        // had left by then.
        CRL(crellin_detach_guest)(host[0].handle);
        left_before_detach_returned = h.flag(&held_proc::left);
        detached = true;
    });
    // Once the guest is gone from the table nothing new reaches it; the
    // detach itself still waits for the held request.
    EXPECT_TRUE(simtest::wait_until(
        [&] { return CRL(hw_dvt_hypervisor_inject_msix)(host[0].handle, 6 + kVectorOffset, 0) == -ENODEV; },
        "the guest to leave the table"));
    EXPECT_FALSE(detached.load());
    h.release();
    detach.join();
    held.join();
    EXPECT_TRUE(left_before_detach_returned.load());
    // The detach does not cut the held request short: it still ends with a normal answer.
    EXPECT_EQ(ACCEL_VF_ST_DONE, held_st.load());
}

}  // namespace
