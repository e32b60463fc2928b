// The engine index of the media common services' per-engine callback
// tables (performance, status, black-box dumps, fault handlers). One
// definition for every header that uses it, so that they can be included
// together; both spellings name the same values.
#ifndef MEDIA_KASPIND_KASPIND_ENGINE_H
#define MEDIA_KASPIND_KASPIND_ENGINE_H

enum dvpp_engine_idx {
    DVPP_ENGINE_JPEGD = 0,
    DVPP_ENGINE_JPEGE = 1,
    DVPP_ENGINE_VPC = 2,
    DVPP_ENGINE_VDEC = 3,
    DVPP_ENGINE_VENC = 4,
    DVPP_ENGINE_NUM = 5,

    DVPP_JPEGD = DVPP_ENGINE_JPEGD,
    DVPP_JPEGE = DVPP_ENGINE_JPEGE,
    DVPP_VPC = DVPP_ENGINE_VPC,
    DVPP_VDEC = DVPP_ENGINE_VDEC,
    DVPP_VENC = DVPP_ENGINE_VENC,
    DVPP_ENGINE_MAX = DVPP_ENGINE_NUM,
};

#endif
