// The "vpc" device from user processes: the 24 command values, the gate
// (command numbers, encodings, run state), channels per process (ids,
// modes, queue lengths, create, reserve, release, destroy, close) and the
// owner checks, each through the ioctls and the channel listing.
#include <map>

#include <sim/file_ref.h>
#include <sim/user_fixed.h>

#include "vpc_fixture.h"

namespace {

using mediatest::UserProcess;
using vpctest::VpcTest;

// The command values as a caller built by the kernel's own ioctl macros
// sees them.
TEST(VpcCommands, ValuesAreTheEncodingsOfTheirRecords)
{
    // Entries stand in command-number order without gaps, since the loop checks the low byte
    // against the index. 0x401C7600 splits into direction write, size 0x1C = 28, type 0x76 = 'v'
    // and number 0; a command without a record, such as 0x7601, has only type and number.
    const struct {
        unsigned int cmd, want;
    } table[] = {
        {VPC_IOC_CREATE_CHN, 0x401C7600}, {VPC_IOC_DESTROY_CHN, 0x7601},
        {VPC_IOC_CROP, 0x7DF87602}, {VPC_IOC_RESIZE, 0x7DF87603},
        {VPC_IOC_MULTI_CROP_RESIZE, 0x7DF87604}, {VPC_IOC_MULTI_CROP_RESIZE_PASTE, 0x7DF87605},
        {VPC_IOC_CONVERT_COLOR, 0x7DF87606}, {VPC_IOC_PYRDOWN, 0x7DF87607},
        {VPC_IOC_HISTOGRAM, 0x7DF87608}, {VPC_IOC_GET_RESULT, 0x40087609},
        {VPC_IOC_CREATE_CHN_EX, 0x4050760A}, {VPC_IOC_RESERVE_CHN, 0x401C760B},
        {VPC_IOC_RELEASE_CHN, 0x401C760C}, {VPC_IOC_COPY_MAKE_BORDER, 0x7DF8760D},
        {VPC_IOC_LUT_REMAP, 0x7DF8760E}, {VPC_IOC_MULTI_CROP_RESIZE_BORDER, 0x7DF8760F},
        {VPC_IOC_BATCH_PASTE, 0x50307610}, {VPC_IOC_BATCH_BORDER, 0x50307611},
        {VPC_IOC_WARP_HISTOGRAM, 0x40707612}, {VPC_IOC_BLENDING_LUT, 0x40707613},
        {VPC_IOC_SET_CMDBUF_READONLY, 0x7614}, {VPC_IOC_MULTI_CROP_RESIZE_RESIZE_PASTE, 0x7DF87615},
        {VPC_IOC_SET_CHN_BUFFER, 0x40187616}, {VPC_IOC_WARP_REMAPPING, 0x40507617},
    };
    for (unsigned i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
        EXPECT_EQ(table[i].cmd, table[i].want) << i;
        EXPECT_EQ(table[i].cmd & 0xFF, i);
    }
    // These sizes are part of the command values: 28, 80 and 8 are the 0x1C, 0x50 and 0x08 in the
    // table, so a field added to a record changes its command as well.
    EXPECT_EQ(sizeof(vpc_chn_attr), 28u);
    EXPECT_EQ(sizeof(vpc_chn_attr_ex), 80u);
    EXPECT_EQ(sizeof(vpc_get_result_attr), 8u);
}

TEST_F(VpcTest, GateRefusesBadNumbersEncodingsAndUnsupportedCommands)
{
    UserProcess p;
    struct file *f = p.open("/dev/vpc");
    ASSERT_NE(f, nullptr);
    // The size field of a command has 14 bits, so at most 16383 bytes are copied from here; the
    // scratch buffer they go to also holds 16384.
    uint8_t zero[16384] = {};
    // A number past the last command, 23, gives VPC_ERR_PARAM, while a known number with the wrong
    // direction or size gives -1. The later entries carry their right encoding, so they get past
    // both checks to the answer of the command itself.
    const struct {
        unsigned int cmd;
        u32 want;
    } table[] = {
        {_IO('v', 24), VPC_ERR_PARAM},
        {_IO('v', 0xFF), VPC_ERR_PARAM},
        {_IOC(_IOC_WRITE, 'v', 5, 28), (u32)-1},          // number 5 with another command's size
        {_IO('v', 5), (u32)-1},
        {_IOC(_IOC_WRITE, 'v', 0, 80), (u32)-1},
        {VPC_IOC_WARP_HISTOGRAM, VPC_ERR_NOT_SUPPORT},
        {VPC_IOC_BLENDING_LUT, VPC_ERR_NOT_SUPPORT},
        {VPC_IOC_SET_CHN_BUFFER, VPC_ERR_NOT_SUPPORT},
        {VPC_IOC_WARP_REMAPPING, VPC_ERR_NOT_SUPPORT},
        {VPC_IOC_SET_CMDBUF_READONLY, 0},
        {VPC_IOC_DESTROY_CHN, VPC_ERR_UNEXIST},            // nothing on the file
    };
    for (const auto &k : table)
        EXPECT_EQ(io(p, f, k.cmd, zero, _IOC_SIZE(k.cmd)), k.want) << std::hex << k.cmd;
    // Nothing in progress is left counted: the registry's query says idle.
    int state = 0;
    vpc_record()->pfn_query_state(&state);
    EXPECT_EQ(state, 17);
}

TEST_F(VpcTest, IoctlsRunOnlyWhileTheModuleRuns)
{
    UserProcess p;
    struct file *f = p.open("/dev/vpc");
    ASSERT_NE(f, nullptr);
    // Channel 3 is created before the stop and destroyed in the last line, which shows that it
    // outlives the stop, the exit and the new init.
    ASSERT_EQ(create(p, f, 3), 0u);
    cmpi_module_info *rec = vpc_record();
    rec->pfn_notify(17);
    EXPECT_EQ(create(p, f, 4), VPC_ERR_NOT_READY);
    // This command needs no channel and returns 0 once the gate lets it through, which makes it a
    // plain probe of the run state.
    EXPECT_EQ(io(p, f, VPC_IOC_SET_CMDBUF_READONLY), VPC_ERR_NOT_READY);
    EXPECT_EQ((u32)rec->pfn_init(nullptr), VPC_ERR_NOT_PERM) << "init while stopping";
    rec->pfn_exit();
    EXPECT_EQ(io(p, f, VPC_IOC_SET_CMDBUF_READONLY), VPC_ERR_NOT_READY);
    EXPECT_EQ(rec->pfn_init(nullptr), 0);
    EXPECT_EQ(rec->pfn_init(nullptr), 0) << "a second init is a no-op";
    EXPECT_EQ(io(p, f, VPC_IOC_SET_CMDBUF_READONLY), 0u);
    EXPECT_EQ(rec->pfn_get_ver_magic(), 20190131);
    EXPECT_EQ(io(p, f, VPC_IOC_DESTROY_CHN), 0u);
}

TEST_F(VpcTest, QueueLengthsFollowModeAndRequest)
{
    // Modes 0 and 1 turn a request of 0 into 32. Mode 0 otherwise keeps the length within 10 to
    // 350, so 9 becomes 10 and 351 becomes 350. Modes 2 and 3 ignore the request and use 10 and
    // 40.
    const struct {
        u32 mode, requested, want;
    } table[] = {
        {0, 0, 32}, {0, 5, 10}, {0, 1, 10}, {0, 9, 10}, {0, 10, 10}, {0, 350, 350}, {0, 351, 350},
        {0, 0xFFFFFFFF, 350}, {1, 0, 32}, {1, 200, 200}, {2, 0, 10}, {2, 300, 10}, {3, 0, 40}, {3, 5, 40},
    };
    UserProcess p;
    for (const auto &k : table) {
        // Each case opens a new file but uses channel 7 again, which works only because the close
        // at the end of the pass frees the number.
        struct file *f = p.open("/dev/vpc");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(create(p, f, 7, k.mode, k.requested), 0u) << k.mode << " " << k.requested;
        std::vector<u32> line = listing(7);
        ASSERT_EQ(line.size(), 8u);
        EXPECT_EQ(line[2], VPC_CHN_CREATED);
        EXPECT_EQ(line[5], k.want) << k.mode << " " << k.requested;
        EXPECT_EQ(line[6], k.mode);
        EXPECT_EQ(line[7], 107u);
        p.close(f);
        EXPECT_TRUE(listing(7).empty()) << "close destroys the owner's channel";
    }
}

TEST_F(VpcTest, ChannelIdsAreChecked)
{
    UserProcess p;
    struct file *f = p.open("/dev/vpc");
    ASSERT_NE(f, nullptr);
    // 255 is the last user channel of the first device. The numbers from 256 to 1026 tried here
    // give the range error, but those with the top bit set are answered with VPC_ERR_UNEXIST
    // instead.
    const struct {
        u32 chn, want;
    } table[] = {
        {256, VPC_ERR_CHN_RANGE}, {511, VPC_ERR_CHN_RANGE}, {512, VPC_ERR_CHN_RANGE},
        {1026, VPC_ERR_CHN_RANGE}, {0x80000000u, VPC_ERR_UNEXIST}, {0xFFFFFFFFu, VPC_ERR_UNEXIST},
    };
    for (const auto &k : table) {
        EXPECT_EQ(create(p, f, k.chn), k.want) << k.chn;
        vpc_chn_attr a = attr(k.chn);
        EXPECT_EQ(io(p, f, VPC_IOC_RESERVE_CHN, &a, sizeof(a)), k.want) << k.chn;
    }
    // The same file went through all the refusals above, so this also shows that a refused create
    // or reserve leaves nothing on it.
    EXPECT_EQ(create(p, f, 255), 0u);
    EXPECT_EQ(io(p, f, VPC_IOC_DESTROY_CHN), 0u);
    EXPECT_EQ(io(p, f, VPC_IOC_DESTROY_CHN), VPC_ERR_UNEXIST);
}

TEST_F(VpcTest, UserChannelsShareOneMode)
{
    UserProcess p;
    struct file *a = p.open("/dev/vpc");
    struct file *b = p.open("/dev/vpc");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(create(p, a, 0, 1), 0u);
    // Channel 0 fixed mode 1 for the user channels that follow, so mode 0 is refused even on
    // another file, and the refused create must leave no line in the listing.
    EXPECT_EQ(create(p, b, 1, 0), VPC_ERR_NOT_SUPPORT);
    EXPECT_TRUE(listing(1).empty());
    EXPECT_EQ(create(p, b, 1, 1), 0u);
    EXPECT_EQ(io(p, a, VPC_IOC_DESTROY_CHN), 0u);
    EXPECT_EQ(create(p, a, 0, 3), VPC_ERR_NOT_SUPPORT) << "one user channel of mode 1 still exists";
    EXPECT_EQ(io(p, b, VPC_IOC_DESTROY_CHN), 0u);
    EXPECT_EQ(create(p, a, 0, 3), 0u) << "with no user channel any mode goes";
}

TEST_F(VpcTest, CreateOnATakenChannelOrFileIsRefused)
{
    UserProcess p, q("other");
    struct file *a = p.open("/dev/vpc");
    struct file *b = p.open("/dev/vpc");
    struct file *c = q.open("/dev/vpc");
    ASSERT_TRUE(a && b && c);
    // A length of 20 differs from the 32 that the refused creates would get by default, so an
    // overwritten channel would show in the listing.
    ASSERT_EQ(create(p, a, 9, 0, 20), 0u);
    EXPECT_EQ(create(p, b, 9), VPC_ERR_EXIST);
    EXPECT_EQ(create(q, c, 9), VPC_ERR_EXIST);
    std::vector<u32> line = listing(9);
    ASSERT_EQ(line.size(), 8u);
    EXPECT_EQ(line[5], 20u) << "the existing channel is untouched";
    // The user-channel count is unchanged: after the one destroy any mode goes.
    EXPECT_EQ(create(p, a, 10), VPC_ERR_EXIST) << "a file holds one channel";
    vpc_chn_attr_ex ex = {};
    ex.chn_id = 11;
    EXPECT_EQ(io(p, a, VPC_IOC_CREATE_CHN_EX, &ex, sizeof(ex)), VPC_ERR_EXIST)
        << "the extended create on a file holding a channel";
    EXPECT_TRUE(listing(11).empty());
    EXPECT_EQ(io(p, a, VPC_IOC_DESTROY_CHN), 0u);
    EXPECT_EQ(create(q, c, 9, 2), 0u);
}

TEST_F(VpcTest, ReservationsBelongToTheirReserver)
{
    UserProcess p, q("other");
    struct file *a = p.open("/dev/vpc");
    struct file *b = q.open("/dev/vpc");
    struct file *a2 = p.open("/dev/vpc");
    ASSERT_TRUE(a && b && a2);
    vpc_chn_attr r5 = attr(5);
    ASSERT_EQ(io(p, a, VPC_IOC_RESERVE_CHN, &r5, sizeof(r5)), 0u);
    EXPECT_EQ(io(p, a, VPC_IOC_RESERVE_CHN, &r5, sizeof(r5)), VPC_ERR_NOT_PERM) << "a file reserves once";
    EXPECT_EQ(io(q, b, VPC_IOC_RESERVE_CHN, &r5, sizeof(r5)), VPC_ERR_NOT_PERM) << "reserved already";
    EXPECT_EQ(io(q, b, VPC_IOC_RELEASE_CHN, &r5, sizeof(r5)), VPC_ERR_NOT_PERM) << "not the reserver";
    EXPECT_EQ(create(q, b, 5), VPC_ERR_NOT_PERM) << "another process cannot create what p reserved";
    std::vector<u32> line = listing(5);
    ASSERT_EQ(line.size(), 8u);
    EXPECT_EQ(line[2], VPC_CHN_RESERVED);
    // The reserver creates it, from the reserving file.
    EXPECT_EQ(create(p, a, 5), 0u);
    EXPECT_EQ(listing(5)[2], VPC_CHN_CREATED);
    EXPECT_EQ(io(q, b, VPC_IOC_RESERVE_CHN, &r5, sizeof(r5)), VPC_ERR_NOT_PERM) << "created";
    // This file did not reserve channel 5 itself; the call comes from the reserver's process and
    // returns 0, yet the state stays created.
    EXPECT_EQ(io(p, a2, VPC_IOC_RELEASE_CHN, &r5, sizeof(r5)), 0u) << "releasing a created channel changes nothing";
    EXPECT_EQ(listing(5)[2], VPC_CHN_CREATED);
    // Creating another id after a reservation gives the reservation back.
    vpc_chn_attr r6 = attr(6);
    ASSERT_EQ(io(p, a2, VPC_IOC_RESERVE_CHN, &r6, sizeof(r6)), 0u);
    EXPECT_EQ(create(p, a2, 8), 0u);
    EXPECT_TRUE(listing(6).empty()) << "the reservation of 6 ended with the create of 8";
    EXPECT_EQ(io(q, b, VPC_IOC_RESERVE_CHN, &r6, sizeof(r6)), 0u);
    // Closing a file that only reserved frees the channel.
    q.close(b);
    EXPECT_TRUE(listing(6).empty());
    // Release by the reserver.
    struct file *b2 = q.open("/dev/vpc");
    ASSERT_EQ(io(q, b2, VPC_IOC_RESERVE_CHN, &r6, sizeof(r6)), 0u);
    EXPECT_EQ(io(q, b2, VPC_IOC_RELEASE_CHN, &r6, sizeof(r6)), 0u);
    EXPECT_TRUE(listing(6).empty());
    EXPECT_EQ(io(q, b2, VPC_IOC_RELEASE_CHN, nullptr, 0), VPC_ERR_NOT_PERM) << "a zero record names channel 0";
}

TEST_F(VpcTest, AnInheritedDescriptorActsForNobodyButItsCreator)
{
    UserProcess parent, child("child");
    struct file *f = parent.open("/dev/vpc");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(create(parent, f, 12), 0u);
    // The child holds the same file, as after a fork.
    EXPECT_EQ(io(child, f, VPC_IOC_DESTROY_CHN), VPC_ERR_NOT_PERM);
    EXPECT_EQ(listing(12)[2], VPC_CHN_CREATED);
    // The parent goes first: the child's last close leaves the channel alone.
    child.enter();
    // This takes the child's reference, so the parent's close is not the last one and the file's
    // release does not run yet.
    sim_file_get(f);
    parent.close(f);
    EXPECT_EQ(listing(12).size(), 8u) << "the file is still open in the child";
    // The last reference must be dropped with the child entered, since the outcome depends on who
    // closes: the owner's own last close would destroy the channel.
    child.enter();
    sim_file_put(f);
    std::vector<u32> line = listing(12);
    ASSERT_EQ(line.size(), 8u) << "closed by another process: the channel stays";
    EXPECT_EQ(line[3], (u32)parent.task()->tgid);
    // Unloading takes it down, with its owner still there to give its
    // memory back to.
    parent.enter();
    unload_stack();
}

TEST_F(VpcTest, ExtendedCreateTakesTheCallersCommandBuffer)
{
    UserProcess p;
    struct file *f = p.open("/dev/vpc");
    ASSERT_NE(f, nullptr);
    // The caller's buffer is a mapping of the process's own.
    std::unique_ptr<uint8_t, decltype(&free)> mem((uint8_t *)aligned_alloc(4096, VPC_CMDBUF_SIZE), &free);
    const unsigned long user = 0x50000000;
    p.enter();
    ASSERT_EQ(sim_user_map_fixed(user, mem.get(), VPC_CMDBUF_SIZE), 0);
    const uint8_t *buf = reinterpret_cast<const uint8_t *>(user);
    // Source 1 is the case that uses the address and size; 0 and 7 succeed with both zero. One
    // byte less than VPC_CMDBUF_SIZE is a bad parameter, while twice that size gives VPC_ERR_NOMEM
    // because it runs past the end of the mapping.
    const struct {
        u32 source;
        u64 addr;
        u32 size;
        u32 want;
    } table[] = {
        {1, 0, VPC_CMDBUF_SIZE, VPC_ERR_NULL_PTR},
        {1, (u64)(uintptr_t)buf, VPC_CMDBUF_SIZE - 1, VPC_ERR_PARAM},
        {1, 0x10000, VPC_CMDBUF_SIZE, VPC_ERR_NOMEM},                       // nothing mapped there
        {1, (u64)(uintptr_t)buf, VPC_CMDBUF_SIZE * 2, VPC_ERR_NOMEM},       // past the mapping
        {1, (u64)(uintptr_t)buf, VPC_CMDBUF_SIZE, 0},
        {0, 0, 0, 0},
        {7, 0, 0, 0},
    };
    // The cases share one file and channel 20, so each refusal must leave both free for the next
    // case, and each success is undone by a destroy.
    for (const auto &k : table) {
        vpc_chn_attr_ex ex = {};
        ex.queue_len = 12;
        ex.buf_source = k.source;
        ex.buf_addr = k.addr;
        ex.buf_size = k.size;
        ex.user_data = 0x1122334455667788ULL;
        ex.chn_id = 20;
        ex.user_chn_id = 3;
        EXPECT_EQ(io(p, f, VPC_IOC_CREATE_CHN_EX, &ex, sizeof(ex)), k.want) << k.source << " " << k.size;
        if (k.want == 0) {
            std::vector<u32> line = listing(20);
            ASSERT_EQ(line.size(), 8u);
            EXPECT_EQ(line[5], 12u);
            EXPECT_EQ(io(p, f, VPC_IOC_DESTROY_CHN), 0u);
        } else {
            EXPECT_TRUE(listing(20).empty());
        }
    }
    // Every channel created on the buffer has been destroyed by now, so none still uses it when
    // the mapping goes.
    p.enter();
    EXPECT_EQ(sim_user_unmap_fixed(user), 0);
}

class VpcTwoDevices : public VpcTest {
protected:
    // Set in the constructor because Google Test runs it before SetUp, which brings up the devices
    // and loads the modules.
    VpcTwoDevices()
    {
        chips_ = 2;
        per_chip_ = 12;
    }
};

TEST_F(VpcTwoDevices, ChannelsOfTheSecondDevice)
{
    UserProcess p;
    struct file *f = p.open("/dev/vpc");
    ASSERT_NE(f, nullptr);
    // Each device spans 513 numbers, so 513 + 255 = 768 is channel 255 of device 1. The listing
    // gives the device first and keeps 768 as the channel number.
    EXPECT_EQ(create(p, f, 513 + 255), 0u);
    std::vector<u32> line = listing(513 + 255);
    ASSERT_EQ(line.size(), 8u);
    EXPECT_EQ(line[0], 1u);
    EXPECT_EQ(io(p, f, VPC_IOC_DESTROY_CHN), 0u);
}

class VpcElsewhere : public VpcTest {
protected:
    // SetUp loads the modules after the constructor has run, so the property is in place by then.
    VpcElsewhere() { media_props_.push_back("vpc-in-zqvcore = <1>"); }
};

TEST_F(VpcElsewhere, LoadWhereAnotherCoreRunsTheEngineCreatesNothing)
{
    int err = 0;
    UserProcess p;
    p.enter();
    // SetUp has already loaded vpc at this point. With the property set, neither its device node
    // nor its function table in the registry exists.
    struct file *f = sim_open("/dev/vpc", O_RDWR, &err);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(SIM_EXPORT(cmpi_get_module_func_by_id)(QM_ID_VPC), nullptr);
}

}  // namespace
