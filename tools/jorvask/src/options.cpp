// Options, the translation of rows and addresses, and the recorded ranges in
// error_addr.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jorvask.h"
#include "jorvask_paths.h"

// Reset by JorvaskMain, then filled by ParseTesterOptions.
TesterSettings g_settings;
// Set only when a run is requested; otherwise the ranges go to error_addr instead.
std::vector<TestRange> g_requested;

namespace {

// Descriptor of the address translation, -1 while closed.
int g_transFd = -1;

const char *const kUsage[] = {
    "usage:",
    "  jorvask [options]",
    "  optional arguments:",
    "    --thread_count <integer> : set thread number in memory test",
    "    --step_size <integer> : set test step size(MB) of each worker in memory test",
    "    --cpu_bind <cpumask> : set cpu mask(in taskset style, i.e. 0-4,6,9-12) in memory test",
    "    --free: test all free HBM",
    "    --address <physical address> : set the physical address to test",
    "    --row <physical row> : set the physical row to test",
    "    --run: start testing",
    "    --stop: kill all jorvask by sending SIGTERM",
    "    --time <integer> : set the test time in second",
    "    --timeout <integer> : set the maximum test time in second",
};

// The last field is what getopt returns, and it must agree with the short option string and the
// switch in ParseTesterOptions. Case matters: 't' is thread_count and 'T' is time, while 'd' is
// stop. The all-zero entry ends the table.
const struct option kOptions[] = {
    {"row", required_argument, nullptr, 'r'},         {"address", required_argument, nullptr, 'a'},
    {"free", no_argument, nullptr, 'f'},              {"time", required_argument, nullptr, 'T'},
    {"run", no_argument, nullptr, 'R'},               {"stop", no_argument, nullptr, 'd'},
    {"timeout", required_argument, nullptr, 'O'},     {"thread_count", required_argument, nullptr, 't'},
    {"step_size", required_argument, nullptr, 's'},   {"cpu_bind", required_argument, nullptr, 'c'},
    {"help", no_argument, nullptr, 'h'},              {nullptr, 0, nullptr, 0},
};

// Repeated options add up: --row 0x1 --row 0x5 gives "0x1,0x5". An unsuitable argument is dropped
// with a message and does not fail the command line.
void AppendAddressArg(std::string *list, const char *arg)
{
    int check = CheckAddressArg(arg);
    if (check == 1) {
        printf("Address length is too long, skipping.\n");
        return;
    }
    if (check == 2) {
        printf("Address contains invalid character, skipping.\n");
        return;
    }
    try {
        // The joined text is built apart and swapped in afterwards, so the list keeps its old
        // content if an allocation throws.
        std::string joined = list->empty() ? std::string(arg) : *list + "," + arg;
        list->swap(joined);
    } catch (...) {
        fprintf(stderr, "Failed to splice new address/row parameters, ignoring.");
    }
}

int ParseTime(const char *arg, unsigned long *out)
{
    unsigned long v = 0;
    // Zero is refused as well as anything above JVK_MAX_TIME, and *out keeps its previous value on
    // failure.
    if (ParseWholeNumber(arg, &v) != 0 || v < 1 || v > JVK_MAX_TIME) {
        return -1;
    }
    *out = v;
    return 0;
}

// Ranges of one list; -1 when a translation fails.
int CollectRanges(const std::string &list, bool rows, std::vector<TestRange> *out)
{
    const uint64_t window = rows ? JVK_ROW_WINDOW : JVK_ADDR_WINDOW;
    for (const AddressItem &it : ParseAddressItems(list)) {
        if (it.kind == AddressItem::kSkip) {
            continue;
        }
        // Rows and addresses are collected into the same vector, so the limit applies to both
        // together. Reaching it ends the list but is no error; the ranges so far are kept.
        if (out->size() >= JVK_MAX_RANGES) {
            printf("Segment address list length is too long\n");
            break;
        }
        // A row number moves up past the 7 column bits to the place where TranslateHbmAddress
        // looks for it: row 0x3 becomes 0x180, which is split again into row 3, column 0.
        uint64_t a = rows ? it.a << 7 : it.a;
        uint64_t b = rows ? it.b << 7 : it.b;
        uint64_t ta = 0;
        if (TranslateHbmAddress(a, &ta) != 0) {
            return -1;
        }
        // A range with equal ends counts as a single item and gets the full window. Ranges are
        // inclusive, hence the - 1.
        if (it.kind == AddressItem::kSingle || a == b) {
            out->push_back({ta, ta + window - 1});
            continue;
        }
        uint64_t tb = 0;
        if (TranslateHbmAddress(b, &tb) != 0) {
            return -1;
        }
        out->push_back({ta, tb});
    }
    return 0;
}

// Appends the ranges to error_addr, one per line as "0x1000-0x1fff", the form ParseErrorAddrLine
// reads back. With --free the single word "free" is written in place of the ranges.
int RecordRanges(const std::vector<TestRange> &ranges)
{
    std::string path = GetErrorAddrPath();
    if (path.empty()) {
        return -1;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        printf("Error address file is a symlink\n");
        return -1;
    }
    // O_NOFOLLOW repeats the symlink check within the open itself, as the path could change after
    // lstat; open then fails with ELOOP. Mode 0600 applies only when the file is created.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ELOOP) {
            printf("Error address file is a symlink\n");
        } else {
            printf("Failed to open error address file: %s\n", strerror(errno));
        }
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        printf("Failed to get the file stat: %s\n", strerror(errno));
        close(fd);
        return -1;
    }
    // On success the stream owns fd and fclose closes it, so fd is closed by hand only when fdopen
    // fails.
    FILE *f = fdopen(fd, "a");
    if (f == nullptr) {
        close(fd);
        return -1;
    }
    if (g_settings.free) {
        fputs("free\n", f);
    } else {
        for (const TestRange &r : ranges) {
            fprintf(f, "0x%lx-0x%lx\n", (unsigned long)r.first, (unsigned long)r.last);
        }
    }
    // The lines may still sit in the stream buffer until now, so a write error such as a full disk
    // can first show up here.
    return fclose(f) == 0 ? 0 : -1;
}

// Ranges are gathered in a local vector, so a failed translation neither changes g_requested nor
// writes a partial list to the file.
int ParseAddressLists(void)
{
    std::vector<TestRange> ranges;
    if (CollectRanges(g_settings.rows, true, &ranges) != 0 || CollectRanges(g_settings.addresses, false, &ranges) != 0) {
        return -1;
    }
    if (!g_settings.run) {
        return RecordRanges(ranges);
    }
    g_requested = ranges;
    return 0;
}

} // namespace

// Prefixes a path with TORVEL_ROOT. Trailing slashes are removed because abs_path brings its own:
// "/tmp/t/" and "/proc/x" give "/tmp/t/proc/x". Unset or empty, the root shrinks from "/" to ""
// and the path stays as it is.
std::string RootPath(const char *abs_path)
{
    const char *r = getenv("TORVEL_ROOT");
    std::string root = (r != nullptr && r[0] != '\0') ? r : "/";
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    return root + abs_path;
}

long OnlineCpus(void)
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // Falling back to 1 when sysconf fails keeps CPU 0 usable in ParseCpuList and the thread limit
    // above zero.
    return n > 0 ? n : 1;
}

void PrintTesterUsage(void)
{
    for (const char *line : kUsage) {
        printf("%s\n", line);
    }
}

int OpenTranslation(void)
{
    std::string path = RootPath(JVK_TRANS_PATH);
    g_transFd = g_driver->open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (g_transFd < 0) {
        printf("Failed to open %s\n", JVK_TRANS_PATH);
        return -1;
    }
    return 0;
}

// May be called repeatedly or after a failed open, since the descriptor is reset to -1.
void CloseTranslation(void)
{
    if (g_transFd >= 0) {
        (void)g_driver->close(g_transFd);
        g_transFd = -1;
    }
}

// Splits value into its bit fields, passes them to the driver and stores the 8-byte answer in
// *phys, which is untouched on failure. It needs a successful OpenTranslation first.
int TranslateHbmAddress(uint64_t value, uint64_t *phys)
{
    if (g_transFd < 0) {
        fprintf(stderr, "%s is not opened\n", JVK_TRANS_PATH);
        return -1;
    }
    // One buffer carries both directions of the read: bytes 0 to 6 hold the small fields, 8 and 12
    // the 32-bit row and column, and the result is taken from byte 16. The row is 15 bits from bit
    // 7 and the column the low 7 bits, so 0x185 gives row 3, column 5.
    uint8_t req[24] = {0};
    req[0] = (uint8_t)((value >> 34) & 0xF);
    req[1] = (uint8_t)((value >> 33) & 0x1);
    req[2] = (uint8_t)((value >> 31) & 0x3);
    req[3] = (uint8_t)((value >> 26) & 0xF);
    req[4] = (uint8_t)((value >> 30) & 0x1);
    req[5] = (uint8_t)((value >> 22) & 0x3);
    req[6] = (uint8_t)((value >> 24) & 0x3);
    uint32_t row = (uint32_t)((value >> 7) & 0x7FFF);
    uint32_t col = (uint32_t)(value & 0x7F);
    memcpy(req + 8, &row, sizeof(row));
    memcpy(req + 12, &col, sizeof(col));
    if (g_driver->read(g_transFd, req, sizeof(req)) != (ssize_t)sizeof(req)) {
        fprintf(stderr, "Failed to read %s\n", JVK_TRANS_PATH);
        return -1;
    }
    memcpy(phys, req + 16, sizeof(*phys));
    return 0;
}

// Places error_addr beside the executable, so "/opt/t/jorvask" gives "/opt/t/error_addr" whatever
// the working directory. Returns "" on failure.
std::string GetErrorAddrPath(void)
{
    char exe[PATH_MAX + 1] = {0};
    ssize_t n = readlink("/proc/self/exe", exe, PATH_MAX);
    // A result that fills the whole limit may have been cut off by readlink, so it is refused.
    if (n <= 0 || n >= PATH_MAX) {
        return "";
    }
    exe[n] = '\0';
    char *slash = strrchr(exe, '/');
    if (slash == nullptr || (size_t)(slash - exe) + 1 + strlen("error_addr") >= PATH_MAX) {
        return "";
    }
    slash[1] = '\0';
    return std::string(exe) + "error_addr";
}

// Fills g_settings and then, unless --run is in effect, writes the given ranges to error_addr. Any
// invalid option ends parsing with -1; settings made before it remain.
int ParseTesterOptions(int argc, char **argv)
{
    long online = OnlineCpus();
    // Silences getopt's own messages, as the cases below print theirs.
    opterr = 0;
    optind = 1;
    for (;;) {
        // The long_only form also accepts long options with a single dash, so -row works like
        // --row.
        int c = getopt_long_only(argc, argv, "r:a:fT:RdO:t:s:c:h", kOptions, nullptr);
        if (c == -1) {
            break;
        }
        unsigned long v = 0;
        switch (c) {
        case 't':
            // The LONG_MAX bound keeps the cast to long from turning negative.
            if (ParseWholeNumber(optarg, &v) != 0 || v == 0 || v > LONG_MAX) {
                fprintf(stderr, "thread_count argument %s not valid!\n", optarg);
                return -1;
            }
            g_settings.thread_count = (long)v;
            break;
        case 's':
            // Odd sizes are rounded down to even before the range check: 5 becomes 4, 1 becomes 0
            // and is refused, and 65537 is accepted as 65536.
            if (ParseWholeNumber(optarg, &v) != 0 || (v & ~1UL) < 2 || (v & ~1UL) > 65536) {
                fprintf(stderr, "step_size argument %s not valid!\n", optarg);
                return -1;
            }
            g_settings.step_size = v & ~1UL;
            break;
        case 'T':
            if (ParseTime(optarg, &g_settings.time) != 0) {
                fprintf(stderr, "Failed to parse --time parameter\n");
                return -1;
            }
            // Giving --time or --timeout implies --run.
            g_settings.run = true;
            break;
        case 'O':
            if (ParseTime(optarg, &g_settings.timeout) != 0) {
                fprintf(stderr, "Failed to parse --timeout parameter\n");
                return -1;
            }
            g_settings.run = true;
            break;
        case 'c':
            if (ParseCpuList(optarg, online, &g_settings.cpus) != 0) {
                fprintf(stderr, "cpu_bind argument %s not valid!\n", optarg);
                return -1;
            }
            // Counted from the whole set because repeated --cpu_bind options are combined: 0-3 and
            // then 2-5 give 6 CPUs, not 8.
            g_settings.cpu_count = CPU_COUNT(&g_settings.cpus);
            break;
        case 'r':
            AppendAddressArg(&g_settings.rows, optarg);
            break;
        case 'a':
            AppendAddressArg(&g_settings.addresses, optarg);
            break;
        case 'f':
            g_settings.free = true;
            break;
        case 'R':
            g_settings.run = true;
            break;
        case 'd':
            g_settings.stop = true;
            break;
        case 'h':
            g_settings.help = true;
            break;
        default:
            fprintf(stderr, "argument %s not valid!\n", argv[optind - 1 < argc ? optind - 1 : argc - 1]);
            return -1;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "argument %s not valid!\n", argv[optind]);
        return -1;
    }
    // Has to wait until all options are read, as a --run, --time or --free after the addresses
    // still decides where the ranges go.
    if (ParseAddressLists() != 0) {
        fprintf(stderr, "Failed to parse address\n");
        return -1;
    }
    if (g_settings.thread_count > online) {
        printf("thread_count argument too large, set to core number %llu\n", (unsigned long long)online);
        g_settings.thread_count = online;
    }
    return 0;
}
