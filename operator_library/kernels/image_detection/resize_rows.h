// Splitting the output rows of a resize (batch × output height of them)
// over the outside sharder. Small outputs stay on the calling thread, where
// the split would cost more than it gains; large ones go in ranges of whole
// rows sized so that each range is worth handing to a thread.
#ifndef IMAGE_DETECTION_RESIZE_ROWS_H
#define IMAGE_DETECTION_RESIZE_ROWS_H

#include <algorithm>
#include <cstdint>
#include <functional>

#include "sequence_loss/outside_sharder.h"

namespace aicpu {
namespace resize {

// Outputs below this many bytes are resized on the calling thread.
constexpr uint64_t kShardOutputBytes = 256 * 1024;
// Bytes of output rows in one range of the sharder, at least one row.
constexpr uint64_t kRangeBytes = 32 * 1024;

// Runs work(begin, end) over output rows [0, rows); false when the sharder
// did not cover every row exactly once.
inline bool ForEachOutputRow(int64_t rows, uint64_t rowBytes, const std::function<void(int64_t, int64_t)> &work)
{
    if (rows <= 0) {
        return rows == 0;
    }
    const uint64_t total = static_cast<uint64_t>(rows) * rowBytes;
    if (total < kShardOutputBytes) {
        work(0, rows);
        return true;
    }
    const int64_t unit = static_cast<int64_t>(std::max<uint64_t>(1, kRangeBytes / std::max<uint64_t>(1, rowBytes)));
    return seqloss::ParallelForItems(rows, unit, work);
}

} // namespace resize
} // namespace aicpu

#endif // IMAGE_DETECTION_RESIZE_ROWS_H
