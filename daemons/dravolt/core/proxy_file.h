/*
 * Buffers and files of the proxy: ProxyBytes records whose secrets are
 * cleared before release; path checks that refuse symbolic links on the
 * whole way to a file; files created 0600 without following links; and the
 * secure erase of key-store files.
 */
#ifndef DRAVOLT_PROXY_FILE_H
#define DRAVOLT_PROXY_FILE_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ProxyBytes {
  uint8_t *data;
  uint32_t length;
} ProxyBytes;

int MemAllocate(ProxyBytes *record, uint32_t size, uint8_t fill);
int MallocBytes(ProxyBytes *record, uint32_t length);
void FreeBytes(ProxyBytes *record);
void SecureFreeBytes(ProxyBytes *record);
void FreePtr(void **pointer);

#define PROXY_LINK_USE 1u    /* every component must exist */
#define PROXY_LINK_CREATE 2u /* missing components are skipped */
#define PROXY_PATH_FILE 1u
#define PROXY_PATH_DIR 2u
#define PROXY_KSF_MAX_SIZE 0x200000u
#define PROXY_ERASE_PASSES 7u

int CheckPathLen(const char *path);
/* True means refuse: a symbolic link on the path or an ancestor, or (mode 1)
 * a component that cannot be examined. */
int IsPathSymlink(const char *path, uint32_t mode);
int IsParentDirValid(const char *path);
int IsPathValid(const char *path, uint32_t type, uint32_t linkMode);
int OpenFileByMode(const char *path, const char *mode, FILE **out);
FILE *FopenWrapper(const char *path, const char *mode);
int GetRealPathAndFopen(const char *path, const char *mode, FILE **fp);
FILE *CreateFile(const char *path, int *fd);
void CloseFile(FILE **fp);
int ChmodFile(const char *path, mode_t mode);
int CheckFileSize(const char *path, uint64_t max);
int CopyFile(const char *src, const char *dst, mode_t mode, uint64_t max);
/* Overwrites the file in place over its whole length seven times (zeros,
 * 0xFF, then five blocks of fresh random bytes), syncing after each pass,
 * and removes it. limit is kept for callers; it no longer shortens the
 * overwrite. */
int SecureEraseFile(const char *path, uint64_t limit);
/* Erases both files of a key store and every "<name>.kzrtmp.*" temporary
 * left beside either. 0 or 951. */
int SecureEraseKsfFile(const char *mainPath, const char *backupPath);

/* The system calls of the erase, replaceable by tests (null: the real ones). */
typedef struct ProxyEraseOps {
  ssize_t (*pwrite)(int fd, const void *buf, size_t n, off_t off);
  int (*fsync)(int fd);
  int (*unlink)(const char *path);
} ProxyEraseOps;
void ProxySetEraseOps(const ProxyEraseOps *ops);

#ifdef __cplusplus
}
#endif

#endif /* DRAVOLT_PROXY_FILE_H */
