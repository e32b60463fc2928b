// Fuzzes the H.265 encoder's module-parameter slots (50 reset, 51 set, 52
// get) over any record, device and VF id: every answer is one of the codes
// the slot gives, a set that succeeds is read back as given, and a stored
// record never leaves the ranges the checks allow.
//
// Input: records of 27 bytes: op, device, VF, then the 24-byte parameter
// record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <hw/chipregs.h>

#include <linux/module.h>

#include "lorvest.h"
#include "mtest_media.h"
#include "ulvaris.h"

namespace {

// Function table that load() fills and slot() indexes, so no slot can be called until load() has
// returned true. Nothing is reset between the records of one input: a parameter set by one record
// is still stored when the next asks for it, and that is how a get gets to see the result of
// earlier sets and resets.
void **g_t;

// F is a plain function type, taken with decltype from the slot's declared function. The cast
// checks nothing, so each call has to name the function and the slot number that belong together.
template <typename F>
F *slot(int s)
{
    return reinterpret_cast<F *>(g_t[s]);
}

bool load()
{
    sim_reset();
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_A, 1));
    for (const char *m : {"quintrel", "dulvarn", "hobrane", "norvick", "tenmire", "ulvaris", "mtest_media"})
        if (sim_module_load(m) != 0)
            return false;
    auto reg = (decltype(&mtest_register))__symbol_get("mtest_register");
    if (!reg || reg(0, QM_ID_VEDU, "vpu", 0) != 0)
        return false;
    __symbol_put("mtest_register");
    if (sim_module_load("lorvest") != 0)
        return false;
    auto table_of = (void *(*)(u32))__symbol_get("cmpi_get_module_func_by_id");
    if (!table_of)
        return false;
    // The table is still used after the symbol is put back, so g_t holds only until the next
    // sim_reset().
    g_t = (void **)table_of(QM_ID_H265E);
    __symbol_put("cmpi_get_module_func_by_id");
    return g_t != nullptr;
}

void unload() { sim_reset(); }

bool one_of(u32 r, std::initializer_list<u32> codes)
{
    for (u32 c : codes)
        if (r == c)
            return true;
    return false;
}

// vb_source has a single allowed value, so an all-zero record is out of range.
bool in_range(const h265e_mod_param &p)
{
    return p.one_stream_buf <= 1 && p.viza_buf_mode <= 1 && p.power_save_en <= 2 && p.vb_source == 2 &&
           p.qp_hstgrm_en <= 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load, unload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const u32 I = H265E_ERR_ILLEGAL_PARAM, N = H265E_ERR_NULL_PTR, S = H265E_ERR_NOT_SUPPORT, P = H265E_ERR_NOT_PERM,
              M = H265E_ERR_SEM;
    // Runs at most 32 records per input; a tail shorter than 27 bytes is ignored.
    for (size_t at = 0; at + 27 <= size && at < 27 * 32; at += 27) {
        const uint8_t *a = data + at;
        // Bytes below 250 give devices 0 to 2; 250 to 255 give 0xFFFFFFFA to 0xFFFFFFFF, which are
        // small negative numbers if read as signed.
        u32 dev = a[1] < 250 ? a[1] % 3 : 0xFFFFFFF0u | a[1];
        u32 vf = a[2] % 11;
        h265e_mod_param p;
        memcpy(&p, a + 3, sizeof(p));
        h265e_mod_param out{};
        switch (a[0] % 4) {
        case 0: {
            u32 r = slot<decltype(h265e_set_mod_param)>(H265E_SET_MOD_PARAM)(dev, vf, &p);
            if (!one_of(r, {0, I, S, P, M}))
                abort();
            if (r == 0 && (slot<decltype(h265e_get_mod_param)>(H265E_GET_MOD_PARAM)(dev, vf, &out) != 0 ||
                           memcmp(&out, &p, sizeof(p)) != 0))
                abort();
            break;
        }
        case 1:
            // The null pointer must be reported whatever the device and VF are, so this answer
            // comes ahead of any complaint about the ids.
            if (!one_of(slot<decltype(h265e_set_mod_param)>(H265E_SET_MOD_PARAM)(dev, vf, nullptr), {N}))
                abort();
            break;
        case 2:
            if (!one_of(slot<decltype(h265e_reset_mod_param)>(H265E_RESET_MOD_PARAM)(dev, vf), {0, I, P, M}))
                abort();
            break;
        default: {
            u32 r = slot<decltype(h265e_get_mod_param)>(H265E_GET_MOD_PARAM)(dev, vf, &out);
            // out starts zeroed, so a get that answers 0 without filling the record fails the
            // range check too.
            if (!one_of(r, {0, I}) || (r == 0 && !in_range(out)))
                abort();
            break;
        }
        }
    }
    return 0;
}
