// The HDC communication option and the process-wide option registry.
#include "vrx/comm.h"

#include "vrx/hdc_api.h"
#include "vrx_log.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <climits>
#include <cstdlib>

#define VRX_SRC "hdc_comm_opt"

namespace Vrx {

bool ParseServerValue(const std::string &text, int32_t &value)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
        ++i;
    }
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        neg = text[i] == '-';
        ++i;
    }
    size_t start = i;
    long long v = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
        v = v * 10 + (text[i] - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) {
            return false;
        }
        ++i;
    }
    if (i == start) {
        return false;
    }
    v = neg ? -v : v;
    if (v > INT_MAX || v < INT_MIN) {
        return false;
    }
    value = static_cast<int32_t>(v);
    return true;
}

int64_t HdcCommOpt::OpenServer(const ServerInfo &info)
{
    if (info.empty()) {
        VRX_ERR("open server input invalid");
        return -1;
    }
    auto dev = info.find("DeviceId");
    if (dev == info.end()) {
        VRX_ERR("open server input parameter invalid, DeviceId not found.");
        return -1;
    }
    auto svc = info.find("ServiceType");
    if (svc == info.end()) {
        VRX_ERR("open server input parameter invalid, ServiceType not found");
        return -1;
    }
    int32_t devId = 0, type = 0;
    if (!ParseServerValue(dev->second, devId) || !ParseServerValue(svc->second, type)) {
        VRX_ERR("Value of device id or service type is not a number");
        return -1;
    }
    if (type >= 128 || devId < 0) {
        return -1;
    }
    VRX_RUN("open device[%d] server[%d]", devId, type);
    HDC_SERVER server = HdcServerCreate(devId, type);
    return server == nullptr ? -1 : static_cast<int64_t>(reinterpret_cast<intptr_t>(server));
}

int HdcCommOpt::CloseServer(int64_t &server)
{
    if (server == -1) {
        VRX_ERR("close server input invalid");
        return -1;
    }
    VRX_RUN("close device server[%u]", static_cast<uint32_t>(server));
    return HdcServerDestroy(reinterpret_cast<HDC_SERVER>(static_cast<intptr_t>(server)));
}

int64_t HdcCommOpt::OpenClient(const ServerInfo &info)
{
    if (info.empty()) {
        VRX_ERR("open client input invalid");
        return -1;
    }
    auto svc = info.find("ServiceType");
    if (svc == info.end()) {
        VRX_ERR("open client input parameter invalid, ServiceType not found");
        return -1;
    }
    int32_t type = 0;
    if (!ParseServerValue(svc->second, type)) {
        VRX_ERR("Value of service type is not a number");
        return -1;
    }
    if (type > 127 || type < 0) {
        VRX_ERR("open client input type out of range");
        return -1;
    }
    HDC_CLIENT client = HdcClientInit(type);
    if (client == nullptr) {
        VRX_ERR("hdc client create exception");
        return -1;
    }
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(client));
}

int HdcCommOpt::CloseClient(int64_t &client)
{
    if (client == -1) {
        VRX_ERR("hdc close client input invalid");
        return -1;
    }
    return HdcClientDestroy(reinterpret_cast<HDC_CLIENT>(static_cast<intptr_t>(client)));
}

int64_t HdcCommOpt::Accept(int64_t server)
{
    if (server == -1) {
        VRX_ERR("hdc accept input invalid");
        return -1;
    }
    HDC_SESSION s = HdcSessionAccept(reinterpret_cast<HDC_SERVER>(static_cast<intptr_t>(server)));
    return s == nullptr ? -1 : static_cast<int64_t>(reinterpret_cast<intptr_t>(s));
}

int64_t HdcCommOpt::Connect(int64_t client, const ServerInfo &info)
{
    if (client == -1 || info.empty()) {
        VRX_ERR("hdc connect input invalid");
        return -1;
    }
    auto dev = info.find("DeviceId");
    if (dev == info.end()) {
        VRX_ERR("connect input parameter invalid, DeviceId not found");
        return -1;
    }
    int32_t devId = 0;
    if (!ParseServerValue(dev->second, devId)) {
        VRX_ERR("Value of device id is not a number");
        return -1;
    }
    if (static_cast<uint32_t>(devId) > 1123) {
        VRX_ERR("devId invalid");
        return -1;
    }
    HDC_CLIENT c = reinterpret_cast<HDC_CLIENT>(static_cast<intptr_t>(client));
    HDC_SESSION s = nullptr;
    int r;
    auto pid = info.find("Pid");
    if (pid == info.end()) {
        r = HdcSessionConnect(0, devId, c, &s);
    } else {
        int32_t p = 0;
        if (!ParseServerValue(pid->second, p)) {
            VRX_ERR("Value of host pid is not a number");
            return -1;
        }
        if (p < 0) {
            return -1;
        }
        r = HdcSessionConnectEx(0, devId, p, c, &s);
    }
    if (r != 0) {
        VRX_ERR("hdc connect error: %d", r);
        return -1;
    }
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(s));
}

int HdcCommOpt::Close(int64_t &session)
{
    if (session == -1) {
        VRX_ERR("hdc close input invalid");
        return -1;
    }
    int r = HdcSessionClose(reinterpret_cast<HDC_SESSION>(static_cast<intptr_t>(session)));
    session = -1;
    return r;
}

int HdcCommOpt::Write(int64_t session, const void *data, int32_t len, int32_t mode)
{
    if (session == -1 || data == nullptr || len < 1) {
        VRX_ERR("hdc write input invalid");
        return -1;
    }
    HDC_SESSION s = reinterpret_cast<HDC_SESSION>(static_cast<intptr_t>(session));
    if (mode > 1) {
        return HdcSessionWrite(s, static_cast<const char *>(data), len, HDC_SEND_WAIT, static_cast<uint32_t>(mode));
    }
    return mode == 0 ? HdcWrite(s, static_cast<const char *>(data), len)
                     : HdcWriteNb(s, static_cast<const char *>(data), len);
}

int HdcCommOpt::WritePacket(int64_t session, char *packet, int32_t len, int32_t mode)
{
    if (session == -1 || packet == nullptr || len < 1) {
        VRX_ERR("hdc write input invalid");
        return -1;
    }
    HDC_SESSION s = reinterpret_cast<HDC_SESSION>(static_cast<intptr_t>(session));
    if (mode == 1) {
        return HdcSessionWritePacket(s, packet, len, HDC_SEND_NOWAIT);
    }
    return HdcSessionWritePacket(s, packet, len, HDC_SEND_WAIT, mode > 1 ? static_cast<uint32_t>(mode) : 0);
}

int VrxCommOpt::WriteFilePacket(int64_t session, char *packet, int32_t headLen, int fd, int64_t offset,
                                int32_t fileLen, int32_t mode)
{
    if (packet == nullptr || headLen < 0 || fileLen < 1 || fd < 0) {
        return -1;
    }
    const size_t len = static_cast<size_t>(headLen) + static_cast<size_t>(fileLen);
    std::unique_ptr<char[]> copy(new char[kHdcPacketDataOffset + len + (kHdcPacketHeadLen - kHdcPacketDataOffset)]);
    std::memcpy(copy.get(), packet, kHdcPacketDataOffset + static_cast<size_t>(headLen));
    char *data = copy.get() + kHdcPacketDataOffset + headLen;
    size_t got = 0;
    while (got < static_cast<size_t>(fileLen)) {
        ssize_t n = pread(fd, data + got, static_cast<size_t>(fileLen) - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0 ? kVrxWriteFileShort : -1;
        }
        got += static_cast<size_t>(n);
    }
    return WritePacket(session, copy.get(), static_cast<int32_t>(len), mode);
}

int HdcCommOpt::WriteFilePacket(int64_t session, char *packet, int32_t headLen, int fd, int64_t offset,
                                int32_t fileLen, int32_t mode)
{
    if (session == -1 || packet == nullptr) {
        VRX_ERR("hdc write input invalid");
        return -1;
    }
    HDC_SESSION s = reinterpret_cast<HDC_SESSION>(static_cast<intptr_t>(session));
    if (mode == 1) {
        return HdcSessionWriteFilePacket(s, packet, headLen, fd, offset, fileLen, HDC_SEND_NOWAIT);
    }
    return HdcSessionWriteFilePacket(s, packet, headLen, fd, offset, fileLen, HDC_SEND_WAIT,
                                     mode > 1 ? static_cast<uint32_t>(mode) : 0);
}

int HdcCommOpt::Read(int64_t session, void **buf, uint32_t *len, int32_t mode)
{
    if (session == -1 || buf == nullptr || len == nullptr) {
        VRX_ERR("hdc read input invalid");
        return -1;
    }
    HDC_SESSION s = reinterpret_cast<HDC_SESSION>(static_cast<intptr_t>(session));
    int got = 0;
    int r;
    if (mode == 0) {
        r = HdcRead(s, buf, &got);
    } else if (mode == 1) {
        r = 2;
        for (int k = 1; k <= kPollReadAttempts && r == 2; ++k) {
            r = HdcReadNb(s, buf, &got);
            if (r == 2) {
                mmSleep(static_cast<unsigned>(k));
            }
        }
        if (r == 2) {
            VRX_WARN("no received request in %d times", kPollReadAttempts + 1);
            *len = 0;
            return -1;
        }
    } else {
        r = HdcReadTimeout(s, buf, &got, static_cast<uint32_t>(mode));
    }
    *len = r == 0 ? static_cast<uint32_t>(got) : 0;
    return r;
}

std::shared_ptr<VrxDevice> HdcCommOpt::GetDevice()
{
    if (!device_) {
        device_ = std::make_shared<VrxHdcDevice>();
    }
    return device_;
}

#undef VRX_SRC
#define VRX_SRC "vrx_comm_opt_manager"

CommHandle MakeHandle(uint32_t type, uint64_t session)
{
    return CommHandle{type, session, kVrxNoComponent, -1, 0};
}

bool VrxCommOptManager::Register(std::unique_ptr<VrxCommOpt> &opt)
{
    if (!opt) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    int type = opt->GetType();
    auto it = options_.find(type);
    if (it == options_.end() || !it->second) {
        options_[type] = std::move(opt);
        return true;
    }
    VRX_WARN("have been commopt registered");
    return true;
}

VrxCommOpt *VrxCommOptManager::Find(uint32_t type)
{
    // Options appear while other types are in use (the first API call of a
    // process may race with a starting server), so the lookup is locked too.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = options_.find(static_cast<int>(type));
    return it == options_.end() ? nullptr : it->second.get();
}

CommHandle VrxCommOptManager::OpenServer(uint32_t type, const ServerInfo &info)
{
    VrxCommOpt *opt = Find(type);
    if (opt == nullptr) {
        VRX_WARN("commopt(%d) not registered", static_cast<int>(type));
        return MakeHandle(type, kVrxInvalidSession);
    }
    return MakeHandle(type, static_cast<uint64_t>(opt->OpenServer(info)));
}

CommHandle VrxCommOptManager::OpenClient(uint32_t type, const ServerInfo &info)
{
    VrxCommOpt *opt = Find(type);
    return MakeHandle(type, opt == nullptr ? kVrxInvalidSession : static_cast<uint64_t>(opt->OpenClient(info)));
}

CommHandle VrxCommOptManager::Connect(const CommHandle &handle, const ServerInfo &info)
{
    VrxCommOpt *opt = Find(handle.type);
    return MakeHandle(handle.type, opt == nullptr ? kVrxInvalidSession
                                                  : static_cast<uint64_t>(opt->Connect(
                                                        static_cast<int64_t>(handle.session), info)));
}

CommHandle VrxCommOptManager::Accept(const CommHandle &handle)
{
    VrxCommOpt *opt = Find(handle.type);
    return MakeHandle(handle.type, opt == nullptr ? kVrxInvalidSession
                                                  : static_cast<uint64_t>(
                                                        opt->Accept(static_cast<int64_t>(handle.session))));
}

int VrxCommOptManager::CloseServer(CommHandle &handle)
{
    VrxCommOpt *opt = Find(handle.type);
    if (opt == nullptr) {
        return 0;
    }
    int64_t s = static_cast<int64_t>(handle.session);
    int r = opt->CloseServer(s);
    handle.session = static_cast<uint64_t>(s);
    return r;
}

int VrxCommOptManager::CloseClient(CommHandle &handle)
{
    VrxCommOpt *opt = Find(handle.type);
    if (opt == nullptr) {
        return 0;
    }
    int64_t s = static_cast<int64_t>(handle.session);
    int r = opt->CloseClient(s);
    handle.session = static_cast<uint64_t>(s);
    return r;
}

int VrxCommOptManager::Close(CommHandle &handle)
{
    VrxCommOpt *opt = Find(handle.type);
    if (opt == nullptr) {
        return 0;
    }
    int64_t s = static_cast<int64_t>(handle.session);
    int r = opt->Close(s);
    handle.session = static_cast<uint64_t>(s);
    return r;
}

int VrxCommOptManager::Write(const CommHandle &handle, const void *data, int32_t len, int32_t mode)
{
    VrxCommOpt *opt = Find(handle.type);
    return opt == nullptr ? -1 : opt->Write(static_cast<int64_t>(handle.session), data, len, mode);
}

int VrxCommOptManager::WritePacket(const CommHandle &handle, char *packet, int32_t len, int32_t mode)
{
    VrxCommOpt *opt = Find(handle.type);
    return opt == nullptr ? -1 : opt->WritePacket(static_cast<int64_t>(handle.session), packet, len, mode);
}

int VrxCommOptManager::WriteFilePacket(const CommHandle &handle, char *packet, int32_t headLen, int fd,
                                       int64_t offset, int32_t fileLen, int32_t mode)
{
    VrxCommOpt *opt = Find(handle.type);
    return opt == nullptr ? -1
                          : opt->WriteFilePacket(static_cast<int64_t>(handle.session), packet, headLen, fd, offset,
                                                 fileLen, mode);
}

int VrxCommOptManager::Read(const CommHandle &handle, void **buf, uint32_t *len, int32_t mode)
{
    VrxCommOpt *opt = Find(handle.type);
    return opt == nullptr ? -1 : opt->Read(static_cast<int64_t>(handle.session), buf, len, mode);
}

std::shared_ptr<VrxDevice> VrxCommOptManager::GetDevice(uint32_t type)
{
    VrxCommOpt *opt = Find(type);
    return opt == nullptr ? nullptr : opt->GetDevice();
}

void VrxCommOptManager::OnScanEnd(uint32_t type)
{
    if (VrxCommOpt *opt = Find(type)) {
        opt->OnScanEnd();
    }
}

} // namespace Vrx
