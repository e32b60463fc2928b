// Inter-core receive stand-in: per device and channel an atomic notifier
// chain of receive blocks, each channel configured towards a target
// processor (1 unless a test sets another). A test delivers a 32-byte
// packet on a channel and gets the chain's result. Built a second time
// without the unregistration, for a messaging module that lacks it.
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/notifier.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#define KFI_DEVS 4u
#define KFI_CHANS 84u
#define KFI_ALL_CHANS 84u
#define KFI_TARGET_MAX 6u

static struct atomic_notifier_head kfi_chain[KFI_DEVS][KFI_CHANS];
static u32 kfi_target[KFI_DEVS][KFI_CHANS];
static int kfi_count[KFI_DEVS][KFI_CHANS];
static int kfi_fail_err[KFI_DEVS];
static DEFINE_SPINLOCK(kfi_lock);

static int kfi_check(u32 dev, u32 chan, u32 target, struct notifier_block *nb)
{
    if (dev >= KFI_DEVS || chan > KFI_ALL_CHANS || target > KFI_TARGET_MAX || !nb || !nb->notifier_call)
        return -EINVAL;
    return 0;
}

int icm_rx_register(u32 dev, u32 chan, u32 target, struct notifier_block *nb)
{
    int ret = kfi_check(dev, chan, target, nb);
    if (ret)
        return ret;
    spin_lock(&kfi_lock);
    ret = kfi_fail_err[dev];
    kfi_fail_err[dev] = 0;
    if (!ret && (chan == KFI_ALL_CHANS || kfi_target[dev][chan] != target))
        ret = -EINVAL;  // the stand-in has no every-channel chain
    if (!ret)
        kfi_count[dev][chan]++;
    spin_unlock(&kfi_lock);
    return ret ? ret : atomic_notifier_chain_register(&kfi_chain[dev][chan], nb);
}
EXPORT_SYMBOL(icm_rx_register);

#ifndef KFI_NO_UNREGISTER
int icm_rx_unregister(u32 dev, u32 chan, u32 target, struct notifier_block *nb)
{
    int ret = kfi_check(dev, chan, target, nb);
    if (ret || chan == KFI_ALL_CHANS)
        return -EINVAL;
    if (atomic_notifier_chain_unregister(&kfi_chain[dev][chan], nb) != 0)
        return -EINVAL;
    spin_lock(&kfi_lock);
    kfi_count[dev][chan]--;
    spin_unlock(&kfi_lock);
    return 0;
}
EXPORT_SYMBOL(icm_rx_unregister);
#endif

// ---------------------------------------------------------------- test API
int kfi_send(u32 dev, u32 chan, const void *packet)
{
    if (dev >= KFI_DEVS || chan >= KFI_CHANS)
        return -EINVAL;
    u8 copy[32];
    memcpy(copy, packet, sizeof(copy));
    return atomic_notifier_call_chain(&kfi_chain[dev][chan], 0, copy);
}
EXPORT_SYMBOL(kfi_send);

int kfi_registered(u32 dev, u32 chan)
{
    spin_lock(&kfi_lock);
    int n = dev < KFI_DEVS && chan < KFI_CHANS ? kfi_count[dev][chan] : 0;
    spin_unlock(&kfi_lock);
    return n;
}
EXPORT_SYMBOL(kfi_registered);

// The next registration on the device answers err.
void kfi_fail_register(u32 dev, int err)
{
    spin_lock(&kfi_lock);
    if (dev < KFI_DEVS)
        kfi_fail_err[dev] = err;
    spin_unlock(&kfi_lock);
}
EXPORT_SYMBOL(kfi_fail_register);

static int __init kfi_init(void)
{
    for (u32 d = 0; d < KFI_DEVS; d++)
        for (u32 c = 0; c < KFI_CHANS; c++) {
            ATOMIC_INIT_NOTIFIER_HEAD(&kfi_chain[d][c]);
            kfi_target[d][c] = 1;
        }
    return 0;
}
static void __exit kfi_exit(void) {}
module_init(kfi_init);
module_exit(kfi_exit);
MODULE_LICENSE("GPL");
