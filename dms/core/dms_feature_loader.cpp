// The feature loader: finds the stage functions of feature units by name
// in the module's own table of ordinary exports (sorted by name) and runs
// them stage by stage; a failing stage init stops the stage's started
// units and all earlier stages.
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/string.h>

#include <helvast.h>

#include "../cadwenor/gornesh/torvelk3/devdrv_log.h"
#include "dms_feature.h"
#include "dms_init.h"

typedef int (*dms_stage_init_fn)(void);
typedef void (*dms_stage_uninit_fn)(void);

static bool dms_feature_prefix(char *buf, const char *fmt, int stage)
{
    return snprintf_s(buf, DMS_FEATURE_PREFIX_LEN, DMS_FEATURE_PREFIX_LEN - 1, fmt, stage) > 0;
}

static bool dms_feature_match(const char *name, const char *prefix) { return strncmp(name, prefix, strlen(prefix)) == 0; }

// Runs every stage uninit function of `stage`, in table order.
static void dms_feature_stage_uninit(const struct module *mod, int stage)
{
    char prefix[DMS_FEATURE_PREFIX_LEN];
    unsigned int i;

    if (!dms_feature_prefix(prefix, "FEATURE_LOADER_STAGE_%d_uninit_", stage))
        return;
    for (i = 0; i < mod->num_syms; i++)
        if (dms_feature_match(mod->syms[i].name, prefix))
            ((dms_stage_uninit_fn)mod->syms[i].value)();
}

// The stage uninit function of the unit whose init function is syms[i]:
// the same unit name after the uninit prefix.
static void dms_feature_unit_uninit(const struct module *mod, const char *init_name, const char *init_prefix,
                                    const char *uninit_prefix)
{
    const char *unit = init_name + strlen(init_prefix);
    size_t unit_len = strlen(unit);
    size_t ulen = strlen(uninit_prefix);
    unsigned int j;

    // A unit "<x>_init" stops through "<x>_uninit".
    if (unit_len < 5 || strcmp(unit + unit_len - 5, "_init") != 0)
        return;
    for (j = 0; j < mod->num_syms; j++) {
        const char *name = mod->syms[j].name;
        if (!dms_feature_match(name, uninit_prefix))
            continue;
        name += ulen;
        if (strncmp(name, unit, unit_len - 5) == 0 && strcmp(name + unit_len - 5, "_uninit") == 0) {
            ((dms_stage_uninit_fn)mod->syms[j].value)();
            return;
        }
    }
}

int dms_feature_loader_init(const struct module *mod)
{
    char init_prefix[DMS_FEATURE_PREFIX_LEN];
    char uninit_prefix[DMS_FEATURE_PREFIX_LEN];
    unsigned int i;
    unsigned int k;
    int stage;
    int ret;

    for (stage = 0; stage < DMS_FEATURE_LOADER_STAGES; stage++) {
        if (!dms_feature_prefix(init_prefix, "FEATURE_LOADER_STAGE_%d_init_", stage) ||
            !dms_feature_prefix(uninit_prefix, "FEATURE_LOADER_STAGE_%d_uninit_", stage))
            return -EINVAL;
        for (i = 0; i < mod->num_syms; i++) {
            if (!dms_feature_match(mod->syms[i].name, init_prefix))
                continue;
            ret = ((dms_stage_init_fn)mod->syms[i].value)();
            if (ret == 0)
                continue;
            dms_err("Feature stage init failed. (stage=%d; func=%s; ret=%d)\n", stage, mod->syms[i].name, ret);
            // The units of this stage that started, in table order.
            for (k = 0; k < i; k++)
                if (dms_feature_match(mod->syms[k].name, init_prefix))
                    dms_feature_unit_uninit(mod, mod->syms[k].name, init_prefix, uninit_prefix);
            while (--stage >= 0)
                dms_feature_stage_uninit(mod, stage);
            return ret;
        }
    }
    return 0;
}

void dms_feature_loader_uninit(const struct module *mod)
{
    int stage;

    for (stage = DMS_FEATURE_LOADER_STAGES - 1; stage >= 0; stage--)
        dms_feature_stage_uninit(mod, stage);
}

int module_feature_auto_init(void) { return dms_feature_loader_init(THIS_MODULE); }

void module_feature_auto_uninit(void) { dms_feature_loader_uninit(THIS_MODULE); }
