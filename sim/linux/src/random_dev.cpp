// "/dev/random" as a device of the layer, so kernel readers see the
// answers a real entropy device gives: short and slow reads, -EAGAIN and
// -ERESTARTSYS.
#include "internal.h"

#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/miscdevice.h>
#include <linux/uaccess.h>

#include <sys/random.h>

#include <mutex>

#include <sim/random.h>

namespace {
// Registers a read-only misc device whose reads return bytes from the host's getrandom, after a
// mode set by a test has had its say. The mode can refuse reads, return nothing, or make them
// short and slow. Mode, argument and read counter share one lock, and random_reset restores the
// defaults and registers the device again.
std::mutex g_rnd_lock;
sim_random_mode g_rnd_mode = SIM_RANDOM_FAST;
unsigned g_rnd_arg;
unsigned g_rnd_reads;
constexpr size_t kSlowChunk = 8;

ssize_t random_read(struct file *, char __user *buf, size_t count, loff_t *)
{
    sim_random_mode mode;
    unsigned sleep_ms = 0;
    {
        std::lock_guard<std::mutex> g(g_rnd_lock);
        // Refused and empty reads count too.
        g_rnd_reads++;
        mode = g_rnd_mode;
        // Here the argument is the number of refusals left. With 2, two reads fail and the third
        // returns data, though the mode is unchanged.
        if ((mode == SIM_RANDOM_EAGAIN || mode == SIM_RANDOM_RESTARTSYS) && g_rnd_arg) {
            g_rnd_arg--;
            return mode == SIM_RANDOM_EAGAIN ? -EAGAIN : -ERESTARTSYS;
        }
        if (mode == SIM_RANDOM_EMPTY && g_rnd_arg) {
            g_rnd_arg--;
            return 0;
        }
        if (mode == SIM_RANDOM_SLOW) {
            // In this mode the argument is a delay in milliseconds and is not used up. A reader
            // wanting 20 bytes gets 8, 8 and 4.
            sleep_ms = g_rnd_arg;
            count = count < kSlowChunk ? count : kSlowChunk;
        }
    }
    // Sleeps without the lock, so other readers and mode changes are not held up.
    if (sleep_ms)
        msleep(sleep_ms);
    unsigned char chunk[256];
    size_t done = 0;
    while (done < count) {
        size_t n = count - done < sizeof(chunk) ? count - done : sizeof(chunk);
        // An error after the first chunk returns the bytes already copied, as a short read.
        if (getrandom(chunk, n, 0) != (ssize_t)n)
            return done ? (ssize_t)done : -EIO;
        if (copy_to_user(buf + done, chunk, n))
            return done ? (ssize_t)done : -EFAULT;
        done += n;
    }
    return (ssize_t)done;
}

struct file_operations make_random_fops()
{
    struct file_operations f = {};
    f.read = random_read;
    return f;
}
const struct file_operations g_random_fops = make_random_fops();
struct miscdevice g_random_dev;
}  // namespace

void sim_random_set_mode(enum sim_random_mode mode, unsigned arg)
{
    std::lock_guard<std::mutex> g(g_rnd_lock);
    g_rnd_mode = mode;
    g_rnd_arg = arg;
}

unsigned sim_random_reads(void)
{
    std::lock_guard<std::mutex> g(g_rnd_lock);
    return g_rnd_reads;
}

namespace simk {
// After the file system's reset, which forgets every node.
void random_reset()
{
    {
        std::lock_guard<std::mutex> g(g_rnd_lock);
        g_rnd_mode = SIM_RANDOM_FAST;
        g_rnd_arg = 0;
        g_rnd_reads = 0;
    }
    g_random_dev = {};
    g_random_dev.minor = MISC_DYNAMIC_MINOR;
    g_random_dev.name = "random";
    g_random_dev.fops = &g_random_fops;
    g_random_dev.mode = 0444;
    if (misc_register(&g_random_dev))
        printk(KERN_ERR "random: cannot register /dev/random\n");
}
}  // namespace simk
