// The H.265 encoder's software syntax machinery: the MSB-first bit writer
// with its Exp-Golomb codes, emulation prevention, the 64-byte record head
// of software-written NAL units and their write into a stream ring, and the
// per-frame commit, roll-back, early wrap and reset of the ring positions.
#ifndef MEDIA_LORVEST_H265E_BITS_H
#define MEDIA_LORVEST_H265E_BITS_H

#include <linux/types.h>

// A bit writer over a caller's word buffer. Started by h265e_bs_init; the
// caller sizes the buffer for its syntax plus one spill word.
struct h265e_bit_writer {
    u32 bit_pos;
    u32 *words;
    u32 word_bits;
    u32 word_idx;
};

extern const u8 g_h265e_ms_zeros_table[256];

void h265e_bs_init(struct h265e_bit_writer *bw, u32 *words);
// Appends the low n bits (1 to 63) of value, most significant first.
void bs_put_bits(struct h265e_bit_writer *bw, u64 value, u32 n);
// ue(v); k below 0xFFFFFFFF.
void bs_put_bits_ue(struct h265e_bit_writer *bw, u32 k);
// se(v).
void bs_put_bits_se(struct h265e_bit_writer *bw, s32 v);
void bs_proc_last_bits(struct h265e_bit_writer *bw);
void h265e_put_rbsp_trailing_bits(struct h265e_bit_writer *bw);
// Emulation prevention from byte `start` on; returns the bytes written.
// dst must hold len + (len - start) / 2 bytes.
u32 h265e_scan_and_add_03(const u8 *src, u8 *dst, u32 len, u32 start);

// Head of a NAL record in a stream ring.
struct h265e_nal_info {
    u32 len;
    u32 invalid_byte;
    u8 type;
    u8 bottom_field;
    u8 private_nal;
    u8 last_slice;
    s32 chn_id;
    u64 low_pts;
    u64 high_pts;
    u32 reserved[8];
};
static_assert(sizeof(struct h265e_nal_info) == 64, "a ring format");

// Software records carry this in reserved[0]; slices written by the core
// have no head in the ring at all.
#define H265E_SOFT_MARK 0x53574E4Cu

void h265e_init_nal_header(s32 chn_id, u32 len, u32 invalid_byte, u8 type, struct h265e_nal_info *head,
                           u64 pts);

// Stream ring record, allocated where the encoder core reaches it; each
// position word on a line of its own.
struct valg_crcl_buf {
    u64 data_phys;
    u32 buf_len;
    u32 reserve;
    u64 rec_phys;
    u64 rec_virt;
    u8 pad0[32];
    u32 rd_head;
    u8 pad1[60];
    u32 rd_tail;
    u8 pad2[60];
    u32 wr_tail;
    u8 pad3[60];
    u32 wr_head;
    u8 pad4[60];
    u32 *p_rd_head;
    u32 *p_rd_tail;
    u32 *p_wr_head;
    u32 *p_wr_tail;
    u8 *data_virt;
};
static_assert(sizeof(struct valg_crcl_buf) == 360, "a shared format");
static_assert(__builtin_offsetof(struct valg_crcl_buf, wr_head) == 256, "a shared format");
static_assert(__builtin_offsetof(struct valg_crcl_buf, data_virt) == 352, "a shared format");

// The core writes wr_head and reads rd_tail through memory while the
// driver fetches and releases: each position word is read and written as one
// access, as the core's own word accesses are, and a read of a position
// also sees what its writer wrote before it.
static inline u32 h265e_pos(const u32 *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static inline void h265e_set_pos(u32 *p, u32 v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// Points the position pointers at the record's own words.
void h265e_ring_bind(struct valg_crcl_buf *ring);
// Going forward from rd_tail one meets rd_head, wr_tail, wr_head in turn.
bool h265e_ring_consistent(const struct valg_crcl_buf *ring);
// Free space as the writers count it (the reserve left out; may be negative).
s64 h265e_ring_free(const struct valg_crcl_buf *ring);
// The stream written by the frame against the free space, in percent (100
// with no space left). In 64 bits: written x 100 leaves 32 bits for rings
// above 42 MB.
static inline u32 h265e_overflow_rate(u32 written, u32 free_len)
{
    if (free_len == 0)
        return 100;
    u64 r = (u64)written * 100 / free_len;
    return r > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)r;
}
// Writes head and payload (padded_len bytes of src) at wr_head. Room for
// both is checked first: both are written or neither. Returns 0 or -1.
int h265e_put_soft_pack(struct valg_crcl_buf *ring, const struct h265e_nal_info *head, const u8 *payload,
                        u32 padded_len);

// The rings of a channel's current frame (1 to 3 in use).
struct h265e_ring_set {
    struct valg_crcl_buf *ring[3];
    u32 in_use;
    u32 allocated;
};
void h265e_do_write_pointer(struct h265e_ring_set *rs, int commit);
void h265e_retrace_write_pointer(struct h265e_ring_set *rs, u32 *skipped);
void h265e_reset_buf(struct h265e_ring_set *rs);

#endif
