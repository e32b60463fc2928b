// Sensor nodes of the process manager and the process launcher: one HAL
// registration per device, one state update per device when a node's event
// changes.
#ifndef FELKIRN_SENSOR_REPORTER_H
#define FELKIRN_SENSOR_REPORTER_H

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace Felkirn {

struct SensorNodeInfo {
    std::string nodeName;   // at most 19 bytes
    uint16_t nodeType = 0;
    uint8_t sensorType = 0;
    int32_t reportScope = 0;  // above 0: device 0 only; else every device
};

class SensorNodeEventReporter {
public:
    static SensorNodeEventReporter &GetInstance();

    // Registers the built-in nodes of the process manager.
    void Init();
    bool RegisterSensorNode(const SensorNodeInfo &info);
    void ReportEvent(const SensorNodeInfo &info, uint32_t event);
    bool UnregisterSensorNode(const SensorNodeInfo &info);
    bool UnregisterAllSensorNodes();
    uint32_t GetDeviceNum();
    std::set<uint32_t> GetDeviceList(int32_t reportScope);
    static bool IsFaultEvent(uint8_t sensorType, uint16_t nodeType);

    // The device count source, drvGetDevNum by default (tests put in a
    // failing one). Takes effect for a reporter that has not counted yet.
    using DevNumFn = int (*)(uint32_t *num);
    void SetDevNumSource(DevNumFn fn);

    SensorNodeEventReporter() = default;

private:
    struct Node {
        uint8_t sensorType = 0;
        uint16_t nodeType = 0;
        uint32_t lastEvent = 0;
        std::map<uint32_t, uint64_t> handles;
    };
    bool UnregisterHandles(const std::string &name, const Node &node);

    std::mutex mu_;
    std::map<std::string, Node> nodes_;
    std::once_flag devNumOnce_;
    uint32_t devNum_ = 0;
    DevNumFn devNumFn_ = nullptr;
};

// The process manager's entry for events: name and event go to the
// reporter; pid, sensor type and the further value are not used.
void OnSensorEvent(const std::string &appName, int32_t pid, uint8_t sensorType, uint32_t value, uint32_t event);

} // namespace Felkirn

#endif
