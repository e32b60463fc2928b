/*
 * The parallel-for service of the context-interface framework. A device
 * (type 1) splits work through the outside sharder library, opened by path;
 * every other device type uses the library's own Eigen worker pool.
 */
#ifndef AICPU_SHARDER_H
#define AICPU_SHARDER_H

#include <cstdint>
#include <functional>

namespace aicpu {

enum DeviceType : uint32_t { HOST = 0, DEVICE = 1 };

using SharderWork = std::function<void(int64_t, int64_t)>;

// Sharder statuses: the work ran (or there was nothing to run), or the
// sharder could not run it.
constexpr uint32_t kSharderRan = 0;
constexpr uint32_t kSharderRefused = 2;

class Sharder {
public:
    explicit Sharder(DeviceType deviceType) : deviceType_(deviceType) {}
    virtual ~Sharder() = default;
    Sharder(const Sharder &) = delete;
    Sharder &operator=(const Sharder &) = delete;

    // Runs work over [0, total) in half-open ranges and returns after all of
    // them; kSharderRefused when work was to be done and none ran.
    virtual uint32_t ParallelFor(int64_t total, int64_t perUnitSize, const SharderWork &work) const = 0;
    virtual uint32_t GetCPUNum() const = 0;

protected:
    DeviceType deviceType_;
};

class HostSharder : public Sharder {
public:
    explicit HostSharder(DeviceType deviceType) : Sharder(deviceType) {}
    uint32_t ParallelFor(int64_t total, int64_t perUnitSize, const SharderWork &work) const override;
    uint32_t GetCPUNum() const override;
};

class DeviceSharder : public Sharder {
public:
    explicit DeviceSharder(DeviceType deviceType);
    ~DeviceSharder() override;
    uint32_t ParallelFor(int64_t total, int64_t perUnitSize, const SharderWork &work) const override;
    uint32_t GetCPUNum() const override;

private:
    using ParallelForFn = void (*)(int64_t, int64_t, const SharderWork &);
    using GetCPUNumFn = uint32_t (*)();
    void *sharderHandle_ = nullptr;
    ParallelForFn parallelFor_ = nullptr;
    GetCPUNumFn getCPUNum_ = nullptr;
};

// Path of the outside sharder library, under the file-system root.
const char *SharderLibraryPath();

} // namespace aicpu

#endif // AICPU_SHARDER_H
