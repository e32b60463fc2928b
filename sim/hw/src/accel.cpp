// The accelerator endpoint and its firmware. The firmware runs in the
// context of the access that wakes it (a doorbell, an acknowledgement, a
// register read that finds the boot finished), as a device that answers
// within the bus transaction would; interrupts are raised with the model's
// lock released, so the host's handlers may read the registers again.
#include <hw/accel.h>
#include <hw/dma.h>
#include <hw/pci.h>
#include <hw/regbank.h>

#include <devdrv_pci_ids.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace {

// An answer the firmware has computed but holds back while HW_ACCEL_FAULT_LATE_ANSWER is on. It
// keeps the sequence number of the request it belongs to, so when h2d_doorbell finally writes it
// out at the slot's next doorbell the host can tell it from the answer to the newer request.
struct late_answer {
    bool pending = false;
    uint32_t seq = 0;
    uint32_t len = 0;
    uint8_t bytes[ACCEL_SLOT_BYTES] = {};
};

// A device-to-host message waiting for the single BAR 0 slot. `len_field` is the length announced
// to the host and is kept apart from `bytes`, so hw_accel_send_raw can announce a length that
// differs from what is really copied.
struct d2h_msg {
    uint32_t seq;
    unsigned chan;
    unsigned client;
    uint32_t len_field;
    std::vector<uint8_t> bytes;
};

// One entry per fault kind: a second hw_accel_set_fault of the same kind replaces the first. `id`
// narrows the fault to one message id unless it is HW_ACCEL_ANY_ID, and `arg` is read only by the
// faults that need a number, such as a busy count, an answer length or an error code.
struct fault_state {
    bool on = false;
    unsigned id = HW_ACCEL_ANY_ID;
    int64_t arg = 0;
};

// Key and target of a forwarded request. All three of main_cmd, sub_cmd and filter must be equal
// for a match; hw_accel_urd_register keeps the triple unique, so the order of the list does not
// matter.
struct urd_route {
    uint32_t main_cmd;
    uint32_t sub_cmd;
    std::string filter;
    hw_accel_urd_handler handler;
    void *ctx;
};

// What the device's software holds while it runs; power loss and a hot
// reset lose it. Broken cores are the silicon's and stay broken.
struct fw_state {
    std::vector<hw_accel_proc> procs;
    bool subscribed = false;
    // Event code to mask word, as message 25 writes it. A code that is absent counts as unmasked,
    // the same as a stored zero.
    std::map<uint32_t, uint32_t> masks;
    uint32_t busy[HW_ACCEL_CORE_TYPES] = {};
};

uint64_t monotonic_ns()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The put and get helpers go through memcpy because message fields sit at offsets that need not be
// aligned for their type. Values are stored in the byte order of the machine that runs the model.
void put16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t *p, uint64_t v) { std::memcpy(p, &v, 8); }
uint16_t get16(const uint8_t *p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint32_t get32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

struct hw_accel {
    hw_accel_config cfg{};
    hw_pci_dev *pci = nullptr;
    hw_regbank *bar0 = nullptr, *bar2 = nullptr, *bar4 = nullptr;
    // Guards the model's state and the register storage. It is not recursive, so code that already
    // holds it must call the inner helpers and not the public hw_accel_ functions that lock again.
    std::mutex mu;

    fault_state faults[HW_ACCEL_FAULT_COUNT];
    // The image that message 1 carries to the host. It is also the inventory itself: core_count
    // reads the configured counts back from here, so there is no second copy to keep in step.
    uint8_t ready_info[ACCEL_READY_INFO_BYTES] = {};
    // Ready messages queued since the last reset; maybe_ready compares it with the number wanted,
    // which is what makes the message go out once per boot.
    unsigned ready_sent = 0;
    uint64_t boot_start = 0;
    bool booted = false;
    uint32_t clients = 0;
    uint32_t power = 0;
    unsigned resets = 0;
    uint64_t dma_runs = 0;
    uint32_t health = 0;
    // How many more process-exit requests are to be answered busy while HW_ACCEL_FAULT_BUSY is on;
    // loaded from the fault's argument and counted down by message 26.
    int64_t busy_left = 0;
    // Heartbeat value held while the heartbeat fault is on. Zero means nothing has been captured
    // yet, which is why bar0_read stores 1 when the clock itself reads 0 ms.
    uint64_t hb_frozen_ms = 0;

    fw_state fw;
    uint32_t broken[HW_ACCEL_CORE_TYPES] = {};
    uint32_t groups[16] = {};
    // The live values message 9 reports beside the cycle count.
    uint64_t live_a = 0x1111222233334444ULL, live_c = 0x99aabbccddeeff00ULL;
    uint32_t live_b = 0x55667788;
    std::vector<urd_route> routes;
    bool unplugged = false;

    // Indexed by channel slot: 0 is the slot that needs no open flag, and the queues follow from
    // 1.
    late_answer late[1 + ACCEL_NUM_QUEUES];
    std::vector<hw_accel_h2d_record> requests;
    // Byte overrides per message id, as pairs of offset and bytes. They are applied in the order
    // they were added, so a later patch wins where two overlap.
    std::map<uint32_t, std::vector<std::pair<unsigned, std::vector<uint8_t>>>> patches;
    // Time-zone file under assembly. It becomes visible in time_payload only when the chunk marked
    // last arrives, so a half-received file is not handed out.
    std::vector<uint8_t> tz_building;
    std::map<uint32_t, std::vector<uint8_t>> time_payload;

    std::deque<d2h_msg> d2h_queue;
    // True while the head of d2h_queue occupies the slot. The head stays in the queue until the
    // host acknowledges it, so the queue's size includes the posted message.
    bool d2h_posted = false;
    // Last sequence number handed out. A reset leaves it running, so an acknowledgement for a
    // message from before the reset does not match one queued after it.
    uint32_t d2h_seq = 0;
    std::map<uint32_t, hw_accel_d2h_record> d2h_records;

    uint64_t now_ns() const { return cfg.clock_ns ? cfg.clock_ns() : monotonic_ns(); }
    uint8_t *r0() { return hw_regbank_storage(bar0); }
    uint32_t reg(uint64_t off) { return get32(r0() + off); }
    void set_reg(uint64_t off, uint32_t v) { put32(r0() + off, v); }
    // Callers that have no message at hand pass HW_ACCEL_ANY_ID as `id`; such a lookup matches
    // only a fault that was itself set for any id.
    bool fault(hw_accel_fault f, uint32_t id) const
    {
        return faults[f].on && (faults[f].id == HW_ACCEL_ANY_ID || faults[f].id == id);
    }
};

namespace {

// Vectors to raise once the model's lock is released, in order.
struct raises {
    unsigned vec[16];
    unsigned n = 0;
    void add(unsigned v)
    {
        if (n < 16)
            vec[n++] = v;
    }
    // Must be called without the model's lock. Emptying the list afterwards lets one object be
    // used twice, as h2d_doorbell does when it delivers a held-back answer before the current one.
    void fire(hw_accel *a)
    {
        for (unsigned i = 0; i < n; i++)
            hw_pci_raise(a->pci, vec[i]);
        n = 0;
    }
};

// Rebuilds the whole BAR 2 window from zero, so error codes, the event count and raw status bytes
// written earlier are gone afterwards. Health is the exception: it is kept in the model and put
// back here.
void shm_init(hw_accel *a)
{
    uint8_t *w = hw_regbank_storage(a->bar2);
    std::memset(w, 0, ACCEL_BAR2_SIZE);
    put32(w, a->fault(HW_ACCEL_FAULT_SHM_MAGIC, HW_ACCEL_ANY_ID) ? 0x5A5A0000 : ACCEL_SHM_MAGIC);
    put64(w + 16, a->fault(HW_ACCEL_FAULT_SHM_VERSION, HW_ACCEL_ANY_ID) ? 0x0002000100010002ULL : ACCEL_LAYOUT_VERSION);
    put16(w + ACCEL_SHM_STATUS + 2, (uint16_t)a->health);
}

// Where the ready information keeps the configured count of a core type.
unsigned count_offset(hw_accel_core_type t)
{
    return t == HW_ACCEL_AI_CORE ? 0x70 : t == HW_ACCEL_AI_CPU ? 0x6c : 0x68;
}

uint32_t core_count(const hw_accel *a, hw_accel_core_type t)
{
    return get32(a->ready_info + count_offset(t));
}

// The broken set of a type within its configured cores (bitmaps are 32
// bits wide).
uint32_t broken_set(const hw_accel *a, hw_accel_core_type t)
{
    uint32_t n = core_count(a, t);
    uint32_t mask = n >= 32 ? 0xffffffffu : (1u << n) - 1;
    return a->broken[t] & mask;
}

// Configured cores minus broken ones, with the configured count capped at 32 to match the bitmap.
// With 16 cores and a broken set of 0x3 the result is 14.
uint32_t inuse(const hw_accel *a, hw_accel_core_type t)
{
    uint32_t n = std::min<uint32_t>(core_count(a, t), 32);
    return n - (uint32_t)__builtin_popcount(broken_set(a, t));
}

// The ready information's broken bitmaps and in-use counts follow the
// inventory, so they never disagree with the configured counts.
void sync_ready(hw_accel *a)
{
    uint8_t *r = a->ready_info;
    put32(r + 0x40, broken_set(a, HW_ACCEL_AI_CPU));
    put32(r + 0x44, broken_set(a, HW_ACCEL_AI_CORE));
    r[0xd5] = (uint8_t)inuse(a, HW_ACCEL_AI_CPU);
    r[0xd6] = (uint8_t)inuse(a, HW_ACCEL_AI_CORE);
}

// Sets the inventory a new device starts with. Only creation calls it, so counts and group words
// changed later survive a reset.
void ready_defaults(hw_accel *a)
{
    uint8_t *r = a->ready_info;
    std::memset(r, 0, sizeof(a->ready_info));
    put64(r + 0x00, ACCEL_DEVMEM_BASE + ACCEL_REGION_DUMP);
    put64(r + 0x18, a->cfg.osc_freq_hz);
    put64(r + 0x30, ACCEL_DEVMEM_BASE + ACCEL_REGION_REG);
    put64(r + 0x48, 0xffffULL);
    put32(r + 0x5c, 4);
    put32(r + 0x64, 1);
    put32(r + 0x68, 1);
    put32(r + 0x6c, 4);
    put32(r + 0x70, 16);
    put32(r + 0x8c, ACCEL_REGION_DUMP_SIZE);
    put32(r + 0x94, ACCEL_REGION_REG_SIZE);
    put32(r + 0x9c, a->cfg.chip_type);
    // Comes after the core counts are written, since the in-use fields are computed from them.
    sync_ready(a);
    for (unsigned i = 0; i < 16; i++)
        a->groups[i] = i + 1;
}

// Wipes all of BAR 0 before filling in the identity registers. Channel requests, open flags, the
// device-to-host slot and the DMA registers go with it, so the host has to open its queues again
// after a reset.
void regs_init(hw_accel *a)
{
    uint8_t *r = a->r0();
    std::memset(r, 0, ACCEL_BAR0_SIZE);
    put32(r + ACCEL_REG_MAGIC, ACCEL_MAGIC);
    put32(r + ACCEL_REG_FW_VERSION, a->cfg.fw_version);
    put64(r + ACCEL_REG_LAYOUT_VERSION, ACCEL_LAYOUT_VERSION);
    put32(r + ACCEL_REG_CHIP_TYPE, a->cfg.chip_type);
    put32(r + ACCEL_REG_BOOT_TYPE, a->cfg.boot_type);
    put32(r + ACCEL_REG_HOST_PHY_FLAG, a->cfg.host_phy_flag);
    put32(r + ACCEL_REG_NUM_DEVS, a->cfg.num_devs);
    put32(r + ACCEL_REG_PFVF_TYPE, a->cfg.pfvf_type);
    put32(r + ACCEL_REG_SRIOV, a->cfg.total_vfs ? 1 : 0);
    put32(r + ACCEL_REG_MDEV_VM, a->cfg.mdev_vm);
    put32(r + ACCEL_REG_NUM_QUEUES, ACCEL_NUM_QUEUES);
    put64(r + ACCEL_REG_OSC_FREQ, a->cfg.osc_freq_hz);
    put64(r + ACCEL_REG_P2P_CAP, a->cfg.p2p_capability);
}

// The boot finishes lazily: no timer runs, and the state changes when somebody asks after boot_ns
// has passed. Once latched in `booted`, the answer no longer depends on the clock until the next
// reset.
uint32_t boot_status(hw_accel *a)
{
    if (a->booted)
        return ACCEL_BOOT_DONE;
    if (a->now_ns() - a->boot_start >= a->cfg.boot_ns) {
        a->booted = true;
        return ACCEL_BOOT_DONE;
    }
    return ACCEL_BOOT_BOOTING;
}

// Posts the head of the device-to-host queue when the slot is free.
void d2h_post(hw_accel *a, raises &rs)
{
    if (a->d2h_posted || a->d2h_queue.empty())
        return;
    const d2h_msg &m = a->d2h_queue.front();
    uint8_t *s = a->r0() + ACCEL_D2H_BASE;
    // The host writes its answer into the same data area, so the area is cleared in full to keep
    // bytes of the last exchange out of a shorter message.
    std::memset(s + ACCEL_D2H_DATA, 0, ACCEL_SLOT_BYTES);
    if (!m.bytes.empty())  // an empty message has no buffer to copy from
        std::memcpy(s + ACCEL_D2H_DATA, m.bytes.data(), std::min<size_t>(m.bytes.size(), ACCEL_SLOT_BYTES));
    put32(s + ACCEL_D2H_LEN, m.len_field);
    put32(s + ACCEL_D2H_SEQ, m.seq);
    put32(s + ACCEL_D2H_CHAN, m.chan);
    put32(s + ACCEL_D2H_CLIENT, m.client);
    put32(s + ACCEL_D2H_ROOM, ACCEL_SLOT_BYTES);
    put32(s + ACCEL_D2H_ANS_LEN, 0);
    put32(s + ACCEL_D2H_RESULT, 0);
    put32(s + ACCEL_D2H_STATUS, 1);
    a->d2h_posted = true;
    rs.add(ACCEL_VEC_D2H);
}

// Gives the message a number and a record before trying to post it, so hw_accel_d2h_get finds it
// even while it is still waiting behind others. Needs the lock; the caller fires `rs` after
// releasing it.
uint32_t queue_msg(hw_accel *a, unsigned chan, unsigned client, std::vector<uint8_t> bytes, uint32_t len_field,
                   raises &rs)
{
    uint32_t seq = ++a->d2h_seq;
    // Zero is skipped when the counter wraps because hw_accel_raise_event returns 0 to say that
    // nothing was sent.
    if (seq == 0)
        seq = ++a->d2h_seq;
    hw_accel_d2h_record rec{};
    rec.seq = seq;
    // Raw messages may be shorter than a header; those are recorded with id 0 so that nothing is
    // read past their end.
    rec.msg_id = bytes.size() >= 8 ? get32(bytes.data() + ACCEL_MSG_ID) : 0;
    a->d2h_records[seq] = rec;
    a->d2h_queue.push_back(d2h_msg{seq, chan, client, len_field, std::move(bytes)});
    d2h_post(a, rs);
    return seq;
}

// Yields a message of the full fixed size, zero-filled around the payload. `at` must not exceed
// ACCEL_MSG_BYTES, since the room left is found by subtracting it; a payload longer than that room
// is cut.
std::vector<uint8_t> build_msg(uint32_t msg_id, const void *payload, size_t len, unsigned at)
{
    std::vector<uint8_t> m(ACCEL_MSG_BYTES, 0);
    put32(m.data() + ACCEL_MSG_ID, msg_id);
    put16(m.data() + ACCEL_MSG_VALID, (msg_id == 23 || msg_id == 32) ? ACCEL_MARK_ALT : ACCEL_MARK);
    if (payload && len)
        std::memcpy(m.data() + at, payload, std::min<size_t>(len, ACCEL_MSG_BYTES - at));
    return m;
}

// Ready goes out once the device has booted and the host registered its
// device-manager client, once per boot (unless a fault says otherwise).
void maybe_ready(hw_accel *a, raises &rs)
{
    if (a->fault(HW_ACCEL_FAULT_READY_NEVER, HW_ACCEL_ANY_ID))
        return;
    if (boot_status(a) != ACCEL_BOOT_DONE)
        return;
    bool early = a->fault(HW_ACCEL_FAULT_READY_EARLY, HW_ACCEL_ANY_ID);
    // The early fault lifts only the wait for the client; the boot must still have finished.
    if (!early && !(a->clients & (1u << ACCEL_CLIENT_DEVMNG)))
        return;
    unsigned want = a->fault(HW_ACCEL_FAULT_READY_TWICE, HW_ACCEL_ANY_ID) ? 2 : 1;
    while (a->ready_sent < want) {
        uint8_t info[ACCEL_READY_INFO_BYTES];
        sync_ready(a);
        std::memcpy(info, a->ready_info, sizeof(info));
        // Changed in the local copy only, so the inventory and the answers derived from it keep
        // the real count.
        if (a->fault(HW_ACCEL_FAULT_READY_33_CORES, HW_ACCEL_ANY_ID))
            put32(info + 0x70, 33);
        queue_msg(a, 0, ACCEL_CLIENT_DEVMNG, build_msg(1, info, sizeof(info), ACCEL_MSG_PAYLOAD), ACCEL_MSG_BYTES,
                  rs);
        a->ready_sent++;
    }
}

// Whole seconds and the remainder are scaled apart, since ns times frequency would soon overflow
// 64 bits. At 50 MHz, 1.5 s gives 50,000,000 + 500,000,000 * 50,000,000 / 1,000,000,000 =
// 75,000,000 cycles. The remainder's product fits for frequencies up to about 18 GHz.
uint64_t cycles_at(const hw_accel *a, uint64_t ns)
{
    return (ns / 1000000000ULL) * a->cfg.osc_freq_hz + (ns % 1000000000ULL) * a->cfg.osc_freq_hz / 1000000000ULL;
}

// Returns a pointer into the table, valid only while the lock is held and no entry is added or
// erased. The device pid is not part of the key: a host process has at most one binding per
// function and type.
hw_accel_proc *find_proc(hw_accel *a, uint32_t host_pid, uint32_t vfid, uint32_t cp_type)
{
    for (auto &p : a->fw.procs)
        if (p.host_pid == host_pid && p.vfid == vfid && p.cp_type == cp_type)
            return &p;
    return nullptr;
}

// Message 31: op 1 binds (a binding of the same host process, function and
// type is replaced), any other op unbinds.
void fw_pid_map(hw_accel *a, const uint8_t *pl)
{
    hw_accel_proc p{};
    p.pid = get32(pl + 4);
    p.remote_dev = get32(pl + 8);
    p.vfid = get32(pl + 12);
    p.host_pid = get32(pl + 16);
    p.cp_type = get32(pl + 20);
    auto &v = a->fw.procs;
    if (get32(pl) == 1) {
        // Replacing assigns the whole entry, so the held-work flag and memory figure return to
        // their initial values; the message has no fields for them and hw_accel_proc_bind restores
        // them afterwards.
        if (hw_accel_proc *old = find_proc(a, p.host_pid, p.vfid, p.cp_type))
            *old = p;
        else
            v.push_back(p);
        return;
    }
    // Unbinding also compares the device pid, so a late unbind for an old device process does not
    // remove the binding that has replaced it.
    v.erase(std::remove_if(v.begin(), v.end(),
                           [&](const hw_accel_proc &q) {
                               return q.pid == p.pid && q.host_pid == p.host_pid && q.vfid == p.vfid &&
                                      q.cp_type == p.cp_type;
                           }),
            v.end());
}

// Message 26: busy while the device still runs work of the process; once
// it is done the device lets the process's bindings go.
bool fw_process_exit(hw_accel *a, uint32_t host_pid)
{
    auto &v = a->fw.procs;
    for (const auto &p : v)
        if (p.host_pid == host_pid && p.holds_work)
            return true;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const hw_accel_proc &q) { return q.host_pid == host_pid; }),
            v.end());
    return false;
}

// Message 33: the request goes to the handler registered for its command,
// sub-command and argument text; nobody's request is not supported.
uint32_t fw_urd(hw_accel *a, uint8_t *ans, uint32_t req_len, uint32_t *out)
{
    const uint8_t *rec = ans + ACCEL_MSG_PAYLOAD;
    uint32_t main_cmd = get32(rec), sub_cmd = get32(rec + 4);
    // The text length comes from the host, so it is capped at 127; strnlen also stops at an
    // earlier terminator.
    uint32_t flen = std::min<uint32_t>(get32(rec + 136), 127);
    std::string filter((const char *)rec + 8, strnlen((const char *)rec + 8, flen));
    uint32_t out_len = get32(rec + 140), in_len = std::min<uint32_t>(get32(rec + 144), 340);
    for (auto &r : a->routes) {
        if (r.main_cmd != main_cmd || r.sub_cmd != sub_cmd || r.filter != filter)
            continue;
        uint8_t input[340];
        std::memcpy(input, rec + 148, sizeof(input));
        // The answer data starts at byte 24 and may fill only as much as the request spanned: a
        // 512-byte request leaves 488 bytes. A request of 24 bytes or fewer leaves none.
        uint32_t room = req_len > 24 ? req_len - 24 : 0, alen = 0;
        uint8_t data[ACCEL_SLOT_BYTES] = {};
        uint32_t status = r.handler(r.ctx, input, in_len, out_len, data, room, &alen);
        // A handler may report more than it was given room for; the length is cut so the copy and
        // the reported size stay within the request's span.
        alen = std::min(alen, room);
        std::memset(ans + 24, 0, room);
        std::memcpy(ans + 24, data, alen);
        *out = 24 + alen;
        return status;
    }
    *out = 64;
    std::memset(ans + 24, 0, 40);
    return 0xFFFE;
}

// Lays out the answer to host-to-device message `id` in `ans` (a copy of
// the request) from the device's state, returning its length.
uint32_t firmware_answer(hw_accel *a, uint32_t id, uint8_t *ans, uint32_t req_len)
{
    // Chooses the answer's trailer. True writes the alternate mark as a 32-bit word, which also
    // covers the two bytes after the 16-bit mark; false leaves the request's mark and writes a
    // 16-bit result.
    bool rule_a = false;
    uint32_t out = req_len;
    uint16_t result = 0;
    switch (id) {
    case 0:  // the host id: kept for the device's own messages
        break;
    case 7:  // AI-core information: the broken sets of the inventory
        put32(ans + 20, broken_set(a, HW_ACCEL_TS) & 0xffff);
        put32(ans + 24, broken_set(a, HW_ACCEL_AI_CPU));
        put32(ans + 28, broken_set(a, HW_ACCEL_AI_CORE));
        put32(ans + 32, 0);
        break;
    case 9:  // device information: cycle count and live values
        rule_a = true;
        put64(ans + 20, cycles_at(a, a->now_ns()));
        put64(ans + 28, a->live_a);
        put32(ans + 36, a->live_b);
        put64(ans + 44, a->live_c);
        out = 52;
        break;
    case 15:  // task-scheduler group information
        for (unsigned i = 0; i < 16; i++)
            put32(ans + 20 + 4 * i, a->groups[i]);
        out = 84;
        break;
    case 17:
    case 18: {
        // Time messages carry their payload from byte 12; a time-zone chunk
        // word (at 10) gives the file's length, the first and last chunk.
        uint16_t word = get16(ans + ACCEL_MSG_RESULT);
        if (id == 17) {
            // Message 17 fits in one message, so its payload is stored at once and replaces the
            // previous one.
            a->time_payload[17].assign(ans + 12, ans + ACCEL_MSG_BYTES);
        } else {
            // The low 14 bits are the file's total length, 0x8000 marks the first chunk and 0x4000
            // the last. A 1200-byte file arrives with words 0x84B0, 0x04B0 and 0x44B0.
            unsigned total = word & 0x3fff;
            if (word & 0x8000)
                a->tz_building.clear();
            // Takes 500 bytes or what is still missing, so the padding of the last message is left
            // out: for 1200 bytes the chunks add 500, 500 and 200. Once the total is reached
            // further chunks add nothing.
            size_t chunk = std::min<size_t>(500, total > a->tz_building.size() ? total - a->tz_building.size() : 0);
            a->tz_building.insert(a->tz_building.end(), ans + 12, ans + 12 + chunk);
            if (word & 0x4000)
                a->time_payload[18] = a->tz_building;
        }
        out = ACCEL_MSG_BYTES;
        break;
    }
    case 19: {  // process resources (rule B): memory and device processes of a host process
        uint32_t fid = get32(ans + 20), host_pid = get32(ans + 28);
        uint64_t memory = 0, procs = 0;
        // Sums over the bindings of this host process on this function, whatever their type. An
        // unknown process gets zeros, not an error.
        for (const auto &p : a->fw.procs)
            if (p.host_pid == host_pid && p.vfid == fid) {
                memory += p.memory;
                procs++;
            }
        put64(ans + 36, memory);
        put64(ans + 44, procs);
        out = ACCEL_MSG_BYTES;
        break;
    }
    case 20:  // management daemon started (rule B)
        put32(ans + 20, 1);
        out = ACCEL_MSG_BYTES;
        break;
    case 21: {  // the device process of a host process, from the process table
        const hw_accel_proc *p = find_proc(a, get32(ans + 32), get32(ans + 28), get32(ans + 36));
        if (p)
            put32(ans + 20, p->pid);
        else
            result = ACCEL_RESULT_NO_PROCESS;
        out = 40;
        break;
    }
    case 22:  // subscribe the device's events
        a->fw.subscribed = true;
        break;
    case 24:  // clean them
        a->fw.subscribed = false;
        break;
    case 25:  // mask an event code
        a->fw.masks[get32(ans + 20)] = get32(ans + 24);
        break;
    case 26: {  // host process exited: busy while the device still holds it
        // Evaluated before the fault is looked at, so the bindings may already be released while
        // the fault still makes the host see busy. With an argument of 2, the next two requests
        // answer busy and the third reports the real state.
        bool busy = fw_process_exit(a, get32(ans + 32));
        if (a->fault(HW_ACCEL_FAULT_BUSY, id) && a->busy_left > 0) {
            a->busy_left--;
            busy = true;
        }
        put32(ans + 20, busy ? 1 : 0);
        out = 40;
        break;
    }
    case 27:  // host reboots
        out = 20;
        break;
    case 30: {  // core utilisation of a core type, from the modelled load
        rule_a = true;
        uint32_t type = get32(ans + 28), util = 0;
        // The type comes from the host and indexes an array, so an unknown one reports 0 percent.
        if (type < HW_ACCEL_CORE_TYPES) {
            uint32_t n = inuse(a, (hw_accel_core_type)type);
            // The load is capped at the usable cores, so the result stays within 100. With 16
            // cores, one broken and 5 busy: 5 * 100 / 15 = 33. With no usable core the division is
            // skipped.
            util = n ? std::min(a->fw.busy[type], n) * 100 / n : 0;
        }
        put32(ans + 32, util);
        out = 36;
        break;
    }
    case 31:  // process map synchronisation
        fw_pid_map(a, ans + ACCEL_MSG_PAYLOAD);
        out = 44;
        break;
    case 33:  // forwarded request: status and data
        rule_a = true;
        // fw_urd also sets `out`, and its status goes into the word before the data it wrote from
        // byte 24.
        put32(ans + 20, fw_urd(a, ans, req_len, &out));
        break;
    default:
        result = 0xFFFE;
        out = ACCEL_MSG_HEADER;
        break;
    }
    // Messages 17 and 18 get a plain zero because the request used this field for its chunk word,
    // which would otherwise be echoed back as a result.
    if (rule_a)
        put32(ans + ACCEL_MSG_VALID, ACCEL_MARK_ALT);
    else if (id != 17 && id != 18)
        put16(ans + ACCEL_MSG_RESULT, result);
    else
        put16(ans + ACCEL_MSG_RESULT, 0);
    // Patches change bytes but not the length. The slot receives only as many bytes as the
    // returned length, so a patch beyond it does not reach the host.
    auto p = a->patches.find(id);
    if (p != a->patches.end())
        for (auto &pt : p->second)
            if (pt.first < ACCEL_SLOT_BYTES)
                std::memcpy(ans + pt.first, pt.second.data(),
                            std::min<size_t>(pt.second.size(), ACCEL_SLOT_BYTES - pt.first));
    if (a->fault(HW_ACCEL_FAULT_WRONG_MARK, id))
        put16(ans + ACCEL_MSG_VALID, 0x1234);
    if (a->fault(HW_ACCEL_FAULT_RESULT_LEFT, id))
        put16(ans + ACCEL_MSG_RESULT, ACCEL_RESULT_UNPROCESSED);
    if (a->fault(HW_ACCEL_FAULT_ANSWER_LENGTH, id))
        out = (uint32_t)a->faults[HW_ACCEL_FAULT_ANSWER_LENGTH].arg;
    return out;
}

// Needs the lock, which keeps bar0_read from seeing the slot half written. The copy is cut to the
// slot while the length field keeps the unclipped value, so a forced length reaches the host as
// given.
void write_answer_id(hw_accel *a, unsigned slot, uint32_t seq, const uint8_t *bytes, uint32_t len, uint32_t id,
                     raises &rs)
{
    uint8_t *s = a->r0() + ACCEL_CHAN_BASE + slot * ACCEL_CHAN_STRIDE;
    std::memcpy(s + ACCEL_CHAN_ANS, bytes, std::min<uint32_t>(len, ACCEL_SLOT_BYTES));
    uint32_t len_field = len;
    if (a->fault(HW_ACCEL_FAULT_LENGTH_PAST_SLOT, id))
        len_field = ACCEL_SLOT_BYTES + 0x400;
    put32(s + ACCEL_CHAN_ANS_LEN, len_field);
    put32(s + ACCEL_CHAN_ANS_SEQ, seq);
    put32(s + ACCEL_CHAN_STATUS, ACCEL_CHAN_ANSWERED);
    rs.add(ACCEL_VEC_ANSWER);
}

// For answers whose message id is to be taken from their own bytes, as with one held back from an
// earlier request.
void write_answer(hw_accel *a, unsigned slot, uint32_t seq, const uint8_t *bytes, uint32_t len, raises &rs)
{
    write_answer_id(a, slot, seq, bytes, len, get32(bytes + ACCEL_MSG_ID), rs);
}

// Takes the request out of the slot, records it, runs the firmware and publishes the answer, all
// within the host's doorbell write. A slot thus ends up answered, refused, or left busy when the
// device is powered down or a fault withholds the answer.
void h2d_doorbell(hw_accel *a, unsigned slot)
{
    raises rs;
    std::unique_lock<std::mutex> g(a->mu);
    uint8_t *s = a->r0() + ACCEL_CHAN_BASE + slot * ACCEL_CHAN_STRIDE;
    // An answer held back from the slot's last use lands first.
    if (a->late[slot].pending) {
        late_answer &l = a->late[slot];
        l.pending = false;
        write_answer(a, slot, l.seq, l.bytes, l.len, rs);
        // The interrupt for the old answer is raised before the new request is looked at, so the
        // host can see the stale sequence number on its own. The lock has to be dropped around it
        // because the handler may read the registers.
        g.unlock();
        rs.fire(a);
        g.lock();
    }
    uint32_t seq = get32(s + ACCEL_CHAN_SEQ);
    uint32_t len = get32(s + ACCEL_CHAN_REQ_LEN);
    // The length is checked before anything is copied, as it sizes the memcpy below. Slots above 0
    // must also have been opened. A refused request is not recorded in `requests`.
    if (len > ACCEL_SLOT_BYTES || len < ACCEL_MSG_HEADER || (slot > 0 && !get32(s + ACCEL_CHAN_OPEN))) {
        put32(s + ACCEL_CHAN_ANS_LEN, 0);
        put32(s + ACCEL_CHAN_ANS_SEQ, seq);
        put32(s + ACCEL_CHAN_STATUS, ACCEL_CHAN_REFUSED);
        rs.add(ACCEL_VEC_ANSWER);
        g.unlock();
        rs.fire(a);
        return;
    }
    // Zero-filled to the full slot, so fields the firmware reads past the end of a short request
    // come out as 0.
    uint8_t ans[ACCEL_SLOT_BYTES] = {};
    std::memcpy(ans, s + ACCEL_CHAN_REQ, len);
    uint32_t id = get32(ans + ACCEL_MSG_ID);
    a->requests.push_back(hw_accel_h2d_record{slot, id, len, std::vector<uint8_t>(ans, ans + len)});
    put32(s + ACCEL_CHAN_STATUS, ACCEL_CHAN_BUSY);
    // The slot has been set to busy and the request recorded by now, so the host sees a device
    // that took the message and never replied.
    if (a->power != 0 || a->fault(HW_ACCEL_FAULT_NO_ANSWER, id))
        return;
    uint32_t out = firmware_answer(a, id, ans, len);
    if (a->fault(HW_ACCEL_FAULT_LATE_ANSWER, id)) {
        late_answer &l = a->late[slot];
        l.pending = true;
        l.seq = seq;
        l.len = out;
        std::memcpy(l.bytes, ans, sizeof(ans));
        return;
    }
    write_answer(a, slot, seq, ans, out, rs);
    g.unlock();
    rs.fire(a);
}

// The host answered the posted message: check it, post the next.
void d2h_ack(hw_accel *a, uint32_t seq)
{
    raises rs;
    {
        std::lock_guard<std::mutex> g(a->mu);
        uint8_t *s = a->r0() + ACCEL_D2H_BASE;
        if (!a->d2h_posted || a->d2h_queue.empty() || a->d2h_queue.front().seq != seq)
            return;
        // The message is moved out of the queue because its header is still needed for the check
        // below, after the entry has been popped.
        d2h_msg m = std::move(a->d2h_queue.front());
        a->d2h_queue.pop_front();
        a->d2h_posted = false;
        put32(s + ACCEL_D2H_STATUS, 0);
        hw_accel_d2h_record &r = a->d2h_records[seq];
        r.answered = true;
        r.result = (int32_t)get32(s + ACCEL_D2H_RESULT);
        r.answer_len = get32(s + ACCEL_D2H_ANS_LEN);
        size_t n = std::min<size_t>(r.answer_len, ACCEL_SLOT_BYTES);
        // The answer must be copied out before d2h_post runs, since posting the next message
        // clears and refills the same data area.
        r.answer.assign(s + ACCEL_D2H_DATA, s + ACCEL_D2H_DATA + n);
        // The length test comes first so that the header reads below stay within the copied
        // answer. An accepted answer repeats the message's id and mark and has a zero result;
        // messages shorter than a header are judged by result and length alone.
        bool ok = r.result == 0 && r.answer_len >= ACCEL_MSG_HEADER && r.answer_len <= ACCEL_SLOT_BYTES;
        if (ok && m.bytes.size() >= ACCEL_MSG_HEADER) {
            ok = get32(r.answer.data() + ACCEL_MSG_ID) == get32(m.bytes.data() + ACCEL_MSG_ID) &&
                 get16(r.answer.data() + ACCEL_MSG_VALID) == get16(m.bytes.data() + ACCEL_MSG_VALID) &&
                 get16(r.answer.data() + ACCEL_MSG_RESULT) == 0;
        }
        r.ok = ok;
        d2h_post(a, rs);
    }
    rs.fire(a);
}

// Works in three steps: copy the descriptor and mark the engine busy under the lock, move the data
// without it, then lock again to store the outcome. The completion interrupt is raised for
// failures as well as successes.
void run_dma(hw_accel *a)
{
    raises rs;
    uint64_t dev_addr, host_addr;
    uint32_t size, dir;
    {
        std::lock_guard<std::mutex> g(a->mu);
        uint8_t *e = a->r0() + ACCEL_DMA_BASE;
        std::memcpy(&dev_addr, e + ACCEL_DMA_DEV_ADDR, 8);
        std::memcpy(&host_addr, e + ACCEL_DMA_HOST_ADDR, 8);
        size = get32(e + ACCEL_DMA_SIZE);
        dir = get32(e + ACCEL_DMA_DIR);
        put32(e + ACCEL_DMA_STATUS, ACCEL_DMA_BUSY);
        // Counted at the doorbell, so transfers that fail or never finish are included.
        a->dma_runs++;
        if (a->fault(HW_ACCEL_FAULT_DMA_NEVER_DONE, HW_ACCEL_ANY_ID))
            return;
    }
    int rc = 0;
    if (a->fault(HW_ACCEL_FAULT_DMA_ERROR, HW_ACCEL_ANY_ID))
        rc = a->faults[HW_ACCEL_FAULT_DMA_ERROR].arg ? (int)a->faults[HW_ACCEL_FAULT_DMA_ERROR].arg : -EIO;
    else if (size == 0 || dir > ACCEL_DMA_TO_HOST)
        rc = -EINVAL;
    else if (dev_addr < ACCEL_DEVMEM_BASE || dev_addr - ACCEL_DEVMEM_BASE > ACCEL_BAR4_SIZE ||
             size > ACCEL_BAR4_SIZE - (dev_addr - ACCEL_DEVMEM_BASE))
        rc = -EFAULT;
    else {
        uint8_t *mem = hw_regbank_storage(a->bar4) + (dev_addr - ACCEL_DEVMEM_BASE);
        hw_dma_port *port = hw_pci_dma_port(a->pci);
        rc = dir == ACCEL_DMA_TO_HOST ? hw_dma_write(port, host_addr, mem, size) : hw_dma_read(port, host_addr, mem, size);
    }
    {
        std::lock_guard<std::mutex> g(a->mu);
        uint8_t *e = a->r0() + ACCEL_DMA_BASE;
        // The error code is stored as its 32-bit pattern, so the host reads it back as a signed
        // value; 0 goes with the done status.
        put32(e + ACCEL_DMA_ERROR, (uint32_t)rc);
        put32(e + ACCEL_DMA_STATUS, rc ? ACCEL_DMA_FAILED : ACCEL_DMA_DONE);
        rs.add(ACCEL_VEC_DMA);
    }
    rs.fire(a);
}

// Expects the lock and bound register banks. Clears what the running device holds, but keeps the
// test side: faults, patches, recorded requests and message records, as well as the inventory and
// broken cores. Messages still queued are dropped and their records stay unanswered.
void reset_locked(hw_accel *a)
{
    regs_init(a);
    for (auto &l : a->late)
        l.pending = false;
    a->d2h_queue.clear();
    a->d2h_posted = false;
    a->clients = 0;
    a->power = 0;
    a->ready_sent = 0;
    a->booted = false;
    // Restarts the boot clock, so the device reports booting again for boot_ns and a new ready
    // message becomes due.
    a->boot_start = a->now_ns();
    a->tz_building.clear();
    a->fw = fw_state{};
    a->resets++;
    shm_init(a);
}

// Computes the registers that change with time and serves the rest from storage. A read can have
// effects: asking for the boot status may finish the boot and post the ready message, whose
// interrupt is raised after the lock is released and before the value is returned.
uint64_t bar0_read(hw_regbank *bank, uint64_t off, unsigned width, void *ctx)
{
    hw_accel *a = static_cast<hw_accel *>(ctx);
    raises rs;
    uint64_t v = 0;
    {
        std::lock_guard<std::mutex> g(a->mu);
        if (off == ACCEL_REG_BOOT_STATUS) {
            v = boot_status(a);
            maybe_ready(a, rs);
        } else if (off == ACCEL_REG_HEARTBEAT) {
            uint64_t ms = a->now_ns() / 1000000;
            if (a->fault(HW_ACCEL_FAULT_HEARTBEAT_STOP, HW_ACCEL_ANY_ID)) {
                if (!a->hb_frozen_ms)
                    a->hb_frozen_ms = ms ? ms : 1;
                ms = a->hb_frozen_ms;
            }
            v = (uint32_t)ms;
        } else if (off == ACCEL_REG_CYCLES || off == ACCEL_REG_CYCLES + 4) {
            uint64_t cyc = cycles_at(a, a->now_ns());
            v = off == ACCEL_REG_CYCLES ? (width == 8 ? cyc : (uint32_t)cyc) : (uint32_t)(cyc >> 32);
        } else if (off + width <= hw_regbank_size(bank)) {
            std::memcpy(&v, hw_regbank_storage(bank) + off, width);
        }
    }
    rs.fire(a);
    return v;
}

// Stores the value first and then acts on the offset, so the handlers find it in the register
// storage. The lock is released in between because the doorbell handlers take it themselves.
void bar0_write(hw_regbank *bank, uint64_t off, uint64_t value, unsigned width, void *ctx)
{
    hw_accel *a = static_cast<hw_accel *>(ctx);
    {
        std::lock_guard<std::mutex> g(a->mu);
        if (off + width <= hw_regbank_size(bank))
            std::memcpy(hw_regbank_storage(bank) + off, &value, width);
    }
    // A doorbell is recognised by its offset within the slot: the distance from ACCEL_CHAN_BASE
    // divided by the stride gives the slot, and the remainder must be exactly the doorbell
    // register. The written value plays no part.
    if (off >= ACCEL_CHAN_BASE && off < ACCEL_CHAN_BASE + (1 + ACCEL_NUM_QUEUES) * ACCEL_CHAN_STRIDE &&
        (off - ACCEL_CHAN_BASE) % ACCEL_CHAN_STRIDE == ACCEL_CHAN_DOORBELL) {
        h2d_doorbell(a, (unsigned)((off - ACCEL_CHAN_BASE) / ACCEL_CHAN_STRIDE));
    } else if (off == ACCEL_D2H_BASE + ACCEL_D2H_ACK) {
        d2h_ack(a, (uint32_t)value);
    } else if (off == ACCEL_DMA_BASE + ACCEL_DMA_DOORBELL) {
        run_dma(a);
    } else if (off == ACCEL_REG_HOST_CLIENTS || off == ACCEL_REG_POWER || off == ACCEL_REG_RESET) {
        raises rs;
        {
            std::lock_guard<std::mutex> g(a->mu);
            if (off == ACCEL_REG_RESET && (value & 1)) {
                reset_locked(a);
            } else if (off == ACCEL_REG_POWER) {
                a->power = (uint32_t)value;
            } else if (off == ACCEL_REG_HOST_CLIENTS) {
                a->clients = (uint32_t)value;
                // The client may register after the boot has finished, in which case this write is
                // what triggers the ready message.
                maybe_ready(a, rs);
            }
        }
        rs.fire(a);
    }
}

}  // namespace

// Returns null for a null configuration, a device count other than 1 or 2, or a failed PCI
// creation. The caller releases the result with hw_accel_destroy.
hw_accel *hw_accel_create(const hw_accel_config *cfg)
{
    if (!cfg || (cfg->num_devs != 1 && cfg->num_devs != 2))
        return nullptr;
    hw_pci_desc d{};
    d.name = cfg->name ? cfg->name : "accel";
    d.vendor = DEVDRV_PCI_VENDOR_ID;
    d.device = cfg->device;
    d.subvendor = DEVDRV_PCI_VENDOR_ID;
    d.subdevice = 0x0100;
    d.class_code = 0x120000;
    d.revision = 1;
    // These are 64-bit BARs, each taking two of the six BAR registers, hence the indices 0, 2 and
    // 4.
    d.bars[0] = {ACCEL_BAR0_SIZE, HW_PCI_BAR_MEM | HW_PCI_BAR_64};
    d.bars[2] = {ACCEL_BAR2_SIZE, HW_PCI_BAR_MEM | HW_PCI_BAR_64};
    d.bars[4] = {ACCEL_BAR4_SIZE, HW_PCI_BAR_MEM | HW_PCI_BAR_64 | HW_PCI_BAR_PREFETCH};
    d.msix_vectors = ACCEL_MSIX_VECTORS;
    d.msix_bar = 0;
    d.msix_table_offset = 0xa000;
    d.msix_pba_offset = 0xb000;
    if (cfg->total_vfs) {
        d.sriov.total_vfs = cfg->total_vfs;
        d.sriov.vf_device = (uint16_t)(cfg->device | 0xf);
        d.sriov.first_vf_offset = 1;
        d.sriov.vf_stride = 1;
        d.sriov.bars[0] = {0x2000000, HW_PCI_BAR_MEM | HW_PCI_BAR_64};
        d.sriov.vf_msix_vectors = 2;
    }
    auto *a = new hw_accel();
    a->cfg = *cfg;
    a->pci = hw_pci_dev_create(&d);
    if (!a->pci) {
        delete a;
        return nullptr;
    }
    a->bar0 = hw_pci_bar_bank(a->pci, 0);
    a->bar2 = hw_pci_bar_bank(a->pci, 2);
    a->bar4 = hw_pci_bar_bank(a->pci, 4);
    {
        std::lock_guard<std::mutex> g(a->mu);
        // Reuses the reset path for the first power-up, which needs the banks bound above. The
        // counter is put back to 0 afterwards so this does not count as a reset.
        reset_locked(a);
        a->resets = 0;
        ready_defaults(a);
    }
    // Installed last, so no host access reaches the hooks before the state they use is complete.
    hw_regbank_set_hooks(a->bar0, bar0_read, bar0_write, a);
    return a;
}

// The hooks are removed before the PCI device goes, as they carry a pointer to the object deleted
// at the end. A null argument is accepted.
void hw_accel_destroy(hw_accel *acc)
{
    if (!acc)
        return;
    hw_regbank_set_hooks(acc->bar0, nullptr, nullptr, nullptr);
    hw_pci_dev_destroy(acc->pci);
    delete acc;
}

hw_pci_dev *hw_accel_pci(hw_accel *acc) { return acc->pci; }

// Changes the image for later ready messages; one that has already been queued carries its own
// copy. Bytes past the end are cut off.
void hw_accel_ready_set(hw_accel *acc, unsigned offset, const void *bytes, size_t len)
{
    std::lock_guard<std::mutex> g(acc->mu);
    if (offset < ACCEL_READY_INFO_BYTES)
        std::memcpy(acc->ready_info + offset, bytes, std::min<size_t>(len, ACCEL_READY_INFO_BYTES - offset));
    sync_ready(acc);
}

void hw_accel_ready_get(hw_accel *acc, void *out, size_t len)
{
    std::lock_guard<std::mutex> g(acc->mu);
    std::memcpy(out, acc->ready_info, std::min<size_t>(len, ACCEL_READY_INFO_BYTES));
}

unsigned hw_accel_ready_count(hw_accel *acc)
{
    std::lock_guard<std::mutex> g(acc->mu);
    return acc->ready_sent;
}

// Returns the sequence number under which hw_accel_d2h_get later finds the host's answer. The
// message may still be waiting for the slot when this returns.
uint32_t hw_accel_send(hw_accel *acc, uint32_t msg_id, const void *payload, size_t len)
{
    raises rs;
    uint32_t seq;
    {
        std::lock_guard<std::mutex> g(acc->mu);
        seq = queue_msg(acc, 0, ACCEL_CLIENT_DEVMNG, build_msg(msg_id, payload, len, ACCEL_MSG_PAYLOAD),
                        ACCEL_MSG_BYTES, rs);
    }
    rs.fire(acc);
    return seq;
}

// Bypasses build_msg, so header, channel, client and announced length are the caller's choice.
// Only the bytes are limited, to one slot.
uint32_t hw_accel_send_raw(hw_accel *acc, unsigned chan, unsigned client, const void *msg, size_t len,
                           uint32_t len_field)
{
    raises rs;
    uint32_t seq;
    {
        std::lock_guard<std::mutex> g(acc->mu);
        const uint8_t *p = static_cast<const uint8_t *>(msg);
        std::vector<uint8_t> bytes(p, p + std::min<size_t>(len, ACCEL_SLOT_BYTES));
        seq = queue_msg(acc, chan, client, std::move(bytes), len_field, rs);
    }
    rs.fire(acc);
    return seq;
}

// Copies the record, so the caller can examine it while the host goes on answering. False means
// the number is unknown or its record was cleared.
bool hw_accel_d2h_get(hw_accel *acc, uint32_t seq, hw_accel_d2h_record *out)
{
    std::lock_guard<std::mutex> g(acc->mu);
    auto it = acc->d2h_records.find(seq);
    if (it == acc->d2h_records.end())
        return false;
    *out = it->second;
    return true;
}

size_t hw_accel_d2h_pending(hw_accel *acc)
{
    std::lock_guard<std::mutex> g(acc->mu);
    return acc->d2h_queue.size();
}

// Raises the vector without posting a message, so the host's handler runs with nothing new in the
// slot.
void hw_accel_storm(hw_accel *acc, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        hw_pci_raise(acc->pci, ACCEL_VEC_D2H);
}

std::vector<hw_accel_h2d_record> hw_accel_requests(hw_accel *acc)
{
    std::lock_guard<std::mutex> g(acc->mu);
    return acc->requests;
}

// Unanswered records stay, because d2h_ack still has to fill them in and callers may be waiting on
// their numbers.
void hw_accel_clear_records(hw_accel *acc)
{
    std::lock_guard<std::mutex> g(acc->mu);
    acc->requests.clear();
    for (auto it = acc->d2h_records.begin(); it != acc->d2h_records.end();) {
        if (it->second.answered)
            it = acc->d2h_records.erase(it);
        else
            ++it;
    }
}

void hw_accel_answer_patch(hw_accel *acc, uint32_t msg_id, unsigned offset, const void *bytes, size_t len)
{
    std::lock_guard<std::mutex> g(acc->mu);
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    acc->patches[msg_id].emplace_back(offset, std::vector<uint8_t>(p, p + len));
}

void hw_accel_answer_unpatch(hw_accel *acc, uint32_t msg_id)
{
    std::lock_guard<std::mutex> g(acc->mu);
    acc->patches.erase(msg_id);
}

std::vector<uint8_t> hw_accel_time_payload(hw_accel *acc, uint32_t msg_id)
{
    std::lock_guard<std::mutex> g(acc->mu);
    auto it = acc->time_payload.find(msg_id);
    return it == acc->time_payload.end() ? std::vector<uint8_t>() : it->second;
}

// Most faults are looked up when their code path runs and take effect from the next use. The two
// shared-memory faults change contents that are already laid out, so the window is rebuilt at
// once, with the side effects of shm_init.
void hw_accel_set_fault(hw_accel *acc, hw_accel_fault fault, unsigned msg_id, int64_t arg)
{
    if ((unsigned)fault >= HW_ACCEL_FAULT_COUNT)
        return;
    std::lock_guard<std::mutex> g(acc->mu);
    acc->faults[fault].on = true;
    acc->faults[fault].id = msg_id;
    acc->faults[fault].arg = arg;
    if (fault == HW_ACCEL_FAULT_BUSY)
        acc->busy_left = arg;
    if (fault == HW_ACCEL_FAULT_SHM_MAGIC || fault == HW_ACCEL_FAULT_SHM_VERSION)
        shm_init(acc);
}

void hw_accel_clear_faults(hw_accel *acc)
{
    std::lock_guard<std::mutex> g(acc->mu);
    for (auto &f : acc->faults)
        f = fault_state{};
    // Forgets the captured heartbeat, so setting the fault again freezes at the time of that
    // moment and not at the old value.
    acc->hb_frozen_ms = 0;
    shm_init(acc);
}

// Kept in three places: the model, from which shm_init restores it, the full register in BAR 0,
// and the low 16 bits in shared memory.
void hw_accel_set_health(hw_accel *acc, uint32_t health)
{
    std::lock_guard<std::mutex> g(acc->mu);
    acc->health = health;
    acc->set_reg(ACCEL_REG_HEALTH, health);
    put16(hw_regbank_storage(acc->bar2) + ACCEL_SHM_STATUS + 2, (uint16_t)health);
}

// `count` is written as given and may differ from the number of codes supplied; at most 32 codes
// are stored, and entries past `n` keep their old values.
void hw_accel_set_error_codes(hw_accel *acc, uint32_t count, const uint32_t *codes, size_t n)
{
    std::lock_guard<std::mutex> g(acc->mu);
    uint8_t *w = hw_regbank_storage(acc->bar2);
    put32(w + ACCEL_SHM_ERROR_COUNT, count);
    for (size_t i = 0; i < n && i < 32; i++)
        put32(w + ACCEL_SHM_ERROR_CODES + 4 * i, codes[i]);
}

void hw_accel_set_events(hw_accel *acc, int32_t count)
{
    std::lock_guard<std::mutex> g(acc->mu);
    put32(hw_regbank_storage(acc->bar2) + ACCEL_SHM_EVENT_COUNT, (uint32_t)count);
}

// `offset` counts from the start of the status area. A start outside BAR 2 is ignored and a longer
// write is cut at its end.
void hw_accel_status_write(hw_accel *acc, unsigned offset, const void *bytes, size_t len)
{
    std::lock_guard<std::mutex> g(acc->mu);
    size_t start = (size_t)ACCEL_SHM_STATUS + offset;
    if (start >= ACCEL_BAR2_SIZE)
        return;
    if (len > ACCEL_BAR2_SIZE - start)
        len = ACCEL_BAR2_SIZE - start;
    std::memcpy(hw_regbank_storage(acc->bar2) + start, bytes, len);
}

uint32_t hw_accel_power(hw_accel *acc)
{
    std::lock_guard<std::mutex> g(acc->mu);
    return acc->power;
}

uint64_t hw_accel_cycles(hw_accel *acc)
{
    return cycles_at(acc, acc->now_ns());
}

// Byte n here is device address ACCEL_DEVMEM_BASE + n, the mapping run_dma uses. Access through
// the pointer does not go through the model's lock.
uint8_t *hw_accel_devmem(hw_accel *acc) { return hw_regbank_storage(acc->bar4); }

// Writes a repeatable byte sequence, so a test can regenerate it from the seed and compare after a
// transfer. A range that does not fit in device memory is ignored as a whole.
void hw_accel_fill_pattern(hw_accel *acc, uint64_t offset, size_t len, uint32_t seed)
{
    if (offset > ACCEL_BAR4_SIZE || len > ACCEL_BAR4_SIZE - offset)
        return;
    uint8_t *p = hw_regbank_storage(acc->bar4) + offset;
    // The xorshift steps map 0 to 0, so a zero seed would fill the range with zeros; 1 is used in
    // its place.
    uint32_t x = seed ? seed : 1;
    for (size_t i = 0; i < len; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = (uint8_t)x;
    }
}

// Writes generated data to the buffer the host has announced in its registers. Returns the byte
// count, -ENXIO if no address or size was set, or the DMA error.
int hw_accel_bbox_dump(hw_accel *acc, uint32_t seed)
{
    uint64_t addr;
    uint32_t size;
    {
        std::lock_guard<std::mutex> g(acc->mu);
        std::memcpy(&addr, acc->r0() + ACCEL_REG_BBOX_DMA, 8);
        size = acc->reg(ACCEL_REG_BBOX_SIZE);
    }
    if (!addr || !size)
        return -ENXIO;
    // The host's size is an upper limit: no more than ACCEL_BBOX_BYTES are produced even for a
    // larger buffer.
    std::vector<uint8_t> area(std::min<uint32_t>(size, ACCEL_BBOX_BYTES));
    uint32_t x = seed ? seed : 1;
    for (auto &b : area) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t)(x >> 16);
    }
    int rc = hw_dma_write(hw_pci_dma_port(acc->pci), addr, area.data(), area.size());
    std::lock_guard<std::mutex> g(acc->mu);
    // Set only after the transfer, so a non-zero value tells the host that the data is in place
    // and how long it is.
    acc->set_reg(ACCEL_REG_BBOX_DONE, rc ? 0 : (uint32_t)area.size());
    return rc ? rc : (int)area.size();
}

void hw_accel_hot_reset(hw_accel *acc)
{
    std::lock_guard<std::mutex> g(acc->mu);
    reset_locked(acc);
}

unsigned hw_accel_reset_count(hw_accel *acc)
{
    std::lock_guard<std::mutex> g(acc->mu);
    return acc->resets;
}

uint64_t hw_accel_dma_count(hw_accel *acc)
{
    std::lock_guard<std::mutex> g(acc->mu);
    return acc->dma_runs;
}

void hw_accel_set_core_count(hw_accel *acc, hw_accel_core_type type, uint32_t count)
{
    if ((unsigned)type >= HW_ACCEL_CORE_TYPES)
        return;
    std::lock_guard<std::mutex> g(acc->mu);
    put32(acc->ready_info + count_offset(type), count);
    sync_ready(acc);
}

void hw_accel_set_core_broken(hw_accel *acc, hw_accel_core_type type, unsigned index, bool broken)
{
    if ((unsigned)type >= HW_ACCEL_CORE_TYPES || index >= 32)
        return;
    std::lock_guard<std::mutex> g(acc->mu);
    if (broken)
        acc->broken[type] |= 1u << index;
    else
        acc->broken[type] &= ~(1u << index);
    sync_ready(acc);
}

uint32_t hw_accel_core_inuse(hw_accel *acc, hw_accel_core_type type)
{
    if ((unsigned)type >= HW_ACCEL_CORE_TYPES)
        return 0;
    std::lock_guard<std::mutex> g(acc->mu);
    return inuse(acc, type);
}

// The load belongs to the running firmware state, so a reset or unplug sets it back to 0.
void hw_accel_set_load(hw_accel *acc, hw_accel_core_type type, uint32_t busy_cores)
{
    if ((unsigned)type >= HW_ACCEL_CORE_TYPES)
        return;
    std::lock_guard<std::mutex> g(acc->mu);
    acc->fw.busy[type] = busy_cores;
}

std::vector<hw_accel_proc> hw_accel_procs(hw_accel *acc)
{
    std::lock_guard<std::mutex> g(acc->mu);
    return acc->fw.procs;
}

// Enters the binding on the device side first and then tells the host with message 31, using one
// payload for both so the two cannot differ. The returned number is that message's sequence
// number.
uint32_t hw_accel_proc_bind(hw_accel *acc, const hw_accel_proc *proc)
{
    uint8_t pl[24];
    put32(pl, 1);
    put32(pl + 4, proc->pid);
    put32(pl + 8, proc->remote_dev);
    put32(pl + 12, proc->vfid);
    put32(pl + 16, proc->host_pid);
    put32(pl + 20, proc->cp_type);
    {
        std::lock_guard<std::mutex> g(acc->mu);
        fw_pid_map(acc, pl);
        // The payload has no room for these two, so they are copied into the entry directly while
        // the lock is still held.
        if (hw_accel_proc *p = find_proc(acc, proc->host_pid, proc->vfid, proc->cp_type)) {
            p->holds_work = proc->holds_work;
            p->memory = proc->memory;
        }
    }
    return hw_accel_send(acc, 31, pl, sizeof(pl));
}

void hw_accel_proc_hold(hw_accel *acc, uint32_t host_pid, bool holds_work)
{
    std::lock_guard<std::mutex> g(acc->mu);
    for (auto &p : acc->fw.procs)
        if (p.host_pid == host_pid)
            p.holds_work = holds_work;
}

void hw_accel_proc_set_memory(hw_accel *acc, uint32_t host_pid, uint64_t bytes)
{
    std::lock_guard<std::mutex> g(acc->mu);
    for (auto &p : acc->fw.procs)
        if (p.host_pid == host_pid)
            p.memory = bytes;
}

// Returns the sequence number, or 0 when the event is not sent because the host has not subscribed
// or has masked its code. Such an event is dropped, not kept for a later subscription.
uint32_t hw_accel_raise_event(hw_accel *acc, const void *record, size_t len)
{
    raises rs;
    uint32_t seq = 0;
    {
        std::lock_guard<std::mutex> g(acc->mu);
        uint32_t code = 0;
        // The event code is the 32-bit word at byte 8 of the record; a record shorter than 12
        // bytes is treated as code 0.
        if (len >= 12)
            std::memcpy(&code, static_cast<const uint8_t *>(record) + 8, 4);
        auto m = acc->fw.masks.find(code);
        if (!acc->fw.subscribed || (m != acc->fw.masks.end() && m->second != 0))
            return 0;
        seq = queue_msg(acc, 0, ACCEL_CLIENT_DEVMNG, build_msg(23, record, len, ACCEL_MSG_PAYLOAD), ACCEL_MSG_BYTES,
                        rs);
    }
    rs.fire(acc);
    return seq;
}

bool hw_accel_subscribed(hw_accel *acc)
{
    std::lock_guard<std::mutex> g(acc->mu);
    return acc->fw.subscribed;
}

uint32_t hw_accel_event_mask(hw_accel *acc, uint32_t code)
{
    std::lock_guard<std::mutex> g(acc->mu);
    auto m = acc->fw.masks.find(code);
    return m == acc->fw.masks.end() ? 0 : m->second;
}

void hw_accel_set_groups(hw_accel *acc, const uint32_t *words, size_t n)
{
    std::lock_guard<std::mutex> g(acc->mu);
    for (size_t i = 0; i < n && i < 16; i++)
        acc->groups[i] = words[i];
}

// Registering the same triple again swaps the handler and context in place. Routes are not
// firmware state, so they remain after a reset. `ctx` is handed to the handler as given and must
// stay valid as long as the route can be used.
void hw_accel_urd_register(hw_accel *acc, uint32_t main_cmd, uint32_t sub_cmd, const char *filter,
                           hw_accel_urd_handler handler, void *ctx)
{
    std::string text = filter ? filter : "";
    std::lock_guard<std::mutex> g(acc->mu);
    for (auto &r : acc->routes)
        if (r.main_cmd == main_cmd && r.sub_cmd == sub_cmd && r.filter == text) {
            r.handler = handler;
            r.ctx = ctx;
            return;
        }
    acc->routes.push_back(urd_route{main_cmd, sub_cmd, text, handler, ctx});
}

// The device leaves the bus before its software state is dropped. Registers and queues are left
// for hw_accel_plug to reset.
void hw_accel_unplug(hw_accel *acc)
{
    hw_pci_set_present(acc->pci, false);
    std::lock_guard<std::mutex> g(acc->mu);
    acc->unplugged = true;
    acc->fw = fw_state{};
}

// The reset happens before the device is present again, so the host finds a freshly booting card.
// Without a preceding unplug nothing is reset; otherwise this counts in hw_accel_reset_count.
void hw_accel_plug(hw_accel *acc)
{
    {
        // Power comes back: the card boots from scratch.
        std::lock_guard<std::mutex> g(acc->mu);
        if (acc->unplugged) {
            reset_locked(acc);
            acc->unplugged = false;
        }
    }
    hw_pci_set_present(acc->pci, true);
}

void hw_accel_set_live_info(hw_accel *acc, uint64_t a, uint32_t b, uint64_t c)
{
    std::lock_guard<std::mutex> g(acc->mu);
    acc->live_a = a;
    acc->live_b = b;
    acc->live_c = c;
}
