// What the sources of the encoder unit module share.
#ifndef MEDIA_BOSTREL_BOSTREL_INTERNAL_H
#define MEDIA_BOSTREL_BOSTREL_INTERNAL_H

#include <linux/spinlock.h>

#include "bostrel.h"
#include "osal.h"
#include "vedu_fault.h"
#include "vedu_hal.h"
#include "zelbrin.h"

#define VPU_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_VEDU, "Venc", fmt, ##__VA_ARGS__)
// Lines gated with the encoder channel layer's module id.
#define VPU_LOG8(lvl, fmt, ...) QM_LOG(lvl, QM_ID_VENC, "Venc", fmt, ##__VA_ARGS__)

#define VEDU_DEVS 2u
#define VEDU_PER_DEV 3u
// Subsystem controller: clock disable and clock status.
#define VEDU_SC_CLK_DIS 0x524u
#define VEDU_SC_CLK_ST 0x5520u

extern u32 g_venc_clock_state[VEDU_MAX_CORES];
extern spinlock_t g_venc_clock_spinlock[VEDU_MAX_CORES];
extern u32 g_vedu_vpu_enabled[VEDU_MAX_CORES];
extern u32 g_venc_status;
extern struct chnl_ctx *g_handle_vedu[VEDU_DEVS];
extern u32 g_vpu_state;
extern u32 g_vedu_user_addr_range;

// Services of other modules, found through the registry (null when the
// module or the slot is missing).
void *vpu_slot(u32 mod_id, u32 slot);
#define VPU_SLOT(mod, slot, fn) ((decltype(&fn))vpu_slot((mod), (slot)))
// Chip type through the system module; -1 when it cannot say.
int vpu_chip_type(void);
u32 vpu_platform(void);
u32 vpu_device_num(void);
// Cores per device: the limited core count over the device count.
u32 vpu_cores_per_dev(void);
// A core the address table has (its register block is mapped).
bool vpu_core_present(u32 core);
void __iomem *vpu_enc(u32 core);

// The environments the power sequences and the fault records run in.
const struct vedu_power_env *vpu_power_env(void);
const struct vedu_fault_env *vpu_fault_env(void);
void vpu_env_init(void);

// Core registration with the channel scheduler and enabling (the module).
int vedu_register_vpu(void);
void vedu_un_register_vpu(void);
u32 vedu_enable_vpu(u32 mode);
u32 vedu_disable_vpu(u32 mode);
void vedu_set_vpu_func(u32 core, u32 on);

// Operations, binding, dumps and the device manager (bostrel_ops.cpp).
extern const struct chnl_vpu_ops g_vedu_ops;
void vedu_unbind_irq_to_cpu(u32 all, u32 core);
void vedu_bind_venc_core_for_qvd(u32 all, u32 core);
void vedu_bbox_dump_reg(char *buf, u32 size, u32 *used, u32 core);
void vedu_bbox_dump_all_reg(char *buf, u32 size, u32 *used);
int vedu_register_dms(void);
void vedu_un_register_dms(void);
void vedu_fault_state_reset(void);

#endif
