// The forward padding, as plain row work on the row-major buffers. Trailing
// dimensions without padding are taken together as one element of their
// combined size, so every contiguous run of the central block is one copy.
// Each input row is then copied into the centre of its output row with one
// bounded copy (with stores that bypass the cache when the output is many
// MiB) and its mirrored borders written from the input row; the borders of
// the outer dimensions, innermost first, are copies of whole slabs of the
// output already written.
#include <cstdint>
#include <cstring>

#include "aicpu/stream_store.h"
#include "mirror_pad_compute.h"

namespace aicpu {
namespace mirror_pad {
namespace {

// An output of at least this many bytes is written with stores that bypass
// the cache: it is far larger than the cache, so reading its lines in before
// overwriting them (what ordinary stores do) would only add to the memory
// traffic, and would push the input out of the cache. Below it an ordinary
// copy is faster.
constexpr size_t kStreamBytes = 8u << 20;
// Runs shorter than this are copied with ordinary stores even then: they
// are mostly partial lines.
constexpr size_t kStreamRunBytes = 256;

// Copies n bytes from src to dst (not overlapping). With `stream`, a run of
// kStreamRunBytes or more has its whole lines written with streaming stores,
// which the caller fences (stream::StreamFence) before the output is handed
// on.
void CopyRun(uint8_t *dst, const uint8_t *src, size_t n, bool stream)
{
    if (stream && n >= kStreamRunBytes) {
        stream::CopyRun(dst, src, n);
    } else {
        std::memcpy(dst, src, n);
    }
}

// The input coordinate that output coordinate o along one dimension copies,
// for o outside the centre [before, before + extent).
inline int64_t Mirrored(int64_t o, int64_t before, int64_t extent, int32_t offset)
{
    return o < before ? before - 1 - o + offset : 2 * extent + before - 1 - o - offset;
}

// Writes the borders of one output row from the input row `centre` that its
// centre holds. They are read from the input, not from the centre just
// written: that may have gone around the cache.
template <typename S>
void RowBorders(S *row, const S *centre, int64_t before, int64_t extent, int64_t after, int32_t offset)
{
    for (int64_t o = 0; o < before; ++o) {
        row[o] = centre[before - 1 - o + offset];
    }
    S *tail = row + before + extent;
    for (int64_t k = 0; k < after; ++k) {
        tail[k] = centre[extent - 1 - k - offset];
    }
}

// The same for elements of `bytes` bytes that are no machine word.
void RowBordersBytes(uint8_t *row, const uint8_t *centre, size_t bytes, int64_t before, int64_t extent, int64_t after,
                     int32_t offset)
{
    for (int64_t o = 0; o < before; ++o) {
        std::memcpy(row + static_cast<size_t>(o) * bytes, centre + static_cast<size_t>(before - 1 - o + offset) * bytes,
                    bytes);
    }
    uint8_t *tail = row + static_cast<size_t>(before + extent) * bytes;
    for (int64_t k = 0; k < after; ++k) {
        std::memcpy(tail + static_cast<size_t>(k) * bytes, centre + static_cast<size_t>(extent - 1 - k - offset) * bytes,
                    bytes);
    }
}

void Borders(uint8_t *row, const uint8_t *centre, size_t bytes, int64_t before, int64_t extent, int64_t after,
             int32_t offset)
{
    switch (bytes) {
        case 1:
            RowBorders(row, centre, before, extent, after, offset);
            break;
        case 2:
            RowBorders(reinterpret_cast<uint16_t *>(row), reinterpret_cast<const uint16_t *>(centre), before, extent,
                       after, offset);
            break;
        case 4:
            RowBorders(reinterpret_cast<uint32_t *>(row), reinterpret_cast<const uint32_t *>(centre), before, extent,
                       after, offset);
            break;
        case 8:
            RowBorders(reinterpret_cast<uint64_t *>(row), reinterpret_cast<const uint64_t *>(centre), before, extent,
                       after, offset);
            break;
        default:
            // Wide elements (runs of unpadded trailing dimensions) are
            // copied from the output's own centre, as the outer borders
            // are: for runs of tens of KiB that measured faster than
            // reading the input row again.
            RowBordersBytes(row, row + static_cast<size_t>(before) * bytes, bytes, before, extent, after, offset);
            break;
    }
}

} // namespace

void PadForward(void *output, const void *input, size_t elementBytes, const PadShape &shape, int32_t offset)
{
    if (shape.rank < 1 || shape.rank > kMaxFoldRank) {
        return;
    }
    // Trailing unpadded dimensions become part of the element.
    int32_t rank = shape.rank;
    size_t bytes = elementBytes;
    while (rank > 1 && shape.before[rank - 1] == 0 && shape.after[rank - 1] == 0) {
        bytes *= static_cast<size_t>(shape.dims[rank - 1]);
        --rank;
    }
    int64_t in[kMaxFoldRank] = {}, before[kMaxFoldRank] = {}, after[kMaxFoldRank] = {}, out[kMaxFoldRank] = {};
    for (int32_t k = 0; k < rank; ++k) {
        in[k] = shape.dims[k];
        before[k] = shape.before[k];
        after[k] = shape.after[k];
        out[k] = before[k] + in[k] + after[k];
    }
    // Bytes of one output slab below dimension k (the product of the output
    // extents after k, times the element).
    size_t slab[kMaxFoldRank] = {};
    slab[rank - 1] = bytes;
    for (int32_t k = rank - 2; k >= 0; --k) {
        slab[k] = slab[k + 1] * static_cast<size_t>(out[k + 1]);
    }
    auto *dst = static_cast<uint8_t *>(output);
    const auto *src = static_cast<const uint8_t *>(input);
    const int32_t last = rank - 1;
    const size_t inRowBytes = static_cast<size_t>(in[last]) * bytes;

    // Every input row into the centre of its output row, borders included.
    // idx walks the input rows' coordinates (dimensions before the last).
    int64_t idx[kMaxFoldRank] = {};
    int64_t rows = 1;
    for (int32_t k = 0; k < last; ++k) {
        rows *= in[k];
    }
    const bool stream = slab[0] * static_cast<size_t>(out[0]) >= kStreamBytes;
    for (int64_t r = 0; r < rows; ++r) {
        size_t at = 0;
        for (int32_t k = 0; k < last; ++k) {
            at += static_cast<size_t>(idx[k] + before[k]) * slab[k];
        }
        uint8_t *row = dst + at;
        const uint8_t *from = src + static_cast<size_t>(r) * inRowBytes;
        CopyRun(row + static_cast<size_t>(before[last]) * bytes, from, inRowBytes, stream);
        Borders(row, from, bytes, before[last], in[last], after[last], offset);
        for (int32_t k = last - 1; k >= 0; --k) {
            if (++idx[k] < in[k]) {
                break;
            }
            idx[k] = 0;
        }
    }

    // The borders of dimension k, from k = last - 1 down to 0: for each
    // centre position of the dimensions before k, every border slab along k
    // is a copy of the slab it mirrors (complete in the dimensions after k).
    for (int32_t k = last - 1; k >= 0; --k) {
        if (before[k] == 0 && after[k] == 0) {
            continue;
        }
        int64_t outer = 1;
        for (int32_t j = 0; j < k; ++j) {
            outer *= in[j];
        }
        int64_t pos[kMaxFoldRank] = {};
        for (int64_t s = 0; s < outer; ++s) {
            size_t at = 0;
            for (int32_t j = 0; j < k; ++j) {
                at += static_cast<size_t>(pos[j] + before[j]) * slab[j];
            }
            uint8_t *base = dst + at;
            for (int64_t o = 0; o < out[k]; ++o) {
                if (o == before[k]) {
                    o += in[k] - 1;
                    continue;
                }
                const int64_t from = before[k] + Mirrored(o, before[k], in[k], offset);
                std::memcpy(base + static_cast<size_t>(o) * slab[k], base + static_cast<size_t>(from) * slab[k],
                            slab[k]);
            }
            for (int32_t j = k - 1; j >= 0; --j) {
                if (++pos[j] < in[j]) {
                    break;
                }
                pos[j] = 0;
            }
        }
    }
    if (stream) {
        stream::StreamFence();
    }
}

} // namespace mirror_pad
} // namespace aicpu
