#pragma once
#include <linux/kernel.h>
#include <linux/mod_devicetable.h>

// Device-tree nodes, loaded from a fixture file (sim_of_load).
struct property {
    char *name;
    int length;
    void *value;
    struct property *next;
};
struct fwnode_handle {
    int is_acpi;
};
typedef u32 phandle;
struct device_node {
    struct fwnode_handle fwnode;
    u32 phandle;
    const char *name;
    char *full_name;
    struct property *properties;
    struct device_node *parent;
    struct device_node *child;
    struct device_node *sibling;
    struct device_node *allnext;
};

// A reference with arguments (`iommus = <&/smmu@0 0x10>`): the node and
// the cells after its phandle.
#define MAX_PHANDLE_ARGS 16
struct of_phandle_args {
    struct device_node *np;
    int args_count;
    uint32_t args[MAX_PHANDLE_ARGS];
};
// In fixtures a cell "&/path" is the phandle of the node at that path
// (given one when first referenced; the node gets a "phandle" property).
struct device_node *of_find_node_by_phandle(phandle handle);
// Entry `index` of a list of references whose argument count each target
// gives in its `cells_name` property (0 when null): 0, -ENOENT past the
// end or for a reference to no node, -EINVAL for a malformed list.
int of_parse_phandle_with_args(const struct device_node *np, const char *list_name, const char *cells_name,
                               int index, struct of_phandle_args *out_args);
struct device_node *of_parse_phandle(const struct device_node *np, const char *phandle_name, int index);
struct device_node *of_find_compatible_node(struct device_node *from, const char *type, const char *compat);
struct device_node *of_find_node_by_path(const char *path);
struct device_node *of_find_node_by_name(struct device_node *from, const char *name);
struct device_node *of_get_child_by_name(const struct device_node *node, const char *name);
struct device_node *of_get_next_child(const struct device_node *node, struct device_node *prev);
#define for_each_child_of_node(parent, child) \
    for (child = of_get_next_child(parent, NULL); child != NULL; child = of_get_next_child(parent, child))
struct device_node *of_node_get(struct device_node *node);
void of_node_put(struct device_node *node);
struct property *of_find_property(const struct device_node *np, const char *name, int *lenp);
const void *of_get_property(const struct device_node *node, const char *name, int *lenp);
bool of_property_read_bool(const struct device_node *np, const char *propname);
int of_device_is_compatible(const struct device_node *device, const char *compat);
// 0, -EINVAL when missing, -ENODATA when empty, -EOVERFLOW when shorter.
int of_property_read_u32_array(const struct device_node *np, const char *propname, u32 *out_values, size_t sz);
int of_property_read_u64_array(const struct device_node *np, const char *propname, u64 *out_values, size_t sz);
int of_property_read_u8_array(const struct device_node *np, const char *propname, u8 *out_values, size_t sz);
static inline int of_property_read_u32(const struct device_node *np, const char *propname, u32 *out)
{
    return of_property_read_u32_array(np, propname, out, 1);
}
static inline int of_property_read_u64(const struct device_node *np, const char *propname, u64 *out)
{
    return of_property_read_u64_array(np, propname, out, 1);
}
int of_property_read_u32_index(const struct device_node *np, const char *propname, u32 index, u32 *out);
int of_property_read_string(const struct device_node *np, const char *propname, const char **out_string);
int of_property_count_elems_of_size(const struct device_node *np, const char *propname, int elem_size);
static inline int of_property_count_u32_elems(const struct device_node *np, const char *propname)
{
    return of_property_count_elems_of_size(np, propname, 4);
}
const struct of_device_id *of_match_node(const struct of_device_id *matches, const struct device_node *node);
const void *of_device_get_match_data(const struct device *dev);
static inline int of_get_child_count(const struct device_node *np)
{
    struct device_node *child;
    int num = 0;
    for_each_child_of_node(np, child)
        num++;
    return num;
}
