// The application processor's own exception area inside the exception
// area: its summary into "os_info.txt" and the contents of its "pmu"
// register blocks into "regs/reset_regs.txt".
#include "bbox_parse.h"

namespace {

constexpr uint32_t kEvents = 10;
// Ten events of 40 bytes from 0x3C end at 0x1CC, just before the base address at 0x1D0.
constexpr uint32_t kEventAt = 0x3C;
constexpr uint32_t kEventSize = 40;
constexpr uint32_t kBaseAt = 0x1D0;
constexpr uint32_t kCoveredAt = 0x1E0;
constexpr uint32_t kBlockNumAt = 0x1E4;
// The table has room for 4 devices with 10 blocks each: 488 + 4 * 10 * 40 = 2088 bytes, which is
// exactly kBboxApMinLen. A change to any of these numbers has to keep that minimum in step.
constexpr uint32_t kBlocksAt = 0x1E8;
constexpr uint32_t kBlockSize = 40;
constexpr uint32_t kBlocksPerDevice = 10;
constexpr uint32_t kDevicesMax = 4;

// Takes the result of the print before it, so that print and write share one check. After a failed
// print the partial text is discarded and nothing reaches the file; true means the text was
// written.
bool Flush(const BboxFileHdl *hdl, BboxDataInfo *info, int printed, const char *failLine)
{
    if (printed != 0) {
        BBOX_ERR("%s", failLine);
        BboxDataReset(info);
        return false;
    }
    return BboxHdlFlush(hdl, info) == 0;
}

} // namespace

void BboxApAreaParse(const uint8_t *a, uint32_t length, const char *dir)
{
    if (a == nullptr) {
        BBOX_ERR("Invalid ptr parameter [ap](NULL).");
        return;
    }
    if (dir == nullptr) {
        BBOX_ERR("Invalid ptr parameter [logPath](NULL).");
        return;
    }
    // This one check covers every fixed offset read below, including the last register block.
    if (length < kBboxApMinLen) {
        BBOX_ERR("Invalid parameter [len](%u).", length);
        return;
    }
    uint32_t magic = static_cast<uint32_t>(BboxLe(a, 4));
    uint32_t version = static_cast<uint32_t>(BboxLe(a + 4, 4));
    uint32_t endMagic = static_cast<uint32_t>(BboxLe(a + 0x14, 4));
    uint32_t devices = static_cast<uint32_t>(BboxLe(a + 8, 4));
    // Both magics must match before anything is written, and a device count above 4 is treated as
    // damage, not cut down.
    if (magic != kBboxApMagic || endMagic != kBboxApEndMagic || devices > kDevicesMax) {
        BBOX_INFO("data is invalid. magic(0x%x) version(0x%x) end magic(0x%x) deviceNum(%u)", magic, version, endMagic,
                  devices);
        return;
    }
    BboxFileHdl hdl{dir, "os_info.txt"};
    BboxDataInfo info{};
    // Without a text buffer only the summary is lost; the register dump at the end allocates its
    // own and still runs.
    if (BboxDataInit(&info, 1024) != 0) {
        BBOX_ERR("BboxDataInit ap info buf failed.");
    } else {
        int r = BboxDataPrint(&info,
                              "basic info:\n==================================================\nversion\t\t0x%lx\n"
                              "device num\t0x%x\ncpu num\t\t0x%x\n\ncurrent info:\n"
                              "==================================================\ndevice id\t0x%x\nexcep id\t0x%x\n"
                              "excep type\t0x%x\ncore id\t\t0x%x\n",
                              static_cast<unsigned long>(version), devices, static_cast<unsigned>(BboxLe(a + 0xC, 4)),
                              static_cast<unsigned>(BboxLe(a + 0x18, 4)), static_cast<unsigned>(BboxLe(a + 0x1C, 4)),
                              a[0x20], a[0x21]);
        // The result is ignored on purpose of the layout: sections are independent, so a failed
        // one does not keep the next from being tried.
        Flush(&hdl, &info, r, "print ap base info failed");
        uint32_t num = a[0x3A];
        r = BboxDataPrint(&info,
                          "\nlog info (UTC time):\n==================================================\nevent flag\t%u\n"
                          "log num\t\t%u\n",
                          static_cast<unsigned>(BboxLe(a + 0x38, 2)), num);
        Flush(&hdl, &info, r, "print ap log info failed");
        uint32_t count = num < kEvents ? num : kEvents;
        // Below ten events the log is read from slot 0. From ten on it is read as a ring starting
        // at the slot in byte 0x3B: with 12 events and a 3 there, the order is slots 3 to 9, then
        // 0 to 2. The remainder keeps any byte value inside the ten slots.
        uint32_t first = num < kEvents ? 0 : a[0x3B] % kEvents;
        for (uint32_t k = 0; k < count; k++) {
            const uint8_t *e = a + kEventAt + kEventSize * ((first + k) % kEvents);
            // The time text fills the last 28 of the event's 40 bytes and may lack a terminator,
            // so its printed length is bounded by the field.
            r = BboxDataPrint(&info,
                              "system exception code[0x%08X]: Device[%d], ModuleName[%s], ExceptionReason[%s], "
                              "TimeStamp [%.*s].\n",
                              static_cast<unsigned>(BboxLe(e + 4, 4)), static_cast<int>(BboxLe(e, 4)),
                              BboxNameOr(BboxModuleName(e[9])), BboxNameOr(BboxReasonName(e[8])), BboxTextLen(e + 12, 28),
                              BboxText(e + 12));
            if (!Flush(&hdl, &info, r, "print ap log item failed")) {
                break;
            }
        }
        uint32_t blocks = static_cast<uint32_t>(BboxLe(a + kBlockNumAt, 4));
        r = BboxDataPrint(&info, "\nregister: \t%u\n==================================================\n", blocks);
        if (Flush(&hdl, &info, r, "print regs info failed")) {
            // The heading shows the count as stored, but at most ten blocks are listed, all from
            // the first device's part of the table. BboxApRegsParse walks the other devices.
            uint32_t n = blocks < kBlocksPerDevice ? blocks : kBlocksPerDevice;
            for (uint32_t b = 0; b < n; b++) {
                const uint8_t *blk = a + kBlocksAt + kBlockSize * b;
                r = BboxDataPrint(&info, "reg_name\t%.*s\nreg_size\t0x%x\nreg_base\t0x%llx\n", BboxTextLen(blk, 12),
                                  BboxText(blk), static_cast<unsigned>(BboxLe(blk + 12, 4)), 0xffffffffULL);
                if (!Flush(&hdl, &info, r, "print regs item failed")) {
                    break;
                }
            }
        }
        BboxDataFree(&info);
    }
    // Reached even when the summary broke off early, but not when the area failed the checks at
    // the top.
    BboxApRegsParse(a, length, dir);
}

// Checks only pointers and length, not the magics, so a direct caller has to know that the area is
// valid. It limits the device and block counts itself.
void BboxApRegsParse(const uint8_t *a, uint32_t length, const char *dir)
{
    if (a == nullptr || dir == nullptr || length < kBboxApMinLen) {
        return;
    }
    char regs[kBboxPathMax];
    if (BboxMakeDirPath(dir, "regs", regs, sizeof(regs)) != 0) {
        BBOX_ERR("add path[%s] fail", dir);
        return;
    }
    BboxFileHdl hdl{regs, "reset_regs.txt"};
    // Block addresses are in the device's address space. Subtracting this base turns one into an
    // offset into the area.
    uint64_t base = BboxLe(a + kBaseAt, 8);
    uint64_t covered = BboxLe(a + kCoveredAt, 4);
    uint32_t devices = static_cast<uint32_t>(BboxLe(a + 8, 4));
    uint32_t blocks = static_cast<uint32_t>(BboxLe(a + kBlockNumAt, 4));
    blocks = blocks < kBlocksPerDevice ? blocks : kBlocksPerDevice;
    for (uint32_t dev = 0; dev < devices && dev < kDevicesMax; dev++) {
        for (uint32_t b = 0; b < blocks; b++) {
            // The stride is ten entries per device however many are in use: block 2 of device 1 is
            // entry 12, at 488 + 12 * 40 = 968.
            const uint8_t *blk = a + kBlocksAt + kBlockSize * (dev * kBlocksPerDevice + b);
            uint64_t size = BboxLe(blk + 12, 4);
            uint64_t addr = BboxLe(blk + 32, 8);
            // Compared before any addition: the device's addresses may be
            // anything.
            if (addr <= base || addr - base > covered || addr - base >= length || size >= length - (addr - base) ||
                strncmp(BboxText(blk), "pmu", 3) != 0) {
                continue;
            }
            // With base 0x1000, address 0x1900 and length 0x2000 the offset is 0x900, leaving
            // 0x1700 bytes; a size of 0x40 fits. The offset must also be above 0 and no larger
            // than the covered length.
            const uint8_t *data = a + (addr - base);
            BboxDataInfo info{};
            // Two hex digits per byte, plus 64 for the label, the newline and the terminator: 16
            // bytes of registers ask for 96.
            if (BboxDataInit(&info, 2 * size + 64) != 0) {
                BBOX_ERR("BboxDataInit pmu regs buf failed.");
                continue;
            }
            int r = BboxDataPrint(&info, "pmu-%u[%u]: ", dev, static_cast<unsigned>(size));
            if (r != 0) {
                BBOX_ERR("BboxDataPrint pmu regs key failed");
            }
            // The first failed print ends the loop through r, and the newline goes out with the
            // last byte.
            for (uint64_t k = 0; r == 0 && k < size; k++) {
                r = BboxDataPrint(&info, k + 1 == size ? "%02x\n" : "%02x", data[k]);
                if (r != 0) {
                    BBOX_ERR("BboxDataPrint pmu regs value failed");
                }
            }
            // Only a complete dump is written; after a failed print the block leaves nothing in
            // the file.
            if (r == 0) {
                BboxHdlFlush(&hdl, &info);
            }
            BboxDataFree(&info);
        }
    }
}
