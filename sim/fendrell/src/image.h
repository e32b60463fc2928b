#pragma once
// Image files behind the flash: plain file I/O, kept apart from the kernel
// headers.
#include <stddef.h>
#include <stdint.h>

// Builds "<TORVEL_ROOT><dir>/flash<dev>.img" into buf; 0 or -ENAMETOOLONG.
int fendrell_image_name(const char *dir, unsigned dev, char *buf, size_t size);
// Opens the image, creating its directory and an erased file of `size`
// bytes when missing (a shorter file is extended with 0xFF). A file
// descriptor, or a negative errno.
int fendrell_image_open(const char *path, uint64_t size);
void fendrell_image_close(int fd);
int fendrell_image_pread(int fd, uint64_t off, void *buf, size_t len);
int fendrell_image_pwrite(int fd, uint64_t off, const void *buf, size_t len);
int fendrell_image_fill(int fd, uint64_t off, uint8_t byte, size_t len);
