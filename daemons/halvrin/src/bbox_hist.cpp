// The exception history: one line per new exception in the device's
// history.log and the same line as a record of its log list.
#include "bbox.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// One table entry. The names are string literals, so pointers returned by the lookups stay valid
// for the whole run and are never freed.
struct Name {
    uint32_t id;
    const char *name;
};

// Searched from front to back, so the order is free but a repeated id would hide the later entry.
// The gaps are ids that the history line shows as UNKNOWN.
const Name kModules[] = {
    {1, "DRIVER"}, {2, "AP"},        {3, "TS"},           {5, "AICPU"},   {10, "DVPP"},        {12, "LPM"},
    {13, "MICROWATT"}, {20, "BIOS"}, {21, "TEEOS"},       {23, "LPFW"},   {24, "NETWORK"},     {26, "ATF"},
    {27, "HSM"},   {28, "ISP"},      {29, "SAFETYISLAND"}, {30, "DSS"},   {31, "COMISOLATOR"}, {32, "ZQV-SD"},
    {33, "ZQV-DP"}, {34, "ZQV-LINUX"}, {35, "ZQV-CORE"},
};

// BboxHistLogWrite takes the reason as a uint8_t, so an entry above 0xFF could never match there.
const Name kReasons[] = {
    {0x00, "DEVICE_COLDBOOT"},       {0x01, "BIOS_EXCEPTION"},        {0x02, "DEVICE_HOTBOOT"},
    {0x10, "ABNORMAL_EXCEPTION"},    {0x1F, "TSENSOR_EXCEPTION"},     {0x20, "PMU_EXCEPTION"},
    {0x22, "DDR_CRITICAL_EXCEPTION"}, {0x24, "OS_PANIC"},             {0x2A, "OS_OOM"},
    {0x2B, "OS_COMM"},               {0x2C, "STARTUP_EXCEPTION"},     {0x2D, "HEARTBEAT_EXCEPTION"},
    {0x2E, "RUN_EXCEPTION"},         {0x2F, "HDR_EXCEPTION"},         {0x32, "LPM_EXCEPTION"},
    {0x33, "TS_EXCEPTION"},          {0x34, "MICROWATT_EXCEPTION"},   {0x35, "DVPP_EXCEPTION"},
    {0x36, "DRIVER_EXCEPTION"},      {0x38, "TEE_EXCEPTION"},         {0x39, "LPFW_EXCEPTION"},
    {0x3A, "NETWORK_EXCEPTION"},     {0x3B, "HSM_EXCEPTION"},         {0x3C, "ATF_EXCEPTION"},
    {0x3D, "ISP_EXCEPTION"},         {0x3E, "SAFETYISLAND_EXCEPTION"}, {0x3F, "TOOLCHAIN_EXCEPTION"},
    {0x40, "DSS_EXCEPTION"},         {0x41, "COMISOLATOR_EXCEPTION"}, {0x42, "SD_EXCEPTION"},
    {0x43, "DP_EXCEPTION"},          {0x8A, "DEVICE_LTO_EXCEPTION"},  {0x8B, "DEVICE_HBL_EXCEPTION"},
};

// The array size is deduced, so a table can grow without a count to keep in step. An unknown id
// gives null, and the caller must choose the text to show.
template <size_t N>
const char *Lookup(const Name (&table)[N], uint32_t id)
{
    for (const Name &n : table) {
        if (n.id == id) {
            return n.name;
        }
    }
    return nullptr;
}

} // namespace

const char *BboxModuleName(uint32_t id) { return Lookup(kModules, id); }
const char *BboxReasonName(uint32_t value) { return Lookup(kReasons, value); }

// Opens first and creates the device directory only when that fails with ENOENT, then tries once
// more. The caller must close the returned descriptor.
int BboxHistLogOpen(uint32_t devId)
{
    char path[kBboxPathMax];
    if (BboxFormatHistlog(path, sizeof(path), devId) != 0) {
        BBOX_ERR("bboxFormatHistlog failed.");
        return -1;
    }
    BBOX_DBG("open: %s", path);
    // O_APPEND puts each new line at the end of the file, whatever is already there.
    int fd = BboxOpen(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0 && errno == ENOENT) {
        char dev[kBboxPathMax];
        if (BboxFormatDevicePath(dev, sizeof(dev), devId) != 0) {
            BBOX_ERR("format device path failed.");
            return -1;
        }
        if (BboxCreateDir(dev, sizeof(dev), 0) != 0) {
            BBOX_ERR("create path failed.");
            return -1;
        }
        if (BboxFormatHistlog(path, sizeof(path), devId) != 0) {
            BBOX_ERR("format history log path failed.");
            return -1;
        }
        fd = BboxOpen(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    if (fd < 0) {
        BBOX_SYS_ERR("open", path);
        return -1;
    }
    return fd;
}

// Failures are only logged, as nothing is returned. A line that is too long or finds no space gets
// neither a file entry nor a list record.
void BboxHistLogWrite(uint32_t devId, uint32_t exceptionId, uint8_t reason, const char *stamp)
{
    if (stamp == nullptr) {
        BBOX_ERR("Invalid ptr parameter [tms](NULL).");
        return;
    }
    if (devId >= kBboxDevMax) {
        BBOX_ERR("Invalid parameter [devId](%u).", devId);
        return;
    }
    int fd = BboxHistLogOpen(devId);
    if (fd < 0) {
        BBOX_ERR("open %s history.log failed", BboxDevGetName(devId));
        return;
    }
    // Bits 17 to 24 hold the module: 0x00180000 gives 12, which is LPM.
    uint32_t moduleId = (exceptionId >> 17) & 0xFF;
    const char *module = BboxModuleName(moduleId);
    const char *why = BboxReasonName(reason);
    uint64_t sec = 0;
    uint64_t usec = 0;
    if (BboxGetTimeOfDay(&sec, &usec) != 0) {
        BBOX_SYS_ERR("gettimeofday", "history.log");
    }
    char host[30] = {0};
    BboxHostTime2Str(sec, &usec, host, sizeof(host));
    BBOX_INFO("Historylog record at %s.", host);
    // An unknown module or reason is reported but does not stop the record; the line is written
    // with UNKNOWN in that place.
    if (module == nullptr || why == nullptr) {
        BBOX_ERR("[%s] system exception received unknown: code 0x%08X, module %u, reason 0x%x, time%s.", host,
                 exceptionId, moduleId, reason, stamp);
    }
    char line[256];
    int len = snprintf(line, sizeof(line),
                       "[%s] system exception code [0x%08X]: ModuleName [%s], ExceptionReason [%s], TimeStamp [%s].\n",
                       host, exceptionId, module != nullptr ? module : "UNKNOWN", why != nullptr ? why : "UNKNOWN",
                       stamp);
    // The length is tested before space is reserved, so a truncated line leaves no reservation to
    // undo. A line of exactly 256 characters is already refused, since the terminator needs a
    // byte.
    if (len < 0 || static_cast<size_t>(len) >= sizeof(line) || BboxSpaceReserve(devId, len, nullptr) != 0) {
        BboxClose(fd);
        return;
    }
    ssize_t n = BboxWrite(fd, line, static_cast<size_t>(len));
    if (n < 0) {
        BBOX_SYS_ERR("write", "history.log");
        // Counts a failed write as zero bytes, so the adjustment at the end returns the whole
        // reservation.
        n = 0;
    } else if (BboxFsync(fd) != 0) {
        BBOX_SYS_ERR("fsync", "history.log");
    }
    BboxClose(fd);
    // The record is made even if the file write failed, so a resent exception is still recognised
    // by its stamp during this run.
    BboxLogRecord *rec = BboxLogRecordNew(stamp, line);
    if (rec != nullptr && BboxLogListAdd(devId, rec) != 0) {
        BBOX_ERR("list add failed.");
        // The list takes ownership only on success, so a refused record is freed here.
        free(rec);
    }
    // Runs after the add so that the new record is part of the count.
    BboxLogAgeByCount(devId);
    // Corrects the reservation to what was written: 150 reserved and 100 written gives -50, and a
    // full write gives 0.
    BboxSpaceAdjust(devId, static_cast<int64_t>(n) - len);
}
