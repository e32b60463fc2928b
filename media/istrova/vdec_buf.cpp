// The decoded-frame lists and the picture sizes of a decoder channel.
#include <linux/slab.h>
#include <linux/string.h>

#include "vdec_buf.h"

// A node is one allocation: a pointer to its payload, the queue link, the
// payload. The link sits just in front of the payload, so a payload
// converts to its link without a search.
struct vdec_buf_node {
    struct vdec_frame_node *payload;
    struct list_head link;
    struct vdec_frame_node data;
};

static struct vdec_buf_node *node_of(struct vdec_frame_node *p)
{
    return (struct vdec_buf_node *)((u8 *)p - offsetof(struct vdec_buf_node, data));
}

// A set never initialised (a channel record still zero) holds nothing.
static bool inited(const struct vdec_buf_set *s) { return s && s->head[0].next; }

void vdec_buf_init(struct vdec_buf_set *s, u32 payload_size)
{
    memset(s, 0, sizeof(*s));
    s->payload_size = payload_size;
    for (u32 q = 0; q < VDEC_Q_NUM; q++)
        INIT_LIST_HEAD(&s->head[q]);
}

struct vdec_frame_node *vdec_buf_alloc_free_node(struct vdec_buf_set *s)
{
    if (!inited(s) || s->payload_size > sizeof(struct vdec_frame_node))
        return NULL;
    struct vdec_buf_node *n = (struct vdec_buf_node *)kzalloc(sizeof(*n), GFP_KERNEL);
    if (!n)
        return NULL;
    n->payload = &n->data;
    list_add_tail(&n->link, &s->head[VDEC_Q_FREE]);
    s->count[VDEC_Q_FREE]++;
    s->total++;
    return &n->data;
}

void vdec_buf_release(struct vdec_buf_set *s)
{
    static const enum vdec_buf_queue order[] = {VDEC_Q_FREE, VDEC_Q_BUSY, VDEC_Q_VFMW,
                                                VDEC_Q_USER, VDEC_Q_VGS,  VDEC_Q_VGS_WORKING};
    if (!inited(s))
        return;
    for (enum vdec_buf_queue q : order) {
        while (!list_empty(&s->head[q])) {
            struct vdec_buf_node *n = list_first_entry(&s->head[q], struct vdec_buf_node, link);
            list_del(&n->link);
            kfree(n);
        }
        s->count[q] = 0;
    }
    s->total = 0;
}

void vdec_buf_put(struct vdec_buf_set *s, enum vdec_buf_queue q, struct vdec_frame_node *p)
{
    if (!inited(s) || !p || q == VDEC_Q_USER || q >= VDEC_Q_NUM)
        return;
    list_add_tail(&node_of(p)->link, &s->head[q]);
    s->count[q]++;
}

void vdec_buf_put_head(struct vdec_buf_set *s, enum vdec_buf_queue q, struct vdec_frame_node *p)
{
    if (!inited(s) || !p || q == VDEC_Q_USER || q >= VDEC_Q_NUM)
        return;
    list_add(&node_of(p)->link, &s->head[q]);
    s->count[q]++;
}

struct vdec_frame_node *vdec_buf_query(struct vdec_buf_set *s, enum vdec_buf_queue q)
{
    if (!inited(s) || q >= VDEC_Q_NUM || list_empty(&s->head[q]))
        return NULL;
    return list_first_entry(&s->head[q], struct vdec_buf_node, link)->payload;
}

struct vdec_frame_node *vdec_buf_get(struct vdec_buf_set *s, enum vdec_buf_queue q)
{
    struct vdec_frame_node *p = vdec_buf_query(s, q);
    if (p) {
        list_del_init(&node_of(p)->link);
        s->count[q]--;
    }
    return p;
}

struct vdec_frame_node *vdec_buf_find(struct vdec_buf_set *s, enum vdec_buf_queue q, u64 addr, bool take)
{
    if (!inited(s) || q >= VDEC_Q_NUM)
        return NULL;
    struct vdec_buf_node *n;
    list_for_each_entry(n, &s->head[q], link) {
        const struct vdec_blk_ref *b = &n->data.vb.pic;
        if (addr >= b->phys && addr - b->phys < b->size) {
            if (take) {
                list_del_init(&n->link);
                s->count[q]--;
            }
            return n->payload;
        }
    }
    return NULL;
}

void vdec_buf_unlink(struct vdec_buf_set *s, enum vdec_buf_queue q, struct vdec_frame_node *p)
{
    if (!s || !p || q >= VDEC_Q_NUM || !s->count[q])
        return;
    list_del_init(&node_of(p)->link);
    s->count[q]--;
}

void vdec_buf_clean_up(struct vdec_buf_set *s)
{
    static const enum vdec_buf_queue from[] = {VDEC_Q_BUSY, VDEC_Q_USER};
    for (enum vdec_buf_queue q : from) {
        struct vdec_frame_node *p;
        while ((p = vdec_buf_get(s, q)) != NULL) {
            list_add_tail(&node_of(p)->link, &s->head[VDEC_Q_FREE]);
            s->count[VDEC_Q_FREE]++;
        }
    }
}

// ---------------------------------------------------------------- picture sizes
static u64 align64(u64 x, u64 n) { return (x + n - 1) / n * n; }

void vdec_update_frame_size(struct vdec_frame_size *f, u64 max_pic_size)
{
    f->pic_size = 0;
    f->pmv_size = 0;
    u64 w = f->width, h = f->height;
    if (w > 100000 || h > 100000)
        return;
    u64 pic = 0, pmv = 0;
    switch (f->type) {
    case 96: {  // H.264
        u64 W = align64(align64(w, 16), 64), H = align64(h, 16);
        u64 K = align64(4 * ((align64(w, 16) + 63) / 64), 128);
        pic = (W * H / 512) * 768 + K * H / 4;
        pmv = align64(((w + 15) / 16) * ((h + 15) / 16) * 64, 128);
        break;
    }
    case 265: {  // H.265
        u64 W = align64(w, 64), H = align64(h, 64);
        if (f->bit_flag == 0)
            pic = (W * H / 512) * 768 + align64(W / 16, 128) * H / 4;
        else if (f->bit_flag == 1)
            pic = (f->format == 18 || f->format == 19) ? W * H * 3 : 2 * W * H + align64(W / 16, 128) * H / 4;
        pmv = (((w + 63) / 16) / 4 * 4) * (((h + 63) / 16) / 4 * 4) * 16;
        break;
    }
    case 26: {  // JPEG, by output format
        u64 W = align64(w, 64), H = align64(h, 16);
        switch (f->format) {
        case 0: pic = W * H; break;
        case 1: case 2: pic = W * H * 3 / 2; break;
        case 3: case 4: case 1000: case 1001: pic = W * H * 2; break;
        case 5: case 6: pic = W * H * 3; break;
        case 12: case 13: pic = align64(3 * w, 16) * H; break;
        case 14: case 15: pic = align64(4 * w, 16) * H; break;
        default: pic = 0; break;
        }
        break;
    }
    default:
        return;
    }
    if (max_pic_size && pic > max_pic_size)
        return;
    f->pic_size = pic;
    f->pmv_size = pmv;
}
