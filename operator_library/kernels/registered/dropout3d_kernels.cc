// Dropout3D: channel dropout over a 5-D input (see dropout_nd.h).
#include "aicpu/cpu_kernel_register.h"
#include "dropout_nd.h"

namespace aicpu {
namespace {

struct Dropout3dTraits {
    static constexpr const char *kName = "Dropout3d";
    static constexpr int32_t kRank = 5;
};

} // namespace

class Dropout3dKorvCpuKernel : public dropout::DropoutNdKernel<Dropout3dTraits> {};

REGISTER_CPU_KERNEL("Dropout3D", Dropout3dKorvCpuKernel);

} // namespace aicpu
