// The module loader: shared objects with a generated descriptor, module
// parameters, exported symbols and reference counts.
#include <algorithm>
#include <cstring>

#include "internal.h"
#include <linux/cred.h>

#include <linux/kallsyms.h>
#include <linux/kobject.h>
#include <linux/module.h>
#include <linux/notifier.h>
#include <linux/slab.h>
#include <linux/sysfs.h>
#include <linux/torvel_modinfo.h>
#include <sim/kernel.h>

#include <dlfcn.h>
#include <elf.h>
#include <sys/stat.h>

struct mod_params_dir;
struct sim_module {
    std::string name;
    struct kobject *sys_kobj = nullptr;      // /sys/module/<name>
    mod_params_dir *params_dir = nullptr;    // /sys/module/<name>/parameters
    void *handle = nullptr;
    const torvel_module_desc *desc = nullptr;
    struct module *mod = nullptr;
    std::atomic<int> refcnt{0};
    std::vector<sim_module *> deps;
    int used_by = 0;
    // What struct module's export table points at while loaded.
    std::vector<kernel_symbol> syms, gpl_syms;
};

namespace {
// g_load_lock serialises loads and unloads for their whole length;
// g_mod_lock guards the module list and reference counts and is never held
// across a module's init or exit, so threads those functions wait for can
// still take and drop symbol references (as the kernel's own loader allows).
std::recursive_mutex g_load_lock;
std::recursive_mutex g_mod_lock;
std::vector<sim_module *> g_modules;  // load order
std::map<std::string, const void *> &kernel_syms()
{
    static auto *m = new std::map<std::string, const void *>();  // never destroyed
    return *m;
}
std::string g_cmdline;

// Functions the kernel itself exports that modules bind by name.
const void *kernel_export(const char *name)
{
    if (strcmp(name, "get_task_cred") == 0)
        return (const void *)&get_task_cred;
    return nullptr;
}

// The module's exports as the kernel keeps them in struct module: the
// ordinary and the GPL-only ones in two tables, each sorted by name.
void fill_export_table(sim_module *m)
{
    for (const kernel_symbol *ks = m->desc->ksym_start; ks && ks < m->desc->ksym_stop; ks++)
        (ks->gpl_only ? m->gpl_syms : m->syms).push_back(*ks);
    auto by_name = [](const kernel_symbol &a, const kernel_symbol &b) { return strcmp(a.name, b.name) < 0; };
    std::sort(m->syms.begin(), m->syms.end(), by_name);
    std::sort(m->gpl_syms.begin(), m->gpl_syms.end(), by_name);
    m->mod->syms = m->syms.empty() ? nullptr : m->syms.data();
    m->mod->num_syms = (unsigned int)m->syms.size();
    m->mod->gpl_syms = m->gpl_syms.empty() ? nullptr : m->gpl_syms.data();
    m->mod->num_gpl_syms = (unsigned int)m->gpl_syms.size();
}

void clear_export_table(sim_module *m)
{
    m->mod->syms = m->mod->gpl_syms = nullptr;
    m->mod->num_syms = m->mod->num_gpl_syms = 0;
}

sim_module *find_module(const std::string &name)
{
    for (auto *m : g_modules)
        if (m->name == name)
            return m;
    return nullptr;
}

void unlist(sim_module *m)
{
    for (size_t i = 0; i < g_modules.size(); i++)
        if (g_modules[i] == m) {
            g_modules.erase(g_modules.begin() + (long)i);
            return;
        }
}

const struct kernel_symbol *find_symbol(const char *name, sim_module **owner)
{
    for (auto *m : g_modules) {
        if (m->mod->state == MODULE_STATE_GOING)
            continue;
        for (const kernel_symbol *s = m->desc->ksym_start; s && s < m->desc->ksym_stop; s++)
            if (strcmp(s->name, name) == 0) {
                if (owner)
                    *owner = m;
                return s;
            }
    }
    return nullptr;
}

// The names a shared object leaves undefined (its dynamic symbol table's
// entries without a section): what it binds from the kernel and from other
// modules at load. Empty when the file is not a 64-bit ELF object.
std::vector<std::string> undefined_symbols(const std::string &path)
{
    std::vector<std::string> out;
    std::ifstream f(path, std::ios::binary);
    std::string img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (img.size() < sizeof(Elf64_Ehdr) || memcmp(img.data(), ELFMAG, SELFMAG) != 0 ||
        img[EI_CLASS] != ELFCLASS64)
        return out;
    const auto *eh = (const Elf64_Ehdr *)img.data();
    if (eh->e_shentsize != sizeof(Elf64_Shdr) || eh->e_shoff > img.size() ||
        (img.size() - eh->e_shoff) / sizeof(Elf64_Shdr) < eh->e_shnum)
        return out;
    const auto *sh = (const Elf64_Shdr *)(img.data() + eh->e_shoff);
    for (unsigned i = 0; i < eh->e_shnum; i++) {
        if (sh[i].sh_type != SHT_DYNSYM || sh[i].sh_link >= eh->e_shnum)
            continue;
        const Elf64_Shdr &str = sh[sh[i].sh_link];
        if (sh[i].sh_offset > img.size() || sh[i].sh_size > img.size() - sh[i].sh_offset ||
            str.sh_offset > img.size() || str.sh_size > img.size() - str.sh_offset)
            return out;
        const auto *syms = (const Elf64_Sym *)(img.data() + sh[i].sh_offset);
        size_t n = sh[i].sh_size / sizeof(Elf64_Sym);
        const char *names = img.data() + str.sh_offset;
        for (size_t k = 1; k < n; k++)
            if (syms[k].st_shndx == SHN_UNDEF && syms[k].st_name < str.sh_size &&
                memchr(names + syms[k].st_name, 0, str.sh_size - syms[k].st_name))
                out.emplace_back(names + syms[k].st_name);
    }
    return out;
}

// The loaded module exporting the object at `addr`, or null.
sim_module *exporter_of(const void *addr)
{
    for (auto *m : g_modules)
        for (const kernel_symbol *s = m->desc->ksym_start; s && s < m->desc->ksym_stop; s++)
            if (s->value == addr)
                return m;
    return nullptr;
}

BLOCKING_NOTIFIER_HEAD(g_module_chain);

void notify_state(struct module *mod, enum module_state state)
{
    blocking_notifier_call_chain(&g_module_chain, (unsigned long)state, mod);
}

// Splits "a=1 b=\"x y\" c" into name/value pairs.
std::vector<std::pair<std::string, std::string>> split_params(const char *params)
{
    std::vector<std::pair<std::string, std::string>> out;
    const char *p = params ? params : "";
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\n')
            p++;
        if (!*p)
            break;
        std::string name, value;
        bool has_value = false;
        while (*p && *p != '=' && *p != ' ' && *p != '\t' && *p != '\n')
            name += *p++;
        if (*p == '=') {
            has_value = true;
            p++;
            bool quoted = *p == '"';
            if (quoted)
                p++;
            while (*p && (quoted ? *p != '"' : (*p != ' ' && *p != '\t' && *p != '\n')))
                value += *p++;
            if (quoted && *p == '"')
                p++;
        }
        out.push_back({name, has_value ? value : std::string("\x01")});
    }
    return out;
}

int apply_params(sim_module *m, const char *params)
{
    for (auto &[name, value] : split_params(params)) {
        const kernel_param *found = nullptr;
        for (const kernel_param *kp = m->desc->param_start; kp && kp < m->desc->param_stop; kp++)
            if (name == kp->name)
                found = kp;
        if (!found) {
            printk(KERN_WARNING "%s: unknown parameter '%s' ignored\n", m->name.c_str(), name.c_str());
            continue;
        }
        const char *v = value == "\x01" ? nullptr : value.c_str();
        int rc = found->ops->set(v, found);
        if (rc) {
            printk(KERN_ERR "%s: '%s' invalid for parameter '%s'\n", m->name.c_str(), v ? v : "", name.c_str());
            return rc;
        }
    }
    return 0;
}
}  // namespace

std::string simk::module_dir()
{
    const char *env = getenv("TORVEL_MODULE_PATH");
    if (env && *env)
        return env;
#ifdef TORVEL_DEFAULT_MODULE_DIR
    return TORVEL_DEFAULT_MODULE_DIR;
#else
    return ".";
#endif
}

// ---------------------------------------------------------------- sysfs
// /sys/module/<name>/parameters/<param>: one file per parameter whose perm
// is not 0, with that mode. Reading gives the parameter's get form; writing
// calls its set under the module's parameter lock. The directory may outlive
// the module while a file is open: the files then answer -ENODEV.
struct param_attr {
    struct attribute attr;
    const struct kernel_param *kp;
};
struct mod_params_dir {
    struct kobject kobj;
    std::mutex lock;
    bool live = true;
    std::vector<param_attr> attrs;
};

namespace {
struct kobject *g_module_kobj = nullptr;  // /sys/module

mod_params_dir *params_of(struct kobject *kobj) { return container_of(kobj, mod_params_dir, kobj); }
ssize_t param_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    mod_params_dir *d = params_of(kobj);
    auto *pa = container_of(attr, param_attr, attr);
    std::lock_guard<std::mutex> g(d->lock);
    if (!d->live)
        return -ENODEV;
    if (!pa->kp->ops->get)
        return -EPERM;
    return pa->kp->ops->get(buf, pa->kp);
}
ssize_t param_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    mod_params_dir *d = params_of(kobj);
    auto *pa = container_of(attr, param_attr, attr);
    std::lock_guard<std::mutex> g(d->lock);
    if (!d->live)
        return -ENODEV;
    if (!pa->kp->ops->set)
        return -EPERM;
    int err = pa->kp->ops->set(buf, pa->kp);
    return err ? err : (ssize_t)count;
}
const struct sysfs_ops s_param_sysfs_ops = {param_show, param_store};
void params_release(struct kobject *kobj)
{
    kfree(kobj->name);
    delete params_of(kobj);
}
const struct kobj_type s_params_ktype = {params_release, &s_param_sysfs_ops, nullptr};

void module_sysfs_remove(sim_module *m)
{
    if (m->params_dir) {
        {
            std::lock_guard<std::mutex> g(m->params_dir->lock);
            m->params_dir->live = false;
        }
        kobject_del(&m->params_dir->kobj);
        kobject_put(&m->params_dir->kobj);
        m->params_dir = nullptr;
    }
    if (m->sys_kobj) {
        kobject_del(m->sys_kobj);
        kobject_put(m->sys_kobj);
        m->sys_kobj = nullptr;
    }
}

int module_sysfs_add(sim_module *m)
{
    simk::injection_pause no_faults;
    if (!g_module_kobj) {
        g_module_kobj = kobject_create_and_add("module", nullptr);
        if (!g_module_kobj)
            return -ENOMEM;
    }
    m->sys_kobj = kobject_create_and_add(m->name.c_str(), g_module_kobj);
    if (!m->sys_kobj)
        return -ENOMEM;
    size_t visible = 0;
    for (const kernel_param *kp = m->desc->param_start; kp && kp < m->desc->param_stop; kp++)
        if (kp->perm)
            visible++;
    if (!visible)
        return 0;
    auto *d = new mod_params_dir();
    memset(&d->kobj, 0, sizeof(d->kobj));
    d->attrs.reserve(visible);
    int rc = kobject_init_and_add(&d->kobj, &s_params_ktype, m->sys_kobj, "parameters");
    if (rc) {
        kobject_put(&d->kobj);
        module_sysfs_remove(m);
        return rc;
    }
    m->params_dir = d;
    for (const kernel_param *kp = m->desc->param_start; kp && kp < m->desc->param_stop; kp++) {
        if (!kp->perm)
            continue;
        d->attrs.push_back({{kp->name, (umode_t)kp->perm}, kp});
        rc = sysfs_create_file(&d->kobj, &d->attrs.back().attr);
        if (rc) {
            module_sysfs_remove(m);
            return rc;
        }
    }
    return 0;
}
}  // namespace

int sim_module_load(const char *name, const char *params)
{
    std::lock_guard<std::recursive_mutex> lg(g_load_lock);
    std::unique_lock<std::recursive_mutex> g(g_mod_lock);
    if (!name || !*name || strchr(name, '/'))
        return -EINVAL;
    if (find_module(name))
        return -EEXIST;
    std::string path = simk::module_dir() + "/" + name + ".so";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        printk(KERN_ERR "%s: module file not found\n", name);
        return -ENOENT;
    }
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!h) {
        const char *e = dlerror();
        printk(KERN_WARNING "%s: Unknown symbol (%s)\n", name, e ? e : "");
        return -ENOENT;
    }
    std::string sym = std::string("__torvel_module_desc_") + name;
    auto getdesc = (const torvel_module_desc *(*)(void))dlsym(h, sym.c_str());
    if (!getdesc) {
        dlclose(h);
        printk(KERN_ERR "%s: not a kernel module\n", name);
        return -ENOEXEC;
    }
    auto *m = new sim_module();
    m->name = name;
    m->handle = h;
    m->desc = getdesc();
    m->mod = m->desc->self;
    std::string deps = m->desc->depends ? m->desc->depends : "";
    size_t pos = 0;
    while (pos < deps.size()) {
        size_t comma = deps.find(',', pos);
        std::string d = deps.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? deps.size() : comma + 1;
        if (d.empty())
            continue;
        sim_module *dm = find_module(d);
        if (!dm || dm->mod->state != MODULE_STATE_LIVE) {
            printk(KERN_WARNING "%s: Unknown symbol: needs module %s\n", name, d.c_str());
            dlclose(h);
            delete m;
            return -ENOENT;
        }
        m->deps.push_back(dm);
    }
    // Every export the module bound at load makes it depend on the module
    // that exports it, declared or not, so the provider cannot go first.
    // Names the kernel keeps to itself refuse the load, as insmod does.
    for (const std::string &u : undefined_symbols(path)) {
        void *addr = dlsym(RTLD_DEFAULT, u.c_str());
        if (!addr)
            continue;
        if (addr == (void *)&kallsyms_lookup_name) {
            printk(KERN_WARNING "%s: Unknown symbol kallsyms_lookup_name (err -2)\n", name);
            dlclose(h);
            delete m;
            return -ENOENT;
        }
        sim_module *dm = exporter_of(addr);
        if (!dm)
            continue;
        bool known = false;
        for (auto *d : m->deps)
            known = known || d == dm;
        if (!known)
            m->deps.push_back(dm);
    }
    // As insmod does, a module that exports a name another loaded module
    // exports is refused: the two cannot both be bound by name.
    for (const kernel_symbol *ks = m->desc->ksym_start; ks && ks < m->desc->ksym_stop; ks++) {
        sim_module *owner = nullptr;
        if (find_symbol(ks->name, &owner)) {
            printk(KERN_ERR "%s: exports duplicate symbol %s (owned by %s)\n", name, ks->name, owner->name.c_str());
            dlclose(h);
            delete m;
            return -ENOEXEC;
        }
    }
    int rc = apply_params(m, params);
    if (rc) {
        dlclose(h);
        delete m;
        return rc;
    }
    // The sysfs entries take the file-system lock, which is held around
    // module references elsewhere: never under g_mod_lock.
    g.unlock();
    rc = module_sysfs_add(m);
    g.lock();
    if (rc) {
        dlclose(h);
        delete m;
        return rc;
    }
    m->mod->state = MODULE_STATE_COMING;
    m->mod->sim = m;
    strscpy(m->mod->name, name, MODULE_NAME_LEN);
    fill_export_table(m);
    for (auto *d : m->deps)
        d->used_by++;
    g_modules.push_back(m);
    g.unlock();
    notify_state(m->mod, MODULE_STATE_COMING);
    rc = m->desc->init ? m->desc->init() : 0;
    if (rc < 0) {
        m->mod->state = MODULE_STATE_GOING;
        notify_state(m->mod, MODULE_STATE_GOING);
    }
    g.lock();
    if (rc < 0) {
        unlist(m);
        for (auto *d : m->deps)
            d->used_by--;
        m->mod->state = MODULE_STATE_UNFORMED;
        m->mod->sim = nullptr;
        clear_export_table(m);
        g.unlock();
        module_sysfs_remove(m);
        dlclose(h);
        delete m;
        return rc;
    }
    if (rc > 0)
        printk(KERN_WARNING "do_init_module: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n",
               name, rc);
    m->mod->state = MODULE_STATE_LIVE;
    g.unlock();
    notify_state(m->mod, MODULE_STATE_LIVE);
    return 0;
}

int sim_module_unload(const char *name)
{
    std::lock_guard<std::recursive_mutex> lg(g_load_lock);
    std::unique_lock<std::recursive_mutex> g(g_mod_lock);
    sim_module *m = find_module(name ? name : "");
    if (!m)
        return -ENOENT;
    if (m->used_by > 0 || m->refcnt.load() > 0)
        return -EWOULDBLOCK;
    if (m->desc->init && !m->desc->exit)
        return -EBUSY;
    m->mod->state = MODULE_STATE_GOING;
    g.unlock();
    if (m->desc->exit)
        m->desc->exit();
    notify_state(m->mod, MODULE_STATE_GOING);
    g.lock();
    unlist(m);
    for (auto *d : m->deps)
        d->used_by--;
    m->mod->sim = nullptr;
    m->mod->state = MODULE_STATE_UNFORMED;
    clear_export_table(m);
    g.unlock();
    module_sysfs_remove(m);
    dlclose(m->handle);
    delete m;
    return 0;
}

void sim_module_unload_all(void)
{
    std::lock_guard<std::recursive_mutex> lg(g_load_lock);
    for (;;) {
        std::string name;
        {
            std::lock_guard<std::recursive_mutex> g(g_mod_lock);
            if (g_modules.empty())
                break;
            sim_module *m = g_modules.back();
            m->refcnt = 0;
            m->used_by = 0;
            name = m->name;
        }
        if (sim_module_unload(name.c_str()) != 0) {
            // A module without exit stays mapped, as in the kernel.
            std::lock_guard<std::recursive_mutex> g(g_mod_lock);
            g_modules.pop_back();
        }
    }
}
void simk::module_reset()
{
    sim_module_unload_all();
    // Blocks a test registered and never took back.
    g_module_chain.head = nullptr;
    struct kobject *root;
    {
        std::lock_guard<std::recursive_mutex> g(g_mod_lock);
        kernel_syms().clear();
        g_cmdline.clear();
        saved_command_line = const_cast<char *>(g_cmdline.c_str());
        root = g_module_kobj;
        g_module_kobj = nullptr;
    }
    kobject_put(root);
}

bool sim_module_loaded(const char *name)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_lock);
    return find_module(name) != nullptr;
}
int sim_module_refcount(const char *name)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_lock);
    sim_module *m = find_module(name);
    return m ? m->refcnt.load() : -ENOENT;
}
std::string sim_module_param(const char *module, const char *param)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_lock);
    sim_module *m = find_module(module);
    if (!m)
        return "";
    for (const kernel_param *kp = m->desc->param_start; kp && kp < m->desc->param_stop; kp++)
        if (strcmp(kp->name, param) == 0) {
            char buf[4096];
            int n = kp->ops->get(buf, kp);
            return n > 0 ? std::string(buf, (size_t)n) : "";
        }
    return "";
}
std::string sim_module_info(const char *module, const char *tag)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_lock);
    sim_module *m = find_module(module);
    if (!m)
        return "";
    for (const modinfo_entry *e = m->desc->info_start; e && e < m->desc->info_stop; e++)
        if (strcmp(e->tag, tag) == 0)
            return e->value;
    return "";
}
const void *sim_module_device_table(const char *module, const char *type)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_lock);
    sim_module *m = find_module(module);
    if (!m)
        return nullptr;
    for (const modtable_entry *e = m->desc->tab_start; e && e < m->desc->tab_stop; e++)
        if (strcmp(e->type, type) == 0)
            return e->table;
    return nullptr;
}

bool try_module_get(struct module *mod)
{
    if (!mod)
        return true;
    std::lock_guard<std::recursive_mutex> g(g_mod_lock);
    if (!mod->sim || mod->state == MODULE_STATE_GOING)
        return false;
    mod->sim->refcnt++;
    return true;
}
void __module_get(struct module *mod)
{
    if (mod && mod->sim)
        mod->sim->refcnt++;
}
void module_put(struct module *mod)
{
    if (!mod)
        return;
    std::lock_guard<std::recursive_mutex> g(g_mod_lock);
    if (mod->sim && mod->sim->refcnt.load() > 0)
        mod->sim->refcnt--;
}
int module_refcount(struct module *mod) { return mod && mod->sim ? mod->sim->refcnt.load() : 0; }
const char *module_name(const struct module *mod) { return mod ? mod->name : "kernel"; }

bool within_module(unsigned long addr, const struct module *mod)
{
    if (!mod || !addr)
        return false;
    const void *anchor;
    {
        std::lock_guard<std::recursive_mutex> g(g_mod_lock);
        if (!mod->sim)
            return false;
        anchor = mod->sim->desc;
    }
    Dl_info a{}, b{};
    if (!dladdr((const void *)addr, &a) || !dladdr(anchor, &b))
        return false;
    return a.dli_fbase == b.dli_fbase;
}

int register_module_notifier(struct notifier_block *nb) { return blocking_notifier_chain_register(&g_module_chain, nb); }
int unregister_module_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&g_module_chain, nb);
}

void *__symbol_get(const char *name)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_lock);
    sim_module *owner = nullptr;
    const kernel_symbol *s = find_symbol(name, &owner);
    if (!s) {
        // The kernel's own exports hold no module reference; a test's null
        // entry hides one.
        auto it = kernel_syms().find(name);
        if (it != kernel_syms().end() && !it->second)
            return nullptr;
        return const_cast<void *>(kernel_export(name));
    }
    if (!try_module_get(owner->mod))
        return nullptr;
    return const_cast<void *>(s->value);
}
void __symbol_put(const char *name)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_lock);
    sim_module *owner = nullptr;
    if (!find_symbol(name, &owner)) {
        if (kernel_export(name))
            return;
        simk::report_bug(std::string("__symbol_put of a symbol no module exports: ") + name);
        return;
    }
    module_put(owner->mod);
}
void symbol_put_addr(void *addr)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_lock);
    for (auto *m : g_modules)
        for (const kernel_symbol *s = m->desc->ksym_start; s && s < m->desc->ksym_stop; s++)
            if (s->value == addr) {
                module_put(m->mod);
                return;
            }
}
// Symbols of "the kernel" itself, found by name before the modules' exports.
char *saved_command_line = nullptr;  // set from sim_set_cmdline
void sim_kallsyms_add(const char *name, const void *addr)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_lock);
    kernel_syms()[name] = addr;
}
void sim_set_cmdline(const char *cmdline)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_lock);
    g_cmdline = cmdline ? cmdline : "";
    saved_command_line = const_cast<char *>(g_cmdline.c_str());
}
unsigned long kallsyms_lookup_name(const char *name)
{
    std::lock_guard<std::recursive_mutex> g(g_mod_lock);
    if (!name)
        return 0;
    if (strcmp(name, "kallsyms_lookup_name") == 0)
        return (unsigned long)&kallsyms_lookup_name;
    if (strcmp(name, "saved_command_line") == 0) {
        if (!saved_command_line)
            saved_command_line = const_cast<char *>(g_cmdline.c_str());
        return (unsigned long)&saved_command_line;
    }
    auto it = kernel_syms().find(name);
    if (it != kernel_syms().end())
        return (unsigned long)it->second;  // a test's entry (null hides a symbol)
    if (const void *k = kernel_export(name))
        return (unsigned long)k;
    const kernel_symbol *s = find_symbol(name, nullptr);
    return s ? (unsigned long)s->value : 0;
}

// ---------------------------------------------------------------- parameters
#define PARAM_INT(type, T, conv)                                                            \
    int param_set_##type(const char *val, const struct kernel_param *kp)                    \
    {                                                                                       \
        T v;                                                                                \
        if (!val)                                                                           \
            return -EINVAL;                                                                 \
        int rc = conv(val, 0, &v);                                                          \
        if (rc)                                                                             \
            return rc;                                                                      \
        *(T *)kp->arg = v;                                                                  \
        return 0;                                                                           \
    }                                                                                       \
    const struct kernel_param_ops param_ops_##type = {param_set_##type, param_get_##type};
#define PARAM_GET(type, T, fmt)                                                             \
    int param_get_##type(char *buffer, const struct kernel_param *kp)                       \
    {                                                                                       \
        return scnprintf(buffer, 4096, fmt "\n", *(T *)kp->arg);                            \
    }
PARAM_GET(byte, unsigned char, "%hhu")
PARAM_GET(short, short, "%hi")
PARAM_GET(ushort, unsigned short, "%hu")
PARAM_GET(int, int, "%i")
PARAM_GET(uint, unsigned int, "%u")
PARAM_GET(long, long, "%li")
PARAM_GET(ulong, unsigned long, "%lu")
PARAM_GET(ullong, unsigned long long, "%llu")
PARAM_INT(byte, unsigned char, kstrtou8)
PARAM_INT(short, short, kstrtos16)
PARAM_INT(ushort, unsigned short, kstrtou16)
PARAM_INT(int, int, kstrtoint)
PARAM_INT(uint, unsigned int, kstrtouint)
PARAM_INT(long, long, kstrtol)
PARAM_INT(ulong, unsigned long, kstrtoul)
PARAM_INT(ullong, unsigned long long, kstrtoull)
int param_set_bool(const char *val, const struct kernel_param *kp)
{
    if (!val)
        val = "1";
    return kstrtobool(val, (bool *)kp->arg);
}
int param_get_bool(char *buffer, const struct kernel_param *kp)
{
    return scnprintf(buffer, 4096, "%c\n", *(bool *)kp->arg ? 'Y' : 'N');
}
const struct kernel_param_ops param_ops_bool = {param_set_bool, param_get_bool};
// Strings given at load live as long as the process (as the kernel keeps
// them for the module's life).
int param_set_charp(const char *val, const struct kernel_param *kp)
{
    if (!val)
        return -EINVAL;
    static std::mutex lock;
    static auto *keep = new std::deque<std::string>();  // never destroyed
    std::lock_guard<std::mutex> g(lock);
    keep->emplace_back(val);
    *(const char **)kp->arg = keep->back().c_str();
    return 0;
}
int param_get_charp(char *buffer, const struct kernel_param *kp)
{
    const char *s = *(const char **)kp->arg;
    return scnprintf(buffer, 4096, "%s\n", s ? s : "(null)");
}
const struct kernel_param_ops param_ops_charp = {param_set_charp, param_get_charp};
