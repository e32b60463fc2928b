// Ring buffers: block rings in driver memory that outlive the daemon, and
// plain rings allocated here. One lock per buffer type guards every
// operation on the type's buffers.
#include "ovrapin.h"

#include "helvast.h"
#include "varnok/log_drv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

pthread_mutex_t g_typeLock[kBufferTypes] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                            PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                            PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                            PTHREAD_MUTEX_INITIALIZER};
LogBufferMgr *g_lists[kBufferTypes] = {nullptr};

constexpr uint32_t kOffMagic = 0, kOffBlock = 4, kOffWrite = 8, kOffRead = 12, kOffUsed = 16, kOffTime = 20;
constexpr uint32_t kTimeLen = 32;
constexpr uint32_t kOffData = 72;

uint32_t Get(const char *p, uint32_t off)
{
    uint32_t v;
    std::memcpy(&v, p + off, sizeof(v));
    return v;
}
void Put(char *p, uint32_t off, uint32_t v) { std::memcpy(p + off, &v, sizeof(v)); }

struct Locker {
    explicit Locker(int type) : t(type) { pthread_mutex_lock(&g_typeLock[t]); }
    ~Locker() { pthread_mutex_unlock(&g_typeLock[t]); }
    int t;
};

bool IsBlockType(int type) { return type >= 0 && type <= 4; }

uint32_t BlockSize(const LogBufferMgr *h) { return Get(h->head, kOffBlock); }

// A region that claims to be laid out is trusted only when every offset it
// holds lies where a writer of this layout could have put it.
bool BlockRegionValid(const char *region, uint32_t size)
{
    if (Get(region, kOffMagic) != kRingMagic) {
        return false;
    }
    uint32_t bs = Get(region, kOffBlock);
    uint32_t expect = size < kMaxBlock ? size : kMaxBlock;
    if (bs != expect || bs <= kRingHead) {
        return false;
    }
    uint32_t blocks = size / bs;
    uint32_t end = blocks * bs;
    uint32_t w = Get(region, kOffWrite), r = Get(region, kOffRead);
    if (w >= end || r >= end || w % bs < kRingHead || r % bs < kRingHead) {
        return false;
    }
    for (uint32_t i = 0; i < blocks; ++i) {
        const char *b = region + static_cast<size_t>(i) * bs;
        if (Get(b, kOffUsed) > bs - kRingHead) {
            return false;
        }
    }
    // The writer sits at the end of its block's used bytes.
    uint32_t wb = w / bs;
    if (Get(region + static_cast<size_t>(wb) * bs, kOffUsed) != w % bs - kRingHead) {
        return false;
    }
    return true;
}

void LayOutBlockRegion(char *region, uint32_t size)
{
    uint32_t bs = size < kMaxBlock ? size : kMaxBlock;
    std::memset(region, 0, size);
    Put(region, kOffBlock, bs);
    Put(region, kOffWrite, kRingHead);
    Put(region, kOffRead, kRingHead);
    Put(region, kOffMagic, kRingMagic);  // written last
}

// ---------------------------------------------------------------- block ring
int BlockWrite(LogBufferMgr *h, const char *data, uint32_t n)
{
    uint32_t bs = BlockSize(h);
    uint32_t w = Get(h->head, kOffWrite);
    uint32_t cur = w / bs;
    uint32_t next = cur + 1;
    uint32_t room = next * bs - w;
    if (n >= room) {
        uint32_t target = next % h->blockNum;
        uint32_t r = Get(h->head, kOffRead);
        if (r / bs == target) {
            uint32_t after = (target + 1) % h->blockNum;
            r = after * bs + kRingHead;
            Put(h->head, kOffRead, r);
        }
        char *tb = h->region + static_cast<size_t>(target) * bs;
        std::memset(tb + kRingHead, 0, bs - kRingHead);
        Put(tb, kOffUsed, 0);
        w = target * bs + kRingHead;
        Put(h->head, kOffWrite, w);
        if (r == w) {
            // One-block ring: the reader was dragged onto the fresh block.
            Put(h->head, kOffRead, w);
        }
    }
    char *block = h->region + static_cast<size_t>(w / bs) * bs;
    if (w % bs == kRingHead) {
        char t[kTimeLen];
        if (LogGetTimeText(t, sizeof(t)) != 0) {
            SELF_LOG_ERROR("get time string failed, write log to ring buffer failed.\n");
            return -1;
        }
        std::memcpy(block + kOffTime, t, kTimeLen);
    }
    int ret = memcpy_s(h->region + w, static_cast<size_t>((w / bs + 1) * bs - w), data, n);
    if (ret != EOK) {
        SELF_LOG_ERROR("memcpy failed, write log to ring buffer failed, ret = %d.\n", ret);
        return -1;
    }
    Put(block, kOffUsed, Get(block, kOffUsed) + n);
    Put(h->head, kOffWrite, w + n);
    return 0;
}

bool BlockNeedsDrain(const LogBufferMgr *h, uint32_t n)
{
    uint32_t bs = BlockSize(h);
    uint32_t w = Get(h->head, kOffWrite), r = Get(h->head, kOffRead);
    if (n < bs - w % bs) {
        return false;
    }
    return ((w / bs + 1) % h->blockNum) == r / bs && r != w;
}

// Length of the text at off, bounded by its block's end and, in the
// writer's block, by the writer.
uint32_t TextLenAt(const LogBufferMgr *h, uint32_t off, uint32_t w)
{
    uint32_t bs = BlockSize(h);
    uint32_t limit = (off / bs + 1) * bs;
    if (off <= w && w / bs == off / bs) {
        limit = w;
    }
    return static_cast<uint32_t>(strnlen(h->region + off, limit - off));
}

int BlockRead(LogBufferMgr *h, char *out, uint32_t m)
{
    uint32_t bs = BlockSize(h);
    uint32_t r = Get(h->head, kOffRead);
    uint32_t w = Get(h->head, kOffWrite);
    if (r == w) {
        return 0;
    }
    uint32_t room = h->mode == 1 ? m - kTimeLen : m;
    if (h->mode == 1 && m <= kTimeLen) {
        SELF_LOG_ERROR("read log buffer failed, length[%u bytes] is invalid.\n", m);
        return -1;
    }
    uint32_t len = TextLenAt(h, r, w);
    while (len == 0) {
        if (r / bs == w / bs && r <= w) {
            Put(h->head, kOffRead, w);
            return 0;
        }
        r = ((r / bs + 1) % h->blockNum) * bs + kRingHead;
        Put(h->head, kOffRead, r);
        if (r == w) {
            return 0;
        }
        len = TextLenAt(h, r, w);
        if (len == 0 && r / bs == w / bs) {
            Put(h->head, kOffRead, w);
            return 0;
        }
    }
    uint32_t take = len < room ? len : room;
    if (h->mode == 0) {
        std::memcpy(out, h->region + r, take);
        Put(h->head, kOffRead, r + take);
        return static_cast<int>(take);
    }
    const char *block = h->region + static_cast<size_t>(r / bs) * bs;
    std::memcpy(out, block + kOffTime, kTimeLen);
    std::memcpy(out + kTimeLen, h->region + r, take);
    uint32_t nb = r / bs + 1;
    Put(h->head, kOffRead, nb < h->blockNum ? nb * bs + kRingHead : w);
    return static_cast<int>(take);
}

void BlockDiscard(LogBufferMgr *h)
{
    uint32_t bs = BlockSize(h);
    uint32_t r = Get(h->head, kOffRead);
    uint32_t w = Get(h->head, kOffWrite);
    uint32_t nr = ((r / bs + 1) % h->blockNum) * bs + kRingHead;
    // Never jump past the writer: discarding its own block empties the ring.
    Put(h->head, kOffRead, (w / bs == r / bs) ? w : nr);
}

// ---------------------------------------------------------------- plain ring
uint32_t PlainFree(const LogBufferMgr *h)
{
    uint32_t w = Get(h->head, kOffWrite), r = Get(h->head, kOffRead), size = h->totalSize;
    if (w < r) {
        return r - w;
    }
    uint32_t tail = size - w, front = r - kRingHead;
    return tail > front ? tail : front;
}

int PlainWrite(LogBufferMgr *h, const char *data, uint32_t n)
{
    uint32_t size = h->totalSize;
    uint32_t w = Get(h->head, kOffWrite), r = Get(h->head, kOffRead);
    // A write that would reach the reader would make the ring look empty
    // and lose what was unread: it is refused.
    if (w < r) {
        if (n >= r - w) {
            return -1;
        }
    } else if (n >= size - w) {
        if (r - kRingHead <= n) {
            return -1;
        }
        std::memset(h->region + w, 0, size - w);
        w = kRingHead;
        h->wrapped = true;
    }
    uint32_t bound = (r > w) ? r : size;
    int ret = memcpy_s(h->region + w, bound - w, data, n);
    if (ret != EOK) {
        SELF_LOG_ERROR("memcpy failed, write log to ring buffer failed, ret = %d.\n", ret);
        return -1;
    }
    Put(h->head, kOffWrite, w + n);
    Put(h->head, kOffUsed, Get(h->head, kOffUsed) + n);
    return 0;
}

int PlainRead(LogBufferMgr *h, char *out, uint32_t m)
{
    uint32_t w = Get(h->head, kOffWrite), r = Get(h->head, kOffRead);
    uint32_t got = 0;
    if (r < w) {
        got = (w - r) < m ? (w - r) : m;
        std::memcpy(out, h->region + r, got);
        r += got;
    } else if (r > w) {
        uint32_t tail = static_cast<uint32_t>(strnlen(h->region + r, h->totalSize - r));
        uint32_t take = tail < m ? tail : m;
        std::memcpy(out, h->region + r, take);
        got = take;
        r += take;
        if (take == tail) {
            r = kRingHead;
            uint32_t more = w - kRingHead;
            if (more > m - got) {
                more = m - got;
            }
            std::memcpy(out + got, h->region + kRingHead, more);
            got += more;
            r += more;
        }
    }
    Put(h->head, kOffRead, r);
    uint32_t unread = Get(h->head, kOffUsed);
    Put(h->head, kOffUsed, unread > got ? unread - got : 0);
    return static_cast<int>(got);
}

void FreeMgr(LogBufferMgr *m)
{
    if (m->mode == 0 && m->region != nullptr) {
        if (m->blockRing) {
            log_type_free_mem(m->region, m->totalSize);
        } else {
            std::free(m->region);
        }
    }
    std::free(m);
}

} // namespace

uint32_t LogBufferRequestSize(int type)
{
    const OvrapinFileConfig *c = GetOvrapinConfig();
    uint64_t size = 0;
    switch (type) {
        case 0: size = static_cast<uint64_t>(c->osMaxFileNum) * c->osMaxFileSize; break;
        case 1: size = 2ull * 1024 * 1024; break;
        case 2: size = static_cast<uint64_t>(c->osNdebugMaxFileNum) * c->osNdebugMaxFileSize; break;
        case 3: size = 2ull * 1024 * 1024; break;
        case 4: size = static_cast<uint64_t>(c->devMaxFileNum) * c->devMaxFileSize; break;
        case 6: return c->appLogBufSize != 0 ? c->appLogBufSize : 2u * 1024 * 1024;
        default:
            SELF_LOG_ERROR("invalid buffType:%d\n", type);
            return 0;
    }
    // Block rings are whole MiB, at least two; capped to what a u32 offset holds.
    size = size / kMaxBlock * kMaxBlock;
    if (size < 2ull * kMaxBlock) {
        size = 2ull * kMaxBlock;
    }
    if (size > 0x80000000ull) {
        size = 0x80000000ull;
    }
    return static_cast<uint32_t>(size);
}

int CreateLogBuffer(int type, uint32_t size, int deviceId, MatchFn match, const void *matchData)
{
    if (type < 0 || type >= kBufferTypes || type == 5 || size <= kRingHead) {
        SELF_LOG_ERROR("invalid buffType:%d\n", type);
        return -1;
    }
    LogBufferMgr *m = static_cast<LogBufferMgr *>(std::calloc(1, sizeof(LogBufferMgr)));
    if (m == nullptr) {
        SELF_LOG_ERROR("malloc for log buffer[%d] mgr failed.\n", type);
        return -1;
    }
    m->type = type;
    m->key = deviceId;
    m->match = match;
    m->matchData = matchData;
    if (IsBlockType(type)) {
        uint32_t got = size;
        char *region = static_cast<char *>(log_type_alloc_mem(deviceId, type, &got));
        if (region == nullptr) {
            SELF_LOG_ERROR("get log buffer[%d] from drv failed.\n", type);
            std::free(m);
            return -1;
        }
        if (got <= kRingHead) {
            SELF_LOG_ERROR("get log buffer[%d] from drv is invalid, size[%u bytes]<minSize[%u bytes].\n", type, got,
                           kRingHead);
            log_type_free_mem(region, got);
            std::free(m);
            return -1;
        }
        if (BlockRegionValid(region, got)) {
            SELF_LOG_INFO("log[%d] buffer has been init, buffer size = %u bytes\n", type, got);
        } else {
            if (Get(region, kOffMagic) == kRingMagic) {
                SELF_LOG_WARN("log[%d] buffer head is damaged, lay it out again.\n", type);
            }
            LayOutBlockRegion(region, got);
            SELF_LOG_INFO("log[%d] buffer init finish, buffer size = %u bytes\n", type, got);
        }
        uintptr_t data = reinterpret_cast<uintptr_t>(region) + kRingHead;
        std::memcpy(region + kOffData, &data, sizeof(data));
        m->blockRing = true;
        m->region = region;
        m->totalSize = got;
        m->blockNum = got / Get(region, kOffBlock);
    } else {
        char *region = static_cast<char *>(std::calloc(1, size));
        if (region == nullptr) {
            SELF_LOG_ERROR("malloc for log buffer[%d] failed.\n", type);
            std::free(m);
            return -1;
        }
        Put(region, kOffBlock, size);
        Put(region, kOffWrite, kRingHead);
        Put(region, kOffRead, kRingHead);
        m->region = region;
        m->totalSize = size;
        m->blockNum = 1;
    }
    m->head = m->region;
    Locker lock(type);
    m->next = g_lists[type];
    g_lists[type] = m;
    return 0;
}

LogBufferMgr *FindLogBuffer(int type, const void *object, int mode, int deviceId)
{
    if (type < 0 || type >= kBufferTypes) {
        return nullptr;
    }
    Locker lock(type);
    LogBufferMgr *m = g_lists[type];
    for (; m != nullptr; m = m->next) {
        bool hit = m->match != nullptr ? m->match(m->matchData, object) : m->key == deviceId;
        if (hit) {
            break;
        }
    }
    if (m == nullptr || mode == 0) {
        return m;
    }
    LogBufferMgr *copy = static_cast<LogBufferMgr *>(std::malloc(sizeof(LogBufferMgr)));
    if (copy == nullptr) {
        SELF_LOG_ERROR("malloc for read handle failed, buffer type = %d.\n", type);
        return nullptr;
    }
    std::memcpy(copy, m, sizeof(LogBufferMgr));
    std::memcpy(copy->headCopy, m->region, kRingHead);
    copy->head = copy->headCopy;
    copy->mode = 1;
    copy->next = nullptr;
    if (m->blockRing) {
        // The copy reads the whole region, block by block from block 0.
        Put(copy->head, kOffRead, kRingHead);
        Put(copy->head, kOffWrite, copy->totalSize - 1);
    }
    return copy;
}

void ReleaseLogBufferHandle(LogBufferMgr *h)
{
    if (h != nullptr && h->mode == 1) {
        std::free(h);
    }
}

void RemoveLogBuffer(int type, const void *object)
{
    if (type < 0 || type >= kBufferTypes) {
        return;
    }
    Locker lock(type);
    LogBufferMgr **pp = &g_lists[type];
    while (*pp != nullptr) {
        LogBufferMgr *m = *pp;
        bool hit = object == nullptr || (m->match != nullptr && m->match(m->matchData, object));
        if (hit) {
            *pp = m->next;
            FreeMgr(m);
            if (object != nullptr) {
                return;
            }
        } else {
            pp = &m->next;
        }
    }
}

uint32_t LogBufferMaxRecord(const LogBufferMgr *h)
{
    if (h == nullptr || h->region == nullptr) {
        return 0;
    }
    return h->blockRing ? BlockSize(h) - kRingHead - 1 : h->totalSize - kRingHead - 1;
}

int WriteLogBuffer(LogBufferMgr *h, const char *data, uint32_t len)
{
    if (h == nullptr) {
        SELF_LOG_ERROR("check log buffer failed, input handle is null.\n");
        return -3;
    }
    if (h->region == nullptr) {
        SELF_LOG_ERROR("buffer is invalid, write msg to buffer failed.\n");
        return -3;
    }
    // A record must fit one block (plain ring: its data area) with room to
    // spare, so that a write never needs more than one fresh block.
    if (data == nullptr || len == 0 || len > LogBufferMaxRecord(h)) {
        SELF_LOG_ERROR("msg is invalid, write msg to buffer failed, msgLen = %u.\n", len);
        return -3;
    }
    Locker lock(h->type);
    return h->blockRing ? BlockWrite(h, data, len) : PlainWrite(h, data, len);
}

int ReadLogBuffer(LogBufferMgr *h, char *out, uint32_t size)
{
    if (h == nullptr || h->region == nullptr || out == nullptr || size == 0) {
        SELF_LOG_ERROR("msg is invalid, write msg to buffer failed.\n");
        return -1;
    }
    std::memset(out, 0, size);
    Locker lock(h->type);
    return h->blockRing ? BlockRead(h, out, size) : PlainRead(h, out, size);
}

int PeekLogBuffer(LogBufferMgr *h, char *out, uint32_t size, LogReadMark *mark)
{
    if (h == nullptr || h->region == nullptr || out == nullptr || size == 0 || mark == nullptr) {
        SELF_LOG_ERROR("msg is invalid, write msg to buffer failed.\n");
        return -1;
    }
    std::memset(out, 0, size);
    Locker lock(h->type);
    uint32_t from = Get(h->head, kOffRead);
    int n = h->blockRing ? BlockRead(h, out, size) : PlainRead(h, out, size);
    uint32_t to = Get(h->head, kOffRead);
    if (n > 0) {
        // Only empty stretches the read skipped stay skipped; the text read
        // stays unread until it is committed.
        Put(h->head, kOffRead, from);
        if (!h->blockRing) {
            Put(h->head, kOffUsed, Get(h->head, kOffUsed) + static_cast<uint32_t>(n));
        }
    }
    mark->from = n > 0 ? from : to;
    mark->to = to;
    return n;
}

void CommitLogBufferRead(LogBufferMgr *h, const LogReadMark *mark)
{
    if (h == nullptr || h->region == nullptr || mark == nullptr) {
        return;
    }
    Locker lock(h->type);
    if (Get(h->head, kOffRead) != mark->from) {
        return;
    }
    Put(h->head, kOffRead, mark->to);
    if (!h->blockRing) {
        uint32_t w = Get(h->head, kOffWrite);
        uint32_t unread = Get(h->head, kOffUsed);
        uint32_t got = mark->to >= mark->from ? mark->to - mark->from : 0;
        Put(h->head, kOffUsed, w == mark->to ? 0 : (unread > got ? unread - got : 0));
    }
}

bool LogBufferNeedsDrain(LogBufferMgr *h, uint32_t len)
{
    if (h == nullptr || h->region == nullptr) {
        return false;
    }
    Locker lock(h->type);
    return h->blockRing ? BlockNeedsDrain(h, len) : len >= PlainFree(h);
}

void DiscardLogBuffer(LogBufferMgr *h)
{
    if (h == nullptr || h->region == nullptr) {
        return;
    }
    Locker lock(h->type);
    if (h->blockRing) {
        BlockDiscard(h);
    } else {
        Put(h->head, kOffRead, Get(h->head, kOffWrite));
        Put(h->head, kOffUsed, 0);
    }
}

bool IsLogBufferEmpty(const LogBufferMgr *h)
{
    if (h == nullptr || h->region == nullptr) {
        return true;
    }
    // The receiving thread moves the write offset under this lock.
    Locker lock(h->type);
    return Get(h->head, kOffWrite) == Get(h->head, kOffRead);
}

uint32_t LogBufferDataCapacity(int type)
{
    if (type < 0 || type >= kBufferTypes) {
        return 0;
    }
    Locker lock(type);
    return g_lists[type] != nullptr ? g_lists[type]->totalSize - kRingHead : 0;
}
