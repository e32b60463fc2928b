// The chip and device map: the devices the host link reports, grouped
// into chips by a per-device sign (devices 2k and 2k + 1 share chip k in
// this host build). Each query builds a fresh map, answers and frees it.
#include <linux/errno.h>
#include <linux/list.h>
#include <linux/slab.h>

#include <helvast.h>
#include <yorbane.h>

#include "devdrv_log.h"
#include "devdrv_manager.h"
#include "devdrv_manager_query.h"

// Answers which devices sit on which chip, in both directions, and how many chips there are.
// Building has a fixed order: entries get their signs, equal signs get one chip number, then each
// number gets a chip node to which its entries are linked. The entries live in one array owned by
// the map, and the chips' lists thread through it. No state is shared between calls, and a map
// that was allocated must be released even when building it failed.
#define DEVDRV_CHIP_SIGN_LEN 24

// chip_flag is 0 until grouping has set chip_id; chip_id alone cannot tell, as 0 is a valid chip.
struct chip_dev_entry {
    u32 dev_id;
    u32 chip_flag;
    u32 chip_id;
    u8 sign[DEVDRV_CHIP_SIGN_LEN];
    struct list_head node;  // in its chip's device list
};

struct chip_node {
    u32 chip_id;
    u32 dev_num;
    struct list_head dev_list;
    struct list_head node;  // in the map's chip list
};

// Must start zeroed: chip_num is counted up from 0, and freeing relies on null pointers for parts
// not yet set up.
struct chip_dev_map {
    u32 chip_num;
    struct list_head chip_list;
    u32 dev_num;
    struct chip_dev_entry *devs;
};

static int devdrv_dev_random_map_init(struct chip_dev_map *map, u32 num)
{
    u32 i;
    int ret;

    map->devs = (struct chip_dev_entry *)kcalloc(num, sizeof(*map->devs), GFP_ATOMIC);
    if (!map->devs) {
        devdrv_drv_err("Alloc memory for device fail.\n");
        return -ENOMEM;
    }
    map->dev_num = num;
    for (i = 0; i < num; i++) {
        map->devs[i].dev_id = i;
        INIT_LIST_HEAD(&map->devs[i].node);
        ret = memset_s(map->devs[i].sign, DEVDRV_CHIP_SIGN_LEN, 0, DEVDRV_CHIP_SIGN_LEN);
        if (ret) {
            devdrv_drv_err("memset for random sign fail, ret=%d.\n", ret);
            devdrv_drv_err("devdrv_get_random_number fail.\n");
            devdrv_drv_err("devdrv_dev_random_map_init fail, ret=%d.\n", -EINVAL);
            return -EINVAL;
        }
        // Devices 4 and 5 both get 2 here; the remaining bytes stay 0, so this byte alone decides
        // the grouping.
        map->devs[i].sign[0] = (u8)(i >> 1);
    }
    return 0;
}

// Numbers chips by their lowest device id. Five devices have signs 0, 0, 1, 1, 2: device 0 opens
// chip 0 and takes device 1, device 2 opens chip 1 and takes device 3, and device 4 is alone on
// chip 2.
static int devdrv_dev_list_init(struct chip_dev_map *map)
{
    u32 i, j;

    for (i = 0; i < map->dev_num; i++) {
        if (map->devs[i].chip_flag)
            continue;
        // Checked before a chip is opened, so exactly DEVDRV_CHIP_MAX chips still pass.
        if (map->chip_num >= DEVDRV_CHIP_MAX) {
            devdrv_drv_err("chip node num[%u] invalid.\n", map->chip_num + 1);
            devdrv_drv_err("devdrv_dev_list_init fail. (ret=%d)\n", -EINVAL);
            return -EINVAL;
        }
        for (j = i; j < map->dev_num; j++) {
            if (map->devs[j].chip_flag || memcmp(map->devs[i].sign, map->devs[j].sign, DEVDRV_CHIP_SIGN_LEN))
                continue;
            map->devs[j].chip_flag = 1;
            map->devs[j].chip_id = map->chip_num;
        }
        map->chip_num++;
    }
    return 0;
}

static int devdrv_creat_chip_and_dev_linklist(struct chip_dev_map *map)
{
    struct chip_node *chip;
    u32 c, i;

    for (c = 0; c < map->chip_num; c++) {
        chip = (struct chip_node *)kzalloc(sizeof(*chip), GFP_ATOMIC);
        if (!chip) {
            devdrv_drv_err("alloc memory for chip node fail.\n");
            devdrv_drv_err("devdrv_creat_chip_and_dev_linklist fail. (ret=%d)\n", -ENOMEM);
            return -ENOMEM;
        }
        chip->chip_id = c;
        INIT_LIST_HEAD(&chip->dev_list);
        // Listed before its devices are linked, so that if a later allocation fails, freeing the
        // map still finds this node.
        list_add_tail(&chip->node, &map->chip_list);
        for (i = 0; i < map->dev_num; i++) {
            if (map->devs[i].chip_flag == 1 && map->devs[i].chip_id == c) {
                list_add_tail(&map->devs[i].node, &chip->dev_list);
                chip->dev_num++;
            }
        }
    }
    return 0;
}

// Fills a zeroed map. On failure the parts built so far stay in it, for the caller to release with
// devdrv_chip_dev_map_resource_free.
int devdrv_creat_chip_dev_map(struct chip_dev_map *map)
{
    int num, ret;
    u32 *ids;

    if (!map) {
        devdrv_drv_err("Input parameter chip_dev_map is NULL.\n");
        return -EINVAL;
    }
    INIT_LIST_HEAD(&map->chip_list);
    ids = (u32 *)kzalloc(DEVDRV_MAX_DEVICE_NUM * sizeof(u32), GFP_ATOMIC);
    if (!ids) {
        devdrv_drv_err("Allocate memory for device list failed.\n");
        return -ENOMEM;
    }
    num = devdrv_manager_get_devnum();
    if (num <= 0 || num > DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("invalid dev_num(%u)\n", (u32)num);
        devdrv_drv_err("Get device list failed. (ret=%d)\n", -EINVAL);
        ret = -EINVAL;
        goto out;
    }
    ret = devdrv_dev_random_map_init(map, (u32)num);
    if (!ret)
        ret = devdrv_dev_list_init(map);
    if (!ret)
        ret = devdrv_creat_chip_and_dev_linklist(map);
out:
    kfree(ids);
    return ret;
}

void devdrv_chip_dev_map_resource_free(struct chip_dev_map **map)
{
    struct chip_node *chip, *next;

    if (!map || !*map)
        return;
    (*map)->chip_num = 0;
    (*map)->dev_num = 0;
    // A null next means the list head was not initialised, and walking it would dereference null.
    if ((*map)->chip_list.next) {
        list_for_each_entry_safe(chip, next, &(*map)->chip_list, node) {
            list_del(&chip->node);
            kfree(chip);
        }
    }
    // The device entries are elements of this array, so they go together without being unlinked.
    // devs may be null, which kfree accepts.
    kfree((*map)->devs);
    kfree(*map);
    *map = NULL;
}

// A fresh map for one query, or null with *ret set.
static struct chip_dev_map *devdrv_chip_map_build(int *ret)
{
    struct chip_dev_map *map = (struct chip_dev_map *)kzalloc(sizeof(*map), GFP_KERNEL);

    if (!map) {
        devdrv_drv_err("Alloc memory for chip dev map structure fail.\n");
        devdrv_drv_err("Allocate memory for chip dev map failed.\n");
        *ret = -ENOMEM;
        return NULL;
    }
    *ret = devdrv_creat_chip_dev_map(map);
    // Returned even when building failed, with *ret negative, so callers must free it then too.
    return map;
}

// A fresh map with at least one chip for the device queries: the map
// (to be freed) with *ret 0, -EINVAL when it could not be built or holds
// no chip; null when it could not be allocated.
static struct chip_dev_map *devdrv_chip_map_build_listed(int *ret)
{
    struct chip_dev_map *map = devdrv_chip_map_build(ret);

    if (!map)
        return NULL;
    if (*ret) {
        devdrv_drv_err("Create chip device map failed.\n");
        *ret = -EINVAL;
    } else if (list_empty(&map->chip_list)) {
        devdrv_drv_err("Chip head list is empty.\n");
        *ret = -EINVAL;
    }
    return map;
}

int devdrv_manager_get_chip_count(u32 *count)
{
    struct chip_dev_map *map;
    int ret;

    map = devdrv_chip_map_build(&ret);
    if (!map)
        return ret;
    if (ret)
        devdrv_drv_err("devdrv_chip_dev_map_init fail, ret=%d.\n", ret);
    else
        *count = map->chip_num;
    devdrv_chip_dev_map_resource_free(&map);
    return ret;
}

// Puts the number of chips in record[0] and their ids after it, so record needs DEVDRV_CHIP_MAX +
// 1 words. Five devices give 3, 0, 1, 2.
int devdrv_manager_get_chip_list(u32 *record)
{
    struct chip_dev_map *map;
    struct chip_node *chip;
    u32 n = 0;
    int ret;

    map = devdrv_chip_map_build(&ret);
    if (!map)
        return ret;
    if (ret) {
        devdrv_drv_err("Create chip device map failed.\n");
        ret = -EINVAL;
        goto out;
    }
    list_for_each_entry(chip, &map->chip_list, node) {
        if (n >= DEVDRV_CHIP_MAX) {
            devdrv_drv_err("chip node num[%d] invalid.\n", (int)n + 1);
            ret = -EINVAL;
            goto out;
        }
        record[1 + n++] = chip->chip_id;
    }
    record[0] = n;
out:
    devdrv_chip_dev_map_resource_free(&map);
    return ret;
}

// Takes a chip id in record[0] and returns the device count in record[1] and the ids from
// record[2] on. With five devices, chip 1 gives 2, 2, 3 and chip 2 gives 1, 4.
int devdrv_manager_get_device_from_chip(u32 *record)
{
    struct chip_dev_entry *dev;
    struct chip_dev_map *map;
    struct chip_node *chip;
    int chip_id = (int)record[0];
    u32 n = 0;
    int ret;

    if (chip_id > DEVDRV_CHIP_MAX - 1) {
        devdrv_drv_err("Chip id[%d] invalid.\n", chip_id);
        return -EINVAL;
    }
    map = devdrv_chip_map_build_listed(&ret);
    if (!map)
        return ret;
    if (ret)
        goto out;
    // Stands unless a chip matches, so an id with no chip behind it fails.
    ret = -EINVAL;
    list_for_each_entry(chip, &map->chip_list, node) {
        if ((int)chip->chip_id != chip_id)
            continue;
        if (list_empty(&chip->dev_list)) {
            devdrv_drv_err("Device list is empty. (chip_id=%d)\n", chip_id);
            break;
        }
        list_for_each_entry(dev, &chip->dev_list, node)
            record[2 + n++] = dev->dev_id;
        record[1] = n;
        ret = 0;
        break;
    }
out:
    devdrv_chip_dev_map_resource_free(&map);
    return ret;
}

// Takes a device id in record[0] and returns its chip in record[1]: device 3 gives chip 1. An id
// in range but not present ends in -EINVAL with record[1] untouched.
int devdrv_manager_get_chip_from_device(u32 *record)
{
    struct chip_dev_entry *dev;
    struct chip_dev_map *map;
    struct chip_node *chip;
    int dev_id = (int)record[0];
    int ret;

    if (dev_id > DEVDRV_MAX_DEVICE_NUM - 1) {
        devdrv_drv_err("Dev_id[%d] invalid.\n", dev_id);
        return -EINVAL;
    }
    map = devdrv_chip_map_build_listed(&ret);
    if (!map)
        return ret;
    if (ret)
        goto out;
    ret = -EINVAL;
    list_for_each_entry(chip, &map->chip_list, node) {
        if (list_empty(&chip->dev_list)) {
            devdrv_drv_err("device link list is empty.\n");
            break;
        }
        list_for_each_entry(dev, &chip->dev_list, node) {
            if ((int)dev->dev_id == dev_id) {
                record[1] = chip->chip_id;
                ret = 0;
                goto out;
            }
        }
    }
out:
    devdrv_chip_dev_map_resource_free(&map);
    return ret;
}
