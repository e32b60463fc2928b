// The drivers' calls over the layout: translation reads, mappings of the
// memory file at physical offsets, injected mapping failures and poisoned
// pages that raise the machine-check SIGBUS on the touching thread.
#include "scan_pages/scan_pages.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "layout.h"

namespace {

using scan_pages::ModelLayout;

// Serves open, read, mmap, munmap and close for two special paths and passes other calls to the
// system. Opening either path loads the layout once and records the descriptor in one of two sets;
// later calls look it up there to choose between the model and a plain call. A device mapping also
// takes a slot in g_slots, from which the SIGSEGV handler gets from a faulting address to a
// physical page and its poison code. g_mu guards the load, the sets and slot changes. The handler
// takes no lock, so it relies on the layout staying fixed once loaded.
ModelLayout g_layout;
bool g_loaded = false;
std::mutex g_mu;
std::set<int> g_transFds;
std::set<int> g_devFds;

// Live mappings of the memory file, read by the fault handler without locks.
struct MappingSlot {
    // Zero marks a free slot, so this field publishes and retires the other two.
    std::atomic<uintptr_t> start{0};
    std::atomic<size_t> len{0};
    std::atomic<uint64_t> phys{0};
};
const size_t kSlots = 1024;
MappingSlot g_slots[kSlots];
struct sigaction g_prevSegv;
std::once_flag g_handlerOnce;

// The caller holds g_mu. A failed attempt leaves g_layout and g_loaded untouched, so the next open
// tries again.
bool LoadLocked()
{
    if (g_loaded) {
        return true;
    }
    std::string path = scan_pages::RootDir() + "/etc/scan_pages/layout";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    ModelLayout layout;
    // n is 0 at end of file and negative on a read error, in which case the text gathered so far
    // is dropped.
    if (n < 0 || !scan_pages::ParseLayout(text, &layout)) {
        return false;
    }
    g_layout = layout;
    g_loaded = true;
    return true;
}

// The physical page of an address inside a live mapping, if any.
bool PhysOf(uintptr_t addr, uint64_t *phys)
{
    for (MappingSlot &s : g_slots) {
        uintptr_t start = s.start.load(std::memory_order_acquire);
        // Subtracting first avoids overflow in start + len: with start 0x7000 and len 0x2000,
        // 0x8FFF is inside and 0x9000 is not.
        if (start != 0 && addr >= start && addr - start < s.len.load(std::memory_order_relaxed)) {
            *phys = s.phys.load(std::memory_order_relaxed) + (addr - start);
            return true;
        }
    }
    return false;
}

// Zero means "not poisoned", so the handler treats a page listed with code 0 as an ordinary fault.
// The low 12 bits are cleared for the match: 0x40001234 looks up 0x40001000.
int PoisonCode(uint64_t phys)
{
    for (const ModelLayout::PoisonPage &p : g_layout.poisons) {
        if (p.page == (phys & ~0xFFFULL)) {
            return p.code;
        }
    }
    return 0;
}

// A touch of a protected poisoned page arrives here as SIGSEGV; it is turned
// into the SIGBUS a consumed memory error raises, with the address, on the
// touching thread.
void OnFault(int sig, siginfo_t *info, void *ctx)
{
    uint64_t phys = 0;
    int code = 0;
    if (info != nullptr && PhysOf(reinterpret_cast<uintptr_t>(info->si_addr), &phys) &&
        (code = PoisonCode(phys)) != 0) {
        // The signal is queued to this very thread. If its SIGBUS handler returns normally, the
        // access is retried on a page that is still PROT_NONE and faults again.
        siginfo_t bus;
        memset(&bus, 0, sizeof(bus));
        bus.si_signo = SIGBUS;
        bus.si_code = code;
        bus.si_addr = info->si_addr;
        // The damaged unit is reported as 2^12 = 4096 bytes, one page.
        bus.si_addr_lsb = 12;
        (void)syscall(SYS_rt_tgsigqueueinfo, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), SIGBUS, &bus);
        return;
    }
    // Faults that are not poison go to the handler that was there before; SA_SIGINFO tells which
    // of the two handler fields is valid.
    if ((g_prevSegv.sa_flags & SA_SIGINFO) != 0 && g_prevSegv.sa_sigaction != nullptr) {
        g_prevSegv.sa_sigaction(sig, info, ctx);
        return;
    }
    if (g_prevSegv.sa_handler != SIG_DFL && g_prevSegv.sa_handler != SIG_IGN && g_prevSegv.sa_handler != nullptr) {
        g_prevSegv.sa_handler(sig);
        return;
    }
    signal(SIGSEGV, SIG_DFL);  // the access faults again and ends the process
}

void InstallFaultHandler()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = OnFault;
    // SA_NODEFER keeps SIGSEGV unblocked while OnFault runs, so a SIGBUS handler that jumps out
    // does not leave it blocked for the next poisoned touch.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(SIGSEGV, &sa, &g_prevSegv);
}

// Strips the root: with root "/tmp/r", "/tmp/r/dev/x" becomes "/dev/x". A path outside a set root
// gives an empty string, and without a root the path is kept whole.
std::string Relative(const char *path)
{
    std::string root = scan_pages::RootDir();
    std::string p = path;
    if (!root.empty() && p.compare(0, root.size(), root) == 0) {
        return p.substr(root.size());
    }
    return root.empty() ? p : std::string();
}

} // namespace

extern "C" int scan_pages_open(const char *path, int flags)
{
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    std::string rel = Relative(path);
    bool trans = rel == SCAN_PAGES_TRANS_PATH;
    bool dev = rel == SCAN_PAGES_DEV_PATH;
    if (!trans && !dev) {
        return open(path, flags);
    }
    std::lock_guard<std::mutex> lock(g_mu);
    if (!LoadLocked()) {
        errno = ENOENT;
        return -1;
    }
    // /dev/null only supplies a real descriptor number for translation; the answers come from
    // scan_pages_read. The memory file is opened read-write whatever flags asks for.
    int fd = trans ? open("/dev/null", O_RDONLY | O_CLOEXEC) : open(g_layout.memory.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        (trans ? g_transFds : g_devFds).insert(fd);
    }
    return fd;
}

extern "C" ssize_t scan_pages_read(int fd, void *buf, size_t len)
{
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (g_transFds.count(fd) != 0) {
            if (buf == nullptr || len != 24) {
                errno = EINVAL;
                return -1;
            }
            uint8_t *req = static_cast<uint8_t *>(buf);
            uint64_t answer = g_layout.base + scan_pages::RequestValue(req);
            // The answer goes into bytes 16 to 23 of the caller's own buffer, after the request
            // fields.
            memcpy(req + 16, &answer, sizeof(answer));
            return 24;
        }
    }
    return read(fd, buf, len);
}

extern "C" void *scan_pages_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset)
{
    std::unique_lock<std::mutex> lock(g_mu);
    if (g_devFds.count(fd) == 0) {
        // Plain mappings run without g_mu, so they do not hold up the model's calls.
        lock.unlock();
        return mmap(addr, len, prot, flags, fd, offset);
    }
    uint64_t phys = static_cast<uint64_t>(offset);
    // Injected failures come before the range check, so they win even for a window outside the
    // layout.
    for (const ModelLayout::WindowFailure &f : g_layout.failures) {
        if (f.window == phys) {
            errno = f.error;
            return MAP_FAILED;
        }
    }
    // len is held to size first, so size - len cannot wrap below zero.
    if (offset < 0 || phys < g_layout.base || len == 0 || len > g_layout.size ||
        phys - g_layout.base > g_layout.size - len) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    void *p = mmap(addr, len, prot, flags, fd, static_cast<off_t>(phys - g_layout.base));
    if (p == MAP_FAILED) {
        return p;
    }
    MappingSlot *slot = nullptr;
    for (MappingSlot &s : g_slots) {
        if (s.start.load(std::memory_order_relaxed) == 0) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr) {
        munmap(p, len);
        errno = ENOMEM;
        return MAP_FAILED;
    }
    // start is stored last with release order, pairing with the acquire load in PhysOf: a handler
    // that sees the new address also sees its phys and len.
    slot->phys.store(phys, std::memory_order_relaxed);
    slot->len.store(len, std::memory_order_relaxed);
    slot->start.store(reinterpret_cast<uintptr_t>(p), std::memory_order_release);
    bool poisoned = false;
    for (const ModelLayout::PoisonPage &pg : g_layout.poisons) {
        if (pg.page >= phys && pg.page - phys < len) {
            (void)mprotect(static_cast<char *>(p) + (pg.page - phys), 0x1000, PROT_NONE);
            poisoned = true;
        }
    }
    // The handler goes in at the first mapping that holds a poisoned page, before the caller gets
    // the pointer and can touch it.
    if (poisoned) {
        std::call_once(g_handlerOnce, InstallFaultHandler);
    }
    return p;
}

extern "C" int scan_pages_munmap(void *addr, size_t len)
{
    {
        std::lock_guard<std::mutex> lock(g_mu);
        for (MappingSlot &s : g_slots) {
            // Matched by start address alone. The slot is freed before the real munmap, since the
            // kernel may hand the address to another mapping straight after it.
            if (s.start.load(std::memory_order_relaxed) == reinterpret_cast<uintptr_t>(addr)) {
                s.start.store(0, std::memory_order_release);
                break;
            }
        }
    }
    return munmap(addr, len);
}

extern "C" int scan_pages_close(int fd)
{
    {
        // Forget the number before closing it; once closed, another open may receive the same one.
        std::lock_guard<std::mutex> lock(g_mu);
        g_transFds.erase(fd);
        g_devFds.erase(fd);
    }
    return close(fd);
}
