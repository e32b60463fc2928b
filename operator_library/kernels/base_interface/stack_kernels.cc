// Stack table and the four stack kernels. One mutex guards the table and
// every stack on it, held by each operator from its lookup to the end of
// its change, so launches from several scheduler threads do not race.
#include "stack_kernels.h"

#include <cstdlib>
#include <limits>
#include <mutex>

#include "aicpu/entry.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "helvast.h"

// The device HAL's copy, used when the process provides it.
#define VARNOK_IMPORT __attribute__((weak))
#include "varnok/queue.h"
#undef VARNOK_IMPORT

namespace aicpu {
namespace {

constexpr uint32_t kStackOk = 0;
constexpr uint32_t kStackPopMismatch = 1;
constexpr uint32_t kStackNotFound = 2;
constexpr uint32_t kStackPushFailed = 4;

std::mutex g_stack_mutex;
std::map<int32_t, std::shared_ptr<InitStackKernel>> g_stack_map;

void FreeAll(std::deque<StackEntry> &stack)
{
    while (!stack.empty()) {
        std::free(stack.back().data);
        stack.pop_back();
    }
}

// Caller holds g_stack_mutex.
void DestroyAllStackLocked()
{
    for (auto it = g_stack_map.begin(); it != g_stack_map.end();) {
        FreeAll(it->second->data_stack_);
        KERNEL_LOG_INFO("StackAllDestroy, index: %d, after destroy, g_stack_map[index]->data_stack_.size(): %zu",
                        it->first, it->second->data_stack_.size());
        it = g_stack_map.erase(it);
    }
}

int32_t ReadIndex(const aicpuops::NodeDef &nodeDef)
{
    const auto &attrs = nodeDef.attrs();
    const auto it = attrs.find("index");
    if (it == attrs.end() || it->second.value_case() != aicpuops::AttrValue::kI) {
        return 0;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(it->second.i()));
}

// Element count of a shape; -1 when it does not fit a 32-bit count or a
// dim is negative (both refused as out of range).
int32_t ElementNum(const aicpuops::TensorShape &shape)
{
    int64_t n = 1;
    for (const auto &dim : shape.dim()) {
        if (dim.size() < 0 || (dim.size() != 0 && n > std::numeric_limits<int32_t>::max() / dim.size())) {
            return -1;
        }
        n *= dim.size();
    }
    return static_cast<int32_t>(n);
}

// Byte size of n elements of elementSize bytes, 0 when out of range.
uint64_t TensorBytes(int32_t elementNum, uint64_t elementSize)
{
    const int64_t n = elementNum;
    if (n < 1 || static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / n) < elementSize) {
        return 0;
    }
    return static_cast<uint64_t>(n) * elementSize;
}

} // namespace

void DestroyAllStack()
{
    std::lock_guard<std::mutex> lock(g_stack_mutex);
    DestroyAllStackLocked();
}

InitStackKernel::~InitStackKernel()
{
    FreeAll(data_stack_);
}

uint32_t InitStackKernel::ParseKernelParam()
{
    index_ = ReadIndex(nodeDef_);
    return 0;
}

uint32_t InitStackKernel::DoCompute()
{
    KERNEL_LOG_INFO("StackInit Start, index: %d", index_);
    {
        std::lock_guard<std::mutex> lock(g_stack_mutex);
        if (g_stack_map.find(index_) == g_stack_map.end()) {
            g_stack_map.emplace(index_, std::make_shared<InitStackKernel>("InitStack"));
        }
    }
    KERNEL_LOG_INFO("StackInit End, index: %d", index_);
    return kStackOk;
}

uint32_t StackPushKernel::ParseKernelParam()
{
    if (nodeDef_.inputs_size() >= 1) {
        const auto &input = nodeDef_.inputs(0);
        data_type_ = input.tensor_type();
        shape_ = input.tensor_shape();
        element_num_ = ElementNum(shape_);
        described_ = true;
    }
    index_ = ReadIndex(nodeDef_);
    return 0;
}

uint32_t StackPushKernel::DoCompute()
{
    std::lock_guard<std::mutex> lock(g_stack_mutex);
    const auto found = g_stack_map.find(index_);
    if (found == g_stack_map.end()) {
        KERNEL_LOG_ERROR("StackPush, Stack opr not found index: %d.", index_);
        DestroyAllStackLocked();
        return kStackNotFound;
    }
    std::shared_ptr<InitStackKernel> stack = found->second;
    if (!described_ || ioAddrs_.empty() || ioAddrs_[0] == 0) {
        KERNEL_LOG_ERROR("StackPush, no input tensor to push, stack index: %d.", index_);
        DestroyAllStackLocked();
        return kStackPushFailed;
    }
    const uint64_t bytes = TensorBytes(element_num_, GetDataTypeSize(static_cast<uint32_t>(data_type_)));
    if (bytes == 0) {
        KERNEL_LOG_ERROR("tensor_size is out of range!");
        DestroyAllStackLocked();
        return kStackPushFailed;
    }
    void *buffer = std::malloc(bytes);
    if (buffer == nullptr) {
        KERNEL_LOG_ERROR("StackPush, malloc memory failed! stack index: %d.", index_);
        return kStackPushFailed;
    }
    int ret;
    if (&halSdmaCopy != nullptr) {
        ret = halSdmaCopy(reinterpret_cast<uint64_t>(buffer), bytes, ioAddrs_[0], bytes);
    } else {
        ret = memcpy_s(buffer, bytes, reinterpret_cast<const void *>(ioAddrs_[0]), bytes);
    }
    if (ret != 0) {
        KERNEL_LOG_ERROR("memcpy error: %d", ret);
        DestroyAllStackLocked();
        std::free(buffer);
        return kStackPushFailed;
    }
    StackEntry entry;
    entry.data = buffer;
    entry.shape = shape_;
    entry.data_type = data_type_;
    KERNEL_LOG_INFO("StackPush, stack index: %d. before push, data_stack.size(): %zu", index_,
                    stack->data_stack_.size());
    stack->data_stack_.push_back(std::move(entry));
    KERNEL_LOG_INFO("StackPush, stack index: %d. after push, data_stack.size(): %zu,"
                    "g_stack_map[index]->data_stack_.size(): %zu",
                    index_, stack->data_stack_.size(), stack->data_stack_.size());
    return kStackOk;
}

uint32_t StackPopKernel::ParseKernelParam()
{
    // A block that carries fewer io addresses than the description names is
    // refused before the table is touched: a missing address is not the
    // null one that asks for the top entry to be discarded.
    const size_t described = static_cast<size_t>(nodeDef_.inputs_size()) + static_cast<size_t>(nodeDef_.outputs_size());
    if (!support::HasIoAddrs(kernelName_, ioAddrs_, described)) {
        return kKernelBaseParseFailed;
    }
    if (nodeDef_.outputs_size() >= 1) {
        const auto &output = nodeDef_.outputs(0);
        data_type_ = output.tensor_type();
        shape_ = output.tensor_shape();
        element_num_ = ElementNum(shape_);
        described_ = true;
    }
    index_ = ReadIndex(nodeDef_);
    return 0;
}

uint32_t StackPopKernel::DoCompute()
{
    std::lock_guard<std::mutex> lock(g_stack_mutex);
    const auto found = g_stack_map.find(index_);
    if (found == g_stack_map.end()) {
        KERNEL_LOG_ERROR("StackPop, Stack opr not found index: %d.", index_);
        DestroyAllStackLocked();
        return kStackNotFound;
    }
    std::shared_ptr<InitStackKernel> stack = found->second;
    if (stack->data_stack_.empty()) {
        KERNEL_LOG_ERROR("StackPop, stack index: %d. The stack is empty!", index_);
        DestroyAllStackLocked();
        return kStackNotFound;
    }
    KERNEL_LOG_INFO("StackPop, stack index: %d. before pop, data_stack.size(): %zu", index_,
                    stack->data_stack_.size());
    StackEntry entry = std::move(stack->data_stack_.back());
    stack->data_stack_.pop_back();
    auto fail = [&]() {
        std::free(entry.data);
        DestroyAllStackLocked();
        return kStackPopMismatch;
    };
    if (!described_) {
        KERNEL_LOG_ERROR("StackPop, no output tensor described, stack index: %d.", index_);
        return fail();
    }
    if (entry.shape.dim_size() != shape_.dim_size()) {
        KERNEL_LOG_ERROR("StackPop, Does not match tensor shape in stack index: %d, dim of tensor in stack top: %zu "
                         "vs given dim of tensor: %zu",
                         index_, static_cast<size_t>(entry.shape.dim_size()), static_cast<size_t>(shape_.dim_size()));
        return fail();
    }
    for (int i = 0; i < shape_.dim_size(); ++i) {
        if (entry.shape.dim(i).size() != shape_.dim(i).size()) {
            KERNEL_LOG_ERROR("StackPop, Does not match tensor shape in stack %d", index_);
            return fail();
        }
    }
    const uint64_t elementSize = GetDataTypeSize(static_cast<uint32_t>(entry.data_type));
    const uint64_t bytes = TensorBytes(element_num_, elementSize);
    if (bytes == 0) {
        KERNEL_LOG_ERROR("tensor_size is out of range!");
        return fail();
    }
    // The output buffer holds element_num_ elements of the output's own
    // type: an entry of another element width would not fit it (or would
    // leave part of it unwritten), so it is refused.
    if (data_type_ != entry.data_type &&
        GetDataTypeSize(static_cast<uint32_t>(data_type_)) != elementSize) {
        KERNEL_LOG_ERROR("StackPop, Does not match tensor type in stack %d: type of tensor in stack top: %d vs "
                         "given type of tensor: %d",
                         index_, entry.data_type, data_type_);
        return fail();
    }
    // Output 0 is described, so its address is there; a null one discards.
    const uint64_t out = ioAddrs_[0];
    if (out != 0) {
        const int ret = memcpy_s(reinterpret_cast<void *>(out), bytes, entry.data, bytes);
        if (ret != EOK) {
            KERNEL_LOG_ERROR("memcpy error: %d", ret);
            return fail();
        }
    }
    std::free(entry.data);
    KERNEL_LOG_INFO("StackPop, stack index: %d. after pop, data_stack.size(): %zu,"
                    "g_stack_map[index]->data_stack_.size(): %zu",
                    index_, stack->data_stack_.size(), stack->data_stack_.size());
    return kStackOk;
}

uint32_t DestroyStackKernel::ParseKernelParam()
{
    index_ = ReadIndex(nodeDef_);
    return 0;
}

uint32_t DestroyStackKernel::DoCompute()
{
    std::lock_guard<std::mutex> lock(g_stack_mutex);
    KERNEL_LOG_INFO("StackDestroy Start, stack index: %d. before destroy, g_stack_map.size(): %zu", index_,
                    g_stack_map.size());
    const auto found = g_stack_map.find(index_);
    if (found == g_stack_map.end()) {
        KERNEL_LOG_ERROR("StackDestroy, Stack opr not found index: %d.", index_);
        DestroyAllStackLocked();
        return kStackNotFound;
    }
    auto &stack = found->second->data_stack_;
    KERNEL_LOG_INFO("StackDestroy, index: %d, before destroy, g_stack_map[index]->data_stack_.size(): %zu", index_,
                    stack.size());
    FreeAll(stack);
    KERNEL_LOG_INFO("StackDestroy, index: %d, after destroy, g_stack_map[index]->data_stack_.size(): %zu", index_,
                    stack.size());
    g_stack_map.erase(found);
    KERNEL_LOG_INFO("StackDestroy End, stack index: %d. after destroy, g_stack_map.size(): %zu", index_,
                    g_stack_map.size());
    return kStackOk;
}

} // namespace aicpu

// The kernel names of init and destroy differ from their entry names.
#define STACK_ENTRY(entryName, KernelClass, kernelName)                      \
    extern "C" TOLVANE_EXPORT uint32_t entryName(void *param);                \
    extern "C" TOLVANE_EXPORT uint32_t entryName(void *param)                 \
    {                                                                         \
        return ::aicpu::RunBaseKernelEntry<KernelClass>(kernelName, param);   \
    }

STACK_ENTRY(StackInit, aicpu::InitStackKernel, "InitStack")
STACK_ENTRY(StackPush, aicpu::StackPushKernel, "StackPush")
STACK_ENTRY(StackPop, aicpu::StackPopKernel, "StackPop")
STACK_ENTRY(StackDestroy, aicpu::DestroyStackKernel, "DestroyStack")
