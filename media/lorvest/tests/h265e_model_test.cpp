// The encoder core model's H.265 body under the encoder's own syntax: the
// parameter sets and slice-header strings this module writes, an image
// that carries them, frames of ffmpeg's testsrc2 in memory; the slices the
// model puts into the ring, behind the sets, must decode (ffmpeg) to the
// reconstructions the model wrote, close to the frames sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <hw/vedu_core.h>
#include <hw/vedu_h265.h>

#include "engine_fixture.h"
#include "h265e_param_set.h"
#include "h265e_slice_hdr.h"

int qm_chk_log_level(int, int) { return 1; }

namespace {

using mediatest::run_tool;

// One flat memory the core reaches, a clock moved by hand.
struct Env {
    std::mutex lock;
    std::condition_variable cv;
    uint64_t now = 0;
    static constexpr uint64_t kBase = 0x40000000ULL, kSize = 24u << 20;
    std::vector<uint8_t> mem = std::vector<uint8_t>(kSize);
    hw_engine_env env()
    {
        hw_engine_env v{};
        v.ctx = this;
        v.set_line = [](void *, unsigned, bool) { return 1; };
        v.wait = [](void *c, bool (*pred)(void *), void *arg, uint64_t timeout_ns) {
            Env *e = static_cast<Env *>(c);
            std::unique_lock<std::mutex> g(e->lock);
            uint64_t until = timeout_ns ? e->now + timeout_ns : 0;
            for (;;) {
                g.unlock();
                bool ok = pred(arg);
                g.lock();
                if (ok || (until && e->now >= until))
                    return;
                e->cv.wait_for(g, std::chrono::milliseconds(5));
            }
        };
        v.wake = [](void *c) { static_cast<Env *>(c)->cv.notify_all(); };
        v.now_ns = [](void *c) {
            Env *e = static_cast<Env *>(c);
            std::lock_guard<std::mutex> g(e->lock);
            return e->now;
        };
        return v;
    }
    static int dma(void *c, uint32_t, uint32_t, uint64_t addr, void *buf, size_t len, bool write)
    {
        Env *e = static_cast<Env *>(c);
        std::lock_guard<std::mutex> g(e->lock);
        if (addr < kBase || addr + len > kBase + kSize)
            return -EFAULT;
        uint8_t *p = e->mem.data() + (addr - kBase);
        if (write)
            memcpy(p, buf, len);
        else
            memcpy(buf, p, len);
        return 0;
    }
    uint8_t *at(uint64_t addr) { return mem.data() + (addr - kBase); }
    void advance(uint64_t ns)
    {
        {
            std::lock_guard<std::mutex> g(lock);
            now += ns;
        }
        cv.notify_all();
    }
};

// Memory map.
constexpr uint64_t kImage = Env::kBase, kRing = Env::kBase + 0x10000, kRingCtl = Env::kBase + 0x8000;
constexpr uint64_t kSrc = Env::kBase + 0x400000, kRec0 = Env::kBase + 0x800000;
constexpr uint64_t kRecStep = 0x200000;
constexpr uint32_t kRingLen = 0x200000;

struct Picture {
    bool idr;
    int qp;
    unsigned rec, ref;  // reconstruction and reference buffers (0 to 3)
    uint32_t poc, ref_poc;
};

class H265Model : public ::testing::Test {
protected:
    void SetUp() override
    {
        hw_engine_core_desc d{90, 0, 0};
        v_ = hw_vedu_create("vedu", 0x7B000000ULL, 1, 0, &d, env_.env(), 2);
        ASSERT_NE(v_, nullptr);
        hw_engine_set_dma(hw_vedu_engine(v_), 0, Env::dma, &env_, 0);
        body_ = hw_vedu_h265_create();
        ASSERT_EQ(hw_vedu_add_body(v_, hw_vedu_h265_body(body_)), 0);
    }
    void TearDown() override
    {
        hw_vedu_destroy(v_);
        hw_vedu_h265_destroy(body_);
    }
    void wr(uint32_t off, uint32_t val)
    {
        hw_regbank_access_write(hw_engine_bank(hw_vedu_engine(v_)), off, val, 4);
    }
    uint32_t rd(uint32_t off) { return (uint32_t)hw_regbank_access_read(hw_engine_bank(hw_vedu_engine(v_)), off, 4); }
    void put32(uint32_t off, uint32_t v) { memcpy(env_.at(kImage + off), &v, 4); }
    void put16(uint32_t off, uint16_t v) { memcpy(env_.at(kImage + off), &v, 2); }
    void put64(uint32_t off, uint64_t v) { memcpy(env_.at(kImage + off), &v, 8); }
    uint32_t ring_word(uint32_t off)
    {
        uint32_t v;
        memcpy(&v, env_.at(kRingCtl + off), 4);
        return v;
    }
    void set_ring_word(uint32_t off, uint32_t v) { memcpy(env_.at(kRingCtl + off), &v, 4); }

    // The channel's parameter sets, as the encoder writes them.
    std::string parameter_sets()
    {
        h265e_ps_input in = {};
        h265e_vui vui = {};
        in.width = w_, in.height = h_, in.ref_num = 1, in.bit_depth_sel = 1, in.colour_gamut = 1;
        in.chroma_qp_switch = 1, in.tile_num = 1, in.vui = &vui, in.inter_tdepth = 1;
        vui.video_format = 5;
        h265e_header_cache cache;
        EXPECT_EQ(h265e_init_param_set(&in, &cache), 0);
        return std::string((const char *)cache.data, cache.vps_len + cache.sps_len + cache.pps_len);
    }

    void block_into(uint32_t base, const uint32_t b[H265E_SLICE_BLOCK_WORDS])
    {
        env_.at(kImage + base)[0] = (uint8_t)b[9];
        put16(base + 2, (uint16_t)b[10]);
        put16(base + 4, (uint16_t)(b[0] >> 16));
        for (int i = 0; i < 8; i++)
            put32(base + 8 + 4 * i, b[1 + i]);
    }

    // The image of one picture and the core's direct registers.
    void program(const Picture &p, const std::vector<uint8_t> &nv12, bool nv21)
    {
        memset(env_.at(kImage), 0, HW_VEDU_IMAGE_BYTES);
        memcpy(env_.at(kSrc), nv12.data(), nv12.size());
        h265e_slice_hdr hd = {};
        h265e_slice_ps_flags f = {};
        f.sao = 1, f.cabac_init_present = 1, f.deblocking_override_enabled = 1, f.loop_filter_across_slices = 1;
        hd.slice_type = p.idr ? 2 : 1;
        hd.poc = p.poc, hd.slice_pic_order_cnt_lsb = p.poc & 0xFFFF;
        if (!p.idr) {
            hd.num_negative_pics = 1, hd.negative_poc[0] = p.ref_poc, hd.used_s0[0] = 1;
            hd.extension_byte = 2;
        }
        h265e_get_active_ref_num(&hd);
        hd.slice_sao_luma_flag = hd.slice_sao_chroma_flag = 1;
        hd.slice_qp_delta = p.qp - 26;
        hd.deblocking_filter_override_flag = 1, hd.slice_loop_filter_across_slices_enabled_flag = 1;
        hd.five_minus_max_num_merge_cand = 3;
        uint32_t block[H265E_SLICE_BLOCK_WORDS];
        h265e_encode_slice_block(&hd, &f, 0, block);
        block_into(0x43C, block);
        put16(0x43A, p.idr ? 0x2601 : 0x201);
        put16(0x404, (uint16_t)(w_ - 1));
        put16(0x406, (uint16_t)(h_ - 1));
        put32(0x208, nv21 ? 1U << 10 : 0);
        if (rows_per_slice_) {
            env_.at(kImage + 0x216)[0] = 3;
            put16(0x214, (uint16_t)(rows_per_slice_ - 1));
        }
        env_.at(kImage + 0x439)[0] = 2;
        env_.at(kImage + 0x556)[0] = 7;
        env_.at(kImage + 0x844)[0] = 1 << 5;
        put32(0x4D8, 2 * kRingLen);
        put64(0x908, kSrc);
        put64(0x918, kSrc + (uint64_t)w_ * h_);
        put16(0xB82, (uint16_t)w_);
        put16(0xB80, (uint16_t)w_);
        uint64_t rec = kRec0 + p.rec * kRecStep, ref = kRec0 + p.ref * kRecStep;
        put64(0x980, rec);
        put64(0x988, rec + (uint64_t)w_ * h_);
        put16(0xB90, (uint16_t)w_);
        put16(0xB92, (uint16_t)w_);
        if (!p.idr) {
            put64(0x940, ref);
            put64(0x948, ref + (uint64_t)w_ * h_);
            put16(0xB8A, (uint16_t)w_);
            put16(0xB88, (uint16_t)w_);
        }
        put64(0x9C8, kRing + ring_word(0x100));
        put64(0x9D0, kRingCtl + 0x100);
        put64(0x9D8, kRingCtl + 0x80);
        wr(0x018, 1U << 6 | 1U << 7 | (p.idr ? 0U : 1U) << 10);
        wr(0x04C, (uint32_t)p.qp << 10);
        wr(0x050, 51U << 8 | 0U | 1U << 16);
        wr(HW_VEDU_IMAGE_LO, (uint32_t)kImage);
        wr(HW_VEDU_IMAGE_HI, (uint32_t)(kImage >> 32));
    }

    uint32_t run()
    {
        wr(HW_VEDU_INT_CLR, 0xFFFFFFFF);
        wr(HW_VEDU_START, 1);
        hw_engine_settle(hw_vedu_engine(v_));
        env_.advance(1000000000ULL);
        hw_engine_settle(hw_vedu_engine(v_));
        return rd(HW_VEDU_RAW);
    }

    // The slices of the last frame, from the ring and the slice registers.
    std::string take_slices(uint32_t from)
    {
        std::string s;
        uint32_t pos = from;
        for (uint32_t i = 0; i < 16; i++) {
            uint32_t len = rd(0x3850 + 4 * i), info = rd(0x3890 + 4 * i);
            if (!len)
                break;
            EXPECT_EQ(len % 64, 0u);
            s.append((const char *)env_.at(kRing + pos), len - (info & 0x7F));
            pos += len;
            if (info >> 31)
                break;
        }
        EXPECT_EQ(pos, ring_word(0x100)) << "wr_head follows the records";
        set_ring_word(0x80, pos);  // released at once
        return s;
    }

    std::vector<uint8_t> recon(unsigned buf)
    {
        uint8_t *p = env_.at(kRec0 + buf * kRecStep);
        return std::vector<uint8_t>(p, p + (size_t)w_ * h_ * 3 / 2);
    }

    std::vector<std::vector<uint8_t>> frames(unsigned n, bool nv21)
    {
        mediatest::ToolResult r =
            run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                      "testsrc2=size=" + std::to_string(w_) + "x" + std::to_string(h_) + ":rate=25", "-frames:v",
                      std::to_string(n), "-pix_fmt", nv21 ? "nv21" : "nv12", "-f", "rawvideo", "-"});
        EXPECT_EQ(r.status, 0) << r.err;
        size_t fs = (size_t)w_ * h_ * 3 / 2;
        std::vector<std::vector<uint8_t>> out;
        for (unsigned i = 0; i < n && (i + 1) * fs <= r.out.size(); i++)
            out.emplace_back(r.out.begin() + (long)(i * fs), r.out.begin() + (long)((i + 1) * fs));
        return out;
    }

    std::vector<std::vector<uint8_t>> decode(const std::string &stream)
    {
        mediatest::ToolResult r = run_tool(
            {"ffmpeg", "-v", "error", "-f", "hevc", "-i", "-", "-pix_fmt", "nv12", "-f", "rawvideo", "-"}, stream);
        EXPECT_EQ(r.status, 0) << r.err;
        size_t fs = (size_t)w_ * h_ * 3 / 2;
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = 0; (i + 1) * fs <= r.out.size(); i++)
            out.emplace_back(r.out.begin() + (long)(i * fs), r.out.begin() + (long)((i + 1) * fs));
        return out;
    }

    double luma_psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
    {
        double sse = 0;
        for (size_t i = 0; i < (size_t)w_ * h_; i++) {
            double d = (double)a[i] - (double)b[i];
            sse += d * d;
        }
        return sse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * w_ * h_ / sse);
    }

    // Codes `n` frames IPPP at `qp`; the stream, the reconstructions.
    void ippp(unsigned n, int qp, bool nv21)
    {
        std::vector<std::vector<uint8_t>> src = frames(n, nv21);
        ASSERT_EQ(src.size(), n);
        std::string stream = parameter_sets();
        std::vector<std::vector<uint8_t>> recs;
        hw_vedu_h265_stats before = hw_vedu_h265_get_stats(body_);
        for (unsigned i = 0; i < n; i++) {
            Picture p{i == 0, qp, i % 2, (i + 1) % 2, i, i - 1};
            program(p, src[i], nv21);
            uint32_t from = ring_word(0x100);
            ASSERT_EQ(run(), HW_VEDU_ST_EOP) << "frame " << i;
            stream += take_slices(from);
            recs.push_back(recon(p.rec));
        }
        std::vector<std::vector<uint8_t>> dec = decode(stream);
        ASSERT_EQ(dec.size(), n);
        double sum = 0;
        for (unsigned i = 0; i < n; i++) {
            EXPECT_TRUE(dec[i] == recs[i]) << "frame " << i << " decodes to the model's reconstruction";
            // The decoder's NV12 against the source (NV21 swaps chroma only).
            double psnr = luma_psnr(dec[i], src[i]);
            EXPECT_GE(psnr, 30.0) << "frame " << i;
            sum += psnr;
        }
        EXPECT_GE(sum / n, 34.0);
        hw_vedu_h265_stats st = hw_vedu_h265_get_stats(body_);
        EXPECT_EQ(st.frames - before.frames, n);
        EXPECT_EQ(st.model_faults, 0u);
        EXPECT_EQ(st.driver_faults, 0u);
        stream_ = stream;
    }

    Env env_;
    hw_vedu *v_ = nullptr;
    hw_vedu_h265 *body_ = nullptr;
    unsigned w_ = 352, h_ = 288, rows_per_slice_ = 0;
    std::string stream_;
};

TEST_F(H265Model, IpppCifDecodesToTheReconstructions)
{
    for (bool nv21 : {false, true}) {
        SCOPED_TRACE(nv21 ? "NV21" : "NV12");
        memset(env_.at(kRingCtl), 0, 0x200);
        ippp(6, 32, nv21);
    }
}

}  // namespace
