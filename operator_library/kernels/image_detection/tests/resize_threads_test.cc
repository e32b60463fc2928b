// Both resizes split a large output by whole rows over the threaded
// sharder. A batch of images whose outputs together are large is split with
// ranges that cross image boundaries; each image alone has an output small
// enough to be resized on the calling thread. Every concurrent batch launch
// must give exactly the images resized one by one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image_launch.h"

namespace image_test {
namespace {

constexpr int64_t kBatch = 6, kIn = 64, kOut = 97, kC = 3;

std::vector<float> Images()
{
    std::vector<float> x;
    for (int64_t i = 0; i < kBatch * kIn * kIn * kC; ++i) {
        x.push_back(static_cast<float>((i * 37) % 101) * 0.25f - 3.0f);
    }
    return x;
}

std::vector<float> Resize(const char *op, bool align, bool half, const float *images, int64_t batch)
{
    const std::vector<int32_t> size = {kOut, kOut};
    std::vector<float> out(static_cast<size_t>(batch * kOut * kOut * kC), -1.0f);
    tolvane_testing::NodeDefWire node;
    node.Op(op)
        .AttrBool("align_corners", align)
        .AttrBool("half_pixel_centers", half)
        .Input(kFloat, {batch, kIn, kIn, kC})
        .Input(kInt32, {2})
        .Output(kFloat, {batch, kOut, kOut, kC});
    EXPECT_EQ(RunRegistered(node, {Addr(images), Addr(size.data()), Addr(out.data())}), 0u);
    return out;
}

TEST(ResizeThreads, ConcurrentBatchLaunchesMatchImageByImageResizes)
{
    const std::vector<float> images = Images();
    struct Mode {
        bool align;
        bool half;
    };
    for (const char *op : {"ResizeNearestNeighborV2", "ResizeBilinearV2"}) {
        for (const Mode m : {Mode{false, false}, Mode{true, false}, Mode{false, true}}) {
            SCOPED_TRACE(std::string(op) + (m.align ? " align_corners" : "") + (m.half ? " half_pixel_centers" : ""));
            std::vector<float> alone;
            for (int64_t b = 0; b < kBatch; ++b) {
                const std::vector<float> one = Resize(op, m.align, m.half, images.data() + b * kIn * kIn * kC, 1);
                alone.insert(alone.end(), one.begin(), one.end());
            }
            const auto results = Concurrently<std::vector<float>>(
                4, [&] { return Resize(op, m.align, m.half, images.data(), kBatch); });
            for (const std::vector<float> &r : results) {
                ASSERT_EQ(r.size(), alone.size());
                EXPECT_EQ(std::memcmp(r.data(), alone.data(), r.size() * sizeof(float)), 0);
            }
        }
    }
}

} // namespace
} // namespace image_test
