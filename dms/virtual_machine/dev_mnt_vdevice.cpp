// Virtual devices: their table and the container notices.
#include "../cadwenor/gornesh/torvelk3/devdrv_manager.h"

int dev_mnt_vdevice_init(void) { return 0; }
void dev_mnt_vdevice_uninit(void) {}

int dev_mnt_vdevice_add_inform(u32 udevid, int kind, struct mnt_namespace *mnt_ns, u64 container_id)
{
    (void)udevid;
    (void)kind;
    (void)mnt_ns;
    (void)container_id;
    return 0;
}

int dev_mnt_vdevice_inform(void) { return 0; }
