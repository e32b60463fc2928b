// The "Print" kernel: the channel is chosen at every run, the device-queue
// message is built in one buffer, the host-transfer items are built
// completely before anything is pushed.
#include "print_kernels.h"

#include <cstring>
#include <limits>
#include <map>
#include <new>

#include "aicpu/cpu_kernel_register.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "data_item.h"
#include "helvast.h"
#include "kernel_util.h"

namespace aicpu {

namespace {

constexpr uint32_t kStatusFailed = 1;
constexpr const char *kPrintChannel = "_npu_log";
constexpr uint64_t kItemHeadSize = 64;
constexpr uint64_t kMaxMessageSize = 0xFFFFFFFFULL;

// Built when the library is loaded, only read afterwards.
const std::map<int32_t, uint64_t> g_printTypeSizes = {
    {0, 4}, {1, 2}, {2, 1}, {3, 4}, {4, 1}, {6, 2}, {7, 2}, {8, 4}, {9, 8}, {10, 8}, {11, 8}, {12, 1}, {13, 1}, {28, 1},
};
const std::map<int32_t, std::string> g_printTypeNames = {
    {0, "float"},  {1, "half"},   {2, "int8"},   {3, "int32"},  {4, "uint8"},  {6, "int16"},   {7, "uint16"},
    {8, "uint32"}, {9, "int64"},  {10, "uint64"}, {11, "double"}, {12, "bool"}, {13, "string"}, {28, "string"},
};

bool IsStringKind(int32_t code)
{
    return code == 13 || code == 24 || code == 28;
}

int32_t Rank(const Tensor *t)
{
    auto shape = t->GetTensorShape();
    return shape == nullptr ? 0 : shape->GetDims();
}

std::vector<int64_t> Dims(const Tensor *t)
{
    auto shape = t->GetTensorShape();
    return shape == nullptr ? std::vector<int64_t>{} : shape->GetDimSizes();
}

// The data length of an input in the device-queue message: the recorded
// size, or for a string kind its element count. False when a string count
// does not fit in a signed 32-bit integer.
bool ItemDataLen(const Tensor *t, uint64_t &d)
{
    const auto code = static_cast<int32_t>(t->GetDataType());
    if (!IsStringKind(code)) {
        d = t->GetDataSize();
        return true;
    }
    int64_t count = 1;
    for (int64_t dim : Dims(t)) {
        if (dim < 0 || (dim != 0 && count > std::numeric_limits<int32_t>::max() / dim)) {
            return false;
        }
        count *= dim;
    }
    d = static_cast<uint64_t>(count);
    return true;
}

} // namespace

uint64_t PrintElementSize(int32_t code)
{
    auto it = g_printTypeSizes.find(code);
    return it == g_printTypeSizes.end() ? 0 : it->second;
}

std::string PrintTypeName(int32_t code)
{
    auto it = g_printTypeNames.find(code);
    return it == g_printTypeNames.end() ? std::string() : it->second;
}

uint32_t PrintKorvCpuKernel::Compute(CpuKernelContext &ctx)
{
    const uint32_t ret = SendLogToHost(ctx);
    if (ret != 0) {
        AICPU_LOG_ERROR("Print exceed failed!");
    }
    return ret;
}

bool PrintKorvCpuKernel::IsDeviceQueueCreated()
{
    aicpuContext_t context{};
    if (&aicpuGetContext != nullptr) {
        (void)aicpuGetContext(&context);
    }
    if (&halQueueGetQidbyName == nullptr) {
        return false;
    }
    const int ret = halQueueGetQidbyName(context.deviceId, kPrintChannel, &queueId_);
    if (ret == VARNOK_QUEUE_NOT_EXIST || ret == VARNOK_QUEUE_NOT_EXIST_ALT) {
        AICPU_LOG_WARN("Queue is not create, use tdt instead.");
        return false;
    }
    if (ret != 0) {
        // No queue id came back: enqueuing under a stale id would send the
        // message elsewhere, so this run takes the host-transfer channel.
        AICPU_LOG_WARN("Get queue id of %s failed, ret[%d], use tdt instead.", kPrintChannel, ret);
        return false;
    }
    AICPU_LOG_DEBUG("queue[id:%d] has been created!", static_cast<int>(queueId_));
    return true;
}

uint32_t PrintKorvCpuKernel::SendLogToHost(CpuKernelContext &ctx)
{
    if (IsHalMbufSupported() && IsDeviceQueueCreated()) {
        AICPU_LOG_DEBUG("begin use mbuf channel ...");
        return SendLogToHostByMbuf(ctx);
    }
    AICPU_LOG_DEBUG("begin use tdt channel ...");
    return SendLogToHostByTdt(ctx);
}

std::vector<Tensor *> PrintKorvCpuKernel::GetInputTensors(CpuKernelContext &ctx)
{
    std::vector<Tensor *> inputs;
    const uint32_t n = ctx.GetInputsSize();
    for (uint32_t i = 0; i < n; ++i) {
        inputs.push_back(ctx.Input(i));
    }
    return inputs;
}

bool PrintKorvCpuKernel::GetMBufSize(const std::vector<Tensor *> &inputs, uint32_t &size)
{
    uint64_t total = 0;
    for (const Tensor *t : inputs) {
        if (t == nullptr) {
            AICPU_LOG_ERROR("Print input tensor is null.");
            return false;
        }
        uint64_t d = 0;
        if (!ItemDataLen(t, d)) {
            AICPU_LOG_ERROR("String input's element count is out of range.");
            return false;
        }
        const int32_t rank = Rank(t);
        AICPU_LOG_DEBUG("Input tensor's data type is [%d], dims[%d], data_len[%llu]",
                        static_cast<int32_t>(t->GetDataType()), rank, static_cast<unsigned long long>(d));
        const uint64_t item = kItemHeadSize + 8 * static_cast<uint64_t>(rank);
        if (d > kMaxMessageSize || item + d > kMaxMessageSize - total) {
            AICPU_LOG_ERROR("Print message size is out of range, data_len[%llu].", static_cast<unsigned long long>(d));
            return false;
        }
        total += item + d;
    }
    size = static_cast<uint32_t>(total);
    AICPU_LOG_DEBUG("GetMBufSize: %u", size);
    return true;
}

bool PrintKorvCpuKernel::FillMbufItems(const std::vector<Tensor *> &inputs, uint8_t *data, uint32_t size)
{
    uint8_t *p = data;
    const auto cnt = static_cast<uint32_t>(inputs.size());
    for (uint32_t k = 0; k < cnt; ++k) {
        const Tensor *t = inputs[k];
        const auto code = static_cast<int32_t>(t->GetDataType());
        uint64_t d = 0;
        (void)ItemDataLen(t, d);
        const int32_t rank = Rank(t);
        // The whole head is written, zero where no field is, so no byte of a
        // fresh buffer's earlier contents reaches the host.
        DataItemHead head{};
        head.dataType = kItemTensor;
        head.currentCnt = k;
        head.cnt = cnt;
        head.tensorType = IsStringKind(code) ? 13 : code;
        head.dimNum = static_cast<uint32_t>(rank);
        head.dataLen = d;
        if (IsStringKind(code)) {
            AICPU_LOG_DEBUG("data type is string, get data size from shape: %d", static_cast<int>(d));
        }
        std::memcpy(p, &head, sizeof(head));
        auto shape = t->GetTensorShape();
        for (int32_t i = 0; i < rank; ++i) {
            const int64_t dim = shape->GetDimSize(i);
            std::memcpy(p + kItemHeadSize + 8 * static_cast<uint64_t>(i), &dim, 8);
        }
        uint8_t *dst = p + kItemHeadSize + 8 * static_cast<uint64_t>(rank);
        AICPU_LOG_DEBUG("Memcpy src data len is [%llu], dst data len is [%llu]", static_cast<unsigned long long>(d),
                        static_cast<unsigned long long>(size));
        // Copied in pieces the bounded copy accepts: one item may exceed its
        // per-call limit while the message stays below 2^32 bytes.
        if (d != 0 && !support::CopyChunked(dst, t->GetData(), d)) {
            AICPU_LOG_ERROR("item memcpy failed[%d]", EINVAL);
            return false;
        }
        p = dst + d;
    }
    return true;
}

void PrintKorvCpuKernel::EnqueueMbuf(uint32_t deviceId, Mbuf *mbuf)
{
    const int ret = halQueueEnQueue(deviceId, queueId_, mbuf);
    if (ret == 0) {
        return;
    }
    if (ret == VARNOK_QUEUE_FULL) {
        AICPU_LOG_ERROR("Call halQueueEnQueue with queue_id[%d] is fulled", static_cast<int>(queueId_));
    } else {
        AICPU_LOG_ERROR("Call halQueueEnQueue with queue_id[%d] failed, ret=[%d]", static_cast<int>(queueId_), ret);
    }
    FreeMbuf(mbuf);
}

uint32_t PrintKorvCpuKernel::SendLogToHostByMbuf(CpuKernelContext &ctx)
{
    const std::vector<Tensor *> inputs = GetInputTensors(ctx);
    if (inputs.empty()) {
        AICPU_LOG_ERROR("Print msg to be sent is null");
        return kStatusFailed;
    }
    uint32_t size = 0;
    if (!GetMBufSize(inputs, size)) {
        return kStatusFailed;
    }
    aicpuContext_t context{};
    const int ctxRet = aicpuGetContext(&context);
    if (ctxRet != 0) {
        AICPU_LOG_ERROR("Get aicpu context failed, result:[%d].", ctxRet);
        AICPU_LOG_ERROR("Failed to alloc mbuf!");
        return kStatusFailed;
    }
    Mbuf *mbuf = nullptr;
    if (halMbufAllocEx(size, 64, static_cast<uint64_t>(context.deviceId) << 32, 0, &mbuf) != 0 || mbuf == nullptr) {
        AICPU_LOG_ERROR("Failed to alloc mbuf");
        AICPU_LOG_ERROR("Failed to alloc mbuf!");
        return kStatusFailed;
    }
    const int lenRet = halMbufSetDataLen(mbuf, size);
    if (lenRet != 0) {
        AICPU_LOG_ERROR("Failed to set data len[%zu] for mbuf, ret[%d]", static_cast<size_t>(size), lenRet);
        FreeMbuf(mbuf);
        AICPU_LOG_ERROR("Failed to alloc mbuf!");
        return kStatusFailed;
    }
    void *data = nullptr;
    uint64_t reported = 0;
    const int ptrRet = halMbufGetDataPtr(mbuf, &data, &reported);
    bool ok = true;
    if (ptrRet != 0) {
        AICPU_LOG_ERROR("Failed to get data, ret[%d].", ptrRet);
        ok = false;
    } else if (data == nullptr) {
        AICPU_LOG_ERROR("Data ptr is null");
        ok = false;
    } else if (reported != size) {
        AICPU_LOG_ERROR("Mbuf data size[%lu] is not equal to alloc size[%u]", static_cast<unsigned long>(reported),
                        size);
        ok = false;
    }
    if (!ok) {
        FreeMbuf(mbuf);
        AICPU_LOG_ERROR("Failed to alloc mbuf!");
        return kStatusFailed;
    }
    AICPU_LOG_INFO("alloc  mbuf seccess!");
    if (!FillMbufItems(inputs, static_cast<uint8_t *>(data), size)) {
        FreeMbuf(mbuf);
        AICPU_LOG_ERROR("copy data failed!");
        return kStatusFailed;
    }
    if (aicpuGetContext(&context) != 0) {
        AICPU_LOG_ERROR("get cpu context failed!");
        FreeMbuf(mbuf);
        return kStatusFailed;
    }
    AICPU_LOG_DEBUG("begin enqueue msg to device using mbuf ...");
    EnqueueMbuf(context.deviceId, mbuf);
    return 0;
}

uint32_t PrintKorvCpuKernel::BuildPrintItems(CpuKernelContext &ctx, std::vector<PrintItem> &items)
{
    const uint32_t n = ctx.GetInputsSize();
    if (n == 0) {
        AICPU_LOG_ERROR("items number is zero");
        return kStatusFailed;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const Tensor *t = ctx.Input(i);
        if (t == nullptr) {
            AICPU_LOG_ERROR("Print input tensor is null.");
            return kStatusFailed;
        }
        PrintItem item;
        item.data = t->GetData();
        item.dataType = static_cast<int32_t>(t->GetDataType());
        item.typeName = PrintTypeName(item.dataType);
        const std::vector<int64_t> dims = Dims(t);
        std::string shape = "[";
        uint64_t count = 1;
        bool overflow = false;
        for (int64_t dim : dims) {
            item.dims.push_back(static_cast<int32_t>(dim));
            shape += std::to_string(dim) + ",";
            const auto u = static_cast<uint64_t>(dim < 0 ? 0 : dim);
            if (u != 0 && count > std::numeric_limits<uint64_t>::max() / u) {
                overflow = true;
            }
            count *= u;
        }
        if (!dims.empty()) {
            shape.pop_back();
        }
        item.shape = shape + "]";
        // An element count that does not fit in 64 bits names no bytes.
        item.elementCount = overflow ? 0 : count;
        if (dims.empty()) {
            if (item.typeName == "string") {
                const char *str = nullptr;
                if (item.data != nullptr) {
                    std::memcpy(&str, item.data, sizeof(str));
                }
                if (str == nullptr) {
                    AICPU_LOG_ERROR("Print string input[%u] has no string address.", i);
                    return kStatusFailed;
                }
                item.data = str;
                item.elementCount = std::strlen(str);
                item.shape = "[" + std::to_string(item.elementCount) + "]";
            } else {
                item.shape = "[0]";
                item.elementCount = 1;
            }
        }
        items.push_back(std::move(item));
    }
    return 0;
}

void PrintKorvCpuKernel::FillPrintItemBytes(std::vector<PrintItem> &items)
{
    for (PrintItem &item : items) {
        AICPU_LOG_DEBUG("item size: %d, type: %d", static_cast<int>(item.elementCount), item.dataType);
        const uint64_t elemSize = PrintElementSize(item.dataType);
        if (item.data == nullptr || elemSize == 0 ||
            item.elementCount > std::numeric_limits<uint64_t>::max() / elemSize) {
            return;
        }
        const uint64_t n = item.elementCount * elemSize;
        if (n == 0) {
            return;
        }
        item.bytes.assign(static_cast<const char *>(item.data), static_cast<size_t>(n));
    }
}

uint32_t PrintKorvCpuKernel::SendLogToHostByTdt(CpuKernelContext &ctx)
{
    std::vector<PrintItem> items;
    const uint32_t built = BuildPrintItems(ctx, items);
    if (built != 0) {
        return built;
    }
    FillPrintItemBytes(items);
    std::vector<TdtPushItem> list;
    for (const PrintItem &item : items) {
        if (item.bytes.empty()) {
            AICPU_LOG_ERROR("Print op msg to be sent is null");
            return kStatusFailed;
        }
        char *array = new (std::nothrow) char[item.bytes.size()];
        if (array == nullptr) {
            AICPU_LOG_ERROR("Print op init msg char ptr is null");
            return kStatusFailed;
        }
        std::memcpy(array, item.bytes.data(), item.bytes.size());
        TdtPushItem push{};
        push.dataType = TDT_TENSOR;
        push.shape = item.shape;
        push.type = item.typeName;
        push.length = item.bytes.size();
        push.data = std::shared_ptr<char>(array, std::default_delete<char[]>());
        list.push_back(std::move(push));
    }
    if (&TdtDevicePushData == nullptr) {
        AICPU_LOG_ERROR("Call tdt interface that push data to Device return error[%d]", -1);
        return kStatusFailed;
    }
    const int32_t ret = TdtDevicePushData(kPrintChannel, list);
    if (ret != 0) {
        AICPU_LOG_ERROR("Call tdt interface that push data to Device return error[%d]", ret);
        return kStatusFailed;
    }
    return 0;
}

REGISTER_CPU_KERNEL("Print", PrintKorvCpuKernel);

} // namespace aicpu
