// The QoS node service: registration, duplicates, bad records, injected
// failures and unregistration.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel_fixture.h"
#include <linux/errno.h>

#include "qosnode.h"

namespace {

#define QN(fn) SIM_EXPORT(fn)

using QosnodeTest = simtest::KernelTest;

TEST_F(QosnodeTest, NodesRegisterOncePerDeviceAndName)
{
    ASSERT_EQ(sim_module_load("qosnode"), 0);
    struct qos_node a = {"vpc", 0, 3, 2000, 5}, b = a, c = a, bad = a;
    c.devid = 1;
    bad.priority = 8;
    EXPECT_EQ(QN(hal_kernel_qos_node_register)(&a), 0);
    EXPECT_EQ(QN(hal_kernel_qos_node_register)(&b), -EEXIST);
    EXPECT_EQ(QN(hal_kernel_qos_node_register)(&c), 0) << "another device";
    EXPECT_EQ(QN(hal_kernel_qos_node_register)(&bad), -EINVAL);
    EXPECT_EQ(QN(hal_kernel_qos_node_register)(nullptr), -EINVAL);
    EXPECT_EQ(QN(qosnode_find)(0, "vpc"), &a);
    EXPECT_EQ(QN(qosnode_count)(), 2);
    QN(hal_kernel_qos_node_unregister)(&a);
    EXPECT_EQ(QN(qosnode_find)(0, "vpc"), nullptr);
    QN(qosnode_fail_next)(-ENOMEM, 1);
    EXPECT_EQ(QN(hal_kernel_qos_node_register)(&a), -ENOMEM);
    EXPECT_EQ(QN(hal_kernel_qos_node_register)(&a), 0);
    QN(hal_kernel_qos_node_unregister)(&a);
    QN(hal_kernel_qos_node_unregister)(&c);
    EXPECT_EQ(QN(qosnode_count)(), 0);
}

}  // namespace
