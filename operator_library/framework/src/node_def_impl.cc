// Operator descriptions over aicpuops::NodeDef.
#include "aicpu/node_def_impl.h"

#include <new>

#include "aicpu/attr_value_impl.h"
#include "aicpu/cpu_kernel_utils.h"
#include "aicpu/log.h"
#include "aicpu/tensor_impl.h"

namespace aicpu {
namespace {

std::shared_ptr<Tensor> BorrowTensor(aicpuops::Tensor *proto)
{
    auto *impl = new (std::nothrow) TensorImpl(proto);
    if (impl == nullptr) {
        FWK_LOG_ERROR("Create TensorImpl failed.");
        return nullptr;
    }
    auto tensor = CpuKernelUtils::CreateTensor(impl);
    if (tensor == nullptr) {
        delete impl;
    }
    return tensor;
}

} // namespace

NodeDef::NodeDef(NodeDefImpl *impl) : impl_(impl) {}
bool NodeDef::ParseFromString(const std::string &str) { return impl_->ParseFromString(str); }
bool NodeDef::SerializeToString(std::string &str) const { return impl_->SerializeToString(str); }
void NodeDef::SetOpType(const std::string &op) { impl_->SetOpType(op); }
std::string NodeDef::GetOpType() const { return impl_->GetOpType(); }
std::shared_ptr<Tensor> NodeDef::AddInputs() { return impl_->AddInputs(); }
std::shared_ptr<Tensor> NodeDef::AddOutputs() { return impl_->AddOutputs(); }
bool NodeDef::AddAttrs(const std::string &name, const AttrValue *attr) { return impl_->AddAttrs(name, attr); }
int32_t NodeDef::InputsSize() const { return impl_->InputsSize(); }
int32_t NodeDef::OutputsSize() const { return impl_->OutputsSize(); }
std::shared_ptr<Tensor> NodeDef::MutableInputs(int32_t index) const { return impl_->MutableInputs(index); }
std::shared_ptr<Tensor> NodeDef::MutableOutputs(int32_t index) const { return impl_->MutableOutputs(index); }
std::unordered_map<std::string, std::shared_ptr<AttrValue>> NodeDef::Attrs() const { return impl_->Attrs(); }

NodeDefImpl::NodeDefImpl(aicpuops::NodeDef *nodedef, std::function<void(aicpuops::NodeDef *)> deleter)
    : nodedef_(nodedef, std::move(deleter))
{
}

bool NodeDefImpl::ParseFromString(const std::string &str)
{
    if (!nodedef_->ParseFromString(str)) {
        FWK_LOG_ERROR("ParseFromString failed");
        return false;
    }
    return true;
}

bool NodeDefImpl::SerializeToString(std::string &str) const
{
    if (!nodedef_->SerializeToString(&str)) {
        FWK_LOG_ERROR("SerializeToString failed");
        return false;
    }
    return true;
}

void NodeDefImpl::SetOpType(const std::string &op)
{
    nodedef_->set_op(op);
}

std::string NodeDefImpl::GetOpType() const
{
    return nodedef_->op();
}

std::shared_ptr<Tensor> NodeDefImpl::AddInputs()
{
    auto *tensor = nodedef_->add_inputs();
    if (tensor == nullptr) {
        FWK_LOG_ERROR("Protobuf node def add tensor is nullptr.");
        return nullptr;
    }
    return BorrowTensor(tensor);
}

std::shared_ptr<Tensor> NodeDefImpl::AddOutputs()
{
    auto *tensor = nodedef_->add_outputs();
    if (tensor == nullptr) {
        FWK_LOG_ERROR("Protobuf node def add tensor is nullptr.");
        return nullptr;
    }
    return BorrowTensor(tensor);
}

bool NodeDefImpl::AddAttrs(const std::string &name, const AttrValue *attr)
{
    if (attr == nullptr) {
        FWK_LOG_ERROR("Attr is null.");
        return false;
    }
    auto *attrs = nodedef_->mutable_attrs();
    if (attrs == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable attrs is null");
        return false;
    }
    auto impl = CpuKernelUtils::GetImpl(attr);
    if (impl == nullptr || impl->GetProto() == nullptr) {
        FWK_LOG_ERROR("Attr is null.");
        return false;
    }
    auto inserted = attrs->insert({name, *impl->GetProto()});
    if (!inserted.second) {
        FWK_LOG_ERROR("Nodedef insert attr %s to nodeDef failed.", name.c_str());
        return false;
    }
    return true;
}

int32_t NodeDefImpl::InputsSize() const
{
    return nodedef_->inputs_size();
}

int32_t NodeDefImpl::OutputsSize() const
{
    return nodedef_->outputs_size();
}

std::shared_ptr<Tensor> NodeDefImpl::MutableInputs(int32_t index) const
{
    const int32_t size = nodedef_->inputs_size();
    if (index < 0 || index >= size) {
        FWK_LOG_ERROR("Index[%d] should be less than input tensors size[%d] and noe less than 0.", index, size);
        return nullptr;
    }
    auto *tensor = nodedef_->mutable_inputs(index);
    if (tensor == nullptr) {
        FWK_LOG_ERROR("Protobuf node def mutable inputs[%d] tensor is nullptr.", index);
        return nullptr;
    }
    return BorrowTensor(tensor);
}

std::shared_ptr<Tensor> NodeDefImpl::MutableOutputs(int32_t index) const
{
    const int32_t size = nodedef_->outputs_size();
    if (index < 0 || index >= size) {
        FWK_LOG_ERROR("Index[%d] should be less than output tensors size[%d] and noe less than 0.", index, size);
        return nullptr;
    }
    auto *tensor = nodedef_->mutable_outputs(index);
    if (tensor == nullptr) {
        FWK_LOG_ERROR("Protobuf node def mutable outputs[%d] tensor is nullptr.", index);
        return nullptr;
    }
    return BorrowTensor(tensor);
}

std::unordered_map<std::string, std::shared_ptr<AttrValue>> NodeDefImpl::Attrs() const
{
    std::unordered_map<std::string, std::shared_ptr<AttrValue>> result;
    auto *attrs = nodedef_->mutable_attrs();
    if (attrs == nullptr) {
        FWK_LOG_ERROR("Protobuf mutable attrs is null");
        return result;
    }
    for (auto &entry : *attrs) {
        auto *impl = new (std::nothrow) AttrValueImpl(&entry.second);
        if (impl == nullptr) {
            FWK_LOG_WARN("Create AttrValueImpl failed.");
        }
        auto attr = CpuKernelUtils::CreateAttrValue(impl);
        if (attr == nullptr) {
            FWK_LOG_WARN("Create CreateAttrValue failed.");
            delete impl;
        }
        result.emplace(entry.first, attr);
    }
    return result;
}

} // namespace aicpu
