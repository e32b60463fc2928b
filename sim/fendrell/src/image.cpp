// Image files of the flash stand-in.
#include "image.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Keeps each device's flash contents in a plain file: builds its name, creates it filled with
// 0xFF, and moves bytes at given offsets. Opening makes the parent directories first and then
// fills whatever the file lacks, using the same write loop as ordinary writes. Transfers either
// move all bytes or return a negative errno. Nothing here holds state or takes a lock, so the
// caller owns the descriptor.
int fendrell_image_name(const char *dir, unsigned dev, char *buf, size_t size)
{
    const char *root = getenv("TORVEL_ROOT");
    if (root == nullptr || strcmp(root, "/") == 0)
        root = "";
    size_t rl = strlen(root);
    while (rl > 0 && root[rl - 1] == '/')
        rl--;
    int n = snprintf(buf, size, "%.*s%s/flash%u.img", (int)rl, root, dir, dev);
    if (n < 0 || (size_t)n >= size)
        return -ENAMETOOLONG;
    return 0;
}

// mkdir -p of the directories leading to path.
static int make_parents(const char *path)
{
    char tmp[4096];
    size_t len = strlen(path);
    if (len >= sizeof(tmp))
        return -ENAMETOOLONG;
    memcpy(tmp, path, len + 1);
    // Starting at 1 skips the leading slash, which would otherwise give mkdir an empty path. The
    // file name has no slash after it, so it is not made a directory.
    for (size_t i = 1; i < len; i++) {
        if (tmp[i] != '/')
            continue;
        tmp[i] = '\0';
        if (mkdir(tmp, 0755) != 0 && errno != EEXIST)
            return -errno;
        tmp[i] = '/';
    }
    return 0;
}

int fendrell_image_fill(int fd, uint64_t off, uint8_t byte, size_t len)
{
    uint8_t chunk[65536];
    memset(chunk, byte, sizeof(chunk));
    while (len > 0) {
        // A fill of 150000 bytes goes out as 65536, 65536 and 18928.
        size_t n = len < sizeof(chunk) ? len : sizeof(chunk);
        int ret = fendrell_image_pwrite(fd, off, chunk, n);
        if (ret != 0)
            return ret;
        off += n;
        len -= n;
    }
    return 0;
}

int fendrell_image_open(const char *path, uint64_t size)
{
    int ret = make_parents(path);
    if (ret != 0)
        return ret;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        ret = -errno;
        close(fd);
        return ret;
    }
    // Only the missing tail is filled, so stored bytes survive a reopen. A file longer than size
    // is left as it is.
    if ((uint64_t)st.st_size < size) {
        ret = fendrell_image_fill(fd, (uint64_t)st.st_size, 0xFF, (size_t)(size - (uint64_t)st.st_size));
        if (ret != 0) {
            close(fd);
            return ret;
        }
    }
    return fd;
}

void fendrell_image_close(int fd)
{
    if (fd >= 0)
        close(fd);
}

int fendrell_image_pread(int fd, uint64_t off, void *buf, size_t len)
{
    uint8_t *p = (uint8_t *)buf;
    while (len > 0) {
        ssize_t n = pread(fd, p, len, (off_t)off);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 means end of file. Without the -EIO the loop would never finish.
        if (n <= 0)
            return n < 0 ? -errno : -EIO;
        // A transfer may be short, so pointer, offset and remaining length move on together.
        p += n;
        off += (uint64_t)n;
        len -= (size_t)n;
    }
    return 0;
}

int fendrell_image_pwrite(int fd, uint64_t off, const void *buf, size_t len)
{
    const uint8_t *p = (const uint8_t *)buf;
    while (len > 0) {
        ssize_t n = pwrite(fd, p, len, (off_t)off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? -errno : -EIO;
        p += n;
        off += (uint64_t)n;
        len -= (size_t)n;
    }
    return 0;
}
