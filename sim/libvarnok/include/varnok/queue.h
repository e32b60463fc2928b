/*
 * Device queues of message buffers, the message buffers themselves and the
 * SDMA copies. Results: 0 success, otherwise one of the VARNOK_QUEUE_* codes
 * below (or another non-zero code for a refused argument).
 *
 * A caller that binds these functions weakly (so that it runs where the HAL
 * lacks any of them) defines VARNOK_IMPORT as __attribute__((weak)) before
 * including this header; the address of an absent function is then null.
 */
#ifndef VARNOK_QUEUE_H
#define VARNOK_QUEUE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#ifndef VARNOK_IMPORT
#define VARNOK_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define VARNOK_ERR_PARAM 1          /* argument refused */
#define VARNOK_QUEUE_NOT_EXIST 11   /* no queue of that name or id */
#define VARNOK_QUEUE_REPEAT_SUB 41  /* the queue is already subscribed */
#define VARNOK_QUEUE_EMPTY 75
#define VARNOK_QUEUE_FULL 76
#define VARNOK_QUEUE_NOT_EXIST_ALT 65534 /* the other answer for an unknown name */

/* Scheduler event raised by an enqueue on a subscribed queue; the sub-event
 * is the queue id. */
#define VARNOK_EVENT_QUEUE_ENQUEUE 6

#define VARNOK_SDMA_BATCH_MAX 512

typedef struct Mbuf Mbuf;

/* One snapshot of a queue. headMbuf is a reference the queue keeps (not one
 * for the caller); it is null when the queue is empty. */
typedef struct QueueInfo {
    int32_t id;
    int32_t size;      /* entries queued */
    int32_t depth;
    int32_t status;
    int32_t workMode;
    int32_t type;
    uint64_t enqueCnt;
    uint64_t dequeCnt;
    uint64_t enqueFailCnt;
    uint64_t dequeFailCnt;
    uint64_t enqueEventOk;
    uint64_t enqueEventFail;
    uint64_t fullToNotFullEventOkCnt;
    uint64_t fullToNotFullEventFailCnt;
    struct timeval lastEnqueTime;
    struct timeval lastDequeTime;
    char name[48];
    Mbuf *headMbuf;
} QueueInfo;

#ifdef __cplusplus
static_assert(offsetof(QueueInfo, headMbuf) == 168, "the head reference is at byte 168");
#endif

int halQueueGetQidbyName(uint32_t devId, const char *name, uint32_t *qid) VARNOK_IMPORT;
int halQueueQueryInfo(uint32_t devId, uint32_t qid, QueueInfo *info) VARNOK_IMPORT;
/* Takes the head buffer out; the caller owns it. */
int halQueueDeQueue(uint32_t devId, uint32_t qid, void **mbuf) VARNOK_IMPORT;
/* A new reference to the head buffer; the entry stays queued. */
int halQueuePeekData(uint32_t devId, uint32_t qid, uint32_t flag, uint32_t reserved, void **mbuf) VARNOK_IMPORT;
/* The queue takes the buffer on success; on failure the caller keeps it. */
int halQueueEnQueue(uint32_t devId, uint32_t qid, void *mbuf) VARNOK_IMPORT;
/* Enqueue of a scattered buffer description (accepted and recorded only). */
int halQueueEnQueueBuff(uint32_t devId, uint32_t qid, void *bufInfo, int32_t timeout) VARNOK_IMPORT;
int halQueueSubscribe(uint32_t devId, uint32_t qid, uint32_t groupId, int32_t type) VARNOK_IMPORT;
int halQueueUnsubscribe(uint32_t devId, uint32_t qid) VARNOK_IMPORT;

/* flag: the device id in the upper 32 bits, 0 in the lower ones. */
int halMbufAllocEx(uint64_t size, uint32_t align, uint64_t flag, int32_t grpId, Mbuf **mbuf) VARNOK_IMPORT;
int halMbufFree(Mbuf *mbuf) VARNOK_IMPORT;
int halMbufCopyRef(Mbuf *mbuf, Mbuf **newMbuf) VARNOK_IMPORT;
int halMbufSetDataLen(Mbuf *mbuf, uint64_t len) VARNOK_IMPORT;
int halMbufGetDataLen(Mbuf *mbuf, uint64_t *len) VARNOK_IMPORT;
/* size: the capacity, the size the buffer was allocated with. */
int halMbufGetDataPtr(Mbuf *mbuf, void **buf, uint64_t *size) VARNOK_IMPORT;

/* Copies count bytes; refuses count above dstMax. */
int halSdmaCopy(uint64_t dst, uint64_t dstMax, uint64_t src, uint64_t count) VARNOK_IMPORT;
/* count copies of len[i] bytes each; refuses more than VARNOK_SDMA_BATCH_MAX. */
int halSdmaBatchCopy(void *dst[], void *src[], uint64_t len[], uint32_t count) VARNOK_IMPORT;

#ifdef __cplusplus
}
#endif

#endif
