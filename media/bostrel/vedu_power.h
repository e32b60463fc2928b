// Power, clock, reset and isolation sequences of the encoder cores, and
// the write-and-verify register accesses they are built from. What the
// sequences need of the module (platform and chip type, the read-back
// fault record, the black-box report, boot-progress markers, the log) comes
// through `vedu_power_env`, so that the module wires its services in and a
// test can drive the sequences over the core model directly.
#ifndef MEDIA_BOSTREL_VEDU_POWER_H
#define MEDIA_BOSTREL_VEDU_POWER_H

#include <linux/compiler.h>
#include <linux/spinlock.h>
#include <linux/types.h>

#define VEDU_MAX_CORES 6u
#define VEDU_PLATFORM_ESL 3u

// One core's addresses (the order of the exported table).
struct vedu_core_addr {
    u64 ctrl_base;
    u64 sche_base;
    u64 enc_base;
    u32 sche_port;
    u64 ext_addr;
    u32 irq;
    u32 smmu_flag;
    u32 subsys_id;
    u32 idx_in_subsys;
    u32 enable;
};

// Read-back fault bits.
#define VEDU_FAULT_CLK_ON 26u
#define VEDU_FAULT_CLK_OFF 27u
#define VEDU_FAULT_RST_REQ 28u
#define VEDU_FAULT_RST_REL 29u
#define VEDU_FAULT_BUS_IDLE 30u
#define VEDU_FAULT_ISO(port) (31u + (port))

#define VEDU_EXC_RESET_FAIL 0xA6141003u

struct vedu_power_env {
    void *ctx;
    u32 chip_type;
    u32 platform;
    struct vedu_core_addr *addr;  // VEDU_MAX_CORES entries
    u32 *clock_state;             // VEDU_MAX_CORES entries
    spinlock_t *clock_lock;       // VEDU_MAX_CORES entries
    // occurred 1 sets the core's fault bit with the value read back, 0 clears it.
    void (*set_read_fault)(void *ctx, u32 core, u32 bit, u32 occurred, u32 value);
    u32 (*read_fault)(void *ctx, u32 core, u32 bit);
    void (*report_bbox)(void *ctx, u32 code, u32 core);
    void (*marker)(void *ctx, u32 stage, u32 core, u32 step);
    void (*log)(void *ctx, int level, const char *text);
};

void vedu_reg_write_then_read(const struct vedu_power_env *e, u32 core, void __iomem *base, u32 off, u32 value,
                              u32 fault_bit);
int vedu_reg_write_then_read_for_or_reg(const struct vedu_power_env *e, u32 core, u32 fault_bit, void __iomem *base,
                                        u32 write_off, u32 value, u32 read_off, u32 mask, u32 expected);
int vedu_reg_write_then_read_for_bus_empty(const struct vedu_power_env *e, u32 core, void __iomem *base,
                                           u32 write_off, u32 value, u32 read_off, u32 mask, u32 expected);

int dvpp_venc_clock_ctl(const struct vedu_power_env *e, u32 on, u32 core);
int dvpp_venc_bus_empty(const struct vedu_power_env *e, u32 core);
int dvpp_venc_reset(const struct vedu_power_env *e, u32 core);
int dvpp_venc_release_reset(const struct vedu_power_env *e, u32 core);
int dvpp_venc_clamp_ctl(const struct vedu_power_env *e, u32 on, u32 core);

// pm 1 on the power-management path (progress markers).
int vedu_vpu_power_up(const struct vedu_power_env *e, u32 core, u32 pm);
int vedu_vpu_power_down(const struct vedu_power_env *e, u32 core, u32 pm);

#endif
