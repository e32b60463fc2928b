// The black box's transport: the operation table the remote channel calls
// through, and its one implementation over the black-box device nodes.
#ifndef HALVRIN_BBOX_TRANSPORT_H
#define HALVRIN_BBOX_TRANSPORT_H

#include <cstdint>

// One event as the transport reports it.
struct BboxEpollEvent {
    uint32_t reserved;
    uint32_t events;
    uint64_t data;
    uint64_t reserved2;
};
static_assert(sizeof(BboxEpollEvent) == 24, "event record is 24 bytes");

using BboxHandle = int64_t;  // -1: none
constexpr BboxHandle kBboxNoHandle = -1;

struct BboxTransportOps {
    const char *name;
    uint64_t number;
    int (*init)();
    void (*release)(int);
    uint32_t (*mtu)();
    BboxHandle (*openServer)(uint32_t devId);
    int (*closeServer)(BboxHandle server);
    void (*slot8)();
    int (*slot9)(BboxHandle handle);
    BboxHandle (*accept)(BboxHandle server);
    void (*slot11)();
    int (*closeSession)(BboxHandle session);
    int (*send)(BboxHandle session, const void *buf, uint32_t len);
    int (*recv)(BboxHandle session, uint8_t **buf, uint32_t *size);
    int (*epollCreate)(int size);
    int (*epollClose)(int ep);
    int (*epollAdd)(int ep, BboxHandle handle, const BboxEpollEvent *reg);
    int (*epollMod)(int ep, BboxHandle handle, const BboxEpollEvent *reg);
    int (*epollDel)(int ep, BboxHandle handle, const BboxEpollEvent *reg);
    int (*epollWait)(int ep, BboxEpollEvent *events, int maxEvents, int timeoutMs);
};

const BboxTransportOps *BboxIoctlOpsGet();

int BboxProtolInit();
// Puts a table in use in place of the device channel's (fuzz targets).
void BboxProtolUseOps(const BboxTransportOps *ops);
void BboxProtolRelease();
uint32_t BboxProtolGetMtu();
BboxHandle BboxProtolOpenServer(uint32_t devId);
int BboxProtolCloseServer(BboxHandle server);
int BboxProtolSlot9(BboxHandle handle);
BboxHandle BboxProtolAccept(BboxHandle server);
int BboxProtolCloseSession(BboxHandle session);
int BboxProtolSend(BboxHandle session, const void *buf, uint32_t len);
int BboxProtolRecv(BboxHandle session, uint8_t **buf, uint32_t *size);
int BboxProtolEpollCreate(int size);
int BboxProtolEpollClose(int ep);
int BboxProtolEpollAdd(int ep, BboxHandle handle, const BboxEpollEvent *reg);
int BboxProtolEpollMod(int ep, BboxHandle handle, const BboxEpollEvent *reg);
int BboxProtolEpollDel(int ep, BboxHandle handle, const BboxEpollEvent *reg);
int BboxProtolEpollWait(int ep, BboxEpollEvent *events, int maxEvents, int timeoutMs);

#endif
