// The guest peer of an accelerator virtual function over the VF's message
// window. Descriptor words are read and written atomically on both sides;
// payloads are ordered by the status word (written last by the writer,
// read first by the reader).
#include <hw/accel_vf.h>
#include <hw/pci.h>
#include <hw/regbank.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// A count of injections of one vector, on a cache line of its own: senders
// on different channels raise different vectors and should not pass a
// line between them.
struct alignas(64) vf_vector_count {
    std::atomic<unsigned> n{0};
};

struct hw_accel_vf {
    hw_pci_dev *pci = nullptr;
    hw_regbank *bank = nullptr;
    uint8_t *win = nullptr;
    // Changes of the handler, the announcement word and the faults; the
    // late-answer copies; the doorbell queue. An injection takes it only
    // when a late answer is armed or pending on its channel.
    std::mutex mu;
    // The handler and announcement word as one set: written under `mu`
    // between two steps of `answer_seq` (odd while they change), read by
    // injections between two looks at it.
    std::atomic<unsigned> answer_seq{0};
    std::atomic<hw_accel_vf_handler> fn{nullptr};
    std::atomic<void *> ctx{nullptr};
    std::atomic<uint32_t> announce{ACCEL_VF_ANNOUNCE_OK};
    std::atomic<bool> faults[HW_ACCEL_VF_FAULT_COUNT] = {};
    std::atomic<bool> late[ACCEL_VF_PAIRS] = {};  // a host request held for the channel's next use
    std::vector<uint8_t> held[ACCEL_VF_PAIRS];  // its descriptor and payload, as posted (under `mu`)
    vf_vector_count injected[128];
    std::deque<uint32_t> doorbells;
};

namespace {

uint32_t load32(const uint8_t *p) { return __atomic_load_n(reinterpret_cast<const uint32_t *>(p), __ATOMIC_ACQUIRE); }
void store32(uint8_t *p, uint32_t v) { __atomic_store_n(reinterpret_cast<uint32_t *>(p), v, __ATOMIC_RELEASE); }

// The guest's view: its receive area of channel c is the host's transmit
// area, its transmit area the host's receive area.
uint8_t *guest_rx(hw_accel_vf *g, unsigned c) { return g->win + (size_t)c * ACCEL_VF_PAIR_BYTES + ACCEL_VF_AREA_BYTES; }
uint8_t *guest_tx(hw_accel_vf *g, unsigned c) { return g->win + (size_t)c * ACCEL_VF_PAIR_BYTES; }

// Payload bytes are ordered by the status word (release by the writer,
// acquire by the reader), so in correct use the two sides never touch a
// payload at once; a peer that writes while the other reads (a hostile or
// faulty one) only tears the bytes the reader copies, which it checks
// afterwards anyway. The copies are plain block copies: the word-by-word
// loop they replace cost four times as much at 128 KiB. Under
// ThreadSanitizer they stay relaxed atomic word copies, so that the
// deliberate races of the fault tests are not reported as the model's.
#if defined(__SANITIZE_THREAD__)
#define ACCEL_VF_ATOMIC_COPIES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ACCEL_VF_ATOMIC_COPIES 1
#endif
#endif

void copy_in(uint8_t *dst, const uint8_t *src, size_t n)
{
#ifdef ACCEL_VF_ATOMIC_COPIES
    size_t i = 0;
    for (; i < n && (reinterpret_cast<uintptr_t>(dst + i) & 7); i++)
        __atomic_store_n(dst + i, src[i], __ATOMIC_RELAXED);
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, src + i, 8);
        __atomic_store_n(reinterpret_cast<uint64_t *>(dst + i), v, __ATOMIC_RELAXED);
    }
    for (; i < n; i++)
        __atomic_store_n(dst + i, src[i], __ATOMIC_RELAXED);
#else
    std::memcpy(dst, src, n);
#endif
}
void copy_out(uint8_t *dst, const uint8_t *src, size_t n)
{
#ifdef ACCEL_VF_ATOMIC_COPIES
    size_t i = 0;
    for (; i < n && (reinterpret_cast<uintptr_t>(src + i) & 7); i++)
        dst[i] = __atomic_load_n(src + i, __ATOMIC_RELAXED);
    for (; i + 8 <= n; i += 8) {
        uint64_t v = __atomic_load_n(reinterpret_cast<const uint64_t *>(src + i), __ATOMIC_RELAXED);
        std::memcpy(dst + i, &v, 8);
    }
    for (; i < n; i++)
        dst[i] = __atomic_load_n(src + i, __ATOMIC_RELAXED);
#else
    std::memcpy(dst, src, n);
#endif
}

// The host's bulk copies over the window: the payload copies above. A
// one-byte access has no behaviour here (the doorbell pop is a word read),
// and the status word the host reads before and writes after a copy orders
// it. The regbank keeps the runs inside the bank.
void vf_read_bytes(hw_regbank *bank, uint64_t off, uint8_t *dst, size_t n, void *)
{
    copy_out(dst, hw_regbank_storage(bank) + off, n);
}
void vf_write_bytes(hw_regbank *bank, uint64_t off, const uint8_t *src, size_t n, void *)
{
    copy_in(hw_regbank_storage(bank) + off, src, n);
}

uint64_t vf_read(hw_regbank *bank, uint64_t off, unsigned width, void *ctx)
{
    hw_accel_vf *g = static_cast<hw_accel_vf *>(ctx);
    if (off == ACCEL_VF_DB_POP && width == 4) {
        std::lock_guard<std::mutex> l(g->mu);
        if (g->doorbells.empty())
            return 0xffffffffu;
        uint32_t db = g->doorbells.front();
        g->doorbells.pop_front();
        return db;
    }
    uint8_t *p = hw_regbank_storage(bank) + off;
    if (off + width > hw_regbank_size(bank))
        return 0;
    if (width == 4 && off % 4 == 0)
        return load32(p);
    if (width == 8 && off % 8 == 0)
        return __atomic_load_n(reinterpret_cast<const uint64_t *>(p), __ATOMIC_ACQUIRE);
    uint64_t v = 0;
    for (unsigned i = 0; i < width; i++)
        v |= (uint64_t)__atomic_load_n(p + i, __ATOMIC_ACQUIRE) << (8 * i);
    return v;
}

void vf_write(hw_regbank *bank, uint64_t off, uint64_t value, unsigned width, void *ctx)
{
    (void)ctx;
    uint8_t *p = hw_regbank_storage(bank) + off;
    if (off + width > hw_regbank_size(bank))
        return;
    if (width == 4 && off % 4 == 0)
        store32(p, (uint32_t)value);
    else if (width == 8 && off % 8 == 0)
        __atomic_store_n(reinterpret_cast<uint64_t *>(p), value, __ATOMIC_RELEASE);
    else
        for (unsigned i = 0; i < width; i++)
            __atomic_store_n(p + i, (uint8_t)(value >> (8 * i)), __ATOMIC_RELEASE);
}

void ring(hw_accel_vf *g, uint32_t db)
{
    {
        std::lock_guard<std::mutex> l(g->mu);
        g->doorbells.push_back(db);
    }
    store32(g->win + ACCEL_VF_DOORBELL, db);
    hw_pci_raise(g->pci, 0);
}

// The guest's scratch copy of a request, kept by the thread that handles
// it: a fresh area-sized allocation per message cost more than the whole
// exchange. A handling nested in a handler on the same thread gets its own.
// The area is not cleared whole per message: `dirty` bounds the bytes an
// earlier message may have left (everything beyond it is still zero), and a
// message clears only what its handler may see and its request did not
// fill, the span up to the larger of its request and answer lengths.
struct scratch_area {
    std::vector<uint8_t> buf;
    size_t dirty = 0;
    bool busy = false;
};
thread_local scratch_area t_scratch;

class scratch_lease {
public:
    explicit scratch_lease(size_t n) : mine_(!t_scratch.busy)
    {
        if (mine_)
            t_scratch.busy = true;
        scratch_area &a = area_();
        if (a.buf.size() != n) {
            a.buf.assign(n, 0);
            a.dirty = 0;
        }
    }
    ~scratch_lease()
    {
        if (mine_)
            t_scratch.busy = false;
    }
    scratch_lease(const scratch_lease &) = delete;
    scratch_lease &operator=(const scratch_lease &) = delete;
    uint8_t *data() { return area_().buf.data(); }
    // The request filled [0, filled); the handler may read and write
    // [0, visible). Clears what lies between of an earlier message.
    void prepare(size_t filled, size_t visible)
    {
        scratch_area &a = area_();
        visible = std::min(visible, a.buf.size());
        filled = std::min(filled, visible);
        size_t end = std::min(visible, a.dirty);
        if (end > filled)
            std::memset(a.buf.data() + filled, 0, end - filled);
        a.dirty = std::max(a.dirty, visible);
    }
    // A handler that answered more than it was allowed (an overflow) wrote
    // that far.
    void written(size_t n)
    {
        scratch_area &a = area_();
        a.dirty = std::max(a.dirty, std::min(n, a.buf.size()));
    }

private:
    scratch_area &area_() { return mine_ ? t_scratch : own_; }
    bool mine_;
    scratch_area own_;
};

// The guest's procedure and announcement word as an injection found them.
struct guest_answer {
    hw_accel_vf_handler fn;
    void *ctx;
    uint32_t announce;
};

guest_answer current_answer(hw_accel_vf *g)
{
    for (;;) {
        unsigned seq = g->answer_seq.load(std::memory_order_acquire);
        if (seq & 1) {
            std::this_thread::yield();
            continue;
        }
        guest_answer a{g->fn.load(std::memory_order_relaxed), g->ctx.load(std::memory_order_relaxed),
                       g->announce.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if (g->answer_seq.load(std::memory_order_relaxed) == seq)
            return a;
    }
}

// Under `mu`.
void answer_change_begin(hw_accel_vf *g)
{
    g->answer_seq.store(g->answer_seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
}
void answer_change_end(hw_accel_vf *g)
{
    g->answer_seq.store(g->answer_seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Handles the host's request in the guest's receive area of channel c; a
// held copy (`old`, descriptor and payload) stands for the request when the
// guest answers late.
void handle(hw_accel_vf *g, unsigned c, const std::vector<uint8_t> *old, const guest_answer &ans)
{
    uint8_t *d = guest_rx(g, c);
    if (load32(d + ACCEL_VF_DESC_STATUS) != ACCEL_VF_ST_POSTED)
        return;
    const uint8_t *src = old ? old->data() : d;
    uint32_t in, out, a, b;
    std::memcpy(&in, src + ACCEL_VF_DESC_IN_LEN, 4);
    std::memcpy(&out, src + ACCEL_VF_DESC_OUT_LEN, 4);
    std::memcpy(&a, src + ACCEL_VF_DESC_OPCODE_A, 4);
    std::memcpy(&b, src + ACCEL_VF_DESC_OPCODE_B, 4);
    if (!old) {
        in = load32(d + ACCEL_VF_DESC_IN_LEN);
        out = load32(d + ACCEL_VF_DESC_OUT_LEN);
        a = load32(d + ACCEL_VF_DESC_OPCODE_A);
        b = load32(d + ACCEL_VF_DESC_OPCODE_B);
    }
    if (in > ACCEL_VF_MAX_LEN || out > ACCEL_VF_MAX_LEN) {
        store32(d + ACCEL_VF_DESC_STATUS, ACCEL_VF_ST_FAILED);
        return;
    }
    store32(d + ACCEL_VF_DESC_STATUS, ACCEL_VF_ST_PROCESSING);
    scratch_lease lease(ACCEL_VF_AREA_BYTES - ACCEL_VF_DESC_BYTES);
    uint8_t *buf = lease.data();
    size_t filled = in;
    if (old) {
        filled = std::min<size_t>(in, old->size() - ACCEL_VF_DESC_BYTES);
        std::memcpy(buf, old->data() + ACCEL_VF_DESC_BYTES, filled);
    } else {
        copy_out(buf, d + ACCEL_VF_DESC_BYTES, in);
    }
    // An announcement's answer is 12 bytes, whatever the lengths say.
    lease.prepare(filled, std::max<size_t>({in, out, 12}));
    uint32_t real = 0;
    int rc;
    hw_accel_vf_handler fn = ans.fn;
    void *ctx = ans.ctx;
    uint32_t announce = ans.announce;
    if (c == 0 && a == 0 && b == 0) {
        // A channel-group announcement: the 12-byte answer carries the
        // acceptance word at byte 8.
        std::memcpy(buf + 8, &announce, 4);
        real = 12;
        rc = 0;
    } else {
        rc = fn ? fn(ctx, c, a, b, buf, in, out, &real) : -ENOSYS;
        lease.written(real);
    }
    uint32_t status = ACCEL_VF_ST_DONE;
    if (rc == -ENOSYS)
        status = ACCEL_VF_ST_NO_PROC;
    else if (rc)
        status = ACCEL_VF_ST_FAILED;
    else if (real > out)
        status = ACCEL_VF_ST_OVERFLOW;
    if (status == ACCEL_VF_ST_DONE && real) {
        copy_in(d + ACCEL_VF_DESC_BYTES, buf, real);
    }
    store32(d + ACCEL_VF_DESC_REAL_OUT, status == ACCEL_VF_ST_DONE ? real : 0);
    store32(d + ACCEL_VF_DESC_STATUS, status);
}

}  // namespace

hw_accel_vf *hw_accel_vf_attach(hw_pci_dev *vf)
{
    hw_regbank *bank = vf ? hw_pci_bar_bank(vf, 0) : nullptr;
    if (!bank || hw_regbank_size(bank) < (size_t)ACCEL_VF_DB_POP + 4)
        return nullptr;
    auto *g = new hw_accel_vf();
    g->pci = vf;
    g->bank = bank;
    g->win = hw_regbank_storage(bank);
    hw_regbank_set_hooks(bank, vf_read, vf_write, g);
    hw_regbank_set_bytes_hooks(bank, vf_read_bytes, vf_write_bytes);
    return g;
}

void hw_accel_vf_detach(hw_accel_vf *guest)
{
    if (!guest)
        return;
    hw_regbank_set_hooks(guest->bank, nullptr, nullptr, nullptr);
    delete guest;
}

hw_pci_dev *hw_accel_vf_pci(hw_accel_vf *guest) { return guest->pci; }

void hw_accel_vf_set_handler(hw_accel_vf *guest, hw_accel_vf_handler fn, void *ctx)
{
    std::lock_guard<std::mutex> l(guest->mu);
    answer_change_begin(guest);
    guest->fn.store(fn, std::memory_order_relaxed);
    guest->ctx.store(ctx, std::memory_order_relaxed);
    answer_change_end(guest);
}

void hw_accel_vf_set_announce_word(hw_accel_vf *guest, uint32_t word)
{
    std::lock_guard<std::mutex> l(guest->mu);
    answer_change_begin(guest);
    guest->announce.store(word, std::memory_order_relaxed);
    answer_change_end(guest);
}

void hw_accel_vf_set_fault(hw_accel_vf *guest, hw_accel_vf_fault fault, bool on)
{
    if ((unsigned)fault >= HW_ACCEL_VF_FAULT_COUNT)
        return;
    std::lock_guard<std::mutex> l(guest->mu);
    guest->faults[fault].store(on, std::memory_order_release);
}

// Senders on different channels inject side by side: the common case (no
// late answer armed or pending on the channel) reads the guest's settings
// without a lock and counts the vector on its own line.
int hw_accel_vf_inject(hw_accel_vf *guest, unsigned vector)
{
    if (vector == 0 || vector > ACCEL_VF_PAIRS)
        return -EINVAL;
    unsigned c = vector - 1;
    bool no_answer, late, held = false;
    std::vector<uint8_t> old;
    guest_answer ans = current_answer(guest);
    guest->injected[vector].n.fetch_add(1, std::memory_order_relaxed);
    no_answer = guest->faults[HW_ACCEL_VF_FAULT_NO_ANSWER].load(std::memory_order_acquire);
    late = guest->faults[HW_ACCEL_VF_FAULT_LATE_ANSWER].load(std::memory_order_acquire);
    if (late || guest->late[c].load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> l(guest->mu);
        late = guest->faults[HW_ACCEL_VF_FAULT_LATE_ANSWER].load(std::memory_order_relaxed);
        held = guest->late[c].load(std::memory_order_relaxed);
        if (held) {
            old.swap(guest->held[c]);
            guest->late[c].store(false, std::memory_order_release);
        } else if (late) {
            // Keep the request; the answer comes at the channel's next use.
            uint8_t *d = guest_rx(guest, c);
            uint32_t in = load32(d + ACCEL_VF_DESC_IN_LEN);
            size_t n = ACCEL_VF_DESC_BYTES + std::min<uint32_t>(in, ACCEL_VF_AREA_BYTES - ACCEL_VF_DESC_BYTES);
            guest->held[c].resize(n);
            copy_out(guest->held[c].data(), d, n);
            guest->late[c].store(true, std::memory_order_release);
        }
    }
    if (no_answer || (late && !held))
        return 0;
    // A late answer is the held request's, written into whatever the host
    // posted on the channel since.
    handle(guest, c, held ? &old : nullptr, ans);
    return 0;
}

unsigned hw_accel_vf_injected(hw_accel_vf *guest, int vector)
{
    if (vector >= 0)
        return vector < 128 ? guest->injected[vector].n.load(std::memory_order_relaxed) : 0;
    // Only vectors 1..ACCEL_VF_PAIRS are ever counted.
    unsigned all = 0;
    for (unsigned v = 1; v <= ACCEL_VF_PAIRS && v < 128; v++)
        all += guest->injected[v].n.load(std::memory_order_relaxed);
    return all;
}

int hw_accel_vf_post(hw_accel_vf *guest, unsigned chan, uint32_t opcode_a, uint32_t opcode_b, const void *data,
                     uint32_t in_len, uint32_t out_len)
{
    if (chan >= ACCEL_VF_PAIRS || in_len > ACCEL_VF_MAX_LEN || out_len > ACCEL_VF_MAX_LEN || (in_len && !data))
        return -EINVAL;
    uint8_t *d = guest_tx(guest, chan);
    uint32_t st = load32(d + ACCEL_VF_DESC_STATUS);
    if (st == ACCEL_VF_ST_POSTED || st == ACCEL_VF_ST_PROCESSING)
        return -EBUSY;
    store32(d + ACCEL_VF_DESC_STATUS, ACCEL_VF_ST_WRITING);
    store32(d + ACCEL_VF_DESC_IN_LEN, in_len);
    store32(d + ACCEL_VF_DESC_OUT_LEN, out_len);
    store32(d + ACCEL_VF_DESC_REAL_OUT, 0);
    store32(d + ACCEL_VF_DESC_OPCODE_A, opcode_a);
    store32(d + ACCEL_VF_DESC_OPCODE_B, opcode_b);
    copy_in(d + ACCEL_VF_DESC_BYTES, static_cast<const uint8_t *>(data), in_len);
    store32(d + ACCEL_VF_DESC_STATUS, ACCEL_VF_ST_POSTED);
    bool grow, repeat;
    grow = guest->faults[HW_ACCEL_VF_FAULT_GROW_LEN].load(std::memory_order_acquire);
    repeat = guest->faults[HW_ACCEL_VF_FAULT_REPEAT_DB].load(std::memory_order_acquire);
    uint32_t db = chan + 1;
    ring(guest, db);
    if (grow) {
        store32(d + ACCEL_VF_DESC_IN_LEN, ACCEL_VF_MAX_LEN + 0x1000);
        store32(d + ACCEL_VF_DESC_OUT_LEN, ACCEL_VF_MAX_LEN + 0x1000);
    }
    if (repeat)
        ring(guest, db);
    return 0;
}

int hw_accel_vf_wait(hw_accel_vf *guest, unsigned chan, void *out, uint32_t room, uint32_t *real_out_len,
                     unsigned timeout_ms)
{
    if (chan >= ACCEL_VF_PAIRS)
        return -EINVAL;
    uint8_t *d = guest_tx(guest, chan);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint32_t st;
    while ((st = load32(d + ACCEL_VF_DESC_STATUS)) == ACCEL_VF_ST_POSTED || st == ACCEL_VF_ST_PROCESSING ||
           st == ACCEL_VF_ST_WRITING) {
        if (std::chrono::steady_clock::now() >= deadline)
            return -ETIMEDOUT;
        std::this_thread::yield();
    }
    uint32_t real = load32(d + ACCEL_VF_DESC_REAL_OUT);
    if (real_out_len)
        *real_out_len = real;
    if (st == ACCEL_VF_ST_DONE) {
        if (real > room || real > ACCEL_VF_AREA_BYTES - ACCEL_VF_DESC_BYTES)
            return -EMSGSIZE;
        if (real && out)
            copy_out(static_cast<uint8_t *>(out), d + ACCEL_VF_DESC_BYTES, real);
    }
    return (int)st;
}

void hw_accel_vf_doorbell_storm(hw_accel_vf *guest, unsigned db, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        ring(guest, db);
}
