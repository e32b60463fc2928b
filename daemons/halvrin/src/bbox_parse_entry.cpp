// The parsers as the dump dispatch reaches them: one entry per data kind,
// each with the dump directory, the record's head and its data.
#include "bbox_parse.h"

namespace {

constexpr uint32_t kAtfExceptId = 0xA8340000;
constexpr uint8_t kReasonAlternative = 0x2C;

// The core id is bits 17 to 24 of the exception id. 0xA8340000 would give core 26, but that id is
// matched as a whole and goes to map 11 without a table lookup.
int ModuleData(const char *dir, const BboxExcptHead *hdr, const uint8_t *data, uint32_t len)
{
    uint32_t core = (hdr->exceptId >> 17) & 0xFF;
    uint32_t map = hdr->exceptId == kAtfExceptId ? 11 : BboxGetCoreMapId(core, hdr->reason == kReasonAlternative ? 1 : 0);
    return BboxParseToBboxDir(dir, map, data, len);
}

// The dispatch passes the directory first, while the area parsers take it last; these entries
// reorder the arguments and hand back the parser's result.
int DdrData(const char *dir, const BboxExcptHead *, const uint8_t *data, uint32_t len)
{
    return BboxParseRdrArea(data, len, dir);
}

int KlogData(const char *dir, const BboxExcptHead *, const uint8_t *data, uint32_t len)
{
    return BboxParseKernelLog(data, len, dir);
}

// The map is fixed for this kind of data, so the record's head is not consulted; SramData does the
// same with map 21.
int PmuData(const char *dir, const BboxExcptHead *, const uint8_t *data, uint32_t len)
{
    return BboxParseToMntnDir(dir, 22, data, len);
}

int SramData(const char *dir, const BboxExcptHead *, const uint8_t *data, uint32_t len)
{
    return BboxParseToMntnDir(dir, 21, data, len);
}

// The core comes from the head's module field here, not from the exception id as in ModuleData,
// and 2 selects that core's log map.
int LogData(const char *dir, const BboxExcptHead *hdr, const uint8_t *data, uint32_t len)
{
    return BboxParseToLogDir(dir, BboxGetCoreMapId(hdr->module, 2), data, len);
}

int SnapshotData(const char *dir, const BboxExcptHead *, const uint8_t *data, uint32_t len)
{
    return BboxParseSnapshot(data, len, dir);
}

int ChipDfxData(const char *dir, const BboxExcptHead *, const uint8_t *data, uint32_t len)
{
    return BboxParseChipDfx(data, len, dir);
}

} // namespace

BboxParsers BboxBuiltinParsers()
{
    // The braces clear the table before the entries are filled in.
    BboxParsers p{};
    p.module = ModuleData;
    p.ddr = DdrData;
    p.klog = KlogData;
    p.pmu = PmuData;
    p.sram = SramData;
    p.log = LogData;
    p.snapshot = SnapshotData;
    p.chipDiag = ChipDfxData;
    return p;
}
