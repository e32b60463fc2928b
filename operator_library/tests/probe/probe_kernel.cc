// A base-interface kernel that reports what the framework handed it, linked
// only into the test copy of the library (libtolvane_probe.so).
//
// Attributes steer it: "parse_ret" and "compute_ret" (int) are the statuses
// of its two operations, "throw" (bool) makes DoCompute throw, and
// "out_dims" (int list) is written into the first output's shape record.
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "aicpu/cpu_kernel_register.h"
#include "aicpu/entry.h"
#include "aicpu/kernel_base.h"
#include "aicpu/log.h"

namespace {

thread_local std::string t_report;

std::string DimsText(const aicpuops::TensorShape &shape)
{
    std::string out = "[";
    for (int i = 0; i < shape.dim_size(); ++i) {
        out += (i ? "," : "") + std::to_string(shape.dim(i).size());
    }
    return out + "]";
}

class ProbeKernel : public aicpu::KernelBase {
public:
    explicit ProbeKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        std::string r = "io=" + std::to_string(ioAddrs_.size());
        for (uint64_t a : ioAddrs_) {
            r += ":" + std::to_string(a);
        }
        r += ";unknown=" + std::to_string(unknownShape_ ? 1 : 0);
        r += ";op=" + nodeDef_.op();
        for (int i = 0; i < nodeDef_.inputs_size(); ++i) {
            r += ";in" + std::to_string(i) + "=" + DimsText(nodeDef_.inputs(i).tensor_shape());
        }
        for (int i = 0; i < nodeDef_.outputs_size(); ++i) {
            r += ";out" + std::to_string(i) + "=" + DimsText(nodeDef_.outputs(i).tensor_shape());
        }
        r += ";inrec=" + std::to_string(inputShapeAndType_.size());
        r += ";outrec=" + std::to_string(outputShapeAndType_.size());
        t_report = r;
        auto it = nodeDef_.attrs().find("parse_ret");
        return it == nodeDef_.attrs().end() ? 0 : static_cast<uint32_t>(it->second.i());
    }

    uint32_t DoCompute() override
    {
        t_report += ";compute";
        const auto &attrs = nodeDef_.attrs();
        if (attrs.count("throw") != 0 && attrs.at("throw").b()) {
            throw std::runtime_error("probe asked to throw");
        }
        auto dims = attrs.find("out_dims");
        if (dims != attrs.end() && unknownShape_ && !outputShapeAndType_.empty()) {
            const auto &list = dims->second.array().i();
            aicpu::FWKAdapter::ShapeAndType *rec = outputShapeAndType_[0];
            int n = 0;
            for (; n < list.size() && n < static_cast<int>(aicpu::FWKAdapter::kMaxShapeDims); ++n) {
                rec->dims[n] = list.Get(n);
            }
            if (n < static_cast<int>(aicpu::FWKAdapter::kMaxShapeDims)) {
                rec->dims[n] = aicpu::FWKAdapter::kDimEndFlag;
            }
        }
        auto it = attrs.find("compute_ret");
        return it == attrs.end() ? 0 : static_cast<uint32_t>(it->second.i());
    }
};

} // namespace

TOLVANE_BASE_KERNEL_ENTRY(TolvaneProbeKernel, ProbeKernel)

// What the last launch on this thread saw ("" before ParseKernelParam ran).
extern "C" TOLVANE_EXPORT const char *TolvaneProbeReport()
{
    return t_report.c_str();
}

extern "C" TOLVANE_EXPORT void TolvaneProbeReset()
{
    t_report.clear();
}

// Element size through KernelBase::GetDataTypeSize.
extern "C" TOLVANE_EXPORT uint64_t TolvaneProbeDataTypeSize(uint32_t code)
{
    ProbeKernel k("TolvaneProbeKernel");
    return k.GetDataTypeSize(code);
}

// Used to show that calls inside the library bind to the library's own
// definition even when the loading program defines the same name.
extern "C" TOLVANE_EXPORT int TolvaneProbeIdentity()
{
    return 1;
}

extern "C" TOLVANE_EXPORT int TolvaneProbeCallIdentity()
{
    return TolvaneProbeIdentity();
}

// A context-interface kernel registered while the library loads.
class ProbeRegisteredKernel : public aicpu::CpuKernel {
public:
    uint32_t Compute(aicpu::CpuKernelContext &) override { return 0; }
};
REGISTER_CPU_KERNEL("TolvaneProbeRegistered", ProbeRegisteredKernel);

// The registered operator types, comma-separated, in registry order.
extern "C" TOLVANE_EXPORT const char *TolvaneProbeRegisteredTypes()
{
    static thread_local std::string joined;
    joined.clear();
    for (const auto &t : aicpu::CpuKernelRegister::GetInstance().GetAllRegisteredOpTypes()) {
        joined += (joined.empty() ? "" : ",") + t;
    }
    return joined.c_str();
}

namespace {

int64_t IntAttr(aicpu::CpuKernelContext &ctx, const char *name, int64_t fallback)
{
    auto *a = ctx.GetAttr(name);
    return a == nullptr ? fallback : a->GetInt();
}

// output[i] = input[i] + "add" for int32 tensors; returns "ret"; when
// "out_rank" is set the output's shape becomes [n] (written back by the
// framework for unknown-shape launches).
uint32_t AddOne(aicpu::CpuKernelContext &ctx)
{
    aicpu::Tensor *in = ctx.Input(0);
    aicpu::Tensor *out = ctx.Output(0);
    if (in == nullptr || out == nullptr) {
        return 1;
    }
    const int64_t n = in->NumElements();
    if (n < 0 || out->GetDataSize() < static_cast<uint64_t>(n) * sizeof(int32_t) ||
        in->GetDataSize() < static_cast<uint64_t>(n) * sizeof(int32_t)) {
        return 1;
    }
    const auto *src = static_cast<const int32_t *>(in->GetData());
    auto *dst = static_cast<int32_t *>(out->GetData());
    const int32_t add = static_cast<int32_t>(IntAttr(ctx, "add", 1));
    for (int64_t i = 0; i < n; ++i) {
        dst[i] = src[i] + add;
    }
    if (IntAttr(ctx, "out_rank", 0) == 1) {
        out->GetTensorShape()->SetDimSizes({n});
    }
    return static_cast<uint32_t>(IntAttr(ctx, "ret", 0));
}

class ProbeSyncKernel : public aicpu::CpuKernel {
public:
    uint32_t Compute(aicpu::CpuKernelContext &ctx) override { return AddOne(ctx); }
};

// The completion threads, joined when the library is unloaded: none still
// runs the library's code once dlclose has returned.
class Completions {
public:
    ~Completions()
    {
        std::vector<std::thread> running;
        {
            std::lock_guard<std::mutex> lock(mu_);
            running.swap(threads_);
        }
        for (std::thread &t : running) {
            t.join();
        }
    }
    template <class F>
    void Start(F fn)
    {
        std::lock_guard<std::mutex> lock(mu_);
        threads_.emplace_back(std::move(fn));
    }

private:
    std::mutex mu_;
    std::vector<std::thread> threads_;
};
Completions g_completions;

// Computes like ProbeSync on another thread, then reports "status" to the
// callback; "start" is returned by ComputeAsync without any callback.
class ProbeAsyncKernel : public aicpu::AsyncCpuKernel {
public:
    uint32_t ComputeAsync(aicpu::CpuKernelContext &ctx, aicpu::AsyncCallback &cb) override
    {
        const auto start = static_cast<uint32_t>(IntAttr(ctx, "start", 0));
        if (start != 0) {
            return start;
        }
        aicpu::CpuKernelContext *c = &ctx;  // kept alive by the framework until cb ran
        g_completions.Start([c, cb] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            uint32_t ret = AddOne(*c);
            cb(ret);
        });
        return 0;
    }
};

} // namespace

REGISTER_CPU_KERNEL("ProbeSync", ProbeSyncKernel);
REGISTER_CPU_KERNEL("ProbeAsync", ProbeAsyncKernel);
