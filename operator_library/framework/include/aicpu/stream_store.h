/*
 * Stores that write around the caches, for kernels whose output is too
 * large to be read back from them.
 *
 * An ordinary store first reads the line it writes into the cache, so a
 * kernel that fills a large output reads it from memory as well as writing
 * it, and pushes its own inputs out of the caches to make room. A streaming
 * store writes the line without reading it. Such stores are weakly ordered:
 * a thread that made them calls StreamFence before the output is handed on
 * (before its part of a sharded call returns).
 *
 * Where the machine has no such stores, they are ordinary stores.
 */
#ifndef AICPU_STREAM_STORE_H
#define AICPU_STREAM_STORE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace aicpu {
namespace stream {

// Outputs of at least this many bytes are written with streaming stores:
// several times a core's own cache, so little of such an output would still
// be cached when the next kernel reads it.
constexpr uint64_t kMinBytes = uint64_t{2} << 20;

// Whether T is written by Store as one streaming store.
template <typename T>
constexpr bool kStorable = sizeof(T) == 4 || sizeof(T) == 8;

// Writes one element of 4 or 8 bytes, aligned to its size.
template <typename T>
inline void Store(T *at, T value)
{
    static_assert(kStorable<T>);
#if defined(__x86_64__)
    if constexpr (sizeof(T) == 4) {
        int bits;
        std::memcpy(&bits, &value, 4);
        _mm_stream_si32(reinterpret_cast<int *>(at), bits);
    } else {
        long long bits;
        std::memcpy(&bits, &value, 8);
        _mm_stream_si64(reinterpret_cast<long long *>(at), bits);
    }
#else
    *at = value;
#endif
}

// Writes two adjacent 4-byte elements in one store; `at` is 8-byte aligned.
template <typename T>
inline void StorePair(T *at, T first, T second)
{
    static_assert(sizeof(T) == 4);
#if defined(__x86_64__)
    uint32_t a;
    uint32_t b;
    std::memcpy(&a, &first, 4);
    std::memcpy(&b, &second, 4);
    _mm_stream_si64(reinterpret_cast<long long *>(at),
                    static_cast<long long>(static_cast<uint64_t>(a) | (static_cast<uint64_t>(b) << 32)));
#else
    at[0] = first;
    at[1] = second;
#endif
}

// Whether CopyRow and ZeroRow may write rows of `bytes` at `at`: whole
// 16-byte blocks at a 16-byte aligned address.
inline bool RowsStorable(const void *at, size_t bytes)
{
    return bytes % 16 == 0 && reinterpret_cast<uintptr_t>(at) % 16 == 0;
}

// Copies `bytes` (see RowsStorable) from `from`, of any alignment, to `to`.
inline void CopyRow(void *to, const void *from, size_t bytes)
{
#if defined(__x86_64__)
    auto *out = static_cast<__m128i *>(to);
    const auto *in = static_cast<const __m128i *>(from);
    const size_t blocks = bytes / 16;
    size_t b = 0;
    for (; b + 4 <= blocks; b += 4) {
        const __m128i v0 = _mm_loadu_si128(in + b);
        const __m128i v1 = _mm_loadu_si128(in + b + 1);
        const __m128i v2 = _mm_loadu_si128(in + b + 2);
        const __m128i v3 = _mm_loadu_si128(in + b + 3);
        _mm_stream_si128(out + b, v0);
        _mm_stream_si128(out + b + 1, v1);
        _mm_stream_si128(out + b + 2, v2);
        _mm_stream_si128(out + b + 3, v3);
    }
    for (; b < blocks; ++b) {
        _mm_stream_si128(out + b, _mm_loadu_si128(in + b));
    }
#else
    std::memcpy(to, from, bytes);
#endif
}

// Copies n bytes from `from` to `to`, both of any alignment (not
// overlapping): the bytes up to the first 64-byte boundary of `to` and those
// after its last whole line with ordinary stores, the whole lines between
// with streaming stores.
inline void CopyRun(void *to, const void *from, size_t n)
{
    auto *dst = static_cast<uint8_t *>(to);
    const auto *src = static_cast<const uint8_t *>(from);
    const size_t head = std::min(n, static_cast<size_t>((64 - (reinterpret_cast<uintptr_t>(dst) & 63u)) & 63u));
    std::memcpy(dst, src, head);
    const size_t body = (n - head) & ~static_cast<size_t>(63);
    CopyRow(dst + head, src + head, body);
    std::memcpy(dst + head + body, src + head + body, n - head - body);
}

// Zeroes `bytes` (see RowsStorable) at `to`.
inline void ZeroRow(void *to, size_t bytes)
{
#if defined(__x86_64__)
    auto *out = static_cast<__m128i *>(to);
    const __m128i zero = _mm_setzero_si128();
    for (size_t b = 0; b < bytes / 16; ++b) {
        _mm_stream_si128(out + b, zero);
    }
#else
    std::memset(to, 0, bytes);
#endif
}

// Orders this thread's streaming stores before its later stores and its
// synchronisation with other threads.
inline void StreamFence()
{
#if defined(__x86_64__)
    _mm_sfence();
#endif
}

} // namespace stream
} // namespace aicpu

#endif // AICPU_STREAM_STORE_H
