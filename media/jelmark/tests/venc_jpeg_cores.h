// JPEG encoder core models beside the VEDU cores of a "venc" road fixture:
// `kJpegCores` cores of one model in the media description (past the VEDU
// chips), their DMA through the fixture's SMMU, and the JPEG encoder
// module loaded over them. The model goes after the modules and before
// the description it lives in.
#ifndef MEDIA_JELMARK_TESTS_VENC_JPEG_CORES_H
#define MEDIA_JELMARK_TESTS_VENC_JPEG_CORES_H

#include <vector>

#include <hw/jpege_core.h>

#include "venc_road_fixture.h"

namespace venctest {

// The quality record a JPEG channel sets with command 15 and reads back
// with command 16.
constexpr u32 kJpegSetParam = 0x40C8450F, kJpegGetParam = 0x80C84510;
struct JpegQuality {
    s32 qfactor;
    u8 qtable[3][64];
    u32 mcu_per_ecs;
};
static_assert(sizeof(JpegQuality) == 200, "a wire format");

template <class Road>
class WithJpegCores : public Road {
protected:
    using Road::Road;

    void describe(hw_media_desc &d) override
    {
        Road::describe(d);
        if (!with_jpeg_cores_)
            return;
        std::vector<hw_engine_core_desc> cd(kJpegCores);
        for (unsigned i = 0; i < kJpegCores; i++)
            cd[i] = {kJpegIrq + i, 0, 500};
        uint64_t phys = this->engine_phys() + 0x2000000ull;  // past the VEDU chips, below the system control
        jpeg_ = hw_jpege_create("jpege0", phys, kJpegCores, 0, cd.data(), mediatest::engine_env());
        ASSERT_NE(jpeg_, nullptr);
        for (unsigned i = 0; i < kJpegCores; i++) {
            hw_media_desc::core_ids ids;
            ids.idx_in_subsys = i;
            ids.idx_in_sche = i;
            ids.irq = kJpegIrq + i;
            uint64_t b = phys + (uint64_t)i * HW_JPEGE_STRIDE;
            d.core_windows(hw_media_desc::JPEGE, 0, 0, ids,
                           {{b + HW_JPEGE_ENC, HW_JPEGE_ENC_SIZE}, {b + HW_JPEGE_TOP, HW_JPEGE_TOP_SIZE},
                            {b + HW_JPEGE_CVDR, HW_JPEGE_CVDR_SIZE}});
        }
    }
    void SetUp() override
    {
        Road::SetUp();
        if (this->HasFatalFailure())
            return;
        if (jpeg_)
            for (unsigned i = 0; i < kJpegCores; i++)
                hw_jpege_set_dma(jpeg_, i, mediatest::smmu_dma, &this->smmu_);
        if (load_jpege_)
            this->load("ruskent");
    }
    void TearDown() override
    {
        this->unload_stack();
        hw_jpege_destroy(jpeg_);
        jpeg_ = nullptr;
        Road::TearDown();
    }

    // A JPEG attribute of w x h with a stream buffer of `buf_size` bytes.
    static venc_chn_attr jattr(u32 w, u32 h, u32 buf_size)
    {
        venc_chn_attr a = {};
        a.type = VENC_PT_JPEG;
        a.max_pic_width = w;
        a.max_pic_height = h;
        a.buf_size = buf_size;
        a.by_frame = 1;
        a.pic_width = w;
        a.pic_height = h;
        return a;
    }

    static constexpr u32 kJpegIrq = 640;
    static constexpr unsigned kJpegCores = 2;
    hw_engine_model *jpeg_ = nullptr;
    bool with_jpeg_cores_ = true;
    bool load_jpege_ = true;
};

}  // namespace venctest

#endif  // MEDIA_JELMARK_TESTS_VENC_JPEG_CORES_H
