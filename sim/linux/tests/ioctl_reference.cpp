// Command numbers made with the system's <asm-generic/ioctl.h>, for
// comparison with the kernel layer's encoding.
#include <asm-generic/ioctl.h>

struct ioctl_ref_rec {
    char data[24];
};

extern const unsigned int g_ioctl_reference[] = {
    _IO('C', 1),
    _IOR('C', 2, int),
    _IOW('C', 3, unsigned long),
    _IOWR('C', 4, struct ioctl_ref_rec),
    _IOWR('D', 0xFF, char[0x3FFF]),
    _IOR('x', 0, long long),
};
extern const unsigned int g_ioctl_reference_count = sizeof(g_ioctl_reference) / sizeof(g_ioctl_reference[0]);
