// Kernel-side file access: the layer's own entries first, then files under
// TORVEL_ROOT; executable paths per mount namespace; simple_strtoul.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sim/kernel.h>

#include <linux/fs.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>

namespace {

int show_hello(struct seq_file *m, void *v)
{
    (void)v;
    seq_puts(m, "from the layer\n");
    return 0;
}

class KfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kfile_root.XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("TORVEL_ROOT", dir.c_str(), 1);
        sim_reset();
    }
    void TearDown() override
    {
        sim_reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string read_all(const char *path)
    {
        struct file *f = filp_open(path, O_RDONLY, 0);
        if (IS_ERR_OR_NULL(f))
            return "<" + std::to_string(PTR_ERR(f)) + ">";
        char buf[256];
        loff_t pos = 0;
        ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
        filp_close(f, nullptr);
        return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, (size_t)n);
    }
    std::string dir;
};

TEST_F(KfileTest, PathsResolveToLayerEntriesThenTheRoot)
{
    std::filesystem::create_directories(dir + "/proc");
    std::ofstream(dir + "/proc/hello") << "machine file\n";
    std::filesystem::create_directories(dir + "/etc");
    std::ofstream(dir + "/etc/conf") << "0123456789";
    EXPECT_EQ("machine file\n", read_all("/proc/hello")) << "no layer entry yet";
    ASSERT_NE(nullptr, proc_create_single("hello", 0444, nullptr, show_hello));
    EXPECT_EQ("from the layer\n", read_all("/proc/hello"));
    remove_proc_entry("hello", nullptr);
    EXPECT_EQ("0123456789", read_all("/etc/conf"));
    EXPECT_EQ("<" + std::to_string(-ENOENT) + ">", read_all("/etc/missing"));
    EXPECT_EQ("<" + std::to_string(-EINVAL) + ">", read_all("relative"));

    struct file *f = filp_open("/etc/conf", O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(f));
    EXPECT_EQ(10, i_size_read(file_inode(f)));
    EXPECT_EQ(7, vfs_llseek(f, -3, SEEK_END));
    char c = 0;
    EXPECT_EQ(1, kernel_read(f, &c, 1, &f->f_pos));
    EXPECT_EQ('7', c);
    EXPECT_EQ(8, f->f_pos);
    char buf[64];
    EXPECT_EQ(-EINVAL, (long)(intptr_t)d_absolute_path(nullptr, buf, sizeof(buf)));
    char *p = d_absolute_path(&f->f_path, buf, sizeof(buf));
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_STREQ("/etc/conf", p);
    filp_close(f, nullptr);
}

TEST_F(KfileTest, ExecutablePathInOwnAndInitialNamespace)
{
    struct mnt_namespace *ns = sim_mnt_ns_create();
    sim_task_desc d;
    d.exe = "/var/svc";
    d.exe_init_ns = "/jail/var/svc";
    d.mnt_ns = ns;
    struct task_struct *t = sim_task_create(d);
    struct file *exe = get_task_exe_file(t);
    ASSERT_NE(nullptr, exe);
    char buf[64];
    EXPECT_STREQ("/var/svc", file_path(exe, buf, sizeof(buf)));
    EXPECT_STREQ("/jail/var/svc", d_absolute_path(&exe->f_path, buf, sizeof(buf)));
    EXPECT_STREQ("svc", exe->f_path_dentry->d_name);
    EXPECT_TRUE(IS_ERR(d_absolute_path(&exe->f_path, buf, 5)));
    fput(exe);
    sim_mnt_ns_destroy(ns);
}

TEST_F(KfileTest, SimpleStrtoul)
{
    struct {
        const char *in;
        unsigned base;
        unsigned long want;
        size_t used;
    } cases[] = {
        {"12-3", 0, 12, 2}, {"0x1f,", 0, 31, 4}, {"017", 0, 15, 3}, {"0", 0, 0, 1},
        {"0x", 0, 0, 1},    {"ff", 16, 255, 2},  {"0xFF", 16, 255, 4}, {"-1", 10, 0, 0},
    };
    for (const auto &c : cases) {
        char *end = nullptr;
        EXPECT_EQ(c.want, simple_strtoul(c.in, &end, c.base)) << c.in;
        EXPECT_EQ(c.used, (size_t)(end - c.in)) << c.in;
    }
}

}  // namespace
