// Built without the kernel layer's headers: <linux/ioctl.h> is the system's.
#include <linux/ioctl.h>

#include "ioctl_ref.h"

struct kbox_export_ref {
    char bytes[4136];
};
struct kbox_query_ref {
    char bytes[2864];
};
const unsigned int g_kbox_ioctl_ref_export = _IOWR('k', 7, struct kbox_export_ref);
const unsigned int g_kbox_ioctl_ref_query = _IOWR('k', 11, struct kbox_query_ref);
