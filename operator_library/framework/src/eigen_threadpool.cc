// The library's own worker pool over Eigen's non-blocking thread pool.
#define EIGEN_USE_THREADS
#include "aicpu/eigen_threadpool.h"

#include <exception>
#include <mutex>

#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <unsupported/Eigen/CXX11/Tensor>

#include "aicpu/log.h"

namespace aicpu {
namespace {

using Pool = Eigen::ThreadPoolTempl<Eigen::StlThreadEnvironment>;

std::mutex g_initMutex;
std::atomic<bool> g_initialized{false};
int32_t g_coreNum = -1;
std::unique_ptr<Pool> g_pool;
std::unique_ptr<Eigen::ThreadPoolDevice> g_device;

int32_t ChooseCoreNum()
{
    const int32_t online = static_cast<int32_t>(get_nprocs());
    const char *env = std::getenv("MAX_COMPILE_CORE_NUMBER");
    if (env == nullptr || env[0] == '\0') {
        return online;
    }
    // Parsed as strtol does; the low 32 bits are the value.
    const int32_t parsed = static_cast<int32_t>(static_cast<uint32_t>(std::strtol(env, nullptr, 10)));
    if (parsed <= 0) {
        return online;
    }
    return online < parsed ? online : parsed;
}

} // namespace

EigenThreadPool *EigenThreadPool::GetInstance()
{
    static EigenThreadPool instance;
    if (g_initialized.load(std::memory_order_acquire)) {
        return &instance;
    }
    std::lock_guard<std::mutex> lock(g_initMutex);
    if (g_initialized.load(std::memory_order_acquire)) {
        return &instance;
    }
    g_coreNum = -1;
    g_coreNum = ChooseCoreNum();
    if (g_coreNum < 1) {
        FWK_LOG_INFO("Get cpu num failed, core num[%d]", g_coreNum);
        return nullptr;
    }
    g_pool.reset(new Pool(g_coreNum, true));
    g_device.reset(new Eigen::ThreadPoolDevice(g_pool.get(), g_coreNum));
    g_initialized.store(true, std::memory_order_release);
    FWK_LOG_INFO("EigenThreadPool init success, core number[%d]", g_coreNum);
    return &instance;
}

double EigenThreadPool::PerUnitCost(int64_t total, int64_t perUnitSize, int32_t coreNum)
{
    if (total <= perUnitSize) {
        return 40000.0 / static_cast<double>(total);
    }
    if (total / coreNum < perUnitSize) {
        return 160000.0 / static_cast<double>(perUnitSize);
    }
    return std::max(210000.0 / static_cast<double>(total),
                    static_cast<double>(coreNum) * 160000.0 / static_cast<double>(total));
}

bool EigenThreadPool::ParallelFor(int64_t total, int64_t perUnitSize, const Work &work) const
{
    FWK_LOG_INFO("Eigen threadpool parallel for begin, total[%ld], per_unit_size[%ld]", static_cast<long>(total),
                 static_cast<long>(perUnitSize));
    if (total <= 0 || perUnitSize <= 0 || !work) {
        FWK_LOG_WARN("Invalid param: total[%ld] <= 0 or per_unit_size[%ld] <= 0 or work is nullptr",
                     static_cast<long>(total), static_cast<long>(perUnitSize));
        return false;
    }
    const double cost = PerUnitCost(total, perUnitSize, g_coreNum);
    FWK_LOG_INFO("Eigen threadpool parallel for, per_unit_cost[%.6f]", cost);
    // An exception must not leave a pool thread (it would end the process):
    // each range catches it, the first one is kept and rethrown here on the
    // calling thread once every range has ended.
    std::mutex errorMu;
    std::exception_ptr error;
    g_device->parallelFor(static_cast<Eigen::Index>(total), Eigen::TensorOpCost(0, 0, cost),
                          [&work, &errorMu, &error](Eigen::Index first, Eigen::Index last) {
                              try {
                                  work(static_cast<int64_t>(first), static_cast<int64_t>(last));
                              } catch (...) {
                                  std::lock_guard<std::mutex> lock(errorMu);
                                  if (!error) {
                                      error = std::current_exception();
                                  }
                              }
                          });
    if (error) {
        FWK_LOG_ERROR("Eigen threadpool parallel for: the work threw an exception");
        std::rethrow_exception(error);
    }
    FWK_LOG_INFO("Eigen threadpool parallel for success");
    return true;
}

int32_t EigenThreadPool::GetCPUNum() const
{
    return g_coreNum;
}

} // namespace aicpu
