// GetNext over the host data-transfer road: elements from the channel's
// data queue into the outputs, buffers back to the source.
#include "tdt_get_next.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "aicpu/data_type.h"
#include "aicpu/log.h"
#include "helvast.h"
#include "outside_functions.h"
#include "pollex/sharder.h"
#include "shape_text.h"
#include "tdt_data_enqueue.h"

namespace aicpu {

namespace {

constexpr uint32_t kStatusBadParam = 1;
constexpr uint32_t kStatusCopyFailed = 2;
constexpr int64_t kCopySlice = 1048576;
constexpr char kEndOfSequence[] = "EndOfSequence";
constexpr uint32_t END_OF_SEQUENCE_LEN = sizeof(kEndOfSequence);
static_assert(END_OF_SEQUENCE_LEN == 14, "the marker and its terminator are 14 bytes");

} // namespace

uint32_t TdtGetNext::DoGetNext(CpuKernelContext &ctx, AsyncCallback cb, const std::string &channelName)
{
    uint32_t status = GetInputAndCheck(ctx, channelName);
    if (status != 0) {
        cb(0);
        return status;
    }
    status = DoCompute();
    if (status != 0) {
        KERNEL_LOG_ERROR("GetNextKorvCpuKernel::Compute failed");
        cb(0);
        return status;
    }
    cb(0);
    KERNEL_LOG_INFO("GetNextKorvCpuKernel::Compute success!!");
    return 0;
}

uint32_t TdtGetNext::GetInputAndCheck(CpuKernelContext &ctx, const std::string &channelName)
{
    channelName_ = channelName;
    const uint32_t n = ctx.GetOutputsSize();
    outputByteSizes_.assign(n, 0);
    for (uint32_t i = 0; i < n; ++i) {
        Tensor *output = ctx.Output(i);
        if (output == nullptr) {
            KERNEL_LOG_ERROR("out_tensor is null.");
            return kStatusBadParam;
        }
        outputs_.push_back(output);
        // In 32 bits as the launch defines it: an unsized type wraps. Copies
        // are bounded by the output's recorded data size, never by this.
        const auto typeSize = static_cast<uint32_t>(DataTypeElementSize(static_cast<int32_t>(output->GetDataType())));
        const auto count = static_cast<uint32_t>(output->NumElements());
        outputByteSizes_[i] = typeSize * count;
        outputData_.push_back(output->GetData());
    }
    return 0;
}

uint32_t TdtGetNext::DoCompute()
{
    KERNEL_LOG_INFO("GetNext Start, channel_name:%s", channelName_.c_str());
    std::shared_ptr<dataset::InitDataKorvCpuKernel> entry = dataset::FindDataset(channelName_);
    if (entry == nullptr) {
        KERNEL_LOG_ERROR("GetNext opr, dataset has not found, channel_name: %s.", channelName_.c_str());
        return kStatusBadParam;
    }
    if (entry->data_queue_ == nullptr) {
        KERNEL_LOG_ERROR("GetNext opr, data_queue is null!");
        return kStatusBadParam;
    }
    for (size_t i = 0; i < outputs_.size(); ++i) {
        DataQueueElem element = entry->data_queue_->DataDequeue();
        if (element.endOfSequence) {
            return HandleEndOfSequence(*entry, element, outputByteSizes_[0], outputData_[0],
                                       outputs_[0]->GetDataSize());
        }
        if (entry->channel_name_.empty()) {
            KERNEL_LOG_ERROR("GetNext opr, channel_name of dataset is empty!");
            return kStatusCopyFailed;
        }
        ValidateShapes(element.elem.tensorShape_, outputs_[i]);
        std::vector<korv::Tensor> tensors;
        if (!GetTensors(tensors, element, *entry)) {
            continue;
        }
        const uint32_t copied = CopyTensor(tensors, outputData_[i], outputs_[i]->GetDataSize());
        KERNEL_LOG_INFO("Free tdt tensor memory.");
        FreeTdtMemory(entry->channel_name_, element.elem.dataPtr_.get());
        if (copied != 0) {
            KERNEL_LOG_ERROR("GetNext opr, copy of element into output[%zu] failed, channel_name: %s.", i,
                             channelName_.c_str());
            return copied;
        }
    }
    KERNEL_LOG_INFO("GetNext End, channel_name:%s", channelName_.c_str());
    return 0;
}

bool TdtGetNext::GetTensors(std::vector<korv::Tensor> &tensors, const DataQueueElem &element,
                            dataset::InitDataKorvCpuKernel &entry)
{
    if (element.elem.dataPtr_ == nullptr) {
        KERNEL_LOG_ERROR("GetTensor, input dataPtr of TdtDataElem is null!");
        return false;
    }
    tensors.push_back(korv::Tensor{element.elem.dataPtr_.get(), element.elem.length_});
    if (!entry.data_queue_->IsOutThreshold() && IsQueueEventBlocking(entry.channel_name_)) {
        WriteQueueEventFd(entry.channel_name_);
        KERNEL_LOG_INFO("GetNext write queue event, channel_name:%s", entry.channel_name_.c_str());
    }
    return true;
}

void TdtGetNext::ValidateShapes(const std::string &shapeText, Tensor *output)
{
    std::vector<int64_t> dims;
    if (!ParseShapeText(shapeText, dims)) {
        KERNEL_LOG_AT_(kLogLevelEvent,
                       "Get error tensor shape from DastrelPreprocess::TdtDataElem! TDT tensor shape text: [%s] is "
                       "malformed!",
                       shapeText.c_str());
        return;
    }
    std::shared_ptr<TensorShape> shape = output->GetTensorShape();
    if (shape == nullptr) {
        return;
    }
    const std::vector<int64_t> real = shape->GetDimSizes();
    if (dims.size() != real.size()) {
        KERNEL_LOG_AT_(kLogLevelEvent,
                       "Get error tensor shape from DastrelPreprocess::TdtDataElem! TDT tensor dim: %zu should be the "
                       "same as real tensor dim: %zu!",
                       dims.size(), real.size());
        return;
    }
    for (size_t i = 0; i < dims.size(); ++i) {
        if (dims[i] != real[i]) {
            KERNEL_LOG_AT_(kLogLevelEvent,
                           "Get error tensor shape from DastrelPreprocess::TdtDataElem! TDT tensor shape[%zu]: %d "
                           "should be the same as real tensor shape[%zu]: %zu!",
                           i, static_cast<int>(dims[i]), i, static_cast<size_t>(real[i]));
            shape->SetDimSizes(dims);
            return;
        }
    }
}

uint32_t TdtGetNext::CopyTensor(const std::vector<korv::Tensor> &tensors, void *dst, uint64_t dstSize)
{
    const korv::Tensor &tensor = tensors.front();
    const uint64_t len = tensor.length;
    if (len == 0) {
        return 0;
    }
    // An element longer than its output is refused before anything is
    // written; a partial copy would look complete.
    if (len > dstSize) {
        KERNEL_LOG_ERROR("GetNext opr, element length[%lu] is larger than output data size[%lu].",
                         static_cast<unsigned long>(len), static_cast<unsigned long>(dstSize));
        return kStatusCopyFailed;
    }
    if (dst == nullptr) {
        KERNEL_LOG_ERROR("GetNext opr, output data is null.");
        return kStatusCopyFailed;
    }
    auto *out = static_cast<uint8_t *>(dst);
    const auto *src = static_cast<const uint8_t *>(tensor.data);
    if (&halSdmaCopy != nullptr) {
        KERNEL_LOG_INFO("Begin halSdmaCopy, size = %zd.", static_cast<ssize_t>(len));
        const int ret = halSdmaCopy(reinterpret_cast<uint64_t>(out), len, reinterpret_cast<uint64_t>(src), len);
        if (ret != 0) {
            KERNEL_LOG_ERROR("Call halSdmaCopy failed, ret[%d].", ret);
            return kStatusCopyFailed;
        }
        return 0;
    }
    std::atomic<bool> failed{false};
    const SharderWork slice = [&](int64_t begin, int64_t end) {
        if (begin < 0 || end < begin || static_cast<uint64_t>(end) > len) {
            failed.store(true);
            return;
        }
        const auto b = static_cast<uint64_t>(begin);
        const auto n = static_cast<size_t>(end - begin);
        if (memcpy_s(out + b, n, src + b, n) != EOK) {
            failed.store(true);
        }
    };
    SharderNonBlock::GetInstance().ParallelFor(static_cast<int64_t>(len), kCopySlice, slice);
    if (failed.load()) {
        KERNEL_LOG_ERROR("Failed to memcpy tensor data.");
        return kStatusCopyFailed;
    }
    return 0;
}

uint32_t TdtGetNext::HandleEndOfSequence(dataset::InitDataKorvCpuKernel &entry, const DataQueueElem &element,
                                         uint32_t byteSize, void *dst, uint64_t dstSize)
{
    KERNEL_LOG_INFO("Process end of sequence.");
    FreeTdtMemory(entry.channel_name_, element.elem.dataPtr_.get());
    // Bounded by the output's recorded size as well: the 32-bit byte size
    // of an unsized type wraps to a large value.
    const uint64_t room = std::min<uint64_t>(byteSize, dstSize);
    uint64_t len = END_OF_SEQUENCE_LEN;
    if (room < END_OF_SEQUENCE_LEN) {
        KERNEL_LOG_WARN("GetNext Out[0] Size is less than END_OF_SEQUENCE_LEN.");
        len = room;
    }
    if (len == 0) {
        return 0;
    }
    if (dst == nullptr) {
        KERNEL_LOG_ERROR("GetNext opr, output data is null.");
        return kStatusCopyFailed;
    }
    std::memcpy(dst, kEndOfSequence, static_cast<size_t>(len));
    return 0;
}

} // namespace aicpu
