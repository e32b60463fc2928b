/*
 * The library's own worker pool: Eigen's non-blocking pool with
 * MAX_COMPILE_CORE_NUMBER threads (capped by the online processors; the
 * online processors when unset or not positive), built once on first use.
 */
#ifndef AICPU_EIGEN_THREADPOOL_H
#define AICPU_EIGEN_THREADPOOL_H

#include <cstdint>
#include <functional>

namespace aicpu {

class EigenThreadPool {
public:
    using Work = std::function<void(int64_t, int64_t)>;

    // The process-wide pool, or null when no core number can be had.
    static EigenThreadPool *GetInstance();
    // Returns false (after a warning) when it refused to run: total, unit or
    // work unusable. An exception thrown by the work on any thread is
    // rethrown to the caller once every range has ended.
    bool ParallelFor(int64_t total, int64_t perUnitSize, const Work &work) const;
    int32_t GetCPUNum() const;

    // The cost per unit handed to Eigen for a loop (exposed for tests).
    static double PerUnitCost(int64_t total, int64_t perUnitSize, int32_t coreNum);

private:
    EigenThreadPool() = default;
};

} // namespace aicpu

#endif // AICPU_EIGEN_THREADPOOL_H
