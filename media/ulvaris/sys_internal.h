/*
 * Declares the state and functions that the sources of the module call across file boundaries,
 * from time and chip queries to bindings and buffer sizing. Requests arrive through the ioctls or
 * the export table and end in these functions, while g_sys_ctx carries the stack state, the
 * reference counts and the configuration. At load the platform type is set first, then the chip
 * type and the usable cores; memory configuration, bind module and bindings follow in that order,
 * and unloading undoes those last three in reverse.
 */
#pragma once
// What the parts of the media system module share among themselves.
#include "osal.h"
#include "ulvaris.h"

// The ## before __VA_ARGS__ removes the preceding comma when a message has no arguments. Callers
// pass level 3 for failures and 6 for normal progress.
#define SYS_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_SYS, "Sys", fmt, ##__VA_ARGS__)
#define FUNC_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_SYS, "Func", fmt, ##__VA_ARGS__)

// ---------------------------------------------------------------- context
struct sys_ctx {
    // Held by sys_ioctl for the whole of a command, so ioctls run one at a time. Open and close
    // use a separate semaphore.
    osal_semaphore_t sem;
    // Ioctls being handled at the moment; sys_query_state reports the module busy while it isn't
    // zero.
    osal_atomic_t user_ref;
    // Successful opens not yet closed. Going from 0 to 1 starts the media modules, and returning
    // to 0 stops them.
    osal_atomic_t open_count;
    // EXITED at load, RUN after a successful start, EXITING when a stop timed out with modules
    // still busy. The next open finishes such a stop.
    u32 state;
    // Starts at 32 and takes values up to 1024. sys_get_conf hands it out only while g_conf is
    // set.
    u32 conf;
    s32 time_zone;
};
extern struct sys_ctx g_sys_ctx;
// Set by sys_set_conf and cleared when the stack exits, so a configuration has to be given again
// after each exit.
extern u32 g_conf;
extern osal_spinlock_t g_sys_spin_lock;

// ---------------------------------------------------------------- time
void sys_time_init(void);
u64 sys_get_time_stamp(void);
u64 sys_get_local_cur_pts(void);
void sys_sync_time_stamp(u64 pts, int restart);
u64 sys_get_sched_clock(void);
int sys_get_time_zone(s32 *zone);
void sys_update_zone(s32 zone);
void sys_get_now_string(char *buf);
void sys_user_lock(unsigned long *flags);
void sys_user_unlock(unsigned long *flags);

// ---------------------------------------------------------------- chip and cores
extern u32 g_sys_platform_type;
extern u32 g_sys_chip_type;
extern u64 g_core_map;
int sys_drv_set_platform_type(void);
int sys_drv_set_chip_type(void);
int sys_core_usable_init(void);
void sys_core_num_init(void);
u32 sys_drv_get_platform_type(void);
u32 sys_drv_get_chip_type(void);
int sys_get_chip_type(u32 *type);
u32 sys_drv_get_chip_version(void);
u32 sys_get_die_num_per_device(void);
u32 sys_get_ip_num_per_device(u32 kind);
u32 sys_get_ip_num(u32 kind);
int sys_get_core_usable_info(u32 kind, struct sys_core_usable_info *info);
// Passing null clears the callback. The call may sleep until running calls of the previous
// function have ended.
void sys_set_jpege_num_callback(int (*fn)(void));

// ---------------------------------------------------------------- CPU maps
int sys_get_cpu_info(u32 dev, u32 *cpu_num, u32 *bitmap);
// Adds bits to the mask it is given, whereas sys_get_vf_or_vfg_mask clears the mask before setting
// its own.
int sys_get_cpu_mask(u32 dev, unsigned long *mask, u32 kind);
int sys_get_vf_or_vfg_aicpu_bitmap(u32 dev, u32 vf, u32 *bitmap, u32 is_vfg);
int sys_get_vf_or_vfg_mask(u32 dev, u32 vf, unsigned long *mask, u32 is_vfg);
// Three calls belong in order: this one stores the bitmaps, sys_set_aicpu_bind_index turns them
// into a table, and sys_get_irq_aicpu_id_by_index reads that table.
int sys_set_vf_and_vfg_aicpu_bitmap(u32 dev, u32 vf, u32 vf_bitmap, u32 vfg_bitmap);
u32 sys_get_irq_aicpu_id_by_index(u32 dev, u32 vf, u32 index);
int sys_set_aicpu_bind_index(u32 dev, u32 vf);
u32 sys_get_cpu_id_by_index(u32 dev, u32 index, u32 kind);
int sys_bind_irq_to_cpu(u64 ip_core, u64 irq_type, u32 cpu);
int sys_bind_irq_to_cpu_mask(u32 irq, const void *mask);
int sys_unbind_irq_to_cpu(u32 irq);
void sys_bootdot_init_block(u32 block, u64 exception_id, u32 a, u32 b, u32 c);
void sys_bootdot_set_block_status(u32 block, u32 a, u32 b, u32 c);
int sys_get_aicpu_bitmap(u32 dev, u32 *bitmap);
void sys_cpu_maps_reset(void);

// ---------------------------------------------------------------- bind manager
int sys_bind_mod_init(void);
void sys_bind_mod_exit(void);
int sys_bind_init(void);
void sys_bind_exit(void);
u32 sys_bind_register_sender(const struct sys_bind_sender_info *info);
u32 sys_bind_unregister_sender(u32 mod_id);
u32 sys_bind_register_receiver(const struct sys_bind_receiver_info *info);
u32 sys_bind_unregister_receiver(u32 mod_id);
u32 sys_bind_send_data(u32 mod_id, u32 dev, u32 chn, u32 flags, u32 data_type, void *data);
u32 sys_bind_reset_data(u32 mod_id, u32 dev, u32 chn, void *data);
u32 sys_get_bind_by_src_with_lock(const struct media_chn *src, struct sys_bind_dest_list *list);
u32 sys_get_bind_num_by_src(const struct media_chn *src, u32 *num);
u32 sys_get_bind_by_dest_inner(const struct media_chn *dest, struct media_chn *src);
// file_list is the list head that sys_open allocates per open file. The same head goes to
// sys_destroy_bind_info at close, before it is freed.
u32 sys_bind_chn(const struct media_chn *src, const struct media_chn *dest, struct list_head *file_list);
u32 sys_unbind(const struct media_chn *src, const struct media_chn *dest);
u32 sys_get_bind_by_dest(const struct media_chn *dest, struct media_chn *src, int quiet);
u32 sys_get_bind_by_src(const struct media_chn *src, struct sys_bind_dest_list *list);
int sys_destroy_bind_info(struct list_head *file_list);

// ---------------------------------------------------------------- scaler
int sys_drv_scale_coef_init(void);
void sys_drv_scale_coef_exit(void);
void sys_get_scale_coef_kva(void **kva, u64 *size);
int sys_get_scale_coef(void *unused, const struct sys_scale_mode *mode, const struct sys_scale_ratio *ratio,
                       struct sys_scale_addr *addr);
struct sys_coeff_info {
    u32 hor_range;
    u32 ver_range;
    u32 hor_luma_level;
    u32 hor_chroma_level;
    u32 ver_luma_level;
    u32 ver_chroma_level;
};
u32 sys_drv_check_coeff_info(const struct sys_coeff_info *info);
u32 sys_drv_set_coeff_info(const struct sys_coeff_info *info);
u32 sys_drv_get_coeff_info(struct sys_coeff_info *info);
const char *sys_drv_coeff_level_name(u32 level);

// ---------------------------------------------------------------- buffer sizing
void sys_drv_init_comp_param(void);
void sys_drv_init(void);
void sys_drv_exit(void);
int sys_drv_get_stride(u32 width, u32 *stride);
int sys_drv_drv_ioctrl(const struct media_chn *chn, u32 cmd, void *args);
void sys_drv_get_cmp_cfg(void *in, void *out);
void sys_drv_get_vdec_buffer_cfg(void *in, void *out);
void sys_drv_get_cmp_tde_cfg(void *in, void *out);
void sys_drv_get_vb_cfg(const struct sys_vb_base_info *info, struct sys_vb_cfg *cfg);
void sys_drv_get_cmp_bayer_cfg(const struct sys_cmp_in *in, struct sys_cmp_out *out);
void sys_drv_get_cmp_3dnr_cfg(const struct sys_cmp_in *in, struct sys_cmp_out *luma, struct sys_cmp_out *chroma);
void sys_drv_get_dcmp_muv1_cfg(const struct sys_cmp_in *in, struct sys_cmp_out *out);
void sys_drv_get_cmp_seg_cfg(const struct sys_cmp_in *in, struct sys_cmp_out *first, struct sys_cmp_out *second);
int sys_drv_set_raw_frame_compress(const struct sys_raw_frame_compress *p);
int sys_drv_get_raw_frame_compress(struct sys_raw_frame_compress *p);
u32 sys_drv_get_vpss_venc_wrap_buffer_line(void *arg);
u32 sys_comp_param_word(u32 index);

// ---------------------------------------------------------------- memory-zone names
#define SYS_MEM_MOD_NUM 70
#define SYS_MEM_DDR_NAMES 16
struct sys_mem_ctx {
    u32 dev_cnt;
    u32 chn_cnt;
    // A flat table with one row of chn_cnt names per device, indexed as dev * chn_cnt + chn. The
    // table and single entries may be null, and readers have to check both.
    char **mmz_tbl;
};
struct sys_mem_ddr_names {
    u32 num;
    const char *name[SYS_MEM_DDR_NAMES];
};
int sys_init_mem_conf(void);
int sys_exit_mem_conf(void);
struct sys_mem_ctx *sys_mem_get_ctx(u32 mod_id);
u32 sys_get_mmz_name(const struct media_chn *chn, const char **name);
u32 sys_get_mem_ddr_name(const struct media_chn *chn, struct sys_mem_ddr_names *names);
