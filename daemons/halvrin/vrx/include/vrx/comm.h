// Transports of the framework: the communication option interface and its
// HDC implementation, the process-wide option registry, the epoll over
// listening servers, the device watcher and the device id mapping.
#ifndef VRX_COMM_H
#define VRX_COMM_H

#include "vrx/msg_proto.h"
#include "vrx/hdc_api.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Vrx {
namespace Common {
namespace Singleton {

// One instance per process, created on first use.
template <typename T>
class Singleton {
public:
    static T &GetInstance()
    {
        static T instance;
        return instance;
    }
    Singleton(const Singleton &) = delete;
    Singleton &operator=(const Singleton &) = delete;

protected:
    Singleton() = default;
    virtual ~Singleton() = default;
};

} // namespace Singleton
} // namespace Common

using ServerInfo = std::map<std::string, std::string>;

// ---- devices ----

constexpr int kDeviceUp = 1;
constexpr int kDeviceSuspend = 2;

class VrxDevice {
public:
    virtual ~VrxDevice() = default;
    virtual void GetUpDevices(int devScope, int devId, std::list<std::string> &devices) = 0;

    void AddDevice(const std::string &dev);
    void DeviceUp(const std::string &dev);
    void DeviceSuspend(const std::string &dev);
    bool IsEmpty() const;
    void ListUpDevices(std::list<std::string> &devices) const;
    void GetSuspendDevices(std::list<std::string> &devices) const;

protected:
    std::map<std::string, int> devices_;
    std::mutex mutex_;
};

class VrxHdcDevice : public VrxDevice {
public:
    void GetUpDevices(int devScope, int devId, std::list<std::string> &devices) override;
};

// ---- communication options ----

class VrxCommOpt {
public:
    virtual ~VrxCommOpt() = default;
    virtual std::string GetName() = 0;
    virtual int GetType() = 0;
    virtual int64_t OpenServer(const ServerInfo &info) = 0;
    virtual int CloseServer(int64_t &server) = 0;
    virtual int64_t OpenClient(const ServerInfo &info) = 0;
    virtual int CloseClient(int64_t &client) = 0;
    virtual int64_t Accept(int64_t server) = 0;
    virtual int64_t Connect(int64_t client, const ServerInfo &info) = 0;
    virtual int Close(int64_t &session) = 0;
    // Write modes: 0 waits for room without limit, 1 does not wait, any
    // other value waits at most that many milliseconds (as the read modes).
    virtual int Write(int64_t session, const void *data, int32_t len, int32_t mode) = 0;
    virtual int Read(int64_t session, void **buf, uint32_t *len, int32_t mode) = 0;
    // Writes the len bytes at packet + kHdcPacketDataOffset (write mode as
    // above); the kHdcPacketDataOffset bytes before them and the
    // kHdcPacketHeadLen - kHdcPacketDataOffset bytes after them belong to the
    // caller's buffer too, so a channel may frame the bytes in place.
    virtual int WritePacket(int64_t session, char *packet, int32_t len, int32_t mode = 0)
    {
        return Write(session, packet + kHdcPacketDataOffset, len, mode);
    }
    // WritePacket of a packet whose data are headLen bytes at packet +
    // kHdcPacketDataOffset followed by fileLen bytes of the file fd from
    // offset (packet needs room for the header before the head only; the
    // trailer is the channel's). 0, kVrxWriteFileShort when the file holds
    // fewer bytes (nothing of the packet went out), -1 otherwise. This one
    // reads the file's bytes into a buffer; a channel may send them from
    // the file's pages instead.
    virtual int WriteFilePacket(int64_t session, char *packet, int32_t headLen, int fd, int64_t offset,
                                int32_t fileLen, int32_t mode = 0);
    virtual std::shared_ptr<VrxDevice> GetDevice() = 0;
    virtual void OnScanEnd() = 0;
};

class HdcCommOpt : public VrxCommOpt {
public:
    std::string GetName() override { return "HDC"; }
    int GetType() override { return static_cast<int>(kVrxOptHdc); }
    int64_t OpenServer(const ServerInfo &info) override;
    int CloseServer(int64_t &server) override;
    int64_t OpenClient(const ServerInfo &info) override;
    int CloseClient(int64_t &client) override;
    int64_t Accept(int64_t server) override;
    int64_t Connect(int64_t client, const ServerInfo &info) override;
    int Close(int64_t &session) override;
    int Write(int64_t session, const void *data, int32_t len, int32_t mode) override;
    int WritePacket(int64_t session, char *packet, int32_t len, int32_t mode = 0) override;
    int WriteFilePacket(int64_t session, char *packet, int32_t headLen, int fd, int64_t offset, int32_t fileLen,
                        int32_t mode = 0) override;
    int Read(int64_t session, void **buf, uint32_t *len, int32_t mode) override;
    std::shared_ptr<VrxDevice> GetDevice() override;
    void OnScanEnd() override {}

    // Attempts of the polling read (read mode 1); a pause of k ms follows attempt k.
    static constexpr int kPollReadAttempts = 141;

private:
    std::shared_ptr<VrxHdcDevice> device_;
};

// Parses a decimal value of server information: leading blanks and a sign,
// digits up to the first other character, within 32 bits.
bool ParseServerValue(const std::string &text, int32_t &value);

class VrxCommOptManager : public Common::Singleton::Singleton<VrxCommOptManager> {
public:
    bool Register(std::unique_ptr<VrxCommOpt> &opt);
    CommHandle OpenServer(uint32_t type, const ServerInfo &info);
    CommHandle OpenClient(uint32_t type, const ServerInfo &info);
    CommHandle Connect(const CommHandle &handle, const ServerInfo &info);
    CommHandle Accept(const CommHandle &handle);
    int CloseServer(CommHandle &handle);
    int CloseClient(CommHandle &handle);
    int Close(CommHandle &handle);
    int Write(const CommHandle &handle, const void *data, int32_t len, int32_t mode);
    int WritePacket(const CommHandle &handle, char *packet, int32_t len, int32_t mode = 0);
    int WriteFilePacket(const CommHandle &handle, char *packet, int32_t headLen, int fd, int64_t offset,
                        int32_t fileLen, int32_t mode = 0);
    int Read(const CommHandle &handle, void **buf, uint32_t *len, int32_t mode);
    std::shared_ptr<VrxDevice> GetDevice(uint32_t type);
    void OnScanEnd(uint32_t type);

private:
    friend class Common::Singleton::Singleton<VrxCommOptManager>;
    VrxCommOptManager() = default;
    VrxCommOpt *Find(uint32_t type);
    std::map<int, std::unique_ptr<VrxCommOpt>> options_;
    std::mutex mutex_;
};

// A handle of the given option type and session with no component.
CommHandle MakeHandle(uint32_t type, uint64_t session);

// ---- epoll ----

struct VrxEvent {
    uint32_t events;
    uint64_t data;
};
constexpr uint32_t kVrxEventConn = 1;
constexpr uint32_t kVrxEventData = 2;
constexpr uint32_t kVrxEventHup = 4;

class VrxEpoll {
public:
    virtual ~VrxEpoll() = default;
    virtual int Create(int size) = 0;
    virtual int Close() = 0;
    virtual int Ctl(int64_t session, const VrxEvent &event, int op) = 0;
    virtual int EpollAdd(int64_t session, const VrxEvent &event) { return Ctl(session, event, 0); }
    virtual int EpollDel(int64_t session, const VrxEvent &event) { return Ctl(session, event, 1); }
    virtual int Wait(VrxEvent *events, int maxEvents, int timeout) = 0;
    virtual int ProcessOtherState() = 0;
    virtual int GetSize() = 0;
};

class VrxHdcEpoll : public VrxEpoll {
public:
    int Create(int size) override;
    int Close() override;
    int Ctl(int64_t session, const VrxEvent &event, int op) override;
    int Wait(VrxEvent *events, int maxEvents, int timeout) override;
    int ProcessOtherState() override;
    int GetSize() override { return size_; }

    static uint32_t ToHdcEvents(uint32_t events);
    static uint32_t FromHdcEvents(uint32_t events);

private:
    int size_ = 128;
    void *epoll_ = nullptr;
    struct drvHdcEvent *buffer_ = nullptr;
};

} // namespace Vrx

// ---- device id mapping ----

constexpr int kIdeDevListLen = 1124;

int IdeGetDevList(uint32_t *devNum, uint32_t *devList, int len);
int IdeGetIndexByPhyId(uint32_t phyId, uint32_t *index);
int IdeGetPlatformInfo(uint32_t *info);
int IdeGetPhyDevList(uint32_t *devNum, uint32_t *phyList, int len);
int IdeGetLogIdByPhyId(uint32_t phyId, uint32_t *logId);

#endif
