// The JPEG decoding cores of sim/hw placed in a media description as the
// engines' tests place them: on device 0, subsystem 0, each core with its
// interrupt line (counted up from a first line) and its decoding, top and
// CVDR register windows.
#ifndef MEDIA_TESTSUPPORT_JPEGD_MODEL_H
#define MEDIA_TESTSUPPORT_JPEGD_MODEL_H

#include <cstdint>

#include <hw/jpegd_core.h>
#include <hw/media_desc.h>

#include "engine_fixture.h"

namespace mediatest {

struct JpegdPlace {
    uint64_t dec_phys, top_phys, cvdr_phys;  // the models' register blocks
    unsigned cores;                          // at most HW_ENGINE_MAX_CORES
    unsigned irq_base;                       // core i raises irq_base + i
};

// A core model of `p.cores` cores, each core's windows in `d`: the model
// (null when it cannot be made; destroyed by the caller).
inline struct hw_jpegd *place_jpegd(hw_media_desc &d, const JpegdPlace &p)
{
    if (p.cores == 0 || p.cores > HW_ENGINE_MAX_CORES)
        return nullptr;
    hw_engine_core_desc cd[HW_ENGINE_MAX_CORES] = {};
    for (unsigned i = 0; i < p.cores; i++)
        cd[i] = {p.irq_base + i, 0, 500};
    hw_jpegd_config cfg{};
    cfg.name = "jpegd";
    cfg.dec_phys = p.dec_phys;
    cfg.top_phys = p.top_phys;
    cfg.cvdr_phys = p.cvdr_phys;
    cfg.cores = p.cores;
    cfg.core = cd;
    cfg.env = engine_env();
    struct hw_jpegd *j = hw_jpegd_create(cfg);
    if (!j)
        return nullptr;
    for (unsigned i = 0; i < p.cores; i++) {
        hw_media_desc::core_ids ids;
        ids.idx_in_subsys = i;
        ids.idx_in_sche = i;
        ids.idx_in_port = i;
        ids.irq = p.irq_base + i;
        d.core_windows(hw_media_desc::JPEGD, 0, 0, ids,
                       {{hw_jpegd_dec_base(j, i), HW_JPEGD_DEC_SIZE},
                        {hw_jpegd_top_base(j, i), HW_JPEGD_TOP_SIZE},
                        {hw_jpegd_cvdr_base(j, i), HW_JPEGD_CVDR_SIZE}});
    }
    return j;
}

}  // namespace mediatest

#endif
