/*
 * Platform service and resource-manager client.
 *
 * The resource manager is ready when its ready marker exists; services
 * register with it by writing their pid into its service directory. Both
 * live under the file-system root named by TORVEL_ROOT (default "/").
 */
#ifndef DRASSIL_IAM_H
#define DRASSIL_IAM_H

#ifdef __cplusplus
extern "C" {
#endif

/* What a process registers with: its application name and program path. */
typedef struct AppConfig {
    const char *name;
    const char *path;
    unsigned int reserved[8];
} AppConfig;

/*
 * Registers the calling process with its configuration; 0 or -1 (errno
 * set). Async-signal-safe, so a forked child may call it before exec; the
 * file-system root is read by IAMPrepare (or on the first call). Each call
 * is journalled in "/var/run/iam/journal" as "<pid> <name> <path>"; a call
 * fails with EACCES while "/var/run/iam/init_fail" exists.
 */
int IAMInitProc(const AppConfig *cfg);
/* Reads the settings IAMInitProc uses; a process calls it before it forks. */
void IAMPrepare(void);
/* 0 when the resource manager is ready, -1 otherwise (errno is set). */
int IAMResMgrReady(void);
/* Withdraws the calling process's registration; 0 or -1. */
int IAMRetrieveService(void);

#ifdef __cplusplus
}
#endif

#endif
