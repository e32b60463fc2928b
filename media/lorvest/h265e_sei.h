// SEI NAL units the H.265 encoder writes itself as software records: a
// queued user-data unit, the fixed marker (payload type 229), mastering
// display colour volume (137) and the recovery point (6) of an intra
// refresh start. The last three also go into the header cache.
#ifndef MEDIA_LORVEST_H265E_SEI_H
#define MEDIA_LORVEST_H265E_SEI_H

#include <linux/types.h>

#include "h265e_bits.h"
#include "h265e_param_set.h"

#define H265E_MARKER_SEI_BYTES 13u
#define H265E_SEI_BUF_BYTES 64u

// One queued user-data NAL unit (start code included, its producer's bytes).
struct h265e_ud_node {
    u8 *data;
    u32 len;
};

// The fixed 13-byte marker SEI.
extern const u8 g_h265e_marker_sei[H265E_MARKER_SEI_BYTES];

// Mastering display colour volume for a colour gamut (0 BT.601, 1 BT.709,
// 2 BT.2020; others carry zero primaries) and the display luminances, with
// emulation prevention, into out (64 bytes). Returns the unit's length.
u32 h265e_build_mastering_sei(u8 *out, u32 colour_gamut, u32 max_lum, u32 min_lum, s32 chn_id);

// The POC distance to the picture where a refresh cycle is complete:
// (pictures per cycle - 1) x base x period, kept inside the range a 16-bit
// POC LSB can express.
s32 h265e_recovery_poc_cnt(u32 width, u32 height, u32 refresh_mode, u32 refresh_num, u32 base, u32 period);
// The recovery point SEI into out (64 bytes), emulation prevented.
// Returns the unit's length.
u32 h265e_build_recovery_sei(u8 *out, s32 recovery_poc_cnt);

// Writes the unit as one software record of type 39 (head, then the unit
// padded to 64 bytes). Room for head and payload is checked first: both
// are written or neither. 0, or -1 with the ring untouched.
int h265e_put_sei_pack(struct valg_crcl_buf *ring, s32 chn_id, u64 pts, const u8 *nal, u32 n, u8 private_nal);

// Appends a unit to the header cache and sets *len_field; -1 (nothing
// changed) when the cache has no room.
int h265e_cache_append_sei(struct h265e_header_cache *cache, const u8 *nal, u32 n, u32 *len_field);

#endif
