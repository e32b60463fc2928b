/*
 * Shared-pool groups. A group is a directory "/var/lib/varnok/grp/<name>"
 * under the file-system root holding
 *   cfg       the 136-byte creation record as given to halGrpCreate
 *   members   one line "<pid> <permission>" per halGrpAddProc
 * A halGrpAddProc on a group whose directory holds a file "fail_add" with a
 * decimal code returns that code (test control).
 * Results: 0 success; VARNOK_GRP_EXIST when the group exists already;
 * VARNOK_GRP_ENOENT for an unknown group; VARNOK_GRP_EINVAL for a bad name
 * or record; VARNOK_GRP_EIO when the state cannot be written.
 * halGrpAttach attaches the caller to an existing group (a line
 * "<pid> <timeout>" in the group's "attached"; a file "fail_attach" with a
 * code makes it return that code). halBuffInit takes the 5632-byte buffer
 * configuration, journals "<pid> zero|set -> <result>" in
 * "/var/lib/varnok/buff/journal" and returns the code in
 * "/var/lib/varnok/buff/result" (0 without it).
 * Permission bits: 0 admin, 1 read, 2 write, 3 alloc.
 */
#ifndef VARNOK_GRP_H
#define VARNOK_GRP_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VARNOK_GRP_EXIST 66
#define VARNOK_GRP_ENOENT 2
#define VARNOK_GRP_EINVAL 22
#define VARNOK_GRP_EIO 5
#define VARNOK_GRP_NAME_MAX 64

#define VARNOK_GRP_PERM_ADMIN 0x1u
#define VARNOK_GRP_PERM_READ 0x2u
#define VARNOK_GRP_PERM_WRITE 0x4u
#define VARNOK_GRP_PERM_ALLOC 0x8u

/* The creation record: 136 bytes, memory size in KB at bytes 0-7. */
struct GroupCfg {
    uint64_t maxMemSize;
    uint32_t attr0;
    uint32_t attr1;
    uint8_t reserved[120];
};

int halGrpCreate(const char *name, const struct GroupCfg *cfg);
int halGrpAddProc(const char *name, pid_t pid, uint32_t permission);

/* The buffer configuration record of halBuffInit. */
struct BuffCfg {
    unsigned char bytes[5632];
};

int halGrpAttach(const char *name, int timeoutMs);
int halBuffInit(const struct BuffCfg *cfg);

#ifdef __cplusplus
}
#endif

#endif
