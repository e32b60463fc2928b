// Stream output: the stream buffer with its stream and user-data rings,
// user-data insertion, the room test that gates a frame start, fetching,
// releasing and failing packs, and the multi-picture bookkeeping with the
// patch of the main picture's MP entries.
//
// A picture in the own ring is one record followed by its coded data:
// the 64-byte head, the pad, the header bytes (so that they end where the
// coded data begins), then the coded data rounded up to 64 bytes. The
// interrupt end writes the coded length and its pad into the head's
// reserved words, so every picture waiting in the ring carries its own.
#include <linux/ktime.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "ruskent_internal.h"
#include "ulvaris.h"

extern const u8 g_mp_extension_mp_first_mp_entry[16];
extern const u8 g_mp_extension_mp_next_mp_entry[16];

u64 jpege_now_us(void) { return ktime_get_real_ns() / 1000; }

// ---------------------------------------------------------------- ring helpers
u32 valg_free_space(const struct valg_cb *cb)
{
    u64 room = cb->rd_tail > cb->wr_head ? (u64)cb->rd_tail - cb->wr_head
                                          : (u64)cb->buf_len - cb->wr_head + cb->rd_tail;
    return room > cb->reserve ? (u32)(room - cb->reserve) : 0;
}

u32 valg_data_len(const struct valg_cb *cb)
{
    return cb->wr_tail >= cb->rd_head ? cb->wr_tail - cb->rd_head : cb->buf_len - cb->rd_head + cb->wr_tail;
}

u32 valg_advance(const struct valg_cb *cb, u32 pos, u32 len)
{
    u64 p = (u64)pos + len;
    while (p >= cb->buf_len)
        p -= cb->buf_len;
    return (u32)p;
}

void valg_copy_in(const struct valg_cb *cb, u32 pos, const void *src, u32 len)
{
    u8 *base = (u8 *)(uintptr_t)cb->virt_base;
    u32 first = cb->buf_len - pos < len ? cb->buf_len - pos : len;
    memcpy(base + pos, src, first);
    if (len > first)
        memcpy(base, (const u8 *)src + first, len - first);
}

void valg_copy_out(const struct valg_cb *cb, u32 pos, void *dst, u32 len)
{
    const u8 *base = (const u8 *)(uintptr_t)cb->virt_base;
    u32 first = cb->buf_len - pos < len ? cb->buf_len - pos : len;
    memcpy(dst, base + pos, first);
    if (len > first)
        memcpy((u8 *)dst + first, base, len - first);
}

// Writes a whole record at wr_head (split at the end); -1 and nothing
// moved when it is not 4-byte aligned or does not fit.
int valg_write(struct valg_cb *cb, const void *src, u32 len)
{
    if (len % 4) {
        VALG_LOG(3, "\n_length writing in must be 4B aligned!");
        return -1;
    }
    if (valg_free_space(cb) < len) {
        VALG_LOG(4, "\n_warning! buffer left is small than the data writing in!");
        return -1;
    }
    valg_copy_in(cb, cb->wr_head, src, len);
    cb->wr_head = valg_advance(cb, cb->wr_head, len);
    return 0;
}

static void cb_init(struct valg_cb *cb, u64 phys, u64 virt, u32 len, u32 reserve)
{
    memset(cb, 0, sizeof(*cb));
    cb->phys_base = phys;
    cb->virt_base = virt;
    cb->buf_len = len;
    cb->reserve = reserve;
    cb->p_rd_head = &cb->rd_head;
    cb->p_rd_tail = &cb->rd_tail;
    cb->p_wr_head = &cb->wr_head;
    cb->p_wr_tail = &cb->wr_tail;
}

// ---------------------------------------------------------------- stream buffer
u32 jpege_handle_out_buffer(struct jpege_chn_ctx *c, const struct jpege_chn_attr *attr, struct jpege_out_buf_desc *out)
{
    memset(out, 0, sizeof(*out));
    out->payload = JPEGE_PAYLOAD_TYPE;
    if (attr->buf_mode == JPEGE_BUF_ZERO_COPY)
        return 0;
    u64 s = ((u64)attr->buf_size + 4095) & ~4095ull;
    u64 t = jpege_stream_buf_len(attr->buf_size);
    if (t > 0xFFFFFFFFull) {
        JPEGE_LOG(3, "device %d chn %d alloc encoder stream buf len %d failed. ", (int)c->dev_id, c->chn_id % 256,
                  (int)attr->buf_size);
        return 12;
    }
    u64 phys, virt;
    if (attr->buf_mode == JPEGE_BUF_CALLER) {
        phys = attr->buf_phys;
        virt = attr->buf_virt;
        if (!phys || !virt) {
            JPEGE_LOG(3, "malloc out buffer failed!");
            return 12;
        }
    } else {
        void **sys = jpege_table(QM_ID_SYS);
        if (!sys || !sys[SYS_GET_MMZ_NAME]) {
            JPEGE_LOG(3, "device:%d chnl:%d,sys module is not ready!", (int)c->dev_id, c->chn_id % 256);
            JPEGE_LOG(3, "malloc out buffer failed!");
            return 16;
        }
        struct media_chn mc = {QM_ID_VENC, 0, c->chn_id};
        const char *zone = NULL;
        typedef u32 (*mmz_fn)(const struct media_chn *, const char **);
        if (((mmz_fn)sys[SYS_GET_MMZ_NAME])(&mc, &zone) != 0) {
            JPEGE_LOG(3, "device:%d chnl:%d,Get mmz name fail!", (int)c->dev_id, c->chn_id % 256);
            JPEGE_LOG(3, "malloc out buffer failed!");
            return 16;
        }
        char name[24];
        int n = snprintf(name, sizeof(name), "jpege%d_str", c->chn_id);
        if (n < 0 || (size_t)n >= sizeof(name)) {
            JPEGE_LOG(3, "snprintf_s fail!, ret = %d", n);
            JPEGE_LOG(3, "malloc out buffer failed!");
            return 21;
        }
        u64 iova = 0;
        void *kva = NULL;
        if (media_mem_malloc_(&c->mfile, zone, name, t, 2, &iova, &kva, c->dev_id, __func__) != 0 || !kva) {
            JPEGE_LOG(3, "buf_size %d too large, alloc failed!", (int)attr->buf_size);
            JPEGE_LOG(3, "malloc out buffer failed!");
            return 12;
        }
        c->alloc_iova = iova;
        c->alloc_kva = kva;
        c->alloc_len = (u32)t;
        phys = iova;
        virt = (u64)(uintptr_t)kva;
    }
    u64 rphys = (phys + 63) & ~63ull, rvirt = (virt + 63) & ~63ull;
    u64 need = (rvirt - virt) + s + (2u << 20) + 360 + JPEGE_UD_LEN + 64 + JPEGE_USERDATA_MAX;
    if (need > t) {
        JPEGE_LOG(3, "need size  %lu but alloc %u!", (unsigned long)need, (u32)t);
        jpege_free_out_buffer(c);
        return 12;
    }
    c->buf_phys = rphys;
    c->buf_virt = rvirt;
    c->buf_size = (u32)t;
    u8 *base = (u8 *)(uintptr_t)rvirt;
    c->strm_cb = &c->strm_ring;
    cb_init(c->strm_cb, rphys, rvirt, (u32)s + JPEGE_RING_SPARE, JPEGE_STREAM_RESERVE);
    memset(base, 0, (size_t)s + JPEGE_RING_SPARE);
    u8 *ud = base + s + (2u << 20) + 360;
    cb_init(&c->ud_cb, rphys + s + (2u << 20) + 360, (u64)(uintptr_t)ud, JPEGE_UD_LEN, JPEGE_UD_RESERVE);
    memset(ud, 0, JPEGE_UD_LEN);
    c->ud_area = ud + JPEGE_UD_LEN;
    out->phys = phys;
    out->virt = virt;
    out->size = (u32)t;
    out->valid = 1;
    return 0;
}

void jpege_free_out_buffer(struct jpege_chn_ctx *c)
{
    if (c->alloc_kva)
        media_mem_free_(&c->mfile, c->alloc_len, c->alloc_iova, c->alloc_kva, __func__);
    c->alloc_kva = NULL;
    c->alloc_iova = 0;
    c->alloc_len = 0;
}

s32 jpege_check_buffer_size_scope(const struct jpege_chn_attr *attr)
{
    if (attr->buf_mode == JPEGE_BUF_ZERO_COPY)
        return 0;
    u64 min;
    if (jpege_mod_param_with_vf(attr->device_id, attr->vf_id)->viza_buf_mode)
        min = 32768;
    else
        min = (((u64)attr->max_pic_width + 15) & ~15ull) * (((u64)attr->max_pic_height + 15) & ~15ull) * 3 / 2;
    if (attr->buf_size < min) {
        JPEGE_LOG(3, "buffer[%d] not enough!at least %d", (int)attr->buf_size, (int)min);
        return -1;
    }
    if (attr->buf_size > 0x40000000u) {
        JPEGE_LOG(3, "buffer size(%d) err! should <= %d", (int)attr->buf_size, 0x40000000);
        return -1;
    }
    if (attr->buf_size % 64) {
        JPEGE_LOG(3, "buf_size %d not 64 aligned!", (int)attr->buf_size);
        return -1;
    }
    return 0;
}

static u64 raw_size(u32 w, u32 h, u32 fmt)
{
    u64 a = (((u64)w + 15) & ~15ull) * (((u64)h + 15) & ~15ull);
    return fmt == 1 || fmt == 2 ? a * 3 / 2 : a * 2;
}

u32 jpege_check_buffer_size(s32 chn, u32 width, u32 height, u32 pix_fmt)
{
    if (chn < 0 || (u32)chn >= JPEGE_MAX_CHN)
        return JPEGE_ERR_CHN_ID;
    struct jpege_chn_ctx *c = g_jpege_chn_ctx[chn];
    if (!c)
        return JPEGE_ERR_UNEXIST;
    if (jpege_mod_param_with_vf(c->dev_id, c->vf_id)->viza_buf_mode || c->zero_copy)
        return 0;
    u64 need = raw_size(width, height, pix_fmt);
    if (c->attr.buf_size < need) {
        JPEGE_LOG(3,
                  "buffer[%u] not enough, at least %u, pic_width[%u], pic_height[%u] and pixel_format[%u].",
                  c->attr.buf_size, (u32)need, width, height, pix_fmt);
        return JPEGE_ERR_PARAM;
    }
    return 0;
}

// ---------------------------------------------------------------- user data
u32 jpege_insert_user_data(s32 chn, const void __user *data, u32 len)
{
    if (chn < 0 || (u32)chn >= JPEGE_MAX_CHN)
        return JPEGE_ERR_CHN_ID;
    struct jpege_chn_ctx *c = g_jpege_chn_ctx[chn];
    if (!c)
        return JPEGE_ERR_UNEXIST;
    if (!data)
        return JPEGE_ERR_NULL;
    if (len == 0 || len > JPEGE_USERDATA_MAX) {
        JPEGE_LOG(4, "userdata len %d should be less than 1K!", (int)len);
        return JPEGE_ERR_PARAM;
    }
    u32 rec = 64 + ((len + 63) & ~63u);
    if (c->zero_copy || !c->ud_area) {
        JPEGE_LOG(3, "device(%d) chn(%d): no buffer to insert userdata !", (int)c->dev_id, chn % 256);
        return JPEGE_ERR_BUF_FULL;
    }
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    u32 room = valg_free_space(&c->ud_cb);
    spin_unlock_irqrestore(&c->lock, flags);
    if (room < rec) {
        JPEGE_LOG(3, "device(%d) chn(%d): too many userdata packets!", (int)c->dev_id, chn % 256);
        return JPEGE_ERR_BUF_FULL;
    }
    // Each call builds its record in a buffer of its own: concurrent
    // inserts never share a staging area.
    u8 *stage = (u8 *)kzalloc(rec, GFP_KERNEL);
    if (!stage)
        return JPEGE_ERR_NOMEM;
    auto *h = (struct jpege_pack_head *)stage;
    h->len = rec;
    h->pad = rec - 64 - len;
    h->type = JPEGE_PACK_USER;
    h->sw = 1;
    h->chn = (u32)chn;
    if (copy_from_user(stage + 64, data, len)) {
        kfree(stage);
        JPEGE_LOG(3, "device(%d) chn(%d): copy from user failed!", (int)c->dev_id, chn % 256);
        return JPEGE_ERR_PARAM;
    }
    u32 ret = 0;
    spin_lock_irqsave(&c->lock, flags);
    if (g_jpege_chn_ctx[chn] != c || valg_write(&c->ud_cb, stage, rec) != 0) {
        c->ud_cb.wr_head = c->ud_cb.wr_tail;
        ret = JPEGE_ERR_PARAM;
    } else {
        c->ud_cb.wr_tail = c->ud_cb.wr_head;
    }
    spin_unlock_irqrestore(&c->lock, flags);
    kfree(stage);
    if (ret)
        JPEGE_LOG(3, "device(%d) chn(%d): write userdata failed!", (int)c->dev_id, chn % 256);
    return ret;
}

// ---------------------------------------------------------------- room test
u32 jpege_get_jpeg_stream_buf_stat(s32 chn, u32 width, u32 height, u32 pix_fmt, u32 discard_last)
{
    if (chn < 0 || (u32)chn >= JPEGE_MAX_CHN)
        return JPEGE_ERR_CHN_ID;
    struct jpege_chn_ctx *c = g_jpege_chn_ctx[chn];
    if (!c) {
        JPEGE_LOG(3, "jpege device(%d) chn(%d) not exist!", chn / 256, chn % 256);
        return 0;
    }
    if (c->zero_copy)
        return 1;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    struct valg_cb *s = c->strm_cb;
    if (discard_last == 1) {
        JPEGE_LOG(3, "jpege device(%d) chn(%d) discard last frame!", chn / 256, chn % 256);
        // What the last picture (or set) wrote and did not publish begins
        // at wr_tail; what waits before it to be read stays.
        s->wr_head = s->wr_tail;
    }
    if (c->st.buf_strm_cnt >= c->st.max_stream_num) {
        JPEGE_LOG(4, "strm in buffer larger than setting buf_strm_cnt:%u max_stream_num:%u!", c->st.buf_strm_cnt,
                  c->st.max_stream_num);
        c->st.dropped++;
        spin_unlock_irqrestore(&c->lock, flags);
        return 0;
    }
    u64 threshold;
    if (jpege_mod_param_with_vf(c->dev_id, c->vf_id)->viza_buf_mode) {
        threshold = s->buf_len / 2;
    } else {
        u32 w = width && height ? width : c->attr.pic_width;
        u32 h = width && height ? height : c->attr.pic_height;
        JPEGE_LOG(7, "coding_width = %u, coding_width = %u", w, h);
        u32 ud = valg_data_len(&c->ud_cb);
        threshold = raw_size(w, h, pix_fmt) + (ud > JPEGE_APP15_MAX ? JPEGE_APP15_MAX : ud);
        if (threshold < 4096)
            threshold = 4096;
    }
    u64 remain;
    for (int pass = 0; pass < 2; pass++) {
        if (s->rd_tail > s->wr_head) {
            remain = s->rd_tail - s->wr_head > s->reserve ? s->rd_tail - s->wr_head - s->reserve : 0;
            break;
        }
        u64 right = s->buf_len - s->wr_head;
        if (s->rd_tail <= s->reserve) {
            remain = right > s->reserve - s->rd_tail ? right - (s->reserve - s->rd_tail) : 0;
            break;
        }
        u64 left = s->rd_tail - s->reserve;
        JPEGE_LOG(7, "chn_id=%d buf_status=%u remain_space_left=%u remain_space_right=%u threshold=%u", chn, 0u,
                  (u32)left, (u32)right, (u32)threshold);
        if (right >= threshold) {
            remain = right;
            break;
        }
        if (s->rd_tail == s->wr_head && pass == 0) {
            s->rd_head = s->rd_tail = s->wr_tail = s->wr_head = 0;
            JPEGE_LOG(6, "cycle buffer is empty and has been reset.");
            continue;
        }
        if (left < threshold) {
            remain = 0;
            break;
        }
        // The right part becomes an empty pack; writing restarts at 0.
        if (right >= 64) {
            struct jpege_pack_head e = {};
            e.len = (u32)right;
            e.type = JPEGE_PACK_EMPTY;
            e.sw = 1;
            e.chn = (u32)chn;
            if (right % 64)
                JPEGE_LOG(3, "empty pack size not aligned ");
            JPEGE_LOG(7, "write empty pack, len = %u ", (u32)right);
            valg_copy_in(s, s->wr_head, &e, sizeof(e));
        }
        s->wr_head = 0;
        s->wr_tail = 0;
        remain = left;
        break;
    }
    spin_unlock_irqrestore(&c->lock, flags);
    JPEGE_LOG(7, "remain_space=%u.", (u32)remain);
    if (remain >= threshold)
        return 1;
    JPEGE_LOG(4, "no buf for encoding! remain_space=%u threshold=%u", (u32)remain, (u32)threshold);
    return 0;
}

// ---------------------------------------------------------------- fetch and release
void jpege_latency_update(struct jpege_chn_ctx *c, u64 send_time)
{
    u64 now = jpege_now_us();
    if (now < send_time || now - send_time > 3000000000ull)
        return;
    u64 v = now - send_time;
    struct jpege_latency *l = &c->lat;
    if (l->cnt >= 3000)
        memset(l, 0, sizeof(*l));
    l->cnt++;
    if (l->cnt == 1) {
        l->max = l->min = l->avg = l->sum = v;
        return;
    }
    if (v > l->max)
        l->max = v;
    if (v < l->min)
        l->min = v;
    l->sum += v;
    l->avg = l->sum / l->cnt;
}

static u64 ring_phys(const struct jpege_chn_ctx *c, u32 pos) { return c->strm_cb->phys_base + pos; }
static u64 ring_virt(const struct jpege_chn_ctx *c, u32 pos) { return c->strm_cb->virt_base + pos; }

// Skips empty packs at rd_head; false when one reaches past wr_tail.
static bool skip_empty(struct jpege_chn_ctx *c)
{
    struct valg_cb *s = c->strm_cb;
    while (valg_data_len(s) >= 64) {
        struct jpege_pack_head h;
        valg_copy_out(s, s->rd_head, &h, sizeof(h));
        if (h.type != JPEGE_PACK_EMPTY)
            return true;
        if (h.len == 0 || h.len > valg_data_len(s)) {
            JPEGE_LOG(3, "skip empty pack wrongly!");
            return false;
        }
        s->rd_head = valg_advance(s, s->rd_head, h.len);
    }
    return true;
}

static u32 pack_type(const struct jpege_pack_head *h)
{
    return h->type == JPEGE_PACK_USER || h->type == JPEGE_PACK_HEADER ? h->type : JPEGE_DATA_CODED;
}

// The coded length and pad an interrupt end wrote into a head.
static void head_coded(const struct jpege_pack_head *h, u32 *len, u32 *pad)
{
    memcpy(len, h->rsv, 4);
    memcpy(pad, h->rsv + 4, 4);
}

u32 jpege_get_bit_stream(s32 chn, struct venc_stream_pack *pack, u64 *pic_ref, struct jpege_zc_buf *out)
{
    u32 err;
    struct jpege_chn_ctx *c = jpege_chn_get(chn, &err);
    if (!c)
        return err;
    if (!pack || !pic_ref)
        return JPEGE_ERR_NULL;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    u32 ret = 0;
    memset(pack, 0, sizeof(*pack));
    struct jpege_pack_head h;
    if (c->zero_copy) {
        if (!c->zc_virt || c->st.buf_strm_cnt == 0) {
            ret = JPEGE_ERR_BUF;
            goto out;
        }
        h = c->pack.head;
        u32 hlen = h.len - h.pad;
        u8 *dst = (u8 *)(uintptr_t)c->zc_virt;
        memcpy(dst + h.pad, c->pack.data, hlen);
        if (h.pad) {
            // SOI, then a comment segment over the gap that swallows the
            // header's own SOI.
            dst[0] = 0xFF;
            dst[1] = 0xD8;
            dst[2] = 0xFF;
            dst[3] = 0xFE;
            dst[4] = (u8)((h.pad - 2) >> 8);
            dst[5] = (u8)(h.pad - 2);
            memset(dst + 6, 0, h.pad - 4);
        }
        pack->phys = c->zc_phys;
        pack->virt = c->zc_phys;
        pack->len = c->coded_len - c->coded_pad + h.len;
        pack->pts = h.pts;
        pack->frame_end = 1;
        pack->data_type = JPEGE_DATA_PIC;
        pack->pack_info_num = 1;
        pack->info_type = JPEGE_DATA_PIC;
        pack->info_len = hlen;
        *pic_ref = h.pic_ref;
        if (out) {
            out->size = c->zc_size;
            out->phys = c->zc_phys;
            out->virt = c->zc_virt;
        }
        c->sinfo.bytes += pack->len;
        c->zc_virt = 0;
        c->zc_phys = 0;
        c->zc_size = 0;
    } else {
        struct valg_cb *s = c->strm_cb;
        if (!skip_empty(c) || valg_data_len(s) < 64) {
            ret = JPEGE_ERR_BUF;
            goto out;
        }
        u32 start = s->rd_head;
        valg_copy_out(s, start, &h, sizeof(h));
        u32 coded = 0, cpad = 0;
        head_coded(&h, &coded, &cpad);
        if (h.len < 64 || h.len % 64 || (u64)h.len + coded > valg_data_len(s) || h.type != JPEGE_PACK_HEADER) {
            JPEGE_LOG(3, "read bit stream error!");
            ret = JPEGE_ERR_BUF;
            goto out;
        }
        u32 total = h.len + coded;
        s->rd_head = valg_advance(s, start, total);
        pack->phys = ring_phys(c, start);
        pack->virt = ring_virt(c, start);
        pack->len = h.len + coded - cpad;
        pack->pts = h.pts;
        pack->frame_end = 1;
        pack->data_type = pack_type(&h);
        if (c->seq && h.queue_idx == 3)
            pack->data_type = pack->data_type == JPEGE_DATA_PIC ? JPEGE_DATA_DCF_HEAD : JPEGE_DATA_DCF;
        pack->offset = h.pad + 64;
        pack->pack_info_num = 1;
        pack->info_type = JPEGE_DATA_PIC;
        pack->info_len = h.len - 64 - h.pad;
        *pic_ref = h.pic_ref;
        c->first_pack = 1;
        c->sinfo.bytes += pack->len - pack->offset;
    }
    jpege_latency_update(c, h.send_time);
out:
    spin_unlock_irqrestore(&c->lock, flags);
    return ret;
}

u32 jpege_put_bit_stream(s32 chn, const struct venc_stream_pack *pack)
{
    u32 err;
    struct jpege_chn_ctx *c = jpege_chn_get(chn, &err);
    if (!c)
        return err;
    if (!pack)
        return JPEGE_ERR_NULL;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    u32 ret = 0;
    u32 freed = (pack->len + 63) & ~63u;
    if (!c->zero_copy) {
        struct valg_cb *s = c->strm_cb;
        // An empty pack at rd_tail goes first.
        struct jpege_pack_head h;
        u32 between = s->rd_head >= s->rd_tail ? s->rd_head - s->rd_tail : s->buf_len - s->rd_tail + s->rd_head;
        if (between >= 64) {
            valg_copy_out(s, s->rd_tail, &h, sizeof(h));
            if (h.type == JPEGE_PACK_EMPTY) {
                if (h.len % 4 || h.len > between) {
                    if (h.len % 4)
                        VALG_LOG(3, "%s err! len must be multiples of word(32-bit)!", "valg_cb_update_rp");
                    JPEGE_LOG(3, "empty pack in stream buffer released wrongly!");
                    ret = JPEGE_ERR_PARAM;
                    goto out;
                }
                s->rd_tail = valg_advance(s, s->rd_tail, h.len);
                between -= h.len;
            }
        }
        if (pack->virt != ring_virt(c, s->rd_tail)) {
            JPEGE_LOG(3, "stream buffer addr is incorrect!");
            ret = JPEGE_ERR_PARAM;
            goto out;
        }
        if (pack->data_type == JPEGE_DATA_DCF)
            freed = JPEGE_DCF_AREA - c->last_dcf_head_len;
        if (pack->data_type == JPEGE_DATA_DCF_HEAD) {
            // A thumbnail's record may span the whole area kept for it:
            // its own head says how far.
            struct jpege_pack_head t;
            valg_copy_out(s, s->rd_tail, &t, sizeof(t));
            u32 coded = 0, cpad = 0;
            head_coded(&t, &coded, &cpad);
            u64 ext = (u64)t.len + coded;
            if (t.type == JPEGE_PACK_HEADER && ext > freed)
                freed = ext > between ? between + 1 : (u32)ext;  // past rd_head: refused below
        }
        if (freed > between) {
            JPEGE_LOG(3, "stream buffer released wrongly!");
            c->last_dcf_head_len = 0;
            ret = JPEGE_ERR_PARAM;
            goto out;
        }
        s->rd_tail = valg_advance(s, s->rd_tail, freed);
    }
    c->last_dcf_head_len = pack->data_type == JPEGE_DATA_DCF_HEAD ? freed : 0;
    // An error pack (no bytes) stands for a picture that was never counted
    // as a stream in the buffer.
    if (pack->frame_end && pack->len != 0 && c->st.buf_strm_cnt > 0)
        c->st.buf_strm_cnt--;
out:
    spin_unlock_irqrestore(&c->lock, flags);
    return ret;
}

u32 jpege_set_err_pack(s32 chn, struct venc_stream_pack *pack, u64 *pic_ref, struct jpege_zc_buf *out)
{
    u32 err;
    struct jpege_chn_ctx *c = jpege_chn_get(chn, &err);
    if (!c)
        return err;
    if (!pack || !pic_ref)
        return JPEGE_ERR_NULL;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    u32 ret = 0;
    memset(pack, 0, sizeof(*pack));
    if (c->zero_copy) {
        *pic_ref = c->pack.head.pic_ref;
        if (out) {
            out->size = c->zc_size;
            out->phys = c->zc_phys;
            out->virt = c->zc_virt;
        }
    } else {
        struct valg_cb *s = c->strm_cb;
        if (!skip_empty(c)) {
            ret = JPEGE_ERR_BUF;
            goto out;
        }
        struct jpege_pack_head h;
        valg_copy_out(s, s->rd_head, &h, sizeof(h));
        pack->phys = ring_phys(c, s->rd_head);
        pack->virt = ring_virt(c, s->rd_head);
        *pic_ref = h.pic_ref;
    }
    pack->len = 0;
    pack->frame_end = 1;
    pack->offset = 0;
out:
    spin_unlock_irqrestore(&c->lock, flags);
    return ret;
}

u32 jpege_get_stream_info(s32 chn, struct jpege_stream_info *info)
{
    u32 err;
    struct jpege_chn_ctx *c = jpege_chn_get(chn, &err);
    if (!c)
        return err;
    if (!info)
        return JPEGE_ERR_NULL;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    c->sinfo.unique_id = c->frame_uid;
    *info = c->sinfo;
    c->sinfo.bytes = 0;
    spin_unlock_irqrestore(&c->lock, flags);
    return 0;
}

u32 jpege_get_stream_advance_info(s32 chn, void *info)
{
    if (chn < 0 || (u32)chn >= JPEGE_MAX_CHN)
        return JPEGE_ERR_CHN_ID;
    if (!info)
        return JPEGE_ERR_NULL;
    return g_jpege_chn_ctx[chn] ? 0 : JPEGE_ERR_UNEXIST;
}

// ---------------------------------------------------------------- multi-picture sets
u32 jpege_check_rollback_stream_buffer(const struct jpege_chn_ctx *c)
{
    if (c->seq == 0)
        return c->dcf ? c->queue_idx != 3 : c->queue_idx != 0;
    if (c->seq == 1)
        return c->queue_idx != 0;
    JPEGE_LOG(3, "jpeg_enc_seq:%d wrongly!", (int)c->seq);
    return 0;
}

s32 jpege_proc_stream_buf_for_mpf(s32 chn)
{
    if (chn < 0 || (u32)chn >= JPEGE_MAX_CHN)
        return -1;
    struct jpege_chn_ctx *c = g_jpege_chn_ctx[chn];
    if (!c)
        return -1;
    if (c->zero_copy)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    s32 ret = 0;
    // The interrupt ends took the sizes of the set's pictures, moved the
    // write position past the main picture after a thumbnail and patched
    // the MP entries when the set completed; the read position never
    // moves here (pictures of earlier sets may still wait before it).
    // Only the queue index is checked.
    if (c->queue_idx > 3) {
        JPEGE_LOG(3, "jpeg_queue_idx:%u invalid ", c->queue_idx);
        ret = -1;
    }
    spin_unlock_irqrestore(&c->lock, flags);
    return ret;
}

static void put32be(u8 *d, u32 v)
{
    d[0] = (u8)(v >> 24);
    d[1] = (u8)(v >> 16);
    d[2] = (u8)(v >> 8);
    d[3] = (u8)v;
}

void jpege_deal_mpf_stream(struct jpege_chn_ctx *c, u32 start)
{
    // `start` is the main picture's own record; the set's file is the DCF
    // part (the area kept for it in a sequence, else the thumbnail), the
    // main picture, then the MPF pictures.
    u8 blk[48];
    u32 n = c->mpf_cnt >= 2 ? 3 : 2;
    memcpy(blk, g_mp_extension_mp_first_mp_entry, 16);
    memcpy(blk + 16, g_mp_extension_mp_next_mp_entry, 16);
    memcpy(blk + 32, g_mp_extension_mp_next_mp_entry, 16);
    put32be(blk + 4, c->main_size + c->dcf_size);
    if (n == 3) {
        blk[14] = 0;
        blk[15] = 3;
    }
    // Offsets count from the MP header inside the main picture.
    u32 off2 = c->main_size - c->mpf_base - 8;
    put32be(blk + 16 + 4, c->mpf0_size);
    put32be(blk + 16 + 8, off2);
    put32be(blk + 32 + 4, c->mpf1_size);
    put32be(blk + 32 + 8, off2 + c->mpf0_size);
    struct jpege_pack_head h;
    valg_copy_out(c->strm_cb, start, &h, sizeof(h));
    u32 at = 64 + h.pad + c->mpf_base + 82;
    valg_copy_in(c->strm_cb, valg_advance(c->strm_cb, start, at), blk, 16 * n);
}
