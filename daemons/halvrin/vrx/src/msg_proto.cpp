// Framework messages and the exchanges over a communication handle.
#include "vrx/msg_proto.h"

#include "helvast.h"
#include "vrx/comm.h"
#include "vrx/hdc_api.h"
#include "vrx_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define VRX_SRC "vrx_msg_proto"

const VrxComponentRow VrxComponentTable[11] = {
    {6, 14, "file_getd", "TransferFile"},  {7, 4, "log_backhaul", "BackhaulLog"},
    {8, 15, "log_level", "OperateLevel"},  {10, 13, "dump", "DataDump"},
    {11, 16, "trace", "Trace"},            {12, 17, "velnreport", "Velnreport"},
    {13, 18, "hbm_detect", "HbmDetect"},   {14, 19, "sys_get", "SysGet"},
    {15, 20, "sys_report", "SysReport"},   {16, 21, "file_report", "FileReport"},
    {17, 22, "cpu_detect", "CpuDetect"},
};

uint32_t VrxGetComponentMsgType(uint32_t componentType)
{
    for (const VrxComponentRow &row : VrxComponentTable) {
        if (row.compType == componentType) {
            return row.msgType;
        }
    }
    return kVrxNoMsgType;
}

int VrxGetComponentTypeByMsgType(uint32_t msgType)
{
    for (const VrxComponentRow &row : VrxComponentTable) {
        if (row.msgType == msgType) {
            return static_cast<int>(row.compType);
        }
    }
    return kVrxNoComponent;
}

namespace Vrx {

namespace {

struct MsgFree {
    void operator()(MsgProto *m) const { IdeXfree(m); }
};
using MsgPtr = std::unique_ptr<MsgProto, MsgFree>;

std::string ErrText(int err)
{
    char buf[129] = {0};
    mmGetErrorFormatMessage(err, buf, sizeof(buf));
    return buf;
}

int Write(CommHandle &handle, const void *data, uint32_t len, int32_t mode = 0)
{
    return VrxCommOptManager::GetInstance().Write(handle, data, static_cast<int32_t>(len), mode);
}

// One message of a file transfer, framed in place; it may wait for room on
// the channel for a piece's time only.
int WriteFilePacket(CommHandle &handle, char *packet, uint32_t len)
{
    return VrxCommOptManager::GetInstance().WritePacket(handle, packet, static_cast<int32_t>(len), kFilePieceWaitMs);
}

} // namespace

MsgProto *CreateMsgByType(uint16_t kind, const void *data, uint32_t length)
{
    if (kind != kVrxMsgData && kind != kVrxMsgCtrl) {
        return nullptr;
    }
    if (length > UINT32_MAX - kVrxMsgHeadLen) {
        return nullptr;
    }
    VRX_INFO("vrx_msg_proto CreateMsgByType length is %u", length);
    auto *msg = static_cast<MsgProto *>(IdeXmalloc(kVrxMsgHeadLen + length));
    if (msg == nullptr) {
        VRX_ERR("malloc memory failed");
        return nullptr;
    }
    if (data != nullptr && length > 0 && memcpy_s(msg->data, length, data, length) != 0) {
        VRX_ERR("create msg mem copy failed");
        IdeXfree(msg);
        return nullptr;
    }
    msg->magic = kVrxMsgMagic;
    msg->kind = kind;
    msg->totalLen = length;
    msg->sliceLen = length;
    return msg;
}

MsgProto *CreateDataMsg(const void *data, uint32_t length)
{
    return CreateMsgByType(kVrxMsgData, data, length);
}

MsgProto *CreateMsgPacket(uint16_t type, uint16_t devId, const void *data, uint32_t length)
{
    MsgProto *msg = CreateDataMsg(data, length);
    if (msg == nullptr) {
        VRX_ERR("create message failed");
        return nullptr;
    }
    msg->type = type;
    msg->devId = devId;
    return msg;
}

int InitCtrlMsg(MsgProto &msg, uint16_t status)
{
    msg.magic = kVrxMsgMagic;
    msg.kind = kVrxMsgCtrl;
    msg.status = status;
    msg.totalLen = 0;
    msg.sliceLen = 0;
    return 0;
}

int ReadModeOf(const CommHandle &handle)
{
    return handle.timeout > 0 ? handle.timeout : (handle.timeout < 0 ? 1 : 0);
}

int SendResponse(CommHandle &handle, uint16_t type, uint16_t devId, uint16_t status)
{
    MsgProto msg{};
    InitCtrlMsg(msg, status);
    msg.type = type;
    msg.devId = devId;
    int r = Write(handle, &msg, kVrxMsgHeadLen);
    if (r != 0) {
        VRX_ERR("send response failed ret %d, please check peer is alive", r);
        return 10;
    }
    VRX_INFO("device(%d) cmd(%d) response success", devId, type);
    return 0;
}

int RecvResponse(CommHandle &handle, int readMode)
{
    void *buf = nullptr;
    uint32_t len = 0;
    int r = VrxCommOptManager::GetInstance().Read(handle, &buf, &len, readMode);
    if (r != 0 || buf == nullptr) {
        IdeXfree(buf);
        return 10;
    }
    MsgPtr msg(static_cast<MsgProto *>(buf));
    if (len < kVrxMsgHeadLen) {
        return 1;
    }
    if (msg->kind == kVrxMsgCtrl && msg->status == kVrxStatusOk) {
        return 0;
    }
    if (msg->kind == kVrxMsgCtrl && msg->status == kVrxStatusFailed) {
        return 16;
    }
    return 1;
}

int SendMsg(CommHandle &handle, uint16_t type, uint16_t status, const void *data, uint32_t length, int32_t writeMode)
{
    MsgPtr msg(CreateMsgPacket(type, 0, data, length));
    if (!msg) {
        VRX_ERR("create message failed");
        return 8;
    }
    msg->status = status;
    int r = Write(handle, msg.get(), kVrxMsgHeadLen + length, writeMode);
    if (r != 0) {
        VRX_ERR("send message failed, ret: %d, session: %zu, length: %u, please check peer end is alive", r,
                static_cast<size_t>(handle.session), length);
        return 10;
    }
    return 0;
}

int RecvRequest(CommHandle &handle, std::string &out)
{
    void *buf = nullptr;
    uint32_t len = 0;
    int r = VrxCommOptManager::GetInstance().Read(handle, &buf, &len, ReadModeOf(handle));
    if (r == -1) {
        IdeXfree(buf);
        return 10;
    }
    if (buf != nullptr && len > 0) {
        std::shared_ptr<MsgProto> msg(static_cast<MsgProto *>(buf), MsgFree());
        if (len < kVrxMsgHeadLen) {
            VRX_ERR("receive request package(%u) length(%d) exception", 0u, static_cast<int>(len));
            return 1;
        }
        if (msg->status == kVrxStatusFile) {
            VRX_ERR("receive request status(%d) exception", msg->status);
            return 1;
        }
        if (static_cast<uint64_t>(msg->sliceLen) + kVrxMsgHeadLen != len) {
            VRX_ERR("receive request package(%u) length(%d) exception", msg->sliceLen, static_cast<int>(len));
            return 1;
        }
        out.assign(msg->data, msg->sliceLen);
        return 0;
    }
    IdeXfree(buf);
    if (r == 16) {
        return 17;
    }
    return r == 1 ? 1 : 10;
}

namespace {

// The sender's wait for the answer to a transferred file.
int AwaitFileAnswer(CommHandle &handle)
{
    int r = RecvResponse(handle, kFileAnswerWaitMs);
    if (r == 0) {
        return 0;
    }
    if (r == 10) {
        VRX_ERR("no answer to the file within %d ms", kFileAnswerWaitMs);
        return 10;
    }
    VRX_ERR("the peer did not confirm the file, ret %d", r);
    return 1;
}

// The one message that carries every slice of a file: 0, 5 for a bad
// descriptor, 8 when it cannot be made.
int FileMessage(int fd, uint16_t type, uint16_t devId, MsgPtr &msg)
{
    if (fd < 0) {
        VRX_ERR("create message failed");
        return 5;
    }
    msg.reset(CreateMsgPacket(type, devId, nullptr, kVrxSliceMax));
    if (!msg) {
        VRX_ERR("create message failed");
        return 8;
    }
    return 0;
}

} // namespace

// The buffer of a file's slices: one message of kVrxSliceMax bytes with room
// for the channel's packet header before it and its trailer after it, so a
// slice goes from the file into the buffer and from there onto the channel
// without another copy. The message starts 16 bytes in, aligned as an
// allocation is.
constexpr size_t kSliceLead = 16;
static_assert(kSliceLead >= kHdcPacketDataOffset, "room for the packet header");
struct SliceBuffer {
    char *raw = nullptr;
    ~SliceBuffer() { IdeXfree(raw); }
    MsgProto *Msg() const { return reinterpret_cast<MsgProto *>(raw + kSliceLead); }
    char *Packet() const { return raw + kSliceLead - kHdcPacketDataOffset; }
};

namespace {

// A window through which whole slices of a private file (a copy of this
// process alone, which nothing else can change) go onto the channel
// straight from the page cache, without a read into a buffer: a writable
// page, then the slice's pages mapped read-only from the file, then another
// writable page. The message header (and the packet header before it) is
// written at the end of the first page, right before the slice, and the
// packet's trailing bytes at the start of the last, so nothing in this
// process ever touches the file's pages: a file cut short meanwhile makes
// the channel's send fail (the kernel reports the fault to the send) rather
// than this process. Only whole slices that the file still holds when they
// are mapped go this way (slice boundaries are page boundaries); the last,
// shorter one, and everything after a file was seen to shrink, is read as
// before.
class SliceWindow {
public:
    SliceWindow()
    {
        long page = sysconf(_SC_PAGESIZE);
        if (page <= 0 || kVrxSliceMax % static_cast<uint32_t>(page) != 0 ||
            static_cast<size_t>(page) < kHdcPacketDataOffset + kVrxMsgHeadLen ||
            static_cast<size_t>(page) < kHdcPacketHeadLen - kHdcPacketDataOffset) {
            return;
        }
        page_ = static_cast<size_t>(page);
        void *p = mmap(nullptr, Size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
    }
    ~SliceWindow()
    {
        if (base_ != nullptr) {
            munmap(base_, Size());
        }
    }
    SliceWindow(const SliceWindow &) = delete;
    SliceWindow &operator=(const SliceWindow &) = delete;
    // Maps the slice at offset (a multiple of kVrxSliceMax) of fd: its
    // message, whose data are the slice, or null when it cannot be mapped.
    MsgProto *Map(int fd, uint32_t offset)
    {
        if (base_ == nullptr) {
            return nullptr;
        }
        void *p = mmap(base_ + page_, kVrxSliceMax, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd,
                       static_cast<off_t>(offset));
        if (p == MAP_FAILED) {
            // The middle of the window is anonymous again, or gone: either
            // way it is given up.
            munmap(base_, Size());
            base_ = nullptr;
            return nullptr;
        }
        return reinterpret_cast<MsgProto *>(base_ + page_ - kVrxMsgHeadLen);
    }
    // The packet of the mapped message (the channel's header room before it).
    char *Packet() const { return base_ + page_ - kVrxMsgHeadLen - kHdcPacketDataOffset; }

private:
    size_t Size() const { return page_ + kVrxSliceMax + page_; }
    char *base_ = nullptr;
    size_t page_ = 0;
};

} // namespace

int SendFile(CommHandle &handle, uint16_t type, uint16_t devId, int fd, bool privateFile)
{
    MsgPtr head;
    if (int r = FileMessage(fd, type, devId, head)) {
        return r;
    }
    SliceBuffer slices;
    slices.raw = static_cast<char *>(
        IdeXmalloc(kSliceLead + kVrxMsgHeadLen + kVrxSliceMax + (kHdcPacketHeadLen - kHdcPacketDataOffset)));
    if (slices.raw == nullptr) {
        VRX_ERR("create message failed");
        return 8;
    }
    MsgProto *msg = slices.Msg();
    std::memcpy(msg, head.get(), kVrxMsgHeadLen);
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
        VRX_ERR("lseek end failed");
        return 1;
    }
    if (lseek(fd, 0, SEEK_SET) < 0) {
        VRX_ERR("lseek set failed");
        return 1;
    }
    if (static_cast<uint64_t>(end) > UINT32_MAX) {
        VRX_ERR("file of %lld bytes does not fit a transfer", static_cast<long long>(end));
        return 1;
    }
    const uint32_t size = static_cast<uint32_t>(end);
    msg->totalLen = size;
    msg->status = kVrxStatusFile;
    msg->offset = 0;
    if (size == 0) {
        msg->sliceLen = 0;
        int r = Write(handle, msg, kVrxMsgHeadLen, kFilePieceWaitMs);
        if (r != 0) {
            VRX_ERR("send empty file failed ret %d, please check server is alive", r);
            return 10;
        }
        return AwaitFileAnswer(handle);
    }
    uint32_t remaining = size;
    SliceWindow window;
    while (privateFile && remaining >= kVrxSliceMax) {
        // A file that no longer holds the whole slice shrank: the read below
        // finds out where it ends and reports it.
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(msg->offset) + static_cast<off_t>(kVrxSliceMax)) {
            break;
        }
        MsgProto *mapped = window.Map(fd, msg->offset);
        if (mapped == nullptr) {
            break;
        }
        std::memcpy(mapped, msg, kVrxMsgHeadLen);
        mapped->sliceLen = kVrxSliceMax;
        int r = WriteFilePacket(handle, window.Packet(), kVrxMsgHeadLen + kVrxSliceMax);
        if (r != 0) {
            VRX_ERR("hand shake failed ret %d, please check server is alive", r);
            return 10;
        }
        remaining -= kVrxSliceMax;
        msg->offset += kVrxSliceMax;
    }
    if (remaining != size && lseek(fd, static_cast<off_t>(msg->offset), SEEK_SET) < 0) {
        VRX_ERR("lseek set failed");
        return 1;
    }
    while (remaining > 0) {
        uint32_t chunk = remaining < kVrxSliceMax ? remaining : kVrxSliceMax;
        ssize_t n;
        do {
            n = read(fd, msg->data, chunk);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            VRX_ERR("read file failed : info [%s]", ErrText(errno).c_str());
            return 1;
        }
        if (n == 0) {
            // The file shrank under the transfer: the announced size cannot be met.
            VRX_ERR("file ended %u bytes before its announced size %u", remaining, size);
            return 1;
        }
        msg->sliceLen = static_cast<uint32_t>(n);
        int r = WriteFilePacket(handle, slices.Packet(), static_cast<uint32_t>(kVrxMsgHeadLen + n));
        if (r != 0) {
            VRX_ERR("hand shake failed ret %d, please check server is alive", r);
            return 10;
        }
        remaining -= static_cast<uint32_t>(n);
        msg->offset += static_cast<uint32_t>(n);
    }
    return AwaitFileAnswer(handle);
}

namespace {

// A FileCopy slot: kSliceLead bytes (the packet header ends at the
// message), the message header, a whole slice and the packet trailer.
constexpr size_t kCopySlotBytes = kSliceLead + kVrxMsgHeadLen + kVrxSliceMax + (kHdcPacketHeadLen - kHdcPacketDataOffset);

MsgProto *SlotMsg(char *slot)
{
    return reinterpret_cast<MsgProto *>(slot + kSliceLead);
}

} // namespace

FileCopy::~FileCopy()
{
    for (char *slot : slots_) {
        std::free(slot);
    }
}

int FileCopy::Load(int fd, uint64_t limit)
{
    size_ = 0;
    uint64_t total = 0;
    for (size_t i = 0;; ++i) {
        if (i == slots_.size()) {
            // Not cleared: every byte that is sent is written before it
            // is (the headers before each send, the slice by the read).
            char *slot = static_cast<char *>(std::malloc(kCopySlotBytes));
            if (slot == nullptr) {
                VRX_ERR("create message failed");
                return 1;
            }
            slots_.push_back(slot);
        }
        char *data = SlotMsg(slots_[i])->data;
        uint32_t filled = 0;
        // Each slot is filled whole before the next: the slices of the
        // transfer are the slots.
        while (filled < kVrxSliceMax) {
            ssize_t n = read(fd, data + filled, kVrxSliceMax - filled);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                VRX_ERR("read file failed : info [%s]", ErrText(errno).c_str());
                return 1;
            }
            if (n == 0) {
                break;
            }
            filled += static_cast<uint32_t>(n);
            total += static_cast<uint64_t>(n);
            if (total > limit || total > UINT32_MAX) {
                return 2;
            }
        }
        if (filled < kVrxSliceMax) {
            size_ = static_cast<uint32_t>(total);
            return 0;
        }
    }
}

int SendFileCopy(CommHandle &handle, uint16_t type, uint16_t devId, FileCopy &copy)
{
    const uint32_t size = copy.Size();
    MsgProto head{};
    head.magic = kVrxMsgMagic;
    head.kind = kVrxMsgData;
    head.type = type;
    head.devId = devId;
    head.status = kVrxStatusFile;
    head.totalLen = size;
    if (size == 0) {
        int r = Write(handle, &head, kVrxMsgHeadLen, kFilePieceWaitMs);
        if (r != 0) {
            VRX_ERR("send empty file failed ret %d, please check server is alive", r);
            return 10;
        }
        return AwaitFileAnswer(handle);
    }
    for (uint32_t offset = 0, i = 0; offset < size; offset += kVrxSliceMax, ++i) {
        uint32_t n = size - offset < kVrxSliceMax ? size - offset : kVrxSliceMax;
        char *slot = copy.Slot(i);
        head.offset = offset;
        head.sliceLen = n;
        std::memcpy(SlotMsg(slot), &head, kVrxMsgHeadLen);
        int r = WriteFilePacket(handle, slot + kSliceLead - kHdcPacketDataOffset, kVrxMsgHeadLen + n);
        if (r != 0) {
            VRX_ERR("hand shake failed ret %d, please check server is alive", r);
            return 10;
        }
    }
    return AwaitFileAnswer(handle);
}

int SendDevFile(CommHandle &handle, uint16_t type, uint16_t devId, int fd)
{
    MsgPtr msg;
    if (int r = FileMessage(fd, type, devId, msg)) {
        return r;
    }
    if (lseek(fd, 0, SEEK_SET) < 0) {
        VRX_ERR("lseek set failed");
        return 1;
    }
    ssize_t n;
    do {
        n = read(fd, msg->data, kVrxSliceMax);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EIO) {
            VRX_WARN("An EIO error occurred when reading files from the event_sched directory");
            n = 0;
        } else {
            VRX_ERR("Failed to read file in the event_sched directory: info [%s]", ErrText(errno).c_str());
            return 1;
        }
    }
    if (n > 4096) {
        VRX_WARN("read file success, but the size has exceeded the maximum size of the dev file.");
    }
    msg->totalLen = static_cast<uint32_t>(n);
    msg->sliceLen = static_cast<uint32_t>(n);
    msg->status = kVrxStatusFile;
    msg->offset = 0;
    int r = Write(handle, msg.get(), kVrxMsgHeadLen + static_cast<uint32_t>(n), kFilePieceWaitMs);
    if (r != 0) {
        VRX_ERR("hand shake failed ret %d, please check server is alive", r);
        return 10;
    }
    return AwaitFileAnswer(handle);
}

int ApplyFileSlice(const MsgProto *msg, uint32_t received, int fd, uint64_t &written, int *result)
{
    if (received < kVrxMsgHeadLen) {
        VRX_ERR("received file message of %u bytes", received);
        *result = 1;
        return -1;
    }
    if (msg->kind == kVrxMsgCtrl) {
        // The sender gave up (its file could not be read or sent any further).
        VRX_WARN("receive ctrl msg from device, stop receiving this file");
        *result = 1;
        return -1;
    }
    if (static_cast<uint64_t>(msg->sliceLen) + kVrxMsgHeadLen != received || msg->sliceLen > kVrxSliceMax) {
        VRX_ERR("receive file slice(%u) length(%u) exception", msg->sliceLen, received);
        *result = 1;
        return -1;
    }
    if (msg->offset != written) {
        VRX_ERR("file slice at offset %u, %llu bytes written so far", msg->offset,
                static_cast<unsigned long long>(written));
        *result = 1;
        return -1;
    }
    if (static_cast<uint64_t>(msg->offset) + msg->sliceLen > msg->totalLen) {
        VRX_ERR("file slice beyond the announced size %u", msg->totalLen);
        *result = 1;
        return -1;
    }
    if (msg->sliceLen > 0) {
        const char *p = msg->data;
        uint32_t left = msg->sliceLen;
        while (left > 0) {
            ssize_t n = write(fd, p, left);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                VRX_ERR("write file failed : info [%s]", ErrText(errno).c_str());
                *result = 1;
                return -1;
            }
            p += n;
            left -= static_cast<uint32_t>(n);
        }
        written += msg->sliceLen;
    }
    return written == msg->totalLen ? 1 : 0;
}

int RecvFile(CommHandle &handle, int fd)
{
    if (fd < 0) {
        VRX_ERR("create message failed");
        return 5;
    }
    uint64_t written = 0;
    for (;;) {
        void *buf = nullptr;
        uint32_t len = 0;
        int r = VrxCommOptManager::GetInstance().Read(handle, &buf, &len, 1);
        if (r != 0 || buf == nullptr) {
            IdeXfree(buf);
            VRX_ERR("hand shake failed ret %d, read failed or timeout", r);
            return 10;
        }
        MsgPtr msg(static_cast<MsgProto *>(buf));
        int result = 0;
        int state = ApplyFileSlice(msg.get(), len, fd, written, &result);
        if (state < 0) {
            return result;
        }
        if (state == 1) {
            if (SendResponse(handle, msg->type, msg->devId, kVrxStatusOk) != 0) {
                VRX_WARN("send response exception");
                return 10;
            }
            return 0;
        }
    }
}

} // namespace Vrx
