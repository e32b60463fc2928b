// Start-up scan of the dump store: the history and the dump directories of
// every device are read back, directories the history does not name are
// deleted, and the count and space limits enforced before the first dump.
#include "bbox.h"

#include <cstdlib>

namespace {

// Rebuilds a device's in-memory lists and space count from what is on disk. BboxLogScanInit runs
// ScanDevice for the enabled devices; there ReadHistory turns the lines of history.log into log
// records, BboxScanDeviceDirInto takes in the directories, and KeepNamedDir claims those a record
// names. The order matters: a directory still unclaimed when the clean-up loop runs is deleted.
// Ageing by count and the space reservation come last because they work on the lists and charges
// built before them.
void ReadHistory(uint32_t devId)
{
    char path[kBboxPathMax];
    if (BboxFormatHistlog(path, sizeof(path), devId) != 0) {
        BBOX_ERR("sprintf_s failed.");
        BBOX_ERR("scan log failed.");
        return;
    }
    BBOX_DBG("open: %s", path);
    FILE *fp = BboxFopen(path, "r");
    if (fp == nullptr) {
        if (errno != ENOENT) {
            BBOX_SYS_ERR("fopen", path);
            BBOX_ERR("scan log failed.");
        }
        return;
    }
    char *line = nullptr;
    size_t cap = 0;
    bool failed = false;
    while (BboxReadLine(&line, &cap, fp) >= 0) {
        char stamp[kBboxStampBuf] = {0};
        if (BboxStampFromHistLine(line, stamp, sizeof(stamp)) != 0) {
            continue;
        }
        BBOX_DBG("get log: %s, tmstmp: %s.", line, stamp);
        auto *rec = static_cast<BboxLogRecord *>(calloc(1, sizeof(BboxLogRecord)));
        if (rec == nullptr) {
            BBOX_ERR("Malloc failed.");
            failed = true;
            break;
        }
        // The list owns the record once the add succeeds; if either step fails the record is still
        // owned here, so it is freed and the next line is tried.
        if (BboxLogRecordInit(rec, stamp, line) != 0 || BboxLogListAdd(devId, rec) != 0) {
            free(rec);
        }
    }
    if (failed) {
        BBOX_ERR("scan log failed.");
    }
    free(line);
    BboxFclose(fp);
}

struct Visit {
    uint32_t devId;
};

int KeepNamedDir(void *data, void *arg)
{
    BboxHistFromDirList(static_cast<BboxLogRecord *>(data), static_cast<Visit *>(arg)->devId);
    return 0;
}

int ScanDevice(uint32_t devId)
{
    char dev[kBboxPathMax];
    if (BboxFormatDevicePath(dev, sizeof(dev), devId) != 0) {
        BBOX_ERR("sprintf_s failed.");
        return -1;
    }
    struct stat st;
    if (BboxStat(dev, &st) != 0) {
        // A device without a directory has nothing to scan and counts as a success, so
        // BboxLogScanInit goes on to the next device.
        if (errno == ENOENT) {
            return 0;
        }
        BBOX_SYS_ERR("stat", dev);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        BBOX_ERR("%s is not a directory.", dev);
        return -1;
    }
    const char *name = BboxDevGetName(devId);
    BBOX_INFO("scanning in %s log space.", name);
    ReadHistory(devId);
    if (BboxScanDeviceDirInto(devId) != 0) {
        BBOX_ERR("%s scan dir failed.", name);
        BBOX_ERR("scan dir failed.");
    }
    BboxSpaceAdd(devId, kBboxDirCharge);
    char hist[kBboxPathMax];
    if (BboxFormatHistlog(hist, sizeof(hist), devId) != 0) {
        BBOX_ERR("sprintf_s failed.");
        BBOX_ERR("sort dir failed.");
    } else {
        // The history file is charged at its present size because RewriteHistory later takes that
        // size off again; uncharged, the subtraction would eat into the space counted for dumps.
        if (BboxStat(hist, &st) == 0) {
            BBOX_INFO("%s find history.log", name);
            BboxSpaceAdd(devId, static_cast<uint64_t>(st.st_size));
        }
        Visit v{devId};
        BboxLogListFind(devId, KeepNamedDir, &v);
        while (BboxDirListCount(devId) > 0) {
            ExcptNodeT *node = BboxDirListPopFront(devId);
            if (node == nullptr) {
                BBOX_ERR("%s get null dirNode.", name);
                BBOX_ERR("sort dir failed.");
                break;
            }
            if (BboxDeleteExcptDir(devId, node->tmstmp) != 0) {
                BBOX_ERR("del dir[%s/%s] failed.", name, node->tmstmp);
            }
            free(node);
        }
    }
    if (BboxLogAgeByCount(devId) != 0) {
        BBOX_ERR("update log num failed.");
    }
    // Reserving 0 bytes adds no charge but ages dumps while the device is over its limit: with
    // limit 100, used 130 and an oldest dump of 40, one deletion leaves 90.
    if (BboxSpaceReserve(devId, 0, nullptr) != 0) {
        BBOX_ERR("clear device space failed.");
    }
    BBOX_INFO("scan %s log space finish.", name);
    return 0;
}

} // namespace

int BboxLogScanInit()
{
    for (uint32_t d = 0; d < kBboxDevMax; d++) {
        if (!BboxDevIsEnabled(d)) {
            continue;
        }
        if (ScanDevice(d) != 0) {
            return -1;
        }
    }
    return 0;
}
