// The black-box dump of the encoder channels: each channel in use with its
// last task, then the JPEG channels whose output went wrong.
#include <linux/kernel.h>
#include <linux/module.h>
#include <stdarg.h>

#include "kaspind_bbox.h"
#include "venc_internal.h"

// Writes the channel records as text into a buffer supplied by the caller. A shared offset moves
// forward by whole lines only, and the first line that does not fit ends the dump with -1.
// Registration hands the dump to the black-box service through a wrapper without a result.
static int dfx_append(char *buf, u32 size, u32 *off, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
static int dfx_append(char *buf, u32 size, u32 *off, const char *fmt, ...)
{
    // Keeps `size - *off` from wrapping to a huge length once the offset has reached the end.
    if (*off >= size)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *off, size - *off, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted to write, without the terminator. With 10 bytes left
    // a 10-character line is therefore cut and refused. The offset then stays at the end of the
    // last complete line.
    if (n < 0 || (u32)n >= size - *off) {
        VENC_LOG(3, "snprintf_s failed,ret:%d\n", -1);
        return -1;
    }
    *off += (u32)n;
    return 0;
}

int venc_bbox_dump_dfx_ret(char *buf, u32 size, u32 *off)
{
    if (!buf || !off)
        return -1;
    if (dfx_append(buf, size, off,
                   "-----------------------------------------venc chnl info-------------------------------------------\n"
                   "chnl_id type vf_id pid total_mem last_task(width height format vpu_id input_addr       "
                   "output_addr)\n") != 0)
        return -1;
    for (u32 c = 0; c < VENC_MAX_CHN_NUM; c++) {
        const struct venc_dfx_record *r = &g_venc_dfx_info[c];
        if (!r->used)
            continue;
        if (dfx_append(buf, size, off, "%4u %7d %3u %6u %6u %17u %6u %4d %5u %14llx %16llx\n", c, (int)r->type,
                       r->vf_id, r->pid, (u32)r->total_mem, r->width, r->height, r->format, r->vpu_id,
                       (unsigned long long)r->input_addr, (unsigned long long)r->output_addr) != 0)
            return -1;
    }
    if (dfx_append(buf, size, off,
                   "----------jpege abnormal task info---------\nchnl_id    output_addr   output_size\n") != 0)
        return -1;
    for (u32 c = 0; c < VENC_MAX_CHN_NUM; c++) {
        const struct venc_dfx_record *r = &g_venc_dfx_info[c];
        // A nonzero size marks an abnormal output. `used` is not consulted, so a channel no longer
        // in use is still listed.
        if (r->jpege_output_size == 0)
            continue;
        if (dfx_append(buf, size, off, "%4u %19llx %9u\n", c, (unsigned long long)r->jpege_output_addr,
                       r->jpege_output_size) != 0)
            return -1;
    }
    return 0;
}
EXPORT_SYMBOL(venc_bbox_dump_dfx_ret);

// Drops the result: after a failure `used` still covers the complete lines.
static void venc_bbox_dump_dfx(char *area, u32 size, u32 *used) { (void)venc_bbox_dump_dfx_ret(area, size, used); }

void venc_dfx_register(void) { dvpp_comm_register_dfx(DVPP_VENC, venc_bbox_dump_dfx); }
void venc_dfx_unregister(void) { dvpp_comm_unregister_dfx(DVPP_VENC); }
