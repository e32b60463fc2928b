// AssistHelp kernel.
#include "assist_help_kernels.h"

#include "aicpu/entry.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "aicpu_assist_op_factory.h"

namespace aicpu {

// Splits the flat io address list into inputs and outputs, each paired with its tensor
// description, and passes them to the registry function named by the attribute. Parsing fills the
// members that the compute step hands on, so it must succeed first.
uint32_t AssistHelpKernel::ParseKernelParam()
{
    const auto &attrs = nodeDef_.attrs();
    const auto it = attrs.find("func_name");
    // A missing or non-string attribute is not an error here; the lookup in DoCompute decides the
    // result.
    if (it != attrs.end() && it->second.value_case() == aicpuops::AttrValue::kS) {
        func_name_ = it->second.s();
    }
    return SetInOutput();
}

uint32_t AssistHelpKernel::SetInOutput()
{
    const size_t inputs = static_cast<size_t>(nodeDef_.inputs_size());
    const size_t ioNum = inputs + static_cast<size_t>(nodeDef_.outputs_size());
    // The exact match keeps the indexing below within ioAddrs_.
    if (ioNum != ioAddrs_.size()) {
        KERNEL_LOG_ERROR("Kernel:%s nodeDef=%s, ioNum=%zu, but param ioAddrNum=%zu.", kernelName_.c_str(),
                         nodeDef_.DebugString().c_str(), ioNum, ioAddrs_.size());
        return 1;
    }
    for (size_t i = 0; i < inputs; ++i) {
        input_tensors_.push_back(nodeDef_.inputs(static_cast<int>(i)));
        input_addrs_.push_back(reinterpret_cast<void *>(ioAddrs_[i]));
    }
    for (int j = 0; j < nodeDef_.outputs_size(); ++j) {
        output_tensors_.push_back(nodeDef_.outputs(j));
        // Output addresses follow the inputs: with 2 inputs, output 0 is ioAddrs_[2].
        output_addrs_.push_back(reinterpret_cast<void *>(ioAddrs_[inputs + static_cast<size_t>(j)]));
    }
    return 0;
}

uint32_t AssistHelpKernel::DoCompute()
{
    return GetAssistOpFunctionMap().CallOpFunction(input_tensors_, input_addrs_, output_tensors_, output_addrs_,
                                                   func_name_);
}

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(AssistHelp, aicpu::AssistHelpKernel)
