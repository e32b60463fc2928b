/*
 * GetNext's fetch strategy for a channel without a device queue: one
 * element per output from the channel's data queue, blocking until each
 * arrives; the element's shape is compared with the output's and adopted,
 * its bytes are copied into the output and its buffer is handed back to
 * the data source. An end-of-sequence element writes the marker
 * "EndOfSequence" into output 0 and ends the launch.
 */
#ifndef DATA_PIPELINE_TDT_GET_NEXT_H
#define DATA_PIPELINE_TDT_GET_NEXT_H

#include <cstdint>
#include <string>
#include <vector>

#include "data_queue.h"
#include "get_data_kernels.h"
#include "get_next_base.h"

namespace aicpu {

namespace korv {
// The bytes of one tensor.
struct Tensor {
    void *data;
    uint64_t length;
};
} // namespace korv

class TdtGetNext : public GetNextBase {
public:
    TdtGetNext() = default;
    ~TdtGetNext() = default;
    // Calls cb(0) before it returns, whatever the status: 0, 1 or 2.
    uint32_t DoGetNext(CpuKernelContext &ctx, AsyncCallback cb, const std::string &channelName) override;

    // Compares the element's shape text with the output's shape and, when
    // they differ in a dimension, gives the output the element's dims.
    static void ValidateShapes(const std::string &shapeText, Tensor *output);

private:
    uint32_t GetInputAndCheck(CpuKernelContext &ctx, const std::string &channelName);
    uint32_t DoCompute();
    bool GetTensors(std::vector<korv::Tensor> &tensors, const DataQueueElem &element,
                    dataset::InitDataKorvCpuKernel &entry);
    uint32_t CopyTensor(const std::vector<korv::Tensor> &tensors, void *dst, uint64_t dstSize);
    uint32_t HandleEndOfSequence(dataset::InitDataKorvCpuKernel &entry, const DataQueueElem &element,
                                 uint32_t byteSize, void *dst, uint64_t dstSize);

    std::string channelName_;
    std::vector<void *> outputData_;
    std::vector<uint32_t> outputByteSizes_;
    std::vector<Tensor *> outputs_;
};

} // namespace aicpu

#endif
