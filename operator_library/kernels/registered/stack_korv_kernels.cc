// Stack table of the registered stack kernels and the four kernels. One
// mutex guards the table and every stack on it, held by each operation from
// its lookup to the end of its change, so launches from several scheduler
// threads do not race. Every failure after the parameters were read, except
// a failed allocation, empties the whole table.
#include "stack_korv_kernels.h"

#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_register.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "registered_util.h"

namespace aicpu {
namespace {

using registered::kOk;
using registered::kParamInvalid;

std::mutex g_stack_mutex;
std::map<int32_t, std::shared_ptr<InitStackKorvCpuKernel>> g_stack_map;

void ReleaseAll(std::deque<StackedTensor> &stack)
{
    while (!stack.empty()) {
        std::free(stack.back().data);
        stack.pop_back();
    }
}

// Caller holds g_stack_mutex.
uint32_t DestroyAllStack()
{
    for (auto it = g_stack_map.begin(); it != g_stack_map.end();) {
        ReleaseAll(it->second->data_stack_);
        AICPU_LOG_INFO("StackAllDestroy, index: %d, after destroy, g_stack_map[index]->data_stack_.size(): %zu",
                       it->first, it->second->data_stack_.size());
        it = g_stack_map.erase(it);
    }
    return 0;
}

bool ReadIndex(CpuKernelContext &ctx, int32_t &index)
{
    AttrValue *attr = ctx.GetAttr("index");
    if (attr == nullptr) {
        AICPU_LOG_ERROR("get attr:index failed.");
        return false;
    }
    index = static_cast<int32_t>(static_cast<uint32_t>(attr->GetInt()));
    return true;
}

// Dims and element count of a tensor; a tensor without a shape counts as a
// scalar. The count is 64-bit; -1 when a size is negative or the product
// overflows, both refused later as out of range.
void Describe(const Tensor &t, std::vector<int64_t> &dims, int64_t &count, int32_t &dataType)
{
    dataType = static_cast<int32_t>(t.GetDataType());
    auto shape = t.GetTensorShape();
    dims = shape ? shape->GetDimSizes() : std::vector<int64_t>{};
    if (!support::CheckedElements(dims, count)) {
        count = -1;
    }
}

// Element count × element size; false when the count is not in (0, 2^31)
// or the size is not positive.
bool TensorSize(int64_t count, int32_t dataType, int64_t &size)
{
    const int64_t elemSize = DataTypeElementSize(dataType);
    if (count <= 0 || count > std::numeric_limits<int32_t>::max() || elemSize <= 0 ||
        std::numeric_limits<int64_t>::max() / count < elemSize) {
        AICPU_LOG_ERROR("tensor_size is out of range!");
        return false;
    }
    size = count * elemSize;
    return true;
}

} // namespace

InitStackKorvCpuKernel::~InitStackKorvCpuKernel()
{
    ReleaseAll(data_stack_);
}

uint32_t InitStackKorvCpuKernel::Compute(CpuKernelContext &ctx)
{
    if (!ReadIndex(ctx, index_)) {
        return kParamInvalid;
    }
    AICPU_LOG_INFO("StackInit Start, index: %d", index_);
    {
        std::lock_guard<std::mutex> lock(g_stack_mutex);
        if (g_stack_map.find(index_) == g_stack_map.end()) {
            std::shared_ptr<InitStackKorvCpuKernel> stack(new (std::nothrow) InitStackKorvCpuKernel);
            if (stack == nullptr) {
                AICPU_LOG_ERROR("StackInit, malloc memory failed! stack index: %d.", index_);
                return kParamInvalid;
            }
            g_stack_map.emplace(index_, std::move(stack));
        }
    }
    AICPU_LOG_INFO("StackInit End, index: %d", index_);
    return kOk;
}

uint32_t StackPushKorvCpuKernel::Compute(CpuKernelContext &ctx)
{
    Tensor *input = ctx.Input(0);
    if (input == nullptr) {
        AICPU_LOG_ERROR("StackPushKorvCpuKernel get input:0 failed.");
        return kParamInvalid;
    }
    Describe(*input, dims_, elementNum_, dataType_);
    if (!ReadIndex(ctx, index_)) {
        return kParamInvalid;
    }

    std::lock_guard<std::mutex> lock(g_stack_mutex);
    auto it = g_stack_map.find(index_);
    if (it == g_stack_map.end()) {
        AICPU_LOG_ERROR("StackPush, Stack opr not found index: %d.", index_);
        DestroyAllStack();
        return kParamInvalid;
    }
    std::shared_ptr<InitStackKorvCpuKernel> stack = it->second;
    int64_t size = 0;
    if (!TensorSize(elementNum_, dataType_, size)) {
        DestroyAllStack();
        return kParamInvalid;
    }
    // Zero-filled, so an input without data pushes defined bytes.
    void *buffer = std::calloc(static_cast<size_t>(size), 1);
    if (buffer == nullptr) {
        AICPU_LOG_ERROR("StackPush, malloc memory failed! stack index: %d.", index_);
        return kParamInvalid;
    }
    if (input->GetData() != nullptr) {
        // The input must hold the bytes its shape describes.
        const bool fits = input->GetDataSize() >= static_cast<uint64_t>(size);
        if (!fits || !support::CopyChunked(buffer, input->GetData(), static_cast<uint64_t>(size))) {
            AICPU_LOG_ERROR("memcpy error: %d", fits ? -1 : -2);
            DestroyAllStack();
            std::free(buffer);
            return kParamInvalid;
        }
    }
    StackedTensor entry;
    entry.data = buffer;
    entry.dims = dims_;
    entry.dataType = dataType_;
    AICPU_LOG_INFO("StackPush, stack index: %d. before push, data_stack.size(): %zu", index_,
                   stack->data_stack_.size());
    stack->data_stack_.push_back(std::move(entry));
    AICPU_LOG_INFO("StackPush, stack index: %d. after push, data_stack.size(): %zu,"
                   "g_stack_map[index]->data_stack_.size(): %zu",
                   index_, stack->data_stack_.size(), stack->data_stack_.size());
    return kOk;
}

uint32_t StackPopKorvCpuKernel::Compute(CpuKernelContext &ctx)
{
    Tensor *output = ctx.Output(0);
    if (output == nullptr) {
        AICPU_LOG_ERROR("StackPopKorvCpuKernel get output:0 failed.");
        return kParamInvalid;
    }
    Describe(*output, dims_, elementNum_, dataType_);
    if (!ReadIndex(ctx, index_)) {
        return kParamInvalid;
    }

    std::lock_guard<std::mutex> lock(g_stack_mutex);
    auto it = g_stack_map.find(index_);
    if (it == g_stack_map.end()) {
        AICPU_LOG_ERROR("StackPop, Stack opr not found index: %d.", index_);
        DestroyAllStack();
        return kParamInvalid;
    }
    std::shared_ptr<InitStackKorvCpuKernel> stack = it->second;
    if (stack->data_stack_.empty()) {
        AICPU_LOG_ERROR("StackPop, stack index: %d. The stack is empty!", index_);
        DestroyAllStack();
        return kParamInvalid;
    }
    AICPU_LOG_INFO("StackPop, stack index: %d. before pop, data_stack.size(): %zu", index_,
                   stack->data_stack_.size());
    StackedTensor entry = std::move(stack->data_stack_.back());
    stack->data_stack_.pop_back();
    std::unique_ptr<void, decltype(&std::free)> data(entry.data, &std::free);

    if (entry.dims.size() != dims_.size()) {
        AICPU_LOG_ERROR("StackPop, Does not match tensor shape in stack index: %d, dim of tensor in stack top: %zu "
                        "vs given dim of tensor: %zu",
                        index_, entry.dims.size(), dims_.size());
        DestroyAllStack();
        return kParamInvalid;
    }
    if (entry.dims != dims_) {
        AICPU_LOG_ERROR("StackPop, Does not match tensor shape in stack %d", index_);
        DestroyAllStack();
        return kParamInvalid;
    }
    int64_t size = 0;
    if (!TensorSize(elementNum_, entry.dataType, size)) {
        DestroyAllStack();
        return kParamInvalid;
    }
    if (output->GetData() != nullptr) {
        // An output that cannot hold the entry's bytes does not match it.
        if (output->GetDataSize() < static_cast<uint64_t>(size)) {
            AICPU_LOG_ERROR("StackPop, Does not match tensor shape in stack %d", index_);
            DestroyAllStack();
            return kParamInvalid;
        }
        if (!support::CopyChunked(output->GetData(), data.get(), static_cast<uint64_t>(size))) {
            AICPU_LOG_ERROR("memcpy error: %d", -1);
            DestroyAllStack();
            return kParamInvalid;
        }
    }
    AICPU_LOG_INFO("StackPop, stack index: %d. after pop, data_stack.size(): %zu,"
                   "g_stack_map[index]->data_stack_.size(): %zu",
                   index_, stack->data_stack_.size(), stack->data_stack_.size());
    return kOk;
}

uint32_t DestroyStackKorvCpuKernel::Compute(CpuKernelContext &ctx)
{
    if (!ReadIndex(ctx, index_)) {
        return kParamInvalid;
    }
    std::lock_guard<std::mutex> lock(g_stack_mutex);
    AICPU_LOG_INFO("StackDestroy Start, stack index: %d. before destroy, g_stack_map.size(): %zu", index_,
                   g_stack_map.size());
    auto it = g_stack_map.find(index_);
    if (it == g_stack_map.end()) {
        AICPU_LOG_ERROR("StackDestroy, Stack opr not found index: %d.", index_);
        DestroyAllStack();
        return kParamInvalid;
    }
    auto &stack = it->second->data_stack_;
    AICPU_LOG_INFO("StackDestroy, index: %d, before destroy, g_stack_map[index]->data_stack_.size(): %zu", index_,
                   stack.size());
    ReleaseAll(stack);
    AICPU_LOG_INFO("StackDestroy, index: %d, after destroy, g_stack_map[index]->data_stack_.size(): %zu", index_,
                   stack.size());
    g_stack_map.erase(it);
    AICPU_LOG_INFO("StackDestroy End, stack index: %d. after destroy, g_stack_map.size(): %zu", index_,
                   g_stack_map.size());
    return kOk;
}

REGISTER_CPU_KERNEL("StackInit", InitStackKorvCpuKernel);
REGISTER_CPU_KERNEL("StackPush", StackPushKorvCpuKernel);
REGISTER_CPU_KERNEL("StackPop", StackPopKorvCpuKernel);
REGISTER_CPU_KERNEL("StackDestroy", DestroyStackKorvCpuKernel);

} // namespace aicpu
