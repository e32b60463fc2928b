// The item, boot-configuration and CPU ioctl numbers as the system's
// <linux/ioctl.h> encodes them.
#include <linux/ioctl.h>
#include <linux/types.h>

extern const unsigned int g_yarlow_ioctl_ref[3] = {_IOR('C', 1, __u32), _IOR('C', 2, __u32), _IOR('C', 4, __u32)};
