/*
 * What a context-interface kernel computes on: operator type, inputs and
 * outputs by position, attributes by name, and the device that decides how
 * work is split. The handles borrow the node description the context was
 * initialised from; whoever keeps the context keeps that description.
 */
#ifndef AICPU_CPU_KERNEL_CONTEXT_H
#define AICPU_CPU_KERNEL_CONTEXT_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "aicpu/attr_value.h"
#include "aicpu/node_def.h"
#include "aicpu/sharder.h"
#include "aicpu/tensor.h"

namespace aicpu {

class Device {
public:
    explicit Device(DeviceType deviceType);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    DeviceType GetDeviceType() const { return device_type_; }
    Sharder *GetSharder() const { return sharder_; }

private:
    static Sharder *InitSharder(DeviceType deviceType);
    DeviceType device_type_;
    Sharder *sharder_;
};

class CpuKernelContext {
public:
    explicit CpuKernelContext(DeviceType type);
    CpuKernelContext(const CpuKernelContext &) = delete;
    CpuKernelContext &operator=(const CpuKernelContext &) = delete;

    // 0 success, 1 a missing description or handle, 2 a duplicate attribute.
    uint32_t Init(NodeDef *nodeDef);
    std::string GetOpType() const;
    Tensor *Input(uint32_t index) const;
    Tensor *Output(uint32_t index) const;
    uint32_t GetInputsSize() const;
    uint32_t GetOutputsSize() const;
    AttrValue *GetAttr(std::string name) const;

    uint64_t GetWorkspaceSize() const { return workspace_size_; }
    uint64_t GetWorkspaceAddr() const { return workspace_addr_; }
    // Device type of the context's device (HOST when it has none).
    DeviceType GetDeviceType() const { return device_ == nullptr ? HOST : device_->GetDeviceType(); }

private:
    friend class CpuKernelUtils;
    std::string op_;
    std::vector<std::shared_ptr<Tensor>> inputs_;
    std::vector<std::shared_ptr<Tensor>> outputs_;
    std::unordered_map<std::string, std::shared_ptr<AttrValue>> attrs_;
    std::shared_ptr<Device> device_;
    uint64_t workspace_size_ = 0;
    uint64_t workspace_addr_ = 0;
};

} // namespace aicpu

#endif // AICPU_CPU_KERNEL_CONTEXT_H
