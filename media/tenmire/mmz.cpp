// Memory zones: named-zone buffers as share-pool media memory of the calling
// process, one memory context per process (16 at most) and a list of buffer
// records sorted by the address the caller holds.
#include <linux/module.h>
#include <linux/semaphore.h>
#include <linux/string.h>

#include "tenmire_internal.h"

#define MMZ_MFILE_MAX 16

struct vorl_mfile {
    struct media_mem_file mfile;
    s32 user_cnt;
    s32 pid;
};
static_assert(sizeof(struct vorl_mfile) == 152, "zone file entry layout");

struct mmb {
    struct list_head list;
    u64 key;
    u64 kva;
    u64 len;
    s32 use_cnt;
    s32 owner;
    struct vorl_mfile *mmf;
};

static struct vorl_mfile g_mfile_list[MMZ_MFILE_MAX];
static LIST_HEAD(g_mmb_list);
static DEFINE_SEMAPHORE(g_mmb_lock);

// Under the lock.
static struct vorl_mfile *get_vorl_mfile_by_pid(s32 pid)
{
    for (int i = 0; i < MMZ_MFILE_MAX; i++) {
        if (g_mfile_list[i].pid != 0 && g_mfile_list[i].pid == pid)
            return &g_mfile_list[i];
    }
    struct vorl_mfile *mmf = NULL;
    for (int i = 0; i < MMZ_MFILE_MAX && !mmf; i++) {
        if (g_mfile_list[i].pid == 0)
            mmf = &g_mfile_list[i];
    }
    if (!mmf) {
        MMZ_LOG(3, "g_mfile_list have been fully, can't new mfile for pid=%d!", pid);
        return NULL;
    }
    s32 me = osal_get_current_tgid();
    if (pid != me) {
        MMZ_LOG(3, "get_vorl_mfile_by_pid find pid=%d not current ctx pid=%d, can't init mfile!", pid, me);
        return NULL;
    }
    if (media_mem_file_init(&mmf->mfile, (u32)pid, 0, QM_ID_VB) != 0) {
        MMZ_LOG(3, "get_vorl_mfile_by_pid media_mem_file_init failed for pid=%d!", pid);
        memset(mmf, 0, sizeof(*mmf));
        return NULL;
    }
    mmf->pid = pid;
    mmf->user_cnt = 0;
    return mmf;
}

// Under the lock.
static void vorl_mfile_free(struct vorl_mfile *mmf)
{
    if (!mmf) {
        MMZ_LOG(4, "vorl_mfile_free mmf is NULL!");
        return;
    }
    if (--mmf->user_cnt <= 0) {
        media_mem_file_uninit(&mmf->mfile);
        memset(mmf, 0, sizeof(*mmf));
    }
}

static void release_if_unused(struct vorl_mfile *mmf)
{
    if (mmf->user_cnt == 0) {
        media_mem_file_uninit(&mmf->mfile);
        memset(mmf, 0, sizeof(*mmf));
    }
}

// Under the lock.
static int do_mmb_alloc(u64 key, u64 kva, u64 len, struct vorl_mfile *mmf)
{
    struct mmb *m = (struct mmb *)osal_kmalloc(sizeof(*m));
    if (!m)
        return -1;
    m->key = key;
    m->kva = kva;
    m->len = len;
    m->use_cnt = 1;
    m->owner = osal_get_current_tgid();
    m->mmf = mmf;
    struct mmb *pos;
    struct list_head *before = &g_mmb_list;
    list_for_each_entry(pos, &g_mmb_list, list) {
        if (pos->key > key) {
            before = &pos->list;
            break;
        }
    }
    list_add_tail(&m->list, before);
    mmf->user_cnt++;
    return 0;
}

// Under the lock: the calling process's record of that key.
static struct mmb *vorl_mmb_getby_phys(u64 key)
{
    s32 me = osal_get_current_tgid();
    struct mmb *m;
    list_for_each_entry(m, &g_mmb_list, list) {
        if (m->key == key && m->owner == me)
            return m;
    }
    return NULL;
}

static void mmb_drop(struct mmb *m)
{
    list_del(&m->list);
    vorl_mfile_free(m->mmf);
    osal_kfree(m);
}

int cmpi_mmz_malloc_cached(const char *mmz_name, const char *buf_name, u64 *phys, void **kva, u64 len)
{
    down(&g_mmb_lock);
    struct vorl_mfile *mmf = get_vorl_mfile_by_pid(osal_get_current_tgid());
    if (!mmf) {
        up(&g_mmb_lock);
        return -1;
    }
    int ret = media_mem_malloc_(&mmf->mfile, mmz_name, buf_name, len, 1, phys, kva, 0, "cmpi_mmz_malloc_cached");
    MMZ_LOG(6, "cmpi_mmz_malloc_cached tgid:%d, mmz_name:%s, buf_name:%s,phy_addr=0x%pK, pp_vaddr=0x%pK!, ret = %d",
            osal_get_current_tgid(), mmz_name ? mmz_name : "", buf_name ? buf_name : "",
            phys ? (void *)(unsigned long)*phys : NULL, kva ? *kva : NULL, ret);
    if (ret == 0) {
        ret = do_mmb_alloc(*phys, (u64)(unsigned long)*kva, len, mmf);
        if (ret != 0) {
            media_mem_free_(&mmf->mfile, len, *phys, *kva, "cmpi_mmz_malloc_cached");
            release_if_unused(mmf);
        }
    } else {
        release_if_unused(mmf);
    }
    up(&g_mmb_lock);
    return ret;
}
EXPORT_SYMBOL(cmpi_mmz_malloc_cached);

int cmpi_mmz_malloc_nocache(const char *mmz_name, const char *buf_name, u64 *phys, void **kva, u64 len)
{
    return cmpi_mmz_malloc_cached(mmz_name, buf_name, phys, kva, len);
}
EXPORT_SYMBOL(cmpi_mmz_malloc_nocache);

u64 cmpi_mmz_malloc(const char *mmz_name, const char *buf_name, u64 len)
{
    u64 phys = 0;
    void *kva = NULL;
    return cmpi_mmz_malloc_cached(mmz_name, buf_name, &phys, &kva, len) == 0 ? phys : 0;
}
EXPORT_SYMBOL(cmpi_mmz_malloc);

void cmpi_mmz_free(u64 phys)
{
    MMZ_LOG(7, "cmpi_mmz_free phy_addr=0x%pK!", (void *)(unsigned long)phys);
    if (!phys)
        return;
    // Look-up, free and unlink under one hold: two frees of one address
    // cannot both find the record.
    down(&g_mmb_lock);
    struct mmb *m = vorl_mmb_getby_phys(phys);
    if (m) {
        media_mem_free_(&m->mmf->mfile, m->len, phys, (void *)(unsigned long)m->kva, "cmpi_mmz_free");
        if (--m->use_cnt <= 0)
            mmb_drop(m);
    }
    up(&g_mmb_lock);
}
EXPORT_SYMBOL(cmpi_mmz_free);

int cmpi_mmz_acquire_uva(u64 len, void *kva, u64 *uva, u32 pid)
{
    if (!uva || !kva)
        return -1;
    down(&g_mmb_lock);
    struct vorl_mfile *mmf = get_vorl_mfile_by_pid((s32)pid);
    if (!mmf) {
        up(&g_mmb_lock);
        return -1;
    }
    struct mmb *m;
    list_for_each_entry(m, &g_mmb_list, list) {
        if (m->kva == (u64)(unsigned long)kva && m->len == len && m->mmf == mmf && m->key != 0) {
            m->use_cnt++;
            MMZ_LOG(7, "mmb has been maped! phys_addr=0x%pK, kva=0x%pK, len=%llx", (void *)(unsigned long)m->key, kva,
                    (unsigned long long)len);
            *uva = m->key;
            up(&g_mmb_lock);
            return 0;
        }
    }
    int ret = media_kernel_mem_map(&mmf->mfile, len, kva, uva);
    if (ret != 0) {
        MMZ_LOG(4, "media_kernel_mem_map fail!");
    } else {
        ret = do_mmb_alloc(*uva, (u64)(unsigned long)kva, len, mmf);
        if (ret != 0) {
            MMZ_LOG(4, "do_mmb_alloc fail!");
            media_kernel_mem_unmap(&mmf->mfile, len, *uva);
        }
    }
    if (ret != 0)
        release_if_unused(mmf);
    up(&g_mmb_lock);
    return ret;
}
EXPORT_SYMBOL(cmpi_mmz_acquire_uva);

int cmpi_mmz_release_uva(u64 uva)
{
    if (!uva)
        return -1;
    down(&g_mmb_lock);
    struct mmb *m = vorl_mmb_getby_phys(uva);
    if (!m) {
        up(&g_mmb_lock);
        return -1;
    }
    int ret = 0;
    if (--m->use_cnt <= 0) {
        ret = media_kernel_mem_unmap(&m->mmf->mfile, m->len, uva);
        mmb_drop(m);
    }
    up(&g_mmb_lock);
    return ret;
}
EXPORT_SYMBOL(cmpi_mmz_release_uva);

void cmpi_unmap(void) { MMZ_LOG(4, "cmpi_unmap not support!"); }
EXPORT_SYMBOL(cmpi_unmap);
