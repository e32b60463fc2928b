// jorvask: HBM memory tester. Internal interfaces shared by its units.
#ifndef JORVASK_H
#define JORVASK_H

#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#define JVK_BLOCK 0x200000ULL         // 2 MiB
#define JVK_ROW_WINDOW 0x200000ULL
#define JVK_ADDR_WINDOW 0x10000ULL
#define JVK_MAX_RANGES 1000000
#define JVK_MAX_FREE_BLOCKS 1000000
#define JVK_FREE_READ_LIMIT 995904    // JVK_MAX_FREE_BLOCKS - one read of 0x8000 bytes
#define JVK_MAX_TIME 604800UL
#define JVK_ADDR_ARG_MAX 8192
#define JVK_MARCH_BLOCK_WORDS 0x2000  // 64 KiB
#define JVK_PATTERN_COUNT 10

// The driver files are reached only through this seam: the system calls in
// the deliverable, a driver model in the test build.
struct DriverOps {
    int (*open)(const char *path, int flags);
    ssize_t (*read)(int fd, void *buf, size_t len);
    void *(*mmap)(void *addr, size_t len, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void *addr, size_t len);
    int (*close)(int fd);
};
extern const DriverOps *const g_driver;

struct TestRange {
    uint64_t first;
    uint64_t last;  // inclusive
};

struct TesterSettings {
    long thread_count = 1;
    unsigned long step_size = 4;  // MiB
    unsigned long time = 0;
    unsigned long timeout = 0;
    cpu_set_t cpus;
    int cpu_count = 0;
    bool free = false;
    bool run = false;
    bool stop = false;
    bool help = false;
    std::string rows;
    std::string addresses;
};
extern TesterSettings g_settings;
// Ranges of the command line, then of error_addr.
extern std::vector<TestRange> g_requested;

// Fixed paths under the file-system root (TORVEL_ROOT, default "/").
std::string RootPath(const char *abs_path);
long OnlineCpus(void);

// Options and recorded ranges.
int ParseTesterOptions(int argc, char **argv);
void PrintTesterUsage(void);
int OpenTranslation(void);
void CloseTranslation(void);
// Translation of a row (already shifted) or address value; 0 or -1.
int TranslateHbmAddress(uint64_t value, uint64_t *phys);
// Path of error_addr beside the executable; "" when it cannot be built.
std::string GetErrorAddrPath(void);

// Parsers of outside text (pure; also driven by the fuzz targets).
// A whole decimal number without "-": 0 and the value, or -1.
int ParseWholeNumber(const char *text, unsigned long *value);
// taskset-style list against the number of online CPUs; 0 or -1.
int ParseCpuList(const char *text, long online, cpu_set_t *set);
// "--row"/"--address" argument characters: 0 valid, 1 too long, 2 bad character.
int CheckAddressArg(const char *text);
// One item of a row or address list.
struct AddressItem {
    enum Kind { kSkip, kSingle, kRange } kind;
    uint64_t a;
    uint64_t b;
};
// Splits a list at "," and reads its items, printing the skip messages.
std::vector<AddressItem> ParseAddressItems(const std::string &list);
// One line of error_addr: 0 range, 1 "free", -1 skipped (message printed
// where one is due).
int ParseErrorAddrLine(const char *line, TestRange *range);
// Reads error_addr lines from a stream into ranges until "free" or the limit.
void ReadErrorAddrStream(FILE *f, std::vector<TestRange> *ranges, bool *free_flag);

// Ranges.
void AppendFreeBlockEntries(const uint8_t *data, size_t len, std::vector<uint64_t> *entries);
std::vector<TestRange> IntersectWithFreeBlocks(const std::vector<TestRange> &requested,
                                               const std::vector<uint64_t> &blocks);
std::vector<TestRange> FreeBlockRanges(const std::vector<uint64_t> &blocks);
std::vector<TestRange> MergeRanges(const std::vector<TestRange> &ranges);
std::vector<TestRange> SplitTestRanges(const std::vector<TestRange> &merged, uint64_t unit);

// March engine.
extern const uint64_t kMarchPatterns[JVK_PATTERN_COUNT][4];
struct MarchTest {
    const char *name;
    const char *const *elements;
    size_t count;
};
extern const MarchTest kMarchTable[3];
void RunMarchElements(uint64_t *region, size_t words, const char *const *elements, size_t count, uint64_t *a,
                      uint64_t *b, size_t block_words);
void MarchIc(uint64_t *region, size_t words, uint64_t *a, uint64_t *b, size_t block_words);
void MarchSSE(uint64_t *region, size_t words, uint64_t *a, uint64_t *b, size_t block_words);
void MarchSSI(uint64_t *region, size_t words, uint64_t *a, uint64_t *b, size_t block_words);
// Reads every word once, so that a memory error surfaces; nothing is compared.
void ReadWords(const uint64_t *words, size_t n);
// Bytes the three tests write and read over a region of blocks (for measuring).
void CountMarchBytes(size_t blocks, size_t block_words, uint64_t *written, uint64_t *read);

// The run.
int CreateWorkers(void);
int RunMemoryTest(void);
int StopTesters(void);
int JorvaskMain(int argc, char **argv);

#endif
