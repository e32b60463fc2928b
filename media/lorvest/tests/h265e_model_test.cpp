// The encoder core model's H.265 body under the encoder's own syntax: the
// parameter sets and slice-header strings this module writes, an image
// that carries them, frames of ffmpeg's testsrc2 in memory; the slices the
// model puts into the ring, behind the sets, must decode (ffmpeg) to the
// reconstructions the model wrote, close to the frames sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <hw/vedu_core.h>
#include <hw/vedu_h265.h>

#include "hand_clock.h"  // before the kernel layer's min and max macros
#include "engine_fixture.h"
#include "hevc_tools.h"
#include "h265e_param_set.h"
#include "h265e_ref.h"
#include "h265e_reg.h"
#include "h265e_slice_hdr.h"
#include "h265e_stream.h"

int qm_chk_log_level(int, int) { return 1; }

// libx265 3.5 keeps a copy of the parameters (and the strings in them) of
// every encoder it opens past the encoder's close; the model opens one per
// reference chain.
extern "C" const char *__lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

using mediatest::run_tool;

// One flat memory the core reaches, a clock moved by hand.
struct Env : hwtest::HandClock {
    static constexpr uint64_t kBase = 0x40000000ULL, kSize = 24u << 20;
    std::vector<uint8_t> mem = std::vector<uint8_t>(kSize);
    hw_engine_env env()
    {
        hw_engine_env v = clock_env();
        v.set_line = [](void *, unsigned, bool) { return 1; };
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
    // Writes in place: the memory itself, for a range that lies in it.
    unsigned opened = 0;
    static void *open(void *c, uint32_t, uint32_t, uint64_t addr, size_t len, bool, uint8_t **host)
    {
        Env *e = static_cast<Env *>(c);
        *host = nullptr;
        if (addr < kBase || addr + len > kBase + kSize)
            return nullptr;
        std::lock_guard<std::mutex> g(e->lock);
        e->opened++;
        *host = e->at(addr);
        return e;
    }
    static void close(void *, void *) {}
};

constexpr const char *kDec265 = "/usr/bin/libde265-dec265";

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
    bool skip = false, refresh = false;  // a skip picture; a refresh window from CTU 0
    bool dropped = false;                // extension byte 8: dropped after it is coded
    bool sao_off = false;                // SAO off in the slice header and the image
};

// A picture size and the CTU rows of each of its slices.
struct RowSliceCase {
    unsigned w, h, rows;
};

class H265Model : public ::testing::Test {
public:
    void SetUp() override
    {
        hw_engine_core_desc d{90, 0, 0};
        v_ = hw_vedu_create("vedu", 0x7B000000ULL, 1, 0, &d, env_.env(), 2);
        ASSERT_NE(v_, nullptr);
        hw_engine_set_dma(hw_vedu_engine(v_), 0, Env::dma, &env_, 0);
        body_ = hw_vedu_h265_create();
        ASSERT_EQ(hw_vedu_add_body(v_, hw_vedu_h265_body(body_)), 0);
        reset_ring();
    }
    unsigned ctb_rows() const { return (h_ + 63) / 64; }
    unsigned slices() const { return rows_per_slice_ ? (ctb_rows() + rows_per_slice_ - 1) / rows_per_slice_ : 1; }
    // The channel's ring record where the core reaches its words, empty.
    void reset_ring()
    {
        ring_ = reinterpret_cast<valg_crcl_buf *>(env_.at(kRingCtl));
        memset(ring_, 0, sizeof *ring_);
        ring_->data_phys = kRing;
        ring_->data_virt = env_.at(kRing);
        ring_->buf_len = kRingLen;
        ring_->reserve = 64;
        h265e_ring_bind(ring_);
        memset(&sc_, 0, sizeof sc_);
        sc_.chn_id = 7;
        sc_.ring[0] = ring_;
        sc_.stream_buf_num = 1;
        sc_.tile_num = 1;
        sc_.max_stream_cnt = 200;
        sc_.cache = &cache_;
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
        in.chroma_qp_switch = 1, in.tile_num = 1, in.vui = &vui, in.inter_tdepth = 1, in.slices = slices();
        vui.video_format = 5;
        EXPECT_EQ(h265e_init_param_set(&in, &cache_), 0);
        return std::string((const char *)cache_.data, cache_.vps_len + cache_.sps_len + cache_.pps_len);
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
        if (p.idr && sets_into_ring_) {
            // The parameter sets go ahead of the IDR picture's slices as
            // software records, as the frame start writes them.
            parameter_sets();
            u32 before = ring_->wr_head;
            h265e_write_buf_sps_pps(ring_, &cache_, sc_.chn_id, 0);
            EXPECT_NE(ring_->wr_head, before);
            sc_.soft_cnt[0] += 3;
        }
        h265e_slice_hdr hd = {};
        h265e_slice_ps_flags f = {};
        // Several slices are not filtered across: the PPS says so, and the
        // slice headers then carry no flag for it.
        f.sao = 1, f.cabac_init_present = 1, f.deblocking_override_enabled = 1;
        f.loop_filter_across_slices = slices() > 1 ? 0 : 1;
        hd.slice_type = p.idr ? 2 : 1;
        hd.poc = p.poc, hd.slice_pic_order_cnt_lsb = p.poc & 0xFFFF;
        if (!p.idr) {
            hd.num_negative_pics = 1, hd.negative_poc[0] = p.ref_poc, hd.used_s0[0] = 1;
            hd.extension_byte = p.dropped ? 2 | 8 : 2;
        }
        h265e_get_active_ref_num(&hd);
        hd.slice_sao_luma_flag = hd.slice_sao_chroma_flag = p.sao_off ? 0 : 1;
        hd.slice_qp_delta = p.qp - 26;
        hd.deblocking_filter_override_flag = 1, hd.slice_loop_filter_across_slices_enabled_flag = 1;
        hd.five_minus_max_num_merge_cand = 3;
        uint32_t block[H265E_SLICE_BLOCK_WORDS];
        h265e_encode_slice_block(&hd, &f, 0, block);
        block_into(0x43C, block);
        if (p.refresh) {
            h265e_encode_slice_block(&hd, &f, 1, block);
            block_into(0x464, block);
            put32(0x22C, 0);
            put32(0x230, ((w_ + 63) / 64) * 2);
        }
        if (p.skip)
            put32(0x380, 1U << 0 | 1U << 16 | 1U << 24);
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
        wr(0x018, (p.sao_off ? 0U : 1U << 6 | 1U << 7) | (p.idr ? 0U : 1U) << 10);
        wr(0x04C, (uint32_t)(rc_qp_ >= 0 ? rc_qp_ : p.qp) << 10);
        wr(0x050, qmax_ << 8 | qmin_ | 1U << 16);
        wr(0x03C, 0);
        wr(0x058, 0);
        if (hook_)
            hook_(p);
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

    // The frame as the channel layer gets it: the core's writes committed,
    // then packs fetched until the frame's end and released.
    std::string take_packs()
    {
        ring_->wr_tail = ring_->wr_head;
        std::vector<u32> regs(0x3900 / 4);
        for (u32 off : {0x554u, 0x4DCu, 0x4E0u, 0x4E4u, 0x4E8u})
            regs[off / 4] = rd(off);
        for (u32 i = 0; i < 32; i++)
            regs[(0x3850 + 4 * i) / 4] = rd(0x3850 + 4 * i);
        sc_.regs = regs.data();
        sc_.reg_words = (u32)regs.size();
        std::string s;
        std::vector<h265e_stream_pack> packs;
        for (int n = 0; n < 64; n++) {
            h265e_stream_pack p;
            u64 src = 0;
            u32 rc = h265e_stream_get(&sc_, &p, nullptr, &src);
            EXPECT_EQ(rc, 0u);
            if (rc)
                break;
            const char *a = (const char *)(uintptr_t)p.addr;
            s.append(a + p.pack_offset, a + p.len);
            packs.push_back(p);
            if (p.is_frame_end)
                break;
        }
        for (const h265e_stream_pack &p : packs)
            EXPECT_EQ(h265e_stream_put(&sc_, &p), 0u);
        EXPECT_EQ(ring_->rd_tail, ring_->wr_head) << "every pack released";
        sc_.regs = nullptr;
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

    static std::vector<Picture> ippp_pics(unsigned n, int qp)
    {
        std::vector<Picture> v;
        for (unsigned i = 0; i < n; i++)
            v.push_back(Picture{i == 0, qp, i % 2, (i + 1) % 2, i, i - 1});
        return v;
    }

    // Codes the pictures in order, picture i from source frame i: the
    // stream behind the parameter sets, the reconstructions.
    void code(const std::vector<Picture> &pics, bool nv21 = false)
    {
        src_ = frames((unsigned)pics.size(), nv21);
        ASSERT_EQ(src_.size(), pics.size());
        stream_.clear();
        recs_.clear();
        for (size_t i = 0; i < pics.size(); i++) {
            program(pics[i], src_[i], nv21);
            ASSERT_EQ(run(), HW_VEDU_ST_EOP) << "frame " << i;
            stream_ += take_packs();
            recs_.push_back(recon(pics[i].rec));
        }
    }

    // The stream decodes to the reconstructions, close to the sources.
    void expect_decodes(double min_each = 30.0, double min_mean = 34.0)
    {
        std::vector<std::vector<uint8_t>> dec = decode(stream_);
        ASSERT_EQ(dec.size(), recs_.size());
        double sum = 0;
        for (size_t i = 0; i < dec.size(); i++) {
            EXPECT_TRUE(dec[i] == recs_[i]) << "frame " << i << " decodes to the model's reconstruction";
            double psnr = luma_psnr(dec[i], src_[i]);
            EXPECT_GE(psnr, min_each) << "frame " << i;
            sum += psnr;
        }
        EXPECT_GE(sum / (double)dec.size(), min_mean);
        // The second decoder, where the set-up installed it. libde265 1.0
        // decodes the chroma of a picture of several slices without
        // wavefronts otherwise than ffmpeg and libx265's own reconstruction
        // do (rows inside every slice but the first differ), while it agrees
        // on the same slice data under a PPS with wavefronts: it is not
        // asked about such streams.
        if (slices() > 1)
            return;
        if (access(kDec265, X_OK) != 0) {
            fprintf(stderr, "%s is not installed: the stream is checked with ffmpeg alone\n", kDec265);
            return;
        }
        char in[] = "/tmp/h265model_XXXXXX";
        int fd = mkstemp(in);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, stream_.data(), stream_.size()), (ssize_t)stream_.size());
        close(fd);
        std::string out = std::string(in) + ".yuv";
        mediatest::ToolResult r = run_tool({kDec265, "-q", "-t", "0", "-o", out, in});
        EXPECT_EQ(r.status, 0) << r.err;
        FILE *f = fopen(out.c_str(), "rb");
        std::string yuv;
        if (f) {
            char buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                yuv.append(buf, n);
            fclose(f);
        }
        unlink(in);
        unlink(out.c_str());
        size_t fs = (size_t)w_ * h_ * 3 / 2, q = (size_t)(w_ / 2) * (h_ / 2);
        ASSERT_EQ(yuv.size(), fs * recs_.size());
        for (size_t i = 0; i < recs_.size(); i++) {
            const uint8_t *y = (const uint8_t *)yuv.data() + i * fs, *u = y + (size_t)w_ * h_, *v = u + q;
            std::vector<uint8_t> nv(y, y + (size_t)w_ * h_);
            for (size_t k = 0; k < q; k++) {
                nv.push_back(u[k]);
                nv.push_back(v[k]);
            }
            EXPECT_TRUE(nv == recs_[i]) << "dec265: frame " << i;
        }
    }

    // Elements of the stream as ffmpeg's header tracer reads them, each
    // name with its values in stream order.
    std::map<std::string, std::vector<long>> trace() { return mediatest::hevc_trace(stream_); }

    hw_vedu_h265_stats stats() { return hw_vedu_h265_get_stats(body_); }
    void expect_row_slices(const std::vector<RowSliceCase> &cases);

    // One picture; what it adds to the stream when it is coded.
    uint32_t step(const Picture &p, const std::vector<uint8_t> &src)
    {
        program(p, src, false);
        uint32_t from = ring_word(0x100);
        uint32_t st = run();
        if (st == HW_VEDU_ST_EOP) {
            EXPECT_EQ(rd(0x37C0), ring_word(0x100) - from) << "stream bytes";
            stream_ += take_packs();
            recs_.push_back(recon(p.rec));
        } else {
            // A frame that was not kept: its writes are rolled back.
            ring_->wr_head = ring_->wr_tail;
            sc_.soft_cnt[0] = 0;
        }
        return st;
    }
    // Starts a stream of `n` source frames without coding any.
    void begin(unsigned n)
    {
        src_ = frames(n, false);
        ASSERT_EQ(src_.size(), n);
        stream_.clear();
        recs_.clear();
    }
    uint32_t hist(uint32_t q) { return rd(0x3BC0 + 4 * q); }
    uint32_t blocks8() { return ((w_ + 7) / 8) * ((h_ + 7) / 8); }

    Env env_;
    hw_vedu *v_ = nullptr;
    hw_vedu_h265 *body_ = nullptr;
    unsigned w_ = 352, h_ = 288, rows_per_slice_ = 0;
    int rc_qp_ = -1;  // the QP rate control writes (the header's QP unless a test sets it)
    uint32_t qmin_ = 0, qmax_ = 51;
    std::function<void(const Picture &)> hook_;  // more fields of a test
    valg_crcl_buf *ring_ = nullptr;
    h265e_stream_ctx sc_;
    h265e_header_cache cache_;
    bool sets_into_ring_ = true;
    std::string stream_;
    std::vector<std::vector<uint8_t>> recs_, src_;
};

TEST_F(H265Model, IpppDecodesToTheReconstructionsWithTheImagesHeaders)
{
    struct Case {
        unsigned w, h;
        int qp;
        bool nv21;
    } cases[] = {{352, 288, 32, false}, {352, 288, 22, true}, {1280, 720, 37, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " QP " + std::to_string(c.qp) +
                     (c.nv21 ? " NV21" : " NV12"));
        w_ = c.w, h_ = c.h;
        reset_ring();
        unsigned n = c.w > 352 ? 3 : 6;
        hw_vedu_h265_stats before = stats();
        code(ippp_pics(n, c.qp), c.nv21);
        expect_decodes();
        hw_vedu_h265_stats st = stats();
        EXPECT_EQ(st.frames - before.frames, n);
        EXPECT_EQ(st.model_faults, 0u);
        EXPECT_EQ(st.driver_faults, 0u);
        // What a player reads of the stream.
        mediatest::ToolResult pr = run_tool({"ffprobe", "-v", "error", "-f", "hevc", "-i", "-", "-show_entries",
                                             "stream=profile,level,width,height,pix_fmt", "-of",
                                             "default=noprint_wrappers=1"},
                                            stream_);
        EXPECT_EQ(pr.status, 0) << pr.err;
        EXPECT_EQ(pr.out, "profile=Main\nwidth=" + std::to_string(c.w) + "\nheight=" + std::to_string(c.h) +
                              "\npix_fmt=yuv420p\nlevel=" + std::to_string(h265e_cal_level_idc(c.w * c.h)) + "\n");
        std::map<std::string, std::vector<long>> t = trace();
        std::vector<long> types, pocs, qpd, ext, nal;
        for (unsigned i = 0; i < n; i++) {
            types.push_back(i == 0 ? 2 : 1);
            if (i)
                pocs.push_back(i);
            qpd.push_back(c.qp - 26);
            ext.push_back(i == 0 ? 0 : 2);
        }
        EXPECT_EQ(t["slice_type"], types);
        EXPECT_EQ(t["slice_pic_order_cnt_lsb"], pocs);
        EXPECT_EQ(t["slice_qp_delta"], qpd);
        EXPECT_EQ(t["slice_segment_header_extension_data_byte[0]"], ext);
        EXPECT_EQ(t["delta_poc_s0_minus1[0]"], std::vector<long>(n - 1, 0));
        EXPECT_EQ(t["slice_sao_luma_flag"], std::vector<long>(n, 1));
        EXPECT_EQ(t["slice_sao_chroma_flag"], std::vector<long>(n, 1));
        // The tracer also shows the sets once more, from the stream's extradata.
        std::vector<long> want_nal = {32, 33, 34, 19}, nal_types = t["nal_unit_type"];
        for (unsigned i = 1; i < n; i++)
            want_nal.push_back(1);
        ASSERT_GE(nal_types.size(), want_nal.size());
        EXPECT_EQ(std::vector<long>(nal_types.end() - (long)want_nal.size(), nal_types.end()), want_nal);
    }
}

TEST_F(H265Model, WhatTheBodyCannotCodeIsRefusedAndWritesNothing)
{
    struct Case {
        const char *name;
        std::function<void(H265Model *)> set;
    } cases[] = {
        {"several tiles", [](H265Model *m) { m->put32(0x400, 3); }},
        {"10-bit input", [](H265Model *m) { m->wr(0x018, m->rd(0x018) | 1U << 24); }},
        {"compressed input", [](H265Model *m) { m->put32(0x208, 10U << 6); }},
        {"PCM", [](H265Model *m) { m->put32(0x20C, 1U << 4); }},
        {"a B slice", [](H265Model *m) { m->wr(0x018, (m->rd(0x018) & ~(3U << 10)) | 2U << 10); }},
        {"slices by bytes", [](H265Model *m) { m->put32(0x214, 2U << 16 | 999); }},
        {"slices of three of five rows", [](H265Model *m) { m->put32(0x214, 3U << 16 | 2); }},
        {"slices of two of five rows", [](H265Model *m) { m->put32(0x214, 3U << 16 | 1); }},
        {"slices of four of five rows", [](H265Model *m) { m->put32(0x214, 3U << 16 | 3); }},
        {"slices of one row in two CTU columns",
         [](H265Model *m) {
             m->put32(0x214, 3U << 16 | 0);
             m->put16(0x404, 127);
         }},
        {"an odd width", [](H265Model *m) { m->put16(0x404, 350); }},
    };
    begin(2);
    ASSERT_EQ(step(Picture{true, 30, 0, 1, 0, 0}, src_[0]), HW_VEDU_ST_EOP);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hook_ = [&](const Picture &) { c.set(this); };
        uint32_t head = ring_word(0x100), refused = stats().refused;
        std::vector<uint8_t> rec = recon(1);
        EXPECT_EQ(step(Picture{false, 30, 1, 0, 1, 0}, src_[1]), HW_VEDU_ST_WR_ERR);
        EXPECT_EQ(ring_word(0x100), head);
        EXPECT_TRUE(recon(1) == rec) << "no reconstruction written";
        EXPECT_EQ(stats().refused, refused + 1);
    }
    hook_ = nullptr;
    // A P picture whose reference the model never wrote.
    EXPECT_EQ(step(Picture{false, 30, 1, 3, 1, 0}, src_[1]), HW_VEDU_ST_WR_ERR);
    // An image of another codec is not claimed.
    hook_ = [&](const Picture &) { put16(0x43A, 0); };
    uint32_t no_body = hw_vedu_get_stats(v_, 0).no_body;
    EXPECT_EQ(step(Picture{true, 30, 0, 1, 0, 0}, src_[0]), HW_VEDU_ST_WR_ERR);
    EXPECT_EQ(hw_vedu_get_stats(v_, 0).no_body, no_body + 1);
    hook_ = nullptr;
    // The stream so far still decodes.
    ASSERT_EQ(step(Picture{false, 30, 1, 0, 1, 0}, src_[1]), HW_VEDU_ST_EOP);
    expect_decodes();
}

TEST_F(H265Model, AFrameShortOfRoomWritesNothingAndItsReencodeStillDecodes)
{
    begin(4);
    for (unsigned i = 0; i < 3; i++)
        ASSERT_EQ(step(Picture{i == 0, 32, i % 2, (i + 1) % 2, i, i - 1}, src_[i]), HW_VEDU_ST_EOP);
    // rd_tail 100 bytes ahead of wr_head: 36 bytes free after the reserve.
    uint32_t head = ring_word(0x100);
    set_ring_word(0x80, head + 100);
    std::vector<uint8_t> rec = recon(1);
    Picture p{false, 32, 1, 0, 3, 2};
    EXPECT_EQ(step(p, src_[3]), HW_VEDU_ST_EOP | HW_VEDU_ST_BUF_FULL);
    EXPECT_EQ(ring_word(0x100), head);
    EXPECT_TRUE(recon(1) == rec);
    EXPECT_EQ(stats().buf_full, 1u);
    // Released, the same frame again, from the same reference: libx265 has
    // moved past it, so the chain is replayed up to the reference.
    set_ring_word(0x80, head);
    EXPECT_EQ(step(p, src_[3]), HW_VEDU_ST_EOP);
    EXPECT_EQ(stats().replays, 1u);
    EXPECT_EQ(stats().model_faults, 0u);
    expect_decodes();
}

TEST_F(H265Model, AReferenceChangedSinceItWasWrittenIsADriverFault)
{
    begin(8);
    ASSERT_EQ(step(Picture{true, 32, 0, 1, 0, 0}, src_[0]), HW_VEDU_ST_EOP);
    ASSERT_EQ(step(Picture{false, 32, 1, 0, 1, 0}, src_[1]), HW_VEDU_ST_EOP);
    EXPECT_EQ(stats().driver_faults, 0u);
    env_.at(kRec0 + 1 * kRecStep)[5000] ^= 0x40;
    ASSERT_EQ(step(Picture{false, 32, 0, 1, 2, 1}, src_[2]), HW_VEDU_ST_EOP);
    EXPECT_EQ(stats().driver_faults, 1u);
    // A change anywhere in either plane, the first and last bytes included.
    const size_t luma = (size_t)w_ * h_, all = luma * 3 / 2;
    const size_t at[] = {0, luma - 1, luma, luma + 1001, all - 1};
    unsigned faults = 1, poc = 3;
    for (size_t a : at) {
        SCOPED_TRACE(testing::Message() << "byte " << a);
        unsigned ref = (poc - 1) % 2;
        env_.at(kRec0 + ref * kRecStep)[a] ^= 0x01;
        ASSERT_EQ(step(Picture{false, 32, poc % 2, ref, poc, poc - 1}, src_[poc]), HW_VEDU_ST_EOP);
        EXPECT_EQ(stats().driver_faults, ++faults);
        poc++;
    }
    // The model predicted from the picture it wrote, which the decoder has.
    expect_decodes();
}

TEST_F(H265Model, SkipRefreshAndDroppedPictures)
{
    begin(5);
    ASSERT_EQ(step(Picture{true, 30, 0, 1, 0, 0}, src_[0]), HW_VEDU_ST_EOP);
    // A skip picture is coded from its reference: it reproduces it.
    Picture skip{false, 30, 1, 0, 1, 0};
    skip.skip = true;
    ASSERT_EQ(step(skip, src_[1]), HW_VEDU_ST_EOP);
    EXPECT_GE(luma_psnr(recs_[1], recs_[0]), 45.0);
    // A refresh window from CTU 0: the whole picture intra, non-IDR, with
    // the I-slice strings.
    Picture refresh{false, 30, 0, 1, 2, 1};
    refresh.refresh = true;
    ASSERT_EQ(step(refresh, src_[2]), HW_VEDU_ST_EOP);
    ASSERT_EQ(step(Picture{false, 30, 1, 0, 3, 2}, src_[3]), HW_VEDU_ST_EOP);
    // A picture dropped after it is coded goes out as TRAIL_N, kind 2.
    Picture last{false, 30, 0, 1, 4, 3};
    last.dropped = true;
    ASSERT_EQ(step(last, src_[4]), HW_VEDU_ST_EOP);
    EXPECT_EQ((rd(0x3890) >> 28) & 3, 2u);
    EXPECT_EQ((rd(0x3890) >> 25) & 7, 1u);
    EXPECT_EQ(rd(0x3890) >> 31, 1u);
    std::map<std::string, std::vector<long>> t = trace();
    EXPECT_EQ(t["slice_type"], (std::vector<long>{2, 1, 2, 1, 1}));
    std::vector<long> nal = t["nal_unit_type"];
    ASSERT_GE(nal.size(), 5u);
    EXPECT_EQ(std::vector<long>(nal.end() - 5, nal.end()), (std::vector<long>{19, 1, 1, 1, 0}));
    EXPECT_EQ(t["slice_pic_order_cnt_lsb"], (std::vector<long>{1, 2, 3, 4}));
    // The skip picture is its reference, not its source: a low bound.
    expect_decodes(20.0, 30.0);
}

// Skip pictures copy their reference exactly, whether they keep the
// channel's SAO on or turn it off (the channel layer turns it off for
// them): two in a row, then P pictures predicted from the second, which go
// on from the picture the skips repeat.
class H265ModelSkip : public H265Model, public ::testing::WithParamInterface<bool> {};

TEST_P(H265ModelSkip, SkipPicturesCopyTheirReferenceAndLaterPicturesGoOnFromIt)
{
    const bool sao_off = GetParam();
    begin(6);
    ASSERT_EQ(step(Picture{true, 30, 0, 1, 0, 0}, src_[0]), HW_VEDU_ST_EOP);
    ASSERT_EQ(step(Picture{false, 30, 1, 0, 1, 0}, src_[1]), HW_VEDU_ST_EOP);
    for (unsigned i = 2; i < 4; i++) {
        Picture skip{false, 30, i % 2, (i + 1) % 2, i, i - 1};
        skip.skip = true;
        skip.sao_off = sao_off;
        ASSERT_EQ(step(skip, src_[i]), HW_VEDU_ST_EOP) << i;
        EXPECT_TRUE(recs_[i] == recs_[1]) << "skip picture " << i << " is the picture it repeats";
        // Nothing of it is coded with a prediction of its own.
        for (uint32_t off : {0x3B04u, 0x3AE4u, 0x3AC4u, 0x3AE8u})
            EXPECT_EQ(rd(off), 0u) << std::hex << off;
        EXPECT_EQ(rd(0x3EC8), 0u) << "it shows its reference without error";
        EXPECT_EQ(hist(30), blocks8()) << "every block at the slice's QP";
    }
    for (unsigned i = 4; i < 6; i++)
        ASSERT_EQ(step(Picture{false, 30, i % 2, (i + 1) % 2, i, i - 1}, src_[i]), HW_VEDU_ST_EOP) << i;
    std::map<std::string, std::vector<long>> t = trace();
    EXPECT_EQ(t["slice_type"], (std::vector<long>{2, 1, 1, 1, 1, 1}));
    long on = sao_off ? 0 : 1;
    EXPECT_EQ(t["slice_sao_luma_flag"], (std::vector<long>{1, 1, on, on, 1, 1}));
    EXPECT_EQ(t["slice_sao_chroma_flag"], (std::vector<long>{1, 1, on, on, 1, 1}));
    EXPECT_EQ(stats().model_faults, 0u);
    EXPECT_EQ(stats().refused, 0u);
    // The skip pictures show the second picture, not their sources: the
    // bounds hold for the coded pictures only.
    expect_decodes(10.0, 20.0);
}

INSTANTIATE_TEST_SUITE_P(Sao, H265ModelSkip, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Off" : "Kept"; });

// Source strides below the width (rows that overlap) are the driver's to
// choose: the body reads each row's width of bytes and codes what it read,
// the chroma row included (its buffer once held only a stride's bytes).
// Slices of one CTU row: libx265's slices, each at its row's first CTU,
// decode to the reconstructions, P, skip and refresh pictures included;
// every slice but the picture's last is marked as not its end.
// Slices of whole CTU rows, per case: five pictures (IDR, P, skip,
// refresh, P) at each slice's first CTU, decoding to the reconstructions;
// every slice but the picture's last is marked as not its end.
void H265Model::expect_row_slices(const std::vector<RowSliceCase> &cases)
{
    for (const RowSliceCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + ", " + std::to_string(c.rows) + " rows");
        w_ = c.w, h_ = c.h, rows_per_slice_ = c.rows;
        reset_ring();
        begin(5);
        hw_vedu_h265_stats before = stats();
        std::vector<Picture> pics;
        for (unsigned i = 0; i < 5; i++)
            pics.push_back(Picture{i == 0, 30, i % 2, (i + 1) % 2, i, i - 1});
        pics[2].skip = true;
        pics[3].refresh = true;
        unsigned cols = (c.w + 63) / 64, n = slices();
        ASSERT_GT(n, 1u);
        std::vector<long> addresses, firsts;
        for (const Picture &p : pics) {
            ASSERT_EQ(step(p, src_[p.poc]), HW_VEDU_ST_EOP) << "picture " << p.poc;
            for (unsigned k = 0; k < 16; k++) {
                uint32_t info = rd(0x3890 + 4 * k);
                EXPECT_EQ(rd(0x3850 + 4 * k) != 0, k < n) << "slice " << k;
                EXPECT_EQ(info >> 31, k + 1 == n ? 1u : 0u) << "slice " << k;
            }
            firsts.push_back(1);
            for (unsigned k = 1; k < n; k++) {
                firsts.push_back(0);
                addresses.push_back((long)(k * c.rows * cols));
            }
        }
        expect_decodes(20.0, 30.0);
        hw_vedu_h265_stats st = stats();
        EXPECT_EQ(st.frames - before.frames, 5u);
        EXPECT_EQ(st.model_faults - before.model_faults, 0u);
        std::map<std::string, std::vector<long>> t = trace();
        EXPECT_EQ(t["first_slice_segment_in_pic_flag"], firsts);
        EXPECT_EQ(t["slice_segment_address"], addresses);
        EXPECT_TRUE(t["slice_loop_filter_across_slices_enabled_flag"].empty());
        EXPECT_EQ(t["pps_loop_filter_across_slices_enabled_flag"].back(), 0);
        EXPECT_TRUE(t["num_entry_point_offsets"].empty());
    }
}

// Slices of one CTU row are libx265's slices as they come. The 720p
// pictures are a test of their own, so that each stays short under
// emulation.
TEST_F(H265Model, OneRowSlicesDecodeToTheReconstructions)
{
    expect_row_slices({{352, 288, 1}, {176, 144, 1}, {416, 240, 1}, {136, 960, 1}});
}
TEST_F(H265Model, OneRowSlicesOf720pPicturesDecodeToTheReconstructions)
{
    expect_row_slices({{1280, 720, 1}});
}

// Slices of 2 and 4 rows: libx265's substream per row re-coded into one;
// the 720p pictures again apart, one test a slice height.
TEST_F(H265Model, SeveralRowSlicesDecodeToTheReconstructions)
{
    expect_row_slices({{416, 240, 2}, {640, 512, 4}, {640, 512, 2}, {200, 384, 2}, {136, 1024, 4}});
}
TEST_F(H265Model, TwoRowSlicesOf720pPicturesDecodeToTheReconstructions)
{
    expect_row_slices({{1280, 720, 2}});
}
TEST_F(H265Model, FourRowSlicesOf720pPicturesDecodeToTheReconstructions)
{
    expect_row_slices({{1280, 720, 4}});
}

// Block QPs under slices of several rows: libx265 predicts each further
// row's QP from the slice QP, the re-coded slice from the row above, so a
// CU without residual there would be deblocked at another QP. Row control,
// regions and the QP map are not applied: every block at the frame QP, no
// frame lost, the stream decoding to the reconstructions.
TEST_F(H265Model, SeveralRowSlicesCodeEveryBlockAtTheFrameQp)
{
    constexpr uint64_t kMap = Env::kBase + 0xF00000;
    struct Case {
        const char *name;
        std::function<void()> set;
    } cases[] = {
        {"QP map 4 below", [&] {
             wr(0x03C, 1U << 16);
             put64(0x9F8, kMap);
             memset(env_.at(kMap), 0x7C, 0x10000);
         }},
        {"region at QP 20", [&] {
             put32(0x380, 1U << 24 | 1U << 0 | 1U << 8);
             env_.at(kImage + 0x384)[0] = 20;
             put32(0x38C, 4U << 16 | 4U);
             put32(0x3AC, 0);
         }},
        {"row control", [&] { wr(0x058, 3); }},
    };
    w_ = 416, h_ = 256, rows_per_slice_ = 2;
    reset_ring();
    begin(4);
    ASSERT_EQ(step(Picture{true, 32, 0, 1, 0, 0}, src_[0]), HW_VEDU_ST_EOP);
    unsigned i = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hook_ = [&](const Picture &) { c.set(); };
        ASSERT_EQ(step(Picture{false, 32, i % 2, (i + 1) % 2, i, i - 1}, src_[i]), HW_VEDU_ST_EOP);
        EXPECT_EQ(hist(32), blocks8());
        EXPECT_EQ(rd(0x3B30), 32u << 8 | 32u);
        i++;
    }
    hook_ = nullptr;
    EXPECT_EQ(stats().model_faults, 0u);
    expect_decodes();
}

TEST_F(H265Model, SourceStridesBelowTheWidthAreReadRowByRow)
{
    begin(1);
    hook_ = [&](const Picture &) {
        put16(0xB82, 16);
        put16(0xB80, 1);
    };
    ASSERT_EQ(step(Picture{true, 30, 0, 1, 0, 0}, src_[0]), HW_VEDU_ST_EOP);
    std::vector<std::vector<uint8_t>> dec = decode(stream_);
    ASSERT_EQ(dec.size(), 1u);
    EXPECT_TRUE(dec[0] == recs_[0]);
}

// Planes whose rows lie apart: the source and the reference are read
// through the gaps between their rows, the reconstruction is written row by
// row (or, written in place, as one span of which only the rows are
// written), and nothing between the rows is written. The check of a
// reference looks at its rows only: a byte changed in a gap is no fault,
// one changed in a row is.
TEST_F(H265Model, PlanesWithGapsBetweenTheirRowsLeaveTheGapsAlone)
{
    struct Case {
        uint32_t src_stride, rec_stride;
        bool in_place;
        unsigned opened;  // accesses made in place
    };
    // Gaps under a page, and a page or more. In place, the reconstruction's
    // two planes are written as one span each; with gaps under a page the
    // source's planes (five frames) and the reference's (four P frames)
    // are read as one span each too, wider gaps row by row through the DMA.
    const Case cases[] = {{352 + 48, 352 + 64, false, 0},
                          {352 + 4096, 352 + 4160, false, 0},
                          {352 + 48, 352 + 64, true, 10 + 10 + 8},
                          {352 + 4096, 352 + 4160, true, 10}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "source stride " << c.src_stride << ", reconstruction stride "
                                        << c.rec_stride << (c.in_place ? ", in place" : ""));
        hw_engine_set_in_place(hw_vedu_engine(v_), 0, c.in_place ? Env::open : nullptr, c.in_place ? Env::close : nullptr,
                               &env_);
        unsigned opened = env_.opened, faults = stats().driver_faults;
        begin(5);
        constexpr uint8_t kGap = 0xEE;
        for (unsigned b = 0; b < 2; b++)
            memset(env_.at(kRec0 + b * kRecStep), kGap, kRecStep);
        hook_ = [&](const Picture &p) {
            // The source laid out again at its stride, gaps of the marker.
            const std::vector<uint8_t> &nv = src_[p.poc];
            memset(env_.at(kSrc), kGap, (size_t)c.src_stride * h_ * 3 / 2);
            for (unsigned y = 0; y < h_ + h_ / 2; y++)
                memcpy(env_.at(kSrc + (uint64_t)y * c.src_stride), nv.data() + (size_t)y * w_, w_);
            put64(0x918, kSrc + (uint64_t)c.src_stride * h_);
            put16(0xB82, (uint16_t)c.src_stride);
            put16(0xB80, (uint16_t)c.src_stride);
            uint64_t rec = kRec0 + p.rec * kRecStep, ref = kRec0 + p.ref * kRecStep;
            put64(0x988, rec + (uint64_t)c.rec_stride * h_);
            put16(0xB90, (uint16_t)c.rec_stride);
            put16(0xB92, (uint16_t)c.rec_stride);
            put64(0x948, ref + (uint64_t)c.rec_stride * h_);
            put16(0xB8A, (uint16_t)c.rec_stride);
            put16(0xB88, (uint16_t)c.rec_stride);
        };
        for (unsigned k = 0; k < 5; k++) {
            // Frame 3's reference gets a byte changed in a gap of its
            // chroma rows (put back after the frame), frame 4's one in a
            // luma row.
            uint8_t *ref = env_.at(kRec0 + ((k + 1) % 2) * kRecStep);
            uint8_t *changed = k == 3   ? ref + (size_t)(h_ + 7) * c.rec_stride + w_ + 3
                               : k == 4 ? ref + (size_t)20 * c.rec_stride + 7
                                        : nullptr;
            if (changed)
                *changed ^= 0x10;
            ASSERT_EQ(step(Picture{k == 0, 30, k % 2, (k + 1) % 2, k, k ? k - 1 : 0}, src_[k]), HW_VEDU_ST_EOP);
            EXPECT_EQ(stats().driver_faults - faults, k == 4 ? 1u : 0u) << "frame " << k;
            if (k == 3)
                *changed ^= 0x10;
            const uint8_t *buf = env_.at(kRec0 + (k % 2) * kRecStep);
            std::vector<uint8_t> rec;
            for (unsigned y = 0; y < h_ + h_ / 2; y++) {
                const uint8_t *row = buf + (size_t)y * c.rec_stride;
                rec.insert(rec.end(), row, row + w_);
                for (unsigned x = w_; x < c.rec_stride; x++)
                    ASSERT_EQ(row[x], kGap) << "frame " << k << ", row " << y << ", byte " << x;
            }
            recs_.back() = rec;
        }
        EXPECT_EQ(env_.opened - opened, c.opened);
        expect_decodes();
        hook_ = nullptr;
    }
}

// The squared luma errors the core reports: the frame's mean over its 8x8
// blocks, and each region's (corners in 64-pixel units, inclusive, clipped
// to the picture; a region that ends before it starts or starts outside
// the picture has none), against the reconstruction the model wrote.
TEST_F(H265Model, SquaredErrorsOfTheFrameAndItsRegions)
{
    struct Region {
        uint32_t x0, y0, x1, y1;
    };
    // 352 x 288 is 5.5 x 4.5 blocks of 64.
    const Region regions[8] = {
        {0, 0, 5, 4},  // the whole picture, its last blocks partly outside it
        {1, 1, 1, 1},  // one block
        {4, 3, 9, 9},  // past the right and the bottom edge
        {0, 2, 5, 2},  // one row of blocks
        {3, 0, 2, 4},  // ends before it starts
        {6, 0, 7, 1},  // starts right of the picture
        {0, 5, 1, 6},  // starts below it
        {2, 1, 3, 3},
    };
    hook_ = [&](const Picture &) {
        for (uint32_t i = 0; i < 8; i++) {
            put32(0xB00 + 8 * i, regions[i].y0 << 16 | regions[i].x0);
            put32(0xB04 + 8 * i, regions[i].y1 << 16 | regions[i].x1);
        }
    };
    begin(2);
    for (unsigned k = 0; k < 2; k++) {
        SCOPED_TRACE(testing::Message() << "frame " << k);
        ASSERT_EQ(step(Picture{k == 0, 36, k % 2, (k + 1) % 2, k, 0}, src_[k]), HW_VEDU_ST_EOP);
        const std::vector<uint8_t> &src = src_[k], &rec = recs_.back();
        auto error = [&](unsigned x0, unsigned y0, unsigned x1, unsigned y1) {
            uint64_t e = 0;
            for (unsigned y = y0; y < y1; y++)
                for (unsigned x = x0; x < x1; x++) {
                    int d = (int)src[(size_t)y * w_ + x] - (int)rec[(size_t)y * w_ + x];
                    e += (uint64_t)(d * d);
                }
            return e;
        };
        uint64_t all = error(0, 0, w_, h_);
        EXPECT_GT(all, 0u) << "a picture coded with loss";
        EXPECT_EQ(rd(0x3EC8), (uint32_t)((all / blocks8()) & 0x7FFF));
        for (uint32_t i = 0; i < 8; i++) {
            const Region &r = regions[i];
            unsigned x0 = r.x0 * 64, y0 = r.y0 * 64, x1 = (r.x1 + 1) * 64, y1 = (r.y1 + 1) * 64;
            uint64_t want = 0;
            if (x0 < x1 && y0 < y1 && x0 < w_ && y0 < h_)
                want = error(x0, y0, x1 < w_ ? x1 : w_, y1 < h_ ? y1 : h_);
            EXPECT_EQ(rd(0x3ED0 + 4 * i), want > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)want) << "region " << i;
        }
    }
    EXPECT_EQ(rd(0x3ED0 + 4 * 4), 0u);
}

TEST_F(H265Model, BlockQpsFromRowControlRegionsAndTheMap)
{
    begin(5);
    ASSERT_EQ(step(Picture{true, 32, 0, 1, 0, 0}, src_[0]), HW_VEDU_ST_EOP);
    EXPECT_EQ(hist(32), blocks8());
    EXPECT_EQ(rd(0x3B2C), 32 * blocks8());
    EXPECT_EQ(rd(0x3B30), 32u << 8 | 32u);
    EXPECT_EQ(rd(0x3EC4), blocks8());
    // Region 0: absolute QP 20 over the top-left 64 x 64.
    hook_ = [&](const Picture &) {
        put32(0x380, 1U << 24 | 1U << 0 | 1U << 8);
        env_.at(kImage + 0x384)[0] = 20;
        put32(0x38C, 4U << 16 | 4U);
        put32(0x3AC, 0);
    };
    ASSERT_EQ(step(Picture{false, 32, 1, 0, 1, 0}, src_[1]), HW_VEDU_ST_EOP);
    EXPECT_EQ(hist(20), 64u);
    EXPECT_EQ(hist(32), blocks8() - 64);
    EXPECT_EQ(rd(0x3B30), 32u << 8 | 20u);
    // The QP map: every block 4 below the frame QP.
    constexpr uint64_t kMap = Env::kBase + 0xF00000;
    hook_ = [&](const Picture &) {
        wr(0x03C, 1U << 16);
        put64(0x9F8, kMap);
        memset(env_.at(kMap), 0x7C, 0x10000);
    };
    ASSERT_EQ(step(Picture{false, 32, 0, 1, 2, 1}, src_[2]), HW_VEDU_ST_EOP);
    EXPECT_EQ(hist(28), blocks8());
    // Row control: at most 3 steps from the frame QP, rows apart.
    hook_ = [&](const Picture &) { wr(0x058, 3); };
    ASSERT_EQ(step(Picture{false, 32, 1, 0, 3, 2}, src_[3]), HW_VEDU_ST_EOP);
    uint32_t range = rd(0x3B30);
    EXPECT_GE(range & 0x3F, 29u);
    EXPECT_LE(range >> 8, 35u);
    EXPECT_NE(range & 0x3F, range >> 8) << "testsrc2's rows differ";
    // The frame QP within its range: rate control asks 10, the range starts
    // at 24, the header carries 24.
    hook_ = nullptr;
    rc_qp_ = 10, qmin_ = 24;
    ASSERT_EQ(step(Picture{false, 24, 0, 1, 4, 3}, src_[4]), HW_VEDU_ST_EOP);
    EXPECT_EQ(hist(24), blocks8());
    EXPECT_EQ(stats().model_faults, 0u);
    expect_decodes();
}

TEST_F(H265Model, Libx265SliceValuesOtherThanTheImagesAreAModelFault)
{
    // SAO for luma alone: libx265 has SAO for both planes or none.
    begin(1);
    hook_ = [&](const Picture &) { wr(0x018, rd(0x018) & ~(1U << 7)); };
    ASSERT_EQ(step(Picture{true, 32, 0, 1, 0, 0}, src_[0]), HW_VEDU_ST_EOP);
    EXPECT_EQ(stats().model_faults, 1u);
}

}  // namespace

namespace {

// The whole per-picture chain of the encoder: the reference decision, the
// slice header from the picture kind and the tile record, the register
// image and the direct registers from the register layer, over frames laid
// out as the DPB lays them out (strides rounded to 64); the core codes from
// that image alone.
class H265LayerModel : public H265Model {
public:
    // Entry k of a two-picture DPB at reconstruction buffer k.
    h265e_dpb_frm entry(unsigned k, const h265e_frm_size &fs)
    {
        h265e_dpb_frm e = {};
        e.index = k;
        e.width = fs.width, e.height = fs.height;
        e.luma_stride = fs.luma_stride, e.chroma_stride = fs.chroma_stride;
        e.luma_addr = kRec0 + k * kRecStep;
        e.chroma_addr = e.luma_addr + fs.luma_size;
        e.tmv_addr = kRec0 + 4 * kRecStep + k * 0x80000;
        e.pme_info_addr = e.tmv_addr + fs.tmv_size;
        e.pme_addr = e.pme_info_addr + fs.pme_info_size;
        return e;
    }
    // The reconstruction of buffer k, rows packed.
    std::vector<uint8_t> packed_recon(unsigned k, const h265e_frm_size &fs)
    {
        std::vector<uint8_t> out;
        const uint8_t *y = env_.at(kRec0 + k * kRecStep), *c = y + fs.luma_size;
        for (unsigned r = 0; r < h_; r++)
            out.insert(out.end(), y + (size_t)r * fs.luma_stride, y + (size_t)r * fs.luma_stride + w_);
        for (unsigned r = 0; r < h_ / 2; r++)
            out.insert(out.end(), c + (size_t)r * fs.chroma_stride, c + (size_t)r * fs.chroma_stride + w_);
        return out;
    }
    // The core's windows as the driver programs them on chip type `chip`
    // (2 with the frame's window type 5, which passes addresses through;
    // 0 with its three fixed windows), in both banks.
    void program_windows(unsigned chip, uint64_t luma)
    {
        uint32_t win[9] = {0x0, 0x7FF, 0x0};
        if (chip == 0) {
            uint64_t base1 = (ring_->data_phys & ~0xFFFFFFFFULL) - 0x80000000ULL;
            const uint32_t w0[9] = {0x8800, 0xA7FF, 0xEFFF7800, 0x800, 0x87FF, (uint32_t)(base1 >> 20), 0x0, 0x7FF,
                                    (uint32_t)(luma >> 20)};
            memcpy(win, w0, sizeof(win));
        }
        for (uint32_t k = 0; k < 9; k++) {
            wr(HW_VEDU_WIN_RD + 4 * k, win[k]);
            wr(HW_VEDU_WIN_WR + 4 * k, win[k]);
        }
    }
    // `split`: CTU rows per slice (0: no split).
    void code_through_layer(unsigned n, int qp, bool nv21, unsigned chip = 2, unsigned split = 0)
    {
        src_ = frames(n, nv21);
        ASSERT_EQ(src_.size(), n);
        stream_.clear();
        recs_.clear();
        h265e_frm_size fs = {};
        fs.width = w_, fs.height = h_;
        h265e_get_frm_size_8bit(&fs, 100);
        h265e_slice_ctx sc = {};
        sc.max_merge_cand = 2;
        sc.tile_num = 1;
        sc.flags.sao = 1, sc.flags.cabac_init_present = 1, sc.flags.deblocking_override_enabled = 1;
        rows_per_slice_ = split;
        sc.flags.loop_filter_across_slices = slices() > 1 ? 0 : 1;
        sc.tile[0].sao_luma = sc.tile[0].sao_chroma = 1;
        h265e_ref_state rs;
        h265e_ref_param rp = {1, 0, 1};
        h265e_dpb_frm dpb[2] = {entry(0, fs), entry(1, fs)};
        h265e_src_frame src = {};
        src.width = w_, src.height = h_, src.pixel_format = nv21 ? 2 : 1;
        src.stride[0] = src.stride[1] = w_;
        src.phys[0] = kSrc, src.phys[1] = kSrc + (uint64_t)w_ * h_;
        std::vector<uint8_t> img1(H265E_IMAGE_BYTES), img2(H265E_IMAGE_BYTES);
        u8 *images[3] = {env_.at(kImage), img1.data(), img2.data()};
        h265e_drv_init_reg_cfg_param(images, nullptr);
        h265e_direct_regs dr = {};
        for (unsigned i = 0; i < n; i++) {
            SCOPED_TRACE(i);
            bool idr = i == 0;
            memcpy(env_.at(kSrc), src_[i].data(), src_[i].size());
            sc.pic_kind = idr ? 4 : 1;
            h265e_encode_poc(&sc.poc, sc.pic_kind);
            if (idr) {
                h265e_ref_init(&rs, &rp);
                sc.hdr = {};
                parameter_sets();
                h265e_write_buf_sps_pps(ring_, &cache_, sc_.chn_id, 0);
                sc_.soft_cnt[0] += 3;
            } else {
                h265e_ref_input ri = {sc.poc.poc, 0, 0, 0};
                ASSERT_EQ(h265e_set_slice_header_ref_param(&rs, &ri, &sc.hdr), 0);
            }
            sc.tile[0].slice_type = idr ? 0 : 1;
            h265e_init_slice_header(&sc, &sc.hdr, (u32)qp);
            h265e_encode_slice_header(&sc, 0);
            unsigned k = i % 2;
            h265e_dpb_frm &rec = dpb[k], &ref = dpb[1 - k];
            rec.ref_num = sc.hdr.num_pic_total_curr;
            rec.poc = sc.poc.poc;
            rec.ref[0] = {idr ? 0u : 1u, 0, 1, idr ? 0u : ref.poc};
            h265e_reg_input in = {};
            in.chn_id = sc_.chn_id;
            in.tile_num = 1;
            h265e_drv_tile_cal(&in.tiles, w_, 1);
            in.pic_kind = sc.pic_kind;
            in.chip_type = chip;
            in.addr_window = 5;
            in.src = &src;
            in.tile = sc.tile;
            in.rec = &rec;
            in.ref0 = idr ? nullptr : &ref;
            in.poc = sc.poc.poc;
            in.split_enable = split ? 1 : 0;
            in.split_mode = 1, in.split_size = split ? split : 1;
            in.pu = {1, 1, 1, 2, 1};
            in.ring_data_phys[0] = ring_->data_phys;
            in.ring_wr_head[0] = ring_->wr_head;
            in.ring_buf_len[0] = ring_->buf_len;
            in.ring_rec_phys[0] = kRingCtl;
            h265e_drv_update_reg_cfg_param(images, &in);
            h265e_drv_direct_regs(&in, 0, &dr);
            EXPECT_EQ(h265e_lambda_row(&in, 0), idr ? 0u : 1u);
            wr(0x018, dr.r018);
            wr(0x03C, dr.r03c);
            wr(0x04C, dr.r04c | (u32)qp << 10);
            wr(0x050, dr.r050 | 51u << 8);
            wr(0x058, 0);
            // Chip type 0 reaches the image, like the ring's control
            // words, through window 0.
            uint64_t image = chip == 0 ? h265e_chip0_record_addr(kImage) : kImage;
            wr(HW_VEDU_IMAGE_LO, (uint32_t)image);
            wr(HW_VEDU_IMAGE_HI, (uint32_t)(image >> 32));
            program_windows(chip, src.phys[0]);
            ASSERT_EQ(run(), HW_VEDU_ST_EOP);
            stream_ += take_packs();
            recs_.push_back(packed_recon(k, fs));
        }
    }
};

TEST_F(H265LayerModel, TheRegisterLayersImagesCodeADecodableStream)
{
    struct Case {
        unsigned w, h;
        int qp;
        bool nv21;
        unsigned chip;
        unsigned split;  // CTU rows per slice, 0 for none
    } cases[] = {{352, 288, 32, false, 2, 0}, {352, 288, 27, true, 2, 0}, {1280, 720, 35, false, 2, 0},
                 {352, 288, 30, false, 0, 0}, {352, 288, 30, false, 2, 1},  {1280, 720, 33, false, 0, 1},
                 {352, 288, 30, false, 2, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " chip type " + std::to_string(c.chip) +
                     " split " + std::to_string(c.split));
        w_ = c.w, h_ = c.h;
        reset_ring();
        hw_vedu_h265_stats before = stats();
        unsigned n = c.w > 352 ? 3 : 6;
        code_through_layer(n, c.qp, c.nv21, c.chip, c.split);
        expect_decodes();
        hw_vedu_h265_stats st = stats();
        EXPECT_EQ(st.frames - before.frames, n);
        EXPECT_EQ(st.model_faults, before.model_faults);
        EXPECT_EQ(st.driver_faults, before.driver_faults);
        std::map<std::string, std::vector<long>> t = trace();
        std::vector<long> types = {2}, pocs;
        for (unsigned i = 1; i < n; i++) {
            types.push_back(1);
            pocs.push_back(i);
        }
        // Every slice of a picture carries the picture's header; slice k
        // starts at CTU k * columns.
        unsigned s = slices(), cols = (c.w + 63) / 64;
        std::vector<long> each_types, each_pocs, addresses;
        for (unsigned i = 0; i < n; i++)
            for (unsigned k = 0; k < s; k++) {
                each_types.push_back(types[i]);
                if (i)
                    each_pocs.push_back(pocs[i - 1]);
                if (k)
                    addresses.push_back((long)(k * cols));
            }
        EXPECT_EQ(t["slice_type"], each_types);
        EXPECT_EQ(t["slice_pic_order_cnt_lsb"], each_pocs);
        EXPECT_EQ(t["slice_qp_delta"], std::vector<long>(n * s, c.qp - 26));
        EXPECT_EQ(t["slice_sao_luma_flag"], std::vector<long>(n * s, 1));
        EXPECT_EQ(t["slice_segment_address"], addresses);
        EXPECT_EQ(t["slice_loop_filter_across_slices_enabled_flag"], std::vector<long>(s > 1 ? 0 : n, 1));
        ASSERT_FALSE(t["pps_loop_filter_across_slices_enabled_flag"].empty());
        EXPECT_EQ(t["pps_loop_filter_across_slices_enabled_flag"].back(), s > 1 ? 0 : 1);
    }
    rows_per_slice_ = 0;
}

TEST(H265Lambda, RowsFollowTheirGrowthAndCaps)
{
    for (u32 r = 0; r < H265E_LAMBDA_ROWS; r++) {
        const u32 *w = g_h265_lambda[r];
        for (u32 i = 1; i < 40; i++) {
            EXPECT_GT(w[i], w[i - 1]) << r << "," << i;
            if (i > 4 && i < 36) {
                double g = (double)w[i] / w[i - 1];
                EXPECT_NEAR(g, std::cbrt(2.0), 0.12) << r << "," << i;
            }
        }
        for (u32 i = 41; i < 80; i++)
            EXPECT_GT(w[i], w[i - 1]) << r << "," << i;
    }
    EXPECT_EQ(g_h265_lambda[0][0], 18u);
    EXPECT_EQ(g_h265_lambda[0][39], 131071u);
    EXPECT_EQ(g_h265_lambda[3][39], 484861u);
    EXPECT_EQ(g_h265_lambda[5][79], 20066u);
    EXPECT_EQ(g_h265_lambda[4][36], 131071u);
}

}  // namespace
