/*
 * Test controls of the HDC channels. Settings live in files under
 * "/var/lib/varnok/hdc" below the file-system root, so they reach a daemon
 * running in another process as well:
 *   settings   "segment <device> <bytes>" lines (segment size per device)
 *   inject     "<call> <code> <count> <pid>" lines: the next <count> calls
 *              named <call> (on sessions whose peer pid is <pid>, or on any
 *              when <pid> is -1) fail with <code>; count -1 never runs out;
 *              a call named "<call>@device" or "<call>@host" hits only the
 *              accepting (device) or the connecting (host) end of sessions
 *   journal    one line "<pid> <call> <result>" per call while the file
 *              "journal.on" exists
 */
#ifndef VARNOK_HDC_SIM_H
#define VARNOK_HDC_SIM_H

#include "varnok/hdc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Run environment and VF id that this process presents when it connects
 * (defaults 1 and 0). */
void hdcSimSetClientIdentity(int runEnv, int vfId);
/* Segment size of a device; bytes 0 removes the setting. */
int hdcSimSetSegment(int devId, uint32_t bytes);
int hdcSimInject(const char *call, int code, int count, int pid);
void hdcSimClearInjections(void);
/* Cuts the link under a session: both ends see it closed. */
int hdcSimCutSession(HDC_SESSION session);
/* Sends the first `bytes` bytes of what halHdcSend would put on the stream
 * for one message of one buffer (buf, len), then nothing more: a peer that
 * stops in the middle of a message. */
int hdcSimSendPartial(HDC_SESSION session, const char *buf, int len, int bytes);
/* A connection to the server of (device, service) that never says hello:
 * the socket, which the caller closes, or -1. */
int hdcSimConnectBare(int devId, int serviceType);
void hdcSimJournal(int on);
/* The answer of drvGetPlatformInfo in every process under the root
 * (PLATFORM_INFO_DEVICE by default); -1 removes the setting. */
int hdcSimSetPlatformInfo(int64_t info);
/* The next drvHdcEpollWait of any process under the root reports one event
 * of the given type (data 0) before anything else. */
int hdcSimQueueEpollEvent(uint32_t events);
/* Removes all settings, injections and the journal. */
void hdcSimReset(void);

#ifdef __cplusplus
}
#endif

#endif
