#pragma once
// Pin-control consumers: the states a device's node names ("pinctrl-names",
// with "pinctrl-<n>" for each), looked up and selected by name. The layer
// has no pin controllers behind them: selecting a state records it for the
// test (sim_pinctrl_state), which can also make selections fail.
#include <linux/device.h>
#include <linux/err.h>

#define PINCTRL_STATE_DEFAULT "default"
#define PINCTRL_STATE_INIT "init"
#define PINCTRL_STATE_IDLE "idle"
#define PINCTRL_STATE_SLEEP "sleep"

struct pinctrl;
struct pinctrl_state;

// ERR_PTR(-ENODEV) when the device's node names no states (or it has none).
struct pinctrl *pinctrl_get(struct device *dev);
void pinctrl_put(struct pinctrl *p);
// Put when the driver is unbound.
struct pinctrl *devm_pinctrl_get(struct device *dev);
void devm_pinctrl_put(struct pinctrl *p);
// ERR_PTR(-ENODEV) for a state the node does not name.
struct pinctrl_state *pinctrl_lookup_state(struct pinctrl *p, const char *name);
int pinctrl_select_state(struct pinctrl *p, struct pinctrl_state *state);
