#pragma once
// The firmware model's picture side: one decoder per firmware channel fed
// the reassembled access units, the frame requests to the decoder channel,
// the pictures written into the lent buffers and the image records they
// are reported with. Internal to the model.
#include "tarnwyn.h"

struct fw_dec;

// A write in place the channel's DMA port opened: how it is closed.
struct fw_dma_access {
    void (*close)(void *ctx, void *access);
    void *ctx;
    void *access;
};

// What a decoder needs of its firmware channel.
struct fw_dec_host {
    s32 chan_id;
    u32 vdec_chn;
    u32 standard;  // VFMW_STD_H264 or VFMW_STD_HEVC
    u32 ref_num;   // the configuration's reference count
    // How damaged a picture is, the image record's err_rate (0 to 100),
    // which the decoder channel compares with its chan_err_thr (0 to 100,
    // 30 by default): a picture above the threshold is an error picture.
    // libavcodec says whether a picture has errors, not how much of it: a
    // picture it reports with any decode_error_flags (a bitstream it could
    // not read, a missing reference, concealment, slices lost) or with
    // AV_FRAME_FLAG_CORRUPT (decoded before the stream recovered, from
    // references it never had) counts as damaged all over, 100; any other
    // as 0. libavcodec drops H.264 pictures before the stream recovers but
    // decodes H.265 ones from grey references it makes up: an H.265
    // picture begun before any intra random access picture counts as
    // damaged too. So every threshold below 100 refuses damaged pictures,
    // and 100 takes them as libavcodec made them.
    // The init record's largest picture: a sequence beyond it raises event
    // 108 and its pictures are given up (event 128, VFMW_ERR_PIC_SIZE).
    u32 max_width, max_height;
    u32 sid, ssid;
    struct vfmw_frame_intf frame_intf;
    vfmw_event_fn event;
    // Writes bytes at a device address of the channel: 0 or an error.
    int (*dma_write)(u32 sid, u32 ssid, u64 addr, const void *buf, size_t len);
    // Opens [addr, addr + len) of the channel's device space to be written
    // in place: its host memory, or null when the port cannot (then
    // dma_write writes it). dma_close ends an access that opened.
    u8 *(*dma_open)(u32 sid, u32 ssid, u64 addr, size_t len, struct fw_dma_access *a);
    void (*dma_close)(struct fw_dma_access *a);
    // Sleeps a little before a refused frame request is tried again
    // (returns early on a wake-up); true when the channel stops.
    bool (*wait_retry)(void *ctx);
    void *ctx;
};

// false when the model was built without a decoding library.
bool fw_dec_available(void);
struct fw_dec *fw_dec_create(const struct fw_dec_host *host);
// Decodes one access unit; `ob` is the out buffer of the picture it begins
// (null when the firmware had none).
void fw_dec_unit(struct fw_dec *d, const u8 *data, u32 len, u64 pts, const struct vdec_out_buf *ob);
// Gives up the picture an access unit would begin, undecoded: its out
// buffer (if any) comes back with event 128 and `code`.
void fw_dec_give_up(struct fw_dec *d, const struct vdec_out_buf *ob, u32 code);
// The stream's end code: every picture still held is output.
void fw_dec_end(struct fw_dec *d);
// Returns once every picture handed to the output stage is written and
// reported: the worker waits for it before it parks, so a parked worker has
// nothing in flight.
void fw_dec_idle(struct fw_dec *d);
// Gives every picture back to the decoder channel and frees the decoder.
void fw_dec_destroy(struct fw_dec *d);
void fw_dec_fail_picture(struct fw_dec *d, u32 skip, u32 code);
void fw_dec_counts(struct fw_dec *d, struct tarnwyn_dec_counts *c);

// Image records of a firmware channel, served by get/release image.
int fw_images_put(s32 chan_id, const struct vfmw_image *img);
int fw_images_get(s32 chan_id, struct vfmw_image *img);
int fw_images_release(s32 chan_id, const struct vfmw_image *img);
void fw_images_drop(s32 chan_id);
u32 fw_images_pending(s32 chan_id);
