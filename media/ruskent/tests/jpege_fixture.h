// The JPEG encoder's end-to-end fixture: the media stack, the channel
// scheduler, JPEG encoder core models whose windows the device
// description names, the video encoder's JPEG road (mtest_venc) and the
// JPEG encoder module. Tests act as a user process: pictures made by
// ffmpeg go into the process's buffers, are encoded through the export
// table and come back as packs that outside decoders judge.
#ifndef MEDIA_RUSKENT_TESTS_JPEGE_FIXTURE_H
#define MEDIA_RUSKENT_TESTS_JPEGE_FIXTURE_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <hw/jpege_core.h>
#include <sim/user_fixed.h>

#include "engine_fixture.h"
#include "jpege_stack.h"
#include "mtest_venc.h"
#include "ruskent.h"

namespace jpegetest {

using mediatest::run_tool;
using mediatest::temp_file;

// A picture of `source` made by ffmpeg at full chroma resolution, then
// subsampled and packed here, so odd sizes keep every column and row.
inline Picture make_picture(u32 fmt, u32 w, u32 h, const char *source = "testsrc2", const char *post = nullptr)
{
    Picture p;
    p.fmt = fmt;
    p.w = w;
    p.h = h;
    // The source is made at twice the size (its generators want even
    // sizes) and scaled down in full chroma.
    std::string src = std::string(source) + "=size=" + std::to_string(2 * w) + "x" + std::to_string(2 * h);
    std::string vf = "format=yuv444p,scale=" + std::to_string(w) + ":" + std::to_string(h);
    if (post)
        vf += std::string(",") + post;
    auto r = run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", src, "-frames:v", "1", "-vf", vf, "-pix_fmt",
                       "yuv444p", "-f", "rawvideo", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    size_t n = (size_t)w * h;
    EXPECT_EQ(r.out.size(), 3 * n);
    if (r.out.size() != 3 * n)
        return p;
    const uint8_t *Y = (const uint8_t *)r.out.data(), *U = Y + n, *V = U + n;
    bool packed = fmt >= 7;
    u32 pairs = (w + 1) / 2;
    p.cw = pairs;
    p.ch = packed ? h : (h + 1) / 2;
    p.y.assign(Y, Y + n);
    p.cb.assign((size_t)p.cw * p.ch, 0);
    p.cr.assign((size_t)p.cw * p.ch, 0);
    u32 vs = packed ? 1 : 2;
    for (u32 cy = 0; cy < p.ch; cy++)
        for (u32 cx = 0; cx < p.cw; cx++) {
            unsigned su = 0, sv = 0, cnt = 0;
            for (u32 dy = 0; dy < vs; dy++)
                for (u32 dx = 0; dx < 2; dx++) {
                    u32 x = 2 * cx + dx, y = vs * cy + dy;
                    if (x >= w || y >= h)
                        continue;
                    su += U[(size_t)y * w + x];
                    sv += V[(size_t)y * w + x];
                    cnt++;
                }
            p.cb[(size_t)cy * p.cw + cx] = (uint8_t)((su + cnt / 2) / cnt);
            p.cr[(size_t)cy * p.cw + cx] = (uint8_t)((sv + cnt / 2) / cnt);
        }
    if (packed) {
        // Y0, Y1, Cb, Cr positions in a macro-pixel; an odd last pixel
        // repeats into the pair's second luma sample.
        static const unsigned pos[11][4] = {{}, {}, {}, {}, {}, {}, {}, {0, 2, 1, 3}, {1, 3, 0, 2}, {0, 2, 3, 1},
                                            {1, 3, 2, 0}};
        const unsigned *ps = pos[fmt];
        p.raw.assign((size_t)pairs * 4 * h, 0);
        for (u32 y = 0; y < h; y++)
            for (u32 q = 0; q < pairs; q++) {
                uint8_t *m = &p.raw[((size_t)y * pairs + q) * 4];
                m[ps[0]] = p.y[(size_t)y * w + 2 * q];
                m[ps[1]] = p.y[(size_t)y * w + (2 * q + 1 < w ? 2 * q + 1 : 2 * q)];
                m[ps[2]] = p.cb[(size_t)y * p.cw + q];
                m[ps[3]] = p.cr[(size_t)y * p.cw + q];
            }
    } else {
        p.raw.assign(n + (size_t)pairs * 2 * p.ch, 0);
        memcpy(p.raw.data(), Y, n);
        uint8_t *c = p.raw.data() + n;
        for (u32 y = 0; y < p.ch; y++)
            for (u32 q = 0; q < pairs; q++) {
                c[((size_t)y * pairs + q) * 2] = fmt == 1 ? p.cb[(size_t)y * p.cw + q] : p.cr[(size_t)y * p.cw + q];
                c[((size_t)y * pairs + q) * 2 + 1] = fmt == 1 ? p.cr[(size_t)y * p.cw + q] : p.cb[(size_t)y * p.cw + q];
            }
    }
    return p;
}

inline double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); i++) {
        double d = (double)a[i] - b[i];
        se += d * d;
    }
    if (se == 0)
        return 99;
    return 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

// What the decoders say of a file.
struct Decoded {
    bool djpeg_ok = false, ffmpeg_ok = false, jpeginfo_ok = false;
    double psnr_y = 0, psnr_cb = 0, psnr_cr = 0;
    std::string err;
};

inline Decoded judge(const std::string &jpeg, const Picture &p)
{
    Decoded d;
    std::string f = temp_file(jpeg.data(), jpeg.size(), ".jpg");
    auto dj = run_tool({"djpeg", "-outfile", "/dev/null", f});
    d.djpeg_ok = dj.status == 0 && dj.err.empty();
    d.err += dj.err;
    if (mediatest::have_tool("jpeginfo")) {
        auto ji = run_tool({"jpeginfo", "-c", f});
        d.jpeginfo_ok = ji.status == 0 && ji.out.find(" OK") != std::string::npos;
        d.err += ji.out;
    } else {
        d.jpeginfo_ok = true;
    }
    bool v2 = p.fmt == 1 || p.fmt == 2;
    auto ff = run_tool({"ffmpeg", "-v", "error", "-i", f, "-f", "rawvideo", "-pix_fmt", v2 ? "yuvj420p" : "yuvj422p",
                        "-"});
    d.err += ff.err;
    size_t ysz = (size_t)p.w * p.h, csz = (size_t)p.cw * p.ch;
    d.ffmpeg_ok = ff.status == 0 && ff.out.size() == ysz + 2 * csz;
    if (d.ffmpeg_ok) {
        const uint8_t *o = (const uint8_t *)ff.out.data();
        d.psnr_y = psnr(p.y, std::vector<uint8_t>(o, o + ysz));
        d.psnr_cb = psnr(p.cb, std::vector<uint8_t>(o + ysz, o + ysz + csz));
        d.psnr_cr = psnr(p.cr, std::vector<uint8_t>(o + ysz + csz, o + ysz + 2 * csz));
    }
    unlink(f.c_str());
    return d;
}

// Marker segments of a JPEG file up to SOS: (marker, bytes of the segment
// with its marker).
struct Segment {
    uint8_t marker;
    std::string bytes;
};
inline std::vector<Segment> segments(const std::string &j)
{
    std::vector<Segment> out;
    size_t i = 0;
    while (i + 2 <= j.size() && (uint8_t)j[i] == 0xFF) {
        uint8_t m = (uint8_t)j[i + 1];
        if (m == 0xD8) {
            out.push_back({m, j.substr(i, 2)});
            i += 2;
            continue;
        }
        if (i + 4 > j.size())
            break;
        size_t len = ((size_t)(uint8_t)j[i + 2] << 8) | (uint8_t)j[i + 3];
        out.push_back({m, j.substr(i, 2 + len)});
        if (m == 0xDA)
            break;
        i += 2 + len;
    }
    return out;
}

class JpegeTest : public mediatest::EngineTest {
protected:
    static constexpr unsigned kCores = 2;
    JpegeTest() { channel_module_ = "mtest_venc"; }

    void describe(hw_media_desc &d) override
    {
        model_ = stack::add_cores(d, engine_phys(), cores_, kIrqBase, smmu_flag_);
        ASSERT_NE(model_, nullptr);
        // Further chips, each with its subsystem, scheduler, SMMU and cores.
        for (u32 c = 1; c <= extra_chip_cores_.size(); c++) {
            d.chip(c);
            d.subsys(c, 0);
            d.subctl(c, 0);
            d.sche(c, 0, 0);
            d.smmu(c, 0, 0, kSid);
            hw_engine_model *m = stack::add_cores(d, engine_phys() + c * 0x1000000ull, extra_chip_cores_[c - 1],
                                                  kIrqBase + 16 * c, 0, c, 8 * c);
            ASSERT_NE(m, nullptr);
            extra_models_.push_back(m);
        }
    }
    // Chips 1, 2, ... with these numbers of cores (set in the constructor).
    void more_chips(std::vector<unsigned> cores)
    {
        extra_chip_cores_ = std::move(cores);
        chips_ = 1 + (unsigned)extra_chip_cores_.size();
    }
    std::string channel_params() override { return ""; }
    void create_engine() override
    {
        for (unsigned i = 0; i < cores_; i++)
            hw_jpege_set_dma(model_, i, mediatest::smmu_dma, &smmu_);
        for (size_t c = 0; c < extra_models_.size(); c++)
            for (unsigned i = 0; i < extra_chip_cores_[c]; i++)
                hw_jpege_set_dma(extra_models_[c], i, mediatest::smmu_dma, &smmu_);
    }
    void SetUp() override
    {
        cores_ = jpege_cores_;
        EngineTest::SetUp();
        if (HasFatalFailure())
            return;
        proc_ = std::make_unique<mediatest::UserProcess>("jpege_user");
        if (with_dms_)
            load("cadwenor");
        if (load_ruskent_)
            load("ruskent");
    }
    void TearDown() override
    {
        // Channels hold the module: they go before the stack.
        if (proc_)
            proc_->enter();
        for (s32 chn : created_)
            SIM_EXPORT(mtest_venc_destroy)(chn);
        created_.clear();
        unload_stack();
        if (proc_)
            proc_->enter();
        for (auto &m : fixed_) {
            sim_user_unmap_fixed(m.first);
            free(m.second);
        }
        fixed_.clear();
        proc_.reset();
        hw_jpege_destroy(model_);
        model_ = nullptr;
        for (hw_engine_model *m : extra_models_)
            hw_jpege_destroy(m);
        extra_models_.clear();
        EngineTest::TearDown();
    }

    // JSLOT(slot, fn): the JPEG encoder's slot typed as fn.
#define JSLOT(slot, fn) jslot((slot), static_cast<decltype(&fn)>(nullptr))
    template <typename F>
    F *jslot(int s, F *decl)
    {
        return media_slot(JPEGE_MOD_ID, s, decl);
    }

    static jpege_chn_attr attr(u32 w, u32 h, u32 mode, u32 buf_size = 0)
    {
        jpege_chn_attr a{};
        a.max_pic_width = w;
        a.max_pic_height = h;
        a.pic_width = w;
        a.pic_height = h;
        a.buf_mode = mode;
        a.buf_size = buf_size ? buf_size : (u32)((((w + 15) & ~15u) * ((h + 15) & ~15u) * 2 + 63) & ~63u);
        return a;
    }

    // Memory of the process at a fixed address with a mapping of its own
    // (what the kernel can share in): the process's address.
    u64 alloc_mapped(size_t len)
    {
        size_t size = (len + 4095) & ~(size_t)4095;
        void *mem = aligned_alloc(4096, size);
        memset(mem, 0, size);
        u64 uva = next_fixed_;
        next_fixed_ += size + 4096;
        proc_->enter();
        EXPECT_EQ(sim_user_map_fixed((unsigned long)uva, mem, size), 0);
        fixed_.emplace_back((unsigned long)uva, mem);
        return uva;
    }
    // Creates a channel as the process; the caller's buffer in mode 1.
    int create(s32 chn, const jpege_chn_attr &a)
    {
        proc_->enter();
        u64 ubuf = 0;
        u32 ulen = 0;
        if (a.buf_mode == JPEGE_BUF_CALLER) {
            ulen = (((a.buf_size + 4095) & ~4095u) + 2103080u + 4095) & ~4095u;
            ubuf = alloc_mapped(ulen);
        }
        int r = SIM_EXPORT(mtest_venc_create)(chn, &a, ubuf, ulen);
        if (r == 0)
            created_.push_back(chn);
        return r;
    }

    // Places a picture into the process's memory (16-byte aligned rows)
    // and fills its descriptor.
    jpege_frame_info place(const Picture &p, u32 zc_size = 0)
    {
        proc_->enter();
        jpege_frame_info d = place_picture(p, proc_->alloc(picture_bytes(p)));
        if (zc_size) {
            d.zc_size = zc_size;
            d.zc_phys = alloc_mapped(zc_size);
        }
        return d;
    }

    // Encodes one picture (or set) and returns the concatenated packs.
    std::vector<std::string> encode(s32 chn, const jpege_frame_info &d, u32 queue_idx = 0, int *send_ret = nullptr)
    {
        std::vector<std::string> files;
        proc_->enter();
        int r = SIM_EXPORT(mtest_venc_send)(chn, &d, queue_idx, 0, 0);
        if (send_ret)
            *send_ret = r;
        if (r != 0)
            return files;
        return fetch(chn, 1);
    }
    std::vector<std::string> fetch(s32 chn, u32 packs)
    {
        std::vector<std::string> files;
        EXPECT_EQ(SIM_EXPORT(mtest_venc_wait)(chn, 1, 20000), 0);
        for (u32 i = 0; i < packs; i++) {
            venc_stream_pack pk{};
            std::vector<uint8_t> buf(16u << 20);
            u32 n = 0;
            int g = SIM_EXPORT(mtest_venc_get)(chn, &pk, buf.data(), (u32)buf.size(), &n);
            last_get_ = g;
            last_pack_ = pk;
            if (g != 0)
                break;
            files.emplace_back((const char *)buf.data(), n);
            EXPECT_EQ(SIM_EXPORT(mtest_venc_put)(chn, &pk), 0);
        }
        return files;
    }
    // The kernel log lines that contain `what` (all with an empty string).
    static std::string log_with(const std::string &what = "")
    {
        std::string out;
        for (const sim_log_line &l : sim_printk_lines())
            if (l.text.find(what) != std::string::npos)
                out += l.text + "\n";
        return out;
    }
    mtest_venc_stats stats(s32 chn)
    {
        mtest_venc_stats st{};
        SIM_EXPORT(mtest_venc_get_stats)(chn, &st);
        return st;
    }

    hw_engine_model *model_ = nullptr;
    std::vector<unsigned> extra_chip_cores_;
    std::vector<hw_engine_model *> extra_models_;
    unsigned jpege_cores_ = kCores;
    bool with_dms_ = false;
    uint32_t smmu_flag_ = 0;
    bool load_ruskent_ = true;
    std::unique_ptr<mediatest::UserProcess> proc_;
    std::vector<std::pair<unsigned long, void *>> fixed_;
    std::vector<s32> created_;
    u64 next_fixed_ = 0x500000000ull;
    int last_get_ = 0;
    venc_stream_pack last_pack_{};
};

}  // namespace jpegetest

#endif
