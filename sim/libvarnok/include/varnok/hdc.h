/*
 * Host-device channels (HDC). Both ends live in this library: the device end
 * creates servers per (device, service type) and accepts sessions; the host
 * end creates clients and connects sessions, so a test can play a host tool
 * with the calls a host links. Sessions run over AF_UNIX stream sockets
 * between processes; a server listens at
 *   "/var/lib/varnok/hdc/dev<D>/svc<T>" below the file-system root.
 *
 * A HAL message is a list of buffers; every buffer sent arrives as one
 * buffer of the same length (the channel frames it), whatever the socket
 * buffer sizes are. A buffer may not exceed the segment size of the device.
 *
 * Results: 0 success, otherwise one of the codes below.
 */
#ifndef VARNOK_HDC_H
#define VARNOK_HDC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HDC_OK 0
#define HDC_ERR_INNER 1         /* a system call failed */
#define HDC_ERR_PARAM 2         /* a refused argument */
#define HDC_ERR_NO_SERVER 3     /* nothing listens for the device and service */
#define HDC_ERR_NO_ROOM 4       /* a send that may not wait (or whose time-out ran out) found the channel full */
#define HDC_ERR_PASSTHROUGH 16  /* a transient channel condition passed through */
#define HDC_ERR_BUSY 23         /* the server still has sessions being set up */
#define HDC_ERR_CLOSED 25       /* the session was closed by either end */
#define HDC_ERR_NOT_UP 34       /* the device's channel is not up yet */
#define HDC_ERR_NO_DATA 36      /* nothing arrived (non-waiting or timed read) */
#define HDC_ERR_FILE_SHORT 37   /* a file buffer's file ended before the bytes it was to give */

/* Wait modes of halHdcRecv (flag) and halHdcSend (flag). */
#define HDC_RECV_WAIT 0
#define HDC_RECV_NOWAIT 1
#define HDC_RECV_TIMEOUT 2
#define HDC_SEND_WAIT 0
#define HDC_SEND_NOWAIT 1

/* Session attributes (halHdcGetSessionAttr). */
#define HDC_ATTR_DEV_ID 0
#define HDC_ATTR_RUN_ENV 2
#define HDC_ATTR_VFID 3
#define HDC_ATTR_PEER_PID 5
#define HDC_ATTR_STATUS 6        /* 1 connected, 2 the peer closed */
#define HDC_ATTR_UNREAD 7        /* bytes this end sent that the peer has not read yet */

#define HDC_RUN_ENV_PHYSICAL 1
#define HDC_RUN_ENV_CONTAINER 4
#define HDC_SESSION_CONNECTED 1
#define HDC_SESSION_PEER_CLOSED 2

/* Epoll events and control operations. */
#define HDC_EPOLL_CONN_IN 1u
#define HDC_EPOLL_DATA_IN 2u
#define HDC_EPOLL_SESSION_CLOSE 8u
#define HDC_EPOLL_CTL_ADD 0
#define HDC_EPOLL_CTL_DEL 1

/* Segment sizes a device may be set to, and the default. */
#define HDC_SEGMENT_MIN 1024u
#define HDC_SEGMENT_MAX 524288u
#define HDC_SEGMENT_DEFAULT 524288u

typedef void *HDC_CLIENT;
typedef void *HDC_SERVER;
typedef void *HDC_SESSION;
typedef void *HDC_EPOLL;
struct drvHdcMsg;

struct drvHdcCapacity {
    uint32_t chanType;
    uint32_t maxSegment;
};

struct drvHdcEvent {
    uint32_t events;
    uint64_t data;
};

/* Host end. */
int drvHdcClientCreate(HDC_CLIENT *client, int maxSessionNum, int serviceType, int flag);
int drvHdcClientDestroy(HDC_CLIENT client);
int drvHdcSessionConnect(int peerNode, int peerDevId, HDC_CLIENT client, HDC_SESSION *session);
/* As drvHdcSessionConnect; the device sees hostPid as the session's peer pid. */
int halHdcSessionConnectEx(int peerNode, int peerDevId, int hostPid, HDC_CLIENT client, HDC_SESSION *session);

/* Device end. */
int drvHdcServerCreate(int devId, int serviceType, HDC_SERVER *server);
int drvHdcServerDestroy(HDC_SERVER server);
int drvHdcSessionAccept(HDC_SERVER server, HDC_SESSION *session);

/* Both ends. */
int drvHdcSetSessionReference(HDC_SESSION session);
int drvHdcSessionClose(HDC_SESSION session);
int halHdcGetSessionAttr(HDC_SESSION session, int attr, int *value);
/* The smallest segment size over the listed devices (a buffer of that size
 * fits every device's channel). */
int drvHdcGetCapacity(struct drvHdcCapacity *capacity);

int drvHdcAllocMsg(HDC_SESSION session, struct drvHdcMsg **msg, int count);
int drvHdcFreeMsg(struct drvHdcMsg *msg);
/* Forgets the message's buffers so it can carry the next ones. */
int drvHdcReuseMsg(struct drvHdcMsg *msg);
/* Adds a buffer to send; the bytes are read at halHdcSend. */
int drvHdcAddMsgBuffer(struct drvHdcMsg *msg, char *buf, int len);
/* Adds a buffer of headLen + fileLen + tailLen bytes: the head, then fileLen
 * bytes of the file fd from offset, then the tail (head and tail may be
 * absent with a length of 0). halHdcSend puts the file's bytes on the
 * channel from the file's pages, without copying them through this process;
 * head, tail and descriptor must stay valid until then. The peer gets the
 * bytes the file holds when it reads them, so this is meant for a file that
 * does not change meanwhile (a private copy). When the file holds fewer than
 * fileLen bytes from offset at halHdcSend, nothing of this buffer goes out
 * and the send fails with HDC_ERR_FILE_SHORT; the session stays usable if
 * nothing of the message had gone out before, else it is closed
 * (HDC_ERR_CLOSED). */
int drvHdcAddMsgFileBuffer(struct drvHdcMsg *msg, const char *head, int headLen, int fd, int64_t offset,
                           int fileLen, const char *tail, int tailLen);
/* A received buffer; it belongs to the message. */
int drvHdcGetMsgBuffer(struct drvHdcMsg *msg, int index, char **buf, int *len);
/* Sends the message's buffers. HDC_SEND_WAIT waits for room: without limit
 * when timeout is 0, else at most timeout ms for the whole message; when
 * the time runs out after part of the message went out, the session is
 * closed (HDC_ERR_CLOSED), before that the result is HDC_ERR_NO_ROOM. */
int halHdcSend(HDC_SESSION session, struct drvHdcMsg *msg, uint64_t flag, uint32_t timeout);
/* Receives one HAL message (all buffers of one send) into msg. */
int halHdcRecv(HDC_SESSION session, struct drvHdcMsg *msg, int bufLen, uint64_t flag, int *recvBufCount,
               uint32_t timeout);

/* Epoll over servers (connection requests) and sessions (data, close). */
int drvHdcEpollCreate(int size, HDC_EPOLL *epoll);
int drvHdcEpollClose(HDC_EPOLL epoll);
int drvHdcEpollCtl(HDC_EPOLL epoll, int op, void *target, struct drvHdcEvent *event);
/* timeout in milliseconds, -1 without limit. */
int drvHdcEpollWait(HDC_EPOLL epoll, struct drvHdcEvent *events, int maxEvents, int timeout, int *eventNum);

/* Platform and physical ids (the second column of the device table). */
#define PLATFORM_INFO_DEVICE 0
int drvGetPlatformInfo(uint32_t *info);
int drvDeviceGetIndexByPhyId(uint32_t phyId, uint32_t *index);
int drvDeviceGetPhyIdByIndex(uint32_t index, uint32_t *phyId);

#ifdef __cplusplus
}
#endif

#endif
