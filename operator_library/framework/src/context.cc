// The kernel context and its device.
#include "aicpu/cpu_kernel_context.h"

#include <new>

#include "aicpu/log.h"

namespace aicpu {

// Gives a kernel its inputs, outputs and attributes, along with the device whose sharder matches
// where it runs. The constructor makes the device, and Init then fills the lists from a node
// description. After that the accessors look up by index or name and return plain pointers, null
// when there is no such entry. Those pointers belong to the context's own holders, so callers must
// not delete them.
Device::Device(DeviceType deviceType) : device_type_(deviceType), sharder_(InitSharder(deviceType)) {}

Device::~Device()
{
    // The sharder is a raw pointer owned by the device; deleting null is harmless if its
    // allocation failed.
    delete sharder_;
}

Sharder *Device::InitSharder(DeviceType deviceType)
{
    // DEVICE alone selects the device sharder; every other type gets the host one. A failed
    // allocation gives null rather than an exception.
    if (deviceType == DEVICE) {
        return new (std::nothrow) DeviceSharder(deviceType);
    }
    return new (std::nothrow) HostSharder(deviceType);
}

CpuKernelContext::CpuKernelContext(DeviceType type)
{
    Device *device = new (std::nothrow) Device(type);
    // When allocation fails the context is still built, but without a device.
    if (device != nullptr) {
        device_.reset(device);
    }
}

// Returns 0 on success, 1 for a null description, tensor or attribute, and 2 for an attribute name
// already present. It appends to the lists, so it is meant to run once on a fresh context. After a
// failure the entries read so far remain.
uint32_t CpuKernelContext::Init(NodeDef *nodeDef)
{
    if (nodeDef == nullptr) {
        FWK_LOG_ERROR("Node def is null.");
        return 1;
    }
    op_ = nodeDef->GetOpType();
    FWK_LOG_DEBUG("Construct the ctx of the op[%s] begin.", op_.c_str());
    for (int32_t i = 0; i < nodeDef->InputsSize(); ++i) {
        auto input = nodeDef->MutableInputs(i);
        if (input == nullptr) {
            FWK_LOG_ERROR("Get input[%d] tensor failed in op[%s].", i, op_.c_str());
            return 1;
        }
        inputs_.emplace_back(std::move(input));
    }
    for (int32_t i = 0; i < nodeDef->OutputsSize(); ++i) {
        auto output = nodeDef->MutableOutputs(i);
        if (output == nullptr) {
            FWK_LOG_ERROR("Get output[%d] tensor failed in op[%s].", i, op_.c_str());
            return 1;
        }
        outputs_.emplace_back(std::move(output));
    }
    auto attrs = nodeDef->Attrs();
    for (auto &entry : attrs) {
        if (entry.second == nullptr) {
            FWK_LOG_ERROR("Get attr[%s] failed in op[%s].", entry.first.c_str(), op_.c_str());
            return 1;
        }
        // emplace keeps the existing entry when the name is taken, and its false flag is what
        // turns a duplicate into an error.
        if (!attrs_.emplace(entry.first, entry.second).second) {
            FWK_LOG_ERROR("Insert attr[%s] failed in op[%s].", entry.first.c_str(), op_.c_str());
            return 2;
        }
    }
    workspace_size_ = 0;
    workspace_addr_ = 0;
    FWK_LOG_DEBUG("Construct the ctx of the op[%s] succcess.", op_.c_str());
    return 0;
}

std::string CpuKernelContext::GetOpType() const
{
    return op_;
}

Tensor *CpuKernelContext::Input(uint32_t index) const
{
    // The index is unsigned, so -1 passed by a caller arrives as 4294967295 and is turned away by
    // this same test.
    if (index >= inputs_.size()) {
        FWK_LOG_WARN("Input index[%u] should be less than input tensors total size[%zu].", index, inputs_.size());
        return nullptr;
    }
    return inputs_[index].get();
}

Tensor *CpuKernelContext::Output(uint32_t index) const
{
    if (index >= outputs_.size()) {
        FWK_LOG_WARN("Output index[%u] should be less than output tensors total size[%zu].", index,
                     outputs_.size());
        return nullptr;
    }
    return outputs_[index].get();
}

uint32_t CpuKernelContext::GetInputsSize() const
{
    return static_cast<uint32_t>(inputs_.size());
}

uint32_t CpuKernelContext::GetOutputsSize() const
{
    return static_cast<uint32_t>(outputs_.size());
}

// A missing attribute gives null and a warning, so callers test the result before reading a value.
AttrValue *CpuKernelContext::GetAttr(std::string name) const
{
    auto it = attrs_.find(name);
    if (it == attrs_.end()) {
        FWK_LOG_WARN("Attr[%s] is not exist.", name.c_str());
        return nullptr;
    }
    return it->second.get();
}

} // namespace aicpu
