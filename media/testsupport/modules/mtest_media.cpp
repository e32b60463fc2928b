// A test module playing media modules over the registry of the media base
// module: each record's callbacks append "op:name" to one call log.
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/string.h>

#include "mtest_media.h"
#include "osal.h"
#include "tenmire.h"

// Keeps a fixed set of module records whose callbacks log each call and answer according to
// per-slot behaviour bits. mtest_register fills a record from the slot's callback table and hands
// it to the registry; from then on the callbacks read the slot's current behaviour at each call,
// so a test can change the answers while the record stays registered. One log, guarded by its own
// mutex, collects the calls of all slots in order. A separate fixed record, id 68, offers SMMU
// domains through its export table.
static struct cmpi_module_info g_rec[MTEST_SLOTS];
static u32 g_behaviour[MTEST_SLOTS];
static u32 g_busy_queries[MTEST_SLOTS];
static bool g_registered[MTEST_SLOTS];
static char g_log[8192];
static size_t g_log_len;
static DEFINE_MUTEX(g_log_lock);

// Appends one word, with a blank before it unless the log is empty: "init:a" then "bind:a" gives
// "init:a bind:a".
static void log_call(const char *op, u32 slot)
{
    mutex_lock(&g_log_lock);
    int n = snprintf(g_log + g_log_len, sizeof(g_log) - g_log_len, "%s%s:%s", g_log_len ? " " : "", op,
                     g_rec[slot].name);
    // The length grows only if the whole word fitted. When it did not, g_log_len stays put and the
    // next call writes over the cut text.
    if (n > 0 && g_log_len + (size_t)n < sizeof(g_log))
        g_log_len += (size_t)n;
    mutex_unlock(&g_log_lock);
}

// The callbacks receive no slot argument, so each slot gets its own set of functions with the
// index S fixed at compile time.
template <u32 S>
struct slot_fns {
    static int init(void *arg)
    {
        (void)arg;
        log_call("init", S);
        return (g_behaviour[S] & MTEST_INIT_FAILS) ? -1 : 0;
    }
    static void exit() { log_call("exit", S); }
    static void bind() { log_call("bind", S); }
    static void query(int *state)
    {
        log_call("query", S);
        // The countdown comes before the behaviour bits: with 2 set, two queries answer 34 and the
        // third follows the bits, where MTEST_BUSY wins over MTEST_STATE_51.
        u32 left = __atomic_load_n(&g_busy_queries[S], __ATOMIC_RELAXED);
        if (left) {
            __atomic_store_n(&g_busy_queries[S], left - 1, __ATOMIC_RELAXED);
            *state = 34;
        } else if (g_behaviour[S] & MTEST_BUSY)
            *state = 34;
        else if (g_behaviour[S] & MTEST_STATE_51)
            *state = 51;
        else
            *state = 17;
    }
    static void notify(int event)
    {
        log_call(event == 17 ? "stop" : "notify", S);
    }
    static int magic() { return (g_behaviour[S] & MTEST_BAD_MAGIC) ? 20190130 : 0x013413B3; }
    static void ref(int op)
    {
        // Operation 0 takes a reference on this module and any other value drops one; a drop at
        // count zero is logged but skipped, so the count cannot underflow.
        log_call(op == 0 ? "ref_get" : "ref_put", S);
        if (op == 0)
            __module_get(THIS_MODULE);
        else if (module_refcount(THIS_MODULE) > 0)
            module_put(THIS_MODULE);
    }
    static int full_init(void *arg)
    {
        (void)arg;
        log_call("full_init", S);
        return (g_behaviour[S] & MTEST_FULL_INIT_FAILS) ? -1 : 0;
    }
};

// The members' order must match the initialiser in SLOT, which fills them by position.
struct slot_table {
    int (*init)(void *);
    void (*exit)();
    void (*bind)();
    void (*query)(int *);
    void (*notify)(int);
    int (*magic)();
    void (*ref)(int);
    int (*full_init)(void *);
};
#define SLOT(S)                                                                                                  \
    {slot_fns<S>::init, slot_fns<S>::exit, slot_fns<S>::bind, slot_fns<S>::query, slot_fns<S>::notify,           \
     slot_fns<S>::magic, slot_fns<S>::ref, slot_fns<S>::full_init}
// Needs one entry per slot: if MTEST_SLOTS grew alone, the added entries would hold null
// callbacks.
static const slot_table g_fns[MTEST_SLOTS] = {SLOT(0), SLOT(1), SLOT(2), SLOT(3),
                                              SLOT(4), SLOT(5), SLOT(6), SLOT(7)};

// Gives each record a non-null export table of its own whose four entries are null.
static void *g_slot_exports[MTEST_SLOTS][4];

// The bits that add or remove a callback (MTEST_NO_QUERY, MTEST_NO_NOTIFY, MTEST_NO_REF,
// MTEST_FULL_INIT) count only here, at registration. Changing them later through
// mtest_set_behaviour has no effect on the record.
static void fill_record(u32 slot)
{
    struct cmpi_module_info *r = &g_rec[slot];
    u32 b = g_behaviour[slot];
    const slot_table &f = g_fns[slot];
    r->pfn_init = f.init;
    r->pfn_exit = f.exit;
    r->pfn_bind = f.bind;
    r->pfn_query_state = (b & MTEST_NO_QUERY) ? NULL : f.query;
    r->pfn_notify = (b & MTEST_NO_NOTIFY) ? NULL : f.notify;
    r->pfn_get_ver_magic = f.magic;
    r->pfn_module_ref_ctrl = (b & MTEST_NO_REF) ? NULL : f.ref;
    r->pfn_full_init = (b & MTEST_FULL_INIT) ? f.full_init : NULL;
    r->export_funcs = g_slot_exports[slot];
}

int mtest_register(u32 slot, u32 mod_id, const char *name, u32 behaviour)
{
    // A registered slot is refused, because the memset below would wipe a record the registry is
    // using.
    if (slot >= MTEST_SLOTS || g_registered[slot])
        return -EINVAL;
    memset(&g_rec[slot], 0, sizeof(g_rec[slot]));
    strscpy(g_rec[slot].name, name, sizeof(g_rec[slot].name));
    g_rec[slot].mod_id = mod_id;
    // Behaviour and callbacks are in place before the record is handed over, so a callback run
    // during registration already answers as asked.
    g_behaviour[slot] = behaviour;
    fill_record(slot);
    int ret = cmpi_register_module(&g_rec[slot]);
    // Any result of zero or more counts as registered; after a negative one the slot can be used
    // again at once.
    if (ret >= 0)
        g_registered[slot] = true;
    return ret;
}
EXPORT_SYMBOL(mtest_register);

void mtest_set_behaviour(u32 slot, u32 behaviour)
{
    if (slot < MTEST_SLOTS)
        g_behaviour[slot] = behaviour;
}
EXPORT_SYMBOL(mtest_set_behaviour);

void mtest_set_busy_queries(u32 slot, u32 queries)
{
    if (slot < MTEST_SLOTS)
        __atomic_store_n(&g_busy_queries[slot], queries, __ATOMIC_RELAXED);
}
EXPORT_SYMBOL(mtest_set_busy_queries);

void mtest_unregister(u32 slot)
{
    if (slot >= MTEST_SLOTS || !g_registered[slot])
        return;
    cmpi_unregister_module(g_rec[slot].mod_id);
    g_registered[slot] = false;
}
EXPORT_SYMBOL(mtest_unregister);

struct cmpi_module_info *mtest_record(u32 slot) { return slot < MTEST_SLOTS ? &g_rec[slot] : NULL; }
EXPORT_SYMBOL(mtest_record);

// Returns the live buffer and not a copy, so the text changes with later calls and with
// mtest_log_clear.
const char *mtest_log(void) { return g_log; }
EXPORT_SYMBOL(mtest_log);

void mtest_log_clear(void)
{
    mutex_lock(&g_log_lock);
    g_log[0] = '\0';
    g_log_len = 0;
    mutex_unlock(&g_log_lock);
}
EXPORT_SYMBOL(mtest_log_clear);

// ---------------------------------------------------------------- module id 68
static int g_smmus;
// -1 hides nothing. With 2 SMMUs and index 1 hidden, the count still answers 2, index 0 gives its
// domain and index 1 gives null.
static int g_hide_domain = -1;
static bool g_comm_registered;
static int comm_get_smmu_num(void) { return g_smmus; }
static void *comm_get_smmu_domain(u32 index)
{
    if ((int)index == g_hide_domain)
        return NULL;
    return osal_svm_get_dvpp_smmu_domain(index);
}
// Callers find these functions by position, so the three leading nulls are what put them at
// entries 3 and 4.
static void *g_comm_exports[8] = {NULL, NULL, NULL, (void *)comm_get_smmu_num, (void *)comm_get_smmu_domain};
static int comm_init(void *) { return 0; }
static void comm_exit(void) {}
static int comm_magic(void) { return 0x013413B3; }
static struct cmpi_module_info g_comm = {
    .name = "dvpp_comm",
    .mod_id = 68,
    .pfn_init = comm_init,
    .pfn_exit = comm_exit,
    .pfn_get_ver_magic = comm_magic,
    .export_funcs = g_comm_exports,
};

int mtest_register_comm(int smmus, int hide_domain)
{
    // Both values are set before registering, so the exports answer correctly from the first
    // lookup.
    g_smmus = smmus;
    g_hide_domain = hide_domain;
    int ret = cmpi_register_module(&g_comm);
    if (ret >= 0)
        g_comm_registered = true;
    return ret;
}
EXPORT_SYMBOL(mtest_register_comm);

void mtest_unregister_comm(void)
{
    if (g_comm_registered)
        cmpi_unregister_module(68);
    g_comm_registered = false;
}
EXPORT_SYMBOL(mtest_unregister_comm);

static int __init mtest_init(void) { return 0; }
static void __exit mtest_exit(void)
{
    // The records and callbacks live in this module's memory, so they must leave the registry
    // before it unloads; slots that were not registered are passed over.
    for (u32 s = 0; s < MTEST_SLOTS; s++)
        mtest_unregister(s);
    mtest_unregister_comm();
}
module_init(mtest_init);
module_exit(mtest_exit);
MODULE_LICENSE("GPL");
