/*
 * Handle over an operator description. Tensor and attribute handles it gives
 * out borrow its messages: keep the description alive (and do not parse it
 * again) while they are used.
 */
#ifndef AICPU_NODE_DEF_H
#define AICPU_NODE_DEF_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "aicpu/attr_value.h"
#include "aicpu/tensor.h"

namespace aicpu {

class NodeDefImpl;

class NodeDef {
public:
    explicit NodeDef(NodeDefImpl *impl);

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
    std::shared_ptr<NodeDefImpl> impl_;
};

} // namespace aicpu

#endif // AICPU_NODE_DEF_H
