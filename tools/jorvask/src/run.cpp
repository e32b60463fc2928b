// The test run: free blocks from the page-scan driver, requested ranges,
// pieces, jobs handed to worker threads, machine-check errors.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <stdarg.h>

#include <algorithm>

#include "jorvask.h"
#include "jorvask_paths.h"

namespace {

// A worker moves itself from kStarting to kIdle and from kAssigned through kRunning to kFinished,
// or ends in kMemoryError or kDead. The main thread stores kAssigned, turns kFinished back into
// kIdle once the job is booked, and stores kExit. Each side acts on the value the other stored, so
// a new state needs a place in the worker loop, in CollectJobs and in Settled.
enum WorkerState : int32_t {
    kStarting = 0,
    kIdle = 1,
    kAssigned = 2,
    kRunning = 3,
    kFinished = 4,
    kExit = 5,
    kMemoryError = 6,
    kDead = 7,  // ended before becoming ready (its CPU binding failed)
};

const int kJumpMemoryError = 1;
const int kJumpQuit = 2;
const int kBusMachineCheck = 4;  // BUS_MCEERR_AR
// A tenth of a second. A worker without a job and the waiting main thread both sleep this long
// between looks at the states.
const useconds_t kPollUs = 100000;

// offset and length give the window to map; first and last are inclusive indexes into g_pieces,
// both -1 when no pieces are held. The buffers a and b outlive single jobs: RunMemoryTest
// allocates them, a replacement thread in the same slot reuses them, and FreeWorkers frees them.
struct TestJobRecord {
    uint64_t offset;
    uint64_t length;
    uint64_t *a;
    uint64_t *b;
    int32_t first;
    int32_t last;
    int32_t worker;
    void *mapping;
};

// What became of a worker's job, written by the worker, read by the main
// thread when it collects the job.
enum JobOutcome : int32_t {
    kJobPending = 0,  // handed out, not (yet) run to its end
    kJobTested = 1,   // mapped, read and walked by every march test
    kJobUntested = 2, // not opened or not mapped, or ended by a memory error
};

// A slot outlives the thread running in it. The job record is plain memory passed between threads
// under the atomic state: the main thread fills it before storing kAssigned, and the worker reads
// it after loading that value.
struct Worker {
    pthread_t tid;
    bool live;  // a thread was started and not yet joined
    std::atomic<int32_t> state;
    TestJobRecord job;
    // Kept here and not in a local of TestJob, so that the code a signal jump lands in can still
    // close it. -1 means not open.
    int fd;
    // Main thread only: KB of the job handed out and not yet accounted
    // (0 when there is none).
    unsigned long long jobKb;
    std::atomic<int32_t> outcome;
};

// The run's accounting: only memory that a worker really mapped and walked
// counts as tested. Main thread only.
struct Accounting {
    unsigned long long testedKb = 0;
    unsigned long long untestedKb = 0;
    unsigned long untestedWindows = 0;
    std::vector<bool> pieceTested;  // a job holding the piece was tested
};
Accounting g_account;

Worker *g_workers = nullptr;
long g_nworkers = 0;
// Set by the main thread, by workers and by the SIGBUS handler. It stops further hand-outs and
// decides the result of RunMemoryTest; once set it stays set.
std::atomic<bool> g_runFailed{false};
// Workers read this without a lock, which holds because it is filled before the first hand-out and
// not changed while jobs run.
std::vector<TestRange> g_pieces;
// A plain array, so that OnTerminate can use it inside a signal handler. An empty string means
// there is no path to remove.
char g_errorAddr[PATH_MAX + 1];
// A job may be left by a jump out of a signal handler: it holds nothing that
// needs a destructor, so the device path is made once before the workers start.
char g_devPath[PATH_MAX + 1];

// Per worker thread: where a signal handler returns to, and what it saw.
struct FaultRecord {
    // Values copied out of the handler's siginfo, which is gone once the jump has left the
    // handler; info and ctx are kept just to be printed as addresses.
    int code;
    int err;
    int lsb;
    void *addr;
    void *info;
    void *ctx;
};
thread_local sigjmp_buf t_jump;
// Nonzero while a jump to t_jump is allowed. It is set after sigsetjmp has filled the buffer and
// cleared before WorkerMain returns, as a jump into a finished function is undefined.
thread_local volatile sig_atomic_t t_armed = 0;
thread_local FaultRecord t_fault;
thread_local int t_index = -1;

// On an armed worker this saves the fault and jumps back into WorkerMain, which prints it,
// releases the window and ends the thread. On an unarmed thread it ends the process with status
// 255, because returning would run the faulting access again. A code other than the machine check
// also fails the whole run.
void OnMemoryError(int sig, siginfo_t *info, void *ctx)
{
    int code = (info != nullptr) ? info->si_code : 0;
    if (code != kBusMachineCheck) {
        g_runFailed.store(true);
    }
    if (!t_armed) {
        // Not on a worker: the access cannot be resumed.
        if (code == kBusMachineCheck) {
            // info can be read here: a null info gives code 0, so code 4 can only have come from a
            // real record.
            fprintf(stderr, "uce triggered: sig=%d si=%p v=%p, si_code=%d, si_errno=%d, si_addr_lsb=%d, si_addr=%p\n",
                    sig, (void *)info, ctx, code, info->si_errno, (int)info->si_addr_lsb, info->si_addr);
        } else {
            fprintf(stderr, "received SIGBUS, but not triggered by memory inspection, exit\n");
        }
        _exit(255);
    }
    t_fault.code = code;
    t_fault.err = (info != nullptr) ? info->si_errno : 0;
    t_fault.lsb = (info != nullptr) ? (int)info->si_addr_lsb : 0;
    t_fault.addr = (info != nullptr) ? info->si_addr : nullptr;
    t_fault.info = info;
    t_fault.ctx = ctx;
    // Cleared before the jump, so that a SIGQUIT arriving during the clean-up in WorkerMain
    // returns at once and does not jump a second time.
    t_armed = 0;
    siglongjmp(t_jump, kJumpMemoryError);
}

void OnWorkerQuit(int, siginfo_t *, void *)
{
    if (!t_armed || t_index < 0) {
        return;  // not in its loop yet: it sees the exit request there
    }
    // Takes the slot out of kRunning. Should this land after StopWorkers has stored kExit, nothing
    // is lost, since the thread leaves through the jump and does not look at its state again.
    g_workers[t_index].state.store(kStarting);
    t_armed = 0;
    siglongjmp(t_jump, kJumpQuit);
}

// Ends the run on SIGTERM with status 1, without waiting for workers. It keeps to lstat, unlink
// and _exit, which may be called from a signal handler, and leaves a symbolic link in place.
void OnTerminate(int)
{
    struct stat st;
    if (g_errorAddr[0] != '\0' && lstat(g_errorAddr, &st) == 0 && !S_ISLNK(st.st_mode)) {
        (void)unlink(g_errorAddr);
    }
    _exit(1);
}

void InstallHandler(int sig, void (*fn)(int, siginfo_t *, void *))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = fn;
    // SA_SIGINFO makes the kernel pass the siginfo record, from which OnMemoryError takes the code
    // that tells a machine check from any other SIGBUS.
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(sig, &sa, nullptr);
}

// Prints from a worker with the interruption held off, so that no lock of
// the output stream is left taken by a jump out of the handler.
void WorkerPrint(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void WorkerPrint(const char *fmt, ...)
{
    sigset_t quit, old;
    sigemptyset(&quit);
    sigaddset(&quit, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &quit, &old);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    // Restores the caller's mask and does not simply unblock. A SIGQUIT that came during the print
    // has stayed pending and is delivered from here on.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

const char *MapFailureKind(int err)
{
    switch (err) {
    case EAGAIN:
        return "memory remap fail";
    case ENOMEM:
        return "out of memory";
    case EBUSY:
        return "memory not free";
    case EINVAL:
        return "bad memory pfn";
    // The tool test pairs this number with EHWPOISON.
    case 133:
        return "memory page hardware error";
    default:
        return "unknown error";
    }
}

// Called at the end of a job, after a failed mmap and after a jump out of a job at any stage. It
// resets mapping and fd as it goes, so whatever is not held is skipped and a second call does
// nothing.
void ReleaseWindow(Worker &w)
{
    if (w.job.mapping != nullptr) {
        if (g_driver->munmap(w.job.mapping, w.job.length) != 0) {
            WorkerPrint("/dev/scan_pages: failed to munmap at 0x%llx for length 0x%llx, errno: %d\n",
                        (unsigned long long)w.job.offset, (unsigned long long)w.job.length, errno);
        }
        w.job.mapping = nullptr;
    }
    if (w.fd >= 0) {
        (void)g_driver->close(w.fd);
        w.fd = -1;
    }
}

// Opens the device, maps the window, reads it through, then runs the march tests on each piece.
// The outcome is stored before WorkerMain stores kFinished, so the main thread finds it set when
// it collects. A failed open or mmap costs this job alone: the worker goes on to the next one.
void TestJob(Worker &w)
{
    w.fd = g_driver->open(g_devPath, O_RDWR | O_SYNC | O_CLOEXEC);
    if (w.fd < 0) {
        WorkerPrint("failed to open /dev/scan_pages\n");
        w.outcome.store(kJobUntested);
        return;
    }
    void *m = g_driver->mmap(nullptr, w.job.length, PROT_READ | PROT_WRITE, MAP_SHARED, w.fd, (off_t)w.job.offset);
    if (m == MAP_FAILED) {
        // Saved at once, because the calls that follow may change errno.
        int err = errno;
        WorkerPrint("/dev/scan_pages: failed to mmap at 0x%llx for length 0x%llx, errno: %d(%s)\n",
                    (unsigned long long)w.job.offset, (unsigned long long)w.job.length, err, MapFailureKind(err));
        ReleaseWindow(w);
        w.outcome.store(kJobUntested);
        return;
    }
    w.job.mapping = m;
    // The read takes in the whole window, gaps between pieces included, while the march tests
    // below touch just the pieces.
    ReadWords((const uint64_t *)m, w.job.length / sizeof(uint64_t));  // every word once
    for (int32_t p = w.job.first; p <= w.job.last; p++) {
        const TestRange &piece = g_pieces[(size_t)p];
        // Whole words of the piece inside the window.
        uint64_t from = (piece.first - w.job.offset + 7) & ~7ULL;
        // The exclusive end as a window offset. A piece at offsets 0x1003 to 0x1FFF gives from =
        // 0x1008 and to = 0x2000, so 0xFF8 bytes or 511 words are tested.
        uint64_t to = piece.last - w.job.offset + 1;
        // A piece may hold no aligned word: offsets 0x1001 to 0x1004 give from = 0x1008 and to =
        // 0x1005. Without this check the unsigned subtraction below would wrap to a huge length.
        if (to <= from) {
            continue;
        }
        uint64_t *start = (uint64_t *)((char *)m + from);
        size_t words = (size_t)((to - from) / sizeof(uint64_t));
        for (const MarchTest &t : kMarchTable) {
            RunMarchElements(start, words, t.elements, t.count, w.job.a, w.job.b, JVK_MARCH_BLOCK_WORDS);
        }
    }
    ReleaseWindow(w);
    // Reached only when every piece was walked; a signal jump during the walk skips it, so a
    // broken-off job cannot pass for tested.
    w.outcome.store(kJobTested);
}

// Binds the thread, sets the jump target, then polls its state for work. A memory error or a quit
// request brings control back to the sigsetjmp line, and in both cases the thread ends;
// CollectJobs starts a new one after a memory error.
void *WorkerMain(void *arg)
{
    const int index = (int)(intptr_t)arg;
    t_index = index;
    Worker &w = g_workers[index];
    // Every worker is bound to the same whole CPU set, not to one CPU of it. On failure live stays
    // true, so StopWorkers still joins the thread.
    if (g_settings.cpu_count > 0 &&
        pthread_setaffinity_np(pthread_self(), sizeof(g_settings.cpus), &g_settings.cpus) != 0) {
        fprintf(stderr, "set thread affinity failed!\n");
        g_runFailed.store(true);
        w.state.store(kDead);
        return nullptr;
    }
    InstallHandler(SIGBUS, OnMemoryError);
    InstallHandler(SIGQUIT, OnWorkerQuit);
    // Gives 0 on the direct call and one of the kJump values after a jump. The second argument
    // saves the signal mask, so the jump also unblocks the signal whose handler it left. The
    // locals index and w are not changed after this point, so they can be relied on after a jump.
    int why = sigsetjmp(t_jump, 1);
    if (why != 0) {
        ReleaseWindow(w);
        if (why == kJumpMemoryError) {
            if (t_fault.code == kBusMachineCheck) {
                fprintf(stderr,
                        "uce triggered: sig=%d si=%p v=%p, si_code=%d, si_errno=%d, si_addr_lsb=%d, si_addr=%p\n",
                        SIGBUS, t_fault.info, t_fault.ctx, t_fault.code, t_fault.err, t_fault.lsb, t_fault.addr);
            } else {
                fprintf(stderr, "received SIGBUS, but not triggered by memory inspection, exit\n");
            }
            fprintf(stderr, "thread [%d] memory range(0x%llx-0x%llx) test found error\n", index,
                    (unsigned long long)w.job.offset, (unsigned long long)(w.job.offset + w.job.length));
            w.outcome.store(kJobUntested);
            // Stored last: once the main thread sees it, it reads the outcome and the job and
            // joins this thread.
            w.state.store(kMemoryError);
        }
        return nullptr;
    }
    w.state.store(kIdle);
    WorkerPrint("jobid %d: %llu\n", index, (unsigned long long)pthread_self());
    // Armed only now, after the start-up print. A quit request that came earlier was ignored by
    // the handler, and the loop finds kExit instead.
    t_armed = 1;
    for (;;) {
        int32_t s = w.state.load();
        if (s == kExit) {
            break;
        }
        if (s == kAssigned) {
            w.state.store(kRunning);
            TestJob(w);
            w.state.store(kFinished);
            continue;
        }
        usleep(kPollUs);
    }
    t_armed = 0;
    return nullptr;
}

int StartWorker(long i)
{
    Worker &w = g_workers[i];
    // Set before the thread exists; afterwards it could overwrite the kIdle or kDead that the new
    // thread stores.
    w.state.store(kStarting);
    if (pthread_create(&w.tid, nullptr, WorkerMain, (void *)(intptr_t)i) != 0) {
        fprintf(stderr, "create thread failed\n");
        w.state.store(kDead);
        w.live = false;
        return -1;
    }
    w.live = true;
    return 0;
}

// kMemoryError does not count as settled, so the final wait in RunJobs goes on until CollectJobs
// has replaced the thread and the new one is idle or dead.
bool Settled(int32_t s) { return s == kIdle || s == kDead; }

// Stores kExit everywhere before the first join, so the workers wind down side by side and the
// polls do not add up. Clearing live keeps a thread from being joined twice.
void StopWorkers(void)
{
    for (long i = 0; i < g_nworkers; i++) {
        g_workers[i].state.store(kExit);
    }
    for (long i = 0; i < g_nworkers; i++) {
        if (g_workers[i].live) {
            pthread_join(g_workers[i].tid, nullptr);
            g_workers[i].live = false;
        }
    }
}

// Call it after StopWorkers, since running threads use the slots. The buffers are null if
// RunMemoryTest never allocated them, which free accepts.
void FreeWorkers(void)
{
    if (g_workers == nullptr) {
        return;
    }
    for (long i = 0; i < g_nworkers; i++) {
        free(g_workers[i].job.a);
        free(g_workers[i].job.b);
    }
    delete[] g_workers;
    g_workers = nullptr;
    g_nworkers = 0;
}

// Books the worker's job, once: tested memory only when the worker walked
// it; a job that never ran to its end is untested unless every piece of it
// was tested by another job already (a timed run repeats the pieces).
void AccountJob(Worker &w)
{
    if (w.jobKb == 0 && w.job.first < 0) {
        return;
    }
    int32_t outcome = w.outcome.load();
    // Worked out before this job marks its own pieces. In a timed run, if piece 0 was tested in
    // round one and is interrupted in round two, the outcome is kJobPending with covered true, and
    // nothing is booked. A kJobUntested outcome is booked even when the piece is covered.
    bool covered = w.job.first >= 0;
    for (int32_t p = w.job.first; p >= 0 && p <= w.job.last; p++) {
        covered = covered && g_account.pieceTested[(size_t)p];
    }
    if (outcome == kJobTested) {
        g_account.testedKb += w.jobKb;
        for (int32_t p = w.job.first; p >= 0 && p <= w.job.last; p++) {
            g_account.pieceTested[(size_t)p] = true;
        }
    } else if (outcome == kJobUntested || !covered) {
        g_account.untestedKb += w.jobKb;
        g_account.untestedWindows++;
    }
    // Empties the record, so that the closing pass of RunJobs over all slots books nothing twice.
    w.jobKb = 0;
    w.job.first = -1;
    w.job.last = -1;
    w.outcome.store(kJobPending);
}

// One pass without waiting for running jobs. Finished workers become idle again; a worker ended by
// a memory error is joined and replaced in the same slot, which keeps its buffers.
void CollectJobs(void)
{
    for (long i = 0; i < g_nworkers; i++) {
        Worker &w = g_workers[i];
        int32_t s = w.state.load();
        if (s == kFinished) {
            AccountJob(w);
            w.state.store(kIdle);
        } else if (s == kMemoryError) {
            AccountJob(w);
            pthread_join(w.tid, nullptr);
            w.live = false;
            w.job.offset = 0;
            w.job.length = 0;
            w.job.first = -1;
            w.job.last = -1;
            w.job.mapping = nullptr;
            // A failed start leaves the slot in kDead, so it gets no more jobs.
            if (StartWorker(i) != 0) {
                g_runFailed.store(true);
            }
        }
    }
}

double Seconds(const struct timespec &from)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still add up: from 1.9 s to 3.1 s gives 2 - 0.8 =
    // 1.2.
    return (double)(now.tv_sec - from.tv_sec) + (double)(now.tv_nsec - from.tv_nsec) / 1e9;
}

// Hands out the pieces window by window to idle workers, then waits for them or, at a time limit,
// interrupts them. Whichever way the loop ends, the workers are joined before the last jobs are
// booked and the totals printed. With no pieces it goes straight to stopping them.
void RunJobs(const struct timespec &start)
{
    const size_t n = g_pieces.size();
    unsigned long long total = 0;
    for (const TestRange &p : g_pieces) {
        total += (p.last - p.first + 1) / 1024;
    }
    unsigned long long handed = 0;
    size_t pos = 0;
    bool early = false;
    g_account = Accounting();
    g_account.pieceTested.assign(n, false);
    while (n > 0) {
        unsigned long whole = (unsigned long)Seconds(start);
        // The elapsed time is cut to whole seconds and must exceed the limit, so a limit of 1
        // takes effect once 2 seconds have passed.
        if ((g_settings.time != 0 && whole > g_settings.time) ||
            (g_settings.timeout != 0 && whole > g_settings.timeout)) {
            early = true;
            break;
        }
        CollectJobs();
        long idle = -1;
        for (long i = 0; i < g_nworkers && idle < 0; i++) {
            if (g_workers[i].state.load() == kIdle) {
                idle = i;
            }
        }
        if (idle < 0) {
            usleep(kPollUs);
            continue;
        }
        uint64_t W = g_pieces[pos].first & ~(JVK_BLOCK - 1);
        size_t last = pos;
        // Small neighbouring pieces share one window. With W as base, pieces at 0 to 0xFFFF and
        // 0x30000 to 0x3FFFF go out as one job, whereas a piece filling 0x200000 bytes goes alone.
        if (g_pieces[pos].last - W + 1 <= 0x1FFFFF) {
            while (last + 1 < n && g_pieces[last + 1].last - W < 0x1FFFFF && g_pieces[last + 1].first >= W) {
                last++;
            }
        }
        unsigned long long kb = 0;
        for (size_t p = pos; p <= last; p++) {
            kb += (g_pieces[p].last - g_pieces[p].first + 1) / 1024;
        }
        // Counts what was handed out, so in a timed run it grows past total.
        handed += kb;
        Worker &w = g_workers[idle];
        w.jobKb = kb;
        w.outcome.store(kJobPending);
        w.job.offset = W;
        // Rounds the inclusive end up to whole blocks: last - W = JVK_BLOCK - 1 gives one block,
        // and last - W = JVK_BLOCK gives two.
        w.job.length = (g_pieces[last].last - W + JVK_BLOCK) & ~(JVK_BLOCK - 1);
        w.job.first = (int32_t)pos;
        w.job.last = (int32_t)last;
        w.job.mapping = nullptr;
        printf("thread [%ld] test index: (%lu - %lu)/%lu, memory: %lluKB/%lluKB\n", idle, (unsigned long)pos,
               (unsigned long)last, (unsigned long)(n - 1), handed, total);
        // Must come after all job fields are written, as the worker may start reading them the
        // moment it sees this value.
        w.state.store(kAssigned);
        if (g_runFailed.load()) {
            break;
        }
        pos = last + 1;
        if (pos >= n) {
            // Without a test time one pass is enough, even if a timeout is set; with one, the
            // pieces start over until the limit.
            if (g_settings.time == 0) {
                break;
            }
            pos = 0;
        }
    }
    if (!early) {
        printf("wait for all threads done\n");
        for (;;) {
            CollectJobs();
            bool settled = true;
            for (long i = 0; i < g_nworkers; i++) {
                settled = settled && Settled(g_workers[i].state.load());
            }
            if (settled) {
                break;
            }
            usleep(kPollUs);
        }
    } else {
        for (long i = 0; i < g_nworkers; i++) {
            int32_t s = g_workers[i].state.load();
            // Idle workers will see kExit by themselves, and a worker in kMemoryError is already
            // on its way out.
            if (g_workers[i].live && s != kIdle && s != kMemoryError) {
                pthread_kill(g_workers[i].tid, SIGQUIT);
            }
        }
    }
    // After the joins no worker can change an outcome any more, so the booking below sees final
    // values.
    StopWorkers();
    // Jobs the workers did not finish before the end (interrupted, or
    // never taken up).
    for (long i = 0; i < g_nworkers; i++) {
        AccountJob(g_workers[i]);
    }
    if (g_account.untestedWindows != 0) {
        // Memory handed out but not tested must not pass for tested.
        printf("thread [main] untested memory size: %lluKB in %lu windows\n", g_account.untestedKb,
               g_account.untestedWindows);
        g_runFailed.store(true);
    }
    printf("thread [main] test done, total tested memory size: %lluKB\n", g_account.testedKb);
}

// Appends the entries of one free-block file; false when the list is full.
bool ReadFreeBlockFile(const char *rel, std::vector<uint64_t> *entries)
{
    printf("read scannable memory path: %s\n", rel);
    std::string path = RootPath(rel);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        printf("%s is not a regular file\n", rel);
        return true;
    }
    int fd = g_driver->open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("failed to open %s\n", rel);
        return true;
    }
    // The extra 8 bytes leave room for a carry of at most 7 bytes in front of a full read.
    static uint8_t buf[0x8000 + sizeof(uint64_t)];
    size_t carry = 0;
    bool room = true;
    for (;;) {
        if (entries->size() > JVK_FREE_READ_LIMIT) {
            printf("exceed free memory block max capacity, stop recording other free memory blocks\n");
            room = false;
            break;
        }
        ssize_t got = g_driver->read(fd, buf + carry, 0x8000);
        if (got < 0) {
            printf("failed to read %s\n", rel);
            break;
        }
        if (got == 0) {
            break;
        }
        // A read may end inside an entry. With 13 bytes in hand, 8 are parsed and 5 move to the
        // front, where the next read continues them.
        size_t have = carry + (size_t)got;
        size_t whole = have & ~(sizeof(uint64_t) - 1);
        AppendFreeBlockEntries(buf, whole, entries);
        carry = have - whole;
        memmove(buf, buf + whole, carry);
    }
    (void)g_driver->close(fd);
    return room;
}

// Fails only when the zones directory cannot be opened. Unreadable files are passed over, and a
// full list ends the scan with what was read so far.
bool ReadFreeBlocks(std::vector<uint64_t> *entries)
{
    std::string zones = RootPath(JVK_ZONES_PATH);
    DIR *d = opendir(zones.c_str());
    if (d == nullptr) {
        fprintf(stderr, "Failed to open /proc/scannable_memory\n");
        return false;
    }
    struct dirent *e;
    bool room = true;
    while (room && (e = readdir(d)) != nullptr) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
            continue;
        }
        char path[256];
        for (const char *kind : {"buddy", "hugetlb"}) {
            int len = snprintf(path, sizeof(path), JVK_ZONES_PATH "/%s/%s", e->d_name, kind);
            if (len < 0 || (size_t)len >= sizeof(path)) {
                room = false;
                break;
            }
            if (!ReadFreeBlockFile(path, entries)) {
                room = false;
                break;
            }
        }
    }
    closedir(d);
    // readdir returns names in no set order, so the entries are sorted here before the range
    // functions use them.
    std::sort(entries->begin(), entries->end());
    return true;
}

// Adds the file's ranges to g_requested and may change free_flag. A missing, linked or unreadable
// file is reported but does not fail the run.
void ReadErrorAddrFile(bool *free_flag)
{
    struct stat st;
    bool usable = false;
    if (g_errorAddr[0] == '\0') {
        errno = ENOENT;
    } else if (lstat(g_errorAddr, &st) != 0) {
        if (errno != ENOENT) {
            printf("Failed to get the file stat: %s\n", strerror(errno));
        }
    } else if (S_ISLNK(st.st_mode)) {
        printf("Error address file is a symlink\n");
    } else {
        FILE *f = fopen(g_errorAddr, "re");
        if (f == nullptr) {
            printf("Failed to open error address file.\n");
        } else {
            ReadErrorAddrStream(f, &g_requested, free_flag);
            fclose(f);
            usable = true;
        }
    }
    if (!usable) {
        printf("Error address file is not found, skipping.\n");
    }
}

void RemoveErrorAddrFile(void)
{
    struct stat st;
    if (g_errorAddr[0] == '\0') {
        return;
    }
    if (lstat(g_errorAddr, &st) != 0) {
        if (errno != ENOENT) {
            printf("Failed to get the file stat: %s\n", strerror(errno));
        }
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        printf("Error address file is a symlink\n");
        return;
    }
    if (unlink(g_errorAddr) != 0) {
        printf("Failed to remove error address file: %s\n", strerror(errno));
    }
}

} // namespace

// Returns 0 once every worker is idle. If one thread cannot be created or bound, all are stopped
// and freed and the result is -1.
int CreateWorkers(void)
{
    snprintf(g_devPath, sizeof(g_devPath), "%s", RootPath(JVK_DEV_PATH).c_str());
    g_nworkers = g_settings.thread_count;
    g_workers = new (std::nothrow) Worker[(size_t)g_nworkers];
    if (g_workers == nullptr) {
        g_nworkers = 0;
        return -1;
    }
    for (long i = 0; i < g_nworkers; i++) {
        Worker &w = g_workers[i];
        w.live = false;
        w.state.store(kStarting);
        w.job = TestJobRecord{0, 0, nullptr, nullptr, -1, -1, (int32_t)i, nullptr};
        w.fd = -1;
        w.jobKb = 0;
        w.outcome.store(kJobPending);
    }
    // Handlers are process-wide: in place before any worker can be signalled.
    InstallHandler(SIGBUS, OnMemoryError);
    InstallHandler(SIGQUIT, OnWorkerQuit);
    bool failed = false;
    for (long i = 0; i < g_nworkers && !failed; i++) {
        failed = StartWorker(i) != 0;
    }
    for (;;) {
        bool settled = true;
        for (long i = 0; i < g_nworkers; i++) {
            int32_t s = g_workers[i].state.load();
            // After a failed start the remaining slots hold kStarting without a thread; testing
            // live keeps this loop from waiting for them.
            settled = settled && (Settled(s) || !g_workers[i].live);
            failed = failed || s == kDead;
        }
        if (settled) {
            break;
        }
        usleep(kPollUs);
    }
    if (failed) {
        StopWorkers();
        FreeWorkers();
        return -1;
    }
    return 0;
}

// Needs the workers from CreateWorkers and frees them at the end. Failures on the way are only
// noted in g_runFailed, so that stopping the workers, freeing the slots and removing the address
// file still take place.
int RunMemoryTest(void)
{
    std::string errorAddr = GetErrorAddrPath();
    snprintf(g_errorAddr, sizeof(g_errorAddr), "%s", errorAddr.c_str());
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnTerminate;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(SIGTERM, &sa, nullptr);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);

    bool buffers = true;
    for (long i = 0; i < g_nworkers; i++) {
        g_workers[i].job.a = (uint64_t *)aligned_alloc(64, JVK_MARCH_BLOCK_WORDS * sizeof(uint64_t));
        g_workers[i].job.b = (uint64_t *)aligned_alloc(64, JVK_MARCH_BLOCK_WORDS * sizeof(uint64_t));
        buffers = buffers && g_workers[i].job.a != nullptr && g_workers[i].job.b != nullptr;
    }
    if (!buffers) {
        fprintf(stderr, "Failed to allocate the pattern buffers\n");
        g_runFailed.store(true);
    }

    std::vector<uint64_t> blocks;
    bool free_flag = g_settings.free;
    if (!g_runFailed.load()) {
        if (!ReadFreeBlocks(&blocks)) {
            g_runFailed.store(true);
        }
        ReadErrorAddrFile(&free_flag);
        std::sort(g_requested.begin(), g_requested.end(),
                  [](const TestRange &x, const TestRange &y) { return x.first < y.first; });
        std::vector<TestRange> ranges;
        // Free mode, from the option or the file, wins over requested ranges. Otherwise just the
        // parts of the requested ranges that lie in free blocks are kept.
        if (free_flag) {
            ranges = FreeBlockRanges(blocks);
        } else if (!g_requested.empty()) {
            ranges = IntersectWithFreeBlocks(g_requested, blocks);
        }
        std::vector<TestRange> merged = MergeRanges(ranges);
        for (const TestRange &r : merged) {
            printf("merged memory: 0x%lx - 0x%lx\n", (unsigned long)r.first, (unsigned long)r.last);
        }
        if (free_flag) {
            printf("test all free HBM\n");
            // step_size is in MiB. The cast comes before the shift because the largest accepted
            // step, 65536, becomes 2^36, too large for 32 bits.
            g_pieces = SplitTestRanges(merged, (uint64_t)g_settings.step_size << 20);
        } else {
            printf("test user specified HBM\n");
            g_pieces = SplitTestRanges(merged, JVK_BLOCK);
        }
    }
    RunJobs(start);
    printf("Execution time: %.2lf seconds\n", Seconds(start));
    FreeWorkers();
    RemoveErrorAddrFile();
    return g_runFailed.load() ? -1 : 0;
}
