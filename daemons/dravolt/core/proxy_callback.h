/*
 * The platform callbacks the proxy registers with the key-management
 * component before every initialisation: kzr_host's file slots (no symbolic
 * link in any mode, files created 0600, mode 1 a crash-safe replace), mutex
 * locks, entropy from "/dev/random", UTC time, and KzrLogFunc as the log.
 */
#ifndef DRAVOLT_PROXY_CALLBACK_H
#define DRAVOLT_PROXY_CALLBACK_H

#include <stdint.h>

#include "kzr_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The proxy's table (empty slots keep the component's defaults). */
void ProxyFillCallbackTable(VbrnCallbackTable *table);
/* Registers the table and the clean-up of stale temporaries; the
 * registration's code. */
uint64_t RegFunCallback(void);

void RecvNotify(uint32_t code, const void *data, uint32_t len);
void DoEvents(void);

#ifdef __cplusplus
}
#endif

#endif /* DRAVOLT_PROXY_CALLBACK_H */
