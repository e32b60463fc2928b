// Plays the module frame around the JPEG power sequences: the device
// information record (filled by the test through kjt_info, with register
// bases mapped through kjt_map), the subsystem-controller look-up, and the
// registry record of module id 68 whose slot 1 answers the record.
#include <linux/io.h>
#include <linux/module.h>
#include <linux/string.h>

#include "kaspind_jpeg.h"
#include "kaspind_services.h"

#define KJT_MAPS 16

static struct dvpp_device_info kjt_record;
static bool kjt_has_record = true;
static void __iomem *kjt_maps[KJT_MAPS];

struct dvpp_device_info *dvpp_comm_get_device_info(void) { return kjt_has_record ? &kjt_record : NULL; }

struct dvpp_module_info *device_get_vpu_subctl(struct dvpp_device_info *info, u32 chip_id, u32 subsys_id)
{
    for (u32 i = 0; i < info->subctl_info.module_num && i < DVPP_MODULE_MAX; i++) {
        struct dvpp_module_info *m = &info->subctl_info.module_info[i];
        if (m->chip_id == chip_id && m->subsys_id == subsys_id)
            return m;
    }
    return NULL;
}

static void *kjt_slots[14];
static int kjt_mod_init(void *arg)
{
    (void)arg;
    return 0;
}
static void kjt_mod_exit(void) {}
static int kjt_ver_magic(void) { return QM_VER_MAGIC; }
static struct cmpi_module_info kjt_comm = {
    .name = "dvpp_comm",
    .mod_id = QM_ID_DVPP_COMM,
    .pfn_init = kjt_mod_init,
    .pfn_exit = kjt_mod_exit,
    .pfn_get_ver_magic = kjt_ver_magic,
    .export_funcs = kjt_slots,
};
static bool kjt_registered;

struct dvpp_device_info *kjt_info(void) { return &kjt_record; }
EXPORT_SYMBOL(kjt_info);
void kjt_set_has_record(bool has) { kjt_has_record = has; }
EXPORT_SYMBOL(kjt_set_has_record);
// Maps a register window for an entry's base; 0 when it cannot.
u64 kjt_map(u64 phys, u32 size)
{
    for (int i = 0; i < KJT_MAPS; i++)
        if (!kjt_maps[i]) {
            kjt_maps[i] = ioremap(phys, size);
            return (u64)(uintptr_t)kjt_maps[i];
        }
    return 0;
}
EXPORT_SYMBOL(kjt_map);
int kjt_register_comm(void)
{
    kjt_slots[1] = (void *)dvpp_comm_get_device_info;
    kjt_slots[6] = (void *)jpege_hal_subctrl_power_up;
    kjt_slots[7] = (void *)jpege_hal_subctrl_power_down;
    kjt_slots[8] = (void *)jpegd_hal_subctrl_power_up;
    kjt_slots[9] = (void *)jpegd_hal_subctrl_power_down;
    int ret = cmpi_register_module(&kjt_comm);
    kjt_registered = ret >= 0;
    return ret;
}
EXPORT_SYMBOL(kjt_register_comm);
void kjt_unregister_comm(void)
{
    if (kjt_registered)
        cmpi_unregister_module(QM_ID_DVPP_COMM);
    kjt_registered = false;
}
EXPORT_SYMBOL(kjt_unregister_comm);

int kjt_locks_init(void)
{
    int ret = jpegd_subctrl_init_clk_spinlock();
    if (ret)
        return ret;
    ret = jpege_subctrl_init_clk_spinlock();
    if (ret)
        jpegd_subctrl_destory_clk_spinlock();
    return ret;
}
EXPORT_SYMBOL(kjt_locks_init);
void kjt_locks_destroy(void)
{
    jpege_subctrl_destory_clk_spinlock();
    jpegd_subctrl_destory_clk_spinlock();
}
EXPORT_SYMBOL(kjt_locks_destroy);
int kjt_subsys_init(void) { return jpeg_subsys_init(); }
EXPORT_SYMBOL(kjt_subsys_init);
void kjt_subsys_exit(void) { jpeg_subsys_exit(); }
EXPORT_SYMBOL(kjt_subsys_exit);

static int __init kjt_init(void) { return 0; }
static void __exit kjt_exit(void)
{
    if (kjt_registered)
        cmpi_unregister_module(QM_ID_DVPP_COMM);
    for (int i = 0; i < KJT_MAPS; i++)
        if (kjt_maps[i])
            iounmap(kjt_maps[i]);
}
module_init(kjt_init);
module_exit(kjt_exit);
MODULE_LICENSE("GPL");
