// Sensor node registration and event reporting through the device HAL.
#include "sensor_reporter.h"
#include "felkirn_log.h"

#include "varnok/devid.h"
#include "varnok/sensor.h"

#include <cstring>

namespace Felkirn {
namespace {

constexpr uint32_t kMaxDevices = 128;
constexpr uint16_t kFaultNodeType = 0x617;
constexpr uint8_t kNoFaultSensorType = 0x27;

const SensorNodeInfo kBuiltinNodes[] = {
    {"pessolm", 0x602, 0x27, -1},
    {"carvoth", 0x603, 0x27, -1},
};

} // namespace

SensorNodeEventReporter &SensorNodeEventReporter::GetInstance()
{
    static SensorNodeEventReporter reporter;
    return reporter;
}

void SensorNodeEventReporter::SetDevNumSource(DevNumFn fn)
{
    std::lock_guard<std::mutex> lock(mu_);
    devNumFn_ = fn;
}

// A failed call or a count above kMaxDevices falls back to 1, so device 0 is still served. It must
// not lock mu_: RegisterSensorNode gets here through GetDeviceList with mu_ held, and a second
// lock would deadlock.
uint32_t SensorNodeEventReporter::GetDeviceNum()
{
    uint32_t num = 0;
    DevNumFn fn = devNumFn_ != nullptr ? devNumFn_ : drvGetDevNum;
    int ret = fn(&num);
    if (ret == 0 && num <= kMaxDevices) {
        FelkirnLog(LOG_LVL_INFO, "SensorNodeEventReporter GetDeviceNum success. devNum=%u", num);
        return num;
    }
    FelkirnLog(LOG_LVL_ERR, "SensorNodeEventReporter GetDeviceNum fail. drvRet=%u, devNum=%u",
               static_cast<uint32_t>(ret), num);
    return 1;
}

// The count is asked for once per reporter and then kept in devNum_, so a source set later no
// longer changes the list. A count of 2 gives {0, 1}; a reported count of 0 gives an empty set.
std::set<uint32_t> SensorNodeEventReporter::GetDeviceList(int32_t reportScope)
{
    if (reportScope > 0) {
        return {0};
    }
    std::call_once(devNumOnce_, [this] { devNum_ = GetDeviceNum(); });
    std::set<uint32_t> ids;
    for (uint32_t i = 0; i < devNum_; ++i) {
        ids.insert(i);
    }
    return ids;
}

bool SensorNodeEventReporter::IsFaultEvent(uint8_t sensorType, uint16_t nodeType)
{
    // Both conditions must hold. The built-in nodes have the types 0x602 and 0x603, so their
    // updates go out with fault 0.
    return nodeType == kFaultNodeType && sensorType != kNoFaultSensorType;
}

bool SensorNodeEventReporter::RegisterSensorNode(const SensorNodeInfo &info)
{
    std::lock_guard<std::mutex> lock(mu_);
    // The name is the key: registering it again returns true and keeps the types and handles of
    // the first registration.
    if (nodes_.count(info.nodeName) != 0) {
        return true;
    }
    halSensorNodeCfg cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    // One byte must stay free for the terminating zero, which the memset above has already put
    // there, so a name exactly as long as the buffer is refused.
    if (info.nodeName.size() >= sizeof(cfg.name)) {
        FelkirnLog(LOG_LVL_ERR, "SensorNodeEventReporter RegisterSensorNode Copy sensor node name for %s failed.",
                   info.nodeName.c_str());
        return false;
    }
    std::memcpy(cfg.name, info.nodeName.data(), info.nodeName.size());
    cfg.nodeType = info.nodeType;
    cfg.sensorType = info.sensorType;
    Node node;
    node.sensorType = info.sensorType;
    node.nodeType = info.nodeType;
    for (uint32_t dev : GetDeviceList(info.reportScope)) {
        uint64_t handle = 0;
        uint32_t ret = halSensorNodeRegister(dev, &cfg, &handle);
        // A device that refuses the node gets no handle, so later updates and the unregistration
        // pass it over. The node is stored even if no device accepted it.
        if (ret != 0) {
            FelkirnLog(LOG_LVL_ERR, "SensorNodeEventReporter RegisterSensorNode for %s failed. (ret=%u)",
                       info.nodeName.c_str(), ret);
            continue;
        }
        node.handles[dev] = handle;
    }
    FelkirnLog(LOG_LVL_INFO,
               "SensorNodeEventReporter RegisterSensorNode for %s success, nodeType=0x%x, sensorType=0x%x, "
               "reportIds size=%zu",
               info.nodeName.c_str(), info.nodeType, info.sensorType, node.handles.size());
    nodes_[info.nodeName] = std::move(node);
    return true;
}

void SensorNodeEventReporter::Init()
{
    for (const SensorNodeInfo &info : kBuiltinNodes) {
        if (!RegisterSensorNode(info)) {
            return;
        }
    }
}

void SensorNodeEventReporter::ReportEvent(const SensorNodeInfo &info, uint32_t event)
{
    // Held for the whole report, so two events of one node cannot both pass
    // the change test.
    std::lock_guard<std::mutex> lock(mu_);
    // lastEvent starts at 0, so a first event of 0 counts as unchanged. The events 0, 5, 5, 3 send
    // only 5 and 3.
    auto it = nodes_.find(info.nodeName);
    if (it == nodes_.end() || it->second.lastEvent == event) {
        return;
    }
    Node &node = it->second;
    // Stored before the HAL calls, so a device whose update fails is tried again with the next
    // change of event. The types for the fault test come from the registered node, not from info.
    node.lastEvent = event;
    int fault = IsFaultEvent(node.sensorType, node.nodeType) ? 1 : 0;
    for (const auto &[dev, handle] : node.handles) {
        uint32_t ret = halSensorNodeUpdateState(dev, handle, fault, event);
        if (ret != 0) {
            FelkirnLog(LOG_LVL_ERR,
                       "SensorNodeEventReporter ReportEvent failed.(nodeName=%s,id=%u,fault=%d,event=%d,ret=%u)",
                       info.nodeName.c_str(), dev, fault, static_cast<int>(event), ret);
        } else {
            FelkirnLog(LOG_LVL_INFO, "SensorNodeEventReporter ReportEvent success.(nodeName=%s,id=%u,fault=%d,event=%d)",
                       info.nodeName.c_str(), dev, fault, static_cast<int>(event));
        }
    }
}

bool SensorNodeEventReporter::UnregisterHandles(const std::string &name, const Node &node)
{
    bool ok = true;
    for (const auto &[dev, handle] : node.handles) {
        uint32_t ret = halSensorNodeUnregister(dev, handle);
        if (ret != 0) {
            FelkirnLog(LOG_LVL_ERR, "SensorNodeEventReporter UnregisterSensorNode for %s failed. (id=%u,ret=%u)",
                       name.c_str(), dev, ret);
            ok = false;
        }
    }
    return ok;
}

bool SensorNodeEventReporter::UnregisterSensorNode(const SensorNodeInfo &info)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = nodes_.find(info.nodeName);
    if (it == nodes_.end()) {
        return true;
    }
    // The entry is erased whatever the HAL returned; the result only tells whether every device
    // accepted the call.
    bool ok = UnregisterHandles(it->first, it->second);
    nodes_.erase(it);
    return ok;
}

bool SensorNodeEventReporter::UnregisterAllSensorNodes()
{
    std::lock_guard<std::mutex> lock(mu_);
    bool ok = true;
    for (const auto &[name, node] : nodes_) {
        // The call stands left of && so that an earlier failure does not short-circuit it and
        // leave the remaining nodes registered.
        ok = UnregisterHandles(name, node) && ok;
    }
    nodes_.clear();
    return ok;
}

void OnSensorEvent(const std::string &appName, int32_t, uint8_t, uint32_t, uint32_t event)
{
    // The name is enough, because ReportEvent takes the node and sensor types from the registered
    // entry.
    SensorNodeInfo info;
    info.nodeName = appName;
    SensorNodeEventReporter::GetInstance().ReportEvent(info, event);
}

} // namespace Felkirn
