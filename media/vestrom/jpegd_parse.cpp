// JPEG marker parser: the picture-info parse (up to the frame header), the
// full parse (up to the scan header, with Huffman and quantisation tables),
// the segment decoders, the default tables and the EOI search.
//
// The stream may sit in a ring: every byte is read through one cursor that
// wraps at the ring's end and never reads past the stream's length, so a
// damaged or truncated stream ends the parse instead of reading beyond it.
#include <linux/types.h>

#include <cstring>

#include "jpegd_ctx.h"
#include "jpegd_os.h"

namespace {

// ---------------------------------------------------------------- cursor
// A position in the stream: `p` the address, `n` the bytes consumed. Reads
// at `p + k` are refused when `n + k` reaches the stream's length.
struct cursor {
    // Bounds of the ring. make_cursor sets them to the stream's own start and end when the stream
    // is one piece, so wrapping needs no special case.
    const u8 *ring_start;
    const u8 *ring_end;
    const u8 *p;
    // Counts up through the whole stream and does not wrap, unlike p. The end of the stream is
    // judged by this count alone, since p is back at the ring's start once it has passed the last
    // ring byte.
    u32 n;
    // The whole stream_len, trailer included, so the parser may also read the trailer bytes.
    u32 len;

    // Works on offsets from the ring's start, so one modulo handles a step of any size. In a ring
    // of 100 bytes, offset 98 plus 5 gives 103, which becomes offset 3. An empty ring skips the
    // modulo, which would divide by zero.
    const u8 *wrap(const u8 *q, u64 k) const
    {
        u64 size = (u64)(ring_end - ring_start);
        u64 off = (u64)(q - ring_start) + k;
        return ring_start + (size ? off % size : off);
    }
    // Compares k with the bytes left instead of adding it to n, because n + k could overflow 32
    // bits for a large k and pass the test.
    bool avail(u32 k) const { return n < len && k < len - n; }
    // Byte k after p; false when it lies beyond the stream.
    bool byte(u32 k, u8 *out) const
    {
        if (!avail(k))
            return false;
        *out = *wrap(p, k);
        return true;
    }
    // Both bytes go through byte(), so a length field split across the ring's end reads correctly.
    // When either byte lies beyond the stream, out stays untouched.
    bool be16(u32 k, u32 *out) const
    {
        u8 a, b;
        if (!byte(k, &a) || !byte(k + 1, &b))
            return false;
        *out = (u32)a << 8 | b;
        return true;
    }
    // Checks nothing itself. Callers must pass no more than the bytes left, otherwise n runs past
    // len and the subtraction len - n in other places would wrap.
    void advance(u32 k)
    {
        p = wrap(p, k);
        n += k;
    }
    bool done() const { return n >= len; }
};

// Sets the cursor to the start of the stream. False means the ring bounds are unusable: empty,
// reversed, or not containing the stream's address. The cursor must not be used then, because the
// offset arithmetic in wrap() relies on p lying inside the ring.
bool make_cursor(struct jpegd_dec_ctx *ctx, cursor *c)
{
    const struct jpegd_vpu_config &v = ctx->vpu_config;
    c->p = (const u8 *)(uintptr_t)ctx->vir_addr;
    c->n = 0;
    c->len = ctx->stream_len;
    if (v.ring_start == 0 && v.ring_end == 0) {
        // Not a ring: the stream is one piece.
        c->ring_start = c->p;
        c->ring_end = c->p + c->len;
        return true;
    }
    c->ring_start = (const u8 *)(uintptr_t)v.ring_start;
    c->ring_end = (const u8 *)(uintptr_t)v.ring_end;
    return v.ring_end > v.ring_start && ctx->vir_addr >= v.ring_start && ctx->vir_addr < v.ring_end;
}

// Stream length without the trailer, for log lines. The subtraction is unsigned, so it is
// meaningful only when stream_len is at least JPEGD_TRAILER.
u32 log_len(const struct jpegd_dec_ctx *ctx) { return ctx->stream_len - JPEGD_TRAILER; }

// Marker scan: moves past the next 0xFF and its fill bytes; the marker
// code, or false when the stream ended first.
bool jpegd_dec_scd(cursor *c, u8 *marker)
{
    *marker = 0xFF;
    u8 b = 0;
    while (c->byte(0, &b) && b != 0xFF)
        c->advance(1);
    // The loop ends both on a 0xFF and at the end of the stream, and b may hold an old byte in the
    // second case, so the position decides which it was.
    if (c->done())
        return false;
    c->advance(1);
    // Any number of 0xFF bytes may precede a marker code, so FF FF D8 yields D8. A stuffed FF 00
    // in coded data yields 0x00, which the callers have to pass over.
    while (c->byte(0, &b) && b == 0xFF)
        c->advance(1);
    if (c->done())
        return false;
    *marker = b;
    c->advance(1);
    return true;
}

// Segment fetch: the bytes of the segment at the cursor (its length field
// included), in place or copied into the bounce buffer when they cross the
// ring's end or lie close to it.
bool jpegd_get_pointer_data(struct jpegd_dec_ctx *ctx, const cursor &c, const u8 **data, u32 *size)
{
    u32 l;
    if (!c.be16(0, &l))
        return false;
    // The length field is not trusted beyond the bytes left or the bounce buffer's capacity. A
    // segment cut short here is refused later, because the decoders compare their length field
    // with the size handed to them.
    u32 s = l < c.len - c.n ? l : c.len - c.n;
    if (s > JPEGD_BOUNCE_SIZE)
        s = JPEGD_BOUNCE_SIZE;
    // A length field of 0 still hands out one byte. The decoders reject a size of 1 before they
    // read the length field again.
    if (s == 0)
        s = 1;
    u64 to_end = (u64)(c.ring_end - c.p);
    // The segment crosses the ring's end and is joined from two pieces. With 30 bytes wanted and
    // 10 left before the end, 10 come from the tail and 20 from the ring's start. The cap on s
    // above keeps the sum within the buffer.
    if (s > to_end) {
        memcpy(ctx->bounce_buf, c.p, (size_t)to_end);
        memcpy(ctx->bounce_buf + to_end, c.ring_start, s - (size_t)to_end);
        *data = ctx->bounce_buf;
    } else if (to_end < JPEGD_NEAR_END) {
        memcpy(ctx->bounce_buf, c.p, s);
        *data = ctx->bounce_buf;
    } else {
        *data = c.p;
    }
    *size = s;
    return true;
}

// Skips a segment whose length field is at the cursor; false when the
// length cannot be read.
bool skip_segment(cursor *c, u32 *skipped)
{
    u32 l;
    if (!c->be16(0, &l))
        return false;
    // Nothing is copied, so the bounce buffer's size does not limit the skip. Only the bytes left
    // do, which keeps advance() within the stream. A length of 0 moves nothing, and the marker
    // scan simply goes on from there.
    u32 s = l < c->len - c->n ? l : c->len - c->n;
    c->advance(s);
    *skipped = s;
    return true;
}

u32 be16(const u8 *d) { return (u32)d[0] << 8 | d[1]; }
// Rounds v up to a multiple of a, which must not be 0: 1080 and 16 give 1088.
u32 round_up(u32 v, u32 a) { return (v + a - 1) / a * a; }

// ---------------------------------------------------------------- frame header
u32 gcd(u32 a, u32 b)
{
    // Euclid's algorithm. A zero argument yields the other one, which lets pic_format_of start its
    // running divisor at 0.
    while (b) {
        u32 t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// The picture format of the frame's sampling factors, taken as ratios:
// each direction's factors of the three components are divided by their
// common factor first (luma 2x2 with chroma 1x2 is 4:2:2, every component
// 1x2 is 4:4:4). Component 1 then sampled 2x2, 2x1, 1x1 or 1x2 with both
// chroma components 1x1 is a format of the core; any other ratio is
// JPEGD_FMT_NONE, a sampling the core does not decode. One component
// sampled 1x1 is grey.
u32 pic_format_of(const struct jpegd_sof_info &s)
{
    if (s.nf == 1)
        return s.sampling[0] == 0x11 ? JPEGD_FMT_400 : JPEGD_FMT_NONE;
    u32 gh = 0, gv = 0;
    for (u32 i = 0; i < 3; i++) {
        gh = gcd(gh, s.sampling[i] >> 4);
        gv = gcd(gv, s.sampling[i] & 0xF);
    }
    // A divisor is 0 only when all three factors of that direction are 0. This keeps the divisions
    // below from dividing by zero.
    if (!gh || !gv)
        return JPEGD_FMT_NONE;
    u32 h[3], v[3];
    for (u32 i = 0; i < 3; i++) {
        h[i] = (s.sampling[i] >> 4) / gh;
        v[i] = (s.sampling[i] & 0xF) / gv;
    }
    if (h[1] != 1 || v[1] != 1 || h[2] != 1 || v[2] != 1)
        return JPEGD_FMT_NONE;
    // Luma's reduced factors form the key, horizontal in the high nibble. Luma 4x1 with chroma 1x1
    // gives 0x41 and ends in the default case.
    switch (h[0] << 4 | v[0]) {
    case 0x22:
        return JPEGD_FMT_420;
    case 0x21:
        return JPEGD_FMT_422;
    case 0x11:
        return JPEGD_FMT_444;
    case 0x12:
        return JPEGD_FMT_440;
    default:
        return JPEGD_FMT_NONE;
    }
}

// MCUs and plane sizes of the picture by its real factors: an MCU is 8
// times the largest factor in each direction.
void set_geometry(struct jpegd_dec_ctx *ctx, const struct jpegd_sof_info &s, u32 w, u32 h)
{
    // For 1920x1080 with luma 2x2 and chroma 1x1 the MCU is 16x16, so there are 120 columns and 68
    // rows. The luma plane becomes 1920x1088 and the chroma planes 960x544.
    u32 hmax = 1, vmax = 1;
    for (u32 i = 0; i < s.nf && i < 3; i++) {
        hmax = (s.sampling[i] >> 4) > hmax ? s.sampling[i] >> 4 : hmax;
        vmax = (s.sampling[i] & 0xF) > vmax ? s.sampling[i] & 0xF : vmax;
    }
    u32 mcu_w = 8 * hmax, mcu_h = 8 * vmax;
    ctx->mcu_cols = round_up(w, mcu_w) / mcu_w;
    ctx->mcu_rows = round_up(h, mcu_h) / mcu_h;
    ctx->luma_width = ctx->mcu_cols * mcu_w;
    ctx->luma_height = ctx->mcu_rows * mcu_h;
    if (s.nf == 3) {
        // Multiplying before dividing keeps the result exact, as the luma size is a multiple of 8
        // times the largest factor. Component 1 alone sets the size for both chroma planes.
        ctx->chroma_width = ctx->luma_width * (s.sampling[1] >> 4) / hmax;
        ctx->chroma_height = ctx->luma_height * (s.sampling[1] & 0xF) / vmax;
    }
}

// Whether every factor is 1 to 4 and an MCU holds at most 10 blocks, as
// a baseline frame must.
bool factors_valid(const struct jpegd_sof_info &s)
{
    u32 blocks = 0;
    for (u32 i = 0; i < s.nf && i < 3; i++) {
        u32 fh = s.sampling[i] >> 4, fv = s.sampling[i] & 0xF;
        if (fh < 1 || fh > 4 || fv < 1 || fv > 4)
            return false;
        blocks += fh * fv;
    }
    // Luma 2x2 with two chroma components 1x1 counts 4 + 1 + 1 = 6 blocks. The block limit
    // concerns interleaved components, so a single component is exempt.
    return s.nf == 1 || blocks <= 10;
}

// Checks the frame header completely in a local copy and writes to the context only after the last
// check, so a refused header leaves the previous frame data alone. A nonzero result is an error
// code that is logged, while callers only test it against 0.
u32 decode_sof0(struct jpegd_dec_ctx *ctx, const u8 *d, u32 size)
{
    // The fixed fields reach up to d[7], the component count, so at least 8 bytes are needed
    // before any of them is read.
    if (size <= 7)
        return 0x80;
    // The length must equal 8 + 3 * nf and the fetched size. Three components give 17, and the
    // last byte read below is d[16]. The later test for 1 or 3 components also bounds the index
    // into the per-component arrays.
    u32 lf = be16(d), p = d[2], y = be16(d + 3), x = be16(d + 5), nf = d[7];
    u32 ret = 0;
    if (p != 8)
        ret = 1;
    else if (lf != 3 * nf + 8 || lf != size)
        ret = 0x80;
    else if (y == 0 || y > ctx->max_height || x == 0 || x > ctx->max_width)
        ret = 4;
    else if (nf != 1 && nf != 3)
        ret = 8;
    if (ret) {
        JPEGD_LOG(3, "CheckSOFBit error:0x%x!", ret);
        return ret;
    }
    struct jpegd_sof_info s = {};
    s.lf = lf;
    s.nf = nf;
    s.precision = p;
    s.width = x;
    s.height = y;
    for (u32 i = 0; i < nf; i++) {
        s.comp_id[i] = d[8 + 3 * i];
        s.sampling[i] = d[9 + 3 * i];
        s.quant_sel[i] = d[10 + 3 * i];
    }
    if (nf == 1 && (s.sampling[0] != 0x11 || s.quant_sel[0] > 3))
        ret = 8;
    else if (nf == 3 && (s.quant_sel[0] > 3 || s.quant_sel[1] > 3 || s.quant_sel[2] > 3))
        ret = 1;
    else if (!factors_valid(s))
        ret = 8;
    if (ret) {
        JPEGD_LOG(3, "check_sof_component_bit error:0x%x!", ret);
        return ret;
    }
    // A valid sampling the core does not decode is no error of the stream:
    // the picture's format says so, and the caller's format check refuses
    // it.
    u32 fmt = pic_format_of(s);
    if (fmt == JPEGD_FMT_NONE)
        JPEGD_LOG(4, "sampling %#x %#x %#x is not decoded by the core", s.sampling[0], s.sampling[1], s.sampling[2]);
    ctx->pic_format = fmt;
    set_geometry(ctx, s, x, y);
    // A DRI segment may come before the frame header, and its interval is kept in ctx->sof, which
    // is replaced below. It is carried over here: an interval of 10 stays 10, while 0 makes the
    // whole picture one interval of mcu_total MCUs.
    u32 before = ctx->sof.restart_mcus;
    s.restart_interval = before;
    s.mcu_total = ctx->mcu_rows * ctx->mcu_cols;
    s.restart_mcus = before ? before : s.mcu_total;
    ctx->sof = s;
    return 0;
}

// ---------------------------------------------------------------- DHT
u32 build_table(struct jpegd_huff_table *t, const u8 *counts, u32 *total)
{
    // Derives the canonical codes from the 16 counts: codes of one length are consecutive, and the
    // next length starts at the following code doubled. For counts 0, 1, 5 the 2-bit code is 0,
    // and the 3-bit codes run from 2 to 6 with their symbols starting at index 1.
    u32 code = 0, sym = 0;
    bool overflow = false;
    for (u32 l = 1; l <= 16; l++) {
        u32 c = counts[l - 1];
        code <<= 1;
        t->count[l - 1] = c;
        t->mincode[l - 1] = code;
        t->valptr[l - 1] = (u16)sym;
        if (c) {
            t->maxcode[l - 1] = (s32)(code + c - 1);
            // The largest 16-bit window that begins with a code of this length. The 3-bit codes up
            // to 6 give (7 << 13) - 1 = 0xDFFF.
            t->lj_maxcode[l - 1] = ((code + c) << (16 - l)) - 1;
            // Length l has room for 1 << l codes, so three codes of length 1 do not fit. The loop
            // still finishes, because the caller needs the symbol total.
            if (code + c > (1u << l))
                overflow = true;
            code += c;
        } else {
            // No code has this length, and -1 lies below every code value.
            t->maxcode[l - 1] = -1;
            t->lj_maxcode[l - 1] = 0xFFFFFFFFu;
        }
        sym += c;
    }
    // Length 16 ends the search whatever its count, so its bound covers every 16-bit window. With
    // no 16-bit codes, maxcode becomes mincode - 1 here instead of -1.
    t->lj_maxcode[15] = 0xFFFF;
    t->maxcode[15] = (s32)(t->mincode[15] + t->count[15]) - 1;
    *total = sym;
    return overflow ? 5 : 0;
}

// Fills a table indexed by the next 8 bits of the stream with the symbol and length of the code
// they begin with. Needs the counts and valptr of build_table and the symbols in huffval, so it
// runs after both are in place.
u32 build_lookahead(struct jpegd_huff_table *t)
{
    u32 filled = 0;
    for (u32 l = 1; l <= 8; l++) {
        if (t->valptr[l - 1] > 255)
            return 5;
        for (u32 i = 0; i < t->count[l - 1]; i++) {
            // A code of length l is followed by 8 - l free bits, so it owns that many powers of
            // two in entries. Codes ascend, so filling in order lands on the right index: the
            // 2-bit code 00 takes entries 0 to 63, and the 3-bit code 010 starts at 64.
            u32 reps = 1u << (8 - l);
            if (filled + reps > 256)
                return 5;
            u8 s = t->huffval[t->valptr[l - 1] + i];
            for (u32 k = 0; k < reps; k++) {
                t->look_sym[filled] = s;
                t->look_len[filled] = (u8)l;
                filled++;
            }
        }
    }
    // The last filled index, placed in the top byte. The default DC table 0 fills 255 entries and
    // gives 0xFE000000. Entries beyond it keep length 0 from the clearing in decode_dht, meaning
    // the code is longer than 8 bits or does not exist.
    t->look_last = filled ? (filled - 1) << 24 : 0;
    return 0;
}

// Stores every table of one DHT segment. Each is built in ctx->huff_build and copied to its list
// only after passing all checks. Tables ahead of a bad one in the same segment do stay stored, but
// the error fails the picture.
u32 decode_dht(struct jpegd_dec_ctx *ctx, const u8 *d, u32 size)
{
    if (size <= 1)
        return 5;
    u32 lh = be16(d);
    if (lh <= 2)
        return 0;
    // The smallest useful segment has 2 length bytes, 1 class and id byte and 16 counts, which
    // makes 19.
    if (lh <= 18 || size < lh)
        return 5;
    u32 used = 2;
    for (;;) {
        struct jpegd_huff_table *t = &ctx->huff_build;
        memset(t, 0, sizeof(*t));
        if (used + 17 > lh)
            return 5;
        u8 tc = d[used];
        u32 total;
        u32 ov = build_table(t, d + used + 1, &total);
        // Bounds the copy into huffval and must come before it.
        if (total > 255)
            return 5;
        // From here on used points behind the symbols, and the check against lh makes sure they
        // all lie inside the segment before they are copied. The default segment steps from 2 over
        // 31, 60 and 239 to 418, its exact length.
        used += 17 + total;
        if (lh < used || ov)
            return 5;
        memcpy(t->huffval, d + used - total, total);
        if (build_lookahead(t))
            return 5;
        t->tbl_class = (tc >> 4) & 1;
        t->tbl_id = tc & 3;
        u32 *num = t->tbl_class ? &ctx->ac_table_num : &ctx->dc_table_num;
        // Tables are appended and never replaced, even when an id is defined again. Scans hold
        // pointers into these lists, so an earlier scan keeps the table it was resolved with, and
        // newest() finds the later definition for the next scan.
        if (*num >= JPEGD_MAX_TABLES) {
            JPEGD_LOG(3, "\n decode DHT error!");
            return 5;
        }
        (t->tbl_class ? ctx->ac_tables : ctx->dc_tables)[*num] = *t;
        (*num)++;
        if (used >= lh)
            return 0;
        // Leftover bytes too few for another table make the segment invalid.
        if (used + 17 > lh)
            return 5;
    }
}

// ---------------------------------------------------------------- DQT, DRI, SOS
u32 decode_dqt(struct jpegd_dec_ctx *ctx, const u8 *d, u32 size)
{
    // Copies 8-bit tables in the zig-zag order of the stream. A repeated id overwrites the earlier
    // table.
    if (size <= 1)
        return 0x80;
    u32 lq = be16(d);
    if (size < lq)
        return 1;
    u32 used = 2;
    // A table takes 65 bytes, one for precision and id and 64 values. A length of 132 gives two
    // tables, at offsets 2 and 67, and a shorter rest is ignored.
    while (used + 65 <= lq) {
        u8 pt = d[used];
        // Only ids 0 to 3 exist, and a nonzero high nibble announces 16-bit values, which are
        // refused.
        if ((pt & 0xF) > 3 || (pt >> 4) != 0)
            return 1;
        memcpy(ctx->q_tab[pt & 0xF], d + used + 1, 64);
        // One bit per id lets jpegd_dec_frame tell a defined table from one that is merely zeroed.
        ctx->q_defined |= 1u << (pt & 0xF);
        used += 65;
    }
    return 0;
}

// Reads through the cursor without moving it; the caller advances by 4 after success. An interval
// of 0 switches restarts off, so the whole picture counts as one interval.
u32 decode_dri(struct jpegd_dec_ctx *ctx, const cursor &c)
{
    u32 lr, ri;
    if (!c.be16(0, &lr) || !c.be16(2, &ri) || lr != 4)
        return 1;
    ctx->sof.restart_interval = ri;
    // Kept outside ctx->sof, so a frame header that follows does not overwrite it.
    ctx->dri_interval = ri;
    ctx->sof.restart_mcus = ri ? ri : ctx->sof.mcu_total;
    return 0;
}

// Searches from the end, so the latest definition of an id wins. Null means that the id was never
// defined.
const struct jpegd_huff_table *newest(const struct jpegd_huff_table *tabs, u32 num, u32 id)
{
    for (u32 i = num; i-- > 0;)
        if (tabs[i].tbl_id == id)
            return &tabs[i];
    return nullptr;
}

// Accepts a sequential scan that holds all the frame's components in frame order, and resolves its
// Huffman tables at once. It therefore needs a decoded frame header and the scan's tables to be in
// place. The scan is stored only when everything has passed.
u32 decode_sos(struct jpegd_dec_ctx *ctx, const u8 *d, u32 size)
{
    if (size <= 2)
        return 0x80;
    u32 ls = be16(d), ns = d[2];
    // Three components need a length of 12. The last byte read below is then d[11], inside the
    // segment.
    if (ns != ctx->sof.nf || ls != 6 + 2 * ns || ls > size || ns > 3)
        return 0x100;
    struct jpegd_scan_info s = {};
    s.ns = ns;
    for (u32 i = 0; i < ns; i++) {
        u8 cs = d[3 + 2 * i], td = d[4 + 2 * i] >> 4, ta = d[4 + 2 * i] & 0xF;
        if (td > 1 || ta > 1 || cs != ctx->sof.comp_id[i]) {
            JPEGD_LOG(3, "err:: cs[%d]: %d,ci[%d]: %d, td[%d]: %d, ta[%d]: %d", i, cs, i, ctx->sof.comp_id[i], i, td,
                      i, ta);
            return 1;
        }
        s.comp_sel[i] = cs;
        s.dc_sel[i] = td;
        s.ac_sel[i] = ta;
    }
    u32 o = 3 + 2 * ns;
    s.ss = d[o];
    s.se = d[o + 1];
    s.ah = d[o + 2] >> 4;
    s.al = d[o + 2] & 0xF;
    // A sequential scan carries all 64 coefficients at full precision: 0 to 63, with no successive
    // approximation.
    if (s.ss != 0 || s.se != 63 || s.ah != 0 || s.al != 0) {
        JPEGD_LOG(3, "err:: ns: %d, ss: %d, se: %d, ah: %d, al: %d", ns, s.ss, s.se, s.ah, s.al);
        return 0x100;
    }
    if (ctx->scan_num >= JPEGD_MAX_SCANS)
        return 0x100;
    for (u32 i = 0; i < ns; i++) {
        u32 j;
        if (get_com(&ctx->sof, s.comp_sel[i], &j))
            return 2;
        // The references are filed by the component's position in the frame, while comp_sel,
        // dc_sel and ac_sel are filed by its position in the scan.
        s.dc_ref[j] = newest(ctx->dc_tables, ctx->dc_table_num, s.dc_sel[i]);
        s.ac_ref[j] = newest(ctx->ac_tables, ctx->ac_table_num, s.ac_sel[i]);
        if (!s.dc_ref[j] || !s.ac_ref[j])
            return 2;
    }
    s.scan_idx = ctx->scan_num;
    ctx->scans[ctx->scan_num++] = s;
    return 0;
}

// ---------------------------------------------------------------- default tables
// Quantisation tables 0 (luminance) and 1 (chrominance) of the baseline
// examples, in zig-zag order, as one DQT segment.
const u8 default_quant_table[132] = {
    0x00, 0x84, 0x00, 16,  11,  12,  14,  12,  10,  16,  14,  13,  14,  18,  17,  16,  19,  24,  40,  26,
    24,   22,   22,   24,  49,  35,  37,  29,  40,  58,  51,  61,  60,  57,  51,  56,  55,  64,  72,  92,
    78,   64,   68,   87,  69,  55,  56,  80,  109, 81,  87,  95,  98,  103, 104, 103, 62,  77,  113, 121,
    112,  100,  120,  92,  101, 103, 99,  0x01, 17,  18,  18,  24,  21,  24,  47,  26,  26,  47,  99,  66,
    56,   66,   99,   99,  99,  99,  99,  99,  99,  99,  99,  99,  99,  99,  99,  99,  99,  99,  99,  99,
    99,   99,   99,   99,  99,  99,  99,  99,  99,  99,  99,  99,  99,  99,  99,  99,  99,  99,  99,  99,
    99,   99,   99,   99,  99,  99,  99,  99,  99,  99,  99,  99};

// DC tables 0 and 1, AC tables 0 and 1 of the baseline examples, as one
// DHT segment.
const u8 default_huffman_table[418] = {
    0x01, 0xA2,
    // DC 0
    0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
    // DC 1
    0x01, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
    // AC 0
    0x10, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d, 0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21,
    0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1,
    0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27,
    0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53,
    0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76,
    0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98,
    0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9,
    0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9,
    0xfa,
    // AC 1
    0x11, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77, 0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31,
    0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09,
    0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a,
    0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75,
    0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,
    0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8,
    0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9,
    0xfa};

// Goes through the ordinary segment decoder, so tables 0 and 1 are also marked in q_defined. It
// overwrites whatever these two ids held.
void install_default_quant(struct jpegd_dec_ctx *ctx)
{
    JPEGD_LOG(3, "jpeg decode DQT!");
    if (decode_dqt(ctx, default_quant_table, sizeof(default_quant_table)))
        JPEGD_LOG(3, "jpeg decode DQT error!");
}

// Appends two DC and two AC tables, so both lists need two free places. A failure is only logged,
// and the caller finds the tables missing when a scan is resolved.
void install_default_huffman(struct jpegd_dec_ctx *ctx)
{
    JPEGD_LOG(3, "jpeg decode huffman!");
    if (decode_dht(ctx, default_huffman_table, sizeof(default_huffman_table)))
        JPEGD_LOG(3, "jpeg decode huffman error!");
}

// Common shape of the segment decoders: d starts at the length field, size is the number of bytes
// readable there, and 0 means success.
typedef u32 (*segment_decoder)(struct jpegd_dec_ctx *ctx, const u8 *d, u32 size);

// Fetches the segment at the cursor and decodes it; on success the cursor
// moves past it. On failure `what` names the segment in the log line.
bool decode_segment(struct jpegd_dec_ctx *ctx, cursor *c, segment_decoder dec, const char *what)
{
    const u8 *d;
    u32 size = 0;
    // On failure the cursor stays at the segment, and size is still 0 when even the length field
    // could not be read.
    if (jpegd_get_pointer_data(ctx, *c, &d, &size) && dec(ctx, d, size) == 0) {
        c->advance(size);
        return true;
    }
    if (dec == decode_sof0)
        JPEGD_LOG(3, "SOF0 parameters err: length: %d", (int)size);
    JPEGD_LOG(3, "jpeg decode %s error! [stream len:%u. out format:%u]", what, log_len(ctx),
              ctx->vpu_config.out_format);
    return false;
}

}  // namespace

// ---------------------------------------------------------------- interfaces
u32 get_com(const struct jpegd_sof_info *sof, u8 id, u32 *pos)
{
    // Returns the position of the first component with this id through pos. On a miss the result
    // is 1 and pos is not written.
    for (u32 i = 0; i < sof->nf && i < 3; i++)
        if (sof->comp_id[i] == id) {
            *pos = i;
            return 0;
        }
    return 1;
}

// A zero argument means that the stream brought no such tables, and the defaults are installed for
// that kind. The context's table lists must already be in their initial state or hold the current
// picture's tables.
void jpegd_default_table_init(struct jpegd_dec_ctx *ctx, u32 have_quant, u32 have_huff)
{
    if (!have_quant)
        install_default_quant(ctx);
    if (!have_huff)
        install_default_huffman(ctx);
}

struct jpegd_dec_ctx *jpegd_create(const struct jpegd_dec_attr *attr)
{
    if (!attr) {
        JPEGD_LOG(3, "input param dec_attr is null!");
        return nullptr;
    }
    // With unsigned operands one comparison covers both limits, because a width below the minimum
    // wraps round to a huge value.
    if (attr->pic_width - JPEGD_MIN_SIZE > JPEGD_MAX_SIZE - JPEGD_MIN_SIZE) {
        JPEGD_LOG(3, "pic_width %d should be between (%d, %d)!", attr->pic_width, JPEGD_MIN_SIZE, JPEGD_MAX_SIZE);
        return nullptr;
    }
    if (attr->pic_height - JPEGD_MIN_SIZE > JPEGD_MAX_SIZE - JPEGD_MIN_SIZE) {
        JPEGD_LOG(3, "pic_height %d should be between (%d, %d)!", attr->pic_height, JPEGD_MIN_SIZE, JPEGD_MAX_SIZE);
        return nullptr;
    }
    // One zeroed block holds the bounce buffer first and the context behind it. JPEGD_BOUNCE_SIZE
    // therefore has to be a multiple of the structure's alignment.
    size_t size = JPEGD_BOUNCE_SIZE + sizeof(struct jpegd_dec_ctx);
    u8 *mem = (u8 *)JPEGD_ZALLOC(size);
    if (!mem) {
        JPEGD_LOG(3, "kmalloc is fail! size %d", (int)size);
        return nullptr;
    }
    struct jpegd_dec_ctx *ctx = (struct jpegd_dec_ctx *)(mem + JPEGD_BOUNCE_SIZE);
    ctx->bounce_buf = mem;
    // These are limits, not the size of a picture: decode_sof0 refuses any frame that is wider or
    // higher.
    ctx->max_width = attr->pic_width;
    ctx->max_height = attr->pic_height;
    ctx->mcu_cols = 1;
    ctx->pic_format = JPEGD_FMT_NONE;
    ctx->busy = 0;
    return ctx;
}

// bounce_buf is the start of the shared block, so freeing it releases the context too. The context
// must not be freed by its own address, and bounce_buf must never be changed. Null is accepted.
void jpegd_destroy(struct jpegd_dec_ctx *ctx)
{
    if (ctx)
        JPEGD_FREE(ctx->bounce_buf);
}

// Reads only as far as the first baseline frame header and leaves the picture's size and format in
// the context. Huffman and quantisation segments are skipped, not stored. Results are 0, -1 for a
// stream that cannot be used, and -2 for a null context or address.
s32 jpegd_dec_parse(struct jpegd_dec_ctx *ctx)
{
    if (!ctx) {
        JPEGD_LOG(3, "input param is null!");
        return -2;
    }
    if (!ctx->vir_addr) {
        JPEGD_LOG(3, "jpegd stream vir_addr is null!");
        return -2;
    }
    ctx->pic_format = JPEGD_FMT_NONE;
    ctx->sof_type = 0xC0;
    ctx->scan_num = ctx->dc_table_num = ctx->ac_table_num = 0;
    ctx->progressive = 0;
    memset(&ctx->sof, 0, sizeof(ctx->sof));
    // Cleared before parsing, so a failed parse cannot leave the result of an earlier stream
    // marked as checked.
    ctx->checked = 0;
    cursor c;
    u32 state = 0;
    bool ok = make_cursor(ctx, &c) && ctx->stream_len >= JPEGD_TRAILER;
    while (ok && !c.done()) {
        u8 m;
        if (!jpegd_dec_scd(&c, &m))
            break;
        u32 skipped;
        switch (m) {
        case 0xD8:
            state = 1;
            break;
        case 0xC0:
            if (state != 1)
                return 0;
            if (decode_segment(ctx, &c, decode_sof0, "DCT")) {
                // A snapshot of what was accepted. The full parse writes ctx->sof and
                // ctx->pic_format again but leaves these copies alone, so the two can be compared.
                ctx->checked_sof = ctx->sof;
                ctx->checked_format = ctx->pic_format;
                ctx->checked = 1;
                return 0;
            }
            ok = false;
            break;
        case 0xC2:
            ctx->sof_type = 0xC2;
            ctx->progressive = 1;
            JPEGD_LOG(3, "do not support progressive format! [stream len:%u. out format:%u]", log_len(ctx),
                      ctx->vpu_config.out_format);
            ok = false;
            break;
        case 0xDD: {
            // The restart interval is only skipped here, but its length is
            // checked as the full parse checks it.
            u32 lr;
            if (!c.be16(0, &lr) || lr != 4) {
                JPEGD_LOG(3, "jpeg decode DRI error! [stream len:%u. out format:%u]", log_len(ctx),
                          ctx->vpu_config.out_format);
                ok = false;
                break;
            }
            c.advance(4);
            break;
        }
        case 0xDC:
            // Steps over the length field and line count of a DNL segment, or over what is left of
            // the stream. A new start of image is then needed before a frame header counts.
            c.advance(c.len - c.n < 4 ? c.len - c.n : 4);
            state = 0;
            break;
        case 0xD9:
            ok = false;
            break;
        // Nothing is skipped for a scan header or a stuffed zero; the marker scan continues from
        // the next byte.
        case 0xDA:
        case 0x00:
            break;
        default:
            // DHT, DQT, application and comment segments carry a length field and can be jumped
            // over. That keeps the scan from taking bytes inside them, such as an embedded
            // thumbnail's markers, for markers of this picture.
            if (m == 0xC4 || m == 0xDB || m >= 0xE0) {
                if (!skip_segment(&c, &skipped))
                    ok = false;
            } else if (m < 0xD0 || m > 0xD7) {
                JPEGD_LOG(6, "unknown mark! type:%#x", m);
            }
            break;
        }
    }
    JPEGD_LOG(3, "stream error!!!  query_ok = %d [stream len:%u. out format:%u]", 0, log_len(ctx),
              ctx->vpu_config.out_format);
    return -1;
}

// Returns the context to the state before a picture. Table contents stay in memory, but the zero
// counts hide them, and the scans must be dropped along with them because they point into these
// lists.
void jpegd_init_dec_status(struct jpegd_dec_ctx *ctx)
{
    ctx->progressive = 0;
    // decode_sof0 takes a nonzero value here for an interval set by a DRI segment, so one left by
    // the previous picture would be carried into this one.
    ctx->sof.restart_mcus = 0;
    ctx->sof_type = 0xC0;
    ctx->scan_num = 0;
    ctx->dc_table_num = ctx->ac_table_num = 0;
    memset(ctx->q_tab, 0, sizeof(ctx->q_tab));
    ctx->q_defined = 0;
    ctx->dri_interval = 0;
}

// Full parse. The state runs from 0 over 1 (start of image) and 2 (frame header) to 3 (scan header
// accepted), and only 3 at the end is a success. Mode 1 stops behind the first scan header; other
// modes read on to the end of image or of the stream.
s32 jpegd_dec_frame(struct jpegd_dec_ctx *ctx, u32 mode)
{
    if (!ctx) {
        JPEGD_LOG(3, "jpegd handle is null!");
        return -2;
    }
    if (!ctx->vir_addr) {
        JPEGD_LOG(3, "jpegd stream vir_addr is null!");
        return -2;
    }
    jpegd_init_dec_status(ctx);
    cursor c;
    if (!make_cursor(ctx, &c) || ctx->stream_len < JPEGD_TRAILER)
        return -1;
    u32 state = 0;
    bool dht_seen = false, dqt_seen = false, failed = false, stop = false;
    while (!stop && !failed && !c.done()) {
        u8 m;
        if (!jpegd_dec_scd(&c, &m))
            break;
        u32 skipped;
        switch (m) {
        case 0xD9:
            stop = true;
            break;
        case 0xD8:
            state = 1;
            break;
        case 0xC0:
            // A frame header counts only directly in state 1, so a second one in the same image is
            // passed over.
            if (state != 1)
                break;
            if (!decode_segment(ctx, &c, decode_sof0, "DCT")) {
                failed = true;
                break;
            }
            state = 2;
            break;
        case 0xC4:
            if (!decode_segment(ctx, &c, decode_dht, "huffman")) {
                failed = true;
                break;
            }
            dht_seen = true;
            break;
        case 0xDB:
            if (!decode_segment(ctx, &c, decode_dqt, "DQT")) {
                failed = true;
                break;
            }
            dqt_seen = true;
            break;
        case 0xDD:
            if (decode_dri(ctx, c) != 0) {
                JPEGD_LOG(3, "jpeg decode DRI error! [stream len:%u. out format:%u]", log_len(ctx),
                          ctx->vpu_config.out_format);
                return -1;
            }
            c.advance(4);
            break;
        case 0xDC:
            c.advance(c.len - c.n < 4 ? c.len - c.n : 4);
            state = 0;
            break;
        case 0xDA:
            // A scan header without a frame header is ignored, since decode_sos checks against the
            // frame's components. State 3 admits further scans of the same frame.
            if (state != 2 && state != 3)
                break;
            // Streams without DHT segments (motion JPEG) use the default
            // tables, installed before the scan's tables are resolved.
            if (ctx->dc_table_num == 0 && ctx->ac_table_num == 0) {
                install_default_huffman(ctx);
                dht_seen = true;
            }
            {
                const u8 *d;
                u32 size = 0;
                if (!jpegd_get_pointer_data(ctx, c, &d, &size) || decode_sos(ctx, d, size) != 0) {
                    JPEGD_LOG(4, "jpeg decode SOS fail. [stream len:%u. out format:%u]", log_len(ctx),
                              ctx->vpu_config.out_format);
                    failed = true;
                    break;
                }
                c.advance(size);
            }
            state = 3;
            if (mode == 1)
                stop = true;
            else
                JPEGD_LOG(6, "payload length = %d", (int)(c.len - c.n));
            break;
        // Not an immediate failure, unlike in the picture-info parse. The state does not advance,
        // so a stream whose only frame header is progressive ends with -1.
        case 0xC2:
            JPEGD_LOG(4, "do not support PROGRESSIVE! [stream len:%u. out format:%u]", log_len(ctx),
                      ctx->vpu_config.out_format);
            JPEGD_LOG(6, "unknown mark!");
            break;
        default:
            if (m >= 0xE0) {
                if (!skip_segment(&c, &skipped)) {
                    failed = true;
                    break;
                }
                if (m <= 0xEF)
                    JPEGD_LOG(6, "get an app%d, lenth: %d", m & 15, (int)skipped);
                else if (m <= 0xFD)
                    JPEGD_LOG(6, "get a JPG%d, length: %d", m & 15, (int)skipped);
                else
                    JPEGD_LOG(6, "get a COM, length: %d", (int)skipped);
            } else {
                JPEGD_LOG(6, "unknown mark!");
            }
            break;
        }
    }
    // A failure anywhere, also behind a scan header already accepted, fails
    // the picture.
    if (failed || state != 3)
        return -1;
    // Counted from the start of the stream, not of the ring. In mode 1 this is the offset of the
    // first coded byte, because the loop stopped just behind the scan header.
    ctx->hdr_len = c.n;
    // Must run before the check below, which it satisfies for ids 0 and 1. The defaults do not
    // fill gaps: when the stream has any DQT segment, every table its components name must come
    // from the stream.
    if (!dqt_seen)
        install_default_quant(ctx);
    if (!dht_seen)
        install_default_huffman(ctx);
    // Every component must name a quantisation table that was defined.
    for (u32 i = 0; i < ctx->sof.nf && i < 3; i++)
        if (!(ctx->q_defined & (1u << (ctx->sof.quant_sel[i] & 3)))) {
            JPEGD_LOG(3, "component %u uses undefined quantisation table %u", i, ctx->sof.quant_sel[i]);
            return -1;
        }
    return 0;
}

// Searches backwards for the end-of-image marker and returns the length up to and including it, or
// 0xFFFFFFFF. The stream is read as one contiguous piece, with no wrapping at a ring's end.
u32 jpegd_check_eoi(const u8 *stream, u32 len)
{
    if (!stream || len <= JPEGD_TRAILER) {
        JPEGD_LOG(3, "stream_addr or stream_len:%u invalid", len);
        return 0xFFFFFFFFu;
    }
    // The trailer is left out of the search. With 10 bytes ahead of it and FF D9 at bytes 6 and 7,
    // n falls from 10 to 8, and 8 is returned.
    u32 n = len - JPEGD_TRAILER;
    for (; n > 1; n--) {
        if (stream[n - 2] == 0xFF && stream[n - 1] == 0xD9)
            return n;
        // Meeting a scan header first means that no end marker follows the last scan, so searching
        // further back would only find one belonging to something earlier, such as a thumbnail.
        if (stream[n - 2] == 0xFF && stream[n - 1] == 0xDA)
            return 0xFFFFFFFFu;
    }
    return 0xFFFFFFFFu;
}
