/*
 * Splitting independent items over the outside sharder, as the sequence
 * and image kernels do: one item per unit unless a larger unit is given, the
 * sharder's object taken anew for each loop. The loop is checked: it succeeds only when every item in
 * [0, total) was handed to the work function exactly once and nothing was
 * thrown, so a sharder that refuses or drops work makes the kernel fail
 * instead of returning with outputs unwritten.
 */
#ifndef SEQUENCE_LOSS_OUTSIDE_SHARDER_H
#define SEQUENCE_LOSS_OUTSIDE_SHARDER_H

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>

#include "pollex/sharder.h"

namespace aicpu {
namespace seqloss {

// Runs work(begin, end) over [0, total) in ranges of at most `unit` items
// (1 when unit is not positive). Returns false when an item was skipped,
// handed out twice or out of range, or when the work or the sharder threw.
inline bool ParallelForItems(int64_t total, int64_t unit, const std::function<void(int64_t, int64_t)> &work)
{
    if (total <= 0) {
        return total == 0;
    }
    std::atomic<int64_t> covered{0};
    std::atomic<bool> outOfRange{false};
    const SharderWork counted = [&](int64_t begin, int64_t end) {
        if (begin < 0 || end > total || begin >= end) {
            outOfRange.store(true);
            return;
        }
        work(begin, end);
        covered.fetch_add(end - begin);
    };
    try {
        SharderNonBlock::GetInstance().ParallelFor(total, unit > 0 ? unit : 1, counted);
    } catch (...) {
        return false;
    }
    return !outOfRange.load() && covered.load() == total;
}

// One item per range.
inline bool ParallelForItems(int64_t total, const std::function<void(int64_t, int64_t)> &work)
{
    return ParallelForItems(total, 1, work);
}

} // namespace seqloss
} // namespace aicpu

#endif // SEQUENCE_LOSS_OUTSIDE_SHARDER_H
