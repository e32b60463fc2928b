// The crash box end to end: the area found through the device tree or ACPI,
// the header checked and kept across a warm reset, records written, recycled
// and exported through "/dev/kbox", reset records queried, a full area saved
// to "kbox.image".
#include "kbox_fixture.h"

#include <map>
#include <unistd.h>

#include <linux/errno.h>

#include "ioctl_ref.h"

namespace {

using kbox_test::KboxTest;
using kbox_test::read_file;

TEST_F(KboxTest, IoctlNumbersMatchTheSystemEncoding)
{
    EXPECT_EQ(g_kbox_ioctl_ref_export, (unsigned)KBOX_IOCTL_EXPORT);
    EXPECT_EQ(g_kbox_ioctl_ref_query, (unsigned)KBOX_IOCTL_QUERY);
    EXPECT_EQ(0xD0286B07u, (unsigned)KBOX_IOCTL_EXPORT);
    EXPECT_EQ(0xCB306B0Bu, (unsigned)KBOX_IOCTL_QUERY);
}

struct SizeCase {
    uint64_t start;
    uint64_t size;
    bool probed;
    const char *message;
};

TEST_F(KboxTest, AreaBoundsDecideTheProbe)
{
    const SizeCase cases[] = {
        {HW_KBOX_BASE, 0x200000, true, "-------- load OK --------"},
        {HW_KBOX_BASE, 0x8000000, true, "-------- load OK --------"},
        {HW_KBOX_BASE, 0x1FFFFF, false, "g_kbox_size error, size should be 0x200000<g_kbox_size<0x8000000"},
        {HW_KBOX_BASE, 0x8000001, false, "g_kbox_size error, size should be 0x200000<g_kbox_size<0x8000000"},
        {0, 0x200000, false, "g_kbox_phy_start param error."},
        // A range above 4 GiB keeps its full address.
        {0x1240000000ULL, 0x200000, true, "-------- load OK --------"},
        // A range that wraps the address space.
        {0xFFFFFFFFFFF00000ULL, 0x200000, false, "g_kbox_phy_start param error."},
    };
    for (const SizeCase &c : cases) {
        sim_reset();
        hw_regbank *bank = c.probed ? hw_kbox_area_create(c.start, c.size) : nullptr;
        ASSERT_EQ(0, sim_of_load_string(kbox_test::dt_node(c.start, c.size).c_str()));
        ASSERT_EQ(0, sim_module_load("rimbolt"));
        EXPECT_TRUE(sim_printk_contains(c.message)) << std::hex << c.start << " " << c.size;
        EXPECT_EQ(c.probed, sim_path_exists("/dev/kbox")) << std::hex << c.size;
        if (c.probed) {
            std::string info;
            ASSERT_EQ(0, sim_read_file("/proc/kbox/devs/mem_info", &info));
            char want[128];
            snprintf(want, sizeof(want), "mem_phy_start_addr=0x%llx\nmem_phy_size=0x%llx\n",
                     (unsigned long long)c.start, (unsigned long long)c.size);
            EXPECT_EQ(want, info);
            EXPECT_EQ(KBOX_MAGIC, reinterpret_cast<kbox_manage_area *>(hw_regbank_storage(bank))->magic);
        }
        ASSERT_EQ(0, sim_module_unload("rimbolt"));
        if (bank) {
            EXPECT_EQ(0, hw_regbank_map_count(bank));
        }
    }
}

TEST_F(KboxTest, AcpiPropertiesGiveTheRange)
{
    ASSERT_NE(nullptr, hw_kbox_area_create(HW_KBOX_BASE, kSize));
    ASSERT_EQ(0, sim_of_load_string("/kbox\n  acpi = \"KBOX0000\"\n  oskbox_addr = <0x40000000>\n"
                                    "  oskbox_size = <0x200000>\n"));
    ASSERT_EQ(0, sim_module_load("rimbolt"));
    EXPECT_TRUE(sim_path_exists("/dev/kbox"));
    ASSERT_EQ(0, sim_module_unload("rimbolt"));

    sim_reset();
    ASSERT_EQ(0, sim_of_load_string("/kbox\n  acpi = \"KBOX0000\"\n  oskbox_addr = <0x40000000>\n"));
    ASSERT_EQ(0, sim_module_load("rimbolt"));
    EXPECT_TRUE(sim_printk_contains("[kbox drv] failed to acquire oskbox_size: "));
    EXPECT_FALSE(sim_path_exists("/dev/kbox"));
}

TEST_F(KboxTest, UnmappableAreaFailsTheProbe)
{
    // No memory behind the described range: nothing to map.
    ASSERT_EQ(0, sim_of_load_string(kbox_test::dt_node(HW_KBOX_BASE, kSize).c_str()));
    ASSERT_EQ(0, sim_module_load("rimbolt"));
    EXPECT_TRUE(sim_printk_contains("call ioremap phy addr failed"));
    EXPECT_TRUE(sim_printk_contains("[kbox drv] load failed"));
    EXPECT_FALSE(sim_path_exists("/dev/kbox"));
    EXPECT_EQ(0UL, *SIM_EXPORT(g_kbox_type));
    EXPECT_EQ(-ENOMEM, open(1));
    EXPECT_EQ(-EFAULT, reset(1, 1));
}

TEST_F(KboxTest, FreshAreaIsInitialised)
{
    board();
    EXPECT_TRUE(sim_printk_contains("device need init! magic number=0x0, flag=0x20190326"));
    kbox_manage_area *m = manage();
    EXPECT_EQ(KBOX_MAGIC, m->magic);
    EXPECT_EQ(KBOX_MAGIC, m->magic2);
    EXPECT_EQ(KBOX_RESET_OFFSET, m->reset_offset);
    EXPECT_EQ(KBOX_DATA_OFFSET, m->data_offset);
    EXPECT_EQ(data_size(), m->slots[0].free_len);
    EXPECT_EQ(1UL, *SIM_EXPORT(g_kbox_type));
}

TEST_F(KboxTest, ColdBootClearsTheArea)
{
    board(kSize, false, "root=/dev/ram reboot_reason=DEVICE_COLDBOOT quiet");
    memset(area(), 0x5A, kSize);
    ASSERT_EQ(0, sim_module_load("rimbolt"));
    EXPECT_TRUE(sim_printk_contains("init kbox buf after coldboot."));
    EXPECT_TRUE(sim_printk_contains("device need init! magic number=0x0"));
    EXPECT_EQ(KBOX_MAGIC, manage()->magic);
    EXPECT_EQ(0, area()[KBOX_DATA_OFFSET + 100]);
    EXPECT_EQ(0, area()[kSize - 1]);
}

TEST_F(KboxTest, RecordsWriteCloseAndRefuse)
{
    board();
    EXPECT_EQ(-EINVAL, open(0));
    int a = open(0x11);
    ASSERT_EQ(0, a);
    EXPECT_EQ(5, write(a, "hello"));
    int b = open(0x22);
    ASSERT_EQ(1, b);
    EXPECT_EQ(-EINVAL, write(a, "late"));  // not the last opened slot
    EXPECT_EQ(-EINVAL, close(a));
    EXPECT_EQ(3, write(b, "abc"));
    EXPECT_EQ(-EINVAL, SIM_EXPORT(kbox_log_write)(b, nullptr, 1));
    std::string big(data_size() + 1, 'x');
    EXPECT_EQ(-EINVAL, write(b, big));
    EXPECT_EQ(0, close(b));
    auto ranges = sim_wb_cache_ranges();
    ASSERT_EQ(1u, ranges.size());
    EXPECT_EQ(kSize, ranges[0].second);

    kbox_manage_area *m = manage();
    EXPECT_EQ(5u, m->slots[0].used_len);
    EXPECT_EQ(5u, m->slots[1].start);  // follows the previous record
    EXPECT_EQ(3u, m->slots[1].used_len);
    EXPECT_EQ(data_size() - 8, m->slots[1].free_len);
    EXPECT_EQ(0, memcmp(area() + KBOX_DATA_OFFSET, "helloabc", 8));
    EXPECT_EQ(0u, SIM_EXPORT(kbox_get_nospace_flag)());
}

TEST_F(KboxTest, ThirtyThirdOpenRecyclesSlotZero)
{
    board();
    for (u64 i = 0; i < 32; i++) {
        int s = open(i + 1);
        ASSERT_EQ((int)i, s);
        ASSERT_EQ(4, write(s, "rec" + std::to_string(i % 10)));
    }
    kbox_manage_area *m = manage();
    EXPECT_EQ(0u, m->cur_idx);
    EXPECT_EQ(0u, m->oldest_idx);
    EXPECT_EQ(0, open(33));
    EXPECT_EQ(1u, m->oldest_idx);
    EXPECT_EQ(33u, m->slots[0].id);
    EXPECT_EQ(128u, m->slots[0].start);  // after slot 31's data
    EXPECT_EQ(0u, m->slots[0].used_len);
    // The recycled record's four bytes come back to the new one.
    EXPECT_EQ(data_size() - 128 + 4, m->slots[0].free_len);
}

TEST_F(KboxTest, WriteRecyclesOlderRecords)
{
    board();
    int a = open(1);
    std::string half(data_size() / 2, 'a');
    ASSERT_EQ((int)half.size(), write(a, half));
    int b = open(2);
    std::string more(data_size() / 2 + 100, 'b');
    ASSERT_EQ((int)more.size(), write(b, more));
    EXPECT_TRUE(sim_printk_contains("recycle oldest_idx=0 recycle size=100"));
    EXPECT_TRUE(sim_printk_contains("recycled out = "));
    kbox_manage_area *m = manage();
    EXPECT_EQ(0u, m->slots[0].in_use);
    EXPECT_EQ(1u, m->oldest_idx);
    // The record wrapped to the data ring's start.
    EXPECT_EQ('b', area()[KBOX_DATA_OFFSET]);
    EXPECT_EQ('b', area()[kSize - 1]);
}

TEST_F(KboxTest, FullRingMarksTheAreaAndSavesItsImageAtTheNextLoad)
{
    board();
    int a = open(7);
    std::string most(data_size() - 10, 'm');
    ASSERT_EQ((int)most.size(), write(a, most));
    EXPECT_EQ(-EFAULT, write(a, std::string(20, 'n')));
    EXPECT_TRUE(sim_printk_contains("recycle buf fail, ret=-12"));
    EXPECT_EQ(KBOX_NOSPACE_MAGIC, manage()->magic);
    EXPECT_EQ(1u, SIM_EXPORT(kbox_get_nospace_flag)());
    EXPECT_EQ(-ENOMEM, write(a, "x"));

    std::string image((const char *)area(), kSize);
    reload();
    EXPECT_TRUE(sim_printk_contains("there is no enough space to storage last exception event completely"));
    EXPECT_EQ(image, read_file(host(KBOX_IMAGE_PATH)));
    EXPECT_EQ(KBOX_MAGIC, manage()->magic);
    EXPECT_EQ(0u, SIM_EXPORT(kbox_get_nospace_flag)());
    EXPECT_EQ(0, open(8));
}

TEST_F(KboxTest, ResetRecordsWrapAndTheCountRestarts)
{
    board();
    for (u32 i = 0; i < 33; i++)
        ASSERT_EQ((int)i, reset(i % 9 + 1, 100 + i));
    EXPECT_EQ(33u, manage()->reset_count);
    EXPECT_EQ(132u, resets()[0].id);  // the 33rd record took slot 0
    EXPECT_EQ(-EINVAL, reset(0, 1));
    EXPECT_EQ(-EINVAL, reset(10, 1));
    EXPECT_EQ(-EINVAL, reset(1, 0));

    auto *q = new kbox_query_req();
    EXPECT_EQ(-EINVAL, query(q, 0));
    EXPECT_EQ(-EINVAL, query(q, 33));
    EXPECT_TRUE(sim_printk_contains("ioctl query failed. query reset number should be [1, 32]."));
    ASSERT_EQ(0, query(q, 1));  // any valid number returns every record
    for (u32 i = 0; i < 32; i++)
        EXPECT_EQ(132u - i, q->records[i].id) << i;
    EXPECT_EQ(1u, q->reset_flag);
    EXPECT_EQ(0u, q->reset_seen);

    for (u32 i = 33; i < KBOX_RESET_COUNT_MAX; i++)
        reset(1, 1);
    EXPECT_EQ(0u, manage()->reset_count);
    EXPECT_EQ(0, reset(2, 5));
    EXPECT_EQ(1u, manage()->reset_count);
    delete q;
}

TEST_F(KboxTest, WarmResetKeepsRecordsAndExportsThem)
{
    board();
    int a = open(0xA1);
    ASSERT_EQ(9, write(a, "first log"));
    int b = open(0xB2);
    ASSERT_EQ(10, write(b, "second log"));
    ASSERT_EQ(0, close(b));
    reset(3, 0xA1);
    reset(1, 0xB2);
    reset(3, 0xB2);
    reload();

    auto *q = new kbox_query_req();
    ASSERT_EQ(0, query(q, 32, "hmem_extra"));  // prefix match on area type 1
    EXPECT_EQ(1u, q->reset_seen);
    EXPECT_EQ(2u, q->reset_flag);
    EXPECT_EQ(0xB2u, q->records[0].id);
    EXPECT_EQ(3u, q->records[0].type);
    EXPECT_EQ(0xA1u, q->records[2].id);
    EXPECT_EQ(0u, q->records[3].valid);
    EXPECT_EQ(-EINVAL, query(q, 1, "biosnvram"));
    EXPECT_TRUE(sim_printk_contains("device biosnvram not found."));
    delete q;

    std::filesystem::create_directories(host("/var/log/kbox/out1"));
    std::filesystem::create_directories(host("/var/log/kbox/out2"));
    // Type 3, occurrence 2: the second-newest type-3 reset names record A1.
    ASSERT_EQ(0, export_log(3, 2, "/var/log/kbox/out1"));
    EXPECT_EQ("first log", read_file(host("/var/log/kbox/out1/kbox.txt")));
    ASSERT_EQ(0, export_log(3, 1, "/var/log/kbox/out2/"));
    EXPECT_EQ("second log", read_file(host("/var/log/kbox/out2/kbox.txt")));
    // All records, in slot order, into the default path.
    ASSERT_EQ(0, export_log(0, 0, ""));
    EXPECT_EQ("first logsecond log", read_file(host("/var/log/kbox/kbox.txt")));

    EXPECT_EQ(-EFAULT, export_log(3, 3, "/var/log/kbox/out1"));
    EXPECT_TRUE(sim_printk_contains("can't find the log under input conditions."));
    reset(5, 0xEE);
    EXPECT_EQ(-EFAULT, export_log(5, 1, "/var/log/kbox/out1"));
    EXPECT_TRUE(sim_printk_contains("can't match the log under input conditions."));
    struct {
        u32 type, occurrence;
    } bad[] = {{0, 1}, {1, 0}, {10, 1}, {1, 32}};
    for (auto &c : bad)
        EXPECT_EQ(-EINVAL, export_log(c.type, c.occurrence, "/var/log/kbox/out1")) << c.type << "," << c.occurrence;
    EXPECT_TRUE(sim_printk_contains("export log param error."));
    EXPECT_EQ(-EINVAL, export_log(0, 0, "", "pcie"));
    EXPECT_EQ(-EINVAL, export_log(0, 0, std::string(4087, 'd')));
    EXPECT_TRUE(sim_printk_contains("kbox log path too long, input 4087, max 4087"));
    EXPECT_EQ(-EFAULT, export_log(0, 0, "/var/log/kbox/missing/dir"));
    EXPECT_TRUE(sim_printk_contains("open export dir /var/log/kbox/missing fail"));
}

TEST_F(KboxTest, WrappedRecordExportsInOrder)
{
    board();
    int a = open(1);
    ASSERT_EQ((int)(data_size() - 4), write(a, std::string(data_size() - 4, 'a')));
    int b = open(2);
    reset(4, 2);
    // Record 2 starts 4 bytes before the ring's end and recycles record 1.
    ASSERT_EQ(10, write(b, "0123456789"));
    std::filesystem::create_directories(host("/var/log/kbox/w"));
    ASSERT_EQ(0, export_log(4, 1, "/var/log/kbox/w"));
    EXPECT_EQ("0123456789", read_file(host("/var/log/kbox/w/kbox.txt")));
    EXPECT_EQ(0, memcmp(area() + kSize - 4, "0123", 4));
    EXPECT_EQ(0, memcmp(area() + KBOX_DATA_OFFSET, "456789", 6));
}

TEST_F(KboxTest, ExportSkipsSlotsOutsideTheRing)
{
    board();
    int a = open(1);
    ASSERT_EQ(3, write(a, "abc"));
    int b = open(2);
    ASSERT_EQ(3, write(b, "def"));
    // Memory changed under the module (a stray write into the area).
    manage()->slots[0].start = data_size() + 5;
    ASSERT_EQ(0, export_log(0, 0, ""));
    EXPECT_TRUE(sim_printk_contains("log slot 0 does not fit the data ring"));
    EXPECT_EQ("def", read_file(host("/var/log/kbox/kbox.txt")));
}

TEST_F(KboxTest, ExportOfAllSlotsLeavesOutSlotsNotInUse)
{
    board();
    int a = open(1);
    ASSERT_EQ(3, write(a, "abc"));
    int b = open(2);
    ASSERT_EQ(3, write(b, "def"));
    // A recycled slot whose bounds still describe its old data.
    manage()->slots[0].in_use = 0;
    ASSERT_EQ(0, export_log(0, 0, ""));
    EXPECT_EQ("def", read_file(host("/var/log/kbox/kbox.txt")));
}

// Only directories under /var/log/kbox take the export: ".." components,
// other absolute or relative paths and links anywhere on the way are
// refused, and nothing is created or truncated anywhere.
TEST_F(KboxTest, ExportDirectoryMustLieUnderTheExportRoot)
{
    board();
    int a = open(1);
    ASSERT_EQ(3, write(a, "abc"));
    namespace fs = std::filesystem;
    fs::create_directories(host("/etc"));
    fs::create_directories(host("/var/log/kbox/sub/deeper"));
    fs::create_directories(host("/var/log/kboxother"));
    const std::string victim = host("/etc/kbox.txt");
    { std::ofstream(victim) << "keep"; }
    fs::create_directory_symlink(host("/etc"), host("/var/log/kbox/link"));
    fs::create_directory_symlink(host("/etc"), host("/var/log/kbox/sub/link"));
    fs::create_directory_symlink(host("/var/log/kbox/sub"), host("/var/log/kbox/tosub"));

    // Every file of the tree with its content, to show nothing changed.
    auto snapshot = [&] {
        std::map<std::string, std::string> m;
        for (auto &e : fs::recursive_directory_iterator(root_))
            if (e.is_regular_file() && !e.is_symlink())
                m[e.path().string()] = read_file(e.path().string());
        return m;
    };
    struct {
        const char *dir;
        const char *line;
    } refused[] = {
        {"/var/log/kbox/../../../etc", "has a \"..\" component"},
        {"/var/log/kbox/sub/..", "has a \"..\" component"},
        {"/etc", "is not under /var/log/kbox/"},
        {"/var/log/kboxother", "is not under /var/log/kbox/"},
        {"var/log/kbox/sub", "is not under /var/log/kbox/"},
        {"/var/log/kbox/link", "is a link or not a directory"},
        {"/var/log/kbox/link/", "is a link or not a directory"},
        {"/var/log/kbox/sub/link", "is a link or not a directory"},
        {"/var/log/kbox/tosub/deeper", "is a link or not a directory"},
    };
    if (geteuid() != 0)
        GTEST_LOG_(INFO) << "not run as root: the refusals are the module's, but root would not be stopped by modes";
    for (auto &c : refused) {
        sim_printk_clear();
        auto before = snapshot();
        EXPECT_EQ(-EINVAL, export_log(0, 0, c.dir)) << c.dir;
        EXPECT_TRUE(sim_printk_contains(c.line)) << c.dir;
        EXPECT_EQ(before, snapshot()) << c.dir;
        EXPECT_EQ("keep", read_file(victim)) << c.dir;
    }
    // Directories under the root still take it.
    for (const char *dir : {"/var/log/kbox", "/var/log/kbox/sub", "/var/log/kbox//sub/deeper/"}) {
        std::string file = host(std::string(dir) + "/kbox.txt");
        fs::remove(file);
        ASSERT_EQ(0, export_log(0, 0, dir)) << dir;
        EXPECT_EQ("abc", read_file(file)) << dir;
    }
}

// A checked directory swapped for a link right after its check (the first
// component under the root, then the last) cannot lead the export out of
// the root: the file lands in the directory that was checked.
struct swap_after_open {
    std::string root;     // TORVEL_ROOT
    std::string target;   // the layer's path whose open triggers the swap
    std::string moved;    // where the checked directory goes
    std::string link_to;  // what the link put in its place names
    bool done = false;
    static void hook(void *ctx, const char *path)
    {
        auto *s = static_cast<swap_after_open *>(ctx);
        if (s->done || s->target != path)
            return;
        s->done = true;
        std::filesystem::rename(s->root + s->target, s->root + s->moved);
        std::filesystem::create_directory_symlink(s->root + s->link_to, s->root + s->target);
    }
};

TEST_F(KboxTest, ExportDirectorySwappedForALinkAfterItsCheckStaysInside)
{
    board();
    int a = open(1);
    ASSERT_EQ(3, write(a, "abc"));
    namespace fs = std::filesystem;
    auto outside_tree = [&] {
        std::map<std::string, std::string> m;
        for (auto &e : fs::recursive_directory_iterator(root_)) {
            const std::string p = e.path().string();
            if (p.rfind(host("/var/log/kbox/"), 0) == 0)
                continue;
            m[p] = e.is_regular_file() && !e.is_symlink() ? read_file(p) : std::string("<not a file>");
        }
        return m;
    };
    struct {
        const char *checked;  // the component swapped
        const char *moved;    // where it goes
        const char *written;  // where kbox.txt must land
    } cases[] = {
        {"/var/log/kbox/a", "/var/log/kbox/a.moved", "/var/log/kbox/a.moved/b/c/kbox.txt"},
        {"/var/log/kbox/a/b/c", "/var/log/kbox/a/b/c.moved", "/var/log/kbox/a/b/c.moved/kbox.txt"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.checked);
        fs::remove_all(host("/var/log/kbox/a"));
        fs::remove_all(host("/var/log/kbox/a.moved"));
        fs::remove_all(host("/outside"));
        fs::create_directories(host("/var/log/kbox/a/b/c"));
        // The link leads where the rest of the path exists again.
        fs::create_directories(host("/outside/b/c"));
        { std::ofstream(host("/outside/b/c/kbox.txt")) << "keep"; }
        { std::ofstream(host("/outside/kbox.txt")) << "keep"; }
        swap_after_open swap{root_, c.checked, c.moved, "/outside"};
        const auto before = outside_tree();
        sim_set_file_open_hook(swap_after_open::hook, &swap);
        const long ret = export_log(0, 0, "/var/log/kbox/a/b/c");
        sim_set_file_open_hook(nullptr, nullptr);
        EXPECT_TRUE(swap.done) << "the checked directory was never opened";
        EXPECT_EQ(0, ret);
        EXPECT_EQ("abc", read_file(host(c.written)));
        EXPECT_EQ(before, outside_tree()) << "written outside /var/log/kbox";
    }
}

TEST_F(KboxTest, CorruptedHeadersAreReinitialised)
{
    struct Corruption {
        const char *what;
        void (*apply)(kbox_manage_area *m, uint32_t data_size);
    };
    const Corruption cases[] = {
        {"next index", [](kbox_manage_area *m, uint32_t) { m->cur_idx = 32; }},
        {"oldest index", [](kbox_manage_area *m, uint32_t) { m->oldest_idx = 0xFFFFFFFF; }},
        {"reset count", [](kbox_manage_area *m, uint32_t) { m->reset_count = 8192; }},
        {"slot start", [](kbox_manage_area *m, uint32_t ds) { m->slots[5].start = ds; }},
        {"slot lengths", [](kbox_manage_area *m, uint32_t ds) {
             m->slots[3].used_len = ds;
             m->slots[3].free_len = 1;
         }},
        {"length overflow", [](kbox_manage_area *m, uint32_t) {
             m->slots[1].used_len = 0xFFFFFFF0;
             m->slots[1].free_len = 0x20;
         }},
    };
    for (const Corruption &c : cases) {
        sim_reset();
        board();
        int a = open(1);
        ASSERT_EQ(4, write(a, "data"));
        ASSERT_EQ(0, sim_module_unload("rimbolt"));
        c.apply(manage(), data_size());
        sim_printk_clear();
        ASSERT_EQ(0, sim_module_load("rimbolt")) << c.what;
        EXPECT_TRUE(sim_printk_contains("kbox manage area corrupted")) << c.what;
        kbox_manage_area *m = manage();
        EXPECT_EQ(0u, m->cur_idx) << c.what;
        EXPECT_EQ(0u, m->slots[0].in_use) << c.what;
        EXPECT_EQ(data_size(), m->slots[0].free_len) << c.what;
        ASSERT_EQ(0, open(2)) << c.what;
        EXPECT_EQ(4, write(0, "more")) << c.what;
        EXPECT_EQ(0, export_log(0, 0, "")) << c.what;
    }
    // Both indexes at 0 with slot 0 in use is the other pattern refused.
    sim_reset();
    board();
    ASSERT_EQ(0, sim_module_unload("rimbolt"));
    manage()->slots[0].in_use = 1;
    ASSERT_EQ(0, sim_module_load("rimbolt"));
    EXPECT_TRUE(sim_printk_contains("kbox_mange struct error, reinit kbox."));
}

TEST_F(KboxTest, IoctlCommandChecks)
{
    board();
    u8 buf[64] = {};
    EXPECT_EQ(-EINVAL, ioctl(_IOWR('k', 3, int), buf, sizeof(buf)));
    EXPECT_FALSE(sim_printk_contains("cmd type fail."));
    EXPECT_EQ(-EINVAL, ioctl(_IOWR('q', 11, struct kbox_query_req), buf, sizeof(buf)));
    EXPECT_TRUE(sim_printk_contains("kbox_dev_ioctl_common: cmd type fail."));
    // An argument the caller does not own.
    int err = 0;
    struct file *f = sim_open("/dev/kbox", O_RDWR, &err);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(-EFAULT, sim_ioctl(f, KBOX_IOCTL_QUERY, 0x1000));
    sim_close(f);
}

}  // namespace
