// Dump data dispatch: the parser by the record's data kind. The built-in
// parsers are installed from the start; a kind whose parser is taken out
// (a null member given to BboxSetParsers) is kept as its raw bytes in the
// sub-directory the parser would write into ("raw_kind<k>.bin"; the kernel log as
// "log/kernel_log.bin"), so no report is lost.
#include "bbox.h"
#include "bbox_parse.h"

#include <cstdio>

// These checks are defined in bbox_excpt.cpp and declared here by hand, so a changed signature
// there must be repeated here or the link fails.
int BboxCheckModuleData(const char *dir, const BboxExcptHead *hdr, const uint8_t *data);
int BboxCheckPmuData(const char *dir, const uint8_t *data, uint32_t len);
int BboxCheckRawData(const char *dir, const uint8_t *data);

namespace {

// Shared by every call of BboxProcessDeviceData and read without a lock, so a new table should be
// set before records are processed.
BboxParsers g_parsers = BboxBuiltinParsers();

// Any negative result of BboxSaveFile becomes -1 and everything else 0, the convention the
// parsers' callers expect. The longest name, "raw_kind4294967295.bin", has 22 characters and fits
// the buffer.
int SaveRaw(const char *dir, const char *sub, uint32_t kind, const uint8_t *data, uint32_t len)
{
    char name[32];
    snprintf(name, sizeof(name), "raw_kind%u.bin", kind);
    if (sub == nullptr) {
        return BboxSaveFile(dir, name, data, len, 0) < 0 ? -1 : 0;
    }
    char path[kBboxPathMax];
    if (BboxCreateSubDir(path, sizeof(path), dir, sub) != 0) {
        return -1;
    }
    return BboxSaveFile(path, name, data, len, 0) < 0 ? -1 : 0;
}

// An installed parser alone decides the result. Raw saving replaces a missing parser and is not a
// second try after a failed one.
int Run(BboxParserFunc f, const char *dir, const BboxExcptHead *hdr, const uint8_t *data, uint32_t len,
        const char *sub)
{
    if (f != nullptr) {
        return f(dir, hdr, data, len);
    }
    return SaveRaw(dir, sub, hdr->dataKind, data, len);
}

} // namespace

// Replaces the whole table, so a caller that wants to change one parser should start from
// BboxBuiltinParsers() and edit that member.
void BboxSetParsers(const BboxParsers &parsers) { g_parsers = parsers; }

int BboxProcessDeviceData(const char *dir, const void *record)
{
    if (dir == nullptr) {
        BBOX_ERR("Invalid ptr parameter [dir](NULL).");
        return -1;
    }
    if (record == nullptr) {
        BBOX_ERR("Invalid ptr parameter [hdr](NULL).");
        return -1;
    }
    BboxExcptHead hdr;
    memcpy(&hdr, record, sizeof(hdr));
    // The payload starts kBboxExcptHead bytes into the record and its length comes from the
    // header, so the caller must supply at least kBboxExcptHead + dataLen readable bytes.
    const uint8_t *data = static_cast<const uint8_t *>(record) + kBboxExcptHead;
    uint32_t len = hdr.dataLen;
    switch (hdr.dataKind) {
    case 1:
        BBOX_INFO("Process module data");
        if (BboxCheckModuleData(dir, &hdr, data) != 0) {
            return -1;
        }
        return Run(g_parsers.module, dir, &hdr, data, len, "bbox");
    case 3:
        BBOX_INFO("Process DDR data");
        return BboxCheckRawData(dir, data) != 0 ? -1 : Run(g_parsers.ddr, dir, &hdr, data, len, "bbox");
    case 4:
    case 9:
        BBOX_INFO("Process KLOG data");
        if (BboxCheckRawData(dir, data) != 0) {
            return -1;
        }
        // Does not go through Run because the fallback has its own file name, shared by kinds 4
        // and 9, instead of raw_kind<k>.bin.
        if (g_parsers.klog != nullptr) {
            return g_parsers.klog(dir, &hdr, data, len);
        }
        return BboxSaveLogFile(dir, "kernel_log.bin", data, len, 0) < 0 ? -1 : 0;
    case 7:
        BBOX_INFO("Process pmu registers data");
        return BboxCheckPmuData(dir, data, len) != 0 ? -1 : Run(g_parsers.pmu, dir, &hdr, data, len, "mntn");
    case 8:
        BBOX_INFO("Process SRAM data");
        return BboxCheckRawData(dir, data) != 0 ? -1 : Run(g_parsers.sram, dir, &hdr, data, len, "mntn");
    case 10:
        return BboxCheckRawData(dir, data) != 0 ? -1 : Run(g_parsers.log, dir, &hdr, data, len, "log");
    case 11:
        return BboxCheckRawData(dir, data) != 0 ? -1 : Run(g_parsers.snapshot, dir, &hdr, data, len, "bbox");
    case 12:
        BBOX_INFO("Process tsensor registers data");
        // This kind has no member in the parser table. BboxSaveTsensorData does its own pointer
        // checks, so none is made here.
        return BboxSaveTsensorData(dir, data, len);
    case 13:
        return BboxCheckRawData(dir, data) != 0 ? -1 : Run(g_parsers.chipDiag, dir, &hdr, data, len, "mntn");
    default:
        BBOX_ERR("invalid hdc msg type: %u", hdr.type);
        return -1;
    }
}
