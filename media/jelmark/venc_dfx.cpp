// The black-box dump of the encoder channels' summaries.
#include <linux/kernel.h>

#include "kaspind_bbox.h"
#include "venc_internal.h"

// The black-box summary: one line per live channel.
static void venc_bbox_dump_dfx(char *area, u32 size, u32 *used)
{
    if (!area || !used)
        return;
    for (u32 c = 0; c < g_venc_chn_num && *used < size; c++) {
        const struct venc_dfx_record *r = &g_venc_dfx_info[c];
        if (!r->used)
            continue;
        int n = snprintf(area + *used, size - *used, "venc chn %u vf %u pid %u type %u mem %llu %ux%u core %u\n", c,
                         r->vf_id, r->pid, r->type, (unsigned long long)r->total_mem, r->width, r->height, r->vpu_id);
        if (n < 0)
            return;
        *used = (u32)n >= size - *used ? size : *used + (u32)n;
    }
}

void venc_dfx_register(void) { dvpp_comm_register_dfx(DVPP_VENC, venc_bbox_dump_dfx); }
void venc_dfx_unregister(void) { dvpp_comm_unregister_dfx(DVPP_VENC); }
