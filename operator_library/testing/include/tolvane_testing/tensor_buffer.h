/*
 * Host memory standing in for device tensors: typed buffers whose address is
 * given to a launch as an io address, and TensorDesc descriptors.
 */
#ifndef TOLVANE_TESTING_TENSOR_BUFFER_H
#define TOLVANE_TESTING_TENSOR_BUFFER_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "aicpu/fwk_adapter.h"

namespace tolvane_testing {

// An allocator of blocks that start on a 64-byte line, as device memory and
// the peers' tensors do: a benchmark's buffers from plain malloc start 16
// bytes into a line, so every row of a table spans one line more.
template <typename T>
struct LineAllocator {
    using value_type = T;
    static constexpr size_t kLine = 64;
    LineAllocator() = default;
    template <typename U>
    LineAllocator(const LineAllocator<U> &) noexcept
    {
    }
    T *allocate(size_t n)
    {
        const size_t bytes = (n * sizeof(T) + kLine - 1) / kLine * kLine;
        void *p = std::aligned_alloc(kLine, bytes == 0 ? kLine : bytes);
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t) noexcept { std::free(p); }
    template <typename U>
    bool operator==(const LineAllocator<U> &) const noexcept
    {
        return true;
    }
};

template <typename T>
using LineVector = std::vector<T, LineAllocator<T>>;

template <typename T>
class TensorBuffer {
public:
    explicit TensorBuffer(size_t count, T fill = T{}) : data_(count, fill) {}
    explicit TensorBuffer(std::vector<T> values) : data_(std::move(values)) {}
    uint64_t Addr() { return reinterpret_cast<uint64_t>(data_.data()); }
    size_t Bytes() const { return data_.size() * sizeof(T); }
    std::vector<T> &Values() { return data_; }
    T &operator[](size_t i) { return data_[i]; }

private:
    std::vector<T> data_;
};

// A TensorDesc in (host) memory: data address and shape.
class TensorDescBuffer {
public:
    TensorDescBuffer(uint64_t dataAddr, const std::vector<int64_t> &dims)
    {
        std::memset(&desc_, 0, sizeof(desc_));
        desc_.dataAddr = dataAddr;
        desc_.shape[0] = static_cast<int64_t>(dims.size());
        for (size_t i = 0; i < dims.size() && i < aicpu::FWKAdapter::kMaxTensorDescDims; ++i) {
            desc_.shape[i + 1] = dims[i];
        }
    }
    uint64_t Addr() { return reinterpret_cast<uint64_t>(&desc_); }
    aicpu::FWKAdapter::TensorDesc &Desc() { return desc_; }

private:
    aicpu::FWKAdapter::TensorDesc desc_;
};

} // namespace tolvane_testing

#endif // TOLVANE_TESTING_TENSOR_BUFFER_H
