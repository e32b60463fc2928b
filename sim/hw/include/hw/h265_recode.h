#pragma once
// H.265 slice data between its two entropy layouts: one substream per CTU
// row (wavefronts: the arithmetic coder ends at every row, each further row
// takes its contexts from the row above after that row's second CTU) and
// one substream for the whole slice (contexts set up at the slice start
// only). The reader walks the CTU syntax an encoder of the video encoder
// core's settings writes (SAO, CU quadtree, skip and merge, intra modes,
// motion vector differences, transform tree, cbf, cu_qp_delta, residuals
// without sign hiding or transform skip) and the re-coder writes every bin
// it reads again with one arithmetic coder, so the slice holds the same
// syntax values. The one value that changes is cu_qp_delta: with wavefronts
// the QP predictor restarts from the slice QP at each row, without them it
// carries on from the row above, so each delta is coded again for the same
// block QP. A CU without residual at a row start cannot carry a delta; when
// its QP would change and the slice is deblocked (where that QP is used),
// the slice cannot be re-coded and the call fails.
#include <cstddef>
#include <cstdint>
#include <vector>

struct hw_h265_slice_shape {
    // Sequence and picture parameters.
    unsigned width, height;      // luma samples (multiples of the minimum CU)
    unsigned ctb_log2;           // CTU size
    unsigned min_cb_log2;        // minimum CU size
    unsigned tb_min_log2, tb_max_log2;
    unsigned depth_inter, depth_intra;  // max transform hierarchy depths
    bool cu_qp_delta;
    unsigned qp_delta_depth;     // diff_cu_qp_delta_depth
    // Slice.
    unsigned slice_type;         // 0 B (not read), 1 P, 2 I
    bool cabac_init;
    bool sao_luma, sao_chroma;
    bool deblock_off;            // the slice is not deblocked
    unsigned merge_cands;        // MaxNumMergeCand
    unsigned num_ref_l0;         // active references of list 0
    int qp;                      // SliceQpY
    unsigned first_ctu;          // slice_segment_address (raster order, no tiles)
    unsigned ctus;               // CTUs in the slice
};

// Re-codes slice data written with one substream per CTU row into one
// substream (ending with the stop bit and zero bits to the byte). `data` is
// the slice data without emulation prevention bytes. Returns nullptr, or a
// short reason the data could not be re-coded (it does not parse as the
// shape says, it does not end where the shape says, or a QP would change).
// `values`, when given, receives the syntax values read, each cu_qp_delta
// as the QP it gives.
const char *hw_h265_recode_rows(const hw_h265_slice_shape *shape, const uint8_t *data, size_t n,
                                std::vector<uint8_t> *out, std::vector<int32_t> *values);

// Reads slice data of either layout (`rows`: one substream per CTU row)
// and records its syntax values as the re-coder does; nullptr or a reason.
const char *hw_h265_read_slice_data(const hw_h265_slice_shape *shape, bool rows, const uint8_t *data, size_t n,
                                    std::vector<int32_t> *values);
