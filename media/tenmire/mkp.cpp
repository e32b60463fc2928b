// The media module registry: registration records in registration order, a
// byte copy of each in an array indexed by module id for lock-free lookups,
// and the set operations the system module drives.
#include <linux/module.h>
#include <linux/string.h>

#include "tenmire_internal.h"

// Keeps the registered modules on a list and runs their callbacks in that order, while lookups by
// id read a copy taken at registration. cmpi_mod_init comes first; modules then register, which
// already initialises them, and the set operations bind, fully init, query, stop and exit them
// together. Changes and walks hold g_mod_mutex across the callbacks, so a callback that registers,
// unregisters or starts a set operation would wait on a mutex its own caller holds. The by-id
// getters take no lock and can be used from callbacks.
static_assert(sizeof(struct cmpi_module_info) == 144, "registration record layout");

static LIST_HEAD(g_mod_list);
static struct cmpi_module_info g_mod_array[QM_MOD_ID_MAX];
static osal_mutex_t g_mod_mutex;

int cmpi_mod_init(void)
{
    INIT_LIST_HEAD(&g_mod_list);
    memset(g_mod_array, 0, sizeof(g_mod_array));
    int ret = osal_mutex_init(&g_mod_mutex);
    if (ret != 0) {
        MKP_LOG(3, "g_mod_mutex init fail");
        return ret;
    }
    return 0;
}

void cmpi_mod_exit(void) { osal_mutex_destroy(&g_mod_mutex); }

// The caller must hold g_mod_mutex, and keep it for as long as it uses the returned record.
static struct cmpi_module_info *find_listed(u32 mod_id)
{
    struct cmpi_module_info *info;
    list_for_each_entry(info, &g_mod_list, list) {
        if (info->mod_id == mod_id)
            return info;
    }
    return NULL;
}

// Links the caller's own record into the list, so it must stay in place until
// cmpi_unregister_module. Success returns whatever pfn_init gave, which may be above zero, so
// callers should test for a negative value.
int cmpi_register_module(struct cmpi_module_info *info)
{
    if (!info || !info->pfn_init || !info->pfn_exit || !info->pfn_get_ver_magic) {
        MKP_LOG(3, "null ptr!");
        return -1;
    }
    if (info->mod_id >= QM_MOD_ID_MAX) {
        MKP_LOG(3, "mod_id = %d, is out of range[0, %d)", (int)info->mod_id, QM_MOD_ID_MAX);
        return -1;
    }
    osal_mutex_lock(&g_mod_mutex);
    if (find_listed(info->mod_id)) {
        MKP_LOG(3, "MOD[%s] already registered!", info->name);
        osal_mutex_unlock(&g_mod_mutex);
        return -1;
    }
    if (info->pfn_get_ver_magic() != QM_VER_MAGIC) {
        MKP_LOG(3, "MOD[%s] version doesn't match!", info->name);
        osal_mutex_unlock(&g_mod_mutex);
        return -1;
    }
    // Runs before the record is linked or copied, so a failed init leaves no trace in the
    // registry. It also means that the module cannot yet find itself by id from inside pfn_init.
    int ret = info->pfn_init(info->init_arg);
    if (ret < 0) {
        MKP_LOG(3, "MOD[%s] pfn_init failed!", info->name);
        osal_mutex_unlock(&g_mod_mutex);
        return -1;
    }
    info->inited = 1;
    info->ref_held = 0;
    list_add_tail(&info->list, &g_mod_list);
    // Has to follow the setting of inited, because cmpi_get_module_name reads that field from the
    // copy. The list links in the copy are not for walking.
    memcpy(&g_mod_array[info->mod_id], info, sizeof(*info));
    osal_mutex_unlock(&g_mod_mutex);
    MKP_LOG(6, "load %s end", info->name);
    return ret;
}
EXPORT_SYMBOL(cmpi_register_module);

void cmpi_unregister_module(u32 mod_id)
{
    if (mod_id >= QM_MOD_ID_MAX) {
        MKP_LOG(3, "mod_id = %d, is out of range[0, %d)", (int)mod_id, QM_MOD_ID_MAX);
        return;
    }
    osal_mutex_lock(&g_mod_mutex);
    struct cmpi_module_info *info = find_listed(mod_id);
    if (!info) {
        osal_mutex_unlock(&g_mod_mutex);
        MKP_LOG(4, "MOD[%d] already unregister!", (int)mod_id);
        return;
    }
    // A module that cmpi_exit_modules has already shut down has inited at 0, so its pfn_exit is
    // not run twice. Clearing the slot afterwards makes the by-id getters see no functions and no
    // name.
    if (info->inited)
        info->pfn_exit();
    list_del(&info->list);  // poisons the links
    memset(&g_mod_array[mod_id], 0, sizeof(g_mod_array[mod_id]));
    MKP_LOG(6, "MOD[%s] unregister OK!", info->name);
    osal_mutex_unlock(&g_mod_mutex);
}
EXPORT_SYMBOL(cmpi_unregister_module);

struct cmpi_module_info *cmpi_get_module_by_id(u32 mod_id)
{
    if (mod_id >= QM_MOD_ID_MAX) {
        MKP_LOG(3, "mod_id = %d, is out of range[0, %d)", (int)mod_id, QM_MOD_ID_MAX);
        return NULL;
    }
    // An id in range yields a non-null pointer even when nothing is registered; the slot is then
    // all zeroes, so callers must check the fields they need. Writes through the pointer reach the
    // copy, not the listed record.
    return &g_mod_array[mod_id];
}
EXPORT_SYMBOL(cmpi_get_module_by_id);

void *cmpi_get_module_func_by_id(u32 mod_id)
{
    if (mod_id >= QM_MOD_ID_MAX) {
        MKP_LOG(3, "mod_id = %d, is out of range[0, %d)", (int)mod_id, QM_MOD_ID_MAX);
        return NULL;
    }
    return g_mod_array[mod_id].export_funcs;
}
EXPORT_SYMBOL(cmpi_get_module_func_by_id);

const char *cmpi_get_module_name(u32 mod_id)
{
    if (mod_id >= QM_MOD_ID_MAX) {
        MKP_LOG(3, "mod_id = %d, is out of range[0, %d)", (int)mod_id, QM_MOD_ID_MAX);
        return NULL;
    }
    // The name points into the slot itself, so its content is gone once the module unregisters.
    return g_mod_array[mod_id].inited == 1 ? g_mod_array[mod_id].name : NULL;
}
EXPORT_SYMBOL(cmpi_get_module_name);

// Registration has already run pfn_init, so here it runs again only for modules that
// cmpi_exit_modules shut down. pfn_bind runs on every call, ahead of that init. A failure stops
// the walk and leaves earlier modules up with their references held; cmpi_exit_modules cleans up
// that state.
int cmpi_init_modules(void)
{
    struct cmpi_module_info *info;
    osal_mutex_lock(&g_mod_mutex);
    list_for_each_entry(info, &g_mod_list, list) {
        // One reference per record while the set holds it: a second first
        // open after a partial failure must not take another.
        if (info->pfn_module_ref_ctrl && info->ref_held == 0) {
            info->pfn_module_ref_ctrl(0);
            info->ref_held = 1;
        }
        if (info->pfn_bind)
            info->pfn_bind();
        if (info->inited)
            continue;
        if (!info->pfn_init || info->pfn_init(info->init_arg) < 0) {
            MKP_LOG(3, "MOD[%s] pfn_init check failed!", info->name);
            osal_mutex_unlock(&g_mod_mutex);
            return -1;
        }
        info->inited = 1;
    }
    osal_mutex_unlock(&g_mod_mutex);
    return 0;
}
EXPORT_SYMBOL(cmpi_init_modules);

int cmpi_full_init_modules(void)
{
    struct cmpi_module_info *info;
    osal_mutex_lock(&g_mod_mutex);
    list_for_each_entry(info, &g_mod_list, list) {
        if (!info->pfn_full_init)
            continue;
        // A module that wants a full init but is not initialised ends the walk with -1, while a
        // pfn_full_init that fails is just logged and the result stays 0.
        if (!info->inited) {
            osal_mutex_unlock(&g_mod_mutex);
            return -1;
        }
        if (info->pfn_full_init(info->init_arg) < 0)
            MKP_LOG(3, "MOD[%s] pfn_full_init exec failed!", info->name);
    }
    osal_mutex_unlock(&g_mod_mutex);
    return 0;
}
EXPORT_SYMBOL(cmpi_full_init_modules);

void cmpi_stop_modules(void)
{
    struct cmpi_module_info *info;
    osal_mutex_lock(&g_mod_mutex);
    list_for_each_entry(info, &g_mod_list, list) {
        if (info->pfn_notify)
            info->pfn_notify(QM_MOD_EVENT_STOP);
    }
    osal_mutex_unlock(&g_mod_mutex);
}
EXPORT_SYMBOL(cmpi_stop_modules);

int cmpi_query_modules(void)
{
    struct cmpi_module_info *info;
    osal_mutex_lock(&g_mod_mutex);
    list_for_each_entry(info, &g_mod_list, list) {
        if (!info->pfn_query_state)
            continue;
        // Starts as busy, so a callback that leaves state untouched blocks the caller instead of
        // passing as idle. The first busy module ends the query.
        int state = QM_MOD_STATE_BUSY;
        info->pfn_query_state(&state);
        if (state != QM_MOD_STATE_NOT_BUSY && state != QM_MOD_STATE_IDLE) {
            QM_LOG_NOTAG(6, QM_ID_CMPI, "MOD [%s] is busy!", info->name);
            osal_mutex_unlock(&g_mod_mutex);
            return -1;
        }
    }
    osal_mutex_unlock(&g_mod_mutex);
    return 0;
}
EXPORT_SYMBOL(cmpi_query_modules);

// Shuts modules down but keeps their records listed, so cmpi_init_modules can bring them back. The
// module reference is dropped after pfn_exit, since the code being called must not be unloaded
// while it runs.
void cmpi_exit_modules(void)
{
    struct cmpi_module_info *info;
    osal_mutex_lock(&g_mod_mutex);
    list_for_each_entry(info, &g_mod_list, list) {
        if (info->inited) {
            info->pfn_exit();
            info->inited = 0;
            MKP_LOG(7, "MOD[%s] exit OK!", info->name);
        } else {
            QM_LOG_NOTAG(3, QM_ID_CMPI, "MOD[%s] already exited!", info->name);
        }
        // A reference taken for a record whose init failed is dropped too,
        // or that module could never be unloaded.
        if (info->ref_held == 1 && info->pfn_module_ref_ctrl) {
            info->pfn_module_ref_ctrl(1);
            info->ref_held = 0;
        }
    }
    osal_mutex_unlock(&g_mod_mutex);
}
EXPORT_SYMBOL(cmpi_exit_modules);
