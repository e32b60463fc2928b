// The slice-data re-coder on libx265's slices as the video encoder core's
// H.265 body makes them (its libx265 set-up, a substream per CTU row):
// read, re-coded into one substream and read again, every syntax value is
// the same, and data that does not fit its slice is refused.
#include <hw/h265_recode.h>
#include <hw/vedu_h265.h>

#include <gtest/gtest.h>
#include <x265.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Unit {
    int type;
    std::vector<uint8_t> bytes;  // without the start code
};

std::vector<uint8_t> strip(const x265_nal &n)
{
    size_t i = 0;
    while (i < n.sizeBytes && n.payload[i] == 0)
        i++;
    if (i < n.sizeBytes && n.payload[i] == 1)
        i++;
    return std::vector<uint8_t>(n.payload + i, n.payload + n.sizeBytes);
}

// A picture with detail and motion: a moving gradient, a moving square
// and a fixed pseudo-random texture in one band.
std::vector<uint8_t> picture(unsigned w, unsigned h, unsigned t)
{
    std::vector<uint8_t> p((size_t)w * h * 3 / 2);
    uint32_t seed = 12345;
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++) {
            seed = seed * 1103515245u + 12345u;
            unsigned v = (x * 2 + y + t * 6) & 255;
            if (x >= 40 + t * 8 && x < 104 + t * 8 && y >= 30 && y < 94)
                v = 230 - (x ^ y) % 40;
            if (y >= h / 2 && y < h / 2 + 24)
                v = (seed >> 16) & 255;
            p[(size_t)y * w + x] = (uint8_t)v;
        }
    for (size_t i = (size_t)w * h; i < p.size(); i++)
        p[i] = (uint8_t)(128 + (int)(i % 37) - 18 + (int)t);
    return p;
}

struct Coded {
    std::vector<uint8_t> sps, pps;
    std::vector<std::vector<uint8_t>> slices;  // per picture, one after another
};

// Codes `n` pictures (an IDR picture, then P pictures) in `slices` slices
// with the body's libx265 set-up.
Coded code(unsigned w, unsigned h, unsigned slices, unsigned n, bool sao)
{
    Coded out;
    x265_param *p = x265_param_alloc();
    hw_vedu_h265_x265_cfg cfg = {w, h, sao, false, 1, 2, 0, 0, 0, 0, slices};
    EXPECT_EQ(hw_vedu_h265_x265_setup(p, &cfg), 0);
    x265_encoder *e = x265_encoder_open(p);
    EXPECT_NE(e, nullptr);
    if (!e) {
        x265_param_free(p);
        return out;
    }
    x265_nal *nal = nullptr;
    uint32_t nn = 0;
    EXPECT_GE(x265_encoder_headers(e, &nal, &nn), 0);
    for (uint32_t i = 0; i < nn; i++) {
        if (nal[i].type == 33)
            out.sps = strip(nal[i]);
        if (nal[i].type == 34)
            out.pps = strip(nal[i]);
    }
    for (unsigned k = 0; k < n; k++) {
        std::vector<uint8_t> src = picture(w, h, k);
        x265_picture in, rec;
        x265_picture_init(p, &in);
        x265_picture_init(p, &rec);
        in.colorSpace = X265_CSP_I420;
        in.bitDepth = 8;
        in.planes[0] = src.data();
        in.planes[1] = src.data() + (size_t)w * h;
        in.planes[2] = src.data() + (size_t)w * h * 5 / 4;
        in.stride[0] = (int)w;
        in.stride[1] = in.stride[2] = (int)(w / 2);
        in.sliceType = k == 0 ? X265_TYPE_IDR : X265_TYPE_P;
        in.forceqp = 31;
        int r = x265_encoder_encode(e, &nal, &nn, &in, &rec);
        if (r == 0)
            r = x265_encoder_encode(e, &nal, &nn, nullptr, &rec);
        EXPECT_GT(r, 0) << "picture " << k;
        for (uint32_t i = 0; r > 0 && i < nn; i++)
            if (nal[i].type <= 21)
                out.slices.push_back(strip(nal[i]));
    }
    x265_encoder_close(e);
    x265_param_free(p);
    return out;
}

struct Size {
    unsigned w, h, rows;  // picture and CTU rows per slice
    bool sao;
};

class Recode : public ::testing::TestWithParam<Size> {};

// Every slice of several rows: the re-coded data reads back, as one
// substream, to the values read from libx265's substreams; its own reading
// of the source agrees too.
TEST_P(Recode, ReadRecodeReadGivesTheSameSyntaxValues)
{
    const Size s = GetParam();
    unsigned ctb_rows = (s.h + 63) / 64;
    Coded c = code(s.w, s.h, ctb_rows / s.rows, 4, s.sao);
    ASSERT_FALSE(c.sps.empty());
    ASSERT_FALSE(c.pps.empty());
    ASSERT_EQ(c.slices.size(), 4u * (ctb_rows / s.rows));
    unsigned several = 0;
    for (size_t i = 0; i < c.slices.size(); i++) {
        SCOPED_TRACE("slice unit " + std::to_string(i));
        hw_h265_slice_shape sh{};
        std::vector<uint8_t> data;
        ASSERT_EQ(hw_vedu_h265_slice_shape(c.sps.data(), c.sps.size(), c.pps.data(), c.pps.size(),
                                           c.slices[i].data(), c.slices[i].size(), &sh, &data),
                  0);
        EXPECT_EQ(sh.ctus, s.rows * ((s.w + 63) / 64));
        std::vector<int32_t> src, again, direct;
        std::vector<uint8_t> one;
        const char *why = hw_h265_recode_rows(&sh, data.data(), data.size(), &one, &src);
        ASSERT_EQ(why, nullptr) << why;
        ASSERT_FALSE(one.empty());
        EXPECT_EQ(hw_h265_read_slice_data(&sh, true, data.data(), data.size(), &direct), nullptr);
        why = hw_h265_read_slice_data(&sh, false, one.data(), one.size(), &again);
        EXPECT_EQ(why, nullptr) << why;
        EXPECT_FALSE(src.empty());
        EXPECT_TRUE(again == src) << "the same values in one substream";
        EXPECT_TRUE(direct == src);
        // The source's substreams do not read as one substream.
        EXPECT_NE(hw_h265_read_slice_data(&sh, false, data.data(), data.size(), nullptr), nullptr);
        several++;
    }
    EXPECT_GT(several, 0u);
}

INSTANTIATE_TEST_SUITE_P(Slices, Recode,
                         ::testing::Values(Size{320, 256, 2, true}, Size{448, 512, 4, true}, Size{448, 512, 2, false},
                                           Size{200, 384, 2, true}),
                         [](const ::testing::TestParamInfo<Size> &i) {
                             return std::to_string(i.param.w) + "x" + std::to_string(i.param.h) + "_" +
                                    std::to_string(i.param.rows) + "rows" + (i.param.sao ? "" : "_nosao");
                         });

// Data that does not fit its slice is refused, with nothing written: cut
// short, changed in the middle, a slice said to hold more or fewer CTUs,
// an unreadable shape.
TEST(RecodeFaults, DataThatDoesNotFitItsSliceIsRefused)
{
    Coded c = code(320, 256, 2, 2, true);
    ASSERT_GE(c.slices.size(), 4u);
    for (size_t u : {size_t(0), size_t(2)}) {
        SCOPED_TRACE("slice unit " + std::to_string(u));
        hw_h265_slice_shape sh{};
        std::vector<uint8_t> data;
        ASSERT_EQ(hw_vedu_h265_slice_shape(c.sps.data(), c.sps.size(), c.pps.data(), c.pps.size(),
                                           c.slices[u].data(), c.slices[u].size(), &sh, &data),
                  0);
        struct Case {
            const char *name;
            hw_h265_slice_shape shape;
            std::vector<uint8_t> data;
        };
        std::vector<Case> cases;
        std::vector<uint8_t> cut(data.begin(), data.begin() + (long)data.size() / 2);
        cases.push_back({"cut short", sh, cut});
        std::vector<uint8_t> changed = data;
        for (size_t k = changed.size() / 3; k < changed.size() / 3 + 4; k++)
            changed[k] ^= 0x5A;
        cases.push_back({"changed", sh, changed});
        hw_h265_slice_shape more = sh, fewer = sh, bad = sh, outside = sh;
        more.ctus += 1;
        fewer.ctus -= 1;
        bad.ctb_log2 = 7;
        outside.first_ctu = 1000;
        cases.push_back({"one CTU more", more, data});
        cases.push_back({"one CTU fewer", fewer, data});
        cases.push_back({"CTUs of 128", bad, data});
        cases.push_back({"CTUs outside the picture", outside, data});
        std::vector<uint8_t> trailing = data;
        trailing.push_back(0x80);
        cases.push_back({"data after the last substream", sh, trailing});
        for (const Case &k : cases) {
            SCOPED_TRACE(k.name);
            std::vector<uint8_t> out = {1, 2, 3};
            const char *why = hw_h265_recode_rows(&k.shape, k.data.data(), k.data.size(), &out, nullptr);
            EXPECT_NE(why, nullptr);
            EXPECT_TRUE(out.empty());
        }
    }
}

}  // namespace
