// The black box's locked lists and the three per-device lists of the store:
// hist (stored dumps, oldest first), log (history records in file order) and
// dir (dump directories found at start-up, not yet matched to a record).
#include "bbox.h"

#include <cstdlib>

namespace {

// Each list has its own lock and owns the heap elements in it. An element taken out by a pop or
// remove belongs to the caller.
struct DeviceLists {
    bboxList hist;
    bboxList log;
    bboxList dir;
};
// Static storage starts zeroed, so before BboxLogListsInit the lists count as not initialised.
DeviceLists g_lists[kBboxDevMax];

bool CheckList(bboxList *list)
{
    if (list == nullptr) {
        BBOX_ERR("Invalid ptr parameter [bboxList](NULL).");
        return false;
    }
    return true;
}

// The caller must hold the lock. The head is a sentinel in a ring, so first and last nodes need no
// special case. Only the link is freed, not its data, and n must not be used afterwards.
void Unlink(bboxList *list, BboxListNode *n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    list->count--;
    free(n);
}

// addRemove only selects the wording of the message; the range test is the same.
bool DevOk(uint32_t devId, bool addRemove)
{
    if (devId >= kBboxDevMax) {
        if (addRemove) {
            BBOX_ERR("Invalid parameter [devId](%u).", devId);
        } else {
            BBOX_ERR("Invalid device num %u", devId);
        }
        return false;
    }
    return true;
}

// Returns 0 only when the list has taken the element; on -1 the caller still owns it.
int AddTo(bboxList *list, uint32_t devId, void *data)
{
    if (!DevOk(devId, true)) {
        return -1;
    }
    if (data == nullptr) {
        BBOX_ERR("Invalid ptr parameter [buf](NULL).");
        return -1;
    }
    return BboxListPushBack(list, data);
}

int RemoveFrom(bboxList *list, uint32_t devId, void *data)
{
    if (!DevOk(devId, true)) {
        return -1;
    }
    if (data == nullptr) {
        BBOX_ERR("Invalid ptr parameter [buf](NULL).");
        return -1;
    }
    return BboxListRemove(list, data);
}

// A match function that also delivers a result: it stores the sequence number in arg. A record
// whose number is 0 is passed over, so the search moves on to an older one.
int MatchLatestSeq(void *data, void *arg)
{
    auto *rec = static_cast<BboxLogRecord *>(data);
    if (rec == nullptr) {
        BBOX_ERR("Invalid ptr parameter [element](NULL).");
        return 0;
    }
    uint32_t seq = BboxGetTimeSeq(rec->tmstmp);
    if (seq == 0) {
        return 0;
    }
    *static_cast<uint32_t *>(arg) = seq;
    return 1;
}

} // namespace

// An empty list is a head that points to itself both ways. Call it only on an empty or new list,
// because existing links would be lost.
int BboxListInit(bboxList *list)
{
    if (!CheckList(list)) {
        return -1;
    }
    list->head.next = &list->head;
    list->head.prev = &list->head;
    list->head.data = nullptr;
    list->count = 0;
    list->initialised = mmMutexInit(&list->lock) == EN_OK;
    return list->initialised ? 0 : -1;
}

int BboxListPushBack(bboxList *list, void *data)
{
    if (!CheckList(list)) {
        return -1;
    }
    if (data == nullptr) {
        BBOX_ERR("Invalid ptr parameter [data](NULL).");
        return -1;
    }
    // Allocated before the lock is taken, which keeps the locked part down to the count test and
    // the linking.
    auto *n = static_cast<BboxListNode *>(malloc(sizeof(BboxListNode)));
    if (n == nullptr) {
        BBOX_ERR("malloc failed.");
        return -1;
    }
    n->data = data;
    mmMutexLock(&list->lock);
    // Keeps the 32-bit count from wrapping to 0 on a full list.
    if (list->count >= 0xFFFFFFFEu) {
        mmMutexUnLock(&list->lock);
        free(n);
        return -1;
    }
    n->next = &list->head;
    n->prev = list->head.prev;
    // The old tail is reached through head.prev, so it must be linked to the new node before
    // head.prev is overwritten.
    list->head.prev->next = n;
    list->head.prev = n;
    list->count++;
    mmMutexUnLock(&list->lock);
    return 0;
}

// Compares pointers, not contents, so a copy of an element is not found. Returns -1 if the element
// is absent, and never frees it.
int BboxListRemove(bboxList *list, void *data)
{
    if (!CheckList(list)) {
        return -1;
    }
    if (data == nullptr) {
        BBOX_ERR("Invalid ptr parameter [data](NULL).");
        return -1;
    }
    int ret = -1;
    mmMutexLock(&list->lock);
    for (BboxListNode *n = list->head.next; n != &list->head; n = n->next) {
        if (n->data == data) {
            Unlink(list, n);
            ret = 0;
            // Unlink has freed n, so the loop must stop before it would read n->next.
            break;
        }
    }
    mmMutexUnLock(&list->lock);
    return ret;
}

// Passes the oldest element to the caller, who then has to free it. Null means the list is empty.
void *BboxListPopFront(bboxList *list)
{
    if (!CheckList(list)) {
        return nullptr;
    }
    void *data = nullptr;
    mmMutexLock(&list->lock);
    if (list->head.next != &list->head) {
        // The data pointer has to be read first, since Unlink frees the node that holds it.
        data = list->head.next->data;
        Unlink(list, list->head.next);
    }
    mmMutexUnLock(&list->lock);
    return data;
}

// Elements are released with free(), so they must come from malloc or calloc. A list that was
// never initialised counts as success, which allows a call after a partial start-up.
int BboxListDestroy(bboxList *list)
{
    if (!CheckList(list)) {
        return -1;
    }
    if (!list->initialised) {
        return 0;
    }
    // Null ends the loop reliably because BboxListPushBack refuses null elements.
    while (void *data = BboxListPopFront(list)) {
        free(data);
    }
    list->initialised = false;
    return mmMutexDestroy(&list->lock) == EN_OK ? 0 : -1;
}

// The lock is held while match runs, so match should not call back into the same list. Only a
// return of exactly 1 counts. The element found stays in the list and keeps its owner.
void *BboxListFind(bboxList *list, BboxMatchFunc match, void *arg)
{
    if (!CheckList(list)) {
        return nullptr;
    }
    if (match == nullptr) {
        BBOX_ERR("Invalid ptr parameter [func](NULL).");
        return nullptr;
    }
    void *found = nullptr;
    mmMutexLock(&list->lock);
    for (BboxListNode *n = list->head.next; n != &list->head; n = n->next) {
        if (match(n->data, arg) == 1) {
            found = n->data;
            break;
        }
    }
    mmMutexUnLock(&list->lock);
    return found;
}

void *BboxListFindLast(bboxList *list, BboxMatchFunc match, void *arg)
{
    if (!CheckList(list)) {
        return nullptr;
    }
    if (match == nullptr) {
        BBOX_ERR("Invalid ptr parameter [func](NULL).");
        return nullptr;
    }
    void *found = nullptr;
    mmMutexLock(&list->lock);
    // Walks from the tail, so the most recently added match wins.
    for (BboxListNode *n = list->head.prev; n != &list->head; n = n->prev) {
        if (match(n->data, arg) == 1) {
            found = n->data;
            break;
        }
    }
    mmMutexUnLock(&list->lock);
    return found;
}

// A null or uninitialised list quietly counts as 0, without touching its mutex.
uint32_t BboxListCount(bboxList *list)
{
    if (list == nullptr || !list->initialised) {
        return 0;
    }
    mmMutexLock(&list->lock);
    uint32_t c = list->count;
    mmMutexUnLock(&list->lock);
    return c;
}

// Both element kinds start with their 32-character stamp.
int BboxMatchStamp(void *data, void *arg)
{
    if (data == nullptr || arg == nullptr) {
        return 0;
    }
    // The terminator is compared too, so a stamp that is only the beginning of another does not
    // match.
    return strncmp(static_cast<const char *>(data), static_cast<const char *>(arg), kBboxStampBuf) == 0 ? 1 : 0;
}

int BboxMatchAny(void *, void *) { return 1; }

// The index is computed before AddTo checks the device, and the modulo keeps it inside the array
// until then. With 8 slots, device 9 forms the address of slot 1, but AddTo refuses it and changes
// nothing.
int BboxHistListAdd(uint32_t devId, ExcptNodeT *node) { return AddTo(&g_lists[devId % kBboxDevMax].hist, devId, node); }
int BboxHistListRemove(uint32_t devId, ExcptNodeT *node)
{
    return RemoveFrom(&g_lists[devId % kBboxDevMax].hist, devId, node);
}
ExcptNodeT *BboxHistListPopFront(uint32_t devId)
{
    return DevOk(devId, false) ? static_cast<ExcptNodeT *>(BboxListPopFront(&g_lists[devId].hist)) : nullptr;
}
ExcptNodeT *BboxHistListFind(uint32_t devId, BboxMatchFunc match, void *arg)
{
    return DevOk(devId, false) ? static_cast<ExcptNodeT *>(BboxListFind(&g_lists[devId].hist, match, arg)) : nullptr;
}
// Every element matches, so this is the head of the list, the oldest dump. It stays in the list.
ExcptNodeT *BboxHistListFirst(uint32_t devId) { return BboxHistListFind(devId, BboxMatchAny, nullptr); }

int BboxLogListAdd(uint32_t devId, BboxLogRecord *rec) { return AddTo(&g_lists[devId % kBboxDevMax].log, devId, rec); }
BboxLogRecord *BboxLogListPopFront(uint32_t devId)
{
    return DevOk(devId, false) ? static_cast<BboxLogRecord *>(BboxListPopFront(&g_lists[devId].log)) : nullptr;
}
BboxLogRecord *BboxLogListFind(uint32_t devId, BboxMatchFunc match, void *arg)
{
    return DevOk(devId, false) ? static_cast<BboxLogRecord *>(BboxListFind(&g_lists[devId].log, match, arg))
                               : nullptr;
}
uint32_t BboxLogListCount(uint32_t devId) { return DevOk(devId, false) ? BboxListCount(&g_lists[devId].log) : 0; }
uint32_t BboxLogListLatestSeq(uint32_t devId)
{
    if (!DevOk(devId, false)) {
        return 0;
    }
    uint32_t seq = 0;
    // The result arrives through seq, so the returned record is ignored; seq stays 0 if no record
    // has a usable number.
    BboxListFindLast(&g_lists[devId].log, MatchLatestSeq, &seq);
    return seq;
}

int BboxDirListAdd(uint32_t devId, ExcptNodeT *node) { return AddTo(&g_lists[devId % kBboxDevMax].dir, devId, node); }
int BboxDirListRemove(uint32_t devId, ExcptNodeT *node)
{
    return RemoveFrom(&g_lists[devId % kBboxDevMax].dir, devId, node);
}
ExcptNodeT *BboxDirListPopFront(uint32_t devId)
{
    return DevOk(devId, false) ? static_cast<ExcptNodeT *>(BboxListPopFront(&g_lists[devId].dir)) : nullptr;
}
ExcptNodeT *BboxDirListFind(uint32_t devId, BboxMatchFunc match, void *arg)
{
    return DevOk(devId, false) ? static_cast<ExcptNodeT *>(BboxListFind(&g_lists[devId].dir, match, arg)) : nullptr;
}
uint32_t BboxDirListCount(uint32_t devId) { return DevOk(devId, false) ? BboxListCount(&g_lists[devId].dir) : 0; }

// Stops at the first failure. Lists already set up remain so, and BboxLogListsDestroy can release
// them because it skips those not initialised.
int BboxLogListsInit()
{
    for (uint32_t d = 0; d < kBboxDevMax; d++) {
        const char *name = BboxDevGetName(d);
        if (BboxListInit(&g_lists[d].hist) != 0) {
            BBOX_ERR("%s his list init failed.", name);
            return -1;
        }
        if (BboxListInit(&g_lists[d].log) != 0) {
            BBOX_ERR("%s log list init failed.", name);
            return -1;
        }
        if (BboxListInit(&g_lists[d].dir) != 0) {
            BBOX_ERR("%s dir list init failed.", name);
            return -1;
        }
    }
    return 0;
}

// A failure is logged and the loop goes on, so one bad list does not keep the others from being
// freed.
void BboxLogListsDestroy()
{
    for (uint32_t d = 0; d < kBboxDevMax; d++) {
        const char *name = BboxDevGetName(d);
        if (BboxListDestroy(&g_lists[d].hist) != 0) {
            BBOX_ERR("failed to destroy %s's his list.", name);
        }
        if (BboxListDestroy(&g_lists[d].log) != 0) {
            BBOX_ERR("failed to destroy %s's log list.", name);
        }
        if (BboxListDestroy(&g_lists[d].dir) != 0) {
            BBOX_ERR("failed to destroy %s's dir list.", name);
        }
    }
}

int BboxLogRecordInit(BboxLogRecord *rec, const char *stamp, const char *line)
{
    if (rec == nullptr) {
        BBOX_ERR("Invalid ptr parameter [node](NULL).");
        return -1;
    }
    if (stamp == nullptr) {
        BBOX_ERR("Invalid ptr parameter [tmstmp](NULL).");
        return -1;
    }
    if (line == nullptr) {
        BBOX_ERR("Invalid ptr parameter [logStr](NULL).");
        return -1;
    }
    // Both lengths are tested before anything is copied, so a refused record is left unchanged and
    // the copies below cannot be cut short.
    if (strlen(stamp) >= sizeof(rec->tmstmp) || strlen(line) >= sizeof(rec->logStr)) {
        BBOX_ERR("strncpy_s failed.");
        return -1;
    }
    snprintf(rec->tmstmp, sizeof(rec->tmstmp), "%s", stamp);
    snprintf(rec->logStr, sizeof(rec->logStr), "%s", line);
    return 0;
}

// Copies both strings, so the caller may reuse its buffers. The record is the caller's to free
// until BboxLogListAdd succeeds.
BboxLogRecord *BboxLogRecordNew(const char *stamp, const char *line)
{
    auto *rec = static_cast<BboxLogRecord *>(calloc(1, sizeof(BboxLogRecord)));
    if (rec == nullptr) {
        BBOX_ERR("Malloc failed.");
        return nullptr;
    }
    if (BboxLogRecordInit(rec, stamp, line) != 0) {
        free(rec);
        return nullptr;
    }
    return rec;
}

// Lends the private dir list to the scanner, which keeps g_lists hidden in this file. A device out
// of range gives -1 without a scan.
int BboxScanDeviceDirInto(uint32_t devId)
{
    return DevOk(devId, false) ? BboxScanDeviceDir(devId, &g_lists[devId].dir) : -1;
}
