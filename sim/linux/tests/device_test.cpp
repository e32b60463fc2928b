// End-to-end tests of the device surfaces through a small module: module
// parameters in sysfs, a character device driven by path (read, write,
// ioctl, mmap, poll), and the MPI helpers against Python's integers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sim/kernel.h>

#include <linux/ktime.h>
#include <linux/mm.h>
#include <linux/mpi.h>
#include <linux/slab.h>

#include "mpi_golden.h"
#include "simtest_chardev.h"

namespace {

constexpr const char *kNode = "/dev/simtest_chr";
constexpr const char *kParams = "/sys/module/simtest_chardev/parameters/";

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override { sim_reset(); }
    void TearDown() override { sim_reset(); }
};

std::string param_path(const char *name) { return std::string(kParams) + name; }

// ---- module parameters in sysfs --------------------------------------------
TEST_F(DeviceTest, ModuleParametersAppearInSysfs)
{
    ASSERT_EQ(0, sim_module_load("simtest_chardev", "fifo_size=100 verbose=1"));
    EXPECT_TRUE(sim_path_exists("/sys/module/simtest_chardev"));
    EXPECT_FALSE(sim_path_exists(param_path("internal_only").c_str()));  // perm 0: no file

    struct param_case {
        const char *param;
        const char *write;
        ssize_t write_rc;     // what the write returns
        const char *after;    // what a read gives afterwards
    };
    const param_case cases[] = {
        {"fifo_size", "5\n", -EACCES, "100\n"},  // 0444: not writable, even by root
        {"verbose", "7\n", 2, "7\n"},
        {"verbose", "-3", 2, "-3\n"},
        {"verbose", "abc\n", -EINVAL, "-3\n"},  // the set function refuses
        {"verbose", "99999999999", -ERANGE, "-3\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.param) + " <- " + c.write);
        EXPECT_EQ(c.write_rc, sim_write_file(param_path(c.param).c_str(), c.write));
        std::string v;
        ASSERT_EQ(0, sim_read_file(param_path(c.param).c_str(), &v));
        EXPECT_EQ(c.after, v);
    }
    EXPECT_EQ("-3\n", sim_module_param("simtest_chardev", "verbose"));

    // An unprivileged process may read a 0644 parameter but not write it.
    sim_task_desc user;
    user.uid = 1000;
    user.cap_effective[0] = user.cap_effective[1] = 0;
    struct task_struct *t = sim_task_create(user);
    sim_set_current(t);
    std::string v;
    EXPECT_EQ(0, sim_read_file(param_path("verbose").c_str(), &v));
    EXPECT_EQ(-EACCES, sim_write_file(param_path("verbose").c_str(), "1\n"));
    sim_set_current(nullptr);

    // A file left open across the unload answers -ENODEV, and the
    // directory goes with the module.
    struct file *f = sim_open(param_path("verbose").c_str(), O_RDONLY);
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(0, sim_module_unload("simtest_chardev"));
    EXPECT_FALSE(sim_path_exists("/sys/module/simtest_chardev"));
    char buf[16];
    EXPECT_EQ(-ENODEV, sim_read(f, buf, sizeof(buf)));
    sim_close(f);

    // A module without visible parameters gets its directory only.
    ASSERT_EQ(0, sim_module_load("simtest_provider"));
    EXPECT_TRUE(sim_path_exists("/sys/module/simtest_provider/parameters/fail_init"));
    EXPECT_EQ(0, sim_module_unload("simtest_provider"));
    // A failing init leaves nothing behind.
    EXPECT_EQ(-EIO, sim_module_load("simtest_provider", "fail_init=1"));
    EXPECT_FALSE(sim_path_exists("/sys/module/simtest_provider"));
}

// ---- the character device ---------------------------------------------------
TEST_F(DeviceTest, CharacterDeviceByPath)
{
    ASSERT_EQ(0, sim_module_load("simtest_chardev", "fifo_size=16"));
    int err = 0;
    struct file *a = sim_open(kNode, O_RDWR | O_NONBLOCK, &err);
    ASSERT_NE(nullptr, a) << err;
    struct file *b = sim_open(kNode, O_RDWR | O_NONBLOCK);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(1, sim_module_refcount("simtest_chardev") >= 1 ? 1 : 0);
    EXPECT_EQ(-EWOULDBLOCK, sim_module_unload("simtest_chardev"));  // open files pin it

    // ioctl with the real command numbers and a mapped user record.
    struct simtest_chr_info info = {};
    sim_user_map(&info, sizeof(info));
    EXPECT_EQ(0, sim_ioctl(a, SIMTEST_CHR_GET_INFO, (unsigned long)&info));
    EXPECT_EQ(1U, info.open_id);
    EXPECT_EQ(16U, info.fifo_size);  // rounded to a power of two by kfifo_alloc
    EXPECT_EQ(0, sim_ioctl(b, SIMTEST_CHR_GET_INFO, (unsigned long)&info));
    EXPECT_EQ(2U, info.open_id);
    sim_user_unmap(&info);
    EXPECT_EQ(-EFAULT, sim_ioctl(a, SIMTEST_CHR_GET_INFO, (unsigned long)&info));  // no longer mapped
    EXPECT_EQ(-ENOTTY, sim_ioctl(a, _IO('S', 99), 0));

    // Writes queue bytes for any reader; a full ring takes what fits.
    char rd[32] = {};
    EXPECT_EQ(-EAGAIN, sim_read(a, rd, sizeof(rd)));
    EXPECT_EQ(5, sim_write(a, "hello", 5));
    EXPECT_EQ(EPOLLIN | EPOLLRDNORM | EPOLLOUT | EPOLLWRNORM, sim_poll(b));
    EXPECT_EQ(11, sim_write(a, "0123456789abcdef", 16));
    EXPECT_EQ(EPOLLIN | EPOLLRDNORM, sim_poll(b));
    EXPECT_EQ(-EAGAIN, sim_write(a, "x", 1));
    EXPECT_EQ(3, sim_read(b, rd, 3));
    EXPECT_EQ("hel", std::string(rd, 3));
    EXPECT_EQ(13, sim_read(b, rd, sizeof(rd)));
    EXPECT_EQ("lo0123456789a", std::string(rd, 13));
    // A user buffer that is not mapped gives -EFAULT and loses nothing.
    EXPECT_EQ(3, sim_write(a, "xyz", 3));
    EXPECT_EQ(-EFAULT, sim_read_user(b, rd, sizeof(rd)));
    EXPECT_EQ(3, sim_read(b, rd, sizeof(rd)));
    EXPECT_EQ("xyz", std::string(rd, 3));

    // mmap shows the driver's page: the bytes it filled are the ones mapped.
    u32 seed = 0xF0;
    sim_user_map(&seed, sizeof(seed));
    EXPECT_EQ(0, sim_ioctl(a, SIMTEST_CHR_FILL, (unsigned long)&seed));
    sim_user_unmap(&seed);
    void *mapped = nullptr;
    ASSERT_EQ(0, sim_mmap(a, PAGE_SIZE, 0, &mapped));
    ASSERT_NE(nullptr, mapped);
    const auto *bytes = (const unsigned char *)mapped;
    for (size_t i = 0; i < PAGE_SIZE; i += 97)
        ASSERT_EQ((unsigned char)(0xF0 + i), bytes[i]) << i;
    EXPECT_EQ(-EINVAL, sim_mmap(a, 2 * PAGE_SIZE, 0, &mapped));
    EXPECT_EQ(-EINVAL, sim_mmap(a, PAGE_SIZE, 1, &mapped));
    // The VMA shows what the driver's mmap set on it.
    void *user = sim_mmap_user(a, PAGE_SIZE, 0, SIM_PROT_READ);
    ASSERT_NE(nullptr, user);
    sim_vma_desc vd{};
    ASSERT_TRUE(sim_vma_info((const char *)user + 100, &vd));
    EXPECT_EQ(vd.start, (unsigned long)user);
    EXPECT_EQ(vd.end - vd.start, PAGE_SIZE);
    EXPECT_EQ(vd.flags & (VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP),
              VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP);
    EXPECT_EQ(vd.remap_prot, vd.page_prot);
    EXPECT_EQ(0, sim_munmap(user, PAGE_SIZE));
    EXPECT_FALSE(sim_vma_info(user, &vd));

    // Ids come from a cyclic IDR: a new open after a close does not reuse 1.
    EXPECT_EQ(0, sim_close(a));
    struct file *c = sim_open(kNode, O_RDONLY);
    ASSERT_NE(nullptr, c);
    sim_user_map(&info, sizeof(info));
    EXPECT_EQ(0, sim_ioctl(c, SIMTEST_CHR_GET_INFO, (unsigned long)&info));
    sim_user_unmap(&info);
    EXPECT_EQ(3U, info.open_id);
    EXPECT_EQ(-EBADF, sim_write(c, "x", 1));  // opened read-only
    EXPECT_EQ(0, sim_close(b));
    EXPECT_EQ(0, sim_close(c));
    EXPECT_EQ(0, sim_module_unload("simtest_chardev"));
    EXPECT_FALSE(sim_path_exists(kNode));
}

// A file held open across its module's unload never calls into the
// unloaded code: sysfs answers -ENODEV, proc -EIO (as the kernel's do).
TEST_F(DeviceTest, FilesOpenAcrossUnloadAnswerWithoutTheModule)
{
    struct {
        const char *path;
        const char *before;
        ssize_t after;
    } cases[] = {
        {"/sys/class/simtest_chr/simtest_chr/queued", "0\n", -ENODEV},
        {"/proc/simtest_chr", "queued 0\n", -EIO},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(0, sim_module_load("simtest_chardev")) << c.path;
        int err = 0;
        struct file *f = sim_open(c.path, O_RDONLY, &err);
        ASSERT_NE(nullptr, f) << c.path << " " << err;
        char buf[64] = {};
        ssize_t n = sim_read(f, buf, sizeof(buf));
        EXPECT_EQ(std::string(c.before), std::string(buf, n > 0 ? (size_t)n : 0)) << c.path;
        ASSERT_EQ(0, sim_module_unload("simtest_chardev")) << c.path;
        EXPECT_FALSE(sim_path_exists(c.path)) << c.path;
        sim_lseek(f, 0, SEEK_SET);
        EXPECT_EQ(c.after, sim_read(f, buf, sizeof(buf))) << c.path;
        EXPECT_EQ(0, sim_close(f)) << c.path;
    }
}

TEST_F(DeviceTest, FailedInitUnwindsEveryStep)
{
    // Each allocation of the init in turn fails; the load fails cleanly and
    // leaves no node, no live allocation and a module that loads afterwards.
    // A first load makes the layer's own directories (/sys/module, ...).
    ASSERT_EQ(0, sim_module_load("simtest_chardev"));
    ASSERT_EQ(0, sim_module_unload("simtest_chardev"));
    long live = sim_live_allocations();
    int failures = 0;
    for (unsigned long nth = 1; nth < 64; nth++) {
        sim_fail_alloc_after(nth);
        int rc = sim_module_load("simtest_chardev");
        sim_fail_alloc_clear();
        if (rc == 0) {
            ASSERT_EQ(0, sim_module_unload("simtest_chardev"));
            break;
        }
        failures++;
        EXPECT_EQ(-ENOMEM, rc) << nth;
        EXPECT_FALSE(sim_path_exists(kNode)) << nth;
        EXPECT_FALSE(sim_module_loaded("simtest_chardev")) << nth;
        EXPECT_EQ(live, sim_live_allocations()) << nth;
    }
    EXPECT_GE(failures, 3);
}

// ---- blocking poll ------------------------------------------------------------
class PollTest : public ::testing::TestWithParam<sim_time_mode> {
protected:
    void SetUp() override
    {
        sim_reset();
        sim_time_set_mode(GetParam());
        ASSERT_EQ(0, sim_module_load("simtest_chardev"));
        file_ = sim_open(kNode, O_RDWR | O_NONBLOCK);
        ASSERT_NE(nullptr, file_);
    }
    void TearDown() override
    {
        if (file_)
            sim_close(file_);
        sim_reset();
    }
    // Runs sim_poll_wait on its own thread; in virtual time this thread
    // moves the clock until the poller is done (capped, never hanging).
    __poll_t poll_from_thread(__poll_t events, long timeout_ms, void (*kick)(struct file *))
    {
        std::atomic<bool> done{false};
        auto fut = std::async(std::launch::async, [&] {
            __poll_t r = sim_poll_wait(file_, events, timeout_ms);
            done = true;
            return r;
        });
        if (kick)
            kick(file_);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            if (GetParam() == SIM_TIME_VIRTUAL)
                sim_time_advance_ms(5);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(done.load()) << "poll did not return";
        if (!done) {
            // Unblock the poller so the test ends: a write wakes it.
            sim_write(file_, "u", 1);
        }
        return fut.get();
    }
    struct file *file_ = nullptr;
};

TEST_P(PollTest, ReadyAtOnce)
{
    EXPECT_EQ(EPOLLOUT, sim_poll_wait(file_, EPOLLOUT, 0));
    EXPECT_EQ(0U, sim_poll_wait(file_, EPOLLIN, 0));
    ASSERT_EQ(1, sim_write(file_, "a", 1));
    EXPECT_EQ(EPOLLIN | EPOLLRDNORM, sim_poll_wait(file_, EPOLLIN | EPOLLRDNORM, 0));
}

TEST_P(PollTest, TimesOutWithoutAnEvent)
{
    u64 start = ktime_get_ns();
    EXPECT_EQ(0U, poll_from_thread(EPOLLIN, 200, nullptr));
    EXPECT_GE(ktime_get_ns() - start, 200ULL * 1000000ULL);
}

TEST_P(PollTest, WakesOnAWriteFromAnotherProcess)
{
    auto kick = [](struct file *) {
        struct file *w = sim_open(kNode, O_WRONLY);
        ASSERT_NE(nullptr, w);
        EXPECT_EQ(3, sim_write(w, "abc", 3));
        sim_close(w);
    };
    EXPECT_EQ(EPOLLIN, poll_from_thread(EPOLLIN, 20000, kick));
}

TEST_P(PollTest, WakesFromATimerInSoftirqContext)
{
    auto kick = [](struct file *f) {
        u32 ms = 50;
        sim_user_map(&ms, sizeof(ms));
        EXPECT_EQ(0, sim_ioctl(f, SIMTEST_CHR_LATER, (unsigned long)&ms));
        sim_user_unmap(&ms);
    };
    EXPECT_EQ(EPOLLIN | EPOLLRDNORM, poll_from_thread(EPOLLIN | EPOLLRDNORM, 20000, kick));
    char c = 0;
    EXPECT_EQ(1, sim_read(file_, &c, 1));
    EXPECT_EQ('!', c);
}

INSTANTIATE_TEST_SUITE_P(BothTimeModes, PollTest, ::testing::Values(SIM_TIME_VIRTUAL, SIM_TIME_REAL),
                         [](const auto &info) { return info.param == SIM_TIME_VIRTUAL ? "Virtual" : "Real"; });

// ---- MPI ------------------------------------------------------------------------
std::vector<u8> unhex(const char *h)
{
    std::vector<u8> out;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2)
        out.push_back((u8)std::stoi(std::string(h + i, 2), nullptr, 16));
    return out;
}
MPI mpi_from_hex(const char *h)
{
    std::vector<u8> b = unhex(h);
    return mpi_read_raw_data(b.data(), b.size());
}
std::vector<u8> strip(std::vector<u8> v)
{
    size_t i = 0;
    while (i < v.size() && v[i] == 0)
        i++;
    return std::vector<u8>(v.begin() + (long)i, v.end());
}

TEST_F(DeviceTest, MpiPowmMatchesPythonIntegers)
{
    for (const auto &g : kMpiGolden) {
        SCOPED_TRACE(g.name);
        MPI base = mpi_from_hex(g.base), exp = mpi_from_hex(g.exp), mod = mpi_from_hex(g.mod);
        MPI want = mpi_from_hex(g.result);
        MPI res = mpi_alloc(0);
        ASSERT_TRUE(base && exp && mod && want && res);
        ASSERT_EQ(0, mpi_powm(res, base, exp, mod));
        EXPECT_EQ(0, mpi_cmp(res, want));
        EXPECT_LT(mpi_cmp(res, mod), 0);
        std::vector<u8> expect = strip(unhex(g.result));
        EXPECT_EQ(expect.empty() ? 0U : (unsigned)((expect.size() - 1) * 8 + (unsigned)fls(expect[0])),
                  mpi_get_nbits(res));

        // Big-endian bytes without leading zeros, in a caller's buffer or a
        // fresh one; a short buffer is refused.
        std::vector<u8> buf(expect.size() + 4);
        unsigned int n = 0;
        int sign = -1;
        ASSERT_EQ(0, mpi_read_buffer(res, buf.data(), (unsigned)buf.size(), &n, &sign));
        EXPECT_EQ(0, sign);
        EXPECT_EQ(expect, std::vector<u8>(buf.begin(), buf.begin() + n));
        if (!expect.empty()) {
            EXPECT_EQ(-EOVERFLOW, mpi_read_buffer(res, buf.data(), (unsigned)expect.size() - 1, &n, &sign));
        }
        u8 *heap = (u8 *)mpi_get_buffer(res, &n, &sign);
        ASSERT_NE(nullptr, heap);
        EXPECT_EQ(expect, std::vector<u8>(heap, heap + n));
        kfree(heap);
        for (MPI m : {base, exp, mod, want, res})
            mpi_free(m);
    }

    MPI one = mpi_read_raw_data("\x01", 1);
    MPI zero = mpi_alloc(0);
    MPI r = mpi_alloc(0);
    EXPECT_EQ(-EINVAL, mpi_powm(r, one, one, zero));  // modulus 0
    EXPECT_EQ(0, mpi_cmp_ui(one, 1));
    EXPECT_GT(mpi_cmp_ui(one, 0), 0);
    EXPECT_LT(mpi_cmp(zero, one), 0);
    for (MPI m : {one, zero, r})
        mpi_free(m);
    sim_fail_alloc_after(1);
    EXPECT_EQ(nullptr, mpi_alloc(0));
}

}  // namespace
