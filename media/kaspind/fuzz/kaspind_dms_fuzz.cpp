// Fuzzes the two device-management commands of the media engines as the
// device manager hands them requests: any sub-command, any input and output
// lengths (buffers of exactly those sizes, or none), any ids.
//
// Input: a control byte (bit 0 the sub-command, bit 1 no input buffer,
// bit 2 no output buffer), the input length, the output length, then the
// input bytes (zero-padded). Every request either answers its record or is
// refused with 0xA0028003 and leaves the output untouched.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <hw/chipregs.h>

#include "cadwenor.h"
#include "kaspind_dms.h"
#include "kaspind_fuzz.h"
#include "kaspind_perf.h"
#include "tenmire.h"
#include "ulvaris.h"

int kaspind_dms_tmod_start(void);
void kaspind_dms_tmod_stop(void);

namespace {

constexpr int kParamErr = (int)0xA0028003u;

template <u32 E> void status_of(u8 *s)
{
    for (u32 k = 0; k < 3; k++)
        s[k] = (u8)(E * 10 + k + 1);
}
template <u32 E> u32 rate_of(u32 dev, u32 vf) { return E * 100 + dev * 10 + vf; }

decltype(&cadwenor_feature_call_sub) g_call;

bool load()
{
    sim_reset();
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, hw_chip_info_word(0x0A51, 1));  // chip type 0
    for (const char *m : {"quintrel", "dulvarn", "hobrane", "norvick", "tenmire", "ulvaris", "cadwenor",
                          "kaspind_dms_tmod"})
        if (sim_module_load(m) != 0)
            return false;
    auto *set_num = (int (*)(u32))((void **)SYM(cmpi_get_module_func_by_id)(QM_ID_SYS))[SYS_SET_DEVICE_NUM];
    if (set_num == nullptr || set_num(1) != 0 || SYM(kaspind_dms_tmod_start)() != 0)
        return false;
    SYM(dvpp_comm_regist_get_status_func)(DVPP_ENGINE_VDEC, status_of<DVPP_ENGINE_VDEC>);
    SYM(dvpp_comm_regist_get_status_func)(DVPP_ENGINE_VPC, status_of<DVPP_ENGINE_VPC>);
    SYM(dvpp_comm_regist_get_status_func)(DVPP_ENGINE_VENC, status_of<DVPP_ENGINE_VENC>);
    static const dvpp_performance_ops ops[DVPP_ENGINE_NUM] = {
        {rate_of<0>, nullptr, nullptr}, {rate_of<1>, nullptr, nullptr}, {rate_of<2>, nullptr, nullptr},
        {rate_of<3>, nullptr, nullptr}, {rate_of<4>, nullptr, nullptr}};
    for (u32 e = 0; e < DVPP_ENGINE_NUM; e++)
        SYM(dvpp_comm_regist_performance_func)(e, &ops[e]);
    g_call = SYM(cadwenor_feature_call_sub);
    return g_call != nullptr && sim_write_file("/proc/umap/logmpp", "all=3\n") > 0;
}

void unload()
{
    SYM(kaspind_dms_tmod_stop)();
    sim_reset();
}

// The record a well-formed request answers.
std::vector<u8> expected(bool util, const std::vector<u8> &in)
{
    if (!util) {
        return {31, 21, 41, 0, 0, 32, 22, 42, 0, 0, 33, 23, 43, 0, 0};
    }
    u32 ids[2];
    memcpy(ids, in.data(), 8);
    // Video decoder, VPC, video encoder, JPEG encoder, JPEG decoder.
    const u32 rates[5] = {300 + ids[1], 200 + ids[1], 400 + ids[1], 100 + ids[1], ids[1]};
    std::vector<u8> out(20);
    memcpy(out.data(), rates, 20);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load, unload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    bool util = data[0] & 1;
    bool no_in = data[0] & 2;
    bool no_out = data[0] & 4;
    u32 in_len = data[1] % 24;
    u32 out_len = data[2] % 40;
    std::vector<u8> in(in_len);
    memcpy(in.data(), data + 3, in_len < size - 3 ? in_len : size - 3);
    std::vector<u8> out(out_len, 0xEE);
    const std::vector<u8> in_before = in;

    int ret = g_call(DMS_DVPP_MAIN_CMD, util ? DMS_DVPP_SUB_CMD_UTILIZATION : DMS_DVPP_SUB_CMD_STATUS, nullptr,
                     nullptr, 0, no_in ? nullptr : in.data(), in_len, no_out ? nullptr : out.data(), out_len);

    u32 want_in = util ? DMS_DVPP_UTIL_IN_LEN : DMS_DVPP_STATUS_IN_LEN;
    u32 want_out = util ? DVPP_UTIL_LEN : DVPP_STATUS_LEN;
    bool well_formed = !no_in && !no_out && in_len == want_in && out_len == want_out;
    bool in_range = false;
    if (well_formed) {
        u32 ids[2] = {0, 0};
        memcpy(ids, in_before.data(), want_in);
        in_range = ids[0] < 1 && (!util || ids[1] < DVPP_PERF_VF_MAX);
    }
    if (!well_formed || !in_range) {
        if (ret != kParamErr)
            abort();
        for (u8 b : out)
            if (b != 0xEE)
                abort();
        return 0;
    }
    if (ret != 0 || out != expected(util, in_before))
        abort();
    return 0;
}
