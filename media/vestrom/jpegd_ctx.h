// The JPEG decoder's per-picture records: the decode context handed out
// per core (header parse results, Huffman and quantisation tables), the
// hardware configuration record built from it, and the status read back
// from the core. Shared by the JPEG decoder module and the video decoder
// that drives it.
#ifndef MEDIA_VESTROM_JPEGD_CTX_H
#define MEDIA_VESTROM_JPEGD_CTX_H

#include <linux/types.h>

#define JPEGD_BOUNCE_SIZE 4096u
#define JPEGD_MAX_SCANS 20u
#define JPEGD_MAX_TABLES 20u
#define JPEGD_NEAR_END 1024u
#define JPEGD_MIN_SIZE 32u
#define JPEGD_MAX_SIZE 8192u
#define JPEGD_TRAILER 8u  // bytes the caller appends behind every packet

// Picture formats (from the frame header's sampling factors).
enum jpegd_pic_format {
    JPEGD_FMT_420 = 0,
    JPEGD_FMT_422 = 1,
    JPEGD_FMT_444 = 2,
    JPEGD_FMT_440 = 3,
    JPEGD_FMT_400 = 4,
    JPEGD_FMT_NONE = 5,
};

struct jpegd_sof_info {
    u32 lf;
    u32 nf;
    u32 precision;
    u32 width;
    u32 height;
    u8 comp_id[4];
    u8 sampling[4];  // H << 4 | V
    u8 reserved[4];
    u8 quant_sel[4];
    u32 restart_mcus;
    u32 restart_interval;
    u32 mcu_total;
};

struct jpegd_huff_table {
    s32 maxcode[16];
    u32 lj_maxcode[16];
    u32 mincode[16];
    u32 count[16];
    u16 valptr[16];
    u8 huffval[256];
    u8 look_sym[256];
    u8 look_len[256];
    u32 look_last;
    u32 tbl_class;  // 0 DC, 1 AC
    u32 tbl_id;
};

struct jpegd_scan_info {
    u32 ns;
    u8 comp_sel[3];
    u8 dc_sel[3];
    u8 ac_sel[3];
    u8 ss, se, ah, al;
    const struct jpegd_huff_table *dc_ref[3];  // by frame component position
    const struct jpegd_huff_table *ac_ref[3];
    u32 scan_idx;
};

// The SMMU binding of a channel as the picture programming reads it.
#define JPEGD_SMMU_MAX 16
struct jpegd_smmu_entry {
    u32 smmu_id;
    u32 sid;
    u32 pasid;
    u64 handle;
};
struct jpegd_smmu_info {
    struct jpegd_smmu_entry entry[JPEGD_SMMU_MAX];
    u32 num;
};

struct jpegd_vpu_config {
    u32 chn_id;
    u32 pic_format;
    u32 out_format;
    u32 out_convert;
    u8 sampling[3];  // component 3, 2, 1
    u32 restart_interval;
    u32 core_width;
    u32 core_height;
    u32 luma_stride;
    u32 chroma_stride;
    u32 aligned_height;
    u32 dec_word;
    u64 stream_start;
    u64 stream_end;
    u64 ring_bus_start;
    u64 ring_bus_end;
    u64 ring_start;  // virtual bounds of the stream ring (0, 0: not a ring)
    u64 ring_end;
    u64 luma_addr;
    u64 chroma_addr;
    // Bytes from luma_addr the output may take: the size the caller checked
    // the picture against. The write windows end there (0: at the planes'
    // own end).
    u64 out_size;
    u32 qt_words[64];
    u32 dc_words[12];
    u32 ac_mincode_words[8];
    u32 ac_offset_words[8];
    u32 ac_symbol_words[176];
    struct jpegd_smmu_info smmu;
};

// Status read back from a core after its interrupt.
struct jpegd_status {
    u32 finished;
    u32 decode_error;
    u32 overtime;
    u32 overstream;
    u32 cvdr_axi_rd_resp_err;
    u32 cvdr_axi_wr_resp_err;
    u32 cvdr_other;
    u32 reserved;
};

struct jpegd_dec_ctx {
    u32 chn_id;
    u8 *bounce_buf;
    u32 hdr_len;
    u64 dec_word0;
    u64 dec_word1;
    u32 dec_word2;
    u64 dec_word3;
    u32 dec_word4;
    u64 vir_addr;
    u32 stream_len;
    struct jpegd_sof_info sof;
    struct jpegd_scan_info scans[JPEGD_MAX_SCANS];
    struct jpegd_huff_table dc_tables[JPEGD_MAX_TABLES];
    struct jpegd_huff_table ac_tables[JPEGD_MAX_TABLES];
    u8 q_tab[4][64];
    u32 max_width, max_height;
    u32 mcu_rows, mcu_cols;
    u32 luma_width, chroma_width, luma_height, chroma_height;
    u32 pic_format;
    u32 sof_type;
    u32 scan_num, dc_table_num, ac_table_num;
    struct jpegd_huff_table huff_build;
    u32 progressive;
    u32 core_mode;
    u32 dec_param[2];
    u32 busy;
    struct jpegd_vpu_config vpu_config;
    struct jpegd_status status;
    u32 q_defined;     // bit t: quantisation table t was defined
    u32 dri_interval;  // Ri of the picture's last DRI segment (0: none)
    // The frame header of the picture-info parse, against which the caller
    // checked size, sampling and buffer. The full parse reads the stream
    // again (memory the stream's owner may still write): the picture is
    // programmed only when its frame header is the same.
    struct jpegd_sof_info checked_sof;
    u32 checked_format;
    u32 checked;  // 1 after a picture-info parse that decoded a frame header
    u8 decoder_area[512];
};

struct jpegd_dec_attr {
    u32 reserved[2];
    u32 pic_width;
    u32 pic_height;
};

// Parser (export slots 0, 1, 11 and the pool's creation).
struct jpegd_dec_ctx *jpegd_create(const struct jpegd_dec_attr *attr);
void jpegd_destroy(struct jpegd_dec_ctx *ctx);
s32 jpegd_dec_parse(struct jpegd_dec_ctx *ctx);
s32 jpegd_dec_frame(struct jpegd_dec_ctx *ctx, u32 mode);
u32 jpegd_check_eoi(const u8 *stream, u32 len);
void jpegd_init_dec_status(struct jpegd_dec_ctx *ctx);
void jpegd_default_table_init(struct jpegd_dec_ctx *ctx, u32 have_quant, u32 have_huff);
u32 get_com(const struct jpegd_sof_info *sof, u8 id, u32 *pos);

// Tables and frame programming (export slots 4 to 6).
s32 jpegd_start_one_frame(struct jpegd_dec_ctx *ctx, u32 mode);
s32 jpegd_prepare_hardware_info(struct jpegd_dec_ctx *ctx);
void jpegd_get_w_h_for_vpu(u32 out_format, u32 w, u32 h, u32 *out_w, u32 *out_h);
s32 jpegd_config_quant_table(struct jpegd_dec_ctx *ctx);
s32 jpegd_config_huffman_table(struct jpegd_dec_ctx *ctx);
u32 jpegd_drv_get_uvswap(u32 out_format);
u32 jpegd_drv_get_output_type(u32 pic_format, u32 out_format);

#endif
