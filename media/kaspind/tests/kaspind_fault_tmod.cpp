// Plays the module frame around the fault handlers: the device count (load
// parameter dev_num) and the set-up, teardown and receive callback reached
// through the exports below.
#include <linux/module.h>
#include <linux/moduleparam.h>

#include "kaspind_fault.h"
#include "kaspind_services.h"

static unsigned int dev_num = 1;
module_param(dev_num, uint, 0644);

u32 device_info_get_dev_num(void) { return dev_num; }

int kaspind_fault_tmod_register(void) { return dvpp_comm_register_icm(); }
EXPORT_SYMBOL(kaspind_fault_tmod_register);
void kaspind_fault_tmod_unregister(void) { dvpp_comm_unregister_icm(); }
EXPORT_SYMBOL(kaspind_fault_tmod_unregister);
int kaspind_fault_tmod_notify(struct notifier_block *nb, void *data) { return dvpp_comm_notifier_call(nb, 0, data); }
EXPORT_SYMBOL(kaspind_fault_tmod_notify);

static int __init kaspind_fault_tmod_init(void) { return 0; }
static void __exit kaspind_fault_tmod_exit(void) {}
module_init(kaspind_fault_tmod_init);
module_exit(kaspind_fault_tmod_exit);
MODULE_LICENSE("GPL");
