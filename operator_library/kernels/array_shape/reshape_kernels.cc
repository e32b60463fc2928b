// Reshape: copies the input's bytes unchanged, in 1 MiB pieces on the
// sharder's threads; the output's description carries the new shape.
#include <algorithm>
#include <atomic>
#include <limits>

#include "aicpu/entry.h"
#include "aicpu/log.h"
#include "helvast.h"
#include "aicpu/kernel_support.h"
#include "pollex/sharder.h"
#include "shape_copy.h"

namespace aicpu {
namespace dataset {

namespace {
// Moves the input to the output as raw bytes, without looking at the element type or the new
// shape. The base class supplies the byte count, the range is split among threads, and a shared
// flag gathers their failures into one status.
constexpr int64_t kReshapePieceBytes = 0x100000;
constexpr int64_t kMaxCopyCapacity = 0x7FFFFFFF;
} // namespace

class ReshapeKernel : public ShapeCopyKernel {
public:
    explicit ReshapeKernel(const std::string &name) : ShapeCopyKernel(name, "aicpu ReshapeKernel") {}

protected:
    uint32_t DoCompute() override
    {
        uint64_t bytes = 0;
        if (!CopyBytes(bytes)) {
            return kShapeCopyFailed;
        }
        // ParallelFor works with signed 64-bit offsets, so a larger count is refused before the
        // cast.
        if (bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return kShapeCopyFailed;
        }
        const int64_t n = static_cast<int64_t>(bytes);
        KERNEL_LOG_DEBUG("Begin memcpy tensor data len [%lu]", static_cast<unsigned long>(bytes));
        // Threads only ever set this to false, so one failed piece fails the kernel even if later
        // pieces succeed.
        std::atomic<bool> ok(true);
        auto *in = support::IoPtr<const uint8_t>(ioAddrs_, 0);
        auto *out = support::IoPtr<uint8_t>(ioAddrs_, 1);
        SharderNonBlock::GetInstance().ParallelFor(n, kReshapePieceBytes, [&](int64_t begin, int64_t end) {
            const int64_t len = end - begin;
            if (len < 0) {
                ok.store(false, std::memory_order_release);
                KERNEL_LOG_ERROR("Len is less than zero, len[%lld]", static_cast<long long>(len));
                return;
            }
            // The capacity is what remains of the output, capped at 2147483647. With 5 MiB in
            // total, the piece starting at 4 MiB gets 1 MiB.
            const int64_t dest = std::min(n - begin, kMaxCopyCapacity);
            const int rc = memcpy_s(out + begin, static_cast<size_t>(dest), in + begin, static_cast<size_t>(len));
            if (rc != 0) {
                ok.store(false, std::memory_order_release);
                KERNEL_LOG_ERROR("Failed to memcpy tensor data, destSize=[%lld], count=[%lld], errorCode=[%d].",
                                 static_cast<long long>(n - begin), static_cast<long long>(len), rc);
            }
        });
        // Reading the result here needs ParallelFor to return after its pieces have finished; the
        // lambda also refers to locals of this method.
        return ok.load(std::memory_order_acquire) ? 0 : kShapeCopyFailed;
    }
};

} // namespace dataset
} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(Reshape, aicpu::dataset::ReshapeKernel)
