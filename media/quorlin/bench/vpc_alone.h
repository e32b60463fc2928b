// The peers the VPC benchmarks measure their road against: the core model
// on its own, fed the registers a module programmed for one frame, memcpy
// of the frame's bytes, and OpenCV's resize of the same picture.
#ifndef QUORLIN_BENCH_VPC_ALONE_H
#define QUORLIN_BENCH_VPC_ALONE_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <hw/dma.h>
#include <hw/engine_model.h>
#include <hw/regbank.h>
#include <hw/vpc_core.h>

#ifdef VPC_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

// One frame per iteration through a model of its own: every programmed
// register but the start words, the interrupt clear, then the start word
// of read port 1 (the frame's last write); the pictures move through `dma`,
// and are read and written in place, as the road's cores do: every caller
// programs the pictures' own addresses in this process's memory.
inline void vpc_run_model_alone(benchmark::State &st, const std::vector<uint32_t> &regs, const hw_engine_env &env,
                                hw_dma_fn dma, void *dma_ctx)
{
    hw_engine_core_desc cd = {1, 2, 0};
    hw_vpc *v = hw_vpc_create("vpc_alone", 0x7F000000ULL, 1, 0, &cd, env);
    hw_engine_model *m = hw_vpc_engine(v);
    hw_regbank *bank = hw_engine_bank(m);
    hw_dma_port *port = hw_dma_port_create("vpc_alone");
    hw_dma_port_bind(port, dma, dma_ctx);
    hw_engine_set_dma_port(m, 0, port);
    hw_engine_set_in_place(
        m, 0,
        [](void *, uint32_t, uint32_t, uint64_t addr, size_t, bool, uint8_t **host) -> void * {
            *host = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(addr));
            return *host;
        },
        [](void *, void *) {}, nullptr);
    for (auto _ : st) {
        for (uint32_t off = 0; off < HW_VPC_STRIDE; off += 4)
            if (regs[off / 4] && off != HW_VPC_RD_START1 && off != HW_VPC_CL_FETCH + 0x10 && off != HW_VPC_TOP_START)
                hw_regbank_access_write(bank, off, regs[off / 4], 4);
        hw_regbank_access_write(bank, HW_VPC_INT_CLR, 0xFFFFFFFF, 4);
        uint32_t done = hw_engine_get_state(m, 0).completions;
        hw_regbank_access_write(bank, HW_VPC_RD_START1, regs[HW_VPC_RD_START1 / 4], 4);
        while (hw_engine_get_state(m, 0).completions == done)
            std::this_thread::yield();
    }
    st.SetItemsProcessed(st.iterations());
    hw_vpc_destroy(v);
    hw_dma_port_destroy(port);
}

// memcpy of a frame's input and output bytes, per iteration.
inline void vpc_run_memcpy(benchmark::State &st, size_t in_bytes, size_t out_bytes)
{
    std::vector<uint8_t> a(in_bytes, 1), b(in_bytes);
    std::vector<uint8_t> c(out_bytes, 2), d(out_bytes);
    for (auto _ : st) {
        memcpy(b.data(), a.data(), in_bytes);
        memcpy(d.data(), c.data(), out_bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::DoNotOptimize(d.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations());
}

#ifdef VPC_BENCH_OPENCV
// OpenCV's bilinear resize on one thread of a w x h NV12 picture at `nv12`
// (luma rows then interleaved chroma rows, no padding) to ow x oh: the luma
// plane and the chroma plane (two channels), per iteration.
inline void vpc_run_opencv_resize(benchmark::State &st, const uint8_t *nv12, int w, int h, int ow, int oh)
{
    cv::setNumThreads(1);
    const cv::Mat y(h, w, CV_8UC1, const_cast<uint8_t *>(nv12));
    const cv::Mat uv(h / 2, w / 2, CV_8UC2, const_cast<uint8_t *>(nv12) + (size_t)w * h);
    cv::Mat oy(oh, ow, CV_8UC1), ouv(oh / 2, ow / 2, CV_8UC2);
    for (auto _ : st) {
        cv::resize(y, oy, oy.size(), 0, 0, cv::INTER_LINEAR);
        cv::resize(uv, ouv, ouv.size(), 0, 0, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(oy.data);
        benchmark::DoNotOptimize(ouv.data);
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations());
}
#endif

#endif  // QUORLIN_BENCH_VPC_ALONE_H
