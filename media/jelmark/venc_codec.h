// The records the encoder channel layer hands its codec modules (H.265,
// H.264) at creation and for every frame, and the stream pack they give
// back. Kernel records unless marked as a wire format.
#ifndef MEDIA_JELMARK_VENC_CODEC_H
#define MEDIA_JELMARK_VENC_CODEC_H

#include <linux/types.h>

// The stream buffers a codec's create allocates, written into the channel
// record: rows of device address, kernel address, length and payload type.
struct venc_stream_buf_table {
    u64 phys[3];
    u64 virt[3];
    u32 len[3];
    u32 payload[3];
    u32 count;
};

// The picture of one frame as the channel layer received it: plane device
// addresses and strides, size, pixel format (1 NV12, 2 NV21 in the codec's
// numbering of 4:2:0 semi-planar pictures) and time stamp.
// The picture information a frame node may carry: the descriptor flag
// word, the OSD flag word and the OSD region table (eight regions of eight
// words: index, enable, absolute-QP flag, QP, start x, start y, width,
// height, in pixels; `osd_valid` 0: the picture has no table).
struct venc_pic_info {
    u32 first_flag;
    u32 osd_flag;
    u32 osd_valid;
    u32 osd[8][8];
};

struct venc_frame_pic {
    u64 phys[3];
    u32 stride[3];
    u32 width;
    u32 height;
    u32 pixel_format;
    u32 rsv;
    u64 pts;
    struct venc_pic_info *pic_info;  // or none
};

// One frame's start (the codec's start-one-frame slot).
struct venc_frame_start_rec {
    u32 enc_enable;     // out: 1 when a frame was prepared for the core
    u32 frm_type;       // in/out: the rate control's frame type
    u32 lost_frm_mode;  // in: 3 asks for a P-skip frame
    const struct venc_frame_pic *frm_node;  // in
    u32 gop_pos;        // in: frames to the next GOP start
    u32 use_own_desc;
    u32 tile_cnt;  // in: passes of the frame (1)
    u32 addr_window;
    u32 rsv;
};

// The core interrupt's extra words.
struct venc_int_ext_info {
    u32 w0;
    u32 int_info;  // 0 taken normally, 1 lost
    u32 w2;
    u32 core_id;
};

// One frame's end (the codec's interrupt-processing slot).
struct venc_frame_int_rec {
    u32 stream_ready;  // out: 1 when the frame produced stream to pack
    u32 gop_restart;   // out: 1 when a new GOP begins with the next frame
    const struct venc_int_ext_info *ext_info;  // in
    u32 result;       // out: 0 kept, 1 discarded, 2 encode again
    u8 int_state;     // in: 0xFF the core finished normally
    u8 pad[3];
};

// The read-back record of a pass.
struct venc_read_rec {
    u32 one;
    u32 core;
    u32 pass;
    u32 rsv;
    void __iomem *regs;  // the core's register window
};

// A pack's parts (offsets from the first stream byte).
struct venc_pack_info {
    u32 pack_type;
    u32 pack_offset;
    u32 pack_length;
};

// A stream pack (144 bytes; a wire format copied to the user's array).
struct venc_stream_pack {
    u64 phys_addr;
    u64 addr;
    u32 len;  // bytes from addr to the end of the stream bytes
    u32 rsv0;
    u64 pts;
    u32 is_frame_end;
    u32 data_type;
    u32 pack_offset;  // from addr to the first stream byte
    u32 pack_info_num;
    struct venc_pack_info pack_info[6];
    u8 rsv1[24];
};
static_assert(sizeof(struct venc_stream_pack) == 144, "a wire format");
// The JPEG encoder's header reads this record under the same name.
#define VENC_STREAM_PACK_DECLARED 1

#endif
