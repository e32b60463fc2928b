// JPEG channels of the decoder: pictures decoded by the JPEG decoder
// (module 14) on its cores through the channel scheduler (module 4).
#ifndef MEDIA_ISTROVA_VDEC_JPEG_H
#define MEDIA_ISTROVA_VDEC_JPEG_H

#include <linux/types.h>

struct vdec_chn;
struct vdec_out_buf;
struct vdec_out_pic_info;

// Module load and unload: the per-channel JPEG records and the JPEG
// decoding thread of VF 0 of each device.
int vdec_jpegd_init(void);
void vdec_jpegd_exit(void);

// One pass of the JPEG decoding thread of (dev, vf): every started JPEG
// channel of its work list prepares and starts its next picture.
void vdec_jpegd_thread_pass(u32 dev, u32 vf);
// Its channel lists: a created JPEG channel is added and a destroyed one
// deleted under g_state_sema of the (device, VF); the thread merges them
// at the start of each pass, walks its work list, and moves the channels
// that started a picture behind the others.
void jpegd_init_chn_list(u32 dev, u32 vf);
void vdec_jpegd_thread_add_chn(u32 dev, u32 vf, u32 chn_in_dev, u32 chn_id);
void vdec_jpegd_thread_del_chn(u32 dev, u32 vf, u32 chn_in_dev);
void update_chn_index_list(u32 dev, u32 vf);
// After a send: the channel's next picture is prepared and handed to the
// scheduler in the sender's call when the channel's work is free, else the
// JPEG decoding thread of the channel's (device, VF) is woken for it.
void vdec_jpegd_send_kick(u32 chn_id, u32 vf);

// The JPEG submit thread of (dev, vf): one pass sends the oldest result of
// each of its channels in tandra mode as a done event (16 decoded, 17
// failed). It works only while the VF has JPEG channels in tandra mode.
void jpegd_submit_event_thread_pass(u32 dev, u32 vf);
// Its channel lists: add and delete under g_state_sema of the (device,
// VF); the thread merges them at the start of each pass.
void jpegd_submit_thread_init_chn_list(u32 dev, u32 vf);
void vdec_jpegd_submit_thread_add_chn(u32 dev, u32 vf, u32 chn_in_dev, u32 chn_id);
void vdec_jpegd_submit_thread_del_chn(u32 dev, u32 vf, u32 chn_in_dev);
void jpegd_submit_thread_update_chn_index_list(u32 dev, u32 vf);
// JPEG channels in tandra mode per (device x 9 + VF).
extern u32 g_activate_jpegd_tandra_chn_num[];

// Channel lifecycle (vdec_sem held): registration with the scheduler at
// create (0 or a code), the start of JPEG work once the channel is
// created, and its end before a reset or destroy (in-flight pictures are
// waited for, everything a picture holds is given back). `unregister`:
// the scheduler registration goes too (destroy, failed create).
int vdec_jpegd_chn_create(struct vdec_chn *c);
void vdec_jpegd_chn_start(struct vdec_chn *c);
void vdec_jpegd_chn_stop(struct vdec_chn *c, bool unregister);

// The send path's rotation set-up (vdec_sem held): 0 or VDEC_ERR_NOMEM.
int jpegd_config_rotate_data(struct vdec_chn *c, u32 orientation, struct vdec_out_buf *ob,
                             const struct vdec_out_pic_info *out);
// Frees the before-rotate buffer of an out-buffer record, if it has one.
void jpegd_rotate_buffer_release(struct vdec_chn *c, struct vdec_out_buf *ob);
// Get image: a picture handed out with a before-rotate buffer is listed as
// held (0, or -1 when 80 are held already; the picture then stays).
int jpegd_rotate_buffer_put_using(struct vdec_chn *c, const struct vdec_out_buf *ob);
// Inner-frame free: 0 with the buffer freed, or -1 when the application
// holds no such buffer.
int jpegd_rotate_buffer_free_inner(struct vdec_chn *c, u64 phys);

// Output formats a picture of input sampling `in` can be decoded to; 10000
// (keep the picture's own layout) is rewritten to the sampling's default.
// 1 supported, 0 not.
int vdec_check_jpegd_pixformat_capability(u32 in, u32 *out_format);
// The size of a before-rotate buffer for an output picture of w x h in
// format f with orientation o.
u32 jpegd_get_image_before_orientation_size(u32 w, u32 h, u32 f, u32 o);

#endif
