// Pin-control states of device-tree nodes and the record of selections.
#include "internal.h"

#include <linux/of.h>
#include <linux/pinctrl/consumer.h>
#include <linux/slab.h>

#include <map>
#include <mutex>
#include <string>

#include <sim/kernel.h>

// Turns a device node's "pinctrl-names" property into a handle with a fixed table of named states,
// and records which state each device selected last. A lookup returns a pointer into the handle's
// own table, so a state must not be used after the handle is put. Selecting copies the state's
// name into a map keyed by device name, which outlives the handle and is what sim_pinctrl_state
// reads. The map and the injected select failures share one lock.
struct pinctrl_state {
    char name[32];
};

#define SIM_PINCTRL_MAX_STATES 8

struct pinctrl {
    struct device *dev;
    unsigned nstates;
    struct pinctrl_state states[SIM_PINCTRL_MAX_STATES];
};

namespace {
std::mutex g_pin_lock;
std::map<std::string, std::string> g_selected;
int g_fail_err;
unsigned g_fail_count;
}  // namespace

struct pinctrl *pinctrl_get(struct device *dev)
{
    int len = 0;
    const char *names;
    struct pinctrl *p;

    if (dev == NULL || dev->of_node == NULL)
        return (struct pinctrl *)ERR_PTR(-ENODEV);
    names = (const char *)of_get_property(dev->of_node, "pinctrl-names", &len);
    if (names == NULL || len <= 0)
        return (struct pinctrl *)ERR_PTR(-ENODEV);
    p = (struct pinctrl *)kzalloc(sizeof(*p), GFP_KERNEL);
    if (p == NULL)
        return (struct pinctrl *)ERR_PTR(-ENOMEM);
    p->dev = dev;
    // The property holds NUL-separated names.
    for (int off = 0; off < len && p->nstates < SIM_PINCTRL_MAX_STATES;) {
        // The scan is bounded by the bytes left, so a last name without a NUL cannot run past the
        // property. "default\0sleep\0" has length 14: names start at 0 and 8, and offset 14 ends
        // the loop.
        size_t n = strnlen(names + off, (size_t)(len - off));
        // Empty names take no slot. A name over 31 characters is cut to fit, so a lookup by its
        // full spelling gives -ENODEV.
        if (n > 0)
            strscpy(p->states[p->nstates++].name, names + off, sizeof(p->states[0].name));
        off += (int)n + 1;
    }
    return p;
}

void pinctrl_put(struct pinctrl *p)
{
    if (!IS_ERR_OR_NULL(p))
        kfree(p);
}

static void devm_pinctrl_release(void *data) { pinctrl_put((struct pinctrl *)data); }

struct pinctrl *devm_pinctrl_get(struct device *dev)
{
    struct pinctrl *p = pinctrl_get(dev);

    if (IS_ERR(p))
        return p;
    // On failure the release action has already run and freed the handle, so it must not be put
    // again here.
    if (devm_add_action_or_reset(dev, devm_pinctrl_release, p) != 0)
        return (struct pinctrl *)ERR_PTR(-ENOMEM);
    return p;
}

void devm_pinctrl_put(struct pinctrl *p)
{
    if (!IS_ERR_OR_NULL(p))
        devm_release_action(p->dev, devm_pinctrl_release, p);
}

struct pinctrl_state *pinctrl_lookup_state(struct pinctrl *p, const char *name)
{
    if (IS_ERR_OR_NULL(p) || name == NULL)
        return (struct pinctrl_state *)ERR_PTR(-EINVAL);
    for (unsigned i = 0; i < p->nstates; i++)
        if (strcmp(p->states[i].name, name) == 0)
            return &p->states[i];
    return (struct pinctrl_state *)ERR_PTR(-ENODEV);
}

int pinctrl_select_state(struct pinctrl *p, struct pinctrl_state *state)
{
    if (IS_ERR_OR_NULL(p) || IS_ERR_OR_NULL(state))
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_pin_lock);
    // An injected failure uses up one count and leaves the recorded selection unchanged.
    if (g_fail_count > 0) {
        g_fail_count--;
        return g_fail_err;
    }
    g_selected[dev_name(p->dev)] = state->name;
    return 0;
}

std::string sim_pinctrl_state(const char *dev_name)
{
    std::lock_guard<std::mutex> g(g_pin_lock);
    auto it = g_selected.find(dev_name != NULL ? dev_name : "");
    return it == g_selected.end() ? std::string() : it->second;
}

void sim_pinctrl_fail_select(int err, unsigned count)
{
    std::lock_guard<std::mutex> g(g_pin_lock);
    g_fail_err = err;
    g_fail_count = count;
}

namespace simk {
void pinctrl_reset()
{
    std::lock_guard<std::mutex> g(g_pin_lock);
    g_selected.clear();
    g_fail_count = 0;
}
}  // namespace simk
