// The slice-data re-coder over arbitrary slice data and slice shapes: it
// reads past nothing, and what it writes reads back as one substream to
// the values it read.
#include <hw/h265_recode.h>

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 12)
        return 0;
    hw_h265_slice_shape s{};
    s.width = 64u * (1u + data[0] % 6) - 8u * (data[1] % 4);
    s.height = 64u * (1u + data[2] % 4) - 8u * (data[3] % 4);
    s.ctb_log2 = 6;
    s.min_cb_log2 = 3;
    s.tb_min_log2 = 2;
    s.tb_max_log2 = 5;
    s.depth_inter = data[4] & 1;
    s.depth_intra = 0;
    s.cu_qp_delta = (data[4] & 2) != 0;
    s.qp_delta_depth = 2;
    s.slice_type = 1 + data[5] % 2;
    s.cabac_init = (data[5] & 4) != 0;
    s.sao_luma = (data[6] & 1) != 0;
    s.sao_chroma = (data[6] & 2) != 0;
    s.deblock_off = (data[6] & 4) != 0;
    s.merge_cands = 1 + data[7] % 5;
    s.num_ref_l0 = 1 + data[8] % 3;
    s.qp = data[9] % 52;
    unsigned cols = (s.width + 63) / 64, rows = (s.height + 63) / 64;
    s.first_ctu = (data[10] % rows) * cols;
    s.ctus = cols * (1 + data[11] % (rows - s.first_ctu / cols));
    std::vector<uint8_t> out;
    std::vector<int32_t> a, b;
    if (hw_h265_recode_rows(&s, data + 12, size - 12, &out, &a) == nullptr) {
        if (hw_h265_read_slice_data(&s, false, out.data(), out.size(), &b) != nullptr || a != b)
            abort();
    }
    hw_h265_read_slice_data(&s, false, data + 12, size - 12, nullptr);
    return 0;
}
