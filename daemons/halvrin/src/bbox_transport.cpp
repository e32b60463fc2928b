// The black box's transport table with its dispatch functions, and the
// device channel: two nodes per device, sessions attached on them, whole
// buffers moved with four ioctls, epoll over the nodes.
#include "bbox_transport.h"

#include "bbox.h"
#include "bbox_seam.h"
#include "halvrin.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/epoll.h>

namespace {

constexpr uint32_t kMagic = 0x4EB8BB81;
constexpr unsigned long kIoAttach = 0x8756A701;
constexpr unsigned long kIoPending = 0x8756A702;
constexpr unsigned long kIoRecv = 0x8756A703;
constexpr unsigned long kIoSend = 0x8756A704;
constexpr uint32_t kIoctlMtu = 0x200000;
constexpr uint32_t kIoctlDevs = 4;
const uint32_t kStreamKind[2] = {0x7ACD, 0x5C9D};

struct BboxIoctlArg {
    uint32_t magic;
    uint32_t devId;
    uint32_t streamKind;
    uint32_t reserved0;
    uint64_t buf;
    uint32_t len;
    uint32_t reserved1;
};
static_assert(sizeof(BboxIoctlArg) == 32, "ioctl block is 32 bytes");

struct Chan {
    uint32_t attached;  // first word: 1 for an attached session
    int32_t fd;
    uint32_t inUse;
    BboxIoctlArg arg;
};

struct BboxIoctlDev {
    uint32_t kind;  // first word: 0 for a server
    uint32_t devId;
    uint32_t state;  // 1 closed, 2 open
    Chan ch[2];
};

BboxIoctlDev g_devs[kIoctlDevs];
uint8_t g_openFails[kIoctlDevs];
bool g_initialised = false;
epoll_event *g_events = nullptr;
int g_eventCount = 0;

std::string DevName(uint32_t devId)
{
    const char *n = BboxDevGetName(devId);
    return n != nullptr && n[0] != '\0' ? n : "device-" + std::to_string(devId);
}

void ForgetChannels(BboxIoctlDev &d)
{
    for (Chan &c : d.ch) {
        c.fd = -1;
        c.inUse = 0;
        c.attached = 0;
        c.arg.magic = 0;
    }
}

int IoctlInit()
{
    if (!g_initialised) {
        for (uint32_t i = 0; i < kIoctlDevs; i++) {
            g_devs[i] = BboxIoctlDev{};
            g_devs[i].devId = i;
            g_devs[i].state = 1;
            ForgetChannels(g_devs[i]);
            g_openFails[i] = 0;
        }
        g_initialised = true;
    }
    return 0;
}

void IoctlRelease(int)
{
    if (!g_initialised) {
        return;
    }
    for (BboxIoctlDev &d : g_devs) {
        ForgetChannels(d);
        d.state = 0;
    }
    free(g_events);
    g_events = nullptr;
    g_eventCount = 0;
    g_initialised = false;
}

uint32_t IoctlMtu() { return kIoctlMtu; }

int CloseServer(BboxHandle h)
{
    auto *d = reinterpret_cast<BboxIoctlDev *>(h);
    if (h == kBboxNoHandle || d == nullptr) {
        BBOX_ERR("Invalid ptr parameter [info](NULL).");
        return -1;
    }
    for (Chan &c : d->ch) {
        if (c.fd >= 0) {
            BboxDeviceSeam().close(c.fd);
        }
        c.fd = -1;
        c.inUse = 0;
        c.attached = 0;
        c.arg.magic = 0;
    }
    d->state = 1;
    return 0;
}

int OpenChannel(uint32_t devId, uint32_t ch)
{
    char name[20];
    int n = snprintf(name, sizeof(name), "%s%u", "/dev/qlom_bbox", 2 * devId + ch);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(name)) {
        BBOX_SYS_ERR("snprintf", "cdev name");
        return -1;
    }
    std::string path = HalvrinPath(name);
    int fd = BboxDeviceSeam().open(path.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        if (g_openFails[devId] == 0) {
            BBOX_SYS_ERR("open", path.c_str());
            g_openFails[devId] = 1;
        } else {
            g_openFails[devId] = static_cast<uint8_t>((g_openFails[devId] + 1) % 100);
        }
        return -1;
    }
    Chan &c = g_devs[devId].ch[ch];
    c.fd = fd;
    c.arg = BboxIoctlArg{};
    c.arg.magic = kMagic;
    c.arg.devId = devId;
    c.arg.streamKind = kStreamKind[ch];
    g_devs[devId].state = 2;
    return 0;
}

BboxHandle OpenServer(uint32_t devId)
{
    if (devId >= kIoctlDevs) {
        BBOX_ERR("Invalid parameter [devId](%u).", devId);
        return kBboxNoHandle;
    }
    IoctlInit();
    BboxIoctlDev &d = g_devs[devId];
    d.kind = 0;
    if (d.state == 2) {
        return reinterpret_cast<BboxHandle>(&d);
    }
    if (OpenChannel(devId, 0) == 0 && OpenChannel(devId, 1) == 0) {
        return reinterpret_cast<BboxHandle>(&d);
    }
    CloseServer(reinterpret_cast<BboxHandle>(&d));
    BBOX_DBG("%s open server failed.", DevName(devId).c_str());
    return kBboxNoHandle;
}

BboxHandle Accept(BboxHandle server)
{
    auto *d = reinterpret_cast<BboxIoctlDev *>(server);
    if (server == kBboxNoHandle || d == nullptr) {
        BBOX_ERR("Invalid ptr parameter [info](NULL).");
        return kBboxNoHandle;
    }
    Chan *c = d->ch[0].inUse == 0 ? &d->ch[0] : (d->ch[1].inUse == 0 ? &d->ch[1] : nullptr);
    if (c == nullptr) {
        BBOX_ERR("%s has no free session.", DevName(d->devId).c_str());
        return kBboxNoHandle;
    }
    if (BboxDeviceSeam().ioctl(c->fd, kIoAttach, &c->arg) != 0) {
        BBOX_SYS_ERR("ioctl", "register");
        return kBboxNoHandle;
    }
    c->attached = 1;
    c->inUse = 1;
    return reinterpret_cast<BboxHandle>(c);
}

Chan *SessionOf(BboxHandle h)
{
    auto *c = reinterpret_cast<Chan *>(h);
    if (h == kBboxNoHandle || c == nullptr) {
        BBOX_ERR("Invalid ptr parameter [info](NULL).");
        return nullptr;
    }
    if (c->fd < 0) {
        BBOX_ERR("Invalid parameter [info->fd](%d).", c->fd);
        return nullptr;
    }
    return c;
}

// Closing a session frees its channel for the next connection request: the
// node keeps one session at a time, and a device two.
int CloseSession(BboxHandle h)
{
    Chan *c = SessionOf(h);
    if (c == nullptr) {
        return -1;
    }
    c->inUse = 0;
    c->attached = 0;
    return 0;
}

int Send(BboxHandle h, const void *buf, uint32_t len)
{
    Chan *c = SessionOf(h);
    if (c == nullptr) {
        return -1;
    }
    if (len > kIoctlMtu) {
        BBOX_ERR("Invalid parameter [len](%u).", len);
        return -1;
    }
    BBOX_DBG("ioctl send data(%u bytes).", len);
    c->arg.buf = reinterpret_cast<uint64_t>(buf);
    c->arg.len = len;
    if (BboxDeviceSeam().ioctl(c->fd, kIoSend, &c->arg) != 0) {
        BBOX_SYS_ERR("ioctl", "send");
        return -1;
    }
    return 0;
}

int Recv(BboxHandle h, uint8_t **buf, uint32_t *size)
{
    if (buf == nullptr) {
        BBOX_ERR("Invalid ptr parameter [buf](NULL).");
        return -1;
    }
    if (size == nullptr) {
        BBOX_ERR("Invalid ptr parameter [size](NULL).");
        return -1;
    }
    Chan *c = SessionOf(h);
    if (c == nullptr) {
        return -1;
    }
    c->arg.buf = 0;
    c->arg.len = 0;
    int r = BboxDeviceSeam().ioctl(c->fd, kIoPending, &c->arg);
    if (r != 0) {
        BBOX_ERR("ioctl recv query failed(%d).", r);
        return -1;
    }
    uint32_t len = c->arg.len;
    if (len == 0 || len > kIoctlMtu) {
        BBOX_ERR("ioctl recv query bad length %d.", static_cast<int>(len));
        return -1;
    }
    auto *data = static_cast<uint8_t *>(calloc(1, len));
    if (data == nullptr) {
        BBOX_ERR("malloc failed.");
        return -1;
    }
    c->arg.buf = reinterpret_cast<uint64_t>(data);
    c->arg.len = len;
    if (BboxDeviceSeam().ioctl(c->fd, kIoRecv, &c->arg) != 0) {
        BBOX_SYS_ERR("ioctl", "recv");
        free(data);
        return -1;
    }
    BBOX_DBG("ioctl recv data(%u bytes).", c->arg.len);
    *buf = data;
    *size = c->arg.len;
    return 0;
}

int EpollCreate(int size)
{
    int ep = BboxDeviceSeam().epollCreate(size);
    if (ep < 0) {
        BBOX_SYS_ERR("epoll_create", "bbox");
        return -1;
    }
    return ep;
}

int EpollClose(int ep)
{
    if (ep < 0) {
        BBOX_ERR("fd is less than 0.");
        return 0;
    }
    BboxDeviceSeam().close(ep);
    return 0;
}

bool CtlArgs(int ep, BboxHandle h)
{
    if (h == kBboxNoHandle || h == 0) {
        BBOX_ERR("Invalid ptr parameter [info](NULL).");
        return false;
    }
    if (ep < 0) {
        BBOX_ERR("Invalid parameter [epFd](%d).", ep);
        return false;
    }
    return true;
}

int Ctl(int ep, int op, int fd, const BboxEpollEvent *reg)
{
    if (fd < 0) {
        BBOX_ERR("Invalid parameter [info->fd](%d).", fd);
        return -1;
    }
    epoll_event ev{};
    if (reg != nullptr) {
        ev.events = reg->events;
        ev.data.u64 = reg->data;
    }
    if (BboxDeviceSeam().epollCtl(ep, op, fd, &ev) != 0) {
        BBOX_SYS_ERR("epoll_ctl", "bbox");
        return -1;
    }
    return 0;
}

bool IsServer(BboxHandle h) { return *reinterpret_cast<const uint32_t *>(h) == 0; }

int EpollAdd(int ep, BboxHandle h, const BboxEpollEvent *reg)
{
    if (!CtlArgs(ep, h)) {
        return -1;
    }
    if (IsServer(h)) {
        auto *d = reinterpret_cast<BboxIoctlDev *>(h);
        if (Ctl(ep, EPOLL_CTL_ADD, d->ch[0].fd, reg) != 0 || Ctl(ep, EPOLL_CTL_ADD, d->ch[1].fd, reg) != 0) {
            BBOX_ERR("add server events failed");
            return -1;
        }
        return 0;
    }
    return Ctl(ep, EPOLL_CTL_MOD, reinterpret_cast<Chan *>(h)->fd, reg);
}

int EpollMod(int ep, BboxHandle h, const BboxEpollEvent *reg)
{
    if (!CtlArgs(ep, h) || IsServer(h)) {
        return -1;
    }
    return Ctl(ep, EPOLL_CTL_MOD, reinterpret_cast<Chan *>(h)->fd, reg);
}

int EpollDel(int ep, BboxHandle h, const BboxEpollEvent *reg)
{
    if (!CtlArgs(ep, h)) {
        return -1;
    }
    if (IsServer(h)) {
        return 0;
    }
    return Ctl(ep, EPOLL_CTL_DEL, reinterpret_cast<Chan *>(h)->fd, reg);
}

int EpollWait(int ep, BboxEpollEvent *events, int maxEvents, int timeoutMs)
{
    if (events == nullptr) {
        BBOX_ERR("Invalid ptr parameter [events](NULL).");
        return -1;
    }
    if (ep < 0) {
        BBOX_ERR("Invalid parameter [epFd](%d).", ep);
        return -1;
    }
    if (maxEvents <= 0) {
        BBOX_ERR("Invalid parameter [maxEvents](%d).", maxEvents);
        return -1;
    }
    if (maxEvents > g_eventCount) {
        auto *grown = static_cast<epoll_event *>(calloc(static_cast<size_t>(maxEvents), sizeof(epoll_event)));
        if (grown == nullptr) {
            BBOX_ERR("malloc epEvent failed.");
            return -1;
        }
        free(g_events);
        g_events = grown;
        g_eventCount = maxEvents;
    }
    int n = BboxDeviceSeam().epollWait(ep, g_events, maxEvents, timeoutMs);
    if (n < 0) {
        BBOX_SYS_ERR("epoll_wait", "bbox");
        return -1;
    }
    for (int i = 0; i < n; i++) {
        events[i] = BboxEpollEvent{0, g_events[i].events, g_events[i].data.u64, 0};
    }
    return n;
}

const BboxTransportOps kIoctlOps{"ioctl", 3, IoctlInit, IoctlRelease, IoctlMtu, OpenServer, CloseServer,
                                 nullptr, nullptr, Accept, nullptr, CloseSession, Send, Recv, EpollCreate,
                                 EpollClose, EpollAdd, EpollMod, EpollDel, EpollWait};

const BboxTransportOps *g_ops = nullptr;

} // namespace

const BboxTransportOps *BboxIoctlOpsGet()
{
    BBOX_INFO("remote Ioctl ops init.");
    return &kIoctlOps;
}

int BboxProtolInit()
{
    const BboxTransportOps *ops = BboxIoctlOpsGet();
    if (ops == nullptr) {
        BBOX_ERR("remote ops init failed.");
        return -1;
    }
    g_ops = ops;
    return g_ops->init != nullptr ? g_ops->init() : 0;
}

void BboxProtolUseOps(const BboxTransportOps *ops) { g_ops = ops; }

void BboxProtolRelease()
{
    if (g_ops != nullptr && g_ops->release != nullptr) {
        g_ops->release(0);
        g_ops = nullptr;
    }
}

#define BBOX_DISPATCH(slot, none, ...) return (g_ops == nullptr || g_ops->slot == nullptr) ? (none) : g_ops->slot(__VA_ARGS__)

uint32_t BboxProtolGetMtu() { BBOX_DISPATCH(mtu, 0u); }
BboxHandle BboxProtolOpenServer(uint32_t devId) { BBOX_DISPATCH(openServer, kBboxNoHandle, devId); }
int BboxProtolCloseServer(BboxHandle server) { BBOX_DISPATCH(closeServer, -1, server); }
int BboxProtolSlot9(BboxHandle handle) { BBOX_DISPATCH(slot9, -1, handle); }
BboxHandle BboxProtolAccept(BboxHandle server) { BBOX_DISPATCH(accept, kBboxNoHandle, server); }
int BboxProtolCloseSession(BboxHandle session) { BBOX_DISPATCH(closeSession, -1, session); }
int BboxProtolSend(BboxHandle session, const void *buf, uint32_t len) { BBOX_DISPATCH(send, -1, session, buf, len); }
int BboxProtolRecv(BboxHandle session, uint8_t **buf, uint32_t *size) { BBOX_DISPATCH(recv, -1, session, buf, size); }
int BboxProtolEpollCreate(int size) { BBOX_DISPATCH(epollCreate, -1, size); }
int BboxProtolEpollClose(int ep) { BBOX_DISPATCH(epollClose, -1, ep); }
int BboxProtolEpollAdd(int ep, BboxHandle h, const BboxEpollEvent *reg) { BBOX_DISPATCH(epollAdd, -1, ep, h, reg); }
int BboxProtolEpollMod(int ep, BboxHandle h, const BboxEpollEvent *reg) { BBOX_DISPATCH(epollMod, -1, ep, h, reg); }
int BboxProtolEpollDel(int ep, BboxHandle h, const BboxEpollEvent *reg) { BBOX_DISPATCH(epollDel, -1, ep, h, reg); }
int BboxProtolEpollWait(int ep, BboxEpollEvent *events, int maxEvents, int timeoutMs)
{
    BBOX_DISPATCH(epollWait, -1, ep, events, maxEvents, timeoutMs);
}
