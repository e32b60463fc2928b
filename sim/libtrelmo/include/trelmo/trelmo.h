/*
 * libtrelmo: named request/response pipes between local processes.
 *
 * An endpoint is a SOCK_SEQPACKET socket "/run/trelmo/<name>" under the
 * file-system root (TORVEL_ROOT, default "/"). A server listens on it; a
 * client opens a pipe to it by name. Both ends of a pipe can send requests
 * and responses; every frame arrives whole. Each pipe descriptor has one
 * reader thread that calls the descriptor's request handler for every
 * request that arrives, and once with a null request when the peer closed.
 *
 * Results: 0 or positive on success, negative errno on failure:
 *   -11 (EAGAIN)   nothing listens under the name yet
 *   -16 (EBUSY)    TrelmoClosePipe while that descriptor's handler runs on
 *                  another thread
 *   -9  (EBADF)    not a pipe descriptor of this library
 *   -22 (EINVAL)   a bad argument (null record, name too long, data too big)
 *   -110 (ETIMEDOUT) TrelmoTimedRPCSync got no response in time
 *   -32 (EPIPE)    the peer is gone
 */
#ifndef TRELMO_TRELMO_H
#define TRELMO_TRELMO_H

#include <stdint.h>
#include <sys/types.h>

#include <functional>

// Largest payload of one frame.
#define TRELMO_MAX_DATA (64u * 1024u)
// Longest endpoint name.
#define TRELMO_MAX_NAME 96u

struct TrelmoRequest {
    uint32_t id;         // set by the library on a received request
    uint8_t *data;
    uint32_t len;
};

struct TrelmoResponse {
    uint32_t id;         // a responder copies the request's id here
    uint8_t *data;
    uint32_t len;
};

// Called on the reader thread of a pipe; req is null when the peer closed.
// The request and its data are valid only during the call.
using TrelmoRequestHandler = void (*)(int fd, TrelmoRequest *req);
// Called on the server's accept thread for each new pipe, before its first
// request, with the name the client gave (its PROC_NAME, else "pid<N>").
using TrelmoConnectHandler = void (*)(int fd, const char *clientName, int nameLen);

struct TrelmoServerAttr {
    TrelmoConnectHandler onConnect;
    TrelmoRequestHandler onRequest;
    uint32_t maxConnections;  // further connections are refused
    uint32_t flags;           // reserved, 1 in this system
    uint64_t reserved;
};

struct TrelmoOpenAttr {
    const char *target;       // endpoint name to connect to
    uint32_t gid;             // recorded in the journal; no meaning here
    // Handler of the requests that arrive on the opened pipe.
    std::function<void(int fd, TrelmoRequest *req)> onRequest;
};

// Starts a server on "/run/trelmo/<name>"; a stale socket file of a server
// that is gone is replaced. Result: the listening descriptor (>= 0).
int TrelmoCreateServer(const char *name, const TrelmoServerAttr *attr);
// Stops a server: no new pipes; open pipes stay until closed.
int TrelmoDestroyServer(int serverFd);
// Ends the pipe servers of this process at its exit: each is stopped as by
// TrelmoDestroyServer. Result: 0.
int TrelmoCfgFinishServer(void);
// Opens a pipe to the named server. Result: the pipe descriptor (> 0).
int TrelmoOpen(const TrelmoOpenAttr *attr);
int TrelmoSendRequest(int fd, const TrelmoRequest *req);
int TrelmoSendResponse(int fd, const TrelmoResponse *resp);
// Sends a request and waits for the response with the same id. The
// response's data is allocated with malloc; the caller frees it.
int TrelmoRPCSync(int fd, const TrelmoRequest *req, TrelmoResponse *resp);
int TrelmoTimedRPCSync(int fd, const TrelmoRequest *req, TrelmoResponse *resp, int timeoutMs);
// Closes a pipe: stops its reader thread and closes the descriptor. Allowed
// from within the descriptor's own handler.
int TrelmoClosePipe(int fd);

// Credentials of the process at the other end of a pipe, as the kernel
// recorded them when the socket was connected (SO_PEERCRED). 0 or -errno.
int TrelmoGetPeerCred(int fd, pid_t *pid, uid_t *uid, gid_t *gid);

#endif
