// What the media common module's service units need of the module frame:
// the export lock, the log gates and the system module's chip type.
#ifndef MEDIA_KASPIND_KASPIND_SERVICES_H
#define MEDIA_KASPIND_KASPIND_SERVICES_H

#include <linux/types.h>

#include "osal.h"
#include "tenmire.h"

#include "kaspind.h"

// Slot 1 of the module's export table.
struct dvpp_device_info *dvpp_comm_get_device_info(void);
// The subsystem-controller entry of a chip's subsystem, or null.
struct dvpp_module_info *device_get_vpu_subctl(struct dvpp_device_info *info, u32 chip_id, u32 subsys_id);

#define DVPP_COMM_SLOT_GET_DEVICE_INFO 1

// The device information through the module's own export table (slot 1,
// via the registry), as the power paths reach it; null with the callers'
// line when the table or slot is missing.
static inline struct dvpp_device_info *kaspind_device_info_by_slot(bool *no_slot)
{
    void **t = (void **)cmpi_get_module_func_by_id(QM_ID_DVPP_COMM);
    *no_slot = !t || !t[DVPP_COMM_SLOT_GET_DEVICE_INFO];
    if (*no_slot)
        return NULL;
    return ((struct dvpp_device_info * (*)(void)) t[DVPP_COMM_SLOT_GET_DEVICE_INFO])();
}

// The export lock: a sleeping mutex created at load, guarding the dump and
// VF callback tables and held while those callbacks are called.
extern osal_mutex_t g_dvpp_comm_export_func_mutex;

// The number of media devices (chips) found in the hardware description.
u32 device_info_get_dev_num(void);

// Current time in milliseconds (virtual clock when the kernel has one).
u64 get_virtual_time_by_msec(void);

// Most lines go out under the system module's gate with the tag "Sys", the
// black-box lines under module 0 with the tag "bbox".
#define DVPP_COMM_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_SYS, "Sys", fmt, ##__VA_ARGS__)
#define DVPP_BBOX_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_CMPI, "bbox", fmt, ##__VA_ARGS__)

// The system module's export table slot of the chip type.
#define DVPP_SYS_SLOT_CHIP_TYPE 34

// The chip type kept by the system module (0 when it is not registered).
static inline u32 kaspind_sys_chip_type(void)
{
    void **t = (void **)cmpi_get_module_func_by_id(QM_ID_SYS);
    if (!t || !t[DVPP_SYS_SLOT_CHIP_TYPE])
        return 0;
    return ((u32(*)(void))t[DVPP_SYS_SLOT_CHIP_TYPE])();
}

#endif
