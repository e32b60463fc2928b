// Virtual devices through the device manager's node: create, destroy and
// query, resources of a virtual device, id translation, the slots of
// virtual-machine functions and the container notices.
#include "vmdev_fixture.h"

#include "devdrv_manager_query.h"

namespace vmdev_test {
namespace {

using devquery_test::get32;
using devquery_test::get64;
using devquery_test::put32;

constexpr unsigned kCreate = 158, kDestroy = 159, kQuery = 160;

class VdevTest : public VmFixture {
protected:
    void SetUp() override
    {
        VmFixture::SetUp();
        if (HasFatalFailure())
            return;
        const u32 six[6] = {64, 64, 64, 64, 64, 64};
        for (u32 d = 0; d < 2; d++)
            ASSERT_EQ(0, GSYM(polvarik_set_device_res)(d, 0xFFFF, 64, six));
    }
    // Creates a virtual device of `cores` on logical device `dev`; the
    // result, and the created id in *id.
    long create(u32 dev, u32 cores, u32 want = 0xFFFFFFFFu, u32 *id = nullptr, std::vector<uint8_t> *out = nullptr)
    {
        std::vector<uint8_t> req(224, 0);
        put32(req, 0, dev);
        put32(req, 4, want);
        req[8] = (uint8_t)cores;
        std::memcpy(req.data() + 24, "vir", 3);
        long ret = slot(kCreate, req);
        if (id)
            *id = get32(req, 4);
        if (out)
            *out = req;
        return ret;
    }
    long destroy(u32 dev, u32 id)
    {
        std::vector<uint8_t> req(8, 0);
        put32(req, 0, dev);
        put32(req, 4, id);
        return slot(kDestroy, req);
    }
    long query(u32 dev, u32 sub, std::vector<uint8_t> &q, u32 id = 0)
    {
        q.assign(1056, 0);
        put32(q, 16, sub);
        put32(q, 28, dev);
        put32(q, 56, id);
        return slot(kQuery, q);
    }
    // The listed entries of a query: (id, in-use flag, container id, cores).
    struct Listed {
        u32 id, in_use;
        u64 container;
        u32 cores;
    };
    std::vector<Listed> listed(const std::vector<uint8_t> &q)
    {
        std::vector<Listed> out;
        for (u32 i = 0; i < get32(q, 52); i++) {
            size_t e = 200 + 40 * i;
            out.push_back({get32(q, e + 4), get32(q, e), get64(q, e + 16), q[e + 24]});
        }
        return out;
    }
};

TEST_F(VdevTest, CreateChecksCoresAndCounts)
{
    struct Case {
        u32 cores;
        const char *line;
    } bad[] = {{3, "get dtype by core num failed, core_num:3"},
               {17, "input aicore num is invalid, core_num:17"},
               {0, "get dtype by core num failed, core_num:0"}};
    for (const auto &c : bad) {
        EXPECT_EQ(-EINVAL, create(0, c.cores)) << c.cores;
        EXPECT_TRUE(ring_contains(c.line)) << c.line;
    }
    EXPECT_EQ(0u, GSYM(polvarik_vf_bitmap)(0));

    // 16 + 8 of 32 cores used: 8 more fit, 16 do not.
    u32 a = 0, b = 0, c = 0;
    ASSERT_EQ(0, create(0, 16, 0xFFFFFFFFu, &a));
    ASSERT_EQ(0, create(0, 8, 0xFFFFFFFFu, &b));
    EXPECT_EQ(-EINVAL, create(0, 16));
    EXPECT_TRUE(ring_contains("check aicore num failed, phy_id:0, core_need:16, used:24, total:32"));
    ASSERT_EQ(0, create(0, 8, 0xFFFFFFFFu, &c));
    EXPECT_EQ(100u, a);
    EXPECT_EQ(101u, b);
    EXPECT_EQ(102u, c);
    EXPECT_EQ(8u, GSYM(polvarik_vf_core_num)(0, 3));
}

TEST_F(VdevTest, SeventeenthVirtualDeviceIsRefused)
{
    for (u32 i = 0; i < 16; i++)
        ASSERT_EQ(0, create(1, 1)) << i;
    EXPECT_EQ(-EINVAL, create(1, 1));
    EXPECT_TRUE(ring_contains("devid(1) invalid,total_num(17)"));
}

TEST_F(VdevTest, WantedIds)
{
    // Any free function: the one the virtual-device manager chose; the
    // value it left at 456 comes back at 64.
    u32 id = 0;
    std::vector<uint8_t> out;
    ASSERT_EQ(0, create(1, 4, 0xFFFFFFFFu, &id, &out));
    EXPECT_EQ(116u, id);
    EXPECT_EQ(4u, get32(out, 64));
    ASSERT_EQ(0, create(1, 2, 121, &id));
    EXPECT_EQ(121u, id);
    EXPECT_NE(0u, GSYM(polvarik_vf_bitmap)(1) & (1u << 5));
    // 117 is device 1's; 99 and 356 are no virtual-device ids.
    for (u32 want : {117u, 99u, 356u}) {
        EXPECT_EQ(-EINVAL, create(0, 1, want)) << want;
    }
    EXPECT_TRUE(ring_contains("input vdev_id is invalid, (vdevid=117, phyid=0)"));
    EXPECT_EQ(0u, GSYM(polvarik_vf_bitmap)(0));
    // The virtual-device manager's refusal is passed on.
    ASSERT_EQ(0, GSYM(vmdev_create_one_vm_vdevice)(0, 1));
    GSYM(polvarik_fail)(POLVARIK_CREATE, -EBUSY, 1);
    EXPECT_EQ(-EBUSY, create(0, 1));
}

TEST_F(VdevTest, DestroyOneAndAll)
{
    // Nothing created: destroying all is no failure.
    EXPECT_EQ(0, destroy(0, 0xFFFF));
    u32 a = 0, b = 0, c = 0;
    ASSERT_EQ(0, create(0, 1, 0xFFFFFFFFu, &a));
    ASSERT_EQ(0, create(0, 2, 0xFFFFFFFFu, &b));
    ASSERT_EQ(0, create(0, 4, 0xFFFFFFFFu, &c));

    // A container holds b.
    struct mnt_namespace *mnt = sim_mnt_ns_create();
    ASSERT_EQ(0, GSYM(vmdev_add_inform)(b, 0, mnt, 0xABCDEF));
    ASSERT_EQ(0, GSYM(vmdev_inform)());
    EXPECT_EQ(-EINVAL, destroy(0, b));
    EXPECT_TRUE(ring_contains("is inused. phy_id(0)"));
    EXPECT_EQ(-ENODEV, destroy(0, 0xFFFF));
    EXPECT_TRUE(ring_contains("all vdevice of dev(0) are not alloced."));
    EXPECT_EQ(1u << (b - 100), GSYM(polvarik_vf_bitmap)(0));

    std::vector<uint8_t> q;
    ASSERT_EQ(0, query(0, 1, q));
    auto l = listed(q);
    ASSERT_EQ(1u, l.size());
    EXPECT_EQ(b, l[0].id);
    EXPECT_EQ(1u, l[0].in_use);
    EXPECT_EQ(0xABCDEFu, l[0].container);
    EXPECT_EQ(2u, l[0].cores);

    // Given back (notice 1): destroyed.
    ASSERT_EQ(0, GSYM(vmdev_add_inform)(b, 1, nullptr, 0));
    ASSERT_EQ(0, GSYM(vmdev_inform)());
    EXPECT_EQ(0, destroy(0, b));
    EXPECT_EQ(0u, GSYM(polvarik_vf_bitmap)(0));

    // Ids of another device, free ones, and a failing manager.
    ASSERT_EQ(0, create(0, 1, 0xFFFFFFFFu, &a));
    EXPECT_EQ(-ENODEV, destroy(1, a));
    EXPECT_EQ(-ENODEV, destroy(0, a + 1));
    GSYM(polvarik_fail)(POLVARIK_DESTROY, -EIO, 1);
    EXPECT_EQ(-EIO, destroy(0, a));
    EXPECT_TRUE(ring_contains("destroy_container failed, phy_id:0,vfid:1,ret:-5"));
    EXPECT_EQ(0, destroy(0, a));
    sim_mnt_ns_destroy(mnt);
}

TEST_F(VdevTest, ContainerNotices)
{
    u32 id = 0;
    ASSERT_EQ(0, create(0, 1, 0xFFFFFFFFu, &id));
    struct mnt_namespace *a = sim_mnt_ns_create(), *b = sim_mnt_ns_create();
    struct Notice {
        u32 udevid;
        int kind;
        struct mnt_namespace *mnt;
        u64 container;
        u32 in_use;
        u64 expect_container;
    } steps[] = {
        {id, 0, nullptr, 5, 0, 0},  // the host's own namespace is ignored ... (filled below)
        {50, 0, a, 6, 0, 0},        // a physical device
        {id, 0, a, 7, 1, 7},        // handed to container a
        {id, 0, b, 8, 1, 7},        // already in use: a keeps it
        {id, 1, nullptr, 0, 0, 0},  // given back
        {id + 1, 0, a, 9, 0, 0},    // no created entry there
    };
    steps[0].mnt = init_task.nsproxy->mnt_ns;
    for (const auto &s : steps) {
        ASSERT_EQ(0, GSYM(vmdev_add_inform)(s.udevid, s.kind, s.mnt, s.container));
        ASSERT_EQ(0, GSYM(vmdev_inform)());
        std::vector<uint8_t> q;
        ASSERT_EQ(0, query(0, 1, q));
        auto l = listed(q);
        ASSERT_EQ(1u, l.size());
        EXPECT_EQ(s.in_use, l[0].in_use) << s.udevid << "/" << s.kind;
        EXPECT_EQ(s.expect_container, l[0].container) << s.udevid << "/" << s.kind;
    }
    // Another action is reported and changes nothing.
    ASSERT_EQ(0, GSYM(vmdev_add_inform)(id, 7, a, 1));
    ASSERT_EQ(0, GSYM(vmdev_inform)());
    EXPECT_TRUE(ring_contains("Invalid vdev action. (action = 7"));
    sim_mnt_ns_destroy(a);
    sim_mnt_ns_destroy(b);
}

TEST_F(VdevTest, QueryListsCreatedEntriesOnly)
{
    u32 id = 0;
    ASSERT_EQ(0, create(0, 8, 0xFFFFFFFFu, &id));
    // A virtual machine's function: reserved, neither listed nor counted.
    ASSERT_EQ(0, GSYM(vmdev_create_one_vm_vdevice)(0, 10));
    std::vector<uint8_t> q;
    ASSERT_EQ(0, query(0, 1, q));
    EXPECT_EQ(32u, get32(q, 20));
    EXPECT_EQ(24u, get32(q, 24));
    auto l = listed(q);
    ASSERT_EQ(1u, l.size());
    EXPECT_EQ(id, l[0].id);
    EXPECT_EQ(8u, l[0].cores);
    // One function: its template name and AI CPU count.
    ASSERT_EQ(0, query(0, 0, q, id));
    EXPECT_EQ(1u, get32(q, 36));
    EXPECT_STREQ("vir", (const char *)q.data());
    // Refusals.
    EXPECT_EQ(-EINVAL, query(0, 3, q));
    EXPECT_TRUE(ring_contains("Invalid query type.(phy_id=0; sub_cmd=3)"));
    EXPECT_EQ(-EINVAL, query(0, 0, q, 117));
    EXPECT_EQ(-EINVAL, query(0, 0, q, 109));  // a function the manager has not created
}

TEST_F(VdevTest, VmSlotsAndCreatedEntriesStayApart)
{
    // A virtual machine holds function 3: creating id 102 is undone.
    ASSERT_EQ(0, GSYM(vmdev_create_one_vm_vdevice)(0, 3));
    EXPECT_EQ(-EINVAL, create(0, 1, 102));
    EXPECT_TRUE(ring_contains("alloc vdevice failed, phy_id:0, core_num:1, ret:0"));
    EXPECT_EQ(0u, GSYM(polvarik_vf_bitmap)(0));
    // Nor does destroying it reach the virtual machine's function.
    EXPECT_EQ(-ENODEV, destroy(0, 102));
    EXPECT_EQ(0, destroy(0, 0xFFFF));
    u32 phy = 9, vfid = 0;
    ASSERT_EQ(0, GSYM(devmng_get_vpellary_info)(102, &phy, &vfid));
    EXPECT_EQ(0u, phy);
    EXPECT_EQ(3u, vfid);

    // A created entry is neither taken nor freed by a virtual machine.
    u32 id = 0;
    ASSERT_EQ(0, create(0, 1, 104, &id));
    EXPECT_EQ(-EBUSY, GSYM(vmdev_create_one_vm_vdevice)(0, 5));
    GSYM(vmdev_released_one_vm_vdevice)(0, 5);
    std::vector<uint8_t> q;
    ASSERT_EQ(0, query(0, 1, q));
    EXPECT_EQ(1u, get32(q, 52));
    GSYM(vmdev_released_one_vm_vdevice)(0, 3);
    EXPECT_EQ(-ENODEV, GSYM(devmng_get_vpellary_info)(102, &phy, &vfid));

    // Physical devices past the table's 16 and function 0 have no slot.
    struct Bad {
        u32 phy, fid;
    } bad[] = {{16, 1}, {63, 16}, {0, 0}, {0, 17}};
    for (const auto &b : bad)
        EXPECT_EQ(-EINVAL, GSYM(vmdev_create_one_vm_vdevice)(b.phy, b.fid)) << b.phy << "/" << b.fid;
}

TEST_F(VdevTest, IdTranslation)
{
    u32 id = 0;
    ASSERT_EQ(0, create(1, 2, 0xFFFFFFFFu, &id));
    struct Case {
        u32 id;
        int ret;
        u32 phy, vfid;
    } cases[] = {{id, 0, 1, 1}, {42, 0, 42, 0}, {id + 1, -ENODEV, 0, 0}, {356, -ENODEV, 0, 0}};
    for (const auto &c : cases) {
        u32 phy = 0, vfid = 0;
        EXPECT_EQ(c.ret, GSYM(devmng_get_vpellary_info)(c.id, &phy, &vfid)) << c.id;
        if (c.ret == 0) {
            EXPECT_EQ(c.phy, phy) << c.id;
            EXPECT_EQ(c.vfid, vfid) << c.id;
        }
    }
    u32 phy = 9, vfid = 9;
    EXPECT_EQ(-EINVAL, GSYM(devmng_get_vpellary_info)(id, nullptr, &vfid));
    ASSERT_EQ(0, GSYM(dev_mnt_vdevice_logical_id_to_phy_id)(1, &phy, &vfid));
    EXPECT_EQ(1u, phy);
    EXPECT_EQ(0u, vfid);
    EXPECT_NE(0, GSYM(dev_mnt_vdevice_logical_id_to_phy_id)(7, &phy, &vfid));
    EXPECT_EQ(0, GSYM(dev_mnt_vdev_register_client)(0, 16, &phy));
    EXPECT_EQ(-EINVAL, GSYM(dev_mnt_vdev_register_client)(0, 16, nullptr));
    EXPECT_EQ(-EINVAL, GSYM(dev_mnt_vdev_unregister_client)(64, 0));
    EXPECT_EQ(-EINVAL, GSYM(dev_mnt_vdev_unregister_client)(0, 17));
}

TEST_F(VdevTest, ResourcesOfVirtualDevices)
{
    u32 id = 0;
    ASSERT_EQ(0, create(0, 4, 0xFFFFFFFFu, &id));
    const u32 words[7] = {21, 22, 23, 24, 0, 0, 0};
    GSYM(hvdevmng_set_dev_ts_resource)(0, id - 99, 0, words);
    struct Case {
        u32 devid, type;
        long ret;
        u64 value;
    } cases[] = {
        {id, 2, 0, 23}, {50, 0, -EINVAL, 0}, {id + 1, 0, -EINVAL, 0}, {400, 0, -EINVAL, 0}, {id, 8, -EOPNOTSUPP, 0},
    };
    for (const auto &c : cases) {
        devdrv_resource_info info{};
        info.devid = c.devid;
        info.owner_type = DEVDRV_RESOURCE_OWNER_VDEV;
        info.resource_type = c.type;
        EXPECT_EQ(c.ret, io(DEVDRV_MANAGER_CMD(0xAF), &info, sizeof(info))) << c.devid << "/" << c.type;
        if (c.ret == 0) {
            u64 v;
            std::memcpy(&v, info.value, 8);
            EXPECT_EQ(c.value, v);
        }
    }
    EXPECT_TRUE(ring_contains("devid(50) is invalid, only virtual devices are supported."));
}

TEST_F(VdevTest, AdministratorAndContainerRefusals)
{
    u32 id = 0;
    ASSERT_EQ(0, create(0, 1, 0xFFFFFFFFu, &id));
    make_container(0);
    struct Caller {
        struct task_struct *t;
        const char *what;
    } callers[] = {{task(false, 1000), "non-root"}, {task(false, 0, false), "no admin"}, {task(true, 1000, false), "container"}};
    for (const auto &c : callers) {
        act_as(c.t);
        std::vector<uint8_t> q;
        EXPECT_EQ(-1, create(0, 1)) << c.what;
        EXPECT_EQ(-1, destroy(0, id)) << c.what;
        devdrv_resource_info info{};
        info.devid = id;
        info.owner_type = DEVDRV_RESOURCE_OWNER_VDEV;
        EXPECT_EQ(-1, io(DEVDRV_MANAGER_CMD(0xAF), &info, sizeof(info))) << c.what;
        act_as(nullptr);
    }
    // The query is open to the host system, closed to a container.
    act_as(callers[0].t);
    std::vector<uint8_t> q;
    EXPECT_EQ(0, query(0, 1, q));
    act_as(callers[2].t);
    EXPECT_EQ(-1, query(0, 1, q));
    act_as(nullptr);
    EXPECT_TRUE(ring_contains("check permission failed."));
    EXPECT_EQ(1u, GSYM(polvarik_vf_bitmap)(0));

    // A device split for virtual machines has no host virtual devices.
    GSYM(polvarik_set_split_mode)(1, VMNG_SPLIT_VM);
    EXPECT_EQ(-1, create(1, 1));
    EXPECT_TRUE(ring_contains("Check physical or virtual direct failed, it is not supported. (phy_id=1)"));
}

}  // namespace
}  // namespace vmdev_test
