// The forward padding: one assignment of the mirror-pad expression to the
// output map on the default device.
#include "mirror_pad_compute.h"
#include "tensor_mirror_pad.h"

namespace aicpu {
namespace mirror_pad {

template <typename S, int N>
void AssignMirrorPad(IntMap<S, N> output, ConstIntMap<S, N> input, const PadPairs<N> &pads, int32_t offset)
{
    Eigen::DefaultDevice device;
    output.device(device) = Eigen::TensorMirrorPadOp<PadPairs<N>, const ConstIntMap<S, N>>(input, pads, offset);
}

#define MIRROR_PAD_DEFINE_ASSIGN(S, N) \
    template void AssignMirrorPad<S, N>(IntMap<S, N>, ConstIntMap<S, N>, const PadPairs<N> &, int32_t);
MIRROR_PAD_MOVE_TYPES(MIRROR_PAD_DEFINE_ASSIGN, MIRROR_PAD_FOR_RANKS)

} // namespace mirror_pad
} // namespace aicpu
