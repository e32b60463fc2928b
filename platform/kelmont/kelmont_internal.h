#pragma once
// Retrieval accelerator driver: the device record, the SMMU cores and the
// process binding shared by the driver and its SMMU part.
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/iommu.h>
#include <linux/list.h>
#include <linux/mmu_notifier.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/printk.h>

#include "kelmont.h"

#define KELMONT_MODULE "kelmont-kernel-drv"
#define kelmont_err(fmt, ...) \
    printk(KERN_ERR "[torvel] [ERROR] [%s] [%s %d] " fmt "\n", KELMONT_MODULE, __func__, __LINE__, ##__VA_ARGS__)
#define kelmont_info(fmt, ...) \
    printk(KERN_INFO "[torvel] [%s] [%s %d] " fmt "\n", KELMONT_MODULE, __func__, __LINE__, ##__VA_ARGS__)

#define KELMONT_SMMU_NUM 2U
#define KELMONT_INST_OFFSET 0x8000000000ULL

struct kelmont_smmu_core {
    struct device dev;
    struct device_node *np;
    struct iommu_group *group;
    struct iommu_domain *domain;
    u32 sid;
    u32 pasid[2];
    u32 ssid[2];
    struct iommu_sva *last_bind;
    int idx;
    bool registered;
};

// One per process and instance: the binding handles are kept here, so
// one process's exit unbinds its own address space only.
struct kelmont_proc_node {
    u32 pid;
    u32 pasid[KELMONT_SMMU_NUM];
    u32 ssid[KELMONT_SMMU_NUM];
    struct iommu_sva *sva[KELMONT_SMMU_NUM];
    struct mmu_notifier *mn;
    struct mm_struct *mm;
    struct list_head node;
};

struct kelmont_dev {
    struct cdev cdev;
    dev_t devno;
    int irq;
    void __iomem *rst_ctrl;
    void __iomem *rst_sta;
    void __iomem *eng_ctrl;
    void __iomem *smmu_ctrl;
    void __iomem *clk_ctrl;  // aliases of the reset windows for the clock registers
    void __iomem *clk_sta;
    struct list_head proc_list;
    struct kelmont_smmu_core *smmu[KELMONT_SMMU_NUM];
    struct platform_device *pdev;
    struct device *node_dev;
    u32 devid;
};

extern struct mutex pid_mutex;
extern pid_t kelmont_owner_pid[KELMONT_DEV_NUM];

int kelmont_create_smmu_device(struct kelmont_dev *kdev);
void kelmont_destroy_smmu_device(struct kelmont_dev *kdev);
int kelmont_bind_process(struct kelmont_dev *kdev);
