// User configuration module through its device, exports and the flash
// stand-in's image and log.
#include "yarlow_fixture.h"

#include <linux/jiffies.h>
#include <linux/kthread.h>
#include <linux/completion.h>

// Defined in ioctl_ref.cpp from the system's own header, which gives the module's numbers
// something independent to be compared with.
extern const unsigned int g_yarlow_ioctl_ref[3];

namespace {

using namespace yarlow_test;

class YarlowTest : public YarlowFixture {};

TEST_F(YarlowTest, IoctlNumbersAreTheSystemEncoding)
{
    EXPECT_EQ(g_yarlow_ioctl_ref[0], USER_CFG_IOC_ITEM);
    EXPECT_EQ(g_yarlow_ioctl_ref[1], USER_CFG_IOC_BOOT_CFG);
    EXPECT_EQ(g_yarlow_ioctl_ref[2], USER_CFG_IOC_DTS_CPU);
    // Read direction 2 << 30, size 4 << 16, type 'C' (0x43) << 8 and number 1 add up to
    // 0x80044301. The encoded size is that of a u32 and not of the request, so a change in the
    // request's layout would not show in the number; the next line checks that size by itself.
    EXPECT_EQ(0x80044301u, USER_CFG_IOC_ITEM);
    EXPECT_EQ(56u, sizeof(user_cfg_para));
}

TEST_F(YarlowTest, DeviceNodeAndSmallIoctls)
{
    EXPECT_TRUE(sim_path_exists("/dev/user_config"));
    struct file *f = sim_open("/dev/user_config", O_RDWR);
    ASSERT_NE(nullptr, f);
    // Starting from 9 makes a call that returns 0 without writing show up as a wrong value.
    u32 v[3] = {9, 9, 9};
    sim_user_map(v, sizeof(v));
    for (u32 boot : {0x25u, 0x05u}) {
        hw_regbank_poke32(sysctrl, HW_SYSCTRL_BOOT_CFG, boot);
        EXPECT_EQ(0, sim_ioctl(f, USER_CFG_IOC_BOOT_CFG, (unsigned long)v));
        // The answer is the masked bit itself, not 0 or 1: 0x25 gives 0x20 and 0x05 gives 0.
        EXPECT_EQ(boot & 0x20, v[0]);
    }
    EXPECT_EQ(0, sim_ioctl(f, USER_CFG_IOC_DTS_CPU, (unsigned long)v));
    // 3, 4, 5 come from the /user_cfg node; the cpu_num_cfg item's default is taken from /ctl
    // instead.
    EXPECT_EQ(3u, v[0]);
    EXPECT_EQ(4u, v[1]);
    EXPECT_EQ(5u, v[2]);
    EXPECT_EQ(-EINVAL, sim_ioctl(f, _IOR('C', 3, u32), (unsigned long)v));
    EXPECT_EQ(-EINVAL, sim_ioctl(f, USER_CFG_IOC_ITEM, 0));
    sim_close(f);
    // A count of zero shows that reading the boot register left no mapping behind.
    EXPECT_EQ(0, hw_regbank_map_count(sysctrl));
}

TEST_F(YarlowTest, FixedItemsReadTheirDefaultsUntilSet)
{
    std::vector<u8> out;
    ASSERT_EQ(0, kget(0, "p2p_mem_cfg", &out, 64)) << "a larger kernel buffer is accepted";
    EXPECT_EQ((std::vector<u8>{4, 0, 0, 0}), out);
    ASSERT_EQ(0, kget(0, "cpu_num_cfg", &out, 16));
    // The item is 16 bytes with one count per byte: control, data and AI CPUs first, the rest
    // zero. 1, 1, 2 is the split of the /ctl node.
    std::vector<u8> cpu(16, 0);
    cpu[0] = 1;
    cpu[1] = 1;
    cpu[2] = 2;
    EXPECT_EQ(cpu, out) << "the device tree's split through the control device";
    ASSERT_EQ(0, kget(0, "ddr_ecc_enable", &out, 1));
    EXPECT_EQ(std::vector<u8>{1}, out);

    auto core = sym<decltype(&devdrv_get_user_config_core)>("devdrv_get_user_config_core");
    std::vector<u8> big(4096);
    // The size is both input and output: it gives the room on entry and the item's length on
    // return. Item 3 is 1024 bytes, so 1023 is refused, while 4096 is accepted and comes back as
    // 1024.
    u32 size = 1023;
    EXPECT_EQ(-EINVAL, core(0, 3, big.data(), &size));
    size = 4096;
    EXPECT_EQ(0, core(0, 3, big.data(), &size));
    EXPECT_EQ(1024u, size);

    // Through the ioctl the size must be the item's.
    EXPECT_EQ(0, get_as(user, "ssh_status", &out, 1));
    EXPECT_EQ(std::vector<u8>{0}, out);
    // This exact match holds for fixed items; a dynamic item read through the ioctl may have a
    // larger buffer and gets its length back.
    EXPECT_EQ(-EINVAL, get_as(user, "ssh_status", &out, 2));
    EXPECT_TRUE(sim_printk_contains("Size error. (cfg_index=5; buf_size=2; data_size=1)"));
}

TEST_F(YarlowTest, FixedItemSetClearAndValueRules)
{
    std::vector<u8> out;
    struct {
        const char *name;
        std::vector<u8> data;
        int want;
    } cases[] = {
        {"ddr_ecc_enable", {0}, 0},
        {"ddr_ecc_enable", {0, 1}, -EINVAL},
        {"ddr_ecc_enable", {2}, -EINVAL},
        {"ssh_status", {1}, 0},
        {"ssh_status", {7}, -EINVAL},
        {"p2p_mem_cfg", {1, 2, 3}, -EINVAL},
        {"p2p_mem_cfg", {1, 2, 3, 4}, 0},
    };
    // The cases run in order on one store, so the values checked below are those of the last
    // accepted set: ddr_ecc_enable stays 0 although {0, 1} and {2} were tried after it.
    for (const auto &c : cases)
        EXPECT_EQ(c.want, set_as(quastel, c.name, c.data)) << c.name << " " << c.data.size();
    EXPECT_EQ(0, kget(0, "ddr_ecc_enable", &out, 1));
    EXPECT_EQ(std::vector<u8>{0}, out) << "refused sets left it unchanged";
    EXPECT_EQ(0, kget(0, "ssh_status", &out, 1));
    EXPECT_EQ(std::vector<u8>{1}, out);
    EXPECT_EQ(0, kget(0, "ccpu_usr_cert_hash", &out, 1024));
    EXPECT_EQ(std::vector<u8>(1024, 0), out) << "other items keep their defaults";

    EXPECT_EQ(0, clear_as(quastel, "ddr_ecc_enable"));
    EXPECT_EQ(0, kget(0, "ddr_ecc_enable", &out, 1));
    EXPECT_EQ(std::vector<u8>{1}, out) << "cleared: the default again";
    // Clearing does not store the default. It drops the set flag and fills the value with 0xFF,
    // and the default of 1 is supplied when the item is read.
    auto hb = block(0, 0);
    EXPECT_EQ(0, hb[4 + 22]) << "set flag";
    EXPECT_EQ(0xFF, hb[4 + 23]) << "stored bytes are 0xFF";
    EXPECT_EQ(hb, block(0, 32));
    // The export clears by index instead of by name; index 1 is p2p_mem_cfg, set to 1, 2, 3, 4
    // above and now back at its default.
    EXPECT_EQ(0, sym<decltype(&devdrv_config_clear_user_item)>("devdrv_config_clear_user_item")(0, 1));
    EXPECT_EQ(0, kget(0, "p2p_mem_cfg", &out, 4));
    EXPECT_EQ((std::vector<u8>{4, 0, 0, 0}), out);
    EXPECT_EQ(-EINVAL, sym<decltype(&devdrv_config_clear_user_item)>("devdrv_config_clear_user_item")(2, 1));
}

TEST_F(YarlowTest, PermissionsOfTheItemIoctl)
{
    // The descriptor is reused and changed step by step, so every task made from it looks like the
    // accepted service except in one respect: its uid, its program path, or the mount namespace
    // that path is seen from.
    sim_task_desc d;
    d.comm = "quastel";
    d.exe = "/var/quastel";
    d.uid = 1000;
    d.cap_effective[0] = d.cap_effective[1] = 0;
    struct task_struct *wrong_uid = sim_task_create(d);
    d.uid = 1101;
    d.exe = "/opt/var/quastel";
    struct task_struct *copy = sim_task_create(d);
    // A namespace where /var/quastel is some other file: the initial
    // namespace names it differently.
    struct mnt_namespace *ns = sim_mnt_ns_create();
    d.exe = "/var/quastel";
    d.exe_init_ns = "/srv/jail/var/quastel";
    d.mnt_ns = ns;
    struct task_struct *jailed = sim_task_create(d);
    std::vector<u8> out;

    struct {
        const char *who;
        struct task_struct *task;
        long want;
    } setters[] = {
        {"quastel", quastel, 0}, {"root not listed", nullptr, -EACCES}, {"uid 1000", wrong_uid, -EACCES},
        {"copy elsewhere", copy, -EACCES}, {"other namespace", jailed, -EACCES}, {"other program", user, -EACCES},
    };
    // The listed process goes first and clears some_dynamic, so for the others the item no longer
    // exists. They must still get -EACCES and not -ENOENT: permission is decided before the item
    // is looked up, and a refused caller learns nothing about what is stored.
    for (const auto &s : setters) {
        EXPECT_EQ(s.want, set_as(s.task, "ddr_ecc_enable", {0})) << s.who;
        EXPECT_EQ(s.want, set_as(s.task, "some_dynamic", {1, 2})) << s.who;
        EXPECT_EQ(s.want == 0 ? 0 : -EACCES, clear_as(s.task, "some_dynamic")) << s.who;
    }
    EXPECT_EQ(0, get_as(user, "ddr_ecc_enable", &out, 1)) << "reading is open";

    // usershadow needs CAP_SYS_ADMIN both ways, and nothing else.
    std::vector<u8> shadow = bytes(2048, 3);
    // The rules cross over here: the service that may set other items has no capabilities and is
    // refused both ways, while root, refused above as not listed, is accepted.
    EXPECT_EQ(-EACCES, get_as(quastel, "usershadow", &out, 2048));
    EXPECT_EQ(-EACCES, set_as(quastel, "usershadow", shadow));
    EXPECT_EQ(0, set_as(nullptr, "usershadow", shadow));
    EXPECT_EQ(0, get_as(nullptr, "usershadow", &out, 2048));
    EXPECT_EQ(shadow, out);
    sim_mnt_ns_destroy(ns);
}

// Runs the check on a kernel thread and hands back its result. The result lives on the waiting
// test's stack, so it has to be stored before complete(), and nothing may touch it afterwards, as
// the waiter can return at once.
int whitelist_in_kthread(void *data)
{
    auto *res = static_cast<std::pair<int, struct completion> *>(data);
    const char *names[] = {"quastel"};
    res->first = sym<decltype(&whitelist_process_handler)>("whitelist_process_handler")(names, 1);
    complete(&res->second);
    return 0;
}

TEST_F(YarlowTest, WhitelistChecks)
{
    auto wl = sym<decltype(&whitelist_process_handler)>("whitelist_process_handler");
    const char *one[] = {"quastel"};
    const char *other[] = {"nostrel", "harvelt"};
    // 51 names is one above the accepted 50. Every entry would match, so the refusal can only come
    // from the count.
    std::vector<const char *> many(51, "quastel");
    const char *with_null[] = {"quastel", nullptr};
    sim_set_current(quastel);
    EXPECT_EQ(0, wl(one, 1));
    EXPECT_EQ(-1, wl(other, 2)) << "name not listed";
    EXPECT_EQ(-1, wl(many.data(), 51));
    EXPECT_EQ(0, wl(many.data(), 50));
    // The first name matches, yet the null second entry makes the whole list refused.
    EXPECT_EQ(-1, wl(with_null, 2));
    EXPECT_EQ(-1, wl(nullptr, 1));
    sim_set_current(nullptr);

    std::pair<int, struct completion> res;
    // 99 is neither accepted nor refused, so a thread that never stored a result cannot pass for a
    // refusal.
    res.first = 99;
    init_completion(&res.second);
    // The thread carries the listed name "quastel", so the name alone is not enough to be
    // accepted.
    struct task_struct *t = kthread_run(whitelist_in_kthread, &res, "quastel");
    ASSERT_FALSE(IS_ERR_OR_NULL(t));
    wait_for_completion(&res.second);
    EXPECT_EQ(-1, res.first) << "kernel threads have no mm and are refused";
}

TEST_F(YarlowTest, AddingAnItemWritesFourBlocksInOrder)
{
    std::vector<u8> data = bytes(300, 1);
    log_clear();
    ASSERT_EQ(0, set_as(quastel, "alpha", data));
    // Main content, main head, backup content, backup head. Content goes before the head that
    // points to it, so a cut between the two leaves the old head and no reference to a
    // half-written record; the backup pair is not touched until the main pair is complete.
    // Changing this order would break recovery after a power cut.
    EXPECT_EQ((std::vector<u32>{2, 0, 34, 32}), written_blocks());
    auto hb = block(0, 0);
    // One head of 52 bytes; the stored length counts bytes, not items.
    EXPECT_EQ(52u, head_len(hb));
    auto h = head_at(hb, 0);
    EXPECT_EQ(std::string("alpha"), std::string(h.name));
    EXPECT_EQ(2u, h.blk);
    EXPECT_EQ(0u, h.offset);
    EXPECT_EQ(300u, h.item_bytes);
    EXPECT_EQ(1u, h.valid_flg);
    // Check code and record digest against Python's hashlib.
    EXPECT_EQ(py_sha256(std::vector<u8>(hb.begin(), hb.begin() + UC_CHECK_OFF)), hex(hb.data() + UC_CHECK_OFF, 32));
    // A record is the data followed by its 32-byte SHA-256, here at 0 to 299 and 300 to 331.
    auto cb = block(0, 2);
    EXPECT_EQ(data, std::vector<u8>(cb.begin(), cb.begin() + 300));
    EXPECT_EQ(py_sha256(data), hex(cb.data() + 300, 32));
    EXPECT_EQ(cb, block(0, 34));
    EXPECT_EQ(hb, block(0, 32));
    // The usage table has one 4-byte entry per block, so block 2 sits at 2 * 4. Its 332 used bytes
    // are 300 of data plus 32 of digest.
    struct user_cfg_blk_usage u;
    memcpy(&u, hb.data() + UC_USAGE_OFF + 2 * 4, 4);
    EXPECT_EQ(1, u.in_use);
    EXPECT_EQ(332, u.used);

    log_clear();
    ASSERT_EQ(0, set_as(quastel, "alpha", data));
    EXPECT_TRUE(written_blocks().empty()) << "unchanged update writes nothing";
    data[7] ^= 1;
    ASSERT_EQ(0, set_as(quastel, "alpha", data));
    // The head holds place and length but not the digest, which lies beside the data. A changed
    // value of the same length therefore leaves both head blocks as they are.
    EXPECT_EQ((std::vector<u32>{2, 34}), written_blocks()) << "same size: the two content copies";

    std::vector<u8> out;
    ASSERT_EQ(0, get_as(user, "alpha", &out, 300));
    EXPECT_EQ(data, out);
    EXPECT_EQ(300u, last_size);
    // A buffer one byte short is refused as a whole with -ENXIO instead of giving a cut value; a
    // missing item is told apart by -ENOENT.
    EXPECT_EQ(-ENXIO, get_as(user, "alpha", &out, 299));
    EXPECT_EQ(-ENOENT, get_as(user, "beta", &out, 10));
    ASSERT_EQ(0, kget(0, "alpha", &out, 1000));
    EXPECT_EQ(data, out);
    EXPECT_EQ(-ENXIO, kget(0, "alpha", &out, 299));
    EXPECT_EQ(0, get_as(user, "alpha", &out, 4000)) << "a larger buffer gets the item's length back";
    EXPECT_EQ(300u, last_size);
}

TEST_F(YarlowTest, GrowMovesShrinkKeepsTheOffset)
{
    ASSERT_EQ(0, kset(0, "a", bytes(100, 1)));
    ASSERT_EQ(0, kset(0, "b", bytes(100, 2)));
    auto h = head_at(block(0, 0), 0);
    EXPECT_EQ(0u, h.offset);
    // The records of a and b take 100 + 32 = 132 bytes each, at 0 and 132, which puts the first
    // free byte at 264. The larger a cannot stay in front of b, so it is appended there and its
    // old place is left unused.
    ASSERT_EQ(0, kset(0, "a", bytes(200, 3)));
    auto hb = block(0, 0);
    h = head_at(hb, 0);
    EXPECT_EQ(2u, h.blk);
    EXPECT_EQ(264u, h.offset) << "moved after b";
    EXPECT_EQ(200u, h.item_bytes);
    EXPECT_EQ(hb, block(0, 32));
    // 50 bytes fit where the 200 were, so the offset stays at 264 and just the length in the head
    // changes.
    ASSERT_EQ(0, kset(0, "a", bytes(50, 4)));
    h = head_at(block(0, 0), 0);
    EXPECT_EQ(264u, h.offset);
    EXPECT_EQ(50u, h.item_bytes);
    std::vector<u8> out;
    ASSERT_EQ(0, kget(0, "a", &out, 32768));
    EXPECT_EQ(bytes(50, 4), out);
    ASSERT_EQ(0, kget(0, "b", &out, 32768));
    EXPECT_EQ(bytes(100, 2), out);
}

TEST_F(YarlowTest, ClearMovesTheLastHeadAndAbsentStoreWritesNothing)
{
    // On an erased store, clearing something absent must not create head blocks as a side effect,
    // neither by name nor by an index such as 9 that matches no item.
    log_clear();
    EXPECT_EQ(-ENOENT, clear_as(quastel, "nothing"));
    EXPECT_TRUE(written_blocks().empty());
    EXPECT_EQ(-ENOENT, sym<decltype(&devdrv_config_clear_user_item)>("devdrv_config_clear_user_item")(0, 9));
    EXPECT_TRUE(written_blocks().empty());

    for (u8 i = 0; i < 3; i++)
        ASSERT_EQ(0, kset(0, std::string(1, (char)('x' + i)).c_str(), bytes(10 + i, i)));
    // Heads are kept without gaps: the last one, z, is moved into the slot of x, y stays in slot
    // 1, and the length falls from 156 to 2 * 52 = 104. The order of heads is therefore not the
    // order in which items were added.
    ASSERT_EQ(0, clear_as(quastel, "x"));
    auto hb = block(0, 0);
    EXPECT_EQ(104u, head_len(hb));
    EXPECT_EQ(std::string("z"), head_at(hb, 0).name);
    EXPECT_EQ(std::string("y"), head_at(hb, 1).name);
    std::vector<u8> out;
    EXPECT_EQ(-ENOENT, kget(0, "x", &out, 100));
    ASSERT_EQ(0, kget(0, "y", &out, 100));
    EXPECT_EQ(bytes(11, 1), out);
    ASSERT_EQ(0, kget(0, "z", &out, 100));
    EXPECT_EQ(bytes(12, 2), out);
    EXPECT_EQ(-ENOENT, clear_as(quastel, "x"));
}

TEST_F(YarlowTest, NamesAreComparedOverThirtyTwoCharacters)
{
    std::vector<u8> out;
    // A fixed item's name with more after it is a dynamic item; through the
    // ioctl a name may fill all 32 characters without an end.
    ASSERT_EQ(0, kset(0, "cpu_num_cfgX", bytes(4, 1))) << "no fixed item: a dynamic one";
    ASSERT_EQ(0, kget(0, "cpu_num_cfgX", &out, 4));
    EXPECT_EQ(bytes(4, 1), out);
    std::string n32(32, 'n');
    std::vector<u8> d = bytes(5, 9);
    // The name is copied in by hand so that all 32 bytes are used with no terminator; set and get
    // must both stop at the field's end.
    user_cfg_para p = para(0, USER_CFG_CMD_SET, "", 5, d.data());
    memcpy(p.name, n32.data(), 32);
    ASSERT_EQ(0, ioctl_as(quastel, &p, d.data(), d.size()));
    out.assign(5, 0);
    p = para(0, USER_CFG_CMD_GET, "", 5, out.data());
    memcpy(p.name, n32.data(), 32);
    ASSERT_EQ(0, ioctl_as(user, &p, out.data(), out.size()));
    EXPECT_EQ(d, out);
}

TEST_F(YarlowTest, FailedUserCopiesGiveEfault)
{
    std::vector<u8> d = bytes(8, 1);
    ASSERT_EQ(0, kset(0, "item", d));
    std::vector<u8> out(8);
    // With map_buf false the request can be read but the buffer cannot, so the failure comes from
    // copying the value. A dynamic get, a fixed get and a set are tried in turn.
    user_cfg_para p = para(0, USER_CFG_CMD_GET, "item", 8, out.data());
    EXPECT_EQ(-EFAULT, ioctl_as(user, &p, out.data(), out.size(), false));
    p = para(0, USER_CFG_CMD_GET, "p2p_mem_cfg", 4, out.data());
    EXPECT_EQ(-EFAULT, ioctl_as(user, &p, out.data(), out.size(), false));
    p = para(0, USER_CFG_CMD_SET, "item", 8, out.data());
    EXPECT_EQ(-EFAULT, ioctl_as(quastel, &p, out.data(), out.size(), false));
    // Done by hand, because ioctl_as() maps the request every time and here the request itself has
    // to be unreadable.
    struct file *f = sim_open("/dev/user_config", O_RDWR);
    ASSERT_NE(nullptr, f);
    sim_set_current(user);
    EXPECT_EQ(-EFAULT, sim_ioctl(f, USER_CFG_IOC_ITEM, (unsigned long)&p)) << "request itself unmapped";
    sim_set_current(nullptr);
    sim_close(f);
}

TEST_F(YarlowTest, ParameterChecks)
{
    std::vector<u8> buf(8);
    struct {
        const char *what;
        u32 dev, cmd, size;
        bool with_buf;
        long want;
    } cases[] = {
        {"device 2 of 2", 2, USER_CFG_CMD_GET, 4, true, -EINVAL},
        {"size 0", 0, USER_CFG_CMD_GET, 0, true, -EINVAL},
        {"size above 32768", 0, USER_CFG_CMD_GET, 32769, true, -EINVAL},
        {"no buffer", 0, USER_CFG_CMD_GET, 4, false, -EINVAL},
        {"clear needs no buffer", 0, USER_CFG_CMD_CLEAR, 0, false, 0},
        {"unknown command", 0, 7, 4, true, -EINVAL},
    };
    // Clearing p2p_mem_cfg gives 0 although it was never set, unlike a dynamic item, which gives
    // -ENOENT. The mapped buffer is 8 bytes, so the case of 32769 also shows that the size is
    // refused before any copy, which would give -EFAULT.
    for (const auto &c : cases) {
        user_cfg_para p = para(c.dev, c.cmd, "p2p_mem_cfg", c.size, c.with_buf ? buf.data() : nullptr);
        EXPECT_EQ(c.want, ioctl_as(quastel, &p, c.with_buf ? buf.data() : nullptr, buf.size())) << c.what;
    }
}

TEST_F(YarlowTest, SignatureSettingAndCpuSplit)
{
    auto get = sym<decltype(&devdrv_config_get_pss_cfg)>("devdrv_config_get_pss_cfg");
    auto set = sym<decltype(&devdrv_config_set_pss_cfg)>("devdrv_config_set_pss_cfg");
    u32 s = 9;
    EXPECT_EQ(0, get(0, &s));
    EXPECT_EQ(1u, s);
    // Only 0 and 1 are accepted; the refused 2 must leave the default of 1 in place.
    EXPECT_EQ(-EINVAL, set(0, 2));
    EXPECT_EQ(0, get(0, &s));
    EXPECT_EQ(1u, s);
    EXPECT_EQ(0, set(0, 0));
    EXPECT_EQ(0, get(0, &s));
    EXPECT_EQ(0u, s);
    EXPECT_EQ(-EINVAL, get(0, nullptr));

    auto cpu = sym<decltype(&dev_user_cfg_get_cpu_cfg)>("dev_user_cfg_get_cpu_cfg");
    u32 c[4] = {};
    // The length must fit three u32 counts, 12 bytes; room for a fourth is refused, not ignored.
    EXPECT_EQ(-EINVAL, cpu(0, c, 16));
    EXPECT_EQ(0, cpu(0, c, 12));
    EXPECT_EQ((std::vector<u32>{1, 1, 2}), std::vector<u32>(c, c + 3));
    // The item stores one count per byte, and the export widens them to u32. It is set on device
    // 1, so the answer for device 0 above is not affected.
    std::vector<u8> split(16, 0);
    split[0] = 2;
    split[1] = 3;
    split[2] = 4;
    ASSERT_EQ(0, set_as(quastel, "cpu_num_cfg", split, 1));
    EXPECT_EQ(0, cpu(1, c, 12));
    EXPECT_EQ((std::vector<u32>{2, 3, 4}), std::vector<u32>(c, c + 3));
    EXPECT_EQ(-EINVAL, cpu(2, c, 12));
}

void write_file(const std::string &path, const std::string &text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the module is loaded again.
    std::ofstream(path) << text;
}

TEST_F(YarlowTest, CpuCountsFromCpusetFiles)
{
    // The comma separates devices, not just ranges: the first part belongs to device 0 and the
    // second to device 1. "8-9,10" gives 2 and 1, "1,2" gives 1 each, and a list with one part
    // gives device 1 none. Hexadecimal bounds work too: 0x10-0x13 is 4 CPUs.
    struct {
        const char *ctrl, *data, *ai;
        u32 want0[3], want1[3];
    } cases[] = {
        {"0-3,4-7\n", "8-9,10\n", "\n", {4, 2, 0}, {4, 1, 0}},
        {"0-3,4-7", "0x10-0x13\n", "1,2", {4, 4, 1}, {4, 0, 1}},
    };
    const std::string base = root.dir() + "/sys/fs/cgroup/cpuset/";
    for (const auto &c : cases) {
        write_file(base + "CtrlCPU/cpuset.cpus", c.ctrl);
        write_file(base + "DataCPU/cpuset.cpus", c.data);
        write_file(base + "AICPU/cpuset.cpus", c.ai);
        // SetUp loaded the module before these files existed, so it has to be loaded again to work
        // from them.
        ASSERT_EQ(0, sim_module_unload("yarlow"));
        ASSERT_EQ(0, sim_module_load("yarlow"));
        auto num = sym<decltype(&dev_user_cfg_get_cpu_number)>("dev_user_cfg_get_cpu_number");
        u32 e[8];
        for (u32 dev = 0; dev < 2; dev++) {
            memset(e, 0xAB, sizeof(e));
            ASSERT_EQ(0, num(dev, e)) << c.ctrl;
            const u32 *w = dev == 0 ? c.want0 : c.want1;
            // The eight words are pairs of a count and a 1 for control, data and AI CPUs, then a
            // pair of zeros. A kind with no CPUs still has its 1, and the 0xAB fill shows that the
            // last pair is really written.
            EXPECT_EQ((std::vector<u32>{w[0], 1, w[1], 1, w[2], 1, 0, 0}), std::vector<u32>(e, e + 8))
                << c.ctrl << " " << c.data << " dev " << dev;
        }
        memset(e, 0xAB, sizeof(e));
        EXPECT_EQ(-EINVAL, num(2, e));
        EXPECT_EQ(0xABABABABu, e[0]) << "left untouched";
    }
    // One missing file of the three is enough to make the whole answer fail, although the other
    // two still hold usable lists.
    std::filesystem::remove(base + "AICPU/cpuset.cpus");
    ASSERT_EQ(0, sim_module_unload("yarlow"));
    ASSERT_EQ(0, sim_module_load("yarlow"));
    u32 e[8];
    EXPECT_EQ(-EINVAL, sym<decltype(&dev_user_cfg_get_cpu_number)>("dev_user_cfg_get_cpu_number")(0, e));
}

TEST_F(YarlowTest, KernelSetSleepsAfterReleasingTheLock)
{
    // The wait is measured in jiffies around the call. It applies to every set that gets past the
    // parameter check, whether it succeeds or not; device 5 is refused before that, so no time may
    // pass at all.
    u64 t0 = get_jiffies_64();
    EXPECT_EQ(0, kset(0, "ssh_status", {1}));
    EXPECT_GE(get_jiffies_64() - t0, msecs_to_jiffies(100));
    t0 = get_jiffies_64();
    EXPECT_EQ(-EINVAL, kset(0, "ssh_status", {1, 1})) << "a failed set sleeps too";
    EXPECT_GE(get_jiffies_64() - t0, msecs_to_jiffies(100));
    t0 = get_jiffies_64();
    EXPECT_EQ(-EINVAL, kset(5, "ssh_status", {1})) << "parameter check: at once";
    EXPECT_EQ(get_jiffies_64(), t0);
}

// ---- damaged flash --------------------------------------------------------------
TEST_F(YarlowTest, HeadBlockChoice)
{
    // Gives the store a value other than the default 0, so reading from a good copy and falling
    // back to defaults give different answers.
    ASSERT_EQ(0, kset(0, "ssh_status", {1}));
    std::vector<u8> out;
    // A stale check code on the main copy: the backup is used and copied back.
    ASSERT_EQ(0, flip(0, (UC_FLASH_BLOCK_BASE << 16) + 100, 0x01));
    ASSERT_EQ(0, kget(0, "ssh_status", &out, 1));
    EXPECT_EQ(std::vector<u8>{1}, out);
    EXPECT_TRUE(sim_printk_contains("main_valid=0; bk_valid=1"));
    // A plain get wrote flash here: the damaged main head was replaced from the backup. Both
    // copies are good again, which is why both valid flags have to be damaged below to lose the
    // store.
    EXPECT_EQ(block(0, 32), block(0, 0));
    // A broken valid flag on both: the store is absent, defaults again.
    ASSERT_EQ(0, flip(0, ((UC_FLASH_BLOCK_BASE) << 16) + UC_VALID_OFF, 0x10));
    ASSERT_EQ(0, flip(0, ((UC_FLASH_BLOCK_BASE + 32) << 16) + UC_VALID_OFF, 0x10));
    ASSERT_EQ(0, kget(0, "ssh_status", &out, 1));
    EXPECT_EQ(std::vector<u8>{0}, out);
}

TEST_F(YarlowTest, BothHeadsValidButDifferentUsesTheMainOrFallsBack)
{
    ASSERT_EQ(0, kset(0, "one", bytes(20, 1)));
    // Saved between the two sets, so it is a complete head with a correct check code that knows
    // "one" but not "two".
    auto bk_with_one = block(0, 32);
    ASSERT_EQ(0, kset(0, "two", bytes(20, 2)));
    // Main head knows "one" and "two"; put an older main head (without
    // "two") back: both valid, different.
    auto main_new = block(0, 0);
    auto w = sym<decltype(&sec_flash_write)>("sec_flash_write");
    ASSERT_EQ(0, w(0, UC_FLASH_BLOCK_BASE << 16, bk_with_one.data(), UC_BLOCK_SIZE));
    std::vector<u8> out;
    ASSERT_EQ(0, kget(0, "two", &out, 100)) << "found through the backup head";
    EXPECT_EQ(bytes(20, 2), out);
    EXPECT_TRUE(sim_printk_contains("Get item from backup head."));
    // Two valid heads that differ are not brought together by a get; copying back happens when one
    // of them is invalid. The old main head thus stays as it was put.
    EXPECT_EQ(bk_with_one, block(0, 0)) << "nothing rewritten";
    (void)main_new;
}

TEST_F(YarlowTest, DamagedRecordsAreReadFromTheTwinAndRepairedPerRecord)
{
    std::vector<u8> a = bytes(100, 1), b = bytes(100, 2);
    ASSERT_EQ(0, kset(0, "a", a));
    ASSERT_EQ(0, kset(0, "b", b));
    // Each record takes 132 bytes, so a starts at 0 and b at 132 in both blocks, and adding 5 or 7
    // hits a byte of the data.
    const u32 main2 = (UC_FLASH_BLOCK_BASE + 2) << 16, bk2 = (UC_FLASH_BLOCK_BASE + 34) << 16;
    // a damaged in the main copy, b damaged in the backup copy.
    ASSERT_EQ(0, flip(0, main2 + 5, 0x40));
    ASSERT_EQ(0, flip(0, bk2 + 132 + 5, 0x40));
    std::vector<u8> out;
    ASSERT_EQ(0, get_as(user, "a", &out, 100));
    EXPECT_EQ(a, out);
    // Reading a repaired b in the backup as well, since the two blocks are merged record by
    // record. Copying one whole block over the other would have spread one of the two damages.
    auto m = block(0, 2), k = block(0, 34);
    EXPECT_EQ(m, k) << "both copies whole again";
    EXPECT_EQ(a, std::vector<u8>(m.begin(), m.begin() + 100));
    EXPECT_EQ(b, std::vector<u8>(m.begin() + 132, m.begin() + 232));

    // A same-size update of a with b damaged in the main copy keeps b.
    ASSERT_EQ(0, flip(0, main2 + 132 + 7, 0x02));
    // The new a has to be written together with the rest of the block, so b must first be taken
    // from its good twin or its damage would be written to both copies.
    a[0] ^= 0xFF;
    ASSERT_EQ(0, kset(0, "a", a));
    ASSERT_EQ(0, kget(0, "b", &out, 100));
    EXPECT_EQ(b, out);
    EXPECT_EQ(block(0, 2), block(0, 34));

    // Both copies of b damaged: b reads as damaged, a is untouched.
    ASSERT_EQ(0, flip(0, main2 + 132, 0x01));
    ASSERT_EQ(0, flip(0, bk2 + 132, 0x01));
    // Damaged in both copies is reported as -ENXIO, not as absent; it turns into -ENOENT below,
    // once its head has been dropped.
    EXPECT_EQ(-ENXIO, kget(0, "b", &out, 100));
    ASSERT_EQ(0, kget(0, "a", &out, 100));
    EXPECT_EQ(a, out);
    // The next synchronisation of the block drops b's head.
    ASSERT_EQ(0, kset(0, "c", bytes(10, 3)));
    ASSERT_EQ(0, kset(0, "a", bytes(100, 9)));
    EXPECT_EQ(-ENOENT, kget(0, "b", &out, 100));
}

TEST_F(YarlowTest, WriteFaultsFailCleanly)
{
    std::vector<u8> out;
    ASSERT_EQ(0, kset(0, "keep", bytes(40, 1)));
    struct {
        const char *what;
        // Lambdas without captures convert to plain function pointers, so the table can hold them.
        // The fault is armed inside the loop, just before the set it is meant for.
        int (*arm)();
        int want;
    } cases[] = {
        {"write fails", [] { return fail(FENDRELL_WRITE, 0, 0, 1, -EIO); }, -ENODEV},
        {"torn write", [] { return tear(0, 1, 1000, -EIO); }, -ENODEV},
        {"read-back mismatch", [] { return lie(0, 0, 77, 0x10); }, -ENODEV},
        {"read fails", [] { return fail(FENDRELL_READ, 0, 3, 1, -EIO); }, -ENODEV},
    };
    // In the first case "new" is being added; from the second on it already exists with 60 bytes,
    // so the failing set is an update of the same size. Seeds 2 and 3 differ, as an unchanged
    // value would write nothing and never meet the fault.
    for (const auto &c : cases) {
        ASSERT_EQ(0, c.arm()) << c.what;
        EXPECT_EQ(c.want, kset(0, "new", bytes(60, 2))) << c.what;
        // Must come before the checks, or a fault that has not fired yet would hit the reads that
        // follow.
        clear_faults();
        ASSERT_EQ(0, kget(0, "keep", &out, 100)) << c.what;
        EXPECT_EQ(bytes(40, 1), out) << c.what;
        // The store recovers: the next set goes through.
        ASSERT_EQ(0, kset(0, "new", bytes(60, 3))) << c.what;
        ASSERT_EQ(0, kget(0, "new", &out, 100)) << c.what;
        EXPECT_EQ(bytes(60, 3), out) << c.what;
    }
}

TEST_F(YarlowTest, MalformedHeadsAreRefused)
{
    ASSERT_EQ(0, kset(0, "m", bytes(16, 1)));
    auto hb = block(0, 0);
    auto w = sym<decltype(&sec_flash_write)>("sec_flash_write");
    // Rewrite both head copies with a bad head and a fresh check code.
    auto put = [&](std::vector<u8> h) {
        // The check code is computed again so that the block counts as valid and the damaged field
        // is really reached; without it the head would be thrown out earlier. Each pair of hex
        // digits becomes one byte, "0a" giving 10.
        std::string d = py_sha256(std::vector<u8>(h.begin(), h.begin() + UC_CHECK_OFF));
        for (int i = 0; i < 32; i++)
            h[UC_CHECK_OFF + i] = (u8)std::stoi(d.substr(2 * i, 2), nullptr, 16);
        ASSERT_EQ(0, w(0, UC_FLASH_BLOCK_BASE << 16, h.data(), UC_BLOCK_SIZE));
        // Both copies get the same bad head, otherwise the item would be found through the good
        // one.
        ASSERT_EQ(0, w(0, (UC_FLASH_BLOCK_BASE + 32) << 16, h.data(), UC_BLOCK_SIZE));
    };
    struct {
        const char *what;
        // Counted from the start of a head: the name takes 32 bytes, then come 4-byte fields for
        // block, offset, length and authority. With offset 65500, 16 bytes of data and 32 of
        // digest would end at 65548, past the 65536 of a block.
        u32 field_off;
        u32 value;
        int want;
    } cases[] = {
        {"block above 31", 32, 40, -EINVAL},
        {"offset past the block", 36, 65500, -EINVAL},
        {"too long", 40, 40000, -EINVAL},
        {"authority 3", 44, 3, -EACCES},
    };
    std::vector<u8> out;
    for (const auto &c : cases) {
        // Starts from the intact block each time, so one bad field is tested at a time.
        auto h = hb;
        memcpy(h.data() + UC_HEADS_OFF + c.field_off, &c.value, 4);
        put(h);
        EXPECT_EQ(c.want, kget(0, "m", &out, 32768)) << c.what;
    }
    auto h = hb;
    // 51 / 52 is 0 whole heads, so the store looks empty instead of being refused.
    u32 bad_len = 51;
    memcpy(h.data() + UC_HEAD_LEN_OFF, &bad_len, 4);
    put(h);
    EXPECT_EQ(-ENOENT, kget(0, "m", &out, 32768)) << "head length rounded down to no head";
    // 1100 heads is one more than the 1099 that fill the array. Such a length is refused outright,
    // for reading as well as for adding.
    u32 huge = 1100 * 52;
    memcpy(h.data() + UC_HEAD_LEN_OFF, &huge, 4);
    put(h);
    EXPECT_EQ(-ENOSPC, kget(0, "m", &out, 32768));
    EXPECT_EQ(-ENOSPC, kset(0, "m2", bytes(3, 3)));
}

TEST_F(YarlowTest, FullStoreRebuildsOnceAndKeepsAGrowingItem)
{
    ASSERT_EQ(0, kset(0, "small", bytes(100, 1)));
    // A big record is 32768 + 32 = 32800 bytes and two need 65600, more than a block. So each of
    // the 30 items takes a block of its own, 2 to 31, with big0 sharing block 2 with "small".
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(0, kset(0, ("big" + std::to_string(i)).c_str(), bytes(32768, (u8)i))) << i;
    auto hb = block(0, 0);
    EXPECT_EQ(2u, head_at(hb, 1).blk);
    EXPECT_EQ(132u, head_at(hb, 1).offset);
    EXPECT_EQ(3u, head_at(hb, 2).blk) << "a second 32800-byte record never fits a block";
    EXPECT_EQ(0u, head_at(hb, 2).offset);

    std::vector<u8> out;
    // Emptied so that the count of one below covers this set alone: the rebuild is tried once and
    // not repeated.
    sim_printk_clear();
    // No packing can help, as each block already holds a 32800-byte record and has less than 32736
    // bytes left. The old record must not be given up before room for the new one is found.
    EXPECT_EQ(-ENOSPC, kset(0, "small", bytes(32768, 7))) << "grow finds no room";
    EXPECT_EQ(1u, sim_printk_count("block space is not enough, rebuild content and try again"));
    ASSERT_EQ(0, kget(0, "small", &out, 32768));
    EXPECT_EQ(bytes(100, 1), out) << "the old value survives";
    EXPECT_EQ(-ENOSPC, kset(0, "extra", bytes(32768, 8)));

    // Clearing frees no space until the rebuild packs the blocks again.
    ASSERT_EQ(0, kset(0, "big3", bytes(10, 3)));
    ASSERT_EQ(0, kset(0, "extra", bytes(32768, 8)));
    ASSERT_EQ(0, kget(0, "extra", &out, 32768));
    EXPECT_EQ(bytes(32768, 8), out);
    // Samples of the items the rebuild had to carry along, at the start, middle and end of the
    // list.
    for (int i : {0, 5, 29}) {
        ASSERT_EQ(0, kget(0, ("big" + std::to_string(i)).c_str(), &out, 32768));
        EXPECT_EQ(bytes(32768, (u8)i), out) << i;
    }
    ASSERT_EQ(0, kget(0, "small", &out, 32768));
    EXPECT_EQ(bytes(100, 1), out);
}

TEST_F(YarlowTest, TooManyHeads)
{
    // 1099 heads fill the array; built directly in a head block.
    auto w = sym<decltype(&sec_flash_write)>("sec_flash_write");
    std::vector<u8> h(UC_BLOCK_SIZE, 0);
    ASSERT_EQ(0, kset(0, "seed", bytes(1, 1)));
    h = block(0, 0);
    // 1099 * 52 = 57148, the length the message below reports.
    u32 len = 1099 * 52;
    memcpy(h.data() + UC_HEAD_LEN_OFF, &len, 4);
    for (u32 i = 1; i < 1099; i++) {
        // Copies of the seed's head with new names, so all of them point to the same one-byte
        // record; that is why n7 reads as the seed's value at the end.
        user_cfg_item_head e = head_at(h, 0);
        snprintf(e.name, sizeof(e.name), "n%u", i);
        e.valid_flg = i == 5 ? 0 : 1;  // a free slot that must not be reused
        memcpy(h.data() + UC_HEADS_OFF + i * 52, &e, 52);
    }
    std::string d = py_sha256(std::vector<u8>(h.begin(), h.begin() + UC_CHECK_OFF));
    for (int i = 0; i < 32; i++)
        h[UC_CHECK_OFF + i] = (u8)std::stoi(d.substr(2 * i, 2), nullptr, 16);
    ASSERT_EQ(0, w(0, UC_FLASH_BLOCK_BASE << 16, h.data(), UC_BLOCK_SIZE));
    ASSERT_EQ(0, w(0, (UC_FLASH_BLOCK_BASE + 32) << 16, h.data(), UC_BLOCK_SIZE));
    // Slot 5 is marked free, yet the set is refused: room is judged by the length, not by looking
    // for unused slots.
    EXPECT_EQ(-ENOSPC, kset(0, "one_more", bytes(2, 2)));
    EXPECT_TRUE(sim_printk_contains("Item head too long. (head_length=57148)"));
    std::vector<u8> out;
    ASSERT_EQ(0, kget(0, "n7", &out, 10));
    EXPECT_EQ(bytes(1, 1), out);
}

TEST_F(YarlowTest, DevicesAreApart)
{
    // The same name with another length and seed on each device, so a mix-up would show in the
    // size as well as in the bytes.
    ASSERT_EQ(0, kset(0, "x", bytes(5, 1)));
    ASSERT_EQ(0, kset(1, "x", bytes(6, 2)));
    std::vector<u8> out;
    ASSERT_EQ(0, kget(0, "x", &out, 10));
    EXPECT_EQ(bytes(5, 1), out);
    ASSERT_EQ(0, kget(1, "x", &out, 10));
    EXPECT_EQ(bytes(6, 2), out);
}

class YarlowNoControlTest : public YarlowFixture {
protected:
    void SetUp() override
    {
        // Has to come before the base SetUp, which reads the flag while it loads the modules.
        with_yelvant = false;
        YarlowFixture::SetUp();
    }
};

TEST_F(YarlowNoControlTest, WithoutTheControlDevice)
{
    std::vector<u8> out;
    EXPECT_EQ(-EINVAL, kget(0, "p2p_mem_cfg", &out, 4)) << "no device count";
    EXPECT_EQ(-EINVAL, get_as(user, "p2p_mem_cfg", &out, 4));
    auto core = sym<decltype(&devdrv_get_user_config_core)>("devdrv_get_user_config_core");
    u8 b[16];
    u32 size = 16;
    // This call does not check the device count itself. Item 0 fails because its default comes
    // from the control device, while item 1, with a default of its own, can still be read here
    // though kget refuses it above.
    EXPECT_EQ(-EINVAL, core(0, 0, b, &size)) << "cpu_num_cfg default needs the control device";
    size = 4;
    EXPECT_EQ(0, core(0, 1, b, &size));
    u32 c[3];
    EXPECT_EQ(-EINVAL, sym<decltype(&dev_user_cfg_get_cpu_cfg)>("dev_user_cfg_get_cpu_cfg")(0, c, 12));

    // The stub exports the same two functions as the control device, so it can stand in because
    // that one was not loaded. yarlow was loaded earlier and still sees it, which shows that the
    // functions are looked up when needed, not once at load.
    ASSERT_EQ(0, sim_module_load("yarlow_ctl_stub", "dev_num=3"));
    EXPECT_EQ(-EINVAL, kget(0, "p2p_mem_cfg", &out, 4)) << "more than two devices";
    EXPECT_EQ(-EINVAL, get_as(user, "p2p_mem_cfg", &out, 4));
    EXPECT_EQ(-EINVAL, kset(0, "p2p_mem_cfg", {1, 2, 3, 4}));
    // The count is a load parameter, so the stub has to be unloaded before it can report two
    // devices.
    ASSERT_EQ(0, sim_module_unload("yarlow_ctl_stub"));
    ASSERT_EQ(0, sim_module_load("yarlow_ctl_stub", "dev_num=2"));
    EXPECT_EQ(0, kget(0, "p2p_mem_cfg", &out, 4));
    // Set again because the earlier call left the size at 4, too small for the 16-byte item. The
    // 1, 2, 3 that follow are the stub's split and match neither node of the device tree.
    size = 16;
    EXPECT_EQ(0, core(0, 0, b, &size));
    EXPECT_EQ(1, b[0]);
    EXPECT_EQ(2, b[1]);
    EXPECT_EQ(3, b[2]);
}

}  // namespace
