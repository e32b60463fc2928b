// Optional entry points of the management library that no other component of
// the host may provide: these weak versions make them resolve and answer
// "not supported".
#include <stdint.h>

#define QSM_NOT_SUPPORTED 0xFFFE

extern "C" {
__attribute__((weak, visibility("default"))) int dms_get_spod_info(uint32_t, uint32_t, uint32_t, void *, void *)
{
    return QSM_NOT_SUPPORTED;
}
__attribute__((weak, visibility("default"))) int dms_get_spod_item(uint32_t, uint32_t, void *)
{
    return QSM_NOT_SUPPORTED;
}
__attribute__((weak, visibility("default"))) int dms_parse_sdid(uint32_t, void *) { return QSM_NOT_SUPPORTED; }
__attribute__((weak, visibility("default"))) int dms_get_spod_ping_info(uint32_t, uint32_t, uint32_t, void *,
                                                                        void *)
{
    return QSM_NOT_SUPPORTED;
}
__attribute__((weak, visibility("default"))) int SerdesQualityInfo(uint32_t, uint32_t, uint32_t, void *, void *)
{
    return QSM_NOT_SUPPORTED;
}
}
