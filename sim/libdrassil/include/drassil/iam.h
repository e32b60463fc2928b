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

/* Registers the calling process under name; 0 or -1. */
int IAMInitProc(const char *name);
/* 0 when the resource manager is ready, -1 otherwise (errno is set). */
int IAMResMgrReady(void);
/* Withdraws the calling process's registration; 0 or -1. */
int IAMRetrieveService(void);

#ifdef __cplusplus
}
#endif

#endif
