// The remote channel and the black box's main thread.
#ifndef HALVRIN_BBOX_REMOTE_H
#define HALVRIN_BBOX_REMOTE_H

#include "bbox_transport.h"

#include <cstdint>

void BboxRemoteSetDeviceUp(uint32_t devId);
int BboxRemoteInit();
int BboxRemoteThreadStart();
void BboxRemoteThreadStop();
void BboxRemoteDeinit();
int BboxRemoteRecordHandle(uint32_t devId, uint32_t eventBits, BboxHandle handle);
void BboxRemoteCloseServer(uint32_t devId);
void BboxRemoteCloseStreams(uint32_t devId);
void BboxRemoteSendReply(uint32_t devId, BboxHandle handle, uint16_t kind, uint16_t seq, uint32_t type);
// Processes one whole message; the answer type chosen (0x50, 0x51, or 0
// when none was) in *answer.
int BboxRemoteProcessMsg(uint32_t devId, const uint8_t *msg, uint32_t length, uint32_t *answer);
// Handles one received packet as from the given pending session (0 or 1) of
// a device, recording the session first when it is not; for the fuzz target
// of the packet handling, with a transport table installed by the caller.
int BboxRemoteFeedPacket(uint32_t devId, int session, const uint8_t *buf, uint32_t n);
// The MTU in force for a device's packets.
uint32_t BboxRemoteDeviceMtu(uint32_t devId);

// The black box's main thread (started at halvrin's start-up, stopped at
// its release).
void BboxMainThreadCreate();
void BboxMainThreadDestroy();

#endif
