// Multi-bit ECC errors: a memory error record becomes a 32-byte error record
// in the report FIFO; the report work finds the processes that map the page,
// remembers those mappings, tracks the page until the kernel isolated it,
// queues an ECC event for the device manager's sensors and records the
// address in the ECC configuration data.
#include <linux/ktime.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "salvoth.h"
#include "svm_owner.h"

// Fields of a memory error section of a platform error record.
#define CPER_MEM_VALID_PA (1ULL << 1)
// The VALID values are bits of the 64-bit word at offset 0 of the section; a set bit says that the
// field of the same name holds data. The OFF values are byte offsets from the start of the
// section.
#define CPER_MEM_VALID_MODULE (1ULL << 5)
#define CPER_MEM_VALID_BANK (1ULL << 6)
#define CPER_MEM_VALID_ROW (1ULL << 8)
#define CPER_MEM_VALID_COLUMN (1ULL << 9)
#define CPER_MEM_VALID_ERROR_TYPE (1ULL << 14)
#define CPER_MEM_VALID_RANK (1ULL << 15)
#define CPER_MEM_OFF_PA 16
#define CPER_MEM_OFF_MODULE 36
#define CPER_MEM_OFF_BANK 38
#define CPER_MEM_OFF_ROW 42
#define CPER_MEM_OFF_COLUMN 44
#define CPER_MEM_OFF_ERROR_TYPE 72
#define CPER_MEM_OFF_RANK 74
// Raw value of the error type byte, compared before hbm_error_type_class maps it; it is not a
// class like ECC_TYPE_MULTI_BIT.
#define CPER_MEM_SINGLE_BIT 2U

// Preset of dev_pid before the lookup. If it is still there after a successful query, no pid was
// given and the host pid query is skipped.
#define ECC_PID_UNKNOWN 0xFFFFFFFFU
#define ECC_COLLECT_FORCE 0xABAB
// Returned by hbm_translate_mem_err both for an error class below multi-bit and for a module that
// is not HBM; a missing address gives -EINVAL instead.
#define ECC_ERR_NOT_HBM (-42)

// Contract of a lookup: it returns 0 with allocated va_info entries on va_list, which the caller
// must free, or non-zero with no entries left there, so the next lookup starts from an empty list.
// dev_pid gets the pid of the last entry added.
typedef int (*pid_query_fn)(unsigned long pfn, u32 *dev_pid, struct list_head *va_list);

struct pid_query_handle {
    char name[16];
    pid_query_fn query;
};

struct ecc_pids {
    u32 dev_pid;
    u32 host_pid;
};

struct hbm_fault_text {
    u32 type;
    char text[DMS_EVENT_DATA_LEN];
};

// The scan indexes this table by event type and does not compare the type column, so the row order
// must follow the values of the ECC_EVENT constants. Each text fills a whole DMS_EVENT_DATA_LEN
// array, which lets the scan copy that fixed length.
static const struct hbm_fault_text g_hbm_multi_ecc_fault_table[] = {
    {ECC_EVENT_MULTI_ADDR, "ecc"},
    {ECC_EVENT_25_THD, "multi bits exceeds 25% thd"},
    {ECC_EVENT_FULL_THD, "multi bits exceeds thd"},
};

// Copies with memcpy instead of reading through a cast pointer, so the record needs no alignment.
// The value is taken in the byte order of the CPU.
static u64 cper_u64(const u8 *rec, u32 off)
{
    u64 v;

    memcpy(&v, rec + off, sizeof(v));
    return v;
}

static u16 cper_u16(const u8 *rec, u32 off)
{
    u16 v;

    memcpy(&v, rec + off, sizeof(v));
    return v;
}

// Maps the raw type byte to the class that hbm_translate_mem_err compares with ECC_TYPE_MULTI_BIT.
// A raw 3 gives ECC_TYPE_MULTI_BIT and passes, a raw 14 gives 3, and a value that is not listed,
// such as 2, gives 0.
static u8 hbm_error_type_class(u8 mem_type)
{
    switch (mem_type) {
    case 3: case 12: case 17: case 19: case 21:
        return ECC_TYPE_MULTI_BIT;
    case 13: case 16: case 18: case 20: case 22:
        return 1;
    case 14:
        return 3;
    case 30:
        return 4;
    default:
        return 0;
    }
}

// Classes go by module number: 0 and 1 are DDR, 2 to 65 are HBM, 66 and above are other. Module 65
// therefore passes the translation, while 66 ends in ECC_ERR_NOT_HBM.
static u8 hbm_module_class(u16 module)
{
    if (module <= 1)
        return ECC_MODULE_DDR;
    if (module <= 65)
        return ECC_MODULE_HBM;
    return ECC_MODULE_OTHER;
}

// Reads the section at mem_err up to byte 75, the end of the rank field, when the rank bit is set.
// Optional fields such as row or column keep the 0 from the memset when their valid bit is clear.
// On failure out is only partly filled, so callers must check the result before they use it.
int hbm_translate_mem_err(const void *mem_err, struct ecc_addr_info *out)
{
    const u8 *rec = (const u8 *)mem_err;
    u64 valid = cper_u64(rec, 0);

    memset(out, 0, sizeof(*out));
    out->kind = ECC_KIND_ACTUAL;
    if (valid & CPER_MEM_VALID_ERROR_TYPE)
        out->type = hbm_error_type_class(rec[CPER_MEM_OFF_ERROR_TYPE]);
    if (out->type < ECC_TYPE_MULTI_BIT) {
        mem_err("ECC type is not multiple bit. (type=%u; valid_bits=0x%llx)", out->type, ULL(valid));
        return ECC_ERR_NOT_HBM;
    }
    if (valid & CPER_MEM_VALID_MODULE)
        out->module_type = hbm_module_class(cper_u16(rec, CPER_MEM_OFF_MODULE));
    if (out->module_type != ECC_MODULE_HBM) {
        mem_err("ECC module is not hbm. (module=%u)", out->module_type);
        return ECC_ERR_NOT_HBM;
    }
    if (valid & CPER_MEM_VALID_RANK)
        out->rank = cper_u16(rec, CPER_MEM_OFF_RANK);
    out->module_id = cper_u16(rec, CPER_MEM_OFF_MODULE);
    if (valid & CPER_MEM_VALID_BANK)
        out->bank = cper_u16(rec, CPER_MEM_OFF_BANK);
    if (valid & CPER_MEM_VALID_ROW)
        out->row = cper_u16(rec, CPER_MEM_OFF_ROW);
    if (valid & CPER_MEM_VALID_COLUMN)
        out->col = cper_u16(rec, CPER_MEM_OFF_COLUMN);
    if (valid & CPER_MEM_VALID_PA)
        out->physical_addr = cper_u64(rec, CPER_MEM_OFF_PA);
    // A 0 here means either a clear valid bit or a field that really holds 0. Both are refused,
    // because the die and the page number are derived from this address later.
    if (out->physical_addr == 0) {
        mem_err("ECC physical address is invalid.");
        return -EINVAL;
    }
    return 0;
}

// The die of an address, refused when the state has no room for it.
static int memory_addr_die(u64 pa, u32 *die)
{
    // The die found here indexes the per-die arrays of the tool, in the record path and in the
    // report work alike, so both give up on a report when this fails.
    u32 chip = 0;
    int ret = memory_get_adapter()->get_chip_die_id(pa, &chip, die);

    if (ret == 0 && *die >= ECC_DEV_MAX)
        ret = -EINVAL;
    return ret;
}

// Fills list through an optional adapter hook; without the hook it returns 0 and the list stays as
// the caller zeroed it.
static int memory_matrix_multi_ecc_handle(u32 die, struct multi_ecc_report *rep, struct matrix_ecc_list *list)
{
    struct adapter *ad = memory_get_adapter();
    int ret;

    if (ad->get_matrix_ecc == NULL)
        return 0;
    ret = ad->get_matrix_ecc(die, rep->info.physical_addr, list);
    if (ret != 0) {
        mem_err("get matrix ecc failed.");
        return ret;
    }
    // memory_multi_ecc_record uses count as the loop limit over recs, so a larger value from the
    // adapter is cut here.
    list->count = min(list->count, MATRIX_ECC_MAX);
    return 0;
}

// Runs in the receive context of the caller (no sleeping): translation,
// then the FIFO; the rest is the report work's.
void memory_multi_ecc_record(const void *mem_err)
{
    struct ecc_config_tool *tool = g_ecc_config_tool;
    const u8 *rec = (const u8 *)mem_err;
    struct matrix_ecc_list list;
    struct multi_ecc_report rep;
    struct ecc_addr_info info;
    unsigned long flags;
    u32 die = 0, i;
    int ret;

    if (rec == NULL || tool == NULL)
        return;
    // Single-bit errors leave quietly at this point; other unsuitable types go on to the
    // translation, which logs and refuses them.
    if ((cper_u64(rec, 0) & CPER_MEM_VALID_ERROR_TYPE) && rec[CPER_MEM_OFF_ERROR_TYPE] == CPER_MEM_SINGLE_BIT)
        return;
    mem_info("Enter memory ECC info record.");
    memset(&rep, 0, sizeof(rep));
    ret = hbm_translate_mem_err(rec, &info);
    if (ret != 0) {
        mem_err("Translate memory error info failed. (ret=%d)", ret);
        return;
    }
    rep.info = info;
    ret = memory_addr_die(rep.info.physical_addr, &die);
    if (ret != 0) {
        mem_err("parse devid to chipid & devid fail.ret=%d", ret);
        return;
    }
    // Cleared before the type check because the matrix step can be skipped; count is then 0
    // instead of whatever the stack held.
    memset(&list, 0, sizeof(list));
    if (rep.info.type == ECC_TYPE_MULTI_BIT) {
        ret = memory_matrix_multi_ecc_handle(die, &rep, &list);
        if (ret != 0) {
            mem_err("handle matrix multi ecc fail.ret=%d", ret);
            return;
        }
    }
    if (memory_get_adapter()->fill_record_ext != NULL)
        memory_get_adapter()->fill_record_ext(&rep, &list);

    // The recorder and the report work both take fifo_lock with interrupts off, so a recorder that
    // interrupts the worker on the same CPU cannot spin on a lock held beneath it. The lock also
    // makes each full check and its insertion one step.
    spin_lock_irqsave(&tool->fifo_lock, flags);
    // No work is queued on this exit. Each earlier insertion was followed by queue_work, so a full
    // FIFO already has a run due.
    if (kfifo_is_full(&tool->report_fifo)) {
        spin_unlock_irqrestore(&tool->fifo_lock, flags);
        mem_err("Reported multi ECC buff is full.");
        return;
    }
    kfifo_in(&tool->report_fifo, &rep, 1);
    for (i = 0; i < list.count; i++) {
        // The address itself was queued just above, so its copy in the list is skipped. For
        // address 0x1000 and a list of 0x1000, 0x2000 and 0x3000, the FIFO gets three records, not
        // four.
        if (list.recs[i].info.physical_addr == rep.info.physical_addr)
            continue;
        if (kfifo_is_full(&tool->report_fifo)) {
            spin_unlock_irqrestore(&tool->fifo_lock, flags);
            mem_err("Reported idx %u multi ECC buff is full.", i);
            // The records that did fit still need a run of the work; the remaining ones of the
            // list are dropped.
            queue_work(system_wq, &tool->report_work);
            return;
        }
        kfifo_in(&tool->report_fifo, &list.recs[i], 1);
    }
    spin_unlock_irqrestore(&tool->fifo_lock, flags);
    queue_work(system_wq, &tool->report_work);
}

// ---- process lookup ------------------------------------------------------------------------
static void memory_va_info_list_free(struct list_head *head)
{
    struct va_info *v, *n;

    list_for_each_entry_safe(v, n, head, link) {
        list_del(&v->link);
        kfree(v);
    }
}

// Each entry holds a reference on its task, which has to be dropped along with the entry.
static void memory_to_kill_free(struct list_head *tokill)
{
    struct to_kill *tk, *n;

    list_for_each_entry_safe(tk, n, tokill, nd) {
        list_del(&tk->nd);
        put_task_struct(tk->tsk);
        kfree(tk);
    }
}

// Finds the processes that map the page through the kernel's own mapping data and turns each into
// a va_info. -ESRCH stands for an invalid pfn, an offline page, an unmapped page or an empty
// result. When several processes map the page, dev_pid ends as that of the last one.
static int collect_process_by_pfn(unsigned long pfn, u32 *dev_pid, struct list_head *va_list)
{
    struct to_kill *tk, *n;
    struct page *page, *head;
    LIST_HEAD(tokill);

    if (!pfn_valid(pfn)) {
        mem_err("pfn 0x%llx is invalid", ULL(pfn));
        return -ESRCH;
    }
    page = pfn_to_online_page(pfn);
    if (page == NULL) {
        mem_err("pfn 0x%llx to page is invalid", ULL(pfn));
        return -ESRCH;
    }
    // Lock and mapping check use the head page, so a pfn in the middle of a compound page, such as
    // a huge page, is handled through its head.
    head = compound_head(page);
    lock_page(head);
    if (!page_mapped(head)) {
        unlock_page(head);
        return -ESRCH;
    }
    collect_procs(head, &tokill, ECC_COLLECT_FORCE);
    unlock_page(head);
    if (list_empty(&tokill))
        return -ESRCH;
    list_for_each_entry_safe(tk, n, &tokill, nd) {
        struct va_info *v = (struct va_info *)kzalloc(sizeof(*v), GFP_KERNEL);

        // Entries added earlier are freed too, so a failed lookup hands back an empty list. The
        // current tk is still linked, so memory_to_kill_free releases it with the others.
        if (v == NULL) {
            mem_err("New va info kzalloc failed.");
            memory_va_info_list_free(va_list);
            memory_to_kill_free(&tokill);
            return -ENOMEM;
        }
        v->dev_pid = (u32)tk->tsk->pid;
        v->va = tk->addr;
        v->size = (u16)tk->size_shift;
        list_add_tail(&v->link, va_list);
        *dev_pid = v->dev_pid;
        list_del(&tk->nd);
        put_task_struct(tk->tsk);
        kfree(tk);
    }
    return 0;
}

// Follows the same contract as collect_process_by_pfn but takes the owners from the svm side. The
// owner list is cleared on every exit, after a failed query as well, which is why all paths go
// through out.
static int svm_query_devpid_by_pfn(unsigned long pfn, u32 *dev_pid, struct list_head *va_list)
{
    struct svm_pfn_owner_info *o;
    LIST_HEAD(owners);
    int ret;

    ret = hal_kernel_svm_query_pfn_owner_info(pfn, &owners);
    if (ret != 0) {
        mem_warn("get pfn owner info unsuccessfully");
        goto out;
    }
    if (list_empty(&owners)) {
        ret = -ESRCH;
        goto out;
    }
    list_for_each_entry(o, &owners, list) {
        struct va_info *v = (struct va_info *)kzalloc(sizeof(*v), GFP_KERNEL);

        if (v == NULL) {
            mem_err("New va info kzalloc failed.");
            memory_va_info_list_free(va_list);
            ret = -ENOMEM;
            goto out;
        }
        v->dev_pid = o->pid;
        v->va = o->va;
        v->size = o->size;
        list_add_tail(&v->link, va_list);
        *dev_pid = o->pid;
    }
out:
    hal_kernel_svm_clear_pfn_owner_info_list(&owners);
    return ret;
}

static const struct pid_query_handle g_pid_query_handle[] = {
    {"kernel", collect_process_by_pfn},
    {"svm", svm_query_devpid_by_pfn},
};

// Tries the lookups in table order and keeps the first that succeeds. For a page that no process
// maps in the kernel's view, the first returns -ESRCH and the svm lookup decides the result. A
// non-zero return leaves va_list empty; after 0 the caller owns the entries on it.
static int memory_check_ecc_pfn_status(u32 die, u64 pa, struct ecc_pids *pids, struct list_head *va_list)
{
    unsigned long pfn = (unsigned long)(pa >> PAGE_SHIFT);
    struct va_info *v, *n;
    u32 i, a, b, kind;
    int ret = -ESRCH;

    pids->dev_pid = ECC_PID_UNKNOWN;
    pids->host_pid = 0;
    for (i = 0; i < ARRAY_SIZE(g_pid_query_handle); i++) {
        ret = g_pid_query_handle[i].query(pfn, &pids->dev_pid, va_list);
        if (ret == 0) {
            mem_info("[dev%u]get pfn 0x%lx device pid through %s succ, pid %u.", die, pfn,
                     g_pid_query_handle[i].name, pids->dev_pid);
            break;
        }
        mem_debug("[dev%u]get pfn 0x%lx device pid through %s fail.", die, pfn, g_pid_query_handle[i].name);
    }
    if (ret != 0)
        return ret;
    if (pids->dev_pid == ECC_PID_UNKNOWN)
        return 0;
    ret = devdrv_query_process_host_pid((int)pids->dev_pid, &a, &b, &pids->host_pid, &kind);
    if (ret != 0) {
        mem_err("Get host pid failed. (dev_pid=%d; ret=%d)", (int)pids->dev_pid, ret);
        memory_va_info_list_free(va_list);
        return ret;
    }
    mem_info("devpid %u host pid %u.", pids->dev_pid, pids->host_pid);
    // Each mapping needs its own host pid, because memory_update_pa_va_info compares by it. A
    // failed query drops that mapping alone, and the function still returns 0.
    list_for_each_entry_safe(v, n, va_list, link) {
        ret = devdrv_query_process_host_pid((int)v->dev_pid, &a, &b, &v->host_pid, &kind);
        if (ret != 0) {
            mem_err("not service process. (dev_pid=%d; ret=%d)", (int)v->dev_pid, ret);
            list_del(&v->link);
            kfree(v);
        }
    }
    return 0;
}

// ---- handling of one report ----------------------------------------------------------------
static int memory_update_pa_va_info(u32 die, const struct multi_ecc_report *rep, struct list_head *va_list)
{
    // Moves the mappings into the queue of the die. Each one is unlinked first and freed on every
    // path, so va_list is empty afterwards and the queue holds entries of its own.
    struct va_queue *q = &g_ecc_config_tool->va_info_queue[die];
    struct va_info *v, *n;
    int ret = 0;

    mutex_lock(&q->lock);
    list_for_each_entry_safe(v, n, va_list, link) {
        struct va_info_entry *e;
        bool dup = false;

        list_del(&v->link);
        // With ECC_VA_INFO_MAX entries queued, further mappings are dropped and ret is left
        // unchanged. The loop goes on rather than breaking, so that va_list is still emptied.
        if (q->count >= ECC_VA_INFO_MAX) {
            kfree(v);
            continue;
        }
        list_for_each_entry(e, &q->list, link) {
            // Host pid, address and size must all match for a duplicate. The tag is not compared,
            // so a known mapping keeps the tag of its first report.
            if (e->host_pid == v->host_pid && e->va == v->va && e->size == v->size) {
                dup = true;
                break;
            }
        }
        if (dup) {
            mem_info("cur va info is already in queue(dev_id=%u, host_pid=%d, va_addr=%llx, size=%u)", die,
                     (int)v->host_pid, ULL(v->va), v->size);
            kfree(v);
            continue;
        }
        e = (struct va_info_entry *)kzalloc(sizeof(*e), GFP_KERNEL);
        if (e == NULL) {
            // Only this mapping is lost: the queue keeps what it holds.
            mem_err("kzalloc urd va info failed(dev_id=%u, dev_pid=%d)", die, (int)v->dev_pid);
            kfree(v);
            ret = -ENOMEM;
            continue;
        }
        e->host_pid = v->host_pid;
        e->tag = (u16)rep->tag;
        e->va = v->va;
        e->size = v->size;
        list_add_tail(&e->link, &q->list);
        q->count++;
        kfree(v);
    }
    mutex_unlock(&q->lock);
    return ret;
}

// The caller holds the lock of this die's unisolated queue. Test and insertion must happen under
// one hold, or two callers could add the same pfn.
static bool hbm_is_in_unisolated_pfns(u32 die, u64 pfn)
{
    struct unisolated_pfn *p;

    list_for_each_entry(p, &g_ecc_config_tool->unisolated[die].list, link) {
        if (p->pfn == pfn)
            return true;
    }
    return false;
}

// Puts the page on the die's list, where it stays until period_check_ecc_pfns finds it isolated. A
// page that is isolated already, or an invalid pfn, is not tracked and counts as success. Two
// errors in one page make one entry: with 4 KiB pages, 0x12345010 and 0x12345ff0 both give pfn
// 0x12345.
static int memory_add_unisolated_multi_ecc_event(u32 die, const struct multi_ecc_report *rep)
{
    struct pfn_queue *q = &g_ecc_config_tool->unisolated[die];
    unsigned long pfn = (unsigned long)(rep->info.physical_addr >> PAGE_SHIFT);
    struct unisolated_pfn *p;
    int ret = 0;

    if (pfn_hwpoison_isolated(pfn)) {
        mem_debug("[dev%u]pfn 0x%lx isolate succ.", die, pfn);
        return 0;
    }
    if (!pfn_valid(pfn)) {
        mem_debug("[dev%u]pfn 0x%lx is invalid, won't report.", die, pfn);
        return 0;
    }
    mutex_lock(&q->lock);
    if (!hbm_is_in_unisolated_pfns(die, pfn)) {
        p = (struct unisolated_pfn *)kzalloc(sizeof(*p), GFP_KERNEL);
        if (p == NULL) {
            mem_err("New pfn kzalloc failed.");
            ret = -ENOMEM;
        } else {
            p->pid = rep->pid;
            p->pfn = pfn;
            list_add_tail(&p->link, &q->list);
            q->count++;
            mem_info("[dev%u]pfn 0x%lx add unisolated multi ecc event succ.", die, pfn);
        }
    }
    mutex_unlock(&q->lock);
    return ret;
}

// The queue owns event only after a return of 0; on -EEXIST the caller still has to free it.
// Address events join the tail and may repeat. Of any other type one event per device is kept, and
// it goes to the head, so the scan meets it before the address events.
int hbm_add_ecc_event(struct ecc_event *event)
{
    struct ecc_config_tool *tool = g_ecc_config_tool;
    struct ecc_event *e;

    mutex_lock(&tool->event_lock);
    if (event->type == ECC_EVENT_MULTI_ADDR) {
        list_add_tail(&event->link, &tool->multi_ecc_event_queue);
    } else {
        list_for_each_entry(e, &tool->multi_ecc_event_queue, link) {
            if (e->type == event->type && e->dev_id == event->dev_id) {
                mutex_unlock(&tool->event_lock);
                return -EEXIST;
            }
        }
        list_add(&event->link, &tool->multi_ecc_event_queue);
    }
    tool->event_num++;
    mutex_unlock(&tool->event_lock);
    return 0;
}

static int memory_add_multi_ecc_event(u32 die, const struct multi_ecc_report *rep, u8 type)
{
    struct ecc_event *ev = (struct ecc_event *)kzalloc(sizeof(*ev), GFP_KERNEL);
    int ret;

    if (ev == NULL) {
        mem_err("New ecc event kzalloc failed.");
        return -ENOMEM;
    }
    ev->physical_addr = rep->info.physical_addr;
    ev->dev_id = die;
    ev->pid = rep->pid;
    ev->type = type;
    ret = hbm_add_ecc_event(ev);
    if (ret != 0) {
        mem_err("[dev%u]Add multi ecc event failed. (ret=%d)", die, ret);
        kfree(ev);
    }
    return ret;
}

// Tracks the page and queues an address event, unless the type is not exactly ECC_TYPE_MULTI_BIT
// or check_mirror_addr returns non-zero. Those two cases return 0, and handle_ecc_type_info still
// goes on to record the address. A failure to track the page is logged and does not hold back the
// event.
static int memory_report_multi_ecc_event(u32 die, const struct multi_ecc_report *rep)
{
    struct adapter *ad = memory_get_adapter();
    int ret;

    if (rep->info.type != ECC_TYPE_MULTI_BIT) {
        mem_info("currect ecc is not multi bit ecc, won't report.");
        return 0;
    }
    if (ad->check_mirror_addr != NULL && ad->check_mirror_addr(rep->info.physical_addr, die) != 0) {
        mem_info("current multi bit addr is within mirror addr, won't report.(physical_addr=%llx)",
                 ULL(rep->info.physical_addr));
        return 0;
    }
    ret = memory_add_unisolated_multi_ecc_event(die, rep);
    if (ret != 0)
        mem_err("[dev%u]check soft offline status failed. (ret=%d)", die, ret);
    return memory_add_multi_ecc_event(die, rep, ECC_EVENT_MULTI_ADDR);
}

// The caller holds record_lock.
static int memory_record_multi_ecc_addr_info(u32 die, struct multi_ecc_report *rep)
{
    struct ecc_config_tool *tool = g_ecc_config_tool;
    struct adapter *ad = memory_get_adapter();
    struct hbm_multi_ecc_header *hdr;
    struct hbm_ecc_statistics *st;
    struct ecc_addr_info *recs;
    u32 cap = hbm_record_capacity(die), n, i;
    int ret;

    hdr = (struct hbm_multi_ecc_header *)memory_get_ecc_headers_addr(die, tool->config_data);
    if (hdr == NULL) {
        mem_err("get head info fail.");
        return -EINVAL;
    }
    // A result of 0 from filter_addr means that the address is to be left out; it counts as
    // success and nothing is stored.
    if (ad->filter_addr != NULL && ad->filter_addr(die, rep->info.physical_addr) == 0) {
        mem_event("phy addr 0x%llx has been filtered.", ULL(rep->info.physical_addr));
        return 0;
    }
    // length counts bytes of records. With a capacity of 4, a length of 4 * ECC_ADDR_INFO_LEN is
    // refused, while 3 * ECC_ADDR_INFO_LEN gives n = 3, the last free slot. The check comes before
    // the duplicate search, so a full table returns -ENOSPC for a known page too.
    if (hdr->length >= cap * ECC_ADDR_INFO_LEN) {
        mem_err("The recorded multi bit ECC address has reached the maximum value %d.", (int)cap);
        mem_err("The current length is %d.", (int)hdr->length);
        return -ENOSPC;
    }
    recs = (struct ecc_addr_info *)((u8 *)hdr + ECC_MULTI_REC_OFF);
    n = hdr->length / ECC_ADDR_INFO_LEN;
    for (i = 0; i < n; i++) {
        // One record is kept per page and module type. With 4 KiB pages, 0x12345010 and 0x12345ff0
        // differ by 0xfe0, which shifts to 0, so the second is a duplicate. 0x12345ff0 and
        // 0x12346010 give 0x3fe0, which shifts to 3, so both are stored although they lie only
        // 0x20 apart.
        if (recs[i].module_type == rep->info.module_type &&
            ((recs[i].physical_addr ^ rep->info.physical_addr) >> PAGE_SHIFT) == 0) {
            mem_err("[dev%u]phy addr 0x%llx has already been recorded.", die, ULL(rep->info.physical_addr));
            return 0;
        }
    }
    // The time has to be set in rep before the copy, as the stored record takes it from there.
    rep->info.time = (u64)ktime_get_real_seconds();
    recs[n] = rep->info;
    hdr->length = (u16)(hdr->length + ECC_ADDR_INFO_LEN);

    st = memory_get_statistics_info_addr(die, tool->config_data);
    if (st == NULL)
        mem_err("fail to get statistics record, can't update statistics info.");
    else if (rep->info.module_type != ECC_MODULE_DDR)
        st->recorded++;
    if (ad->check_mirror_addr != NULL && ad->check_mirror_addr(rep->info.physical_addr, die) != 0) {
        tool->multi_cnt[die][ECC_CNT_MIRROR][1]++;
        mem_event("dev%u]mirror_addr_multi_ecc_count %u.", die, tool->multi_cnt[die][ECC_CNT_MIRROR][1]);
    }
    // The kind serves as an offset from ECC_CNT_ACTUAL, so these counters must stay in the same
    // order as the kinds. The bound keeps a larger kind from counting in a slot that is not its
    // own.
    if (rep->info.kind <= ECC_KIND_PREDICTED)
        tool->multi_cnt[die][ECC_CNT_ACTUAL + rep->info.kind][1]++;
    hbm_update_ecc_aggregate_record(die);

    ret = hbm_write_ecc_config_data(die);
    if (ret != 0) {
        mem_err("Handle multiple ecc info write flash failed. (ret=%d; dev_id=%u)", ret, die);
        return ret;
    }
    hbm_check_statistic_to_bbox(die);
    // Set only after the flash write has succeeded; a failed write returns before this point.
    tool->pending[die] = 1;
    mem_event("new multi ECC address has been recorded.");
    return 0;
}

// The three steps do not depend on each other's success: a lost mapping or event is logged, and
// the address is still recorded. Only the result of the recording is returned. The caller holds
// record_lock, which the last step needs.
static int handle_ecc_type_info(u32 die, struct multi_ecc_report *rep, struct list_head *va_list)
{
    int ret;

    ret = memory_update_pa_va_info(die, rep, va_list);
    if (ret != 0)
        mem_err("Update va info failed, ret:%d", ret);
    ret = memory_report_multi_ecc_event(die, rep);
    if (ret != 0)
        mem_err("Judge multiple ecc isolated failed, ret:%d", ret);
    ret = memory_record_multi_ecc_addr_info(die, rep);
    if (ret != 0)
        mem_err("Record multiple ecc_addr_info failed, ret:%d", ret);
    return ret;
}

// One run empties the whole FIFO, because queue_work on a work that is already pending adds no
// second run and several reports may hang on one. A report whose die cannot be found is dropped
// and the loop goes on with the next.
void memory_err_report_task(struct work_struct *work)
{
    struct ecc_config_tool *tool = container_of(work, struct ecc_config_tool, report_work);
    struct multi_ecc_report rep;
    unsigned long flags;

    for (;;) {
        struct ecc_pids pids;
        LIST_HEAD(va_list);
        u32 die = 0;
        unsigned int got;
        int ret;

        // The spinlock covers just the removal into the local rep; the steps after it take mutexes
        // and allocate memory, so they may sleep.
        spin_lock_irqsave(&tool->fifo_lock, flags);
        got = kfifo_out(&tool->report_fifo, &rep, 1);
        spin_unlock_irqrestore(&tool->fifo_lock, flags);
        if (got == 0)
            break;
        mem_event("physical_addr=0x%llx, rank=0x%x, type=0x%x, module=0x%x, module_id=0x%x.", ULL(rep.info.physical_addr),
                  rep.info.rank, rep.info.type, rep.info.module_type, rep.info.module_id);
        mem_event("bank=0x%x, row=0x%x, column=0x%x.", rep.info.bank, rep.info.row, rep.info.col);
        ret = memory_addr_die(rep.info.physical_addr, &die);
        if (ret != 0) {
            mem_err("parse devid to chipid & devid fail.ret=%d", ret);
            continue;
        }
        mem_info("mirror_count %u, actual_count %u, enumerated_count %u, predicted_count %u.",
                 tool->multi_cnt[die][ECC_CNT_MIRROR][1], tool->multi_cnt[die][ECC_CNT_ACTUAL][1],
                 tool->multi_cnt[die][ECC_CNT_ENUMERATED][1], tool->multi_cnt[die][ECC_CNT_PREDICTED][1]);
        // A failed lookup does not end the handling. va_list is then empty, and the address is
        // still reported and recorded.
        ret = memory_check_ecc_pfn_status(die, rep.info.physical_addr, &pids, &va_list);
        if (ret != 0)
            mem_err("check ecc pfn status.ret=%d", ret);
        // This is the outer lock: the queue locks and event_lock are taken inside it, so code that
        // holds one of those must not ask for record_lock. It also guards config_data, which
        // hbm_clear_tool frees under the same lock.
        mutex_lock(&tool->record_lock);
        ret = handle_ecc_type_info(die, &rep, &va_list);
        mutex_unlock(&tool->record_lock);
        if (ret != 0)
            mem_err("Handle ecc info failed. (ret=%d)", ret);
        memory_va_info_list_free(&va_list);
    }
    mem_info("exit ecc_config succeed.");
}

// ---- page tracking ---------------------------------------------------------------------------
void period_check_ecc_pfns(void)
{
    // Drops a page only when it is isolated and a scan has set reported. A page that is isolated
    // before the first scan therefore stays listed and still raises one event. The global tool
    // must exist, as the pointer is not tested here.
    u32 die;

    for (die = 0; die < ECC_DEV_MAX; die++) {
        struct pfn_queue *q = &g_ecc_config_tool->unisolated[die];
        struct unisolated_pfn *p, *n;

        mutex_lock(&q->lock);
        list_for_each_entry_safe(p, n, &q->list, link) {
            if (p->reported != 0 && pfn_hwpoison_isolated((unsigned long)p->pfn)) {
                mem_info("pfn 0x%lx has been isolated.", (unsigned long)p->pfn);
                list_del(&p->link);
                kfree(p);
                q->count--;
            }
        }
        mutex_unlock(&q->lock);
    }
}

// Sets up both queues of each die, the pages and the mappings. The release is split:
// hbm_isolated_pfn_queue_free empties the page queues of all dies, hbm_pa_va_info_queue_free the
// mapping queue of a single one.
void hbm_isolated_pfn_queue_init(void)
{
    u32 die;

    for (die = 0; die < ECC_DEV_MAX; die++) {
        INIT_LIST_HEAD(&g_ecc_config_tool->unisolated[die].list);
        g_ecc_config_tool->unisolated[die].count = 0;
        mutex_init(&g_ecc_config_tool->unisolated[die].lock);
        INIT_LIST_HEAD(&g_ecc_config_tool->va_info_queue[die].list);
        g_ecc_config_tool->va_info_queue[die].count = 0;
        mutex_init(&g_ecc_config_tool->va_info_queue[die].lock);
    }
}

void hbm_isolated_pfn_queue_free(void)
{
    u32 die;

    for (die = 0; die < ECC_DEV_MAX; die++) {
        struct pfn_queue *q = &g_ecc_config_tool->unisolated[die];
        struct unisolated_pfn *p, *n;

        mutex_lock(&q->lock);
        list_for_each_entry_safe(p, n, &q->list, link) {
            list_del(&p->link);
            kfree(p);
        }
        q->count = 0;
        mutex_unlock(&q->lock);
    }
}

// die must be below ECC_DEV_MAX, as it is used as an index unchecked. List head and lock stay
// valid, and with count back at 0 the queue can take ECC_VA_INFO_MAX mappings again.
void hbm_pa_va_info_queue_free(u32 die)
{
    struct va_queue *q = &g_ecc_config_tool->va_info_queue[die];
    struct va_info_entry *e, *n;

    mutex_lock(&q->lock);
    list_for_each_entry_safe(e, n, &q->list, link) {
        list_del(&e->link);
        kfree(e);
    }
    q->count = 0;
    mutex_unlock(&q->lock);
}

// ---- sensor scans ----------------------------------------------------------------------------
static bool hbm_scan_para_ok(u64 private_data, struct dms_sensor_event_data *data, u32 want_sid, u32 *die)
{
    // private_data carries the die in bits 32 to 63 and the sensor id in bits 16 to 31.
    // 0x0000000100010000 is die 1 and sensor 1, which fits the fault scan but not the unisolated
    // scan, which wants 0. The die is written before the checks, so a caller must not use it after
    // false.
    u32 sid = (u32)(private_data >> 16) & 0xffffU;

    *die = (u32)(private_data >> 32);
    if (data == NULL || *die >= ECC_DEV_MAX || sid != want_sid || g_ecc_config_tool == NULL) {
        mem_err("Invalid para. (data=%d; die_id=%u; s_id=%u)", data != NULL ? 1 : 0, *die, sid);
        return false;
    }
    return true;
}

// Gives a single entry for the die, however many pages are waiting, and gives it again at each
// scan while the list is not empty. No page is removed here; setting reported is what allows
// period_check_ecc_pfns to drop it once it is isolated.
int hbm_unisolated_multi_ecc_event_scan(u64 private_data, struct dms_sensor_event_data *data)
{
    static const char text[] = "appread new multi-bits ecc";
    struct unisolated_pfn *p;
    struct pfn_queue *q;
    u32 die, pid = 0;

    if (!hbm_scan_para_ok(private_data, data, 0, &die))
        return -EINVAL;
    data->event_count = 0;
    q = &g_ecc_config_tool->unisolated[die];
    mutex_lock(&q->lock);
    if (q->count > 0) {
        struct dms_sensor_event_entry *e = &data->sensor_data[0];

        memset(e, 0, sizeof(*e));
        e->event_id = 1;
        memcpy(e->event_data, text, sizeof(text));
        list_for_each_entry(p, &q->list, link) {
            p->reported = 1;
            if (pid == 0 && p->pid != 0)
                pid = p->pid;
        }
        e->pid = pid;
        e->data_size = DMS_EVENT_DATA_LEN;
        data->event_count = 1;
    }
    mutex_unlock(&q->lock);
    return 0;
}

// Turns the queued events of one die into sensor entries. Address events are consumed, so each is
// delivered once; the threshold events stay queued and come back at every scan. As
// hbm_add_ecc_event puts those at the head, they take the first entries.
int hbm_multi_ecc_fault_event_scan(u64 private_data, struct dms_sensor_event_data *data)
{
    struct ecc_config_tool *tool;
    struct ecc_event *ev, *n;
    u32 die, count = 0;

    if (!hbm_scan_para_ok(private_data, data, 1, &die))
        return -EINVAL;
    tool = g_ecc_config_tool;
    data->event_count = 0;
    mutex_lock(&tool->event_lock);
    list_for_each_entry_safe(ev, n, &tool->multi_ecc_event_queue, link) {
        struct dms_sensor_event_entry *e;

        // The entry array is full; what is left in the queue waits for the next scan.
        if (count >= DMS_MAX_EVENT_NUM)
            break;
        // Events of other dies, and types without a row in the table, stay queued and use up no
        // entry.
        if (ev->dev_id != die || ev->type >= ARRAY_SIZE(g_hbm_multi_ecc_fault_table))
            continue;
        e = &data->sensor_data[count];
        memset(e, 0, sizeof(*e));
        e->event_id = ev->type;
        if (ev->type == ECC_EVENT_MULTI_ADDR) {
            // Address 0x12345000 with pid 77 is written as "ecc 0x0000000012345000-77". snprintf
            // cuts what does not fit in DMS_EVENT_DATA_LEN and still ends the text with a NUL.
            int len = snprintf(e->event_data, DMS_EVENT_DATA_LEN, "%s 0x%016llx-%u",
                               g_hbm_multi_ecc_fault_table[0].text, ULL(ev->physical_addr), ev->pid);
            if (len < 0) {
                mem_err("Snprintf ecc data failed. (ret=%d; physical_addr=0x%llx; pid=%d", len, ULL(ev->physical_addr),
                        (int)ev->pid);
                continue;
            }
            list_del(&ev->link);
            kfree(ev);
            tool->event_num--;
        } else {
            memcpy(e->event_data, g_hbm_multi_ecc_fault_table[ev->type].text, DMS_EVENT_DATA_LEN);
        }
        e->data_size = DMS_EVENT_DATA_LEN;
        count++;
    }
    data->event_count = (u8)count;
    mutex_unlock(&tool->event_lock);
    return 0;
}
