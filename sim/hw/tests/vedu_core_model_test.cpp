// The video encoder core model: power wiring through the subsystem
// controller and the scheduler block (a core clocked off, isolated or in
// reset reads 0, drops writes and refuses starts), reset masks per chip
// type, the bus-idle handshake, registers that take a write late, the image
// fetch through the address windows and ids, codec bodies and the frame
// without one, bus errors of either port, and the frame's length on a
// hand-moved clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <hw/vedu_core.h>

#include "hand_clock.h"

namespace {

// A clock moved by hand, the lines as driven, and memory reached by
// (stream id, substream id, address).
struct Env : hwtest::HandClock {
    std::map<unsigned, bool> level;
    struct Range {
        uint32_t sid, ssid;
        uint64_t addr;
        std::vector<uint8_t> bytes;
    };
    std::vector<Range> mem;
    // The engine callbacks take this object as their context, and it is static, so it outlives the
    // models. It also carries state from test to test, which is why make() calls reset() before it
    // creates a model.
    static Env &get()
    {
        static Env e;
        return e;
    }
    void reset()
    {
        reset_clock();
        std::lock_guard<std::mutex> g(lock);
        level.clear();
        mem.clear();
    }
    hw_engine_env env()
    {
        hw_engine_env v = clock_env();
        v.set_line = [](void *c, unsigned line, bool on) {
            Env *e = self<Env>(c);
            std::lock_guard<std::mutex> g(e->lock);
            e->level[line] = on;
            return 1;
        };
        return v;
    }
    static int dma(void *c, uint32_t sid, uint32_t ssid, uint64_t addr, void *buf, size_t len, bool write)
    {
        Env *e = static_cast<Env *>(c);
        std::lock_guard<std::mutex> g(e->lock);
        for (Range &r : e->mem) {
            // An access must fit whole in one range: a wrong id, an address below it or a tail
            // beyond it moves on to the next, and with no match nothing is copied and the result
            // is -EFAULT. Of two ranges that both match, the one added first is used.
            if (r.sid != sid || r.ssid != ssid || addr < r.addr || addr + len > r.addr + r.bytes.size())
                continue;
            uint8_t *p = r.bytes.data() + (addr - r.addr);
            if (write)
                memcpy(p, buf, len);
            else
                memcpy(buf, p, len);
            return 0;
        }
        return -EFAULT;
    }
    // Ranges are numbered in the order they are added, and bytes(i) takes that number. VeduFrame
    // adds image, source and destination, so the destination is 2.
    void add(uint32_t sid, uint32_t ssid, uint64_t addr, std::vector<uint8_t> bytes)
    {
        std::lock_guard<std::mutex> g(lock);
        mem.push_back({sid, ssid, addr, std::move(bytes)});
    }
    std::vector<uint8_t> bytes(size_t i)
    {
        std::lock_guard<std::mutex> g(lock);
        return mem[i].bytes;
    }
    bool high(unsigned line)
    {
        std::lock_guard<std::mutex> g(lock);
        return level[line];
    }
};

constexpr uint64_t kPhys = 0x7B000000ULL, kSc = 0x7A000000ULL, kSche = 0x7A800000ULL;
constexpr unsigned kIrq = 70;

class VeduModel : public ::testing::Test {
protected:
    // Builds n cores on a reset Env. With wire false there is no subsystem controller or scheduler
    // block, and the VeduFrame tests start such cores without a power-up. With wire true a core
    // has to be clocked, released from isolation and released from reset first.
    void make(uint32_t chip_type, unsigned n = 3, bool wire = true)
    {
        Env::get().reset();
        std::vector<hw_engine_core_desc> d(n);
        for (unsigned i = 0; i < n; i++)
            d[i] = {kIrq + i, 0, 0};
        v_ = hw_vedu_create("vedu", kPhys, n, 3, d.data(), Env::get().env(), chip_type);
        ASSERT_NE(v_, nullptr);
        for (unsigned i = 0; i < n; i++)
            hw_engine_set_dma(hw_vedu_engine(v_), i, Env::dma, &Env::get(), 0);
        if (!wire)
            return;
        sc_ = hw_media_subctrl_create("vedu_sc", kSc, 0);
        sche_ = hw_regbank_create("vedu_sche", kSche, 0x1000);
        // Core i sits at position i of the subsystem controller but at i + 1 of the scheduler
        // block, hence HW_VEDU_SCHE_ISO(core + 1) in power_up().
        for (unsigned i = 0; i < n; i++)
            hw_vedu_wire(v_, i, sc_, i, sche_, i + 1);
    }
    void TearDown() override
    {
        // The model goes before the two blocks it is wired to.
        // ResetMaskAndBusIdleRegisterByChipType calls this by hand for each chip type and then
        // nulls the pointers, so that the fixture's own call afterwards does not free them a
        // second time.
        hw_vedu_destroy(v_);
        if (sc_)
            hw_media_subctrl_destroy(sc_);
        if (sche_)
            hw_regbank_destroy(sche_);
    }
    hw_regbank *bank() { return hw_engine_bank(hw_vedu_engine(v_)); }
    uint32_t rd(unsigned core, uint32_t off)
    {
        return (uint32_t)hw_regbank_access_read(bank(), core * HW_VEDU_STRIDE + off, 4);
    }
    void wr(unsigned core, uint32_t off, uint32_t val)
    {
        hw_regbank_access_write(bank(), core * HW_VEDU_STRIDE + off, val, 4);
    }
    uint32_t sc_rd(uint32_t off) { return (uint32_t)hw_regbank_access_read(sc_->bank, off, 4); }
    void sc_wr(uint32_t off, uint32_t val) { hw_regbank_access_write(sc_->bank, off, val, 4); }
    uint32_t sche_rd(uint32_t off) { return (uint32_t)hw_regbank_access_read(sche_, off, 4); }
    void sche_wr(uint32_t off, uint32_t val) { hw_regbank_access_write(sche_, off, val, 4); }
    // Clock on, isolation released, reset released: what the driver's
    // power-up does, polling each status as it would.
    void power_up(unsigned core, uint32_t rst_mask)
    {
        sc_wr(HW_VEDU_SC_CLK_EN, 1U << core);
        // The polls give up after 100 reads without failing the test. A caller that hands in the
        // wrong reset mask therefore gets control back and checks the outcome through the stats.
        for (int k = 0; k < 100 && !(sc_rd(HW_VEDU_SC_CLK_ST) & (1U << core)); k++) {
        }
        sche_wr(HW_VEDU_SCHE_ISO(core + 1), 0);
        for (int k = 0; k < 100 && sche_rd(HW_VEDU_SCHE_ISO(core + 1)) != 0; k++) {
        }
        sc_wr(HW_VEDU_SC_RST_REL, rst_mask);
        for (int k = 0; k < 100 && (sc_rd(HW_VEDU_SC_RST_ST) & rst_mask); k++) {
        }
    }
    void settle() { hw_engine_settle(hw_vedu_engine(v_)); }
    hw_vedu *v_ = nullptr;
    hw_media_subctrl *sc_ = nullptr;
    hw_regbank *sche_ = nullptr;
};

TEST_F(VeduModel, UnpoweredCoreReadsZeroDropsWritesAndRefusesStarts)
{
    make(0);
    hw_vedu_stats s = hw_vedu_get_stats(v_, 1);
    EXPECT_FALSE(s.clock_on);
    EXPECT_TRUE(s.in_reset);
    EXPECT_TRUE(s.isolated);
    // The two refusals are counted apart: the MODE write in dropped_writes, the START write in
    // refused_unpowered. Each counter ends at 1, and the engine has seen no start.
    wr(1, HW_VEDU_MODE, 0x1234);
    wr(1, HW_VEDU_START, 1);
    EXPECT_EQ(rd(1, HW_VEDU_MODE), 0u);
    s = hw_vedu_get_stats(v_, 1);
    EXPECT_EQ(s.refused_unpowered, 1u);
    EXPECT_EQ(s.dropped_writes, 1u);
    EXPECT_EQ(hw_engine_get_state(hw_vedu_engine(v_), 1).starts, 0u);
    // Each of the three alone keeps it unpowered.
    sc_wr(HW_VEDU_SC_CLK_EN, 1U << 1);
    EXPECT_EQ(sc_rd(HW_VEDU_SC_CLK_ST) & 2u, 2u);
    sche_wr(HW_VEDU_SCHE_ISO(2), 0);
    wr(1, HW_VEDU_MODE, 0x1234);
    EXPECT_EQ(rd(1, HW_VEDU_MODE), 0u) << "still in reset";
    // Core 1's reset bits in chip type 0: three bits, moved up four places for each core, so 7,
    // 0x70 and 0x700.
    sc_wr(HW_VEDU_SC_RST_REL, 0x70);
    EXPECT_EQ(sc_rd(HW_VEDU_SC_RST_ST) & 0x70u, 0u);
    wr(1, HW_VEDU_MODE, 0x1234);
    EXPECT_EQ(rd(1, HW_VEDU_MODE), 0x1234u);
    // Isolation hides the registers but keeps them: MODE reads 0 while isolated and 0x1234 again
    // once it is lifted. The reset further down does lose the value.
    sche_wr(HW_VEDU_SCHE_ISO(2), 1);
    EXPECT_EQ(sche_rd(HW_VEDU_SCHE_ST(2)) & 1u, 1u);
    EXPECT_EQ(rd(1, HW_VEDU_MODE), 0u) << "isolated";
    sche_wr(HW_VEDU_SCHE_ISO(2), 0);
    EXPECT_EQ(rd(1, HW_VEDU_MODE), 0x1234u);
    // A reset request zeroes the registers.
    sc_wr(HW_VEDU_SC_RST_REQ, 0x70);
    EXPECT_EQ(sc_rd(HW_VEDU_SC_RST_ST) & 0x70u, 0x70u);
    sc_wr(HW_VEDU_SC_RST_REL, 0x70);
    EXPECT_EQ(rd(1, HW_VEDU_MODE), 0u);
    EXPECT_EQ(hw_vedu_get_stats(v_, 1).resets, 2u);
    // Core 0 was never touched.
    EXPECT_FALSE(hw_vedu_get_stats(v_, 0).clock_on);
}

TEST_F(VeduModel, ResetMaskAndBusIdleRegisterByChipType)
{
    // mask2 is core 2's reset mask: three bits, 0x700, for types 0 and 3, and one bit, 0x100, for
    // 5 and 6. The bus-idle request register splits the types the same way.
    struct Case {
        uint32_t chip;
        uint32_t mask2;
        uint32_t idle_req;
    } cases[] = {{0, 0x700, HW_VEDU_BUS_IDLE_REQ}, {3, 0x700, HW_VEDU_BUS_IDLE_REQ},
                 {5, 0x100, HW_VEDU_BUS_IDLE_REQ_B}, {6, 0x100, HW_VEDU_BUS_IDLE_REQ_B}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chip);
        make(c.chip);
        // Another position's mask does not release core 2.
        power_up(2, c.mask2 >> 4);
        // The shift made the mask 0x70 or 0x10, the bits one core lower, so clock and isolation
        // are done and reset alone still holds core 2.
        EXPECT_TRUE(hw_vedu_get_stats(v_, 2).in_reset);
        power_up(2, c.mask2);
        EXPECT_FALSE(hw_vedu_get_stats(v_, 2).in_reset);
        hw_vedu_set_delay(v_, 2, HW_VEDU_HS_BUS_IDLE, 3);
        uint32_t other = c.idle_req == HW_VEDU_BUS_IDLE_REQ ? HW_VEDU_BUS_IDLE_REQ_B : HW_VEDU_BUS_IDLE_REQ;
        wr(2, other, 1);
        // Five reads are more than the delay of three, so a handshake begun by the wrong register
        // would have shown up by now.
        for (int k = 0; k < 5; k++)
            EXPECT_EQ(rd(2, HW_VEDU_BUS_IDLE_ST), 0u) << "the other chip's register is plain";
        wr(2, c.idle_req, 1);
        EXPECT_EQ(rd(2, HW_VEDU_BUS_IDLE_ST), 0u);
        EXPECT_EQ(rd(2, HW_VEDU_BUS_IDLE_ST), 0u);
        EXPECT_EQ(rd(2, HW_VEDU_BUS_IDLE_ST), 1u) << "third read";
        TearDown();
        v_ = nullptr;
        sc_ = nullptr;
        sche_ = nullptr;
    }
}

TEST_F(VeduModel, HandshakesLateOrNeverAndLateRegisterWrites)
{
    make(0);
    hw_vedu_set_delay(v_, 0, HW_VEDU_HS_CLOCK, 4);
    sc_wr(HW_VEDU_SC_CLK_EN, 1);
    // The loop's condition does the first read, so counting starts at 1. Three reads find the bit
    // clear and raise the count to 4, and the fourth sees it set.
    int reads = 1;
    while (!(sc_rd(HW_VEDU_SC_CLK_ST) & 1u) && reads < 50)
        reads++;
    EXPECT_EQ(reads, 4);
    hw_vedu_set_delay(v_, 0, HW_VEDU_HS_RESET, HW_VEDU_NEVER);
    sche_wr(HW_VEDU_SCHE_ISO(1), 0);
    sc_wr(HW_VEDU_SC_RST_REL, 7);
    for (int k = 0; k < 100; k++)
        ASSERT_EQ(sc_rd(HW_VEDU_SC_RST_ST) & 7u, 7u);
    EXPECT_TRUE(hw_vedu_get_stats(v_, 0).in_reset);
    hw_vedu_set_delay(v_, 0, HW_VEDU_HS_RESET, 0);
    sc_wr(HW_VEDU_SC_RST_REL, 7);
    EXPECT_EQ(sc_rd(HW_VEDU_SC_RST_ST) & 7u, 0u);
    // A register that takes the third write, and one that never does.
    hw_vedu_set_late_writes(v_, 0, HW_VEDU_SMMU_RD_ID, 2);
    // Two writes are swallowed and the third sticks, though the value is the same each time; a
    // loop that writes and reads back needs three rounds.
    for (uint32_t k = 1; k <= 3; k++) {
        wr(0, HW_VEDU_SMMU_RD_ID, 0x50007);
        EXPECT_EQ(rd(0, HW_VEDU_SMMU_RD_ID), k == 3 ? 0x50007u : 0u) << "write " << k;
    }
    // The last argument picks the scheduler block's register in place of the core's own. The
    // isolation bit was cleared above, so with its writes ignored the core stays out of isolation.
    hw_vedu_set_late_writes(v_, 0, HW_VEDU_SCHE_ISO(1), HW_VEDU_NEVER, true);
    for (int k = 0; k < 6; k++) {
        sche_wr(HW_VEDU_SCHE_ISO(1), 1);
        EXPECT_EQ(sche_rd(HW_VEDU_SCHE_ISO(1)), 0u);
    }
    EXPECT_FALSE(hw_vedu_get_stats(v_, 0).isolated);
}

TEST_F(VeduModel, AddressWindowsMapTheDrivenMiB)
{
    const uint64_t luma = 0x123400000ULL, strm = 0x2ABCD0000ULL;
    // The 4 GiB boundary below strm, less 2 GiB: 0x200000000 - 0x80000000 = 0x180000000. Window 1
    // begins at MiB 0x800, which is 2 GiB, so its first byte lands back on the boundary. strm
    // itself goes in as 0x12BCD0000, MiB 0x12BC.
    const uint64_t base1 = (strm & ~0xFFFFFFFFULL) - 0x80000000ULL;
    // Three words for each window: first MiB, last MiB, and a base in MiB that is added. In the
    // first case bit 48 falls away and leaves MiB 0x8856, inside window 0; 0x8856 + 0xEFFF7800 is
    // 0xF0000056, and cut to a 48-bit address that is MiB 0x56, giving 0x5678000.
    uint32_t win[9] = {0x8800, 0xA7FF, 0xEFFF7800, 0x800, 0x87FF, (uint32_t)(base1 >> 20), 0x0, 0x7FF,
                       (uint32_t)(luma >> 20)};
    struct Case {
        uint64_t in, out;
    } cases[] = {
        {0x5678000ULL + 0x1000880000000ULL, 0x5678000ULL},  // window 0: an image address as corrected
        {strm - base1, strm},                               // window 1: relative to its base
        {0x1234ULL, luma + 0x1234ULL},                      // window 2: relative to the luma MiB
        {0x7FFFFFFULL, luma + 0x7FFFFFFULL},                // last byte of window 2
        {0x80000000ULL - 1, luma + 0x80000000ULL - 1},      // MiB 0x7FF: still window 2
        {0x80000000ULL, base1 + 0x80000000ULL},             // MiB 0x800: window 1
        {0xFFFF00000000ULL, 0xFFFF00000000ULL},             // no window: as it is
        {0x1FFFF00000000ULL, 0xFFFF00000000ULL},            // bits above 47 dropped
    };
    for (const Case &c : cases)
        EXPECT_EQ(hw_vedu_translate(win, c.in), c.out) << std::hex << c.in;
}

// A body that claims images whose word 0x200 is its tag, reads the source
// named by image words 0x900/0x904 through the read windows, writes it
// inverted to 0x9C8/0x9CC through the write windows, and reports its CTUs.
struct CodecBody {
    uint32_t tag;
    uint32_t ctus;
    // Stays 0 until run() is entered, which is how a test tells that a body was not chosen.
    uint32_t seen_0x204 = 0;
    static bool claims(void *c, const uint8_t *image)
    {
        uint32_t w;
        memcpy(&w, image + 0x200, 4);
        return w == static_cast<CodecBody *>(c)->tag;
    }
    // Returns the status bits of the frame. On a failed read or write it returns 0 and sets no
    // error bit itself; the core adds the one for the port, as BusErrorsOfEitherPort expects.
    static uint32_t run(void *c, hw_vedu_task *t)
    {
        auto *b = static_cast<CodecBody *>(c);
        b->seen_0x204 = hw_vedu_reg(t, 0x204);
        uint64_t src = (uint64_t)hw_vedu_reg(t, 0x904) << 32 | hw_vedu_reg(t, 0x900);
        uint64_t dst = (uint64_t)hw_vedu_reg(t, 0x9CC) << 32 | hw_vedu_reg(t, 0x9C8);
        std::vector<uint8_t> buf(256);
        if (hw_vedu_read(t, src, buf.data(), buf.size()))
            return 0;
        for (uint8_t &x : buf)
            x = (uint8_t)~x;
        if (hw_vedu_write(t, dst, buf.data(), buf.size()))
            return 0;
        // The count sets how long the frame lasts and what HW_VEDU_CYCLES reads; in this body,
        // more than 100 also marks the buffer full.
        hw_vedu_ctus(t, b->ctus);
        hw_vedu_set_reg(t, 0x3850, 256);
        return HW_VEDU_ST_EOP | (b->ctus > 100 ? HW_VEDU_ST_BUF_FULL : 0);
    }
};

class VeduFrame : public VeduModel {
protected:
    static constexpr uint32_t kRdId = 0x90011, kWrId = 0x90012;  // ssid 9, sids 0x11 and 0x12
    static constexpr uint64_t kImage = 0x40000000ULL, kSrc = 0x41000000ULL, kDst = 0x42000000ULL;
    void SetUp() override
    {
        make(0, 2, false);
        std::vector<uint8_t> image(HW_VEDU_IMAGE_BYTES, 0);
        auto put = [&](uint32_t off, uint32_t w) { memcpy(&image[off], &w, 4); };
        put(0x200, 0xC0DE);
        put(0x204, 0xFEED);
        // Addresses the windows map: source and image in window 0 of the
        // read bank (offset 0), the stream through a write window that
        // moves it by 16 MiB.
        put(0x900, (uint32_t)kSrc);
        // The body writes to 0x41000000, and the write window adds 16 MiB to reach kDst at
        // 0x42000000. The high words 0x904 and 0x9CC stay 0 from the blank image.
        put(0x9C8, (uint32_t)(kDst - 0x1000000));
        Env::get().add(0x11, 9, kImage, image);
        std::vector<uint8_t> src(256);
        for (size_t i = 0; i < src.size(); i++)
            src[i] = (uint8_t)(i * 3);
        Env::get().add(0x11, 9, kSrc, src);
        Env::get().add(0x12, 9, kDst, std::vector<uint8_t>(256, 0));
    }
    void program(unsigned core)
    {
        wr(core, HW_VEDU_INT_MASK, 0x25);
        wr(core, HW_VEDU_IMAGE_LO, (uint32_t)kImage);
        wr(core, HW_VEDU_IMAGE_HI, 0);
        wr(core, HW_VEDU_SMMU_RD_ID, kRdId);
        wr(core, HW_VEDU_SMMU_WR_ID, kWrId);
        // First MiB, last MiB and base MiB of window 0 in each bank. Reads map to themselves,
        // writes move up by 16 MiB; windows 1 and 2 are left as they were.
        const uint32_t rd_win[3] = {0, 0xFFFF, 0};
        const uint32_t wr_win[3] = {0, 0xFFFF, 16};
        for (int k = 0; k < 3; k++) {
            wr(core, HW_VEDU_WIN_RD + 4 * k, rd_win[k]);
            wr(core, HW_VEDU_WIN_WR + 4 * k, wr_win[k]);
        }
    }
    static uint64_t frame_ns(uint32_t ctus)
    {
        // One cycle lasts 1000 / MHz ns, and multiplying before dividing keeps the fraction until
        // the end. The codec test stops one ns short of this value and then adds it, so the
        // rounding has to agree with the model's.
        return (uint64_t)(HW_VEDU_SETUP_CYCLES + HW_VEDU_CTU_CYCLES * ctus) * 1000ULL / HW_VEDU_CLOCK_MHZ;
    }
};

TEST_F(VeduFrame, WithoutABodyTheFrameEndsWithBitFive)
{
    program(0);
    wr(0, HW_VEDU_START, 1);
    settle();
    // Without a body no CTUs are counted, so the setup cycles alone make up the frame. The clock
    // moves by hand, so that time passes here and not in settle().
    Env::get().advance(frame_ns(0));
    settle();
    EXPECT_EQ(rd(0, HW_VEDU_RAW), HW_VEDU_ST_WR_ERR);
    EXPECT_TRUE(Env::get().high(kIrq));
    EXPECT_EQ(hw_vedu_get_stats(v_, 0).no_body, 1u);
    EXPECT_EQ(rd(0, 0x204), 0xFEEDu) << "the image was loaded";
    wr(0, HW_VEDU_INT_CLR, HW_VEDU_ST_WR_ERR);
    settle();
    EXPECT_EQ(rd(0, HW_VEDU_RAW), 0u);
    EXPECT_FALSE(Env::get().high(kIrq));
}

TEST_F(VeduFrame, ABodyCodesThroughTheWindowsAndTakesItsTime)
{
    CodecBody other{0xBEEF, 1}, mine{0xC0DE, 40};
    ASSERT_EQ(hw_vedu_add_body(v_, {&other, CodecBody::claims, CodecBody::run}), 0);
    ASSERT_EQ(hw_vedu_add_body(v_, {&mine, CodecBody::claims, CodecBody::run}), 0);
    program(1);
    wr(1, HW_VEDU_START, 1);
    settle();
    // A second start while it runs is refused.
    wr(1, HW_VEDU_START, 1);
    EXPECT_EQ(hw_engine_get_state(hw_vedu_engine(v_), 1).busy_starts, 1u);
    Env::get().advance(frame_ns(40) - 1);
    settle();
    EXPECT_EQ(rd(1, HW_VEDU_RAW), 0u) << "not before its time";
    EXPECT_FALSE(Env::get().high(kIrq + 1));
    Env::get().advance(1);
    settle();
    EXPECT_EQ(rd(1, HW_VEDU_RAW), HW_VEDU_ST_EOP);
    EXPECT_TRUE(Env::get().high(kIrq + 1));
    EXPECT_EQ(rd(1, HW_VEDU_CYCLES), HW_VEDU_SETUP_CYCLES + HW_VEDU_CTU_CYCLES * 40);
    EXPECT_EQ(rd(1, 0x3850), 256u);
    EXPECT_EQ(mine.seen_0x204, 0xFEEDu);
    EXPECT_EQ(other.seen_0x204, 0u) << "a body that does not claim the image does not run";
    std::vector<uint8_t> out = Env::get().bytes(2);
    for (size_t i = 0; i < out.size(); i++)
        ASSERT_EQ(out[i], (uint8_t)~(uint8_t)(i * 3)) << i;
    EXPECT_EQ(hw_vedu_get_stats(v_, 1).frames, 1u);
    // A status bit the mask leaves out does not raise the line.
    wr(1, HW_VEDU_INT_CLR, 0xFFFFFFFF);
    // The mask now passes buffer full but not end of picture, so the line follows the one bit
    // while HW_VEDU_RAW shows both.
    wr(1, HW_VEDU_INT_MASK, 0x04);
    mine.ctus = 200;  // buffer full as well
    wr(1, HW_VEDU_START, 1);
    settle();
    Env::get().advance(frame_ns(200));
    settle();
    EXPECT_EQ(rd(1, HW_VEDU_RAW), HW_VEDU_ST_EOP | HW_VEDU_ST_BUF_FULL);
    EXPECT_TRUE(Env::get().high(kIrq + 1));
    wr(1, HW_VEDU_INT_CLR, HW_VEDU_ST_BUF_FULL);
    settle();
    EXPECT_EQ(rd(1, HW_VEDU_RAW), HW_VEDU_ST_EOP);
    EXPECT_FALSE(Env::get().high(kIrq + 1)) << "end of picture is masked";
}

TEST_F(VeduFrame, BusErrorsOfEitherPort)
{
    CodecBody mine{0xC0DE, 4};
    ASSERT_EQ(hw_vedu_add_body(v_, {&mine, CodecBody::claims, CodecBody::run}), 0);
    // Each row spoils one register after program() has set the good values again: an image address
    // no range covers, a stream id without memory, and a write base of 0, which leaves the body's
    // 0x41000000 where id 0x12 has nothing.
    struct Case {
        const char *name;
        uint32_t off, value;
        uint32_t bit;
    } cases[] = {
        {"image unmapped", HW_VEDU_IMAGE_LO, 0x50000000, HW_VEDU_ST_RD_ERR},
        {"wrong read ids", HW_VEDU_SMMU_RD_ID, 0x90013, HW_VEDU_ST_RD_ERR},
        {"stream unmapped", HW_VEDU_WIN_WR + 8, 0, HW_VEDU_ST_WR_ERR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        program(0);
        wr(0, HW_VEDU_INT_CLR, 0xFFFFFFFF);
        wr(0, c.off, c.value);
        wr(0, HW_VEDU_START, 1);
        settle();
        Env::get().advance(frame_ns(4));
        settle();
        EXPECT_EQ(rd(0, HW_VEDU_RAW), c.bit);
        // The driver's mask 0x25 lets the write-port bit raise the line, not
        // the read-port bit.
        EXPECT_EQ(Env::get().high(kIrq), (c.bit & 0x25u) != 0);
    }
    EXPECT_EQ(hw_vedu_get_stats(v_, 0).bus_errors, 3u);
    EXPECT_EQ(hw_vedu_get_stats(v_, 0).frames, 0u);
}

TEST(VeduConfig, CoreCountsAndPlainWindows)
{
    hw_engine_core_desc d[7] = {};
    Env::get().reset();
    EXPECT_EQ(hw_vedu_create("v", kPhys, 0, 0, d, Env::get().env(), 0), nullptr);
    EXPECT_EQ(hw_vedu_create("v", kPhys, 7, 0, d, Env::get().env(), 0), nullptr);
    hw_vedu *v = hw_vedu_create("v", kPhys, 6, 0, d, Env::get().env(), 0);
    ASSERT_NE(v, nullptr);
    hw_regbank *b = hw_engine_bank(hw_vedu_engine(v));
    for (uint32_t off = HW_VEDU_SMMU_FIRST; off <= 0x8011C; off += 4) {
        // This is the last of six cores, so the bank has to reach that far. The pattern changes
        // with the offset, so the previous register's value cannot pass for this one.
        hw_regbank_access_write(b, 5 * HW_VEDU_STRIDE + off, off ^ 0xA5A5, 4);
        EXPECT_EQ(hw_regbank_access_read(b, 5 * HW_VEDU_STRIDE + off, 4), off ^ 0xA5A5u);
    }
    for (uint32_t off = HW_VEDU_WIN_RD; off <= 0x80420; off += 4) {
        hw_regbank_access_write(b, off, off, 4);
        EXPECT_EQ(hw_regbank_access_read(b, off, 4), off);
    }
    hw_vedu_destroy(v);
}

}  // namespace
