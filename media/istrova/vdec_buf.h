// The decoded-frame lists of a decoder channel: a fixed set of frame
// nodes moving between six queues (free, vfmw, busy, user, vgs,
// vgs_working); the queue a node sits on is its state. The operations take
// no lock: the channel's image lock guards every caller. The picture sizes
// of the channel's buffer pools are computed here too.
#ifndef MEDIA_ISTROVA_VDEC_BUF_H
#define MEDIA_ISTROVA_VDEC_BUF_H

#include <linux/list.h>
#include <linux/types.h>

#include "tarnwyn.h"
#include "vdec_counter.h"

#define VDEC_PIC_INFO_LEN 352u
#define VDEC_PIC_INFO_LUMA_OFF 120u
#define VDEC_PIC_INFO_INNER_OFF 192u
#define VDEC_PIC_INFO_RESULT_OFF 256u
#define VDEC_PIC_INFO_POOL_OFF 344u
#define VDEC_PIC_INFO_MOD_OFF 348u

// One block reference: handle, pool, device and kernel address, size.
struct vdec_blk_ref {
    u32 handle;
    u32 pool_id;
    u64 phys;
    u64 kva;
    u32 size;
    u32 reserved;
};

// The blocks behind one picture.
struct vdec_vb_record {
    u32 pmv_flag;  // 1: the motion-vector block belongs to the picture
    u32 reserved;
    struct vdec_blk_ref pic;
    struct vdec_blk_ref pmv;
    struct vdec_blk_ref out;  // the post-processing output
};

// The payload of a frame node.
struct vdec_frame_node {
    u32 decoded_width;
    u32 decoded_height;
    u8 pic_info[VDEC_PIC_INFO_LEN];  // the descriptor get image returns
    struct vdec_vb_record vb;
    u32 spare[2];
    struct vdec_out_buf out_buf;
    u32 unused;
};

enum vdec_buf_queue {
    VDEC_Q_FREE,
    VDEC_Q_VFMW,
    VDEC_Q_BUSY,
    VDEC_Q_USER,
    VDEC_Q_VGS,
    VDEC_Q_VGS_WORKING,
    VDEC_Q_NUM,
};

struct vdec_buf_set {
    u32 total;
    u32 payload_size;
    u32 count[VDEC_Q_NUM];
    struct list_head head[VDEC_Q_NUM];
};

void vdec_buf_init(struct vdec_buf_set *s, u32 payload_size);
// A new zeroed node appended to free: its payload, or null.
struct vdec_frame_node *vdec_buf_alloc_free_node(struct vdec_buf_set *s);
// Frees every node of every queue (free, busy, vfmw, user, vgs,
// vgs_working); the payload size stays.
void vdec_buf_release(struct vdec_buf_set *s);
// Appends a node (one not on any queue) at the tail of queue q; nothing
// for a missing set or payload, or for the user queue (nothing puts there).
void vdec_buf_put(struct vdec_buf_set *s, enum vdec_buf_queue q, struct vdec_frame_node *n);
// Puts a node (one not on any queue) back at the head of q.
void vdec_buf_put_head(struct vdec_buf_set *s, enum vdec_buf_queue q, struct vdec_frame_node *n);
// Removes and returns the head of q; null when empty.
struct vdec_frame_node *vdec_buf_get(struct vdec_buf_set *s, enum vdec_buf_queue q);
// The head of q without removing it; null when empty.
struct vdec_frame_node *vdec_buf_query(struct vdec_buf_set *s, enum vdec_buf_queue q);
// The first node from the head whose picture block holds `addr` (block
// address <= addr < address + size); removed when `take`.
struct vdec_frame_node *vdec_buf_find(struct vdec_buf_set *s, enum vdec_buf_queue q, u64 addr, bool take);
// Removes a node from whichever queue holds it (the node must be on one).
void vdec_buf_unlink(struct vdec_buf_set *s, enum vdec_buf_queue q, struct vdec_frame_node *n);
static inline u32 vdec_buf_count(const struct vdec_buf_set *s, enum vdec_buf_queue q) { return s->count[q]; }
static inline int vdec_buf_is_empty(const struct vdec_buf_set *s, enum vdec_buf_queue q)
{
    return s->count[q] == 0 ? 1 : 0;
}
// Busy and user nodes back to free, nothing else.
void vdec_buf_clean_up(struct vdec_buf_set *s);
// An error picture (a given-up out buffer): no picture block behind it.
static inline bool vdec_node_is_error(const struct vdec_frame_node *n)
{
    return n->vb.pic.phys == 0 && n->vb.pic.size == 1;
}

// ---------------------------------------------------------------- picture sizes
// Input and result of the size computation.
struct vdec_frame_size {
    u32 type;        // payload type: 96 H.264, 265 H.265, 26 JPEG
    u32 width;
    u32 height;
    u32 format;      // output format (JPEG), 18/19 for the 4:4:4 forms above 8 bits
    u32 bit_flag;    // 0: 8 bits, 1: more
    vdec_cnt64 pic_size;  // bytes of a picture block (the proc text reads it)
    vdec_cnt64 pmv_size;  // bytes of a motion-vector block
};
// Computes the sizes in 64 bits. A dimension above 100000, or a picture
// above `max_pic_size` (0: no bound), gives sizes 0.
void vdec_update_frame_size(struct vdec_frame_size *f, u64 max_pic_size);

#endif
