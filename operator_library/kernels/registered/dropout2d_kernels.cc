// Dropout2D: channel dropout over a 4-D input (see dropout_nd.h).
#include "aicpu/cpu_kernel_register.h"
#include "dropout_nd.h"

namespace aicpu {
namespace {

struct Dropout2dTraits {
    static constexpr const char *kName = "Dropout2d";
    static constexpr int32_t kRank = 4;
};

} // namespace

class Dropout2dKorvCpuKernel : public dropout::DropoutNdKernel<Dropout2dTraits> {};

REGISTER_CPU_KERNEL("Dropout2D", Dropout2dKorvCpuKernel);

} // namespace aicpu
