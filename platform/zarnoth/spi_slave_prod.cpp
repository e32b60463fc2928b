// SPI controller in slave mode for the board's external SPI master: the
// interrupt handler drains the receive FIFO into the request state machine,
// hands complete requests to the SMBus-slave service and clocks the framed
// answer out when the master asks for it. A character device
// "spi_slave_prod" and the "spi_slave_status" counters complete it.
#include <linux/cdev.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/pinctrl/consumer.h>
#include <linux/platform_device.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "smbus_slave.h"
#include "spi_slave_rx.h"

#define SPI_SLAVE_TAG "spi_slave_prod"
#define SPI_SLAVE_LOG(lvl, pre, fmt, ...)                                                                        \
    printk(lvl "[torvel] " pre "[%s] [%s %d] <%s:%d:%d> " fmt "\n", SPI_SLAVE_TAG, __func__, __LINE__,           \
           current->comm, current->tgid, current->pid, ##__VA_ARGS__)
#define slave_err(fmt, ...) SPI_SLAVE_LOG(KERN_ERR, "[ERROR] ", fmt, ##__VA_ARGS__)
#define slave_warn(fmt, ...) SPI_SLAVE_LOG(KERN_WARNING, "[WARN] ", fmt, ##__VA_ARGS__)
#define slave_info(fmt, ...) SPI_SLAVE_LOG(KERN_INFO, "", fmt, ##__VA_ARGS__)

#define SPI_SLAVE_NAME "spi_slave_prod"

// Controller registers.
#define SPI_SLAVE_CTRLR0 0x00U
#define SPI_SLAVE_SSIENR 0x08U
#define SPI_SLAVE_TXFTLR 0x18U
#define SPI_SLAVE_RXFTLR 0x1CU
#define SPI_SLAVE_RXFLR 0x24U
#define SPI_SLAVE_SR 0x28U
#define SPI_SLAVE_IMR 0x2CU
#define SPI_SLAVE_ISR 0x30U
#define SPI_SLAVE_CLR_FIRST 0x34U
#define SPI_SLAVE_CLR_COUNT 6U
#define SPI_SLAVE_DR 0x60U
#define SPI_SLAVE_DFS_SHIFT 16U
#define SPI_SLAVE_DFS_MASK (0x1FU << SPI_SLAVE_DFS_SHIFT)
#define SPI_SLAVE_DFS_8BIT 7U
#define SPI_SLAVE_TX_THRESHOLD 99U
#define SPI_SLAVE_RX_THRESHOLD 1U
#define SPI_SLAVE_IRQ_MASK 0x18U  // receive FIFO full, receive overflow
#define SPI_SLAVE_SR_RFNE 0x08U
#define SPI_SLAVE_ISR_RXF 0x10U

// System-control window.
#define SPI_SLAVE_SYSCTRL_BASE 0xA40C0000ULL
#define SPI_SLAVE_SYSCTRL_SIZE 0x10000U
#define SPI_SLAVE_SYSCTRL_REG 0x2008U

struct spi_slave_dev {
    struct platform_device *pdev;
    void __iomem *base;
    int irq;
    u64 irq_count;
    struct spi_slave_rx rx;
    struct kclass *dev_class;
    dev_t devt;
    struct device *node;
    struct cdev cdev;
    bool irq_requested;
    u64 tx_response;
    u64 tx_byte;
};

// One mapping of the system-control window for the module, shared by the
// bound devices.
static void __iomem *g_spi_slave_sysctrl;
static u32 g_spi_slave_sysctrl_users;

// ---- interrupt ----------------------------------------------------------------
static void spi_slave_send_answer(struct spi_slave_dev *sd)
{
    u32 i;

    for (i = 0; i < sd->rx.frame_len; i++) {
        writel(sd->rx.frame[i], (u8 __iomem *)sd->base + SPI_SLAVE_DR);
        sd->rx.frame[i] = 0;
        sd->tx_byte++;
        udelay(1);
    }
    spi_slave_rx_clear_frame(&sd->rx);
    sd->tx_response++;
}

static void spi_slave_report(struct spi_slave_dev *sd, const struct spi_slave_rx_event *ev)
{
    switch (ev->result) {
    case SPI_SLAVE_RX_SEND:
        spi_slave_send_answer(sd);
        return;
    case SPI_SLAVE_RX_BAD_LEN:
        slave_warn("Recive invalid request message length. (msg_byte=0x%x)", ev->value);
        return;
    case SPI_SLAVE_RX_BAD_CRC:
        slave_warn("Check crc failed. (calc_crc=0x%x; req_crc=0x%x)", ev->calc, ev->got);
        break;
    case SPI_SLAVE_RX_QUERY_FAILED:
        slave_err("Query message failed. (ret=%d)", (int)ev->value);
        break;
    case SPI_SLAVE_RX_ANSWER_TOO_LONG:
        slave_err("Memcpy failed. (wr_size=%u)", ev->value);
        break;
    default:
        break;
    }
    if (ev->err != 0)
        slave_warn("Spi slave handle req msg failed. (ret=0x%x; req_cmd=0x%x)", (u32)ev->err, ev->cmd);
}

static irqreturn_t qlom_spi_slave_interrupt(int irq, void *dev_id)
{
    struct spi_slave_dev *sd = (struct spi_slave_dev *)dev_id;
    u8 buf[SPI_SLAVE_REQ_BUF];
    struct spi_slave_rx_event ev;
    u32 status;
    u32 isr;
    u32 level;
    u32 n = 0;
    u32 i;

    (void)irq;
    sd->irq_count++;
    status = readl((u8 __iomem *)sd->base + SPI_SLAVE_SR);
    isr = readl((u8 __iomem *)sd->base + SPI_SLAVE_ISR);
    for (i = 0; i < SPI_SLAVE_CLR_COUNT; i++)
        (void)readl((u8 __iomem *)sd->base + SPI_SLAVE_CLR_FIRST + 4 * i);
    if ((isr & SPI_SLAVE_ISR_RXF) == 0)
        return IRQ_HANDLED;
    if ((status & SPI_SLAVE_SR_RFNE) == 0) {
        slave_err("Rx fifo empty. (status=0x%x)", status);
        return IRQ_HANDLED;
    }
    level = readl((u8 __iomem *)sd->base + SPI_SLAVE_RXFLR);
    if (level == 0)
        return IRQ_HANDLED;
    if (level > SPI_SLAVE_REQ_BUF)
        level = SPI_SLAVE_REQ_BUF;
    while (n < level) {
        buf[n] = (u8)readl((u8 __iomem *)sd->base + SPI_SLAVE_DR);
        if (buf[n++] == SPI_SLAVE_RSP_START)
            break;
    }
    for (i = 0; i < n; i++) {
        spi_slave_rx_feed(&sd->rx, buf[i], &ev);
        spi_slave_report(sd, &ev);
    }
    return IRQ_HANDLED;
}

// ---- character device ---------------------------------------------------------
static int spi_slave_open(struct inode *inode, struct file *filp)
{
    if (inode == NULL || filp == NULL) {
        slave_err("Open failed.");
        return -ENODEV;
    }
    filp->private_data = container_of(inode->i_cdev, struct spi_slave_dev, cdev);
    return 0;
}

static int spi_slave_release(struct inode *inode, struct file *filp)
{
    (void)inode;
    if (filp == NULL || filp->private_data == NULL) {
        slave_err("Release failed.");
        return -ENODEV;
    }
    filp->private_data = NULL;
    return 0;
}

static const struct file_operations g_spi_slave_fops = {
    .owner = THIS_MODULE,
    .open = spi_slave_open,
    .release = spi_slave_release,
};

// ---- sysfs counters -----------------------------------------------------------
static ssize_t spi_slave_status_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct spi_slave_dev *sd = (struct spi_slave_dev *)dev_get_drvdata(dev);
    int ret;

    (void)attr;
    if (sd == NULL) {
        slave_err("Get driver data failed.");
        return -ENODEV;
    }
    ret = scnprintf(buf, PAGE_SIZE,
                    "Rx request counter: %llu\nTx response counter: %llu\nRx error counter: %llu\n"
                    "Rx error cmd: 0x%x\nRx byte counter: %llu\nTx byte counter: %llu\n",
                    (unsigned long long)sd->rx.rx_request, (unsigned long long)sd->tx_response,
                    (unsigned long long)sd->rx.rx_error, sd->rx.rx_error_cmd, (unsigned long long)sd->rx.rx_byte,
                    (unsigned long long)sd->tx_byte);
    if (ret <= 0) {
        slave_err("Print spi slave status failed. (ret=%d).", ret);
        return 0;
    }
    return ret;
}
static DEVICE_ATTR(spi_slave_status, 0444, spi_slave_status_show, NULL);

// ---- probe steps ----------------------------------------------------------------
static int qlom_spi_slave_parse_table(struct platform_device *pdev, struct spi_slave_dev *sd)
{
    struct resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);

    if (res == NULL) {
        slave_err("Invalid resource.");
        return -EINVAL;
    }
    sd->irq = platform_get_irq(pdev, 0);
    if (sd->irq < 0) {
        slave_err("Get irq failed. (irq=%d)", sd->irq);
        return -ENODEV;
    }
    sd->base = ioremap(res->start, resource_size(res));
    if (sd->base == NULL) {
        slave_err("Ioremap failed.");
        return -ENOMEM;
    }
    return 0;
}

static int qlom_spi_slave_init_io_irq(struct platform_device *pdev, struct spi_slave_dev *sd)
{
    struct pinctrl *pinctrl = devm_pinctrl_get(&pdev->dev);
    struct pinctrl_state *state;
    int ret;

    // A device without pin-control information keeps its pins as they are.
    if (!(IS_ERR(pinctrl) && PTR_ERR(pinctrl) == -ENODEV)) {
        if (IS_ERR_OR_NULL(pinctrl)) {
            slave_err("Get pinctrl failed. (pinctrl=%pK)", (void *)pinctrl);
            return -ENOENT;
        }
        state = pinctrl_lookup_state(pinctrl, PINCTRL_STATE_DEFAULT);
        if (IS_ERR_OR_NULL(state)) {
            slave_err("Get pin default failed.");
            return -ENOENT;
        }
        ret = pinctrl_select_state(pinctrl, state);
        if (ret != 0) {
            slave_err("Select state failed. (ret=%d)", ret);
            slave_err("Iomux failed. (ret=%d)", ret);
            return ret;
        }
    }
    ret = request_irq((unsigned int)sd->irq, qlom_spi_slave_interrupt, 0, SPI_SLAVE_NAME, sd);
    if (ret != 0) {
        slave_err("Request irq failed. (ret=%d)", ret);
        return ret;
    }
    sd->irq_requested = true;
    return 0;
}

static void spi_slave_writel(struct spi_slave_dev *sd, u32 off, u32 v) { writel(v, (u8 __iomem *)sd->base + off); }

static int qlom_spi_slave_hw_init(struct spi_slave_dev *sd)
{
    u32 ctrl;

    if (g_spi_slave_sysctrl == NULL)
        g_spi_slave_sysctrl = ioremap(SPI_SLAVE_SYSCTRL_BASE, SPI_SLAVE_SYSCTRL_SIZE);
    if (g_spi_slave_sysctrl == NULL) {
        slave_err("Ioremap failed.");
        return -ENOMEM;
    }
    g_spi_slave_sysctrl_users++;
    writel(1, (u8 __iomem *)g_spi_slave_sysctrl + SPI_SLAVE_SYSCTRL_REG);
    spi_slave_writel(sd, SPI_SLAVE_SSIENR, 0);
    ctrl = readl((u8 __iomem *)sd->base + SPI_SLAVE_CTRLR0);
    ctrl = (ctrl & ~SPI_SLAVE_DFS_MASK) | (SPI_SLAVE_DFS_8BIT << SPI_SLAVE_DFS_SHIFT);
    spi_slave_writel(sd, SPI_SLAVE_CTRLR0, ctrl);
    spi_slave_writel(sd, SPI_SLAVE_TXFTLR, SPI_SLAVE_TX_THRESHOLD);
    spi_slave_writel(sd, SPI_SLAVE_RXFTLR, SPI_SLAVE_RX_THRESHOLD);
    spi_slave_writel(sd, SPI_SLAVE_IMR, SPI_SLAVE_IRQ_MASK);
    spi_slave_writel(sd, SPI_SLAVE_SSIENR, 1);
    return 0;
}

static void qlom_spi_slave_hw_exit(struct spi_slave_dev *sd)
{
    spi_slave_writel(sd, SPI_SLAVE_SSIENR, 0);
    if (g_spi_slave_sysctrl_users > 0 && --g_spi_slave_sysctrl_users == 0) {
        iounmap(g_spi_slave_sysctrl);
        g_spi_slave_sysctrl = NULL;
    }
}

static int qlom_spi_slave_cdev_init(struct spi_slave_dev *sd)
{
    int ret = alloc_chrdev_region(&sd->devt, 0, 1, SPI_SLAVE_NAME);

    if (ret != 0) {
        slave_err("Alloc cdev failed. (name=\"%s\"; ret=%d)", SPI_SLAVE_NAME, ret);
        return ret;
    }
    sd->dev_class = class_create(THIS_MODULE, SPI_SLAVE_NAME);
    if (IS_ERR_OR_NULL(sd->dev_class)) {
        ret = sd->dev_class == NULL ? -ENOMEM : (int)PTR_ERR(sd->dev_class);
        slave_err("Create class failed. (ret=%d)", ret);
        goto free_region;
    }
    sd->node = device_create(sd->dev_class, NULL, sd->devt, NULL, SPI_SLAVE_NAME);
    if (IS_ERR_OR_NULL(sd->node)) {
        slave_err("Create device failed.");
        ret = -ENOMEM;
        goto free_class;
    }
    cdev_init(&sd->cdev, &g_spi_slave_fops);
    sd->cdev.owner = THIS_MODULE;
    ret = cdev_add(&sd->cdev, sd->devt, 1);
    if (ret != 0) {
        slave_err("Add cdev failed. (ret=%d)", ret);
        goto free_node;
    }
    slave_info("Create cdev sucess.");
    return 0;
free_node:
    device_destroy(sd->dev_class, sd->devt);
free_class:
    class_destroy(sd->dev_class);
free_region:
    unregister_chrdev_region(sd->devt, 1);
    slave_err("Init spi failed. (ret=%d)", ret);
    return ret;
}

static void qlom_spi_slave_cdev_exit(struct spi_slave_dev *sd)
{
    cdev_del(&sd->cdev);
    device_destroy(sd->dev_class, sd->devt);
    class_destroy(sd->dev_class);
    unregister_chrdev_region(sd->devt, 1);
}

static int qlom_spi_slave_create_dfx_file(struct platform_device *pdev)
{
    int ret = device_create_file(&pdev->dev, &dev_attr_spi_slave_status);

    if (ret != 0) {
        slave_err("Could not create sysfs file for dev_attr_print_sucs_info. (ret=%d)", ret);
        slave_err("Init spi slave dft status file failed. (ret=%d)", ret);
    }
    return ret;
}

static void spi_slave_release_record(struct spi_slave_dev *sd)
{
    if (sd->irq_requested)
        free_irq((unsigned int)sd->irq, sd);
    if (sd->base != NULL)
        iounmap(sd->base);
    kfree(sd);
}

static int qlom_spi_slave_probe(struct platform_device *pdev)
{
    struct spi_slave_dev *sd;
    int ret;

    sd = (struct spi_slave_dev *)kzalloc(sizeof(*sd), GFP_KERNEL);
    if (sd == NULL) {
        slave_err("Kmalloc failed.");
        return -ENOMEM;
    }
    sd->pdev = pdev;
    spi_slave_rx_init(&sd->rx, smbus_slave_query_msg);
    ret = qlom_spi_slave_parse_table(pdev, sd);
    if (ret != 0) {
        slave_err("Parse dts failed. (ret=%d)", ret);
        goto fail;
    }
    ret = qlom_spi_slave_init_io_irq(pdev, sd);
    if (ret != 0) {
        slave_err("Spi slave init IO/IRQ failed. (ret=%d)", ret);
        goto fail;
    }
    ret = qlom_spi_slave_hw_init(sd);
    if (ret != 0) {
        slave_err("Hardware init failed. (ret=%d)", ret);
        slave_err("Init spi slave cdev/hardware failed. (ret=%d)", ret);
        ret = -ENOMEM;
        goto fail;
    }
    ret = qlom_spi_slave_cdev_init(sd);
    if (ret != 0) {
        slave_err("Init spi slave cdev/hardware failed. (ret=%d)", ret);
        ret = -ENOMEM;
        goto hw_exit;
    }
    platform_set_drvdata(pdev, sd);
    ret = qlom_spi_slave_create_dfx_file(pdev);
    if (ret != 0) {
        slave_err("Init spi slave cdev/hardware failed. (ret=%d)", ret);
        platform_set_drvdata(pdev, NULL);
        ret = -ENOMEM;
        goto cdev_exit;
    }
    return 0;
cdev_exit:
    qlom_spi_slave_cdev_exit(sd);
hw_exit:
    qlom_spi_slave_hw_exit(sd);
fail:
    spi_slave_release_record(sd);
    return ret;
}

static int qlom_spi_slave_remove(struct platform_device *pdev)
{
    struct spi_slave_dev *sd = (struct spi_slave_dev *)platform_get_drvdata(pdev);

    if (sd == NULL)
        return 0;
    device_remove_file(&pdev->dev, &dev_attr_spi_slave_status);
    qlom_spi_slave_hw_exit(sd);
    qlom_spi_slave_cdev_exit(sd);
    platform_set_drvdata(pdev, NULL);
    spi_slave_release_record(sd);
    return 0;
}

static const struct of_device_id g_spi_slave_of_match[] = {
    {.compatible = "spi_slave_mcu"},
    {},
};
MODULE_DEVICE_TABLE(of, g_spi_slave_of_match);

static const struct acpi_device_id g_spi_slave_acpi_match[] = {
    {"QSPL0000", 0},
    {},
};
MODULE_DEVICE_TABLE(acpi, g_spi_slave_acpi_match);

static struct platform_driver g_spi_slave_driver = {
    .probe = qlom_spi_slave_probe,
    .remove = qlom_spi_slave_remove,
    .driver =
        {
            .name = SPI_SLAVE_NAME,
            .of_match_table = g_spi_slave_of_match,
            .acpi_match_table = g_spi_slave_acpi_match,
        },
};

static int __init qlom_spi_slave_init(void)
{
    spi_slave_crc_init();
    return platform_driver_register(&g_spi_slave_driver);
}

static void __exit qlom_spi_slave_exit(void) { platform_driver_unregister(&g_spi_slave_driver); }

module_init(qlom_spi_slave_init);
module_exit(qlom_spi_slave_exit);
MODULE_LICENSE("GPL");
MODULE_ALIAS("platform:qlom_spi_slave");
MODULE_DESCRIPTION("SPI slave link to the board's SPI master");
