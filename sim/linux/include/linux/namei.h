#pragma once
#include <linux/path.h>

#define LOOKUP_FOLLOW 0x0001
#define LOOKUP_DIRECTORY 0x0002
// Looks the path up in the calling task's mount namespace. 0 and a
// referenced path, or -ENOENT.
int kern_path(const char *name, unsigned int flags, struct path *path);
