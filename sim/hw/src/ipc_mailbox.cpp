// IPC mailbox block model: register semantics on the driver's accesses,
// remote processors and line raising on the model's own thread.
#include <hw/ipc_mailbox.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {
enum ev_kind { EV_RAISE, EV_PEER_TAKE, EV_PEER_ACK, EV_PEER_SEND, EV_PEER_ACKED };
struct event {
    uint64_t due;
    ev_kind kind;
    unsigned arg;  // line or mailbox
    unsigned src = 0, des = 0, n = 0;
    uint32_t words[8] = {};
};
struct mbox {
    uint32_t source = 0, dstatus = 0, mode_bits = 0, state = HW_IPC_STATE_IDLE, imask = 0xFFFFFFFFu;
    uint32_t raw = 0;  // raw interrupt status, one bit per CPU
    uint32_t data[HW_IPC_DATA_WORDS] = {};
    bool stuck = false, claim_fail = false;
    bool has_peer = false;
    hw_ipc_peer peer;
    std::vector<std::vector<uint32_t>> received;
    unsigned acks = 0;
};
}  // namespace

struct hw_ipc_model {
    hw_regbank *bank = nullptr;
    hw_ipc_env env;
    unsigned nmbox = 0;
    uint32_t unlock_word = 0;
    std::mutex lk;
    bool locked = true, lock_stuck = false;
    mbox mb[HW_IPC_MAX_MBOX];
    int cpu_line[32];
    std::vector<event> queue;     // timed events
    std::deque<event> blocked;    // remote sends waiting for an idle mailbox
    unsigned running = 0;         // events taken off the queue, not finished
    uint64_t pushed = 0, seen = 0;  // events queued so far; as of the thread's last look
    bool stop = false;
    std::thread thread;
};

namespace {
uint64_t now(hw_ipc_model *m) { return m->env.now_ns ? m->env.now_ns(m->env.ctx) : 0; }

void push_locked(hw_ipc_model *m, event e)
{
    m->queue.push_back(e);
    m->pushed++;
}

// A line is raised for each CPU bit whose raw status is set and unmasked.
void raise_bits_locked(hw_ipc_model *m, mbox &b, uint32_t bits)
{
    for (unsigned bit = 0; bit < 32; bit++) {
        if (!(bits & (1u << bit)) || (b.imask & (1u << bit)) || m->cpu_line[bit] < 0)
            continue;
        event e{now(m), EV_RAISE, (unsigned)m->cpu_line[bit]};
        push_locked(m, e);
    }
}
bool is_local(hw_ipc_model *m, uint32_t bits)
{
    for (unsigned bit = 0; bit < 32; bit++)
        if ((bits & (1u << bit)) && m->cpu_line[bit] >= 0)
            return true;
    return false;
}

void release_locked(hw_ipc_model *m, unsigned i)
{
    mbox &b = m->mb[i];
    if (b.stuck)
        return;
    b.source = 0;
    b.dstatus = 0;
    b.mode_bits = 0;
    b.raw = 0;
    b.state = HW_IPC_STATE_IDLE;
    // Remote sends that waited for this mailbox try again.
    for (auto it = m->blocked.begin(); it != m->blocked.end();) {
        if (it->arg == i) {
            event e = *it;
            e.due = now(m);
            push_locked(m, e);
            it = m->blocked.erase(it);
        } else {
            ++it;
        }
    }
}

// The destination acknowledges: the source's status is raised.
void ack_locked(hw_ipc_model *m, unsigned i)
{
    mbox &b = m->mb[i];
    if (b.state != HW_IPC_STATE_DEST)
        return;
    b.state = HW_IPC_STATE_ACK;
    b.raw |= b.source;
    if (is_local(m, b.source))
        raise_bits_locked(m, b, b.source);
    else
        push_locked(m, {now(m), EV_PEER_ACKED, i});
}

void send_locked(hw_ipc_model *m, unsigned i)
{
    mbox &b = m->mb[i];
    b.state = HW_IPC_STATE_DEST;
    b.raw |= b.dstatus;
    if (is_local(m, b.dstatus))
        raise_bits_locked(m, b, b.dstatus);
    else
        push_locked(m, {now(m), EV_PEER_TAKE, i});
}

uint64_t on_read(hw_regbank *bank, uint64_t off, unsigned width, void *ctx)
{
    (void)bank;
    (void)width;
    auto *m = (hw_ipc_model *)ctx;
    std::lock_guard<std::mutex> g(m->lk);
    if (off == HW_IPC_LOCK)
        return (m->locked || m->lock_stuck) ? 1 : 0;
    if (off >= 0x804 && off < 0x804 + 8 * 32 && (off - 0x804) % 8 == 0) {
        unsigned bit = (unsigned)((off - 0x804) / 8);
        uint32_t v = 0;
        for (unsigned i = 0; i < m->nmbox; i++)
            if (m->mb[i].raw & (1u << bit))
                v |= 1u << i;
        return v;
    }
    unsigned i = (unsigned)(off / HW_IPC_MBOX_STRIDE), r = (unsigned)(off % HW_IPC_MBOX_STRIDE);
    if (off >= 0x800 || i >= m->nmbox)
        return 0;
    mbox &b = m->mb[i];
    switch (r) {
    case HW_IPC_SOURCE: return b.source;
    case HW_IPC_DSET:
    case HW_IPC_DSTATUS: return b.dstatus;
    case HW_IPC_MODE: return b.state | b.mode_bits;
    case HW_IPC_IMASK: return b.imask;
    case HW_IPC_ICLR: return b.raw;
    default:
        if (r >= HW_IPC_DATA0 && r < HW_IPC_DATA0 + 4 * HW_IPC_DATA_WORDS)
            return b.data[(r - HW_IPC_DATA0) / 4];
        return 0;
    }
}

void on_write(hw_regbank *bank, uint64_t off, uint64_t value, unsigned width, void *ctx)
{
    (void)bank;
    (void)width;
    auto *m = (hw_ipc_model *)ctx;
    uint32_t v = (uint32_t)value;
    bool wake = false, sev = false;
    {
        std::lock_guard<std::mutex> g(m->lk);
        size_t before = m->queue.size();
        if (off == HW_IPC_LOCK) {
            m->locked = v != m->unlock_word;
            return;
        }
        unsigned i = (unsigned)(off / HW_IPC_MBOX_STRIDE), r = (unsigned)(off % HW_IPC_MBOX_STRIDE);
        if (off >= 0x800 || i >= m->nmbox)
            return;
        mbox &b = m->mb[i];
        switch (r) {
        case HW_IPC_SOURCE:
            if (b.state == HW_IPC_STATE_IDLE) {
                // A claim: one CPU bit; the mailbox becomes that CPU's.
                if (!b.claim_fail && v && !(v & (v - 1))) {
                    b.source = v;
                    b.state = HW_IPC_STATE_SOURCE;
                }
            } else if (v == b.source) {
                release_locked(m, i);
                sev = true;
            }
            break;
        case HW_IPC_DSET: b.dstatus |= v; break;
        case HW_IPC_DCLEAR: b.dstatus &= ~v; break;
        case HW_IPC_MODE: b.mode_bits = v & HW_IPC_MODE_AUTO_ACK; break;
        case HW_IPC_IMASK: b.imask = v; break;
        case HW_IPC_ICLR: b.raw &= ~v; break;
        case HW_IPC_SEND:
            if (b.state == HW_IPC_STATE_SOURCE && (v & b.source))
                send_locked(m, i);
            else if (b.state == HW_IPC_STATE_DEST && (v & b.dstatus))
                ack_locked(m, i);
            break;
        default:
            if (r >= HW_IPC_DATA0 && r < HW_IPC_DATA0 + 4 * HW_IPC_DATA_WORDS)
                b.data[(r - HW_IPC_DATA0) / 4] = v;
            break;
        }
        wake = m->queue.size() != before;
    }
    if (sev && m->env.sev)
        m->env.sev(m->env.ctx);
    if (wake && m->env.wake)
        m->env.wake(m->env.ctx);
}

// One event on the model's thread. Lines are raised without the lock.
void run_event(hw_ipc_model *m, const event &e)
{
    if (e.kind == EV_RAISE) {
        if (m->env.raise)
            m->env.raise(m->env.ctx, e.arg);
        return;
    }
    bool sev = false;
    {
        std::lock_guard<std::mutex> g(m->lk);
        mbox &b = m->mb[e.arg];
        switch (e.kind) {
        case EV_PEER_TAKE: {
            if (b.state != HW_IPC_STATE_DEST)
                break;
            std::vector<uint32_t> msg(b.data, b.data + HW_IPC_DATA_WORDS);
            b.received.push_back(msg);
            if (b.mode_bits & HW_IPC_MODE_AUTO_ACK)
                ack_locked(m, e.arg);
            else if (b.has_peer && b.peer.ack == HW_IPC_ACK_NOW)
                push_locked(m, {now(m) + b.peer.ack_delay_ns, EV_PEER_ACK, e.arg});
            else if (!b.has_peer)
                push_locked(m, {now(m), EV_PEER_ACK, e.arg});
            if (b.has_peer && b.peer.reply_mbox >= 0 && (unsigned)b.peer.reply_mbox < m->nmbox) {
                for (unsigned k = 0; k < b.peer.reply_count; k++) {
                    event r{now(m) + b.peer.reply_delay_ns, EV_PEER_SEND, (unsigned)b.peer.reply_mbox};
                    r.n = b.peer.reply ? b.peer.reply(b.peer.reply_ctx, e.arg, msg.data(), HW_IPC_DATA_WORDS, k, r.words)
                                       : HW_IPC_DATA_WORDS;
                    if (!b.peer.reply)
                        memcpy(r.words, msg.data(), sizeof(r.words));
                    if (!r.n)
                        continue;
                    // The remote answers from its own bit to the bit the request came from.
                    r.src = b.dstatus;
                    r.des = b.source;
                    push_locked(m, r);
                }
            }
            break;
        }
        case EV_PEER_ACK:
            ack_locked(m, e.arg);
            break;
        case EV_PEER_ACKED:
            // The remote saw the acknowledge of what it sent and releases.
            b.acks++;
            release_locked(m, e.arg);
            sev = true;
            break;
        case EV_PEER_SEND: {
            if (b.state != HW_IPC_STATE_IDLE) {
                m->blocked.push_back(e);
                break;
            }
            b.source = e.src;
            b.state = HW_IPC_STATE_SOURCE;
            b.imask = ~(e.src | e.des);
            b.dstatus = e.des;
            b.mode_bits = 0;
            memset(b.data, 0, sizeof(b.data));
            memcpy(b.data, e.words, 4 * std::min(e.n, HW_IPC_DATA_WORDS));
            send_locked(m, e.arg);
            break;
        }
        default:
            break;
        }
    }
    if (sev && m->env.sev)
        m->env.sev(m->env.ctx);
}

bool has_due(void *arg)
{
    auto *m = (hw_ipc_model *)arg;
    std::lock_guard<std::mutex> g(m->lk);
    // A new event may be due sooner than the one the thread waits for.
    if (m->stop || m->pushed != m->seen)
        return true;
    uint64_t t = now(m);
    for (auto &e : m->queue)
        if (e.due <= t)
            return true;
    return false;
}

void model_main(hw_ipc_model *m)
{
    if (m->env.thread_enter)
        m->env.thread_enter(m->env.ctx);
    for (;;) {
        uint64_t timeout = 0;
        {
            std::lock_guard<std::mutex> g(m->lk);
            if (m->stop)
                break;
            m->seen = m->pushed;
            uint64_t t = now(m), next = UINT64_MAX;
            for (auto &e : m->queue)
                next = std::min(next, e.due);
            if (next != UINT64_MAX)
                timeout = next > t ? next - t : 0;
        }
        if (timeout || !has_due(m))
            m->env.wait(m->env.ctx, has_due, m, timeout);
        event e;
        {
            std::lock_guard<std::mutex> g(m->lk);
            if (m->stop)
                break;
            uint64_t t = now(m);
            auto it = std::min_element(m->queue.begin(), m->queue.end(),
                                       [](const event &a, const event &b) { return a.due < b.due; });
            if (it == m->queue.end() || it->due > t)
                continue;
            e = *it;
            m->queue.erase(it);
            m->running++;
        }
        run_event(m, e);
        {
            std::lock_guard<std::mutex> g(m->lk);
            m->running--;
        }
        if (m->env.wake)
            m->env.wake(m->env.ctx);
    }
    if (m->env.thread_exit)
        m->env.thread_exit(m->env.ctx);
}
}  // namespace


struct hw_ipc_model *hw_ipc_model_create(const char *name, uint64_t phys, unsigned nmbox, uint32_t unlock_word,
                                         const hw_ipc_env &env)
{
    if (nmbox > HW_IPC_MAX_MBOX || !env.wait)
        return nullptr;
    hw_regbank *bank = hw_regbank_create(name, phys, HW_IPC_BLOCK_SIZE);
    if (!bank)
        return nullptr;
    auto *m = new hw_ipc_model();
    m->bank = bank;
    m->env = env;
    m->nmbox = nmbox;
    m->unlock_word = unlock_word;
    for (int &l : m->cpu_line)
        l = -1;
    hw_regbank_set_hooks(bank, on_read, on_write, m);
    m->thread = std::thread(model_main, m);
    return m;
}

void hw_ipc_model_destroy(struct hw_ipc_model *m)
{
    if (!m)
        return;
    {
        std::lock_guard<std::mutex> g(m->lk);
        m->stop = true;
    }
    if (m->env.wake)
        m->env.wake(m->env.ctx);
    m->thread.join();
    hw_regbank_set_hooks(m->bank, nullptr, nullptr, nullptr);
    hw_regbank_destroy(m->bank);
    delete m;
}

struct hw_regbank *hw_ipc_model_bank(struct hw_ipc_model *m) { return m->bank; }

void hw_ipc_set_cpu_line(struct hw_ipc_model *m, unsigned bit, unsigned line)
{
    std::lock_guard<std::mutex> g(m->lk);
    if (bit < 32)
        m->cpu_line[bit] = (int)line;
}

void hw_ipc_set_peer(struct hw_ipc_model *m, unsigned mbox, const hw_ipc_peer &peer)
{
    std::lock_guard<std::mutex> g(m->lk);
    if (mbox >= m->nmbox)
        return;
    m->mb[mbox].has_peer = true;
    m->mb[mbox].peer = peer;
}

void hw_ipc_peer_send(struct hw_ipc_model *m, unsigned mbox, unsigned src_bit, unsigned des_bit,
                      const uint32_t *words, unsigned n, uint64_t delay_ns)
{
    {
        std::lock_guard<std::mutex> g(m->lk);
        if (mbox >= m->nmbox || src_bit > 31 || des_bit > 31)
            return;
        event e{now(m) + delay_ns, EV_PEER_SEND, mbox};
        e.src = 1u << src_bit;
        e.des = 1u << des_bit;
        e.n = std::min(n, HW_IPC_DATA_WORDS);
        if (words)
            memcpy(e.words, words, 4 * e.n);
        push_locked(m, e);
    }
    if (m->env.wake)
        m->env.wake(m->env.ctx);
}

unsigned hw_ipc_peer_received(struct hw_ipc_model *m, unsigned mbox)
{
    std::lock_guard<std::mutex> g(m->lk);
    return mbox < m->nmbox ? (unsigned)m->mb[mbox].received.size() : 0;
}

unsigned hw_ipc_peer_message(struct hw_ipc_model *m, unsigned mbox, unsigned i, uint32_t words[8])
{
    std::lock_guard<std::mutex> g(m->lk);
    if (mbox >= m->nmbox || i >= m->mb[mbox].received.size())
        return 0;
    memcpy(words, m->mb[mbox].received[i].data(), 4 * HW_IPC_DATA_WORDS);
    return HW_IPC_DATA_WORDS;
}

unsigned hw_ipc_peer_acks(struct hw_ipc_model *m, unsigned mbox)
{
    std::lock_guard<std::mutex> g(m->lk);
    return mbox < m->nmbox ? m->mb[mbox].acks : 0;
}

namespace {
bool settled(void *arg)
{
    auto *m = (hw_ipc_model *)arg;
    std::lock_guard<std::mutex> g(m->lk);
    if (m->running)
        return false;
    uint64_t t = now(m);
    for (auto &e : m->queue)
        if (e.due <= t)
            return false;
    return true;
}
}  // namespace

void hw_ipc_model_settle(struct hw_ipc_model *m) { m->env.wait(m->env.ctx, settled, m, 0); }

void hw_ipc_inject_hold(struct hw_ipc_model *m, unsigned mbox, unsigned state, unsigned owner, bool stuck)
{
    std::lock_guard<std::mutex> g(m->lk);
    if (mbox >= m->nmbox || owner > 31)
        return;
    auto &b = m->mb[mbox];
    b.source = 1u << owner;
    b.state = state;
    b.stuck = stuck;
}

void hw_ipc_inject_lock_stuck(struct hw_ipc_model *m, bool stuck)
{
    std::lock_guard<std::mutex> g(m->lk);
    m->lock_stuck = stuck;
}

void hw_ipc_inject_claim_fail(struct hw_ipc_model *m, unsigned mbox, bool fail)
{
    std::lock_guard<std::mutex> g(m->lk);
    if (mbox < m->nmbox)
        m->mb[mbox].claim_fail = fail;
}

void hw_ipc_inject_spurious(struct hw_ipc_model *m, unsigned line, unsigned count)
{
    {
        std::lock_guard<std::mutex> g(m->lk);
        for (unsigned k = 0; k < count; k++)
            push_locked(m, {now(m), EV_RAISE, line});
    }
    if (m->env.wake)
        m->env.wake(m->env.ctx);
}

uint32_t hw_ipc_mbox_state(struct hw_ipc_model *m, unsigned mbox)
{
    std::lock_guard<std::mutex> g(m->lk);
    return mbox < m->nmbox ? m->mb[mbox].state : 0;
}
