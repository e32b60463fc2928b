#include "slice_params.h"

#include <algorithm>

namespace aicpu {

namespace {

bool MaskHas(int32_t mask, size_t entry)
{
    // The bit of an entry doubles from 1 in a 32-bit word: entries 32 and
    // above match no mask.
    return entry < 32 && ((static_cast<uint32_t>(mask) >> entry) & 1u) != 0;
}

struct Triple {
    int64_t b;
    int64_t e;
    int64_t s;
};

} // namespace

uint32_t SliceSpec::NormalizeSliceSpec()
{
    const size_t r = x_shape_.size();
    const size_t n = strides_.size();
    if (r == 0) {
        return kSliceSpecRefused;
    }
    // Every entry reads its begin and its end.
    if (begin_.size() < n || end_.size() < n) {
        return kSliceSpecRefused;
    }
    for (int32_t d : x_shape_) {
        if (d < 0) {
            return kSliceSpecRefused;
        }
    }
    std::vector<Triple> out;
    size_t d = 0;
    size_t k = 0;
    bool ellipsisSeen = false;
    while (d < r || k < n) {
        if (k >= n) {
            out.push_back({0, x_shape_[d], 1});
            ++d;
            ++k;
            continue;
        }
        if (MaskHas(ellipsis_mask_, k)) {
            if (ellipsisSeen) {
                return kSliceSpecRefused;
            }
            ellipsisSeen = true;
            ++k;
            // Entries after the ellipsis that consume a dimension.
            size_t consuming = 0;
            for (size_t j = k; j < n; ++j) {
                if (MaskHas(ellipsis_mask_, j)) {
                    return kSliceSpecRefused;
                }
                if (!MaskHas(new_axis_mask_, j)) {
                    ++consuming;
                }
            }
            if (consuming > r - d) {
                return kSliceSpecRefused;
            }
            const size_t cover = (r - d) - consuming;
            for (size_t c = 0; c < cover; ++c) {
                out.push_back({0, x_shape_[d], 1});
                ++d;
            }
            continue;
        }
        if (MaskHas(new_axis_mask_, k)) {
            ++k;  // a new axis yields no triple and consumes no dimension
            continue;
        }
        if (d >= r) {
            // More dimension-consuming entries than the tensor has dimensions.
            return kSliceSpecRefused;
        }
        const int64_t dim = x_shape_[d];
        const int64_t stride = strides_[k];
        if (stride == 0) {
            return kSliceSpecRefused;
        }
        const bool shrink = MaskHas(shrink_axis_mask_, k);
        int64_t b = begin_[k];
        if (MaskHas(begin_mask_, k) && !shrink) {
            b = stride > 0 ? 0 : -1;
        }
        int64_t e = end_[k];
        if (MaskHas(end_mask_, k) && !shrink) {
            e = stride > 0 ? dim : -dim - 1;
        }
        if (shrink) {
            if (b < 0) {
                b += dim;
            }
            if (b < 0 || b >= dim || stride < 0) {
                return kSliceSpecRefused;
            }
            out.push_back({b, b + 1, stride});
        } else {
            if (b < 0) {
                b += dim;
                if (b < 0) {
                    // Still before the start: the range begins at the first
                    // element, whatever the stride's sign.
                    b = 0;
                }
            }
            if (e < 0) {
                e += dim;
                if (e < 0) {
                    e = -1;
                }
            }
            // Limit both ends to the dimension, so no position falls outside.
            if (stride > 0) {
                b = std::min(b, dim);
                e = std::min(e, dim);
                e = std::max<int64_t>(e, 0);
            } else {
                b = std::min(b, dim - 1);
                e = std::min(e, dim - 1);
            }
            out.push_back({b, e, stride});
        }
        ++d;
        ++k;
    }
    if (out.size() != r) {
        return kSliceSpecRefused;
    }
    begin_.clear();
    end_.clear();
    strides_.clear();
    for (const Triple &t : out) {
        begin_.push_back(static_cast<int32_t>(t.b));
        end_.push_back(static_cast<int32_t>(t.e));
        strides_.push_back(static_cast<int32_t>(t.s));
    }
    return 0;
}

SliceTraversal::SliceTraversal(const std::vector<int32_t> &xShape, const std::vector<int32_t> &begin,
                               const std::vector<int32_t> &end, const std::vector<int32_t> &strides)
{
    const size_t r = xShape.size();
    begin_.resize(r);
    step_.resize(r);
    extent_.resize(r);
    idx_.assign(r, 0);
    count_ = r == 0 ? 0 : 1;
    int64_t rowSize = 1;
    std::vector<int64_t> rows(r);
    for (size_t i = r; i-- > 0;) {
        rows[i] = rowSize;
        rowSize *= std::max<int64_t>(xShape[i], 0);
    }
    flat_ = 0;
    for (size_t i = 0; i < r && i < begin.size() && i < end.size() && i < strides.size(); ++i) {
        const int64_t b = begin[i];
        const int64_t e = end[i];
        const int64_t s = strides[i];
        int64_t ext = 0;
        if (s > 0 && e > b) {
            ext = (e - b + s - 1) / s;
        } else if (s < 0 && b > e) {
            ext = (b - e + (-s) - 1) / (-s);
        }
        begin_[i] = b;
        step_[i] = s * rows[i];
        extent_[i] = ext;
        count_ *= ext;
        flat_ += b * rows[i];
    }
    if (begin.size() < r || end.size() < r || strides.size() < r) {
        count_ = 0;
    }
}

int64_t SliceTraversal::Next()
{
    const int64_t here = flat_;
    for (size_t i = idx_.size(); i-- > 0;) {
        if (++idx_[i] < extent_[i]) {
            flat_ += step_[i];
            return here;
        }
        flat_ -= step_[i] * (extent_[i] - 1);
        idx_[i] = 0;
    }
    // Wrapped past the last position: the walk starts over.
    return here;
}

} // namespace aicpu
