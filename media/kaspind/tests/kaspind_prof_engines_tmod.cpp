// Plays the engine drivers that fill the profiling records: the decoder and
// the video firmware (decoder record), the JPEG decoder, the encoder
// (encoder and JPEG encoder channels) and the VPC. The test writes the
// channels each driver reports into the driver's own copy; a callback
// copies its fields into the record it is handed and answers the scripted
// result. In stamp mode the decoder also writes a per-call number into
// several fields of every created channel, so a line mixing two calls
// shows.
#include <linux/module.h>
#include <linux/string.h>

#include "kaspind_prof.h"
#include "kaspind_prof_tmod.h"

static struct dvpp_vdec_profiling g_src_vdec;
static struct dvpp_jpegd_profiling g_src_jpegd;
static struct dvpp_venc_profiling g_src_venc;
static struct dvpp_vpc_profiling g_src_vpc;
static int g_result[ENG_NUM];
static int g_calls[ENG_NUM];
static bool g_stamp;
static u32 g_stamp_no;

static int vfmw_fill(struct dvpp_vdec_profiling *rec)
{
    g_calls[ENG_VFMW]++;
    memcpy(rec->fw_time, g_src_vdec.fw_time, sizeof(rec->fw_time));
    return g_result[ENG_VFMW];
}

static int vdec_fill(struct dvpp_vdec_profiling *rec)
{
    g_calls[ENG_VDEC]++;
    // Everything but the firmware's timings, which the firmware wrote.
    const size_t fw_off = offsetof(struct dvpp_vdec_profiling, fw_time);
    const size_t fw_end = fw_off + sizeof(rec->fw_time);
    memcpy(rec, &g_src_vdec, fw_off);
    memcpy((char *)rec + fw_end, (const char *)&g_src_vdec + fw_end, sizeof(*rec) - fw_end);
    if (g_stamp) {
        u32 n = ++g_stamp_no;
        for (u32 c = 0; c < DVPP_PROF_CHN_NUM; c++) {
            if (rec->state[c] != DVPP_PROF_CHN_CREATED)
                continue;
            rec->pid[c] = n;
            rec->bit_rate[c] = n;
            rec->ref_num[c] = n;
            rec->memory_use[c] = n;
            rec->ave_ioctl[c] = n;
        }
    }
    return g_result[ENG_VDEC];
}

static int jpegd_fill(struct dvpp_jpegd_profiling *rec)
{
    g_calls[ENG_JPEGD]++;
    memcpy(rec, &g_src_jpegd, sizeof(*rec));
    return g_result[ENG_JPEGD];
}

static int venc_fill(struct dvpp_venc_profiling *rec)
{
    g_calls[ENG_VENC]++;
    memcpy(rec, &g_src_venc, sizeof(*rec));
    return g_result[ENG_VENC];
}

// The VPC driver writes its channels' fields; the state entries it leaves
// alone keep what the request cleared.
static int vpc_fill(struct dvpp_vpc_profiling *rec)
{
    g_calls[ENG_VPC]++;
    for (u32 c = 0; c < DVPP_PROF_VPC_CHN_NUM; c++)
        if (g_src_vpc.state[c] == DVPP_PROF_CHN_CREATED)
            rec->state[c] = DVPP_PROF_CHN_CREATED;
    const size_t st_off = offsetof(struct dvpp_vpc_profiling, state);
    const size_t st_end = st_off + sizeof(rec->state);
    memcpy(rec, &g_src_vpc, st_off);
    memcpy((char *)rec + st_end, (const char *)&g_src_vpc + st_end, sizeof(*rec) - st_end);
    return g_result[ENG_VPC];
}

struct dvpp_vdec_profiling *prof_eng_vdec(void) { return &g_src_vdec; }
EXPORT_SYMBOL(prof_eng_vdec);
struct dvpp_jpegd_profiling *prof_eng_jpegd(void) { return &g_src_jpegd; }
EXPORT_SYMBOL(prof_eng_jpegd);
struct dvpp_venc_profiling *prof_eng_venc(void) { return &g_src_venc; }
EXPORT_SYMBOL(prof_eng_venc);
struct dvpp_vpc_profiling *prof_eng_vpc(void) { return &g_src_vpc; }
EXPORT_SYMBOL(prof_eng_vpc);

// Hands over (or, with `on` false, takes back) the callbacks of the
// drivers whose bits (1 << ENG_*) are set.
void prof_eng_register(u32 mask, bool on)
{
    if (mask & (1u << ENG_VFMW))
        dvpp_set_vfmw_profile_func(on ? vfmw_fill : NULL);
    if (mask & (1u << ENG_VDEC))
        dvpp_set_vdec_profile_func(on ? vdec_fill : NULL);
    if (mask & (1u << ENG_JPEGD))
        dvpp_set_jpegd_profile_func(on ? jpegd_fill : NULL);
    if (mask & (1u << ENG_VENC))
        dvpp_set_venc_profile_func(on ? venc_fill : NULL);
    if (mask & (1u << ENG_VPC))
        dvpp_set_vpc_profile_func(on ? vpc_fill : NULL);
}
EXPORT_SYMBOL(prof_eng_register);

void prof_eng_result(u32 engine, int result)
{
    if (engine < ENG_NUM)
        g_result[engine] = result;
}
EXPORT_SYMBOL(prof_eng_result);

int prof_eng_calls(u32 engine) { return engine < ENG_NUM ? g_calls[engine] : 0; }
EXPORT_SYMBOL(prof_eng_calls);

void prof_eng_stamp(bool on) { g_stamp = on; }
EXPORT_SYMBOL(prof_eng_stamp);

void prof_eng_reset(void)
{
    memset(&g_src_vdec, 0, sizeof(g_src_vdec));
    memset(&g_src_jpegd, 0, sizeof(g_src_jpegd));
    memset(&g_src_venc, 0, sizeof(g_src_venc));
    memset(&g_src_vpc, 0, sizeof(g_src_vpc));
    memset(g_result, 0, sizeof(g_result));
    memset(g_calls, 0, sizeof(g_calls));
    g_stamp = false;
    g_stamp_no = 0;
}
EXPORT_SYMBOL(prof_eng_reset);

static int __init prof_eng_init(void) { return 0; }
static void __exit prof_eng_exit(void) {}
module_init(prof_eng_init);
module_exit(prof_eng_exit);
MODULE_LICENSE("GPL");
