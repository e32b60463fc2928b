// Registry of assist functions, looked up by name by the AssistHelp kernel.
#ifndef TOLVANE_BASE_INTERFACE_AICPU_ASSIST_OP_FACTORY_H
#define TOLVANE_BASE_INTERFACE_AICPU_ASSIST_OP_FACTORY_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cpu_tensor.pb.h"

namespace aicpu {

using AssistOpFunction =
    std::function<uint32_t(const std::vector<aicpuops::Tensor> &, const std::vector<void *> &,
                           const std::vector<aicpuops::Tensor> &, const std::vector<void *> &)>;

class AssistOpFunctionMap {
public:
    // Adds func under name unless the name is taken (the first stays).
    void RegisterOpFunction(const std::string &name, const AssistOpFunction &func);
    // Calls the function under name; 2 when there is none.
    uint32_t CallOpFunction(const std::vector<aicpuops::Tensor> &inputs, const std::vector<void *> &inputAddrs,
                            const std::vector<aicpuops::Tensor> &outputs, const std::vector<void *> &outputAddrs,
                            const std::string &name) const;

private:
    std::map<std::string, AssistOpFunction> functions_;
};

// The process-wide registry, created on first use. Written only by the
// library's load-time initialisers, read afterwards.
AssistOpFunctionMap &GetAssistOpFunctionMap();

// The "topkv2" assist function: 2n float16 values for a last input dim n.
uint32_t TopkV2AssistFunc(const std::vector<aicpuops::Tensor> &inputs, const std::vector<void *> &inputAddrs,
                          const std::vector<aicpuops::Tensor> &outputs, const std::vector<void *> &outputAddrs);

} // namespace aicpu

#endif // TOLVANE_BASE_INTERFACE_AICPU_ASSIST_OP_FACTORY_H
