// Concurrent CropAndResize launches on the threaded sharder. Each box is
// also cropped in a launch of its own (one unit, nothing to split); every
// concurrent many-box launch must give exactly those crops.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image_launch.h"

namespace image_test {
namespace {

// Compares crops made one box at a time with crops of all the boxes made by six launches running
// at once. Launch takes a range of boxes from a shared Scene, which is only read, and keeps its
// size, output and block local, so concurrent calls share no buffer they write. The single-box
// results are joined in box order and serve as the expected output for each method.
constexpr int kBoxes = 48;
constexpr int32_t kCrop = 5;
constexpr int64_t kH = 9, kW = 11, kD = 3;

struct Scene {
    std::vector<float> image;
    std::vector<float> boxes;
    std::vector<int32_t> index;

    Scene()
    {
        for (int64_t i = 0; i < 2 * kH * kW * kD; ++i) {
            image.push_back(static_cast<float>((i * 37) % 101) * 0.25f - 3.0f);
        }
        for (int b = 0; b < kBoxes; ++b) {
            const float t = static_cast<float>(b) / kBoxes;
            // Box 0 is {-0.05, 0.9, 0.5, 1.1}, so coordinates fall outside 0 to 1 as well as
            // inside.
            boxes.insert(boxes.end(), {0.1f * t - 0.05f, 0.9f - 0.5f * t, 0.5f + 0.6f * t, 1.1f - 0.3f * t});
            index.push_back(b % 2);
        }
    }
};

std::vector<float> Launch(const Scene &s, const std::string &method, int first, int count)
{
    const std::vector<int32_t> size = {kCrop, kCrop};
    std::vector<float> out(static_cast<size_t>(count) * kCrop * kCrop * kD, -1.0f);
    tolvane_testing::NodeDefWire node;
    node.Op("CropAndResize")
        .AttrString("method", method)
        .AttrFloat("extrapolation_value", 0.75f)
        .Input(kFloat, {2, kH, kW, kD})
        .Input(kFloat, {count, 4})
        .Input(kInt32, {count})
        .Input(kInt32, {2})
        .Output(kFloat, {count, kCrop, kCrop, kD});
    tolvane_testing::LaunchBlock block;
    // A box takes four floats but one index, hence the different steps to the first box of the
    // range.
    block.IoAddrs({Addr(s.image.data()), Addr(s.boxes.data() + 4 * first), Addr(s.index.data() + first),
                   Addr(size.data()), Addr(out.data())})
        .NodeDef(node.str());
    EXPECT_EQ(GetLib().cropAndResize(block.Build()), 0u);
    return out;
}

TEST(CropAndResizeThreads, ConcurrentLaunchesMatchBoxByBoxCrops)
{
    const Scene scene;
    for (const char *method : {"bilinear", "bilinear_v2", "nearest"}) {
        SCOPED_TRACE(method);
        std::vector<float> alone;
        for (int b = 0; b < kBoxes; ++b) {
            const std::vector<float> one = Launch(scene, method, b, 1);
            alone.insert(alone.end(), one.begin(), one.end());
        }
        const auto results =
            Concurrently<std::vector<float>>(6, [&] { return Launch(scene, method, 0, kBoxes); });
        for (const std::vector<float> &r : results) {
            // The sizes must agree before memcmp reads both buffers; 48 boxes give 48 * 5 * 5 * 3
            // = 3600 floats. Comparing bytes allows no rounding difference between split and
            // unsplit work.
            ASSERT_EQ(r.size(), alone.size());
            EXPECT_EQ(std::memcmp(r.data(), alone.data(), r.size() * sizeof(float)), 0);
        }
    }
}

} // namespace
} // namespace image_test
