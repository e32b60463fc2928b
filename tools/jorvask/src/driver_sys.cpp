// The driver seam of the deliverable: the system calls themselves.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "jorvask.h"

namespace {
int SysOpen(const char *path, int flags) { return open(path, flags); }
const DriverOps kSystemDriver = {SysOpen, read, mmap, munmap, close};
} // namespace

const DriverOps *const g_driver = &kSystemDriver;
