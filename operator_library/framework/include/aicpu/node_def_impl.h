// Implementation behind the node description handle.
#ifndef AICPU_NODE_DEF_IMPL_H
#define AICPU_NODE_DEF_IMPL_H

#include <functional>
#include <memory>

#include "aicpu/node_def.h"
#include "cpu_node_def.pb.h"

namespace aicpu {

class NodeDefImpl {
public:
    explicit NodeDefImpl(aicpuops::NodeDef *nodedef,
                         std::function<void(aicpuops::NodeDef *)> deleter = [](aicpuops::NodeDef *) {});

    bool ParseFromString(const std::string &str);
    bool SerializeToString(std::string &str) const;
    void SetOpType(const std::string &op);
    std::string GetOpType() const;
    std::shared_ptr<Tensor> AddInputs();
    std::shared_ptr<Tensor> AddOutputs();
    bool AddAttrs(const std::string &name, const AttrValue *attr);
    int32_t InputsSize() const;
    int32_t OutputsSize() const;
    std::shared_ptr<Tensor> MutableInputs(int32_t index) const;
    std::shared_ptr<Tensor> MutableOutputs(int32_t index) const;
    std::unordered_map<std::string, std::shared_ptr<AttrValue>> Attrs() const;

private:
    std::shared_ptr<aicpuops::NodeDef> nodedef_;
};

} // namespace aicpu

#endif // AICPU_NODE_DEF_IMPL_H
