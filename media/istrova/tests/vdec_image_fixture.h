// The decoder's picture tests: raw pictures fetched with get image from
// the firmware model decoding, hashed like ffmpeg's framemd5.
#ifndef MEDIA_ISTROVA_TESTS_VDEC_IMAGE_FIXTURE_H
#define MEDIA_ISTROVA_TESTS_VDEC_IMAGE_FIXTURE_H

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "clip_units.h"
#include "vdec_fixture.h"

#include "vb.h"

namespace vdecimage {

using vdectest::h264_attr;
using vdectest::h265_attr;
using vdectest::VdecTest;

constexpr inline long E(u32 code) { return (long)(s32)code; }

// ---------------------------------------------------------------- MD5
struct Md5 {
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    uint64_t len = 0;
    uint8_t buf[64];
    size_t n = 0;
    static uint32_t rol(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }
    void block(const uint8_t *p)
    {
        static const uint32_t K[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        static const int R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                  5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        uint32_t m[16];
        for (int i = 0; i < 16; i++)
            m[i] = (uint32_t)p[i * 4] | (uint32_t)p[i * 4 + 1] << 8 | (uint32_t)p[i * 4 + 2] << 16 |
                   (uint32_t)p[i * 4 + 3] << 24;
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        for (int i = 0; i < 64; i++) {
            uint32_t f;
            int g;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            uint32_t t = d;
            d = c;
            c = b;
            b = b + rol(a + f + K[i] + m[g], R[i]);
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }
    void add(const uint8_t *p, size_t l)
    {
        len += l;
        while (l) {
            size_t k = l < 64 - n ? l : 64 - n;
            memcpy(buf + n, p, k);
            n += k;
            p += k;
            l -= k;
            if (n == 64) {
                block(buf);
                n = 0;
            }
        }
    }
    std::string hex()
    {
        uint64_t bits = len * 8;
        uint8_t pad = 0x80;
        add(&pad, 1);
        uint8_t z = 0;
        while (n != 56)
            add(&z, 1);
        uint8_t lb[8];
        for (int i = 0; i < 8; i++)
            lb[i] = (uint8_t)(bits >> (8 * i));
        add(lb, 8);
        char out[33];
        for (int i = 0; i < 16; i++)
            snprintf(out + 2 * i, 3, "%02x", (h[i / 4] >> (8 * (i % 4))) & 0xff);
        return out;
    }
};

// One framemd5 line of ffmpeg: its pts and hash.
struct RefFrame {
    long long pts;
    std::string md5;
};

inline std::vector<RefFrame> framemd5(const std::vector<std::vector<uint8_t>> &units, const char *fmt, const char *pix)
{
    std::string in = std::string("/tmp/istrova_ref_") + std::to_string(getpid()) + "." + fmt;
    {
        std::ofstream f(in, std::ios::binary);
        for (auto &u : units)
            f.write((const char *)u.data(), (std::streamsize)u.size());
    }
    mediatest::ToolResult r = mediatest::run_tool(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", fmt, "-i", in, "-autoscale", "0", "-pix_fmt", pix,
         "-f", "framemd5", "-"});
    unlink(in.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<RefFrame> out;
    size_t p = 0;
    std::string s(r.out.begin(), r.out.end());
    while (p < s.size()) {
        size_t e = s.find('\n', p);
        std::string line = s.substr(p, e == std::string::npos ? std::string::npos : e - p);
        p = e == std::string::npos ? s.size() : e + 1;
        if (line.empty() || line[0] == '#')
            continue;
        // stream, dts, pts, duration, size, hash
        std::vector<std::string> f;
        size_t q = 0;
        for (size_t c; (c = line.find(',', q)) != std::string::npos; q = c + 1)
            f.push_back(line.substr(q, c - q));
        f.push_back(line.substr(q));
        if (f.size() < 6)
            continue;
        std::string h = f[5];
        h.erase(0, h.find_first_not_of(' '));
        out.push_back({std::stoll(f[2]), h});
    }
    return out;
}

// For each picture of the units' decode in display order (the lines of
// framemd5), the index of the unit that coded it: ffprobe's packet
// position of each decoded frame, found among the units' byte ranges.
inline std::vector<size_t> display_units(const std::vector<std::vector<uint8_t>> &units, const char *fmt)
{
    std::string in = std::string("/tmp/istrova_pos_") + std::to_string(getpid()) + "." + fmt;
    std::vector<size_t> starts;
    {
        std::ofstream f(in, std::ios::binary);
        size_t at = 0;
        for (auto &u : units) {
            starts.push_back(at);
            f.write((const char *)u.data(), (std::streamsize)u.size());
            at += u.size();
        }
        starts.push_back(at);
    }
    mediatest::ToolResult r = mediatest::run_tool(
        {"ffprobe", "-v", "error", "-f", fmt, "-show_entries", "frame=pkt_pos", "-of", "csv=p=0", in});
    unlink(in.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<size_t> out;
    std::string s(r.out.begin(), r.out.end());
    for (size_t p = 0; p < s.size();) {
        size_t e = s.find('\n', p);
        std::string line = s.substr(p, e == std::string::npos ? std::string::npos : e - p);
        p = e == std::string::npos ? s.size() : e + 1;
        if (line.empty() || line[0] < '0' || line[0] > '9')
            continue;
        size_t pos = std::stoull(line);
        size_t k = 0;
        while (k + 1 < starts.size() && starts[k + 1] <= pos)
            k++;
        EXPECT_LT(k, units.size()) << "a frame beyond the units at byte " << pos;
        out.push_back(k);
    }
    return out;
}

// The pts each unit is sent with so that the pictures come out carrying
// 1000 + 40 x their framemd5 pts: a unit's pts is its picture's display
// time, as a demuxer would give it.
inline std::vector<u64> display_pts(const std::vector<std::vector<uint8_t>> &units, const char *fmt,
                                    const std::vector<RefFrame> &want)
{
    std::vector<size_t> order = display_units(units, fmt);
    EXPECT_EQ(order.size(), want.size()) << "ffprobe and framemd5 count the same pictures";
    std::vector<u64> pts(units.size(), 0);
    std::vector<bool> seen(units.size(), false);
    for (size_t k = 0; k < order.size() && k < want.size(); k++) {
        if (order[k] >= units.size())
            continue;
        EXPECT_FALSE(seen[order[k]]) << "unit " << order[k] << " coded two pictures";
        seen[order[k]] = true;
        pts[order[k]] = 1000 + 40 * (u64)want[k].pts;
    }
    return pts;
}

inline bool have_decoder()
{
    return mediatest::have_tool("ffmpeg");
}

// One picture as the application sees it.
struct Pic {
    std::vector<uint8_t> desc;  // 352 bytes
    std::vector<uint8_t> frame; // 40 bytes
    std::vector<uint8_t> ext;   // 96 bytes
    u32 u32at(size_t off) const
    {
        u32 v;
        memcpy(&v, desc.data() + off, 4);
        return v;
    }
    u64 u64at(size_t off) const
    {
        u64 v;
        memcpy(&v, desc.data() + off, 8);
        return v;
    }
};

class VdecImageTest : public VdecTest {
protected:
    VdecImageTest()
    {
        real_time_ = true;
        keep_units_ = false;
        media_props_ = {"vpc-in-zqvcore = <1>"};
        with_vpc_ = false;
    }
    // A thread of the test working on a user's channel, joined however the
    // test ends: when a failed assertion leaves it running, the channel is
    // stopped and destroyed first, which ends a send or a get waiting on it.
    class ChannelThread {
    public:
        template <typename F>
        ChannelThread(User &u, F &&body) : u_(&u), t_(std::forward<F>(body))
        {
        }
        ChannelThread(ChannelThread &&) = default;
        ~ChannelThread()
        {
            if (!t_.joinable())
                return;
            u_->cmd(VDEC_IOC_STOP_CHN);
            u_->cmd(VDEC_IOC_DESTROY_CHN);
            t_.join();
        }
        void join() { t_.join(); }

    private:
        User *u_;
        std::thread t_;
    };
    static bool decodes()
    {
        struct tarnwyn_dec_counts n{};
        (void)n;
        return have_decoder();
    }
    template <typename F>
    F *vb(int slot, F *decl)
    {
        return media_slot(QM_ID_VB, slot, decl);
    }
    // A get image with three buffers of the process.
    long get(User &u, Pic &p, s32 ms)
    {
        uint8_t *b = bufs(u);
        memset(b, 0, 352 + 40 + 96);
        vdec_get_image_rec g{};
        g.milli_sec = (u32)ms;
        g.pic_info_addr = (u64)(uintptr_t)b;
        g.frame_info_addr = (u64)(uintptr_t)(b + 352);
        g.ext_info_addr = (u64)(uintptr_t)(b + 392);
        long r = u.ioctl(VDEC_IOC_GET_IMAGE, &g);
        p.desc.assign(b, b + 352);
        p.frame.assign(b + 352, b + 392);
        p.ext.assign(b + 392, b + 488);
        return r;
    }
    long release_inner(User &u, const Pic &p)
    {
        uint8_t rec[352];
        memcpy(rec, p.desc.data(), 352);
        return u.ioctl(VDEC_IOC_RELEASE_INNER_IMAGE, &rec);
    }
    uint8_t *bufs(User &u)
    {
        if (!get_bufs_)
            get_bufs_ = u.alloc(4096);
        return get_bufs_;
    }
    // The raw picture's buffer in this process (null when its pool has no
    // kernel address).
    const uint8_t *raw_base(const Pic &p)
    {
        u64 addr = p.u64at(192);
        u32 pool = p.u32at(344);
        // Pool blocks have no kernel address of their own: the pool's
        // memory does.
        vb_pool_info pi{};
        pi.pool_id = pool;
        EXPECT_EQ(vb(VB_GET_POOL_INFO, static_cast<int (*)(vb_pool_info *)>(nullptr))(&pi), 0);
        EXPECT_TRUE(addr >= pi.base && addr < pi.base + pi.pool_size);
        if (!pi.base_kva || addr < pi.base || addr >= pi.base + pi.pool_size)
            return nullptr;
        return (const uint8_t *)(uintptr_t)(pi.base_kva + (addr - pi.base));
    }
    // The bytes of an 8-bit raw picture's NV21 planes that are not its
    // samples (the columns past the width, the rows past the height) and
    // are not zero.
    size_t nonzero_padding(const Pic &p)
    {
        u32 w = p.u32at(0), h = p.u32at(4), stride = p.u32at(44), H = p.u32at(52);
        const uint8_t *base = raw_base(p);
        if (!base)
            return ~(size_t)0;
        size_t n = 0;
        for (u32 plane = 0; plane < 2; plane++) {
            const uint8_t *b = plane ? base + (size_t)stride * H : base;
            u32 rows = plane ? H / 2 : H, used = plane ? (h + 1) / 2 : h;
            u32 cols = plane ? 2 * ((w + 1) / 2) : w;
            for (u32 y = 0; y < rows; y++)
                for (u32 x = y < used ? cols : 0; x < stride; x++)
                    n += b[(size_t)y * stride + x] != 0;
        }
        return n;
    }
    // The raw picture's pixels, strides removed, as NV21.
    std::vector<uint8_t> pixels(const Pic &p)
    {
        u32 w = p.u32at(0), h = p.u32at(4), stride = p.u32at(44), H = p.u32at(52);
        const uint8_t *base = raw_base(p);
        if (!base)
            return {};
        std::vector<uint8_t> out;
        for (u32 y = 0; y < h; y++)
            out.insert(out.end(), base + (size_t)y * stride, base + (size_t)y * stride + w);
        const uint8_t *uv = base + (size_t)stride * H;
        for (u32 y = 0; y < (h + 1) / 2; y++)
            out.insert(out.end(), uv + (size_t)y * stride, uv + (size_t)y * stride + w);
        return out;
    }
    // A 10-bit raw picture as planar Y, U, V of little-endian 16-bit
    // samples (ffmpeg's yuv420p10le): the top 8 bits of each sample from
    // the NV21 planes, the low 2 bits from the quarter-stride planes that
    // follow them (four samples a byte, the first in the lowest bits).
    std::vector<uint8_t> ten_bit_planar(const Pic &p)
    {
        u32 w = p.u32at(0), h = p.u32at(4), stride = p.u32at(44), H = p.u32at(52);
        vb_pool_info pi{};
        pi.pool_id = p.u32at(344);
        u64 addr = p.u64at(192);
        EXPECT_EQ(vb(VB_GET_POOL_INFO, static_cast<int (*)(vb_pool_info *)>(nullptr))(&pi), 0);
        size_t whole = (size_t)stride * H * 15 / 8;
        if (!pi.base_kva || addr < pi.base || addr + whole > pi.base + pi.pool_size) {
            ADD_FAILURE() << "the picture is not inside its pool";
            return {};
        }
        const uint8_t *y = (const uint8_t *)(uintptr_t)(pi.base_kva + (addr - pi.base));
        const uint8_t *uv = y + (size_t)stride * H;
        const uint8_t *ylo = y + (size_t)stride * H * 3 / 2;
        const uint8_t *uvlo = ylo + (size_t)(stride / 4) * H;
        auto sample = [](const uint8_t *hi, const uint8_t *lo, u32 x) {
            return (u16)(hi[x] << 2 | ((lo[x / 4] >> (2 * (x % 4))) & 3));
        };
        std::vector<uint8_t> out;
        auto push = [&out](u16 v) {
            out.push_back((uint8_t)v);
            out.push_back((uint8_t)(v >> 8));
        };
        for (u32 r = 0; r < h; r++)
            for (u32 x = 0; x < w; x++)
                push(sample(y + (size_t)r * stride, ylo + (size_t)r * (stride / 4), x));
        u32 cw = (w + 1) / 2, ch = (h + 1) / 2;
        for (int plane = 1; plane >= 0; plane--)  // U (second of each pair), then V
            for (u32 r = 0; r < ch; r++)
                for (u32 x = 0; x < cw; x++)
                    push(sample(uv + (size_t)r * stride, uvlo + (size_t)r * (stride / 4), 2 * x + (u32)plane));
        return out;
    }
    static std::string md5(const std::vector<uint8_t> &v)
    {
        Md5 m;
        m.add(v.data(), v.size());
        return m.hex();
    }
    // Sends the units (pts 1000 + 40 i, or unit i's entry of `pts`) then the
    // end of stream, from a thread of its own: the firmware needs pictures
    // fetched to go on.
    ChannelThread sender(User &u, const std::vector<std::vector<uint8_t>> &units, std::atomic<int> &bad,
                         std::vector<u64> pts = {})
    {
        size_t total = 0;
        for (auto &x : units)
            total += x.size();
        uint8_t *buf = u.alloc(total);
        return ChannelThread(u, [&u, &units, &bad, buf, pts = std::move(pts)] {
            size_t off = 0;
            for (size_t i = 0; i < units.size(); i++) {
                memcpy(buf + off, units[i].data(), units[i].size());
                long r = u.send(buf + off, (u32)units[i].size(), i < pts.size() ? pts[i] : 1000 + i * 40);
                EXPECT_EQ(r, 0) << "unit " << i;
                if (r != 0)
                    bad++;
                off += units[i].size();
            }
            long r = u.send(nullptr, 0, 99, -1, 1);
            EXPECT_EQ(r, 0) << "the end of stream";
            if (r != 0)
                bad++;
        });
    }
    // The channel's frame-store row of the decoder's proc listing: free,
    // vfmw, vpc, vpc-working, busy and user nodes, references in use, the
    // availability flag, the blocks counted, their maximum and the
    // post-processing blocks (empty when the row is absent).
    static std::vector<long> frame_store(u32 chn)
    {
        std::string s;
        if (sim_read_file("/proc/umap/vdec", &s) != 0)
            return {};
        size_t pos = s.find("VpcWorkingNode");
        if (pos == std::string::npos || (pos = s.find('\n', pos)) == std::string::npos)
            return {};
        for (pos++; pos < s.size() && s[pos] != '\n';) {
            long v[12];
            unsigned id;
            if (sscanf(s.c_str() + pos, "%u %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld", &id, &v[0], &v[1], &v[2],
                       &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]) == 12 &&
                id == chn)
                return std::vector<long>(v, v + 11);
            size_t end = s.find('\n', pos);
            if (end == std::string::npos)
                break;
            pos = end + 1;
        }
        return {};
    }
    // The pool check after a stream: once the firmware has let go of its
    // references, all 40 nodes are free, no reference or block is counted
    // (`vb_cnt` 0) and no post-processing block is left.
    static void expect_frames_back(u32 chn)
    {
        auto clean = [chn] {
            std::vector<long> f = frame_store(chn);
            return f.size() == 11 && f[0] == 40 && f[1] == 0 && f[2] == 0 && f[3] == 0 && f[4] == 0 && f[5] == 0 &&
                   f[6] == 0 && f[8] == 0 && f[10] == 0;
        };
        if (!simtest::wait_until(clean, "every frame back on free")) {
            std::vector<long> f = frame_store(chn);
            std::string row;
            for (long x : f)
                row += " " + std::to_string(x);
            ADD_FAILURE() << "frame store of channel " << chn << ":" << row;
        }
    }
    static u32 status_word(User &u, int w)
    {
        u32 rec[18] = {};
        EXPECT_EQ(u.ioctl(VDEC_IOC_GET_CHN_STATE, &rec), 0);
        return rec[w];
    }
    uint8_t *get_bufs_ = nullptr;
};

}  // namespace vdecimage

#endif
