/*
 * The "Print" operator: sends the contents of its inputs to the host, as
 * one message buffer on the "_npu_log" device queue when the device has it,
 * otherwise as tensor items on the host data-transfer channel "_npu_log".
 */
#ifndef DATA_PIPELINE_PRINT_KERNELS_H
#define DATA_PIPELINE_PRINT_KERNELS_H

#include <cstdint>
#include <string>
#include <vector>

#include "aicpu/cpu_kernel.h"
#include "outside_functions.h"

namespace aicpu {

// One input on the host-transfer channel.
struct PrintItem {
    std::vector<int32_t> dims;
    const void *data = nullptr;
    int32_t dataType = 0;
    uint64_t elementCount = 0;
    std::string shape;
    std::string typeName;
    std::string bytes;
};

class PrintKorvCpuKernel : public CpuKernel {
public:
    PrintKorvCpuKernel() = default;
    ~PrintKorvCpuKernel() override {}
    uint32_t Compute(CpuKernelContext &ctx) override;

private:
    uint32_t SendLogToHost(CpuKernelContext &ctx);
    bool IsDeviceQueueCreated();
    uint32_t SendLogToHostByMbuf(CpuKernelContext &ctx);
    uint32_t SendLogToHostByTdt(CpuKernelContext &ctx);
    static std::vector<Tensor *> GetInputTensors(CpuKernelContext &ctx);
    static bool GetMBufSize(const std::vector<Tensor *> &inputs, uint32_t &size);
    static bool FillMbufItems(const std::vector<Tensor *> &inputs, uint8_t *data, uint32_t size);
    void EnqueueMbuf(uint32_t deviceId, Mbuf *mbuf);
    static uint32_t BuildPrintItems(CpuKernelContext &ctx, std::vector<PrintItem> &items);
    static void FillPrintItemBytes(std::vector<PrintItem> &items);

    uint32_t queueId_ = 0;
};

// Element size and name of a data-type code in Print's tables (0 and ""
// when the code is not there).
uint64_t PrintElementSize(int32_t code);
std::string PrintTypeName(int32_t code);

} // namespace aicpu

#endif
