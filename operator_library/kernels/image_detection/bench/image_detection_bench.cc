// Throughput of the image and detection kernels through the library's
// exported entries, as the scheduler calls them:
// - CropAndResize "bilinear": 256 boxes of a [1, 128, 128, 16] float image
//   cropped to 14 × 14, spread over the outside sharder (POLLEX_THREADS);
// - ResizeBilinearV2 and ResizeNearestNeighborV2 (half-pixel centres) of a
//   [1, 512, 512, 3] float image to 1024 × 1024, split by rows over the
//   outside sharder (POLLEX_THREADS);
// - NonMaxSuppressionV2 over 1k and 20k random float boxes, threshold 0.5,
//   on the calling thread.
// The shapes are the ones image_detection_bench_ratio.py gives the peer.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tolvane_testing/entry.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/wire.h"

namespace {

using RunFn = uint32_t (*)(void *);

// Times repeated launches of prebuilt operator calls. Each benchmark fills its input vectors,
// describes them in a node message, packs their raw addresses into a launch block and passes that
// block to Loop with an entry looked up by name. CropAndResize has an entry of its own, while the
// resize and suppression runs go through RunCpuKernel and name their operator in the node. The
// block holds addresses rather than data, so the vectors must stay alive and must not reallocate
// until Loop returns.
RunFn Find(const char *name)
{
    return tolvane_testing::FindEntry(TOLVANE_LIB_PATH, name);
}

uint64_t Addr(const void *p)
{
    return reinterpret_cast<uint64_t>(p);
}

void Loop(benchmark::State &state, RunFn fn, void *param, float *out)
{
    // One untimed launch comes first, so a missing entry or a failing call is reported instead of
    // measured. The timed calls do not look at the status.
    if (fn == nullptr || fn(param) != 0) {
        state.SkipWithError("launch failed");
        return;
    }
    for (auto _ : state) {
        fn(param);
        // Keeps the compiler from treating the output as unused; ClobberMemory then makes it
        // assume memory has changed between launches.
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}

std::vector<float> Image(size_t n)
{
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        // A repeating ramp from 0 to 2.5: index 250 gives 2.5, index 251 starts again at 0, index
        // 252 gives 0.01.
        x[i] = static_cast<float>(i % 251) * 0.01f;
    }
    return x;
}

void BM_CropAndResizeBilinear(benchmark::State &state)
{
    constexpr int64_t kBoxes = 256, kH = 128, kW = 128, kD = 16, kCrop = 14;
    const std::vector<float> image = Image(kH * kW * kD);
    std::mt19937 gen(7);
    // Corners up to 0.7 plus a side of 0.3 keep the boxes inside the normalised image, up to
    // rounding, so samples are interpolated rather than filled with the extrapolation value.
    std::uniform_real_distribution<float> u(0.0f, 0.7f);
    std::vector<float> boxes;
    for (int64_t b = 0; b < kBoxes; ++b) {
        const float y = u(gen), x = u(gen);
        boxes.insert(boxes.end(), {y, x, y + 0.3f, x + 0.3f});
    }
    // The batch holds one image, so 0 is the one index the kernel accepts.
    const std::vector<int32_t> index(kBoxes, 0);
    const std::vector<int32_t> size = {kCrop, kCrop};
    std::vector<float> out(kBoxes * kCrop * kCrop * kD);
    tolvane_testing::NodeDefWire node;
    node.Op("CropAndResize").AttrString("method", "bilinear")
        .Input(0, {1, kH, kW, kD}).Input(0, {kBoxes, 4}).Input(3, {kBoxes}).Input(3, {2})
        .Output(0, {kBoxes, kCrop, kCrop, kD});
    tolvane_testing::LaunchBlock block;
    block.IoAddrs({Addr(image.data()), Addr(boxes.data()), Addr(index.data()), Addr(size.data()), Addr(out.data())})
        .NodeDef(node.str());
    Loop(state, Find("CropAndResize"), block.Build(), out.data());
    // Counts output floats: 256 * 14 * 14 * 16 = 802816, or about 0.8 Msamples per launch, which
    // the counter scales by iterations and divides by time.
    state.counters["Msamples/s"] =
        benchmark::Counter(static_cast<double>(out.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void Resize(benchmark::State &state, const char *op)
{
    constexpr int64_t kIn = 512, kOut = 1024, kC = 3;
    const std::vector<float> image = Image(kIn * kIn * kC);
    const std::vector<int32_t> size = {kOut, kOut};
    std::vector<float> out(kOut * kOut * kC);
    tolvane_testing::NodeDefWire node;
    node.Op(op).AttrBool("align_corners", false).AttrBool("half_pixel_centers", true)
        .Input(0, {1, kIn, kIn, kC}).Input(3, {2}).Output(0, {1, kOut, kOut, kC});
    tolvane_testing::LaunchBlock block;
    block.IoAddrs({Addr(image.data()), Addr(size.data()), Addr(out.data())}).NodeDef(node.str());
    Loop(state, Find("RunCpuKernel"), block.Build(), out.data());
    // Counts output pixels, not channels: 1024 * 1024 gives about 1.05 MPix per launch.
    state.counters["MPix/s"] =
        benchmark::Counter(static_cast<double>(kOut * kOut) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ResizeBilinearV2(benchmark::State &state) { Resize(state, "ResizeBilinearV2"); }
void BM_ResizeNearestNeighborV2(benchmark::State &state) { Resize(state, "ResizeNearestNeighborV2"); }

void BM_NonMaxSuppressionV2(benchmark::State &state)
{
    const int64_t n = state.range(0);
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> pos(0.0f, 1000.0f), ext(5.0f, 60.0f), score(0.0f, 1.0f);
    std::vector<float> boxes, scores;
    for (int64_t i = 0; i < n; ++i) {
        const float y = pos(gen), x = pos(gen);
        // Braced lists are evaluated left to right, so the height is drawn before the width, and
        // the fixed seed repeats the same boxes.
        boxes.insert(boxes.end(), {y, x, y + ext(gen), x + ext(gen)});
        scores.push_back(score(gen));
    }
    // The output limit equals the box count, so it never cuts the selection short, and out has
    // room even if no box is suppressed.
    const std::vector<int32_t> maxOut = {static_cast<int32_t>(n)};
    const std::vector<float> thr = {0.5f};
    std::vector<int32_t> out(static_cast<size_t>(n));
    tolvane_testing::NodeDefWire node;
    node.Op("NonMaxSuppressionV2").Input(0, {n, 4}).Input(0, {n}).Input(3, {}).Input(0, {}).Output(3, {n});
    tolvane_testing::LaunchBlock block;
    block.IoAddrs({Addr(boxes.data()), Addr(scores.data()), Addr(maxOut.data()), Addr(thr.data()), Addr(out.data())})
        .NodeDef(node.str());
    Loop(state, Find("RunCpuKernel"), block.Build(), reinterpret_cast<float *>(out.data()));
}

// Wall time is used where work is spread over other threads, since the calling thread's CPU time
// would miss their share. The suppression run stays on the calling thread and keeps the default
// clock.
BENCHMARK(BM_CropAndResizeBilinear)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ResizeBilinearV2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ResizeNearestNeighborV2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_NonMaxSuppressionV2)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);

} // namespace
