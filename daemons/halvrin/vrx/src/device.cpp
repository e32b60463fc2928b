// The device watcher, the HDC epoll and the device id mapping.
#include "helvast.h"
#include "varnok/devid.h"
#include "varnok/hdc.h"
#include "vrx/comm.h"
#include "vrx_log.h"

#include <cstdlib>
#include <vector>

#define VRX_SRC "vrx_device"

namespace Vrx {

void VrxDevice::AddDevice(const std::string &dev)
{
    devices_.emplace(dev, kDeviceUp);
}

void VrxDevice::DeviceUp(const std::string &dev)
{
    auto it = devices_.find(dev);
    if (it != devices_.end() && it->second != kDeviceUp) {
        VRX_INFO("device %s going up.", dev.c_str());
        it->second = kDeviceUp;
    }
}

void VrxDevice::DeviceSuspend(const std::string &dev)
{
    auto it = devices_.find(dev);
    if (it != devices_.end() && it->second != kDeviceSuspend) {
        VRX_INFO("device %s going suspend.", dev.c_str());
        it->second = kDeviceSuspend;
    }
}

bool VrxDevice::IsEmpty() const
{
    return devices_.empty();
}

void VrxDevice::ListUpDevices(std::list<std::string> &devices) const
{
    for (const auto &kv : devices_) {
        if (kv.second == kDeviceUp) {
            devices.push_back(kv.first);
        }
    }
}

void VrxDevice::GetSuspendDevices(std::list<std::string> &devices) const
{
    devices.clear();
    for (const auto &kv : devices_) {
        if (kv.second == kDeviceSuspend) {
            devices.push_back(kv.first);
        }
    }
}

void VrxHdcDevice::GetUpDevices(int devScope, int devId, std::list<std::string> &devices)
{
    devices.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    if (IsEmpty()) {
        if (devScope == 0) {
            std::vector<uint32_t> list(kIdeDevListLen, 0);
            uint32_t count = 0;
            if (IdeGetDevList(&count, list.data(), kIdeDevListLen) != 0) {
                return;
            }
            for (uint32_t i = 0; i < count && i < static_cast<uint32_t>(kIdeDevListLen); ++i) {
                AddDevice(std::to_string(list[i]));
            }
        } else if (devId >= 32 && devId <= 63) {
            AddDevice(std::to_string(devId));
        } else {
            return;
        }
    }
    ListUpDevices(devices);
}

#undef VRX_SRC
#define VRX_SRC "vrx_hdc_epoll"

uint32_t VrxHdcEpoll::ToHdcEvents(uint32_t events)
{
    return (events & (kVrxEventConn | kVrxEventData)) | ((events & kVrxEventHup) != 0 ? HDC_EPOLL_SESSION_CLOSE : 0);
}

uint32_t VrxHdcEpoll::FromHdcEvents(uint32_t events)
{
    if ((events & ~(HDC_EPOLL_CONN_IN | HDC_EPOLL_DATA_IN | HDC_EPOLL_SESSION_CLOSE)) != 0) {
        VRX_WARN("hdc epoll get unrecognised events %u.", events);
    }
    return (events & (HDC_EPOLL_CONN_IN | HDC_EPOLL_DATA_IN)) |
           ((events & HDC_EPOLL_SESSION_CLOSE) != 0 ? kVrxEventHup : 0);
}

int VrxHdcEpoll::Create(int size)
{
    if (size < 1) {
        VRX_ERR("hdc epoll create size(%d) input error", size);
        return -1;
    }
    if (buffer_ != nullptr) {
        VRX_WARN("hdc epoll has been created.");
        return 0;
    }
    buffer_ = static_cast<drvHdcEvent *>(std::calloc(static_cast<size_t>(size), sizeof(drvHdcEvent)));
    if (buffer_ == nullptr) {
        VRX_ERR("hdc epoll calloc error.");
        return -1;
    }
    size_ = size;
    int r = drvHdcEpollCreate(size, &epoll_);
    if (r != 0 || epoll_ == nullptr) {
        VRX_ERR("hdc epoll create error(%d).", r);
        std::free(buffer_);
        buffer_ = nullptr;
        epoll_ = nullptr;
        return -1;
    }
    return 0;
}

int VrxHdcEpoll::Close()
{
    std::free(buffer_);
    buffer_ = nullptr;
    if (epoll_ != nullptr) {
        VRX_INFO("start to close hdc epoll");
        int r = drvHdcEpollClose(epoll_);
        if (r != 0) {
            VRX_ERR("hdc epoll close error(%d)", r);
            return -1;
        }
        epoll_ = nullptr;
    }
    return 0;
}

int VrxHdcEpoll::Ctl(int64_t session, const VrxEvent &event, int op)
{
    if (epoll_ == nullptr || session == -1) {
        VRX_ERR("hdc epoll ctl input error");
        return -1;
    }
    if (session == 0) {
        VRX_ERR("hdc epoll ctl handle error");
        return -1;
    }
    drvHdcEvent ev{ToHdcEvents(event.events), event.data};
    int r = drvHdcEpollCtl(epoll_, op, reinterpret_cast<void *>(static_cast<intptr_t>(session)), &ev);
    if (r != 0) {
        VRX_ERR("hdc epoll ctl process error %d", r);
        return -1;
    }
    return 0;
}

int VrxHdcEpoll::Wait(VrxEvent *events, int maxEvents, int timeout)
{
    if (epoll_ == nullptr || buffer_ == nullptr || size_ > maxEvents || events == nullptr) {
        VRX_WARN("hdc epoll wait init");
        return -1;
    }
    int count = 0;
    if (drvHdcEpollWait(epoll_, buffer_, size_, timeout, &count) != 0) {
        VRX_ERR("hdc epoll wait process error");
        return -1;
    }
    if (count > size_) {
        count = size_;
    }
    for (int i = 0; i < count; ++i) {
        events[i].events = FromHdcEvents(buffer_[i].events);
        events[i].data = buffer_[i].data;
    }
    return count;
}

int VrxHdcEpoll::ProcessOtherState()
{
    VRX_WARN("process epoll other state");
    mmSleep(500);
    return 0;
}

} // namespace Vrx

#undef VRX_SRC
#define VRX_SRC "vrx_dsmi"

int IdeGetDevList(uint32_t *devNum, uint32_t *devList, int len)
{
    if (devNum == nullptr) {
        VRX_ERR("devNum is nullptr");
        return -1;
    }
    if (len != kIdeDevListLen || devList == nullptr) {
        VRX_ERR("len is invalid");
        return -1;
    }
    uint32_t num = 0;
    int r = drvGetDevNum(&num);
    if (r != 0) {
        VRX_ERR("Get physical device number failed, err: %d", r);
        return -1;
    }
    if (num == 0 || num > static_cast<uint32_t>(kIdeDevListLen)) {
        *devNum = 0;
        return 0;
    }
    // Only the ids the HAL hands back are listed.
    uint32_t got = 0;
    r = drvGetDeviceLocalIDs(devList, 64, &got);
    if (r != 0) {
        VRX_ERR("get device IDs failed, err: %d", r);
        return -1;
    }
    *devNum = got < num ? got : num;
    return 0;
}

int IdeGetIndexByPhyId(uint32_t phyId, uint32_t *index)
{
    if (phyId > static_cast<uint32_t>(kIdeDevListLen) || index == nullptr) {
        return -1;
    }
    int r = drvDeviceGetIndexByPhyId(phyId, index);
    if (r != 0) {
        VRX_ERR("drvDeviceGetIndexByPhyId devIds: %u failed, err: %d", phyId, r);
        return -1;
    }
    return 0;
}

int IdeGetPlatformInfo(uint32_t *info)
{
    int r = drvGetPlatformInfo(info);
    if (r == 0 || r == 0xFFFE) {
        return 0;
    }
    VRX_ERR("Failed to drvGetPlatformInfo, ret=%d", r);
    return -1;
}

int IdeGetPhyDevList(uint32_t *devNum, uint32_t *phyList, int len)
{
    if (devNum == nullptr) {
        VRX_ERR("devNum is nullptr");
        return -1;
    }
    if (len != kIdeDevListLen || phyList == nullptr) {
        VRX_ERR("len is invalid");
        return -1;
    }
    std::vector<uint32_t> local(kIdeDevListLen, 0);
    int r = IdeGetDevList(devNum, local.data(), kIdeDevListLen);
    if (r != 0) {
        VRX_ERR("IdeGetDevList failed, ret: %d", r);
        return -1;
    }
    for (uint32_t i = 0; i < *devNum && i < static_cast<uint32_t>(kIdeDevListLen); ++i) {
        uint32_t phy = 0;
        r = drvDeviceGetPhyIdByIndex(local[i], &phy);
        if (r != 0) {
            VRX_ERR("drvDeviceGetPhyIdByIndex devIds: %u failed, err: %d", local[i], r);
            return -1;
        }
        phyList[i] = phy;
    }
    return 0;
}

int IdeGetLogIdByPhyId(uint32_t phyId, uint32_t *logId)
{
    if (logId == nullptr) {
        VRX_ERR("logId is nullptr");
        return -1;
    }
    std::vector<uint32_t> local(kIdeDevListLen, 0);
    uint32_t num = 0;
    if (IdeGetDevList(&num, local.data(), kIdeDevListLen) != 0) {
        VRX_ERR("IdeGetDevList failed");
        return -1;
    }
    for (uint32_t i = 0; i < num && i < static_cast<uint32_t>(kIdeDevListLen); ++i) {
        uint32_t phy = 0;
        int r = drvDeviceGetPhyIdByIndex(local[i], &phy);
        if (r != 0) {
            VRX_ERR("drvDeviceGetPhyIdByIndex devIds: %u failed, err: %d", local[i], r);
            return -1;
        }
        if (phy == phyId) {
            VRX_INFO("the logical ID(%u) is a corresponding physical ID(%u)", local[i], phyId);
            *logId = local[i];
            return 0;
        }
    }
    return -1;
}
