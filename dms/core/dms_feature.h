#pragma once
// Feature units: each registers an array of feature records with the
// framework. The generated start and stop of a unit register and
// unregister its rows in array order, stopping at the first failure.
#include <linux/kernel.h>
#include <linux/module.h>

#include <grottel.h>

// Defines init_module_<NAME> and exit_module_<NAME> over the unit's array.
#define DMS_FEATURE_UNIT(NAME, array)                                                        \
    static struct dms_feature_def *NAME##_feature_table;                                  \
    static u32 NAME##_feature_table_size;                                                 \
    int init_module_##NAME(void)                                                          \
    {                                                                                     \
        u32 i;                                                                            \
        int ret;                                                                          \
        NAME##_feature_table = (array);                                                   \
        NAME##_feature_table_size = ARRAY_SIZE(array);                                    \
        for (i = 0; i < NAME##_feature_table_size; i++) {                                 \
            ret = dms_feature_register(&NAME##_feature_table[i]);                         \
            if (ret)                                                                      \
                return ret;                                                               \
        }                                                                                 \
        return 0;                                                                         \
    }                                                                                     \
    int exit_module_##NAME(void)                                                          \
    {                                                                                     \
        u32 i;                                                                            \
        int ret;                                                                          \
        for (i = 0; i < NAME##_feature_table_size; i++) {                                 \
            ret = dms_feature_unregister(&NAME##_feature_table[i]);                       \
            if (ret)                                                                      \
                return ret;                                                               \
        }                                                                                 \
        return 0;                                                                         \
    }

// Exports the stage functions through which the feature loader starts and
// stops a unit: FEATURE_LOADER_STAGE_<stage>_init_<init> and
// FEATURE_LOADER_STAGE_<stage>_uninit_<uninit>.
#define DMS_FEATURE_LOADER_STAGE(stage, init, uninit)                                       \
    int FEATURE_LOADER_STAGE_##stage##_init_##init(void);                                \
    int FEATURE_LOADER_STAGE_##stage##_init_##init(void) { return init(); }              \
    EXPORT_SYMBOL(FEATURE_LOADER_STAGE_##stage##_init_##init);                           \
    void FEATURE_LOADER_STAGE_##stage##_uninit_##uninit(void);                           \
    void FEATURE_LOADER_STAGE_##stage##_uninit_##uninit(void) { uninit(); }              \
    EXPORT_SYMBOL(FEATURE_LOADER_STAGE_##stage##_uninit_##uninit)

// Stages 0 to 9.
#define DMS_FEATURE_LOADER_STAGES 10
#define DMS_FEATURE_PREFIX_LEN 64

// The loader over a module's export table (THIS_MODULE for the module's
// own start and stop).
int dms_feature_loader_init(const struct module *mod);
void dms_feature_loader_uninit(const struct module *mod);
