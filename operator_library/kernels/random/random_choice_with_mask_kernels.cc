// RandomChoiceWithMask: up to `count` true elements of a boolean mask of one
// to five dimensions, picked uniformly without replacement, as coordinate
// rows in draw order with a flag per row (1 picked, 0 filler).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <unordered_set>
#include <vector>

#include "aicpu/entry.h"
#include "aicpu/kernel_base.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "helvast.h"
#include "utils.h"

namespace aicpu {

// Picks true mask positions at random and reports them as coordinates. The parse step resolves the
// count, the seed source and the mask shape without reading tensor memory; DoCompute checks the
// addresses before its first read. It then lists the flat positions of the true elements, draws
// distinct entries from that list, unravels them into rows and copies rows and flags out. For
// launches with unknown shape it finally records how many rows were written.
class RandomChoiceWithMaskKernel : public KernelBase {
public:
    explicit RandomChoiceWithMaskKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        const auto &attrs = nodeDef_.attrs();
        auto intAttr = [&attrs](const char *name) -> int64_t {
            // A missing attribute and one of another type both read as 0.
            const auto it = attrs.find(name);
            return (it != attrs.end() && it->second.value_case() == aicpuops::AttrValue::kI) ? it->second.i() : 0;
        };
        // Keeps the low 32 bits, so an attribute of 4294967295 becomes -1.
        count_ = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(intAttr("count"))));
        KERNEL_LOG_INFO("This op attr count is %d", count_);
        // Zero means "all true elements", a row count known only after reading the mask, so it is
        // accepted only when the output shape is unknown.
        if (count_ == 0 && !unknownShape_) {
            KERNEL_LOG_ERROR("This op attr count is 0, but the shapetype is %d", static_cast<int>(unknownShape_));
            return kParseFailed;
        }
        inputNum_ = nodeDef_.inputs_size();
        const size_t ioNum = static_cast<size_t>(inputNum_) + static_cast<size_t>(nodeDef_.outputs_size());
        // Together with the output check below, this guarantees that ioAddrs_[inputNum_] and the
        // entry after it exist.
        if (ioNum != ioAddrs_.size()) {
            KERNEL_LOG_ERROR("ioNum=[%zu], but param ioAddrNum=[%zu].", ioNum, ioAddrs_.size());
            return kParseFailed;
        }
        if (nodeDef_.outputs_size() < 2) {
            KERNEL_LOG_ERROR("The number of outputs should be 2, but got [%d].", nodeDef_.outputs_size());
            return kParseFailed;
        }
        if (inputNum_ == 1) {
            seedValue_ = intAttr("seed");
            seed2Value_ = intAttr("seed2");
            // Attribute seeds are stored in members so that both sources can be handed on as
            // pointers.
            seed_ = &seedValue_;
            seed2_ = &seed2Value_;
        } else if (inputNum_ == 3) {
            seed_ = reinterpret_cast<int64_t *>(ioAddrs_[1]);
            seed2_ = reinterpret_cast<int64_t *>(ioAddrs_[2]);
            // Seed tensors must be scalars: their sizes would widen the rows.
            for (int i = 1; i < 3; ++i) {
                if (nodeDef_.inputs(i).tensor_shape().dim_size() != 0) {
                    KERNEL_LOG_ERROR("The seed inputs must be scalars, input %d has %d dimensions.", i,
                                     nodeDef_.inputs(i).tensor_shape().dim_size());
                    return kParseFailed;
                }
            }
        } else {
            KERNEL_LOG_ERROR("The number of inputs should be 1 or 3, but got [%zu].", static_cast<size_t>(inputNum_));
            return kParseFailed;
        }
        for (const auto &dim : nodeDef_.inputs(0).tensor_shape().dim()) {
            dims_.push_back(dim.size());
        }
        return kOk;
    }

    uint32_t DoCompute() override
    {
        if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, ioAddrs_.size())) {
            return kParseFailed;
        }
        const int64_t d = static_cast<int64_t>(dims_.size());
        if (d < 1 || d > 5) {
            KERNEL_LOG_ERROR("input dim size is %d, it must greater or equal to 1 channels and less than or equal to 5 "
                             "channels!",
                             static_cast<int>(d));
            return kComputeFailed;
        }
        // The element count in 64 bits; counts beyond int32 are refused.
        int64_t total = 1;
        for (int64_t s : dims_) {
            // Divides before multiplying so the product cannot overflow: for 65536 x 32768, 65536
            // exceeds 2147483647 / 32768 = 65535 and the mask is refused. The bound also lets flat
            // positions be kept as int32. A zero dimension skips the division and makes the total
            // 0.
            if (s < 0 || (s != 0 && total > std::numeric_limits<int32_t>::max() / s)) {
                KERNEL_LOG_ERROR("The mask has too many elements.");
                return kComputeFailed;
            }
            total *= s;
        }
        const uint8_t *mask = reinterpret_cast<const uint8_t *>(ioAddrs_[0]);
        std::vector<int32_t> truePos;
        try {
            for (int64_t i = 0; i < total; ++i) {
                if (mask[i] != 0) {
                    truePos.push_back(static_cast<int32_t>(i));
                }
            }
        } catch (const std::bad_alloc &) {
            KERNEL_LOG_ERROR("malloc memory failed!");
            return kComputeFailed;
        }
        const int32_t n = static_cast<int32_t>(truePos.size());
        int32_t length = 0;
        int32_t picks = 0;
        // length is the number of rows and picks the number of real ones. With 5 true elements,
        // count 0 gives 5 and 5, count 3 gives 3 and 3, and count 8 gives 8 and 5, leaving 3
        // filler rows.
        if (count_ == 0) {
            length = picks = n;
        } else if (count_ > 0 && count_ <= n) {
            length = picks = count_;
        } else if (count_ > n) {
            length = count_;
            picks = n;
        } else {
            // A negative count is logged but does not fail: length stays 0, nothing is copied and
            // the status is kOk.
            KERNEL_LOG_INFO("input count must greater or equal to 0 but instead is %d", count_);
        }
        const uint64_t values = static_cast<uint64_t>(length) * static_cast<uint64_t>(d);
        if (values >= 2147483647ULL) {
            KERNEL_LOG_ERROR("Output size exceed INT_MAX");
            return kComputeFailed;
        }
        // The rows written: count rows, or all n rows when count is 0, so the
        // recorded shapes always describe what was written.
        const uint64_t rowsWritten = count_ >= 0 ? static_cast<uint64_t>(length) : 0;
        // 536870911 int32 values take 2147483644 bytes, so the byte count of the copy stays below
        // 2^31.
        if (rowsWritten * static_cast<uint64_t>(d) > 536870911ULL) {
            KERNEL_LOG_ERROR("The output length is out of range!");
            return kComputeFailed;
        }
        std::vector<int32_t> coords;
        std::vector<uint8_t> flags;
        try {
            // Zero-filling supplies the filler: rows that are not picked keep coordinates 0 and
            // flag 0.
            coords.assign(values, 0);
            flags.assign(static_cast<size_t>(length), 0);
            std::mt19937 engine(static_cast<std::mt19937::result_type>(random::GetRNG(seed_, seed2_)));
            std::unordered_set<int32_t> drawn;
            for (int32_t i = 0; i < picks; ++i) {
                int32_t r;
                do {
                    // Draws an index into truePos and repeats until it is new. This ends because
                    // picks never exceeds n, so an unused index remains; retries grow as picks
                    // approaches n. With no true elements the loop is not entered, so n - 1 is
                    // never negative here.
                    r = random::BoundedInt(engine, 0, n - 1);
                } while (!drawn.insert(r).second);
                int64_t pos = truePos[static_cast<size_t>(r)];
                // Unravels the flat position from the last dimension to the first. For dimensions
                // 2 x 3, position 5 gives 5 % 3 = 2, then 1 % 2 = 1, which is row (1, 2). The
                // modulus is never zero, since a mask with a true element has no zero dimension.
                for (int64_t k = d; k-- > 0;) {
                    coords[static_cast<size_t>(i * d + k)] = static_cast<int32_t>(pos % dims_[static_cast<size_t>(k)]);
                    pos /= dims_[static_cast<size_t>(k)];
                }
                flags[static_cast<size_t>(i)] = 1;
            }
        } catch (const std::bad_alloc &) {
            KERNEL_LOG_ERROR("malloc memory failed!");
            return kComputeFailed;
        }
        uint32_t status = kOk;
        if (rowsWritten > 0) {
            const uint64_t bytes = rowsWritten * static_cast<uint64_t>(d) * sizeof(int32_t);
            // Outputs follow the inputs in the address list, so the coordinates start at inputNum_
            // and the flags come next. A failed copy is kept in status and returned at the end.
            if (memcpy_s(reinterpret_cast<void *>(ioAddrs_[inputNum_]), bytes, coords.data(), bytes) != 0) {
                KERNEL_LOG_ERROR("Failed to memcpy tensor data.");
                status = kComputeFailed;
            }
            uint8_t *flagOut = reinterpret_cast<uint8_t *>(ioAddrs_[inputNum_ + 1]);
            std::copy(flags.begin(), flags.end(), flagOut);
        }
        KERNEL_LOG_INFO("no zero num is %d, output_length is %d ", n, length);
        if (unknownShape_ && outputShapeAndType_.size() >= 2) {
            // Replaces just the leading dimension of the two outputs; their other dimensions are
            // left as they are.
            outputShapeAndType_[0]->dims[0] = static_cast<int64_t>(rowsWritten);
            outputShapeAndType_[1]->dims[0] = static_cast<int64_t>(rowsWritten);
        }
        return status;
    }

private:
    static constexpr uint32_t kOk = 0;
    static constexpr uint32_t kParseFailed = 1;
    static constexpr uint32_t kComputeFailed = 4;

    int32_t count_ = 0;
    std::vector<int64_t> dims_;
    // Backing storage for the attribute seeds; unused when the seeds arrive as input tensors.
    int64_t seedValue_ = 0;
    int64_t seed2Value_ = 0;
    // Points either at the members above or into input memory, depending on the number of inputs.
    int64_t *seed_ = nullptr;
    int64_t *seed2_ = nullptr;
    int64_t inputNum_ = 0;
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(RandomChoiceWithMask, aicpu::RandomChoiceWithMaskKernel)
