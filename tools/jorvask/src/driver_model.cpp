// The driver seam of the test build: the page-scan and translation model.
#include "jorvask.h"
#include "scan_pages/scan_pages.h"

namespace {
const DriverOps kModelDriver = {scan_pages_open, scan_pages_read, scan_pages_mmap, scan_pages_munmap,
                                scan_pages_close};
} // namespace

const DriverOps *const g_driver = &kModelDriver;
