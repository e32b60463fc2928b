// The QoS node service stand-in.
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/string.h>

#include "qosnode.h"

#define QOSNODE_MAX 64
static struct qos_node *qosnode_table[QOSNODE_MAX];
static DEFINE_MUTEX(qosnode_lock);
static int qosnode_fail_err, qosnode_fail_count;

static int qosnode_find_locked(u32 devid, const char *name)
{
    for (int i = 0; i < QOSNODE_MAX; i++)
        if (qosnode_table[i] && qosnode_table[i]->devid == devid &&
            strncmp(qosnode_table[i]->name, name, QOS_NODE_NAME_LEN) == 0)
            return i;
    return -1;
}

int hal_kernel_qos_node_register(struct qos_node *node)
{
    if (!node || !node->name[0] || strnlen(node->name, QOS_NODE_NAME_LEN) == QOS_NODE_NAME_LEN ||
        node->priority > 7)
        return -EINVAL;
    int ret = -ENOSPC;
    mutex_lock(&qosnode_lock);
    if (qosnode_fail_count > 0) {
        qosnode_fail_count--;
        ret = qosnode_fail_err;
    } else if (qosnode_find_locked(node->devid, node->name) >= 0) {
        ret = -EEXIST;
    } else {
        for (int i = 0; i < QOSNODE_MAX; i++)
            if (!qosnode_table[i]) {
                qosnode_table[i] = node;
                ret = 0;
                break;
            }
    }
    mutex_unlock(&qosnode_lock);
    return ret;
}
EXPORT_SYMBOL(hal_kernel_qos_node_register);

void hal_kernel_qos_node_unregister(struct qos_node *node)
{
    if (!node)
        return;
    mutex_lock(&qosnode_lock);
    for (int i = 0; i < QOSNODE_MAX; i++)
        if (qosnode_table[i] == node)
            qosnode_table[i] = NULL;
    mutex_unlock(&qosnode_lock);
}
EXPORT_SYMBOL(hal_kernel_qos_node_unregister);

const struct qos_node *qosnode_find(u32 devid, const char *name)
{
    mutex_lock(&qosnode_lock);
    int i = name ? qosnode_find_locked(devid, name) : -1;
    const struct qos_node *n = i >= 0 ? qosnode_table[i] : NULL;
    mutex_unlock(&qosnode_lock);
    return n;
}
EXPORT_SYMBOL(qosnode_find);
int qosnode_count(void)
{
    int n = 0;
    mutex_lock(&qosnode_lock);
    for (int i = 0; i < QOSNODE_MAX; i++)
        n += qosnode_table[i] != NULL;
    mutex_unlock(&qosnode_lock);
    return n;
}
EXPORT_SYMBOL(qosnode_count);
void qosnode_fail_next(int err, int count)
{
    mutex_lock(&qosnode_lock);
    qosnode_fail_err = err;
    qosnode_fail_count = count;
    mutex_unlock(&qosnode_lock);
}
EXPORT_SYMBOL(qosnode_fail_next);

static int __init qosnode_init(void) { return 0; }
static void __exit qosnode_exit(void) {}
module_init(qosnode_init);
module_exit(qosnode_exit);
MODULE_LICENSE("GPL");
