// Exception processing: one record becomes a dump directory with a history
// line, a DONE marker, the parsed files and a read-only tree. Also the size
// bookkeeping of one dump and the raw-data entry points of the dispatch.
#include "bbox.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Indexed by the DONE state, so the order is part of the on-disk format. Each text is 9 bytes with
// its newline, which means that going from one state to another leaves the file size unchanged.
const char *const kDoneText[] = {"STARTING\n", "COMPLETE\n", "FILEDONE\n", "PROCFAIL\n"};
constexpr int kDoneStates = 4;

// The node found still belongs to the history list, so callers may update it but must not free it.
ExcptNodeT *FindNode(uint32_t devId, const char *tmstmp)
{
    if (tmstmp == nullptr) {
        BBOX_ERR("Invalid ptr parameter [tmstmp](NULL).");
        return nullptr;
    }
    // Takes at most kBboxStampLen characters, so tmstmp may point into a longer string. The zeroed
    // buffer supplies the terminator that BboxMatchStamp compares as well.
    char key[kBboxStampBuf] = {0};
    size_t n = strnlen(tmstmp, kBboxStampLen);
    memcpy(key, tmstmp, n);
    return BboxHistListFind(devId, BboxMatchStamp, key);
}

// The caller owns the node until BboxHistListAdd succeeds. calloc starts its size at 0, and the
// stamp is derived from the header's time, so a resent record yields the same stamp.
ExcptNodeT *NewNode(const BboxExcptHead *hdr)
{
    auto *node = static_cast<ExcptNodeT *>(calloc(1, sizeof(ExcptNodeT)));
    if (node == nullptr) {
        BBOX_ERR("Malloc ExcptNodeT failed.");
        return nullptr;
    }
    BboxTime t{hdr->sec, hdr->nsec};
    if (BboxTime2Str(node->tmstmp, sizeof(node->tmstmp), &t) != 0) {
        BBOX_ERR("BboxTime2Str failed.");
        free(node);
        return nullptr;
    }
    return node;
}

// Used for exits before any parsing starts. A failure in the parsing itself logs only the second
// message, at the end of BboxExceptionProcess.
void FailEnd()
{
    BBOX_ERR("Valid dir process failed, ret: %d.", -1);
    BBOX_INFO("Exception handling is unsuccessful.");
}

// Device slot of a dump directory, 8 when it is not one.
uint32_t DevOfDir(const char *dir)
{
    uint32_t phy = 0;
    const char *stamp = nullptr;
    if (BboxParseDumpPath(dir, &phy, &stamp) == nullptr) {
        return kBboxDevMax;
    }
    return BboxDevFindByPhyId(phy);
}

} // namespace

void BboxExcptAddSize(uint32_t devId, const char *tmstmp, uint64_t n)
{
    ExcptNodeT *node = FindNode(devId, tmstmp);
    if (node != nullptr) {
        node->size += n;
    }
}

void BboxExcptDecSize(uint32_t devId, const char *tmstmp, uint64_t n)
{
    ExcptNodeT *node = FindNode(devId, tmstmp);
    if (node != nullptr) {
        // Clamped because the size is unsigned: taking 150 from 100 gives 0 and not a huge number.
        node->size = node->size > n ? node->size - n : 0;
    }
}

// Space is reserved before the write and corrected afterwards, so the device's total and the
// dump's own size follow the file. Returns 0 only when the new text is in place.
int BboxDoneFileWrite(const char *dir, int state)
{
    if (dir == nullptr) {
        BBOX_ERR("Invalid ptr parameter [path](NULL).");
        return -1;
    }
    if (state < 0 || state >= kDoneStates) {
        BBOX_ERR("Invalid parameter [stat](%d).", state);
        return -1;
    }
    const char *text = kDoneText[state];
    BBOX_DBG("write done file stat: %s", text);
    char path[kBboxPathMax];
    if (BboxFormatPath(path, sizeof(path), dir, "DONE") != 0) {
        BBOX_ERR("BboxFormatPath failed");
        return -1;
    }
    struct stat st;
    uint64_t oldSize = BboxStat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    uint64_t len = strlen(text);
    uint32_t dev = DevOfDir(dir);
    // Only growth needs a reservation. The first DONE of a dump reserves 9 bytes; replacing
    // STARTING with FILEDONE is 9 over 9 and reserves nothing.
    uint64_t grow = len > oldSize ? len - oldSize : 0;
    if (grow > 0 && BboxSpaceReserve(dev, grow, dir) != 0) {
        return -1;
    }
    BBOX_DBG("write done file: %s", path);
    // Replaced whole through a renamed temporary file: DONE always holds one
    // of its texts or is absent, whatever moment the daemon is killed at.
    ssize_t written = 0;
    if (BboxReplaceFile(path, text, len, &written) != 0) {
        // Gives back just what this call reserved. With no growth there was no reservation, and a
        // decrement would make the total too small.
        if (grow > 0) {
            BboxSpaceDec(dev, grow);
        }
        return -1;
    }
    // Space of a longer old file is released only once the replacement has succeeded: 20 old bytes
    // against 9 new ones return 11.
    if (oldSize > len) {
        BboxSpaceDec(dev, oldSize - len);
    }
    // The difference is signed because the dump may shrink as well as grow.
    BboxExcptSizeFromPath(path, static_cast<int64_t>(len) - static_cast<int64_t>(oldSize));
    return 0;
}

// Sets *state only on success. A missing file, a read error and an unknown text all give -1, so
// callers cannot tell them apart by the result.
int BboxDoneFileRead(const char *dir, int *state)
{
    if (dir == nullptr) {
        BBOX_ERR("Invalid ptr parameter [path](NULL).");
        return -1;
    }
    if (state == nullptr) {
        BBOX_ERR("Invalid ptr parameter [stat](NULL).");
        return -1;
    }
    char path[kBboxPathMax];
    if (BboxFormatPath(path, sizeof(path), dir, "DONE") != 0) {
        BBOX_ERR("BboxFormatPath failed");
        return -1;
    }
    BBOX_DBG("check done file: %s", path);
    int fd = BboxOpen(path, O_RDONLY, 0);
    if (fd < 0) {
        // A missing DONE is an ordinary condition and logged as information, unlike the other open
        // errors.
        if (errno == ENOENT) {
            BBOX_INFO("No DONE file found in directory %s.", dir);
        } else {
            BBOX_SYS_ERR("open", path);
        }
        return -1;
    }
    char buf[257] = {0};
    ssize_t n = BboxRead(fd, buf, 256);
    BboxClose(fd);
    if (n < 0) {
        BBOX_SYS_ERR("read", path);
        return -1;
    }
    for (int s = 0; s < kDoneStates; s++) {
        // Length and bytes must both match, so a cut text or one with trailing data is refused:
        // "FILEDONE" without its newline is 8 bytes and matches nothing.
        if (static_cast<size_t>(n) == strlen(kDoneText[s]) && memcmp(buf, kDoneText[s], n) == 0) {
            *state = s;
            return 0;
        }
    }
    return -1;
}

// Returns 0 when the directory may go through a new round of DONE states, which is when DONE is
// absent or says FILEDONE. With any other content it returns -1, and BboxExceptionProcess then
// leaves the marker as it is.
int BboxDoneFileCheck(const char *dir)
{
    if (dir == nullptr) {
        BBOX_ERR("Invalid ptr parameter [path](NULL).");
        return -1;
    }
    char path[kBboxPathMax];
    if (BboxFormatPath(path, sizeof(path), dir, "DONE") != 0) {
        return -1;
    }
    if (access(path, F_OK) != 0) {
        return 0;
    }
    int state = -1;
    if (BboxDoneFileRead(dir, &state) != 0 || state != kDoneFiledone) {
        return -1;
    }
    // An earlier round ended with BboxDirChmod making the tree read-only, so the owner's write
    // permission is restored before the marker is rewritten.
    if (BboxChmod(path, 0600) != 0) {
        BBOX_SYS_ERR("chmod", path);
        return -1;
    }
    return 0;
}

// Takes a record through stamp, history line, list node, directory and parsing. It returns
// nothing; the outcome shows in the DONE marker and the log.
void BboxExceptionProcess(uint32_t devId, const void *record)
{
    if (record == nullptr) {
        BBOX_ERR("Invalid ptr parameter [hdr](NULL).");
        return;
    }
    BboxExcptHead hdr;
    memcpy(&hdr, record, sizeof(hdr));
    if (hdr.type < 16 || hdr.type > 63) {
        BBOX_ERR("Bad header type(%u)", hdr.type);
        return;
    }
    // A mismatch is only reported and processing goes on, so that a partial dump is still stored.
    // A payload of 100 bytes should come with a total of 100 + kBboxExcptHead.
    if (hdr.totalLen != hdr.dataLen + kBboxExcptHead) {
        BBOX_INFO("Bad length(total %u, data %u), dump may be not complete", hdr.totalLen, hdr.dataLen);
    }
    const char *name = BboxDevGetName(devId);
    BBOX_INFO("%s process exception(type %u):exception-id 0x%x, module %u, reason %u, time-stamp %llu.%llu.",
              name != nullptr ? name : "device-unknown", hdr.type, hdr.exceptId, hdr.module, hdr.reason,
              static_cast<unsigned long long>(hdr.sec), static_cast<unsigned long long>(hdr.nsec));
    ExcptNodeT *node = NewNode(&hdr);
    if (node == nullptr) {
        BBOX_ERR("create exception node failed.");
        BBOX_ERR("Create valid exception node failed, exception-id 0x%x.", hdr.exceptId);
        FailEnd();
        return;
    }
    // Remembers whether this call put the node in the list, because only such a node may be taken
    // out again on failure.
    bool created = false;
    ExcptNodeT *existing = BboxHistListFind(devId, BboxMatchStamp, node->tmstmp);
    if (existing != nullptr) {
        BBOX_WARN("found duplicate exception timestamp[%s].", node->tmstmp);
        // The new node was needed only for its stamp. From here on node is the list's own element
        // and must not be freed.
        free(node);
        node = existing;
    } else {
        // The history may already name the stamp without its dump: a run
        // killed between writing the line and making the directory. The
        // resent exception is the same one and gets no second line.
        if (BboxLogListFind(devId, BboxMatchStamp, node->tmstmp) != nullptr) {
            BBOX_INFO("history already records exception timestamp[%s].", node->tmstmp);
        } else {
            // This call also adds a record to the log list, which is where the lookup above finds
            // the stamp when the exception is sent again.
            BboxHistLogWrite(devId, hdr.exceptId, hdr.reason, node->tmstmp);
        }
        if (BboxHistListAdd(devId, node) != 0) {
            BBOX_ERR("Hist list insert failed");
            // A failed add leaves ownership here, so the node has to be freed.
            free(node);
            FailEnd();
            return;
        }
        created = true;
    }
    char dir[kBboxPathMax];
    if (BboxCreateExcptDir(devId, node->tmstmp) != 0 ||
        BboxFormatExcptPath(dir, sizeof(dir), devId, node->tmstmp) != 0) {
        BBOX_ERR("Create the timestamp dir failed");
        if (created) {
            // Removal drops only the list's link, so the node is freed separately. If removal
            // fails the list no longer holds the node and its memory is not this function's to
            // release.
            if (BboxHistListRemove(devId, node) != 0) {
                BBOX_ERR("delete hist list node failed.");
            } else {
                free(node);
            }
        }
        FailEnd();
        return;
    }
    bool ok = false;
    if (BboxDoneFileCheck(dir) == 0) {
        // Written before parsing, so a run that dies halfway leaves STARTING behind instead of a
        // finished state.
        BboxDoneFileWrite(dir, kDoneStarting);
        if (BboxProcessDeviceData(dir, record) != 0) {
            BboxDoneFileWrite(dir, kDoneProcfail);
        } else {
            // Parsed data counts as success only if the FILEDONE marker could be written too.
            ok = BboxDoneFileWrite(dir, kDoneFiledone) == 0;
        }
    } else {
        ok = BboxProcessDeviceData(dir, record) == 0;
    }
    // Comes after the last DONE write because it takes write permission away, and runs for failed
    // dumps as well as good ones.
    BboxDirChmod(dir, 0400, kBboxTreeDepth);
    if (!ok) {
        BBOX_INFO("Exception handling is unsuccessful.");
    }
}

namespace {
bool CheckRaw(const char *dir, const void *data)
{
    if (dir == nullptr) {
        BBOX_ERR("Invalid ptr parameter [dir](NULL).");
        return false;
    }
    if (data == nullptr) {
        BBOX_ERR("Invalid ptr parameter [buf](NULL).");
        return false;
    }
    return true;
}
} // namespace

// Checks of the raw-data entry points; the parsing itself is the parsers'
// (through the dispatch table).
int BboxCheckModuleData(const char *dir, const BboxExcptHead *hdr, const uint8_t *data)
{
    if (!CheckRaw(dir, data)) {
        return -1;
    }
    // The module number is bits 17 to 24 of the exception id: 0x00060000 gives 3. Zero is refused,
    // while a number in range without a name, such as 4, passes.
    uint32_t module = (hdr->exceptId >> 17) & 0xFF;
    if (module < 1 || module > 36) {
        BBOX_ERR("Invalid parameter [exceptId](0x%x).", hdr->exceptId);
        return -1;
    }
    return 0;
}

int BboxCheckPmuData(const char *dir, const uint8_t *data, uint32_t len)
{
    if (!CheckRaw(dir, data)) {
        return -1;
    }
    // Register data is the one kind whose check refuses an empty payload; BboxCheckRawData looks
    // at the pointers alone.
    if (len == 0) {
        BBOX_ERR("Invalid parameter [len](%u).", len);
        return -1;
    }
    return 0;
}

int BboxCheckRawData(const char *dir, const uint8_t *data) { return CheckRaw(dir, data) ? 0 : -1; }

int BboxSaveTsensorData(const char *dir, const uint8_t *data, uint32_t len)
{
    if (!CheckRaw(dir, data)) {
        return -1;
    }
    char mntn[kBboxPathMax];
    if (BboxCreateSubDir(mntn, sizeof(mntn), dir, "mntn") != 0) {
        BBOX_ERR("bbox create mntn sub path failed.");
        return -1;
    }
    // The result goes unchanged through BboxProcessDeviceData to BboxExceptionProcess, which takes
    // anything but 0 as a failure.
    return BboxAppendFile(mntn, "tsensor.reg", data, len);
}
