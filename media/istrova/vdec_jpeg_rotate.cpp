// JPEG rotation: the before-rotate buffer of a turned picture, its sizes
// and the geometry of the frame handed out, and the lists of the buffers
// the application holds.
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "vdec_jpeg_internal.h"

// ---------------------------------------------------------------- rotation geometry
u32 jpegd_get_image_before_orientation_size(u32 w, u32 h, u32 f, u32 o)
{
    // Width and height are those of the picture after the turn, so a transposing orientation lays
    // the buffer out with the sides exchanged. For 100 x 50 and orientation 6 this gives 64 * 112
    // = 7168 bytes, against 128 * 64 = 8192 without the exchange. The product is taken in 64 bits
    // so that the clamp at the end sees the real value.
    u64 base = transposing(o) ? (u64)align_up(h, 64) * align_up(w, 16) : (u64)align_up(w, 64) * align_up(h, 16);
    u64 s;
    // The factor is the total of all planes relative to the luma plane. A base of 7168 becomes
    // 14336 for format 3, 21504 for format 5 and 10752 for a format that falls to the default.
    switch (f) {
    case 0: s = base; break;
    case 3: case 4: case 1000: case 1001: s = base * 2; break;
    case 5: case 6: s = base * 3; break;
    default: s = base * 3 / 2; break;
    }
    // Too large a size is clamped instead of truncated: a wrapped value could look like a small,
    // valid request and yield a buffer the picture overruns.
    return s > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)s;
}
EXPORT_SYMBOL(jpegd_get_image_before_orientation_size);

// Only fills in the record and allocates nothing. For orientations outside 2 to 8 the
// before-rotate width, height and strides are left as they were, while the after-rotate fields are
// still set.
static void jepgd_config_rotate_size(struct vdec_chn *c, u32 o, struct vdec_out_buf *ob,
                                     const struct vdec_out_pic_info *out, u32 size)
{
    u32 w = out->width, h = out->height;
    // The caller's width and height describe the turned picture, so the picture before the turn
    // has them exchanged. An output of 100 x 50 gives a before-rotate picture of 50 x 100 with
    // strides 64 and 112.
    if (transposing(o)) {
        ob->before_rotate_height = w;
        ob->before_rotate_width = h;
        ob->before_rotate_height_stride = align_up(w, 16);
        ob->before_rotate_width_stride = align_up(h, 64);
    } else if (rotating(o)) {
        ob->before_rotate_height = h;
        ob->before_rotate_width = w;
        ob->before_rotate_height_stride = align_up(h, 16);
        ob->before_rotate_width_stride = align_up(w, 64);
    }
    // The record's plain size and strides repeat the after-rotate ones, because the buffer at
    // buffer_addr receives the turned picture.
    ob->width = w;
    ob->height = h;
    ob->width_stride = align_up(w, 64);
    ob->height_stride = align_up(h, 16);
    ob->buffer_size = out->buffer_size;
    ob->buffer_addr = out->buffer_addr;
    // This is the size the buffer is later freed with, so it has to be the allocated one. It is 0
    // when there is no turn.
    ob->before_rotate_size = size;
    ob->after_rotate_height = h;
    ob->after_rotate_width = w;
    ob->after_rotate_height_stride = align_up(h, 16);
    ob->after_rotate_width_stride = align_up(w, 64);
    JPEG_LOG(6, c,
             "orientation:%d, before rotate : width=%d, height=%d, width_stride=%d,height_stride=%d, size=%d. after "
             "rotate : width=%d, height=%d, width_stride=%d, height_stride=%d,size=%d,addr=0x%pK",
             (int)o, (int)ob->before_rotate_width, (int)ob->before_rotate_height,
             (int)ob->before_rotate_width_stride, (int)ob->before_rotate_height_stride, (int)size, (int)w, (int)h,
             (int)ob->width_stride, (int)ob->height_stride, (int)out->buffer_size,
             (void *)(uintptr_t)out->buffer_addr);
}

int jpegd_config_rotate_data(struct vdec_chn *c, u32 o, struct vdec_out_buf *ob, const struct vdec_out_pic_info *out)
{
    // Buffers of dropped frames are freed first, so their memory is back before this picture asks
    // for its own.
    if (c && g_jchn)
        rot_free_drain(c, &g_jchn[c->chn_id]);
    ob->orientation = o;
    u32 size = 0;
    // Cleared on every path: a zero address is how release, defer and put_using recognise a record
    // without a buffer, also after a failed allocation.
    ob->before_rotate_phy_addr = 0;
    ob->before_rotate_vir_addr = 0;
    if (rotating(o)) {
        size = jpegd_get_image_before_orientation_size(out->width, out->height, out->pixel_format, o);
        u64 iova = 0;
        void *kva = NULL;
        // A size of 0, from a picture with an empty side, is reported as lack of memory too,
        // without calling the allocator.
        if (size == 0 || media_mem_malloc_(&c->mem_file, "vdec", "before_rotate", size, 1, &iova, &kva,
                                           c->mem_dev_id, "jpegd_config_before_rotate_addr") != 0 || !kva) {
            JPEG_LOG(3, c, "Error 0x%x: not enough buffer when alloc before rotate buffer!", VDEC_ERR_NOMEM);
            return (int)VDEC_ERR_NOMEM;
        }
        // From here the record owns the buffer, until it is released, queued by
        // defer_rotate_buffer or listed as held by the application.
        ob->before_rotate_phy_addr = iova;
        ob->before_rotate_vir_addr = (u64)(uintptr_t)kva;
        JPEG_LOG(6, c,
                 "alloc before rotate addr success, before_rotate_phy_addr = 0x%pK, before_rotate_vir_addr = 0x%pK, "
                 "before rotate size = %d",
                 (void *)(uintptr_t)iova, kva, (int)size);
    }
    jepgd_config_rotate_size(c, o, ob, out, size);
    return 0;
}

void jpegd_rotate_buffer_release(struct vdec_chn *c, struct vdec_out_buf *ob)
{
    if (!c || !ob) {
        VDEC_LOG(3, "vdec context point or out buffer point is null");
        return;
    }
    // All three conditions describe a record that owns a buffer. Clearing the addresses after the
    // free turns a second call on the same record into a no-op.
    if (rotating(ob->orientation) && ob->before_rotate_phy_addr && ob->before_rotate_vir_addr) {
        media_mem_free_(&c->mem_file, ob->before_rotate_size, ob->before_rotate_phy_addr,
                        (void *)(uintptr_t)ob->before_rotate_vir_addr, "jpegd_rotate_buffer_release");
        ob->before_rotate_phy_addr = ob->before_rotate_vir_addr = 0;
    }
}

void jpegd_rotate_buffer_list_init(struct jpegd_chn *j)
{
    // The nodes are part of the channel's record, so nothing is allocated later. From here on a
    // node sits on exactly one of the two lists, and the using list can never exceed
    // JPEG_ROTATE_NODES entries.
    spin_lock_init(&j->rotate_lock);
    INIT_LIST_HEAD(&j->rotate_free_list);
    INIT_LIST_HEAD(&j->rotate_using_list);
    for (u32 i = 0; i < JPEG_ROTATE_NODES; i++)
        list_add_tail(&j->rotate_nodes[i].link, &j->rotate_free_list);
}

int jpegd_rotate_buffer_put_using(struct vdec_chn *c, const struct vdec_out_buf *ob)
{
    if (!c || !ob || !g_jchn) {
        VDEC_LOG(3, "vdec context point or image info point is null");
        return -1;
    }
    // A picture without a before-rotate buffer needs no node, so this counts as success even when
    // all nodes are in use.
    if (!rotating(ob->orientation) || !ob->before_rotate_phy_addr)
        return 0;
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    unsigned long flags;
    spin_lock_irqsave(&j->rotate_lock, flags);
    // With no node left nothing has been changed yet, and the buffer still belongs to the caller's
    // record.
    if (list_empty(&j->rotate_free_list)) {
        spin_unlock_irqrestore(&j->rotate_lock, flags);
        JPEG_LOG(3, c, "get empty using node fail");
        return -1;
    }
    struct rotate_node *n = list_first_entry(&j->rotate_free_list, struct rotate_node, link);
    list_del(&n->link);
    // The node takes a full copy, since the application later names the buffer by its physical
    // address alone. The caller's record is const and keeps its addresses, so the caller must not
    // release the buffer through it after a 0.
    n->phys = ob->before_rotate_phy_addr;
    n->kva = ob->before_rotate_vir_addr;
    n->size = ob->before_rotate_size;
    list_add_tail(&n->link, &j->rotate_using_list);
    spin_unlock_irqrestore(&j->rotate_lock, flags);
    return 0;
}

int jpegd_rotate_buffer_free_inner(struct vdec_chn *c, u64 phys)
{
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    rot_free_drain(c, j);
    struct rotate_node *found = NULL, *n;
    u64 kva = 0;
    u32 size = 0;
    unsigned long flags;
    spin_lock_irqsave(&j->rotate_lock, flags);
    // The node is unlinked only after the loop has ended, which is why the plain, not
    // deletion-proof, iteration is enough.
    list_for_each_entry(n, &j->rotate_using_list, link) {
        if (n->phys == phys) {
            found = n;
            break;
        }
    }
    // Mapping and size are copied while the lock is held: once the node is back on the free list,
    // a concurrent put_using may overwrite it. Moving the node also means that a second free of
    // the same address finds nothing and returns -1.
    if (found) {
        kva = found->kva;
        size = found->size;
        list_del(&found->link);
        list_add_tail(&found->link, &j->rotate_free_list);
    }
    spin_unlock_irqrestore(&j->rotate_lock, flags);
    if (!found) {
        JPEG_LOG(3, c, "rotate buffer info not match");
        return -1;
    }
    media_mem_free_(&c->mem_file, size, phys, (void *)(uintptr_t)kva, "jpegd_rotate_buffer_put_free");
    return 0;
}

// Every buffer the application still holds goes (destroy).
void jpegd_rotate_buffer_release_all(struct vdec_chn *c)
{
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    // One node is taken per round and the lock is dropped around the free. The list is looked at
    // afresh each time, so no list pointer is kept across the unlocked part.
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&j->rotate_lock, flags);
        if (list_empty(&j->rotate_using_list)) {
            spin_unlock_irqrestore(&j->rotate_lock, flags);
            return;
        }
        struct rotate_node *n = list_first_entry(&j->rotate_using_list, struct rotate_node, link);
        u64 phys = n->phys, kva = n->kva;
        u32 size = n->size;
        list_del(&n->link);
        list_add_tail(&n->link, &j->rotate_free_list);
        spin_unlock_irqrestore(&j->rotate_lock, flags);
        media_mem_free_(&c->mem_file, size, phys, (void *)(uintptr_t)kva, "jpegd_rotate_buffer_release_all");
    }
}

// The picture size handed to the application (precision mode m).
static void jpegd_get_w_h_for_user(u32 w, u32 h, u32 m, u32 f, u32 o, u32 *uw, u32 *uh)
{
    auto down = [](u32 x) { return x & ~1u; };
    auto up = [](u32 x) { return (x + 1) & ~1u; };
    *uw = w;
    *uh = h;
    // Modes above 2 hand out the exact size. Below that, mode 1 rounds up to even and modes 0 and
    // 2 round down: 101 x 75 in format 1 becomes 102 x 76 or 100 x 74. Formats not tested here
    // keep the exact size in every mode.
    if (m > 2)
        return;
    if (f == 1 || f == 2) {
        *uw = m == 1 ? up(w) : down(w);
        *uh = m == 1 ? up(h) : down(h);
    } else if (f == 3 || f == 4 || f == 1000 || f == 1001) {
        // 4:2:2 halves the width, 4:4:0 the height; a transposing
        // orientation exchanges which of the two is halved.
        bool halve_w = (f == 3 || f == 4) != transposing(o);
        // Mode 2 makes both sides even, the other modes only the halved one. In format 3 and mode
        // 0, 101 x 75 becomes 100 x 75 without a transposition, but 101 x 74 with orientation 6.
        if (m == 2) {
            *uw = down(w);
            *uh = down(h);
        } else if (halve_w) {
            *uw = m == 1 ? up(w) : down(w);
        } else {
            *uh = m == 1 ? up(h) : down(h);
        }
    }
    VDEC_LOG(6, "w:%d h:%d transfer to user w:%d, h:%d", (int)w, (int)h, (int)*uw, (int)*uh);
}

// The descriptor's sizes and strides, and the rotation geometry of the
// frame's out-buffer record.
void jpegd_set_rotate_w_h(struct vdec_frame_node *n, u32 w, u32 h, u32 m)
{
    u8 *pi = n->pic_info;
    struct vdec_out_buf *ob = &n->out_buf;
    u32 f = ob->pixel_format, o = ob->orientation;
    u32 W, H;
    jpegd_get_w_h_for_user(w, h, m, f, o, &W, &H);
    auto down = [](u32 x) { return x & ~1u; };
    auto up = [](u32 x) { return (x + 1) & ~1u; };
    // Here w and h are the sides before the turn. The strides come from them and not from the
    // rounded user size, so they describe the memory layout whatever the precision mode.
    ob->before_rotate_width_stride = align_up(w, 64);
    ob->before_rotate_height_stride = align_up(h, 16);
    bool c422 = f == 3 || f == 4, c440 = f == 1000 || f == 1001;
    // Transposed 4:2:2 and 4:4:0 pictures need rounding of their own: both sides become even, and
    // in mode 0 the subsampled side goes up and the other down. Format 3, orientation 6 and 101 x
    // 75 give 102 x 74 before the turn, which is handed out as 74 x 102.
    if ((!c422 && !c440) || !transposing(o)) {
        ob->before_rotate_width = W;
        ob->before_rotate_height = H;
    } else if (c422) {
        ob->before_rotate_width = m <= 1 ? up(w) : down(w);
        ob->before_rotate_height = m == 1 ? up(h) : down(h);
    } else {
        ob->before_rotate_height = m <= 1 ? up(h) : down(h);
        ob->before_rotate_width = m == 1 ? up(w) : down(w);
    }
    if (transposing(o)) {
        ob->after_rotate_width = ob->before_rotate_height;
        ob->after_rotate_height = ob->before_rotate_width;
        vdec_put32(pi, PI_WIDTH, ob->after_rotate_width);
        vdec_put32(pi, PI_HEIGHT, ob->after_rotate_height);
    } else {
        ob->after_rotate_width = ob->before_rotate_width;
        ob->after_rotate_height = ob->before_rotate_height;
        vdec_put32(pi, PI_WIDTH, W);
        vdec_put32(pi, PI_HEIGHT, H);
    }
    // For these formats a chroma line takes twice the bytes of a luma line, so a luma stride of
    // 128 comes with a chroma stride of 256.
    u32 k = fmt_in(f, {5, 6, 1000, 1001}) ? 2 : 1;
    // X and Y are the sides after the turn. For 101 x 75 with orientation 6 they are 75 and 101,
    // giving a width stride of 128 and a height stride of 112.
    u32 X = transposing(o) ? h : w, Y = transposing(o) ? w : h;
    ob->after_rotate_width_stride = align_up(X, 64);
    ob->after_rotate_height_stride = align_up(Y, 16);
    vdec_put32(pi, PI_W_STRIDE, align_up(X, 64));
    vdec_put32(pi, PI_W_STRIDE2, align_up(X, 64));
    vdec_put32(pi, PI_W_STRIDE3, align_up(X, 64));
    vdec_put32(pi, PI_C_STRIDE, align_up(X, 64) * k);
    vdec_put32(pi, PI_H_STRIDE, align_up(Y, 16));
    VDEC_LOG(6,
             "before rotate, width=%d, height=%d, after rotate, width=%d, height=%d,     real width=%d, height=%d, "
             "rotata dir=%d",
             (int)ob->before_rotate_width, (int)ob->before_rotate_height, (int)ob->after_rotate_width,
             (int)ob->after_rotate_height, (int)w, (int)h, (int)o);
}

// Frees the before-rotate buffers of dropped frames; the process's context.
void rot_free_drain(struct vdec_chn *c, struct jpegd_chn *j)
{
    for (;;) {
        struct jpeg_rot_free f;
        unsigned long flags;
        spin_lock_irqsave(&j->lock, flags);
        if (!j->rot_free_count) {
            spin_unlock_irqrestore(&j->lock, flags);
            return;
        }
        // The entry is copied out and its slot given up under the lock, and the free runs after
        // the unlock, because completions take the same lock in interrupt context. The newest
        // entry goes first; the entries do not depend on each other.
        f = j->rot_free[--j->rot_free_count];
        spin_unlock_irqrestore(&j->lock, flags);
        media_mem_free_(&c->mem_file, f.size, f.phys, (void *)(uintptr_t)f.kva, "jpegd_rotate_buffer_release");
    }
}

// A turned picture whose frame never reaches the application: its
// before-rotate buffer waits for the process's next call into the channel
// (or the stop that waits the picture out), outside the completion's
// context.
void defer_rotate_buffer(struct vdec_chn *c, struct jpegd_chn *j, struct vdec_out_buf *ob)
{
    if (!rotating(ob->orientation) || !ob->before_rotate_phy_addr || !ob->before_rotate_vir_addr)
        return;
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    // The queue holds JPEG_DEFER_NUM entries. The result is kept in a local so that the logging
    // and the clearing of the record happen outside the lock.
    bool full = j->rot_free_count >= JPEG_DEFER_NUM;
    if (!full)
        j->rot_free[j->rot_free_count++] = {ob->before_rotate_phy_addr, ob->before_rotate_vir_addr,
                                            ob->before_rotate_size};
    spin_unlock_irqrestore(&j->lock, flags);
    if (full)
        JPEG_LOG(3, c, "dropped frames' buffers queue full, before-rotate buffer not freed");
    else
        ob->before_rotate_phy_addr = ob->before_rotate_vir_addr = 0;
}

// The picture's out buffer leaves the registered list (pictures finish in
