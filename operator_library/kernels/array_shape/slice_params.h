/*
 * The strided-slice description shared by StridedSlice and StridedSliceGrad:
 * begins, ends, strides and five bit masks, normalised into one
 * (begin, end, stride) triple per dimension of the sliced tensor, and the
 * traversal that enumerates the flat positions the triples select.
 */
#ifndef TOLVANE_ARRAY_SHAPE_SLICE_PARAMS_H
#define TOLVANE_ARRAY_SHAPE_SLICE_PARAMS_H

#include <cstdint>
#include <vector>

namespace aicpu {

constexpr uint32_t kSliceSpecRefused = 2;

class SliceSpec {
public:
    // Turns the slice parameters into one triple per dimension of x_shape_.
    // 0 on success, 2 when the slice parameters are refused. The normalised
    // begins and ends always lie within their dimension, so every position
    // the traversal yields lies inside the tensor.
    uint32_t NormalizeSliceSpec();

protected:
    std::vector<int32_t> begin_;
    std::vector<int32_t> end_;
    std::vector<int32_t> strides_;
    std::vector<int32_t> x_shape_;
    int32_t begin_mask_ = 0;
    int32_t end_mask_ = 0;
    int32_t ellipsis_mask_ = 0;
    int32_t new_axis_mask_ = 0;
    int32_t shrink_axis_mask_ = 0;
};

// Row-major walk over the positions a normalised slice selects. Next()
// returns the flat index into the dense x_shape array; after the last
// position the walk starts over from the first. An empty slice has no
// positions (Count() is 0) and Next() must not be called.
class SliceTraversal {
public:
    SliceTraversal(const std::vector<int32_t> &xShape, const std::vector<int32_t> &begin,
                   const std::vector<int32_t> &end, const std::vector<int32_t> &strides);
    int64_t Count() const { return count_; }
    int64_t Next();

private:
    std::vector<int64_t> begin_;
    std::vector<int64_t> step_;   // signed stride times the dimension's row size
    std::vector<int64_t> extent_; // positions along each dimension
    std::vector<int64_t> idx_;
    int64_t count_ = 0;
    int64_t flat_ = 0;
};

} // namespace aicpu

#endif // TOLVANE_ARRAY_SHAPE_SLICE_PARAMS_H
