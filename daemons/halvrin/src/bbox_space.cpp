// Space budget of each device's part of the store, reservation with ageing
// of the oldest dumps, and count ageing of the history.
#include "bbox.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>

namespace {

// Counts the bytes charged to each device against a limit and deletes the oldest dumps when a new
// charge would not fit. BboxSpaceInit has to run first: until then the limits are 0 and
// BboxSpaceReserve refuses every request. Writers reserve before the data counts as used, while
// BboxSpaceAdd charges what already exists without checking the limit. BboxLogAgeByCount trims by
// number of records instead, and its rewrite of the history goes back through the same accounting.
uint64_t g_limit[kBboxDevMax];
uint64_t g_used[kBboxDevMax];

const char *Name(uint32_t devId)
{
    const char *n = BboxDevGetName(devId);
    return n != nullptr ? n : "device-unknown";
}

// Takes a dump's size from the used space, clamping at 0.
void GiveBack(uint32_t devId, const ExcptNodeT *node)
{
    if (node->size > g_used[devId]) {
        BBOX_ERR("Bad node size. %s space[%llu], del dir[%s,%llu].", Name(devId),
                 static_cast<unsigned long long>(g_used[devId]), node->tmstmp,
                 static_cast<unsigned long long>(node->size));
        g_used[devId] = 0;
    } else {
        g_used[devId] -= node->size;
    }
    BBOX_DBG("%s del space [%llu], current used [%llu].", Name(devId), static_cast<unsigned long long>(node->size),
             static_cast<unsigned long long>(g_used[devId]));
}

// Writes the history records anew through a temporary file renamed over
// history.log: a crash leaves either the old or the new history, never none.
int RewriteHistory(uint32_t devId)
{
    char path[kBboxPathMax];
    if (BboxFormatHistlog(path, sizeof(path), devId) != 0) {
        BBOX_ERR("BboxFormatHistlog failed.");
        return -1;
    }
    std::string text;
    struct Collect {
        static int Add(void *data, void *arg)
        {
            static_cast<std::string *>(arg)->append(static_cast<BboxLogRecord *>(data)->logStr);
            return 0;
        }
    };
    BboxLogListFind(devId, Collect::Add, &text);
    struct stat st;
    // The old size must be read before the replacement, after which the path names the new file; a
    // history that cannot be examined counts as 0.
    uint64_t oldSize = BboxStat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    ssize_t written = 0;
    if (BboxReplaceFile(path, text.data(), text.size(), &written) != 0) {
        return -1;
    }
    // The old charge goes first so that the two versions are not counted together: with 500 used,
    // an old file of 80 and a new one of 60, the count drops to 420 and ends at 480. The
    // reservation may itself age dumps, and its failure is only logged because the new file is
    // already in place.
    BboxSpaceDec(devId, oldSize);
    if (BboxSpaceReserve(devId, static_cast<uint64_t>(written), nullptr) != 0) {
        BBOX_ERR("clear space failed, dev[%u].", devId);
    }
    return 0;
}

} // namespace

void BboxSpaceInit(uint64_t size)
{
    for (uint32_t d = 0; d < kBboxDevMax; d++) {
        g_limit[d] = size;
        g_used[d] = 0;
    }
}

uint64_t BboxSpaceUsed(uint32_t devId) { return devId < kBboxDevMax ? g_used[devId] : 0; }
uint64_t BboxSpaceLimit(uint32_t devId) { return devId < kBboxDevMax ? g_limit[devId] : 0; }

void BboxSpaceAdd(uint32_t devId, uint64_t n)
{
    if (devId >= kBboxDevMax) {
        return;
    }
    g_used[devId] += n;
    BBOX_DBG("%s add space [%llu], current used [%llu].", Name(devId), static_cast<unsigned long long>(n),
             static_cast<unsigned long long>(g_used[devId]));
}

int BboxSpaceDec(uint32_t devId, uint64_t n)
{
    if (devId >= kBboxDevMax) {
        BBOX_ERR("Invalid parameter [dev](%u).", devId);
        return -1;
    }
    // Taking off more than is charged leaves 0 instead of wrapping the unsigned count, and reports
    // -1: 10 used less 25 gives 0.
    if (g_used[devId] < n) {
        g_used[devId] = 0;
        return -1;
    }
    g_used[devId] -= n;
    BBOX_DBG("dec %s space [%llu], current used [%llu].", Name(devId), static_cast<unsigned long long>(n),
             static_cast<unsigned long long>(g_used[devId]));
    return 0;
}

int BboxSpaceAdjust(uint32_t devId, int64_t delta)
{
    if (devId >= kBboxDevMax) {
        BBOX_ERR("Invalid parameter [dev](%u).", devId);
        return -1;
    }
    if (delta < 0) {
        return BboxSpaceDec(devId, static_cast<uint64_t>(-delta));
    }
    if (delta > 0) {
        BboxSpaceAdd(devId, static_cast<uint64_t>(delta));
    }
    return 0;
}

int BboxSpaceReserve(uint32_t devId, uint64_t length, const char *dir)
{
    if (devId >= kBboxDevMax) {
        BBOX_ERR("Invalid parameter [dev](%u).", devId);
        return -1;
    }
    // A request equal to the limit is refused too. Checking this before the loop keeps a request
    // that can never fit from deleting every dump first.
    if (length >= g_limit[devId]) {
        BBOX_ERR("too large data(%u) exceeded the limit(%llu).", static_cast<unsigned>(length),
                 static_cast<unsigned long long>(g_limit[devId]));
        return -1;
    }
    // Oldest dumps go until the request fits: with limit 100, used 90 and length 20, removing a
    // dump of 30 leaves 60 and the loop stops. The popped node is owned here, and its size is
    // given back even if the deletion failed, so each pass uses up one node.
    while (g_used[devId] + length > g_limit[devId]) {
        ExcptNodeT *node = BboxHistListPopFront(devId);
        if (node == nullptr) {
            BBOX_ERR("%s hist-node-list is empty.", Name(devId));
            return -1;
        }
        BBOX_DBG("del dir[%s, %llu].", node->tmstmp, static_cast<unsigned long long>(node->size));
        if (BboxDeleteExcptDir(devId, node->tmstmp) != 0) {
            BBOX_ERR("del dir[%s, %llu] failed.", node->tmstmp, static_cast<unsigned long long>(node->size));
        }
        GiveBack(devId, node);
        free(node);
    }
    uint64_t avail = 0;
    if (BboxGetFreeSpace(&avail) != 0) {
        return -1;
    }
    // The disk is asked after the ageing, so space freed by it is included. A refusal here leaves
    // the request uncharged, but dumps already aged stay deleted.
    if (length > avail) {
        BBOX_ERR("No space left on disk, free space : %llu, len : %u; write data in %s canceled, please clear data "
                 "manually on this disk to free more space.",
                 static_cast<unsigned long long>(avail), static_cast<unsigned>(length),
                 dir != nullptr ? dir : BboxStoreRoot());
        return -1;
    }
    g_used[devId] += length;
    BBOX_DBG("%s add space[%u], current used[%llu].", Name(devId), static_cast<unsigned>(length),
             static_cast<unsigned long long>(g_used[devId]));
    return 0;
}

int BboxLogAgeByCount(uint32_t devId)
{
    uint32_t count = BboxLogListCount(devId);
    if (count < kBboxAgeStart) {
        return 0;
    }
    BBOX_INFO("MNTN log items now[%u], full[%d], aging the front [%d] log items.", count,
              static_cast<int>(kBboxAgeStart), static_cast<int>(kBboxAgeStart - kBboxAgeStop));
    // Ageing starts at one count and runs down to a lower one, so the history is rewritten once
    // per batch, not for each record. With a start of 100 and a stop of 80, say, 100 records lose
    // their first 20.
    while (BboxLogListCount(devId) > kBboxAgeStop) {
        BboxLogRecord *rec = BboxLogListPopFront(devId);
        if (rec == nullptr) {
            BBOX_ERR("%s get null log node.", Name(devId));
            return -1;
        }
        BBOX_DBG("pop log node: [%s][%s].", rec->tmstmp, rec->logStr);
        ExcptNodeT *oldest = BboxHistListFirst(devId);
        // The dump is deleted along with its record only when the oldest history node bears the
        // same stamp; a record whose dump is already gone leaves that list untouched. The node's
        // stamp and size are used before it is unlinked and freed.
        if (oldest != nullptr && strncmp(oldest->tmstmp, rec->tmstmp, kBboxStampBuf) == 0) {
            if (BboxDeleteExcptDir(devId, oldest->tmstmp) != 0) {
                BBOX_ERR("del dir[%s/%s] failed.", Name(devId), oldest->tmstmp);
            }
            GiveBack(devId, oldest);
            if (BboxHistListRemove(devId, oldest) != 0) {
                BBOX_WARN("delete hist list node failed.");
            } else {
                free(oldest);
            }
        }
        free(rec);
    }
    if (RewriteHistory(devId) != 0) {
        BBOX_ERR("del %s history.log failed", Name(devId));
        return -1;
    }
    return 0;
}
