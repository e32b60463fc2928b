/*
 * Gives tests typed access to the device manager module without linking against it. Each wrapper
 * looks its export up by name at the moment of the call, through the macro and the template below,
 * then calls through the pointer it got. The wrappers do not check that pointer, so the module
 * must be loaded before any of them is used and stay loaded meanwhile. The list helpers read a
 * count first and then fetch entry by entry, so they give a steady picture only while nothing is
 * being logged.
 */
#pragma once
// Test side of the device-manager stand-in: its exports reached by name.
// Include after gtest.
#include <string>
#include <vector>

#include <linux/module.h>

#include "cadwenor.h"

namespace cadwenor_test {

template <typename F> F sym(const char *name)
{
    F f = reinterpret_cast<F>(__symbol_get(name));
    if (f != nullptr)
        __symbol_put(name);  // the test holds the module loaded itself
    return f;
}

// The declaration in cadwenor.h serves only for its type inside decltype, so no link-time
// reference to the function arises; the same token, turned into a string, is the name looked up.
#define CADWENOR_SYM(fn) (::cadwenor_test::sym<decltype(&fn)>(#fn))

inline int inject(u32 call, u32 after, u32 count, int err) { return CADWENOR_SYM(cadwenor_inject)(call, after, count, err); }
inline void clear_faults() { CADWENOR_SYM(cadwenor_clear_faults)(); }
inline u32 calls(u32 call) { return CADWENOR_SYM(cadwenor_call_count)(call); }
inline void set_devnum(u32 n) { CADWENOR_SYM(cadwenor_set_devnum)(n); }
inline int feature_call(u32 main_cmd, const char *args, const char *caller, void *in, u32 in_len, void *out,
                        u32 out_len, u32 dev_id = 0)
{
    return CADWENOR_SYM(cadwenor_feature_call)(main_cmd, args, caller, dev_id, in, in_len, out, out_len);
}
// Passes no argument text, so only features registered without a filter can match.
inline int feature_call_sub(u32 main_cmd, u32 sub_cmd, void *in, u32 in_len, void *out, u32 out_len,
                            const char *caller = nullptr, u32 dev_id = 0)
{
    return CADWENOR_SYM(cadwenor_feature_call_sub)(main_cmd, sub_cmd, nullptr, caller, dev_id, in, in_len, out,
                                                   out_len);
}
inline int scan(const char *node, u8 sensor_type, dms_sensor_event_data *d)
{
    return CADWENOR_SYM(cadwenor_sensor_scan)(node, sensor_type, d);
}
inline cadwenor_registered registered()
{
    cadwenor_registered r{};
    CADWENOR_SYM(cadwenor_registered_counts)(&r);
    return r;
}
inline std::vector<cadwenor_lp_send> lp_sends()
{
    std::vector<cadwenor_lp_send> v;
    u32 n = CADWENOR_SYM(cadwenor_lp_send_count)();
    for (u32 i = 0; i < n; i++) {
        cadwenor_lp_send s{};
        // An index that is no longer kept is skipped, not returned as a zeroed entry.
        if (CADWENOR_SYM(cadwenor_lp_send_get)(i, &s) == 0)
            v.push_back(s);
    }
    return v;
}
inline std::vector<cadwenor_sensor_event> sensor_events()
{
    std::vector<cadwenor_sensor_event> v;
    u32 n = CADWENOR_SYM(cadwenor_sensor_event_count)();
    for (u32 i = 0; i < n; i++) {
        cadwenor_sensor_event e{};
        if (CADWENOR_SYM(cadwenor_sensor_event_get)(i, &e) == 0)
            v.push_back(e);
    }
    return v;
}
inline std::string event_text(const dms_sensor_event_entry &e)
{
    // A text that fills all 32 bytes has no terminator, so the length is bounded by the array.
    return std::string(e.event_data, strnlen(e.event_data, sizeof(e.event_data)));
}

}  // namespace cadwenor_test
