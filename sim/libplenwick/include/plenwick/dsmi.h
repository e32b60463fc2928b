/*
 * Host device system management interface, as a scripted device model.
 *
 * The model is the text file "/etc/plenwick/model" under the file-system root
 * (TORVEL_ROOT, default "/"). On the first call its content is copied to the
 * state file "/var/lib/plenwick/state"; from then on every call reads and
 * rewrites the state under an exclusive lock ("/var/lib/plenwick/state.lock"),
 * so several processes and successive runs see one device population.
 *
 * Lines of the model and the state (words separated by blanks, '#' starts a
 * comment line):
 *   device <id> [boot <status>] [version <text>]   a device, in list order
 *   component <dev> <component id> <version>       a component and its version
 *   start <dev> <result>...        results of the next upgrade starts, consumed
 *                                  one per start (0 means a normal start)
 *   state <dev> <state>:<schedule>...  answers of the next state queries,
 *                                  consumed one per query; the last one stays
 *   current <dev> <state>:<schedule>   the answer once the script is used up
 *   fail <call> <dev|*> <result> [<times>]  the call fails on that device with
 *                                  the result (every time, or <times> times)
 *   container <flag>               answer of dmanage_get_container_flag
 * Written by the library (the journal and the stores):
 *   calls <call> <dev> <n>         number of calls made per device
 *   journal <text>                 hot resets, flags, upgrades started
 *   config <dev> <name> <hex>      user-configuration items stored
 *
 * An upgrade start needs a readable firmware file whose first line is the new
 * version text; it installs that version on the component (every component
 * for -1 and -9; component 20 is also the system version).
 */
#ifndef PLENWICK_DSMI_H
#define PLENWICK_DSMI_H

#ifdef __cplusplus
extern "C" {
#endif

#define PLENWICK_OK 0
#define PLENWICK_ERR_GENERIC (-1)
#define PLENWICK_ERR_FILE (-2)      /* firmware file missing, unreadable or empty */
#define PLENWICK_ERR_PARAM (-3)     /* bad argument, buffer too small, unknown item */
#define PLENWICK_ERR_NO_DEVICE (-8)
#define PLENWICK_ERR_MODEL (-10)    /* model or state file unusable */

#define PLENWICK_VERSION_MAX 64
#define PLENWICK_MAX_COMPONENTS 34

int dsmi_upgrade_start(int device_id, int component_type, const char *file_name);
int dsmi_upgrade_get_state(int device_id, unsigned char *schedule, unsigned char *state);
int dsmi_get_version(int device_id, char *version, unsigned int len, unsigned int *ret_len);
int dsmi_get_component_count(int device_id, unsigned int *count);
int dsmi_get_component_list(int device_id, int *ids, unsigned int count);
int dsmi_get_device_count(int *count);
int dsmi_list_device(int *ids, int count);
int dsmi_upgrade_get_component_static_version(int device_id, int component_type, unsigned char *version,
                                              unsigned int len, unsigned int *ret_len);
int dsmi_hot_reset_soc(int device_id);
int dsmi_set_user_config(int device_id, const char *name, unsigned int len, unsigned char *data);
int dsmi_get_user_config(int device_id, const char *name, unsigned int len, unsigned char *data);
int dsmi_get_device_boot_status(int device_id, unsigned int *status);
int dms_power_set_all_device(void);
/* Nonzero flag: the caller runs in a container. */
int dmanage_get_container_flag(unsigned int *flag);

#ifdef __cplusplus
}
#endif

#endif
