/*
 * Gives the module's parts one set of log macros, a start and stop function for each part, and the
 * table of memory operations behind the exports. A caller prepares a media_mem_file with
 * file_init, passes that same context to the slots that allocate, share or map, and ends with
 * file_uninit. The int result carries success or failure, so addresses come back through pointer
 * arguments.
 */
#pragma once
// What the parts of the media base module share among themselves.
#include "tenmire.h"

// MKP_LOG and MMZ_LOG pass the same module id, as do MEM_LOG, SPMEM_LOG and VB_LOG, so the tag
// tells their lines apart. The ## drops the comma when nothing follows the format.
#define MKP_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_CMPI, "Mkp", fmt, ##__VA_ARGS__)
#define MEM_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_VB, "Mem", fmt, ##__VA_ARGS__)
#define SPMEM_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_VB, "SpMem", fmt, ##__VA_ARGS__)
#define VB_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_VB, "Vb", fmt, ##__VA_ARGS__)
#define MMZ_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_CMPI, "osal", fmt, ##__VA_ARGS__)
#define BASE_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_SYS, "Base", fmt, ##__VA_ARGS__)

// A proc heading: the title padded with dashes to 91 characters.
void qm_seq_heading(void *seq, const char *title);

int cmpi_mod_init(void);
void cmpi_mod_exit(void);
int cmpi_log_init(u32 size_kb);
void cmpi_log_exit(void);
int dvpp_mem_global_init(void);
void dvpp_mem_global_uninit(void);
int dvpp_profile_init(void);
void dvpp_profile_exit(void);

// A share result in the last 4095 values of the address range is an error.
static inline bool qm_sp_is_err(const void *p) { return (unsigned long)p >= (unsigned long)-4095; }

// The 15-slot driver table behind the media-memory exports.
struct media_mem_driver {
    int (*file_init)(struct media_mem_file *mfile, u32 pid, u32 chn_id, u32 mod_id);
    int (*sp_malloc)(struct media_mem_file *mfile, u64 len, u32 flag, u64 *iova, void **kva, u32 dev_id);
    void (*sp_free)(struct media_mem_file *mfile, u64 len, u64 iova, void *kva);
    int (*acquire_iova)(struct media_mem_file *mfile, u64 uva, u64 len, u32 flag, void **kva, u64 *iova);
    void (*release_iova)(struct media_mem_file *mfile, u64 len, void *kva);
    int (*region_check)(u64 a, u64 b, u64 c);
    int (*kernel_malloc)(u64 len, u32 flag, void **kva);
    void (*kernel_free)(void *kva);
    int (*kernel_map)(struct media_mem_file *mfile, u64 len, void *kva, u64 *uva);
    int (*kernel_unmap)(struct media_mem_file *mfile, u64 len, u64 uva);
    int (*prot_malloc)(struct media_mem_file *mfile, u64 len, u64 *iova, void **kva, u32 dev_id);
    void (*prot_free)(struct media_mem_file *mfile, u64 len, u64 iova, void *kva);
    void (*prot_release_iova)(struct media_mem_file *mfile);
    void (*file_uninit)(struct media_mem_file *mfile);
    int (*check_sharepool)(u64 uva, u32 size);
};
extern const struct media_mem_driver g_media_mem_virt_driver;
// The caller keeps the length and both addresses of an allocation and hands them back to the free;
// the release takes the whole context instead.
int dvpp_prot_mem_malloc(struct media_mem_file *mfile, u64 len, u64 *iova, void **kva, u32 dev_id);
void dvpp_prot_mem_free(struct media_mem_file *mfile, u64 len, u64 iova, void *kva);
void dvpp_prot_mem_release_iova(struct media_mem_file *mfile);
