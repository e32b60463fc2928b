// Launching the image and detection kernels as the scheduler does: the
// built library opened by path, CropAndResize by its entry, the registered
// kernels through RunCpuKernel and RunCpuKernelWithBlock, typed buffers
// given as io addresses, and the golden files read back.
#ifndef IMAGE_DETECTION_TESTS_IMAGE_LAUNCH_H
#define IMAGE_DETECTION_TESTS_IMAGE_LAUNCH_H

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>

#include "aicpu/fwk_adapter.h"
#include "tolvane_testing/entry.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/wire.h"

namespace image_test {

constexpr int kFloat = 0, kHalf = 1, kInt8 = 2, kInt32 = 3, kUint8 = 4, kInt16 = 6, kUint16 = 7, kUint32 = 8,
              kInt64 = 9, kUint64 = 10, kDouble = 11, kBool = 12;
constexpr uint32_t kRunFailed = 0xFFFFFFFFu;

inline size_t ElementSize(int code)
{
    switch (code) {
        case kInt8: case kUint8: case kBool: return 1;
        case kHalf: case kInt16: case kUint16: return 2;
        case kFloat: case kInt32: case kUint32: return 4;
        default: return 8;
    }
}

inline uint64_t Addr(const void *p)
{
    return reinterpret_cast<uint64_t>(p);
}

// Values stored as elements of a data-type code (each exactly representable
// or converted as a cast would).
inline std::vector<uint8_t> Encode(int code, const std::vector<double> &values)
{
    const size_t es = ElementSize(code);
    std::vector<uint8_t> bytes(values.size() * es);
    for (size_t i = 0; i < values.size(); ++i) {
        uint8_t *p = bytes.data() + i * es;
        const double v = values[i];
        switch (code) {
            case kFloat: { float f = static_cast<float>(v); std::memcpy(p, &f, 4); break; }
            case kHalf: { Eigen::half h(static_cast<float>(v)); std::memcpy(p, &h, 2); break; }
            case kInt8: { int8_t x = static_cast<int8_t>(v); std::memcpy(p, &x, 1); break; }
            case kInt32: { int32_t x = static_cast<int32_t>(v); std::memcpy(p, &x, 4); break; }
            case kUint8: case kBool: { uint8_t x = static_cast<uint8_t>(v); std::memcpy(p, &x, 1); break; }
            case kInt16: { int16_t x = static_cast<int16_t>(v); std::memcpy(p, &x, 2); break; }
            case kUint16: { uint16_t x = static_cast<uint16_t>(v); std::memcpy(p, &x, 2); break; }
            case kUint32: { uint32_t x = static_cast<uint32_t>(v); std::memcpy(p, &x, 4); break; }
            case kInt64: { int64_t x = static_cast<int64_t>(v); std::memcpy(p, &x, 8); break; }
            case kUint64: { uint64_t x = static_cast<uint64_t>(v); std::memcpy(p, &x, 8); break; }
            default: std::memcpy(p, &v, 8); break;
        }
    }
    return bytes;
}

// The exported entries of the library under test.
struct Lib {
    void *handle = nullptr;
    uint32_t (*run)(void *) = nullptr;
    uint32_t (*runBlock)(void *, aicpu::BlkDimInfo *) = nullptr;
    uint32_t (*cropAndResize)(void *) = nullptr;
};

inline const Lib &GetLib()
{
    static Lib lib = [] {
        Lib l;
        l.handle = dlopen(TOLVANE_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
        if (l.handle == nullptr) {
            ADD_FAILURE() << dlerror();
            return l;
        }
        l.run = reinterpret_cast<uint32_t (*)(void *)>(dlsym(l.handle, "RunCpuKernel"));
        l.runBlock = reinterpret_cast<uint32_t (*)(void *, aicpu::BlkDimInfo *)>(dlsym(l.handle, "RunCpuKernelWithBlock"));
        l.cropAndResize = reinterpret_cast<uint32_t (*)(void *)>(dlsym(l.handle, "CropAndResize"));
        return l;
    }();
    return lib;
}

// One launch through RunCpuKernel (or RunCpuKernelWithBlock as block 0 of 1).
inline uint32_t RunRegistered(const tolvane_testing::NodeDefWire &node, const std::vector<uint64_t> &io,
                              bool withBlock = false, const tolvane_testing::ExtInfoBuilder *ext = nullptr)
{
    const Lib &lib = GetLib();
    if (lib.run == nullptr || lib.runBlock == nullptr) {
        ADD_FAILURE() << "RunCpuKernel entries missing";
        return kRunFailed;
    }
    tolvane_testing::LaunchBlock block;
    block.IoAddrs(io).NodeDef(node.str());
    if (ext != nullptr) {
        block.Ext(*ext);
    }
    if (withBlock) {
        aicpu::BlkDimInfo blk{1, 0};
        return lib.runBlock(block.Build(), &blk);
    }
    return lib.run(block.Build());
}

// The results of n launches run at once, one thread each; every thread is
// joined before this returns.
template <typename Result, typename Fn>
std::vector<Result> Concurrently(size_t n, Fn fn)
{
    std::vector<Result> results(n);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < n; ++t) {
        threads.emplace_back([&results, &fn, t] { results[t] = fn(); });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    return results;
}

// Whitespace-separated golden blocks: a "case" line followed by named value
// lines, read into name → values.
struct GoldenCase {
    std::vector<std::string> head;
    std::map<std::string, std::vector<double>> values;
};

inline std::vector<GoldenCase> ReadGoldenCases(const char *path)
{
    std::ifstream f(path);
    EXPECT_TRUE(f.good()) << path;
    std::vector<GoldenCase> all;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream ss(line);
        std::string key;
        if (!(ss >> key)) {
            continue;
        }
        if (key == "case") {
            all.emplace_back();
            std::string word;
            while (ss >> word) {
                all.back().head.push_back(word);
            }
            continue;
        }
        if (all.empty()) {
            continue;
        }
        std::vector<double> &vals = all.back().values[key];
        std::string word;
        while (ss >> word) {
            vals.push_back(std::stod(word));
        }
    }
    return all;
}

} // namespace image_test

#endif // IMAGE_DETECTION_TESTS_IMAGE_LAUNCH_H
