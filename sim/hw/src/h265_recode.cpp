// H.265 slice data from one substream per CTU row into one substream: the
// CTU syntax is read bin by bin and every bin is written again by a second
// arithmetic coder whose contexts follow the single-substream rules.
#include <hw/h265_recode.h>

#include <algorithm>
#include <cstring>

namespace {

// ------------------------------------------------------------ contexts
enum : unsigned {
    // Each constant is the previous one plus the number of contexts that one owns, so C_COUNT
    // comes to 146. Changing a count moves the later offsets and needs the same change in the
    // three rows of kInit.
    C_SAO_MERGE = 0,
    C_SAO_TYPE = C_SAO_MERGE + 1,
    C_SPLIT_CU = C_SAO_TYPE + 1,
    C_SKIP = C_SPLIT_CU + 3,
    C_MERGE_FLAG = C_SKIP + 3,
    C_MERGE_IDX = C_MERGE_FLAG + 1,
    C_PART = C_MERGE_IDX + 1,
    C_PRED_MODE = C_PART + 4,
    C_PREV_INTRA = C_PRED_MODE + 1,
    C_CHROMA_MODE = C_PREV_INTRA + 1,
    C_REF_IDX = C_CHROMA_MODE + 1,
    C_MVD = C_REF_IDX + 2,
    C_MVP = C_MVD + 2,
    C_ROOT_CBF = C_MVP + 1,
    C_SPLIT_TU = C_ROOT_CBF + 1,
    C_CBF_LUMA = C_SPLIT_TU + 3,
    C_CBF_CHROMA = C_CBF_LUMA + 2,
    C_DQP = C_CBF_CHROMA + 4,
    C_LAST_X = C_DQP + 2,
    C_LAST_Y = C_LAST_X + 18,
    C_CSBF = C_LAST_Y + 18,
    C_SIG = C_CSBF + 4,
    C_GT1 = C_SIG + 42,
    C_GT2 = C_GT1 + 24,
    C_COUNT = C_GT2 + 6
};

// Initial values per initialisation type (0: I, 1: P, 2: P with
// cabac_init_flag), in the order of the enumeration above.
const uint8_t kInit[3][C_COUNT] = {
    {153, 200, 139, 141, 157, 154, 154, 154, 154, 154, 184, 154, 154, 154, 154, 184, 63, 154, 154, 154, 154, 154,
     154, 153, 138, 138, 111, 141, 94, 138, 182, 154, 154, 154,
     // last x, last y
     110, 110, 124, 125, 140, 153, 125, 127, 140, 109, 111, 143, 127, 111, 79, 108, 123, 63, 110, 110, 124, 125, 140,
     153, 125, 127, 140, 109, 111, 143, 127, 111, 79, 108, 123, 63,
     // coded_sub_block_flag
     91, 171, 134, 141,
     // sig_coeff_flag
     111, 111, 125, 110, 110, 94, 124, 108, 124, 107, 125, 141, 179, 153, 125, 107, 125, 141, 179, 153, 125, 107, 125,
     141, 179, 153, 125, 140, 139, 182, 182, 152, 136, 152, 136, 153, 136, 139, 111, 136, 139, 111,
     // greater1, greater2
     140, 92, 137, 138, 140, 152, 138, 139, 153, 74, 149, 92, 139, 107, 122, 152, 140, 179, 166, 182, 140, 227, 122,
     197, 138, 153, 136, 167, 152, 152},
    {153, 185, 107, 139, 126, 197, 185, 201, 110, 122, 154, 139, 154, 154, 149, 154, 152, 153, 153, 140, 198, 168,
     79, 124, 138, 94, 153, 111, 149, 107, 167, 154, 154, 154,
     125, 110, 94, 110, 95, 79, 125, 111, 110, 78, 110, 111, 111, 95, 94, 108, 123, 108, 125, 110, 94, 110, 95, 79,
     125, 111, 110, 78, 110, 111, 111, 95, 94, 108, 123, 108,
     121, 140, 61, 154,
     155, 154, 139, 153, 139, 123, 123, 63, 153, 166, 183, 140, 136, 153, 154, 166, 183, 140, 136, 153, 154, 166, 183,
     140, 136, 153, 154, 170, 153, 123, 123, 107, 121, 107, 121, 167, 151, 183, 140, 151, 183, 140,
     154, 196, 196, 167, 154, 152, 167, 182, 182, 134, 149, 136, 153, 121, 136, 137, 169, 194, 166, 167, 154, 167, 137,
     182, 107, 167, 91, 122, 107, 167},
    {153, 160, 107, 139, 126, 197, 185, 201, 154, 137, 154, 139, 154, 154, 134, 183, 152, 143, 154, 169, 198, 168,
     79, 224, 167, 122, 153, 111, 149, 92, 167, 154, 154, 154,
     125, 110, 124, 110, 95, 94, 125, 111, 111, 79, 125, 126, 111, 111, 79, 108, 123, 93, 125, 110, 124, 110, 95, 94,
     125, 111, 111, 79, 125, 126, 111, 111, 79, 108, 123, 93,
     121, 140, 61, 154,
     170, 154, 139, 153, 139, 123, 123, 63, 124, 166, 183, 140, 136, 153, 154, 166, 183, 140, 136, 153, 154, 166, 183,
     140, 136, 153, 154, 170, 153, 138, 138, 122, 121, 122, 121, 167, 151, 183, 140, 151, 183, 140,
     154, 196, 167, 167, 154, 152, 167, 182, 182, 134, 149, 136, 153, 121, 136, 122, 169, 208, 166, 167, 154, 152, 167,
     182, 107, 167, 91, 107, 107, 167},
};

// Width of the less probable part of the interval. The row is the context's state, the column
// (range >> 6) & 3, which sorts a range of 256..510 into four bands. Example: range 510 gives
// column 3, so state 0 takes 240 and leaves 270 for the likelier bin.
const uint8_t kRangeLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205}, {116, 142, 169, 195},
    {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166}, {95, 116, 137, 158},  {90, 110, 130, 150},
    {85, 104, 123, 142},  {81, 99, 117, 135},   {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},
    {66, 80, 95, 110},    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},     {41, 50, 59, 69},
    {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},     {33, 41, 48, 56},     {32, 39, 46, 53},
    {30, 37, 43, 50},     {29, 35, 41, 48},     {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},
    {23, 28, 33, 39},     {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},     {14, 18, 21, 24},
    {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},     {12, 14, 17, 20},     {11, 14, 16, 19},
    {11, 13, 15, 18},     {10, 12, 15, 17},     {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},
    {8, 10, 12, 14},      {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2}};
// The state that follows a less probable bin; after a likely bin ctx::update steps up by one
// instead. States 0 to 62 lead to at most 38, so entry 63 is not reached by adaptation.
const uint8_t kNextLps[64] = {0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12,
                              13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
                              24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
                              33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

// One adaptive probability: mps is the likelier bin and state says how strongly it is favoured,
// from 0 (about even) to 62. Reader and writer share update, so a context fed the same bins from
// the same start stays equal on both sides.
struct ctx {
    uint8_t state = 0, mps = 0;
    void init(unsigned value, int qp)
    {
        // The high four bits of the table value give a slope over QP, the low four an offset.
        // Example: 154 gives m = 0 and n = 64, so pre is 64 at any QP: mps 1, state 0. 153 gives n
        // = 56, so mps 0, state 7.
        int m = (int)(value >> 4) * 5 - 45, n = (int)((value & 15) << 3) - 16;
        // The clamp to 1..126 keeps the state within 0..62 on both sides of the 63/64 border.
        int pre = std::max(1, std::min(126, ((m * std::max(0, std::min(51, qp))) >> 4) + n));
        mps = pre <= 63 ? 0 : 1;
        state = (uint8_t)(mps ? pre - 64 : 63 - pre);
    }
    void update(unsigned bin)
    {
        if (bin != mps) {
            // At state 0 both bins are about equally likely, so a miss swaps which one counts as
            // likely. This has to be tested before the state is replaced.
            if (state == 0)
                mps = (uint8_t)(1 - mps);
            state = kNextLps[state];
        } else if (state < 62) {
            state++;
        }
    }
};

void init_all(ctx *c, unsigned type, int qp)
{
    for (unsigned i = 0; i < C_COUNT; i++)
        c[i].init(kInit[type][i], qp);
}

// ------------------------------------------------------------ arithmetic decoder
struct reader {
    const uint8_t *p = nullptr;
    size_t n = 0, pos = 0;  // pos in bits
    // Between bins range is 256..510 and offset is below range. Both are kept at nine bits, so
    // renormalising reads one bit per doubling.
    uint32_t range = 510, offset = 0;
    bool over = false;
    unsigned bit()
    {
        // Reading past the end yields zeros and sets over instead of touching memory. The parsing
        // functions test the flag at their entry and run() tests it after each CTU, so single
        // reads need no check.
        if (pos >= n * 8) {
            over = true;
            pos++;
            return 0;
        }
        unsigned b = (p[pos >> 3] >> (7 - (pos & 7))) & 1U;
        pos++;
        return b;
    }
    // Loads the nine bits the decoder compares against range. pos is left where it is, so calling
    // this after end_substream starts the next substream at the following byte.
    void start()
    {
        range = 510;
        offset = 0;
        for (int i = 0; i < 9; i++)
            offset = offset << 1 | bit();
    }
    unsigned decision(ctx &c)
    {
        uint32_t lps = kRangeLps[c.state][(range >> 6) & 3];
        range -= lps;
        unsigned bin;
        // The likely bin owns the lower part of the interval, the other bin the top lps values.
        // Taking the top part moves the origin up by range, which keeps offset below the new
        // range.
        if (offset >= range) {
            bin = 1U - c.mps;
            offset -= range;
            range = lps;
        } else {
            bin = c.mps;
        }
        c.update(bin);
        while (range < 256) {
            range <<= 1;
            offset = offset << 1 | bit();
        }
        return bin;
    }
    unsigned bypass()
    {
        // An even-odds bin doubles the offset instead of halving the range, so range is unchanged
        // and no renormalisation is due.
        offset = offset << 1 | bit();
        if (offset >= range) {
            offset -= range;
            return 1;
        }
        return 0;
    }
    unsigned terminate()
    {
        range -= 2;
        // Nothing more is read on a 1: the nine bits already taken then end exactly at the coder's
        // final one bit, which end_substream looks for at pos - 1.
        if (offset >= range)
            return 1;
        while (range < 256) {
            range <<= 1;
            offset = offset << 1 | bit();
        }
        return 0;
    }
    // After a terminating bin of 1: the last bit read was the coder's final
    // one bit; zero bits follow up to the byte.
    bool end_substream()
    {
        // With over clear, pos - 1 lies inside the data, so the byte access is within bounds. The
        // order of the tests matters.
        if (over || pos == 0 || ((p[(pos - 1) >> 3] >> (7 - ((pos - 1) & 7))) & 1U) == 0)
            return false;
        while (pos & 7)
            if (bit())
                return false;
        return !over;
    }
};

// ------------------------------------------------------------ arithmetic encoder
struct writer {
    // Not owned. It is set when the pass writes; in a pass that just reads, enc_ keeps the writer
    // from being called.
    std::vector<uint8_t> *out;
    unsigned fill = 0;
    // low is the bottom of the interval in ten bits. outstanding counts bits whose value still
    // depends on a carry that a later bin may cause.
    uint32_t low = 0, range = 510, outstanding = 0;
    bool first = true;
    void put(unsigned b)
    {
        // A byte is appended when its first bit arrives, and bits fill it from the top, so fill ==
        // 0 means the output ends on a byte border.
        if (fill == 0)
            out->push_back(0);
        out->back() |= (uint8_t)((b & 1U) << (7 - fill));
        fill = (fill + 1) & 7;
    }
    void put_bit(unsigned b)
    {
        // The first bit settled comes from the extra top bit of low and carries nothing, so it is
        // dropped. The decoder's nine-bit start relies on that.
        if (first)
            first = false;
        else
            put(b);
        // Once a bit is settled, the postponed ones are its opposites. With outstanding at 2, a 1
        // is written as 1 0 0 and a 0 as 0 1 1.
        for (; outstanding; outstanding--)
            put(1 - b);
    }
    void renorm()
    {
        // One bit is settled per doubling: 0 if the interval lies wholly below 512, 1 if low is at
        // or above 512. If it may straddle 512, 256 is taken off low and the decision is put off
        // through outstanding.
        while (range < 256) {
            if (low < 256) {
                put_bit(0);
            } else if (low >= 512) {
                low -= 512;
                put_bit(1);
            } else {
                low -= 256;
                outstanding++;
            }
            range <<= 1;
            low <<= 1;
        }
    }
    void decision(ctx &c, unsigned bin)
    {
        uint32_t lps = kRangeLps[c.state][(range >> 6) & 3];
        range -= lps;
        // Mirrors reader::decision: the unlikely bin takes the top lps values of the interval, so
        // low moves up by what the likely bin would have kept.
        if (bin != c.mps) {
            low += range;
            range = lps;
        }
        c.update(bin);
        renorm();
    }
    void bypass(unsigned bin)
    {
        // Here low is doubled before the bit is chosen, so the limits are twice those in renorm:
        // 1024 and 512 instead of 512 and 256.
        low <<= 1;
        if (bin)
            low += range;
        if (low >= 1024) {
            put_bit(1);
            low -= 1024;
        } else if (low < 512) {
            put_bit(0);
        } else {
            low -= 512;
            outstanding++;
        }
    }
    void terminate(unsigned bin)
    {
        range -= 2;
        if (bin) {
            // Ends the stream: a range of 2 makes renorm shift seven times, then the two remaining
            // top bits of low are written and the stop bit takes the place of the last one. That
            // is the bit on which a reader's nine-bit window ends.
            low += range;
            range = 2;
            renorm();
            put_bit((low >> 9) & 1);
            put((low >> 8) & 1);
            put(1);  // the stop bit
            // Pads with zeros to the byte. If the stop bit filled the byte, fill is already 0 and
            // no byte is added.
            while (fill)
                put(0);
        } else {
            renorm();
        }
    }
};

// ------------------------------------------------------------ scans
struct pos2 {
    uint8_t x, y;
};
// [log2 size 0..3][scan: 0 diagonal, 1 horizontal, 2 vertical]
struct scans {
    // Filled once and then shared by all passes. Sizes 0 to 3 order the sub-blocks of 4x4 to 32x32
    // blocks; size 2 also orders the coefficients inside a sub-block.
    pos2 s[4][3][64];
    scans()
    {
        for (unsigned l = 0; l < 4; l++) {
            unsigned b = 1U << l, i = 0;
            int x = 0, y = 0;
            // Walks the diagonals from bottom left to top right, passing over positions outside
            // the block. A 4x4 block begins (0,0), (0,1), (1,0), (0,2), written as x, y.
            while (i < b * b) {
                while (y >= 0) {
                    if (x < (int)b && y < (int)b)
                        s[l][0][i++] = pos2{(uint8_t)x, (uint8_t)y};
                    y--;
                    x++;
                }
                y = x;
                x = 0;
            }
            i = 0;
            for (unsigned yy = 0; yy < b; yy++)
                for (unsigned xx = 0; xx < b; xx++)
                    s[l][1][i++] = pos2{(uint8_t)xx, (uint8_t)yy};
            i = 0;
            for (unsigned xx = 0; xx < b; xx++)
                for (unsigned yy = 0; yy < b; yy++)
                    s[l][2][i++] = pos2{(uint8_t)xx, (uint8_t)yy};
        }
    }
};
const scans kScans;

// Significance context for 4x4 blocks, indexed by y * 4 + x. Larger blocks derive it from
// neighbouring sub-blocks instead.
const uint8_t kSigMap4[16] = {0, 1, 4, 5, 2, 3, 4, 5, 6, 6, 8, 8, 7, 7, 8, 8};

// ------------------------------------------------------------ the pass
class pass {
public:
    // The shape is kept by reference and the data by pointer, so both must outlive the pass. out
    // is cleared here, before any bit is read, so data must not point into it. A null out makes a
    // pass that reads without writing.
    pass(const hw_h265_slice_shape &s, bool rows, const uint8_t *data, size_t n, std::vector<uint8_t> *out,
         std::vector<int32_t> *values)
        : s_(s), rows_(rows), vals_(values)
    {
        rd_.p = data;
        rd_.n = n;
        if (out) {
            out->clear();
            wr_.out = out;
            enc_ = true;
        }
    }

    // Returns nullptr on success, otherwise a fixed text with the reason. It relies on the freshly
    // constructed state, so one object serves one call.
    const char *run();

private:
    const hw_h265_slice_shape &s_;
    bool rows_;
    std::vector<int32_t> *vals_;
    reader rd_;
    writer wr_{};
    bool enc_ = false;
    // dc_ follows the source and restarts or reloads at rows; ec_ follows the output and runs on
    // through the slice. The same bin therefore usually costs a different number of bits on each
    // side. saved_ holds dc_ as it stood after a row's second CTU.
    ctx dc_[C_COUNT], ec_[C_COUNT], saved_[C_COUNT];
    bool have_saved_ = false;
    const char *fail_ = nullptr;

    unsigned cols_ = 0, rowsn_ = 0, w8_ = 0, w4_ = 0;
    // The grids cover the whole picture, not just the slice, so positions index them directly.
    // Eight samples are fine enough because run() refuses coding blocks smaller than 8x8.
    std::vector<uint8_t> depth_, skip_;  // 8x8 grid
    std::vector<int8_t> qp_old_, qp_new_; // 8x8 grid
    std::vector<uint8_t> ipm_;           // 4x4 grid: luma intra modes, DC for others
    // QP state
    bool first_qg_ = true, row_start_ = false;
    // The old values are QPs as the source's layout predicts them, the new ones as a single
    // substream does. When rows_ is false, row_start_ stays clear and the two sets agree.
    int last_old_ = 0, last_new_ = 0, pred_old_ = 0, pred_new_ = 0;
    int delta_old_ = 0, delta_new_ = 0;
    bool delta_coded_ = false;
    // qp_changed_ is set by the first CU whose two QPs differ and stays set; run() judges it at
    // the end.
    bool qp_changed_ = false, qg_pending_ = false;
    // CU state
    bool cu_intra_ = false, cu_skip_ = false;
    unsigned part_ = 0;  // 0 2Nx2N, 1 2NxN, 2 Nx2N, 3 NxN
    bool merge_2nx2n_ = false;
    unsigned chroma_mode_ = 0;  // IntraPredModeC

    // Records decoded values in parsing order, so two readings of slice data can be compared.
    // Inferred values are mostly left out, and a null list turns recording off.
    void put(int32_t v)
    {
        if (vals_)
            vals_->push_back(v);
    }
    void fail(const char *why)
    {
        // The first reason wins, since later ones may just follow from it. Parsing unwinds through
        // the entry tests of quadtree, tree and residual.
        if (!fail_)
            fail_ = why;
    }
    // The core of the transcoding: a bin is decoded with the source's context and at once coded
    // again with the output's context of the same index, so syntax code needs a single call for
    // both.
    unsigned bin(unsigned c)
    {
        unsigned b = rd_.decision(dc_[c]);
        if (enc_)
            wr_.decision(ec_[c], b);
        return b;
    }
    unsigned byp()
    {
        unsigned b = rd_.bypass();
        if (enc_)
            wr_.bypass(b);
        return b;
    }
    unsigned byp_bits(unsigned k)
    {
        unsigned v = 0;
        for (unsigned i = 0; i < k; i++)
            v = v << 1 | byp();
        return v;
    }
    // k-th order Exp-Golomb, bypass bins.
    unsigned egk(unsigned k)
    {
        // Each leading 1 adds 1 << k and raises k; after the 0 come k plain bits. Example for k =
        // 1: bits 1 0 01 give 2 + 1 = 3. The limit of 31 keeps the shift within 32 bits.
        unsigned v = 0;
        while (byp()) {
            v += 1U << k;
            if (++k > 31) {
                fail("an Exp-Golomb code runs past 32 bits");
                return 0;
            }
        }
        return v + byp_bits(k);
    }
    bool avail(int x, int y) const
    {
        if (x < 0 || y < 0 || (unsigned)x >= s_.width || (unsigned)y >= s_.height)
            return false;
        // A CTU before first_ctu belongs to another slice and counts as absent. There is no test
        // for blocks not yet read, so callers may ask just for left and upper neighbours, which
        // are already done.
        unsigned a = ((unsigned)y >> s_.ctb_log2) * cols_ + ((unsigned)x >> s_.ctb_log2);
        return a >= s_.first_ctu;
    }
    size_t i8(unsigned x, unsigned y) const { return (size_t)(y >> 3) * w8_ + (x >> 3); }
    size_t i4(unsigned x, unsigned y) const { return (size_t)(y >> 2) * w4_ + (x >> 2); }

    void sao(unsigned rx, unsigned ry, unsigned addr);
    void quadtree(unsigned x0, unsigned y0, unsigned log2, unsigned d);
    void cu(unsigned x0, unsigned y0, unsigned log2, unsigned d);
    void pu(unsigned x0, unsigned y0, unsigned w, unsigned h);
    unsigned intra_mode(unsigned x, unsigned y, unsigned prev, unsigned idx_or_rem);
    void tree(unsigned x0, unsigned y0, unsigned xb, unsigned yb, unsigned log2, unsigned depth, unsigned blk,
              unsigned max_depth, bool parent_cb, bool parent_cr);
    void unit(unsigned x0, unsigned y0, unsigned xb, unsigned yb, unsigned log2, unsigned blk, bool cbf_l,
              bool cbf_cb, bool cbf_cr);
    void qp_delta();
    void qg_start(unsigned x, unsigned y);
    void residual(unsigned x0, unsigned y0, unsigned log2, unsigned cidx);
};

void pass::sao(unsigned rx, unsigned ry, unsigned addr)
{
    // Left merge exists if the left CTU is in this slice. rx > 0 is tested first, so addr - 1
    // cannot wrap below zero.
    if (rx > 0 && addr - 1 >= s_.first_ctu) {
        unsigned m = bin(C_SAO_MERGE);
        put((int32_t)m);
        if (m)
            return;
    }
    // The CTU above has address addr - cols_. The test adds cols_ to the other side to avoid an
    // unsigned underflow. A merge ends the syntax for this CTU.
    if (ry > 0 && addr >= s_.first_ctu + cols_) {
        unsigned m = bin(C_SAO_MERGE);
        put((int32_t)m);
        if (m)
            return;
    }
    unsigned type[3] = {0, 0, 0};
    for (unsigned c = 0; c < 3; c++) {
        if (!((s_.sao_luma && c == 0) || (s_.sao_chroma && c > 0)))
            continue;
        if (c < 2) {
            // 0 is off, 1 a band offset, 2 an edge offset. The second chroma component sends no
            // type and takes over that of the first.
            type[c] = bin(C_SAO_TYPE) ? (byp() ? 2 : 1) : 0;
            put((int32_t)type[c]);
        } else {
            type[2] = type[1];
        }
        if (!type[c])
            continue;
        unsigned abs[4];
        for (unsigned i = 0; i < 4; i++) {
            unsigned v = 0;
            while (v < 7 && byp())
                v++;
            abs[i] = v;
            put((int32_t)v);
        }
        if (type[c] == 1) {
            // Band offsets carry a sign for each nonzero magnitude, then a five-bit band position.
            // Edge offsets have implied signs and send a two-bit class, once for luma and once for
            // both chroma components.
            for (unsigned i = 0; i < 4; i++)
                if (abs[i])
                    put((int32_t)byp());
            put((int32_t)byp_bits(5));
        } else if (c < 2) {
            put((int32_t)byp_bits(2));
        }
    }
}

void pass::qg_start(unsigned x, unsigned y)
{
    // The previous QG's last CU (or the slice QP), per layout.
    int prev_old = last_old_, prev_new = last_new_;
    if (first_qg_) {
        prev_old = prev_new = s_.qp;
        first_qg_ = false;
    } else if (row_start_) {
        // Example: slice QP 30, and the row above ended at 34. The source predicts 30 here, the
        // single substream 34, so a source delta of 0 has to be written as -4.
        prev_old = s_.qp;  // with one substream per row, each row restarts
    }
    row_start_ = false;
    // Left and upper neighbours count just inside the current CTU; at its edges the previous QP
    // stands in. The result is the rounded mean of the two, computed separately for each layout
    // from its own grid.
    unsigned mask = (1U << s_.ctb_log2) - 1;
    int a_old = prev_old, b_old = prev_old, a_new = prev_new, b_new = prev_new;
    if (x & mask) {
        a_old = qp_old_[i8(x - 1, y)];
        a_new = qp_new_[i8(x - 1, y)];
    }
    if (y & mask) {
        b_old = qp_old_[i8(x, y - 1)];
        b_new = qp_new_[i8(x, y - 1)];
    }
    pred_old_ = (a_old + b_old + 1) >> 1;
    pred_new_ = (a_new + b_new + 1) >> 1;
    delta_old_ = delta_new_ = 0;
    delta_coded_ = false;
}

void pass::qp_delta()
{
    // Read with the source's coder only: the value written may differ.
    unsigned prefix = 0;
    // The first bin has its own context and the next four share the second one. Five ones mean
    // that a 0-th order Exp-Golomb rest follows in bypass bins.
    while (prefix < 5 && rd_.decision(dc_[C_DQP + (prefix ? 1 : 0)]))
        prefix++;
    auto rbyp = [&]() { return rd_.bypass(); };
    unsigned abs = prefix;
    if (prefix == 5) {
        unsigned k = 0, v = 0;
        // egk() cannot be used here, as it would copy the source's bins to the output. Example: an
        // absolute value of 7 is five ones, then 1 0 1 for the rest of 2.
        while (rbyp()) {
            v += 1U << k;
            if (++k > 31) {
                fail("an Exp-Golomb code runs past 32 bits");
                return;
            }
        }
        for (unsigned i = 0; i < k; i++)
            v += rbyp() << (k - 1 - i);
        abs += v;
    }
    int d = (int)abs;
    if (abs && rbyp())
        d = -d;
    if (d < -26 || d > 25) {
        fail("cu_qp_delta out of range");
        return;
    }
    delta_old_ = d;
    delta_coded_ = true;
    // The absolute QP is what must survive. Example: pred_old_ 50 with delta 5 wraps to 3; with
    // pred_new_ 48 the difference is -45, which becomes 7, and 48 + 7 wraps to 3 again. The two
    // corrections bring dn into -26..25.
    int q = (pred_old_ + d + 52) % 52;
    int dn = q - pred_new_;
    if (dn > 25)
        dn -= 52;
    if (dn < -26)
        dn += 52;
    delta_new_ = dn;
    // The QP is recorded, not the delta, because the delta depends on the layout and the QP does
    // not.
    put(q);
    if (!enc_)
        return;
    unsigned an = (unsigned)(dn < 0 ? -dn : dn);
    unsigned pn = std::min(an, 5U);
    for (unsigned i = 0; i < pn; i++)
        wr_.decision(ec_[C_DQP + (i ? 1 : 0)], 1);
    if (pn < 5)
        wr_.decision(ec_[C_DQP + (pn ? 1 : 0)], 0);
    else {
        unsigned v = an - 5, k = 0;
        // Inverse of the reading loop above: each 1 takes 1 << k off the value, a 0 ends the
        // prefix, and the remaining k bits follow from the top.
        while (v >= (1U << k)) {
            wr_.bypass(1);
            v -= 1U << k;
            k++;
        }
        wr_.bypass(0);
        for (unsigned i = k; i-- > 0;)
            wr_.bypass((v >> i) & 1);
    }
    if (an)
        wr_.bypass(dn < 0);
}

void pass::quadtree(unsigned x0, unsigned y0, unsigned log2, unsigned d)
{
    if (fail_ || rd_.over)
        return;
    unsigned size = 1U << log2;
    bool split;
    if (x0 + size <= s_.width && y0 + size <= s_.height && log2 > s_.min_cb_log2) {
        // The context counts how many of the two neighbours were split deeper than this level,
        // giving 0, 1 or 2.
        unsigned inc = (avail((int)x0 - 1, (int)y0) && depth_[i8(x0 - 1, y0)] > d) +
                       (avail((int)x0, (int)y0 - 1) && depth_[i8(x0, y0 - 1)] > d);
        split = bin(C_SPLIT_CU + inc) != 0;
        put(split);
    } else {
        // A block that crosses the picture's edge is split without a flag until it fits. Since
        // width and height are multiples of the smallest coding block, a block of that size fits.
        split = log2 > s_.min_cb_log2;
    }
    // The setup is only marked here because nested levels can pass this test too. With a 64x64 CTU
    // and depth 1, both the 64 and the 32 level mark it, yet qg_start must consume first_qg_ and
    // row_start_ once.
    if (s_.cu_qp_delta && log2 >= s_.ctb_log2 - s_.qp_delta_depth)
        qg_pending_ = true;  // a new quantisation group; its QP is set up at its first CU
    if (split) {
        unsigned h = size / 2;
        for (unsigned k = 0; k < 4; k++) {
            unsigned x1 = x0 + (k & 1) * h, y1 = y0 + (k >> 1) * h;
            // Quadrants that start outside the picture have no syntax at all.
            if (x1 < s_.width && y1 < s_.height)
                quadtree(x1, y1, log2 - 1, d + 1);
        }
        return;
    }
    cu(x0, y0, log2, d);
}

unsigned pass::intra_mode(unsigned x, unsigned y, unsigned prev, unsigned v)
{
    unsigned a = avail((int)x - 1, (int)y) ? ipm_[i4(x - 1, y)] : 1;
    unsigned b = 1;
    unsigned mask = (1U << s_.ctb_log2) - 1;
    // The upper neighbour is used just within the same CTU; otherwise DC (1) stands in. The left
    // one has no such limit.
    if ((y & mask) && avail((int)x, (int)y - 1))
        b = ipm_[i4(x, y - 1)];
    unsigned list[3];
    if (a == b) {
        if (a < 2) {
            list[0] = 0;
            list[1] = 1;
            list[2] = 26;
        } else {
            list[0] = a;
            // Two equal angular candidates are joined by the two nearest angles, wrapping within
            // 2..33. Example: 10 and 10 give the list 10, 9, 11.
            list[1] = 2 + ((a + 29) % 32);
            list[2] = 2 + ((a - 2 + 1) % 32);
        }
    } else {
        list[0] = a;
        list[1] = b;
        list[2] = (a != 0 && b != 0) ? 0 : (a != 1 && b != 1) ? 1 : 26;
    }
    if (prev)
        return list[v];
    // The value numbers the modes that are not in the list. Ascending order is required, as each
    // listed mode at or below the running value shifts it by one. With 9, 10, 11 and a value of 9
    // the result is 12.
    std::sort(list, list + 3);
    unsigned m = v;
    for (unsigned i = 0; i < 3; i++)
        if (m >= list[i])
            m++;
    return m;
}

void pass::pu(unsigned, unsigned, unsigned, unsigned)
{
    unsigned merge = 1;
    if (!cu_skip_) {
        merge = bin(C_MERGE_FLAG);
        put((int32_t)merge);
    }
    if (merge) {
        // Remembered for cu(): a merged, unsplit CU that is not skipped must have a residual, so
        // its root flag is not sent.
        if (part_ == 0)
            merge_2nx2n_ = true;
        if (s_.merge_cands > 1) {
            unsigned i = 0;
            // The first bin is context coded and the rest are bypass; the code stops without a
            // closing 0 at the highest index. With five candidates, index 4 is four ones.
            if (bin(C_MERGE_IDX)) {
                i = 1;
                while (i < s_.merge_cands - 1 && byp())
                    i++;
            }
            put((int32_t)i);
        }
        return;
    }
    if (s_.num_ref_l0 > 1) {
        unsigned cmax = s_.num_ref_l0 - 1, i = 0;
        while (i < cmax && (i < 2 ? bin(C_REF_IDX + i) : byp()))
            i++;
        put((int32_t)i);
    }
    // Both "greater than 0" flags come first, then both "greater than 1" flags, then magnitude and
    // sign per component. Reading one component at a time would lose step with the stream.
    unsigned g0[2], g1[2] = {0, 0};
    g0[0] = bin(C_MVD);
    g0[1] = bin(C_MVD);
    if (g0[0])
        g1[0] = bin(C_MVD + 1);
    if (g0[1])
        g1[1] = bin(C_MVD + 1);
    for (unsigned c = 0; c < 2; c++) {
        int v = 0;
        if (g0[c]) {
            v = 1;
            if (g1[c])
                v = 2 + (int)egk(1);
            if (byp())
                v = -v;
        }
        put(v);
    }
    put((int32_t)bin(C_MVP));
}

void pass::cu(unsigned x0, unsigned y0, unsigned log2, unsigned d)
{
    unsigned size = 1U << log2;
    // The group's prediction must be fixed before this CU overwrites last_old_ and last_new_. The
    // mask takes the position to the group's corner.
    if (qg_pending_) {
        unsigned m = ~((1U << (s_.ctb_log2 - s_.qp_delta_depth)) - 1);
        qg_start(x0 & m, y0 & m);
        qg_pending_ = false;
    }
    cu_skip_ = false;
    cu_intra_ = s_.slice_type == 2;
    part_ = 0;
    merge_2nx2n_ = false;
    if (s_.slice_type != 2) {
        unsigned inc = (avail((int)x0 - 1, (int)y0) && skip_[i8(x0 - 1, y0)]) +
                       (avail((int)x0, (int)y0 - 1) && skip_[i8(x0, y0 - 1)]);
        cu_skip_ = bin(C_SKIP + inc) != 0;
        put(cu_skip_);
    }
    unsigned modes[4] = {1, 1, 1, 1};
    if (cu_skip_) {
        pu(x0, y0, size, size);
    } else {
        if (s_.slice_type != 2) {
            cu_intra_ = bin(C_PRED_MODE) != 0;
            put(cu_intra_);
        }
        // Intra blocks send a partition flag just at the smallest size, where the choice is 2Nx2N
        // or NxN. For inter blocks the bins separate 2NxN, Nx2N and NxN; an 8x8 block cannot be
        // NxN, so its third bin is absent.
        if (!cu_intra_ || log2 == s_.min_cb_log2) {
            if (bin(C_PART)) {
                part_ = 0;
            } else if (cu_intra_) {
                part_ = 3;
            } else if (bin(C_PART + 1)) {
                part_ = 1;
            } else if (log2 == 3) {
                part_ = 2;
            } else if (log2 == s_.min_cb_log2) {
                part_ = bin(C_PART + 2) ? 2 : 3;
            } else {
                part_ = 2;
            }
            put((int32_t)part_);
        }
        if (cu_intra_) {
            unsigned n = part_ == 3 ? 4 : 1, half = size / 2;
            unsigned prev[4];
            // All the "previous mode" flags precede all the mode values, so NxN needs two loops.
            for (unsigned j = 0; j < n; j++) {
                prev[j] = bin(C_PREV_INTRA);
                put((int32_t)prev[j]);
            }
            for (unsigned j = 0; j < n; j++) {
                unsigned v;
                if (prev[j]) {
                    v = byp() ? (byp() ? 2 : 1) : 0;
                } else {
                    v = byp_bits(5);
                }
                put((int32_t)v);
                unsigned px = x0 + (n == 4 ? (j & 1) * half : 0), py = y0 + (n == 4 ? (j >> 1) * half : 0);
                unsigned ps = n == 4 ? half : size;
                modes[j] = intra_mode(px, py, prev[j], v);
                // Stored at once, because the next partition of the same CU takes its candidates
                // from this grid.
                for (unsigned y = py; y < py + ps; y += 4)
                    for (unsigned x = px; x < px + ps; x += 4)
                        ipm_[i4(x, y)] = (uint8_t)modes[j];
            }
            unsigned c = bin(C_CHROMA_MODE) ? byp_bits(2) : 4;
            put((int32_t)c);
            static const unsigned kCand[4] = {0, 26, 10, 1};
            // A candidate equal to the luma mode would be redundant with choice 4, so it is
            // replaced by mode 34. Example: choice 1 means 26, but with luma mode 26 it means 34.
            chroma_mode_ = c == 4 ? modes[0] : (kCand[c] == modes[0] ? 34 : kCand[c]);
        } else {
            unsigned h = size / 2;
            switch (part_) {
            case 0:
                pu(x0, y0, size, size);
                break;
            case 1:
                pu(x0, y0, size, h);
                pu(x0, y0 + h, size, h);
                break;
            case 2:
                pu(x0, y0, h, size);
                pu(x0 + h, y0, h, size);
                break;
            default:
                for (unsigned k = 0; k < 4; k++)
                    pu(x0 + (k & 1) * h, y0 + (k >> 1) * h, h, h);
                break;
            }
        }
    }
    // Inter and skipped blocks count as DC when later intra blocks look at them, and stale modes
    // from earlier must not remain.
    if (!cu_intra_)
        for (unsigned y = y0; y < y0 + size; y += 4)
            for (unsigned x = x0; x < x0 + size; x += 4)
                ipm_[i4(x, y)] = 1;
    if (!cu_skip_) {
        unsigned root = 1;
        if (!cu_intra_ && !(part_ == 0 && merge_2nx2n_)) {
            root = bin(C_ROOT_CBF);
            put((int32_t)root);
        }
        if (root) {
            unsigned max_depth = cu_intra_ ? s_.depth_intra + (part_ == 3 ? 1 : 0) : s_.depth_inter;
            tree(x0, y0, x0, y0, log2, 0, 0, max_depth, false, false);
        }
    }
    // The CU's QP under each layout; where they differ the block's
    // deblocking would change.
    int q_old = s_.qp, q_new = s_.qp;
    if (s_.cu_qp_delta) {
        // Without a coded delta the QP is the bare prediction, which may differ between the
        // layouts. After qp_delta() both sums give the same QP, so from then on the group agrees.
        q_old = (pred_old_ + delta_old_ + 52) % 52;
        q_new = (pred_new_ + delta_new_ + 52) % 52;
    }
    if (q_old != q_new)
        qp_changed_ = true;
    last_old_ = q_old;
    last_new_ = q_new;
    // Written after the whole CU is parsed; later blocks use these entries for contexts and QP
    // prediction. The skip flag and depth are those of this CU, for all the cells it covers.
    for (unsigned y = y0; y < y0 + size && y < s_.height; y += 8)
        for (unsigned x = x0; x < x0 + size && x < s_.width; x += 8) {
            depth_[i8(x, y)] = (uint8_t)d;
            skip_[i8(x, y)] = cu_skip_;
            qp_old_[i8(x, y)] = (int8_t)q_old;
            qp_new_[i8(x, y)] = (int8_t)q_new;
        }
    put(q_old);
}

void pass::tree(unsigned x0, unsigned y0, unsigned xb, unsigned yb, unsigned log2, unsigned depth, unsigned blk,
                unsigned max_depth, bool parent_cb, bool parent_cr)
{
    if (fail_ || rd_.over)
        return;
    bool intra_split = cu_intra_ && part_ == 3;
    bool split;
    // The flag is read when both outcomes are possible. The context index 5 - log2 lies in 0..2,
    // since run() limits transform blocks to 32x32 and a 4x4 block cannot split.
    if (log2 <= s_.tb_max_log2 && log2 > s_.tb_min_log2 && depth < max_depth && !(intra_split && depth == 0)) {
        split = bin(C_SPLIT_TU + 5 - log2) != 0;
        put(split);
    } else {
        // Splits that are not sent: blocks above the largest transform, the first level of an NxN
        // intra CU, and partitioned inter CUs when the inter depth is 0.
        bool inter_split = s_.depth_inter == 0 && !cu_intra_ && part_ != 0 && depth == 0;
        split = log2 > s_.tb_max_log2 || (intra_split && depth == 0) || inter_split;
    }
    bool cb = false, cr = false;
    if (log2 > 2) {
        // A chroma flag is sent at a level if the level above had it set; a clear flag settles the
        // whole subtree.
        if (depth == 0 || parent_cb) {
            cb = bin(C_CBF_CHROMA + depth) != 0;
            put(cb);
        }
        if (depth == 0 || parent_cr) {
            cr = bin(C_CBF_CHROMA + depth) != 0;
            put(cr);
        }
    } else {
        // 4x4 luma blocks share their parent's chroma.
        cb = parent_cb;
        cr = parent_cr;
    }
    if (split) {
        unsigned h = 1U << (log2 - 1);
        for (unsigned k = 0; k < 4; k++)
            tree(x0 + (k & 1) * h, y0 + (k >> 1) * h, x0, y0, log2 - 1, depth + 1, k, max_depth, cb, cr);
        return;
    }
    bool cbf_l = true;
    // For an undivided inter CU with no chroma coefficients the luma flag is implied to be 1: the
    // root flag already promised some residual.
    if (cu_intra_ || depth != 0 || (log2 > 2 && (cb || cr))) {
        cbf_l = bin(C_CBF_LUMA + (depth == 0 ? 1 : 0)) != 0;
        put(cbf_l);
    }
    unit(x0, y0, xb, yb, log2, blk, cbf_l, cb, cr);
}

void pass::unit(unsigned x0, unsigned y0, unsigned xb, unsigned yb, unsigned log2, unsigned blk, bool cbf_l,
                bool cbf_cb, bool cbf_cr)
{
    if (!(cbf_l || cbf_cb || cbf_cr))
        return;
    // One delta serves the whole quantisation group, sent ahead of its first block with
    // coefficients. For 4x4 luma blocks the parent's chroma flags count too, so even a block with
    // empty luma can carry it.
    if (s_.cu_qp_delta && !delta_coded_)
        qp_delta();
    if (cbf_l)
        residual(x0, y0, log2, 0);
    if (log2 > 2) {
        if (cbf_cb)
            residual(x0, y0, log2 - 1, 1);
        if (cbf_cr)
            residual(x0, y0, log2 - 1, 2);
    } else if (blk == 3) {
        // The chroma shared by four 4x4 luma blocks follows the last of them and lies at the
        // parent's corner.
        if (cbf_cb)
            residual(xb, yb, 2, 1);
        if (cbf_cr)
            residual(xb, yb, 2, 2);
    }
}

void pass::residual(unsigned x0, unsigned y0, unsigned log2, unsigned cidx)
{
    if (fail_ || rd_.over)
        return;
    unsigned scan = 0;
    // Small intra blocks pick the scan from the prediction mode: modes 6 to 14 scan vertically, 22
    // to 30 horizontally. Blocks of other sizes and inter blocks use the diagonal scan.
    if (cu_intra_ && (log2 == 2 || (log2 == 3 && cidx == 0))) {
        unsigned m = cidx == 0 ? ipm_[i4(x0, y0)] : chroma_mode_;
        scan = (m >= 6 && m <= 14) ? 2 : (m >= 22 && m <= 30) ? 1 : 0;
    }
    // last significant position
    unsigned off, shift;
    // Luma sizes have separate context ranges starting at 0, 3, 6 and 10; chroma starts at 15 for
    // all sizes and uses the shift to share three contexts.
    if (cidx == 0) {
        off = 3 * (log2 - 2) + ((log2 - 1) >> 2);
        shift = (log2 + 1) >> 2;
    } else {
        off = 15;
        shift = log2 - 2;
    }
    unsigned cmax = (log2 << 1) - 1, px = 0, py = 0;
    while (px < cmax && bin(C_LAST_X + off + (px >> shift)))
        px++;
    while (py < cmax && bin(C_LAST_Y + off + (py >> shift)))
        py++;
    unsigned lx = px, ly = py;
    if (px > 3) {
        // Prefixes above 3 name a range and k more bits pick the position in it. Example: prefix 7
        // gives k = 2 and 4 * 3 = 12, so 12 to 15. Both prefixes come before either suffix.
        unsigned k = (px >> 1) - 1;
        lx = (1U << k) * (2 + (px & 1)) + byp_bits(k);
    }
    if (py > 3) {
        unsigned k = (py >> 1) - 1;
        ly = (1U << k) * (2 + (py & 1)) + byp_bits(k);
    }
    put((int32_t)lx);
    put((int32_t)ly);
    // For the vertical scan the coordinates are sent exchanged, so they are swapped back before
    // the search.
    if (scan == 2)
        std::swap(lx, ly);
    unsigned sb_log2 = log2 - 2, sbw = 1U << sb_log2;
    const pos2 *sbs = kScans.s[sb_log2][scan], *cs = kScans.s[2][scan];
    // Searches backwards from the end of the scan for the sent position. It leaves last_sb as the
    // sub-block and last_pos as the index inside it.
    int last_sb = (int)(sbw * sbw) - 1, last_pos = 16;
    do {
        if (last_pos == 0) {
            last_pos = 16;
            last_sb--;
            if (last_sb < 0) {
                fail("last position outside the block");
                return;
            }
        }
        last_pos--;
    } while ((unsigned)(sbs[last_sb].x * 4 + cs[last_pos].x) != lx ||
             (unsigned)(sbs[last_sb].y * 4 + cs[last_pos].y) != ly);
    uint8_t csbf[8][8];
    memset(csbf, 0, sizeof csbf);
    unsigned c1 = 1;
    bool first_sb = true;
    for (int i = last_sb; i >= 0; i--) {
        unsigned xs = sbs[i].x, ys = sbs[i].y;
        bool infer_dc = false;
        // The last sub-block and the first one (i == 0) send no flag and count as coded. For the
        // others, the context depends on whether the right or lower neighbour is coded.
        if (i < last_sb && i > 0) {
            unsigned inc = std::min(1U, (unsigned)((xs + 1 < sbw ? csbf[xs + 1][ys] : 0) +
                                                   (ys + 1 < sbw ? csbf[xs][ys + 1] : 0)));
            csbf[xs][ys] = (uint8_t)bin(C_CSBF + inc + (cidx ? 2 : 0));
            put(csbf[xs][ys]);
            infer_dc = true;
        } else {
            csbf[xs][ys] = 1;
        }
        // Bit 0 is the right neighbour, bit 1 the lower one. Both come earlier in the reversed
        // scan, so their flags are known.
        unsigned prev_csbf = (xs + 1 < sbw ? csbf[xs + 1][ys] : 0) | (ys + 1 < sbw ? csbf[xs][ys + 1] : 0) << 1;
        unsigned nsig = 0;  // significant coefficients of the sub-block
        int n0 = 15;
        if (i == last_sb) {
            // The last coefficient is significant by definition, so it is counted here and flags
            // start one position before it.
            nsig++;
            n0 = last_pos - 1;
        }
        for (int n = n0; n >= 0; n--) {
            unsigned xc = xs * 4 + cs[n].x, yc = ys * 4 + cs[n].y;
            bool s;
            if (csbf[xs][ys] && (n > 0 || !infer_dc)) {
                unsigned sc;
                if (log2 == 2) {
                    sc = kSigMap4[(yc << 2) + xc];
                } else if (xc + yc == 0) {
                    sc = 0;
                } else {
                    // The position within the sub-block and the coded neighbours give 0 to 2, then
                    // offsets select size and component. Example: 16x16 luma, x 5, y 1, no coded
                    // neighbours: 1, plus 3 for a sub-block other than the first, plus 21, is 25.
                    unsigned xp = xc & 3, yp = yc & 3;
                    switch (prev_csbf) {
                    case 0:
                        sc = (xp + yp == 0) ? 2 : (xp + yp < 3) ? 1 : 0;
                        break;
                    case 1:
                        sc = yp == 0 ? 2 : yp == 1 ? 1 : 0;
                        break;
                    case 2:
                        sc = xp == 0 ? 2 : xp == 1 ? 1 : 0;
                        break;
                    default:
                        sc = 2;
                        break;
                    }
                    if (cidx == 0 && (xs | ys))
                        sc += 3;
                    if (log2 == 3)
                        sc += scan == 0 ? 9 : 15;
                    else
                        sc += cidx == 0 ? 21 : 12;
                }
                s = bin(C_SIG + (cidx == 0 ? sc : 27 + sc)) != 0;
                put(s);
                if (s)
                    infer_dc = false;
            } else {
                // If a sub-block was flagged as coded and its other 15 coefficients are zero, the
                // remaining one must be nonzero, so its flag is not sent.
                s = n == 0 && infer_dc && csbf[xs][ys];
            }
            if (s)
                nsig++;
        }
        if (!nsig)
            continue;
        // c1 still holds the result of the previous sub-block that had coefficients; 0 there means
        // a level above 1 was seen, which moves to the neighbouring context set. Empty sub-blocks
        // leave it untouched.
        unsigned set = (i == 0 || cidx > 0) ? 0 : 2;
        if (!first_sb && c1 == 0)
            set++;
        first_sb = false;
        c1 = 1;
        unsigned absv[16];
        int first_g1 = -1;
        for (unsigned k = 0; k < nsig; k++)
            absv[k] = 1;
        // At most eight "greater than 1" flags are sent per sub-block, and one "greater than 2"
        // flag, for the first coefficient whose earlier flag was 1.
        for (unsigned k = 0; k < nsig && k < 8; k++) {
            unsigned g = bin(C_GT1 + set * 4 + c1 + (cidx ? 16 : 0));
            put((int32_t)g);
            if (g) {
                absv[k] = 2;
                c1 = 0;
                if (first_g1 < 0)
                    first_g1 = (int)k;
            } else if (c1 > 0 && c1 < 3) {
                c1++;
            }
        }
        if (first_g1 >= 0) {
            unsigned g2 = bin(C_GT2 + set + (cidx ? 4 : 0));
            put((int32_t)g2);
            absv[first_g1] += g2;
        }
        // All signs of the sub-block come together, ahead of the remaining levels. One is read for
        // each significant coefficient.
        for (unsigned k = 0; k < nsig; k++)
            put((int32_t)byp());
        unsigned rice = 0;
        for (unsigned k = 0; k < nsig; k++) {
            // base is the largest level the flags could express: 3 for the one with both flags, 2
            // for the others among the first eight, 1 beyond. A remainder follows when the flags
            // reached it.
            unsigned base = k < 8 ? ((int)k == first_g1 ? 3 : 2) : 1;
            if (absv[k] != base)
                continue;
            unsigned prefix = 0;
            while (prefix < 32 && byp())
                prefix++;
            if (prefix >= 32) {
                fail("a coefficient level runs past 32 bits");
                return;
            }
            unsigned rem;
            if (prefix <= 3) {
                rem = (prefix << rice) + byp_bits(rice);
            } else {
                // From prefix 4 on, the suffix grows by one bit per step. Example with rice 1:
                // prefix 4 covers 8 to 11 and prefix 5 covers 12 to 19, following on from 6 and 7
                // at prefix 3.
                unsigned e = prefix - 3;
                if (e + rice > 31) {
                    fail("a coefficient level runs past 32 bits");
                    return;
                }
                rem = (((1U << e) + 3 - 1) << rice) + byp_bits(e + rice);
            }
            put((int32_t)rem);
            unsigned a = base + rem;
            // Larger levels raise the parameter for the next remainder, up to 4. With rice 0, a
            // level of 4 is the first to do so.
            if (a > 3U * (1U << rice))
                rice = std::min(rice + 1, 4U);
        }
    }
}

const char *pass::run()
{
    const hw_h265_slice_shape &s = s_;
    // These limits are what the rest relies on: context offsets, scan tables and the 8x8 and 4x4
    // grids fit just these sizes. Slice type 1 is P and 2 is I; 0 is refused, since pu() reads a
    // single reference list.
    if (s.ctb_log2 < 4 || s.ctb_log2 > 6 || s.min_cb_log2 < 3 || s.min_cb_log2 > s.ctb_log2 || s.tb_min_log2 < 2 ||
        s.tb_max_log2 > 5 || s.tb_min_log2 > s.tb_max_log2 || s.tb_max_log2 > s.ctb_log2 ||
        s.qp_delta_depth > s.ctb_log2 - s.min_cb_log2 || s.width == 0 || s.height == 0 ||
        s.width % (1U << s.min_cb_log2) || s.height % (1U << s.min_cb_log2) || s.width > 16384 ||
        s.height > 16384 || s.slice_type == 0 || s.slice_type > 2 || s.qp < 0 || s.qp > 51 ||
        (s.slice_type == 1 && (s.merge_cands < 1 || s.merge_cands > 5 || s.num_ref_l0 < 1 || s.num_ref_l0 > 15)))
        return "the slice's parameters are outside what is read";
    unsigned ctb = 1U << s.ctb_log2;
    cols_ = (s.width + ctb - 1) / ctb;
    rowsn_ = (s.height + ctb - 1) / ctb;
    if (s.ctus == 0 || s.first_ctu + s.ctus > cols_ * rowsn_)
        return "the slice's CTUs are outside the picture";
    w8_ = (s.width + 7) / 8;
    w4_ = (s.width + 3) / 4;
    size_t n8 = (size_t)w8_ * ((s.height + 7) / 8);
    depth_.assign(n8, 0);
    skip_.assign(n8, 0);
    qp_old_.assign(n8, (int8_t)s.qp);
    qp_new_.assign(n8, (int8_t)s.qp);
    ipm_.assign((size_t)w4_ * ((s.height + 3) / 4), 1);
    unsigned type = s.slice_type == 2 ? 0 : s.cabac_init ? 2 : 1;
    // Both sides start from the same contexts. The output's set is not initialised again, whatever
    // happens to dc_ at the rows.
    init_all(dc_, type, s.qp);
    init_all(ec_, type, s.qp);
    last_old_ = last_new_ = s.qp;
    rd_.start();
    for (unsigned k = 0; k < s.ctus; k++) {
        unsigned addr = s.first_ctu + k, rx = addr % cols_, ry = addr / cols_;
        // Example with 10 columns: for a slice starting at CTU 5, row 1 starts afresh (11 < 15)
        // and row 2 takes over saved contexts (21 >= 15). A slice starting at CTU 1 can already
        // take them over in row 1 (11 >= 11).
        if (rows_ && rx == 0 && k > 0) {
            // A new substream: contexts from the row above after its second
            // CTU when that CTU is in the slice, else as at a slice start.
            if (cols_ > 1 && addr + 1 >= cols_ + s.first_ctu && have_saved_)
                memcpy(dc_, saved_, sizeof dc_);
            else
                init_all(dc_, type, s.qp);
            rd_.start();
            row_start_ = true;
        }
        if (s.sao_luma || s.sao_chroma)
            sao(rx, ry, addr);
        quadtree(rx * ctb, ry * ctb, s.ctb_log2, 0);
        if (fail_)
            return fail_;
        if (rd_.over)
            return "the slice data ends inside a CTU";
        // Saved after the second CTU's syntax, for the row below to load.
        if (rows_ && rx == 1) {
            memcpy(saved_, dc_, sizeof saved_);
            have_saved_ = true;
        }
        unsigned end = rd_.terminate();
        bool last = k + 1 == s.ctus;
        // The flag must be 1 at exactly the slice's last CTU. It is checked before it is written,
        // so the output is closed once.
        if (end != (last ? 1U : 0U))
            return last ? "the slice data does not end at the slice's last CTU" : "the slice data ends early";
        if (enc_)
            wr_.terminate(end);
        put((int32_t)end);
        if (last) {
            if (!rd_.end_substream())
                return "the slice data's last substream does not end at a byte";
        } else if (rows_ && (addr + 1) % cols_ == 0) {
            // The source closes each row with an extra terminating bin and padding. Both are
            // consumed here and not written, which is what joins the rows into one substream.
            if (!rd_.terminate())
                return "a CTU row does not end its substream";
            if (!rd_.end_substream())
                return "a CTU row's substream does not end at a byte";
        }
    }
    // Whatever follows the last substream can only be zero bytes.
    for (size_t i = rd_.pos / 8; i < rd_.n; i++)
        if (rd_.p[i] != 0)
            return "data follows the slice's last substream";
    // Deblocking uses the QP of blocks without residual too, so a changed QP alters the picture
    // unless the filter is off. Later predictions are unaffected, as pred_new_ follows the new
    // layout's own QPs.
    if (qp_changed_ && !s.deblock_off)
        return "a CU without residual at a row start would change its QP";
    return nullptr;
}

}  // namespace

const char *hw_h265_recode_rows(const hw_h265_slice_shape *shape, const uint8_t *data, size_t n,
                                std::vector<uint8_t> *out, std::vector<int32_t> *values)
{
    if (!shape || !data || !out)
        return "no slice";
    pass p(*shape, true, data, n, out, values);
    // Output written before a failure is dropped, so out is either complete or empty. values is
    // not cleared and keeps what was recorded up to that point.
    const char *why = p.run();
    if (why)
        out->clear();
    return why;
}

// Parses without writing. rows tells whether the data has one substream per CTU row or a single
// one, so it can also read what hw_h265_recode_rows produced.
const char *hw_h265_read_slice_data(const hw_h265_slice_shape *shape, bool rows, const uint8_t *data, size_t n,
                                    std::vector<int32_t> *values)
{
    if (!shape || !data)
        return "no slice";
    pass p(*shape, rows, data, n, nullptr, values);
    return p.run();
}
