// Fuzzes the encoder core model's H.265 body over arbitrary images: a
// 128 x 64 IDR and P image as the encoder builds them, then any fields
// changed (sizes, flags, strings, addresses, QP words, regions, the ring's
// limit and words). Every frame ends with status bits; the stream never
// lands in the ring outside the room from wr_head to rd_tail less the
// reserve, and nothing crashes or hangs.
//
// Input: byte 0 the number of pictures (1 to 3), then records of 6 bytes:
// a 16-bit image offset (direct registers below 0x200 included) and a
// 32-bit value.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <hw/vedu_core.h>
#include <hw/vedu_h265.h>

namespace {

constexpr uint64_t kMem = 0x1000000, kMemLen = 4 << 20;
constexpr uint64_t kImage = kMem, kSrc = kMem + 0x10000, kRec = kMem + 0x100000, kRingCtl = kMem + 0x8000;
constexpr uint64_t kRing = kMem + 0x200000;
constexpr uint32_t kRingLen = 0x40000;
constexpr unsigned kW = 128, kH = 64;
std::vector<uint8_t> g_mem(kMemLen);
std::mutex g_lock, g_mem_lock;
std::condition_variable g_cv;

int mem_dma(void *, uint32_t, uint32_t, uint64_t addr, void *buf, size_t len, bool write)
{
    std::lock_guard<std::mutex> g(g_mem_lock);
    if (addr < kMem || addr + len > kMem + kMemLen || addr + len < addr)
        return -14;
    uint8_t *p = g_mem.data() + (addr - kMem);
    if (write)
        memcpy(p, buf, len);
    else
        memcpy(buf, p, len);
    return 0;
}

hw_engine_env env()
{
    hw_engine_env e{};
    e.set_line = [](void *, unsigned, bool) { return 1; };
    e.wait = [](void *, bool (*pred)(void *), void *arg, uint64_t timeout_ns) {
        auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout_ns);
        while (!pred(arg)) {
            std::unique_lock<std::mutex> g(g_lock);
            if (timeout_ns && std::chrono::steady_clock::now() >= until)
                return;
            g_cv.wait_for(g, std::chrono::milliseconds(1));
        }
    };
    e.wake = [](void *) { g_cv.notify_all(); };
    e.now_ns = [](void *) {
        return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    return e;
}

struct Rig {
    hw_vedu *v;
    hw_vedu_h265 *body;
    Rig()
    {
        hw_engine_core_desc cd{1, 0, 0};
        v = hw_vedu_create("vedu_h265_fuzz", 0x7F000000ULL, 1, 0, &cd, env(), 2);
        hw_engine_set_dma(hw_vedu_engine(v), 0, mem_dma, nullptr, 0);
        body = hw_vedu_h265_create();
        hw_vedu_add_body(v, hw_vedu_h265_body(body));
    }
    void wr(uint32_t off, uint32_t val) { hw_regbank_access_write(hw_engine_bank(hw_vedu_engine(v)), off, val, 4); }
    uint32_t rd(uint32_t off) { return (uint32_t)hw_regbank_access_read(hw_engine_bank(hw_vedu_engine(v)), off, 4); }
};

void put(uint32_t off, uint32_t v)
{
    std::lock_guard<std::mutex> g(g_mem_lock);
    memcpy(&g_mem[kImage - kMem + off], &v, 4);
}

uint32_t mem32(uint64_t addr)
{
    std::lock_guard<std::mutex> g(g_mem_lock);
    uint32_t v;
    memcpy(&v, &g_mem[addr - kMem], 4);
    return v;
}

// An image of the encoder's layout for picture `n` (0 IDR, then P).
void base_image(Rig &r, unsigned n)
{
    {
        std::lock_guard<std::mutex> g(g_mem_lock);
        memset(&g_mem[kImage - kMem], 0, HW_VEDU_IMAGE_BYTES);
    }
    bool idr = n == 0;
    put(0x404, (kW - 1) | (kH - 1) << 16);
    put(0x438, (idr ? 0x2601u : 0x201u) << 16 | 2u << 8);
    // IDR at QP 30: "01" / slice_type, SAO, qp delta, flags, extension.
    put(0x43C, 2 | 28u << 16);
    put(0x440, 0x4000u << 16);
    put(0x444, 0x78C93A00u);
    put(0x4D8, 2 * kRingLen);
    put(0x844, 1 << 5);
    put(0x908, (uint32_t)kSrc);
    put(0x918, (uint32_t)(kSrc + kW * kH));
    put(0xB80, kW | kW << 16);
    put(0x980, (uint32_t)(kRec + (n % 2) * 0x10000));
    put(0x988, (uint32_t)(kRec + (n % 2) * 0x10000 + kW * kH));
    put(0xB90, kW | kW << 16);
    put(0x940, (uint32_t)(kRec + ((n + 1) % 2) * 0x10000));
    put(0x948, (uint32_t)(kRec + ((n + 1) % 2) * 0x10000 + kW * kH));
    put(0xB88, kW | kW << 16);
    r.wr(0x018, 1U << 6 | 1U << 7 | (idr ? 0U : 1U) << 10);
    r.wr(0x04C, 30U << 10);
    r.wr(0x050, 51U << 8);
    r.wr(0x03C, 0);
    r.wr(0x058, 0);
}

void run(Rig &r)
{
    hw_engine_model *m = hw_vedu_engine(r.v);
    r.wr(HW_VEDU_INT_CLR, 0xFFFFFFFF);
    r.wr(HW_VEDU_IMAGE_LO, (uint32_t)kImage);
    r.wr(HW_VEDU_IMAGE_HI, 0);
    r.wr(HW_VEDU_START, 1);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (hw_engine_get_state(m, 0).status & 1) {
        if (std::chrono::steady_clock::now() > until)
            __builtin_trap();  // a frame that never ends
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    hw_engine_settle(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Rig rig;
    if (size < 1)
        return 0;
    {
        std::lock_guard<std::mutex> g(g_mem_lock);
        for (unsigned i = 0; i < kW * kH * 3 / 2; i++)
            g_mem[kSrc - kMem + i] = (uint8_t)(i * 7 + i / kW);
        memset(&g_mem[kRing - kMem], 0xA5, 4096 + 2 * kRingLen);
        memset(&g_mem[kRingCtl - kMem], 0, 0x200);
    }
    unsigned pics = data[0] % 3 + 1;
    const uint8_t *p = data + 1, *end = data + size;
    for (unsigned n = 0; n < pics; n++) {
        base_image(rig, n);
        for (int k = 0; k < 8 && end - p >= 6; k++, p += 6) {
            uint32_t off = (uint32_t)(p[0] | p[1] << 8) % HW_VEDU_IMAGE_BYTES & ~3U, v;
            memcpy(&v, p + 2, 4);
            if (off < 0x200)
                rig.wr(off, v);
            else
                put(off, v);
        }
        // The ring: its words as they are, the write position from wr_head.
        uint32_t wh = mem32(kRingCtl + 0x100) % kRingLen, rt = mem32(kRingCtl + 0x80) % kRingLen;
        {
            std::lock_guard<std::mutex> g(g_mem_lock);
            memcpy(&g_mem[kRingCtl - kMem + 0x100], &wh, 4);
            memcpy(&g_mem[kRingCtl - kMem + 0x80], &rt, 4);
        }
        put(0x9C8, (uint32_t)(kRing + wh));
        put(0x9CC, 0);
        put(0x9D0, (uint32_t)(kRingCtl + 0x100));
        put(0x9D4, 0);
        put(0x9D8, (uint32_t)(kRingCtl + 0x80));
        put(0x9DC, 0);
        uint32_t limit = mem32(kImage + 0x4D8) / 2;
        std::vector<uint8_t> before(2 * kRingLen);
        {
            std::lock_guard<std::mutex> g(g_mem_lock);
            memcpy(before.data(), &g_mem[kRing - kMem], before.size());
        }
        run(rig);
        uint32_t nh = mem32(kRingCtl + 0x100);
        std::lock_guard<std::mutex> g(g_mem_lock);
        const uint8_t *now = &g_mem[kRing - kMem];
        if (nh == wh)
            continue;
        // Written: from wr_head up to the new one, within the room.
        int64_t room = rt > wh ? (int64_t)rt - wh - 64 : (int64_t)rt + limit - wh - 64;
        if ((int64_t)(nh - wh) > room || nh < wh)
            __builtin_trap();
        for (uint32_t i = 0; i < before.size(); i++)
            if ((i < wh || i >= nh) && now[i] != before[i])
                __builtin_trap();  // a byte outside what was written
        uint32_t rt_next = nh;
        memcpy(&g_mem[kRingCtl - kMem + 0x80], &rt_next, 4);  // released at once
    }
    return 0;
}
