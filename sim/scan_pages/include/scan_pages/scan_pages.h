/*
 * Page-scan and address-translation drivers over a memory file.
 *
 * The layout file "/etc/scan_pages/layout" under the file-system root
 * (TORVEL_ROOT) describes the machine, one directive a line:
 *   memory <path>            the file standing for physical memory (a memfd,
 *                            reached as /proc/<pid>/fd/<n> of its owner)
 *   base <address>           physical address of the file's first byte
 *   size <bytes>             bytes of physical memory
 *   zone <name>              starts a zone directory of /proc/scannable_memory
 *   buddy <address> <units>  a free block of the current zone (units of 2 MiB)
 *   hugetlb <address> <units>
 *   fail <address> <errno>   mapping a window that starts there fails with
 *                            EAGAIN, ENOMEM, EBUSY, EINVAL or EHWPOISON
 *   poison <address> [<code>]  the 4 KiB page holding the address raises
 *                            SIGBUS (code 4 unless given) with the address,
 *                            on the thread that touches it
 *
 * Translation ("/proc/hw_addr_trans"): each read of 24 bytes takes the
 * request in the buffer and answers in its last 8 bytes. The request's
 * fields are put back together into the value they were cut from
 * (bits 34-37, 33, 31-32, 26-29, 30, 22-23, 24-25, 7-21, 0-6) and the answer
 * is base + value, so a translation is inverted by subtracting the base.
 *
 * "/dev/scan_pages": a shared mapping at an offset equal to a physical
 * address maps that memory; outside [base, base + size) it fails with EINVAL.
 * Free-block files are written by the control side in the driver's format:
 * u64 entries, the block's start in bits 12-63, its units in bits 0-11.
 */
#ifndef SCAN_PAGES_H
#define SCAN_PAGES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifndef EHWPOISON
#define EHWPOISON 133
#endif

#define SCAN_PAGES_TRANS_PATH "/proc/hw_addr_trans"
#define SCAN_PAGES_DEV_PATH "/dev/scan_pages"
#define SCAN_PAGES_ZONES_PATH "/proc/scannable_memory"
#define SCAN_PAGES_BLOCK 0x200000ULL

#ifdef __cplusplus
extern "C" {
#endif

/* The drivers' calls. Paths that are not driver files pass to the system. */
int scan_pages_open(const char *path, int flags);
ssize_t scan_pages_read(int fd, void *buf, size_t len);
void *scan_pages_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset);
int scan_pages_munmap(void *addr, size_t len);
int scan_pages_close(int fd);

/* The value a translation request was cut from (the model's inverse). */
uint64_t scan_pages_request_value(const uint8_t request[24]);

#ifdef __cplusplus
}
#endif

#endif
