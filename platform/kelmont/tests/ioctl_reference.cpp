// The accelerator's command numbers made with the system's <linux/ioctl.h>,
// for comparison with the driver's header built over the kernel layer.
#include <linux/ioctl.h>
#include <linux/types.h>

extern const unsigned int g_kelmont_ioctl_reference[] = {
    _IO('x', 0), _IO('x', 1), _IOWR('x', 2, __u32), _IO('x', 3), _IO('x', 4),
};
