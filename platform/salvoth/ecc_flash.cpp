// ECC configuration data: the 64 KiB block of the security-module flash that
// keeps, per device, the recorded multi-bit addresses, the single-bit
// records and the error statistics; its checks and repair at start, the
// flash access with retries and the single-bit record store.
#include <linux/crc16.h>
#include <linux/delay.h>
#include <linux/err.h>
#include <linux/kthread.h>
#include <linux/numa.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "fendrell.h"
#include "salvoth.h"

// Works on an image of the flash block in memory, split into one area per device.
// hbm_read_sec_ecc_config_data fills the image, hbm_init_memory_data checks or repairs a device's
// multi-bit part, and hbm_init_single_ecc_info loads the single-bit part into a separate store.
// Changes to that store travel back through the image to flash in
// hbm_write_single_ecc_data_to_flash. The pointer below is used without a null test, so it has to
// be set before these functions run.
struct ecc_config_tool *g_ecc_config_tool;
static struct single_ecc_tool g_single_tools[ECC_DEV_MAX];

struct ecc_config_tool *hbm_get_ecc_config_tool(void)
{
    return g_ecc_config_tool;
}

struct ecc_config_tool *memory_get_single_ecc_config_tools(void)
{
    return g_ecc_config_tool;
}

struct single_ecc_tool *memory_get_single_ecc_tool(void)
{
    return g_single_tools;
}

// ---- flash operations ----------------------------------------------------------------------
enum { ECC_FLASH_OP_READ = 0, ECC_FLASH_OP_WRITE = 1, ECC_FLASH_OP_ERASE = 2 };

// Lives on the stack of the caller waiting in sec_ecc_config_handle; the task stores result before
// it sets done.
struct ecc_flash_op {
    u32 op;
    u32 dev;
    u32 offset;
    u32 len;
    u8 *buf;
    u32 done;
    int result;
};

// Sleeps after each failed try, the last one included, and hands back the result of the final try.
static int sec_ecc_config_task(void *data)
{
    struct ecc_flash_op *o = (struct ecc_flash_op *)data;
    int ret = -EINVAL;
    u32 loop;

    for (loop = 1; loop <= ECC_FLASH_RETRIES; loop++) {
        if (o->op == ECC_FLASH_OP_WRITE)
            ret = sec_flash_write(o->dev, o->offset, o->buf, o->len);
        else if (o->op == ECC_FLASH_OP_ERASE)
            ret = sec_flash_erase(o->dev, o->offset, o->len);
        else
            ret = sec_flash_read(o->dev, o->offset, o->buf, o->len);
        if (ret == 0)
            break;
        msleep(ECC_FLASH_RETRY_MS);
        mem_err("sec_ecc_config_task ret=%d, loop_cnt=%d", ret, (int)loop);
    }
    o->result = ret;
    // The record lives in the caller's frame: nothing touches it after this.
    smp_store_release(&o->done, 1U);
    return 0;
}

// Runs one flash operation in its own kernel thread while the caller sleeps.
static int sec_ecc_config_handle(u32 op, u32 offset, u32 len, u8 *buf)
{
    struct ecc_flash_op o = {op, 0, offset, len, buf, 0, 0};
    struct task_struct *task;

    task = kthread_create_on_node(sec_ecc_config_task, &o, NUMA_NO_NODE, "Hbm Flash Ops");
    if (IS_ERR(task)) {
        mem_err("hbm task(%u) failed. (errno=%ld).", op, PTR_ERR(task));
        return -EINVAL;
    }
    wake_up_process(task);
    // Pairs with the release store in the task, so result is visible once done reads 1. The wait
    // has no time limit: the task writes into this frame, which must not go away before it has
    // finished.
    while (smp_load_acquire(&o.done) == 0)
        msleep(ECC_FLASH_RETRY_MS);
    return o.result;
}

int hbm_flash_read(u32 dev, u32 offset, u32 len, u8 *buf)
{
    (void)dev;  // the block lives on flash device 0
    return sec_ecc_config_handle(ECC_FLASH_OP_READ, offset, len, buf);
}

int hbm_flash_write(u32 dev, u32 offset, u32 len, u8 *buf)
{
    (void)dev;
    return sec_ecc_config_handle(ECC_FLASH_OP_WRITE, offset, len, buf);
}

int hbm_flash_erase(u32 dev, u32 offset, u32 len)
{
    (void)dev;
    return sec_ecc_config_handle(ECC_FLASH_OP_ERASE, offset, len, NULL);
}

int hbm_read_sec_ecc_config_data(void)
{
    int ret = hbm_flash_read(0, ECC_FLASH_OFFSET, ECC_DATA_LEN, g_ecc_config_tool->config_data);

    if (ret != 0) {
        mem_err("hbm_read_sec_ecc_config_data failed. (ret=%d)", ret);
        return -EINVAL;
    }
    return 0;
}

// ---- device areas --------------------------------------------------------------------------
int memory_check_device_id(u32 dev_id)
{
    u32 dev_num = 0;
    int ret = devdrv_get_devnum(&dev_num);

    if (ret != 0) {
        mem_err("Get dev_num failed, ret %d.", ret);
        return ret;
    }
    // The in-memory state holds ECC_DEV_MAX devices whatever the count says now.
    if (dev_id >= dev_num || dev_id >= ECC_DEV_MAX) {
        mem_err("Physical addr is invalid. (dev_id=%u; dev_num=%u)", dev_id, dev_num);
        return -EINVAL;
    }
    return 0;
}

// The other address helpers build on this one and return null when it does. It asks for the device
// count on each call, so null can also mean that the count was not available.
u8 *memory_get_ecc_headers_addr(u32 dev_id, u8 *data)
{
    if (data == NULL || memory_check_device_id(dev_id) != 0)
        return NULL;
    return data + (size_t)dev_id * ECC_AREA_LEN;
}

u8 *memory_get_isolated_records_addr(u32 dev_id, u8 *data)
{
    u8 *area = memory_get_ecc_headers_addr(dev_id, data);

    return area != NULL ? area + ECC_MULTI_REC_OFF : NULL;
}

struct hbm_ecc_statistics *memory_get_statistics_info_addr(u32 dev_id, u8 *data)
{
    u8 *area = memory_get_ecc_headers_addr(dev_id, data);

    return area != NULL ? (struct hbm_ecc_statistics *)(area + ECC_STATS_OFF) : NULL;
}

// A result of 0 stands both for no records and for a refused device id.
u32 hbm_get_current_multi_ecc_record_count(u32 dev_id)
{
    struct hbm_ecc_statistics *st = memory_get_statistics_info_addr(dev_id, g_ecc_config_tool->config_data);

    return st != NULL ? st->recorded : 0;
}

// Address records a device may keep: 64, or what the chip says (at most
// what the record area holds).
u32 hbm_record_capacity(u32 dev_id)
{
    struct adapter *ad = memory_get_adapter();
    u32 cap = ECC_RECORD_CAPACITY;

    if (ad->get_record_capacity != NULL)
        ad->get_record_capacity(dev_id, &cap);
    return min(cap, ECC_MULTI_REC_LEN / ECC_ADDR_INFO_LEN);
}

// The low byte of sig_ver is the signature, the high byte the version. crc16 over no bytes returns
// its seed, so length 0 with ECC_FRESH_CRC as checksum passes the later check.
static void hbm_fresh_multi_header(struct hbm_multi_ecc_header *hdr)
{
    memset(hdr, 0, sizeof(*hdr));
    hdr->sig_ver = (u16)(ECC_MULTI_VERSION << 8 | ECC_SIGNATURE);
    hdr->crc = ECC_FRESH_CRC;
    hdr->stat_offset = ECC_STATS_OFF;
}

// The length counts bytes and comes from the stored header, so it is bounded before crc16 uses it;
// otherwise the checksum could run past the record area.
static bool hbm_is_ecc_config_data_crc_right(u8 *data, u32 dev_id, u32 max_length)
{
    u8 *area = data + (size_t)dev_id * ECC_AREA_LEN;
    struct hbm_multi_ecc_header *hdr = (struct hbm_multi_ecc_header *)area;

    if (hdr->length > max_length) {
        mem_err("cur ecc length exceed %u. (cur length=%u)", max_length, hdr->length);
        return false;
    }
    return crc16(ECC_FRESH_CRC, area + ECC_MULTI_REC_OFF, hdr->length) == hdr->crc;
}

// Accepts the multi-bit part if signature and checksum hold; the version is not compared.
// Otherwise header, records and statistics are emptied, while the single-bit part stays for its
// own check in hbm_init_ecc_mem_data.
static int hbm_check_reset_ecc_header(u8 *data, u32 dev_id)
{
    u8 *area = memory_get_ecc_headers_addr(dev_id, data);
    struct hbm_multi_ecc_header *hdr;
    u32 cap = hbm_record_capacity(dev_id);

    if (area == NULL)
        return -EINVAL;
    hdr = (struct hbm_multi_ecc_header *)area;
    if ((hdr->sig_ver & 0xff) == ECC_SIGNATURE &&
        hbm_is_ecc_config_data_crc_right(data, dev_id, cap * ECC_ADDR_INFO_LEN)) {
        // The checksum covers the records alone, so this field is set anew even in an accepted
        // header.
        hdr->stat_offset = ECC_STATS_OFF;
        return 0;
    }
    // Repaired in memory only: flash sees it with the area's next write.
    memset(area, 0, ECC_SINGLE_HDR_OFF);
    memset(area + ECC_STATS_OFF, 0, sizeof(struct hbm_ecc_statistics));
    hbm_fresh_multi_header(hdr);
    return 0;
}

// Wipes the whole area in memory, single-bit part included. The store in g_single_tools keeps its
// records until hbm_clear_single_ecc_info reloads it, and flash keeps its own until the area is
// written.
int hbm_init_ecc_config_data(u32 dev_id)
{
    u8 *area = memory_get_ecc_headers_addr(dev_id, g_ecc_config_tool->config_data);

    if (area == NULL)
        return -EINVAL;
    memset(area, 0, ECC_AREA_LEN);
    hbm_fresh_multi_header((struct hbm_multi_ecc_header *)area);
    memset(&g_ecc_config_tool->stat_copy[dev_id], 0, sizeof(g_ecc_config_tool->stat_copy[dev_id]));
    return 0;
}

// Rebuilds the counters from the records in the image. It relies on a checked length, which
// hbm_init_memory_data ensures before the call.
void hbm_init_multi_ecc_count(u32 dev_id)
{
    struct ecc_config_tool *tool = g_ecc_config_tool;
    struct adapter *ad = memory_get_adapter();
    struct hbm_multi_ecc_header *hdr;
    struct ecc_addr_info *rec;
    u32 i, n, c;

    hdr = (struct hbm_multi_ecc_header *)memory_get_ecc_headers_addr(dev_id, tool->config_data);
    if (hdr == NULL) {
        mem_err("[dev%u]get head info fail.", dev_id);
        return;
    }
    rec = (struct ecc_addr_info *)memory_get_isolated_records_addr(dev_id, tool->config_data);
    if (rec == NULL) {
        mem_err("[dev%u]get isolated records addr fail.", dev_id);
        return;
    }
    memset(tool->multi_cnt[dev_id], 0, sizeof(tool->multi_cnt[dev_id]));
    n = hdr->length / ECC_ADDR_INFO_LEN;
    for (i = 0; i < n; i++) {
        // Mirror addresses are counted on top of the kind: three records of known kinds, one at a
        // mirror address, give a mirror count of 1 and kind counts that add up to 3. A kind beyond
        // ECC_KIND_PREDICTED enters no kind count.
        if (ad->check_mirror_addr != NULL && ad->check_mirror_addr(rec[i].physical_addr, dev_id) != 0) {
            tool->multi_cnt[dev_id][ECC_CNT_MIRROR][0]++;
            mem_debug("[dev%u] mirror_addr_multi_ecc phy 0x%llx.", dev_id, ULL(rec[i].physical_addr));
        }
        if (rec[i].kind <= ECC_KIND_PREDICTED)
            tool->multi_cnt[dev_id][ECC_CNT_ACTUAL + rec[i].kind][0]++;
    }
    for (c = 0; c < 4; c++)
        tool->multi_cnt[dev_id][c][1] = tool->multi_cnt[dev_id][c][0];
    mem_info("[dev%u] multi_ecc, mirror_count %u, actual_count %u, enumerated_count %u, predicted_count %u.", dev_id,
             tool->multi_cnt[dev_id][ECC_CNT_MIRROR][0], tool->multi_cnt[dev_id][ECC_CNT_ACTUAL][0],
             tool->multi_cnt[dev_id][ECC_CNT_ENUMERATED][0], tool->multi_cnt[dev_id][ECC_CNT_PREDICTED][0]);
}

// The header check has to come first, because the statistics copy and the counters are taken from
// what it accepted or emptied.
int hbm_init_memory_data(u32 dev_id)
{
    struct ecc_config_tool *tool = g_ecc_config_tool;
    struct hbm_multi_ecc_header *hdr;
    struct hbm_ecc_statistics *st;
    int ret = hbm_check_reset_ecc_header(tool->config_data, dev_id);

    if (ret != 0) {
        mem_err("Reset ECC header info failed. (dev_id=%u; ret=%d)", dev_id, ret);
        return ret;
    }
    hdr = (struct hbm_multi_ecc_header *)memory_get_ecc_headers_addr(dev_id, tool->config_data);
    st = memory_get_statistics_info_addr(dev_id, tool->config_data);
    if (hdr == NULL || st == NULL) {
        mem_err("Copy ECC statistics info failed. (dev_id=%u; ret=%d)", dev_id, -EINVAL);
        return -EINVAL;
    }
    mem_debug("Statistics record data. (signature=0x%x; version=0x%x; length=0x%x; crc_check=0x%x)",
              hdr->sig_ver & 0xffU, (u32)hdr->sig_ver >> 8, hdr->length, hdr->crc);
    memcpy(&tool->stat_copy[dev_id], st, sizeof(tool->stat_copy[dev_id]));
    hbm_init_multi_ecc_count(dev_id);
    return 0;
}

// Writes the whole area, single-bit part included, but renews the checksum of the multi-bit
// records alone; the single-bit one must already be right. It takes no lock, so the caller has to
// keep others from changing the area meanwhile.
int hbm_write_ecc_config_data(u32 dev_id)
{
    u8 *area = memory_get_ecc_headers_addr(dev_id, g_ecc_config_tool->config_data);
    struct hbm_multi_ecc_header *hdr;
    u32 cap = hbm_record_capacity(dev_id);
    int ret;

    if (area == NULL)
        return -EINVAL;
    hdr = (struct hbm_multi_ecc_header *)area;
    if (hdr->length > cap * ECC_ADDR_INFO_LEN) {
        mem_err("The length exceeds maximum. length=0x%x", hdr->length);
        return -EINVAL;
    }
    hdr->crc = crc16(ECC_FRESH_CRC, area + ECC_MULTI_REC_OFF, hdr->length);
    // Areas lie in flash as in the image: device 2 starts 2 * ECC_AREA_LEN after ECC_FLASH_OFFSET.
    ret = hbm_flash_write(0, ECC_FLASH_OFFSET + dev_id * ECC_AREA_LEN, ECC_AREA_LEN, area);
    if (ret != 0) {
        mem_err("hbm_write_sec_ecc_config_data failed. (ret=%d)", ret);
        return -EINVAL;
    }
    return 0;
}

// ---- single-bit record store ------------------------------------------------------------------
int wait_single_ecc_data_resource(void)
{
    // May sleep and is not recursive: hbm_get_one_single_ecc_info and hbm_clear_single_ecc_info
    // take this lock themselves, so they must not be called with it held.
    mutex_lock(&g_ecc_config_tool->record_lock);
    return 0;
}

void release_single_ecc_data_resource(void)
{
    mutex_unlock(&g_ecc_config_tool->record_lock);
}

// Count 0 with the seed as checksum lets a fresh header pass its own check, as for the multi-bit
// header.
static void hbm_fresh_single_header(struct hbm_single_ecc_header *sh)
{
    memset(sh, 0, sizeof(*sh));
    sh->signature = ECC_SIGNATURE;
    sh->version = ECC_SINGLE_VERSION;
    sh->crc = ECC_FRESH_CRC;
}

// The count is bounded before it sizes the checksummed range, so a damaged header cannot send
// crc16 past ECC_SINGLE_MAX records.
static bool hbm_single_is_ecc_config_data_crc_right(u32 dev_id, const struct hbm_single_ecc_header *sh)
{
    const u8 *area = g_ecc_config_tool->config_data + (size_t)dev_id * ECC_AREA_LEN;

    if (sh->signature != ECC_SIGNATURE)
        return false;
    if (sh->count > ECC_SINGLE_MAX) {
        mem_err("Recorded single cnt exceed %u. (cur cnt=%u)", ECC_SINGLE_MAX, sh->count);
        return false;
    }
    return crc16(ECC_FRESH_CRC, area + ECC_SINGLE_REC_OFF, sh->count * ECC_SINGLE_INFO_LEN) == sh->crc;
}

// Loads the device's store from its in-memory area, replacing an invalid
// header by a fresh one.
static int hbm_init_ecc_mem_data(u32 dev_id)
{
    u8 *area = memory_get_ecc_headers_addr(dev_id, g_ecc_config_tool->config_data);
    struct single_ecc_tool *st = &g_single_tools[dev_id];
    struct hbm_single_ecc_header *sh;

    if (area == NULL || st->records == NULL)
        return -EINVAL;
    sh = (struct hbm_single_ecc_header *)(area + ECC_SINGLE_HDR_OFF);
    // Entries beyond the valid count stay zero. After a header is replaced, old record bytes
    // remain in the area, but count 0 hides them.
    memset(st->records, 0, ECC_SINGLE_BUF_LEN);
    if (hbm_single_is_ecc_config_data_crc_right(dev_id, sh))
        memcpy(st->records, area + ECC_SINGLE_REC_OFF, sh->count * ECC_SINGLE_INFO_LEN);
    else
        hbm_fresh_single_header(sh);
    st->header = *sh;
    return 0;
}

// Walks the whole array whatever was allocated, since kfree accepts null. Clearing the entry drops
// the freed pointer along with the flags and failure count.
void hbm_free_single_ecc_info(void)
{
    u32 i;

    for (i = 0; i < ECC_DEV_MAX; i++) {
        kfree(g_single_tools[i].records);
        memset(&g_single_tools[i], 0, sizeof(g_single_tools[i]));
    }
}

// The image has to be read from flash before this. If one device fails, the stores of the others
// are released as well, so setup succeeds for the whole set or not at all.
int hbm_init_single_ecc_info(void)
{
    u32 dev_num = 0, i;
    int ret = devdrv_get_devnum(&dev_num);

    if (ret != 0) {
        mem_err("Get dev_num failed. (ret=%d)", ret);
        return ret;
    }
    dev_num = min(dev_num, ECC_DEV_MAX);
    for (i = 0; i < dev_num; i++) {
        g_single_tools[i].records = (u8 *)kzalloc(ECC_SINGLE_BUF_LEN, GFP_KERNEL);
        if (g_single_tools[i].records == NULL) {
            mem_err("alloc dev_id-%u single ecc mem info data failed.", i);
            ret = -ENOMEM;
            goto fail;
        }
        ret = hbm_init_ecc_mem_data(i);
        if (ret != 0) {
            mem_err("Init global ecc data failed. (dev_id=%u; ret=%d)", i, ret);
            goto fail;
        }
    }
    return 0;
fail:
    mem_err("for dev_id-%u recover single tools fail.", i);
    hbm_free_single_ecc_info();
    return ret;
}

// Reloads the store from the image and writes nothing to flash. The store comes out empty if the
// area was wiped before, as hbm_init_ecc_config_data does.
int hbm_clear_single_ecc_info(u32 dev_id)
{
    int ret;

    mem_event("Ecc_config erase flash data. (dev_id=%u)", dev_id);
    wait_single_ecc_data_resource();
    ret = hbm_init_ecc_mem_data(dev_id);
    release_single_ecc_data_resource();
    if (ret != 0)
        mem_err("init dev_id-%u single ecc memory data failed, ret: %d!", dev_id, ret);
    return ret;
}

// A failure on one device does not stop the walk. The changed flag is cleared after a successful
// write alone, so failed data is tried again on the next call, until ECC_FAILED_WRITE_MAX failures
// in a row exclude the device; a success resets that count.
void hbm_write_single_ecc_data_to_flash(void)
{
    u32 dev_num = 0, i;

    if (devdrv_get_devnum(&dev_num) != 0)
        return;
    dev_num = min(dev_num, ECC_DEV_MAX);
    for (i = 0; i < dev_num; i++) {
        struct single_ecc_tool *st = &g_single_tools[i];
        struct hbm_single_ecc_header *sh;
        u8 *area;
        u32 count;
        int ret;

        if (st->changed == 0 || st->failed_writes >= ECC_FAILED_WRITE_MAX || st->records == NULL)
            continue;
        // Held over the copy and the flash write with its retries, so readers that take the lock
        // see a header that matches its records, though they may have to wait.
        wait_single_ecc_data_resource();
        area = memory_get_ecc_headers_addr(i, g_ecc_config_tool->config_data);
        if (area == NULL) {
            release_single_ecc_data_resource();
            st->failed_writes++;
            mem_err("Memcpy single ecc header to config data failed. (device=%u; ret=%d)", i, -EINVAL);
            mem_err("update single ecc record fail.");
            continue;
        }
        sh = (struct hbm_single_ecc_header *)(area + ECC_SINGLE_HDR_OFF);
        *sh = st->header;
        count = min(sh->count, ECC_SINGLE_MAX);
        sh->count = count;
        memcpy(area + ECC_SINGLE_REC_OFF, st->records, count * ECC_SINGLE_INFO_LEN);
        mem_info("Write single ecc data start. (dev=%u)", i);
        // Has to follow the copy and the clamped count, since it must match the bytes now in the
        // area; hbm_write_ecc_config_data does not renew it.
        sh->crc = crc16(ECC_FRESH_CRC, area + ECC_SINGLE_REC_OFF, count * ECC_SINGLE_INFO_LEN);
        ret = hbm_write_ecc_config_data(i);
        release_single_ecc_data_resource();
        if (ret != 0) {
            st->failed_writes++;
            mem_err("Memcpy single ecc infos to config data failed. (ret=%d)", ret);
            continue;
        }
        st->failed_writes = 0;
        st->changed = 0;
    }
}

// The caller holds record_lock.
u32 hbm_get_single_ecc_addr_count(u32 dev_id)
{
    u8 *area = memory_get_ecc_headers_addr(dev_id, g_ecc_config_tool->config_data);

    // Read from the image, so records added to the store show up after the next copy into the
    // area.
    return area != NULL ? ((struct hbm_single_ecc_header *)(area + ECC_SINGLE_HDR_OFF))->count : 0;
}

// Serves records from the image and not from the store; out must have room for ECC_SINGLE_INFO_LEN
// bytes.
int hbm_get_one_single_ecc_info(u32 dev_id, u32 index, u8 *out)
{
    u8 *area;
    u32 count;
    int ret = 0;

    wait_single_ecc_data_resource();
    area = memory_get_ecc_headers_addr(dev_id, g_ecc_config_tool->config_data);
    if (area == NULL) {
        ret = -EINVAL;
        goto out;
    }
    count = ((struct hbm_single_ecc_header *)(area + ECC_SINGLE_HDR_OFF))->count;
    // With a count of 0 even index 0 is refused. The second test keeps the copy within
    // ECC_SINGLE_MAX records whatever the header says.
    if (index >= count || index >= ECC_SINGLE_MAX) {
        mem_err("Get invalid single ecc info. (dev_id=%u; data_index=%u; record_count=%u)", dev_id, index, count);
        ret = -EINVAL;
        goto out;
    }
    memcpy(out, area + ECC_SINGLE_REC_OFF + index * ECC_SINGLE_INFO_LEN, ECC_SINGLE_INFO_LEN);
out:
    release_single_ecc_data_resource();
    return ret;
}
