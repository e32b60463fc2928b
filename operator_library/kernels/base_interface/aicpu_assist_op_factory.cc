// Assist-function registry.
#include "aicpu_assist_op_factory.h"

#include "aicpu/log.h"

namespace aicpu {

// Maps names to callables and forwards a call to the entry found, passing its return code through
// unchanged. The map is a function-local static, so it exists as soon as the first caller asks for
// it, even a static initialiser in another source file. Neither registration nor lookup takes a
// lock, so registration must not overlap with calls.
AssistOpFunctionMap &GetAssistOpFunctionMap()
{
    static AssistOpFunctionMap registry;
    return registry;
}

void AssistOpFunctionMap::RegisterOpFunction(const std::string &name, const AssistOpFunction &func)
{
    if (functions_.find(name) != functions_.end()) {
        KERNEL_LOG_WARN("assistOpFunc name = %s already registe.", name.c_str());
        return;
    }
    functions_.emplace(name, func);
}

uint32_t AssistOpFunctionMap::CallOpFunction(const std::vector<aicpuops::Tensor> &inputs,
                                             const std::vector<void *> &inputAddrs,
                                             const std::vector<aicpuops::Tensor> &outputs,
                                             const std::vector<void *> &outputAddrs, const std::string &name) const
{
    const auto it = functions_.find(name);
    if (it == functions_.end()) {
        KERNEL_LOG_ERROR("not find assistOpFunc name = %s.", name.c_str());
        return 2;
    }
    KERNEL_LOG_INFO("get assistOpFunc name = %s.", name.c_str());
    return it->second(inputs, inputAddrs, outputs, outputAddrs);
}

} // namespace aicpu
