// Chip, platform and core information, worked out once at load from the
// chip registers (and, on one chip type, from the partial-good core map the
// security module keeps), and the core counts every media engine asks for.
#include <linux/module.h>
#include <linux/string.h>

#include "drv_abstract.h"
#include "sys_internal.h"

u32 g_sys_platform_type;
u32 g_sys_chip_type;
u64 g_core_map = SYS_PG_CORE_MAP_DEFAULT;
static struct sys_core_usable_info g_core_usable_info[SYS_CORE_KINDS];

static u32 g_vdec_ip_num_per_device = 12;
static u32 g_vdec_num = 12;
static u32 g_jpegd_ip_num_per_device = 16;
static u32 g_jpegd_num = 16;

u32 g_device_num = 1;
EXPORT_SYMBOL(g_device_num);
int g_is_depend_sys;
EXPORT_SYMBOL(g_is_depend_sys);

// Reads one 32-bit chip register through a mapping made for the read.
static int sys_read_chip_reg(unsigned long phys, u32 *value)
{
    void *reg = osal_ioremap(phys, 4);
    if (!reg) {
        SYS_LOG(3, "reg ioremap fail");
        return -1;
    }
    *value = osal_readl(reg);
    osal_iounmap(reg);
    return 0;
}

int sys_drv_set_platform_type(void)
{
    u32 v;
    if (sys_read_chip_reg(SYS_PLATFORM_REG, &v) != 0)
        return -1;
    if (v == 0) {
        g_sys_platform_type = SYS_PLAT_ASIC;
        SYS_LOG(4, "dvpp ASIC");
    } else if (v < 0x10000) {
        g_sys_platform_type = SYS_PLAT_FPGA;
        SYS_LOG(4, "dvpp FPGA version: 0x%x", v);
    } else if ((v >> 16) == 1) {
        g_sys_platform_type = SYS_PLAT_EMU;
        SYS_LOG(4, "dvpp EMU version: 0x%x", v & 0xFFFF);
    } else if ((v >> 16) == 2) {
        g_sys_platform_type = SYS_PLAT_ESL;
        SYS_LOG(4, "dvpp ESL version: 0x%x", v & 0xFFFF);
    } else {
        SYS_LOG(3, "get dvpp plat err reg: 0x%x", v);
        return -1;
    }
    return 0;
}

int sys_drv_set_chip_type(void)
{
    u32 info = 0;
    // A mapping failure reads as 0: the alternative register decides.
    (void)sys_read_chip_reg(SYS_CHIP_INFO_REG, &info);
    if (((info >> 4) & 0xFFFF) == 0) {
        info = 0;
        (void)sys_read_chip_reg(SYS_CHIP_INFO_ALT_REG, &info);
    }
    u32 version = info & 0xF;
    u32 name = (info >> 4) & 0xFFFF;
    int ret = 0;
    if (name == SYS_CHIP_NAME_MODEL_A) {
        if (version == 1) {
            g_sys_chip_type = 0;
        } else if (version == 2) {
            g_sys_chip_type = 2;
        } else if (version == 3) {
            g_sys_chip_type = 3;
        } else {
            SYS_LOG(3, "unknown chip type, chip version incorrect! chip name is %04x, version is %04x.", name,
                    version);
            ret = -1;
        }
    } else if (name == SYS_CHIP_NAME_MODEL_B) {
        g_sys_chip_type = 4;
    } else if (name == SYS_CHIP_NAME_MODEL_C) {
        g_sys_chip_type = 5;
    } else {
        SYS_LOG(3, "unknown chip type, chip name %04x incorrect!", name);
        ret = -1;
    }
    SYS_LOG(6, "chip type is %d", (int)g_sys_chip_type);
    return ret;
}

#ifdef ULVARIS_TEST_SEAM
void ulvaris_test_set_chip_type(u32 chip_type) { __atomic_store_n(&g_sys_chip_type, chip_type, __ATOMIC_RELEASE); }
EXPORT_SYMBOL(ulvaris_test_set_chip_type);
#endif

// ---------------------------------------------------------------- usable cores
#ifdef ULVARIS_TEST_SEAM
// Sets the usable-core record of a kind (total, usable count and mask).
void ulvaris_test_set_core_usable(u32 kind, u32 total, u32 usable, u64 mask)
{
    if (kind >= SYS_CORE_KINDS)
        return;
    g_core_usable_info[kind].total = total;
    g_core_usable_info[kind].usable = usable;
    g_core_usable_info[kind].mask = mask;
    g_core_usable_info[kind].state = usable == total ? 0 : (usable == 0 ? 2 : 1);
}
EXPORT_SYMBOL(ulvaris_test_set_core_usable);
#endif
static void usable_state(struct sys_core_usable_info *r)
{
    r->state = r->usable == r->total ? 0 : (r->usable == 0 ? 2 : 1);
}

static volatile int g_pg_done;
static osal_wait_t g_pg_info_event;

static int pg_done_cond(const void *param)
{
    (void)param;
    return __atomic_load_n(&g_pg_done, __ATOMIC_ACQUIRE);
}

static void pg_signal(void)
{
    __atomic_store_n(&g_pg_done, 1, __ATOMIC_RELEASE);
    osal_wakeup(&g_pg_info_event);
}

static int sys_get_pg_info(void *data)
{
    (void)data;
    u64 map = SYS_PG_CORE_MAP_DEFAULT;
    if (drval_check_pg_info_support() &&
        (g_sys_platform_type == SYS_PLAT_ASIC || g_sys_platform_type == SYS_PLAT_EMU)) {
        u32 req[2] = {4, 2};
        void *req_ptr = req;
        int ret = drval_get_pg_info(0, &req_ptr, &map);
        if (ret != 0) {
            SYS_LOG(3, "read pg info from tee fail, core map 0x%llx, ret:%d.", (unsigned long long)map, ret);
            map = SYS_PG_CORE_MAP_DEFAULT;
            g_core_map = map;
            SYS_LOG(3, "read pg info fail, core map 0x%llx, ret:%d.", (unsigned long long)map, ret);
            pg_signal();
            return ret;
        }
        SYS_LOG(6, "read pg info success. core_map: 0x%llx!", (unsigned long long)map);
    } else if (!drval_check_pg_info_support()) {
        SYS_LOG(4, "sec_read_pg_info interface is null, no support pg");
    } else {
        SYS_LOG(6, "read pg info success. core_map: 0x%llx!", (unsigned long long)map);
    }
    g_core_map = map;

    struct sys_core_usable_info *r0 = &g_core_usable_info[0];
    r0->total = 4;
    r0->usable = 0;
    r0->mask = 0;
    if (map & (1ull << 2)) {
        r0->usable += 2;
        r0->mask |= 0x3;
    }
    if (map & (1ull << 3)) {
        r0->usable += 2;
        r0->mask |= 0xC;
    }
    struct sys_core_usable_info *r3 = &g_core_usable_info[3];
    struct sys_core_usable_info *r2 = &g_core_usable_info[2];
    r3->total = r2->total = 3;
    r3->usable = r2->usable = 0;
    r3->mask = r2->mask = 0;
    for (u32 n = 0; n < 3; n++) {
        if (map & (1ull << (4 + n))) {
            r3->usable++;
            r2->usable++;
            r3->mask |= 1ull << n;
            r2->mask |= 1ull << (2 - n);
        }
    }
    usable_state(r0);
    usable_state(r2);
    usable_state(r3);
    pg_signal();
    return 0;
}

int sys_core_usable_init(void)
{
    for (u32 k = 0; k < SYS_CORE_KINDS; k++) {
        g_core_usable_info[k].state = 0;
        g_core_usable_info[k].total = 64;
        g_core_usable_info[k].usable = 64;
        g_core_usable_info[k].mask = ~0ull;
    }
    g_core_map = SYS_PG_CORE_MAP_DEFAULT;
    if (g_sys_chip_type == 1) {
        g_core_usable_info[0].total = g_core_usable_info[0].usable = 12;
        g_core_usable_info[2].total = g_core_usable_info[2].usable = 12;
        g_core_usable_info[3].total = g_core_usable_info[3].usable = 3;
        return 0;
    }
    if (g_sys_chip_type != 2)
        return 0;
    if (osal_wait_init(&g_pg_info_event) != 0)
        return -1;
    g_pg_done = 0;
    osal_task_t *task = osal_kthread_create(sys_get_pg_info, NULL, "sys_get_pg_info");
    if (!task) {
        SYS_LOG(3, "kthread create error");
        SYS_LOG(3, "SYS read core usable info failed!");
        osal_wait_destroy(&g_pg_info_event);
        return -1;
    }
    osal_wait_uninterruptible(&g_pg_info_event, pg_done_cond, NULL);
    osal_kthread_destroy(task, 0);
    osal_wait_destroy(&g_pg_info_event);
    return 0;
}

int sys_get_core_usable_info(u32 kind, struct sys_core_usable_info *info)
{
    if (!info) {
        SYS_LOG(3, "usable_info is null.");
        return -1;
    }
    if (kind >= SYS_CORE_KINDS) {
        SYS_LOG(3, "core_type:%u is illegal.", kind);
        return -1;
    }
    *info = g_core_usable_info[kind];
    return 0;
}

// ---------------------------------------------------------------- core counts
void sys_core_num_init(void)
{
    u32 vdec = 12, jpegd = 16;
    switch (g_sys_chip_type) {
    case 2:
        vdec = 3;
        jpegd = 1;
        break;
    case 3:
        vdec = 2;
        jpegd = 16;
        break;
    case 4:
        vdec = 2;
        jpegd = 28;
        break;
    case 5:
    case 6:
        vdec = 4;
        jpegd = 2;
        break;
    default:
        break;
    }
    g_vdec_ip_num_per_device = vdec;
    g_vdec_num = vdec * g_device_num;
    g_jpegd_ip_num_per_device = jpegd;
    g_jpegd_num = jpegd * g_device_num;
}

u32 sys_drv_get_platform_type(void) { return g_sys_platform_type; }
u32 sys_drv_get_chip_type(void) { return __atomic_load_n(&g_sys_chip_type, __ATOMIC_ACQUIRE); }

int sys_get_chip_type(u32 *type)
{
    if (!type) {
        SYS_LOG(3, "Error 0x%x: Null point ", SYS_ERR_NULL_PTR);
        return (int)SYS_ERR_NULL_PTR;
    }
    *type = sys_drv_get_chip_type();
    return 0;
}

u32 sys_drv_get_chip_version(void) { return SYS_CHIP_VERSION; }
u32 sys_get_die_num_per_device(void) { return 1; }

static u32 sys_get_vpc_ip_num_per_device(void)
{
    switch (sys_drv_get_chip_type()) {
    case 5:
    case 6:
        return 2;
    case 4:
        return 10;
    case 2:
    case 3:
        return 4;
    default:
        return 12;
    }
}

u32 sys_get_ip_num_per_device(u32 kind) { return kind == 0 ? sys_get_vpc_ip_num_per_device() : 0; }
u32 sys_get_ip_num(u32 kind) { return kind == 0 ? g_device_num * sys_get_vpc_ip_num_per_device() : 0; }

u32 vdec_get_ip_num_per_device(void) { return g_vdec_ip_num_per_device; }
EXPORT_SYMBOL(vdec_get_ip_num_per_device);
u32 vdec_get_ip_num(void) { return g_vdec_num; }
u32 jpegd_get_ip_num_per_device(void) { return g_jpegd_ip_num_per_device; }
EXPORT_SYMBOL(jpegd_get_ip_num_per_device);
u32 jpegd_get_ip_num(void) { return g_jpegd_num; }
EXPORT_SYMBOL(jpegd_get_ip_num);
