// Framework messages and the exchanges over a communication handle.
#include "vrx/msg_proto.h"

#include "helvast.h"
#include "vrx/comm.h"
#include "vrx/hdc_api.h"
#include "vrx_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sys/mman.h>
#include <algorithm>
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

namespace {

// The header room of a slice's packet: the channel's packet header right
// before the message header, which lies at an aligned address.
constexpr size_t kSliceLead = 16;
static_assert(kSliceLead >= kHdcPacketDataOffset, "room for the packet header");
struct SliceHead {
    alignas(16) char raw[kSliceLead + kVrxMsgHeadLen];
    MsgProto *Msg() { return reinterpret_cast<MsgProto *>(raw + kSliceLead); }
    char *Packet() { return raw + kSliceLead - kHdcPacketDataOffset; }
};

// The size bytes of fd from its start, as slices of kVrxSliceMax bytes
// headed by `head`: each goes onto the channel from the file's pages. 0; 1
// when the file ended before (nothing of that slice went out); 10 when the
// channel failed.
int SendSlices(CommHandle &handle, const MsgProto &head, int fd, uint32_t size)
{
    SliceHead h;
    std::memcpy(h.Msg(), &head, kVrxMsgHeadLen);
    for (uint32_t offset = 0; offset < size; offset += kVrxSliceMax) {
        uint32_t n = size - offset < kVrxSliceMax ? size - offset : kVrxSliceMax;
        h.Msg()->offset = offset;
        h.Msg()->sliceLen = n;
        int r = VrxCommOptManager::GetInstance().WriteFilePacket(handle, h.Packet(), kVrxMsgHeadLen, fd, offset,
                                                                 static_cast<int32_t>(n), kFilePieceWaitMs);
        if (r == kVrxWriteFileShort) {
            // The file shrank under the transfer: the announced size cannot be met.
            VRX_ERR("file ended within the slice at %u, before its announced size %u", offset, size);
            return 1;
        }
        if (r != 0) {
            VRX_ERR("hand shake failed ret %d, please check server is alive", r);
            return 10;
        }
    }
    return 0;
}

// A file message's header for a file of `size` bytes.
MsgProto FileHead(uint16_t type, uint16_t devId, uint32_t size)
{
    MsgProto head{};
    head.magic = kVrxMsgMagic;
    head.kind = kVrxMsgData;
    head.type = type;
    head.devId = devId;
    head.status = kVrxStatusFile;
    head.totalLen = size;
    return head;
}

// The file's messages (an empty file is one empty message), then the wait
// for the peer's answer.
int SendFileMessages(CommHandle &handle, uint16_t type, uint16_t devId, int fd, uint32_t size,
                     const std::function<void()> &meanwhile = nullptr)
{
    MsgProto head = FileHead(type, devId, size);
    if (size == 0) {
        int r = Write(handle, &head, kVrxMsgHeadLen, kFilePieceWaitMs);
        if (r != 0) {
            VRX_ERR("send empty file failed ret %d, please check server is alive", r);
            return 10;
        }
    } else if (int r = SendSlices(handle, head, fd, size)) {
        return r;
    }
    if (meanwhile) {
        meanwhile();
    }
    return AwaitFileAnswer(handle);
}

} // namespace

int SendFile(CommHandle &handle, uint16_t type, uint16_t devId, int fd)
{
    if (fd < 0) {
        VRX_ERR("create message failed");
        return 5;
    }
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
        VRX_ERR("lseek end failed");
        return 1;
    }
    if (static_cast<uint64_t>(end) > UINT32_MAX) {
        VRX_ERR("file of %lld bytes does not fit a transfer", static_cast<long long>(end));
        return 1;
    }
    return SendFileMessages(handle, type, devId, fd, static_cast<uint32_t>(end));
}

FileCopy::~FileCopy()
{
    Drop();
}

void FileCopy::Drop()
{
    if (map_ != nullptr) {
        munmap(map_, capacity_);
        map_ = nullptr;
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    capacity_ = 0;
    size_ = 0;
}

// A memory file of `bytes` (its pages come as they are first written) and
// a mapping of it, kept for the files that follow.
bool FileCopy::Reserve(size_t bytes)
{
    if (fd_ >= 0 && capacity_ >= bytes) {
        return true;
    }
    Drop();
    fd_ = memfd_create("vrx-file-copy", MFD_CLOEXEC);
    if (fd_ < 0) {
        VRX_ERR("no memory file for the copy: info [%s]", ErrText(errno).c_str());
        return false;
    }
    void *p = MAP_FAILED;
    if (ftruncate(fd_, static_cast<off_t>(bytes)) == 0) {
        p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    }
    if (p == MAP_FAILED) {
        VRX_ERR("no memory for the copy: info [%s]", ErrText(errno).c_str());
        Drop();
        return false;
    }
    map_ = static_cast<char *>(p);
    capacity_ = bytes;
    return true;
}

int FileCopy::Load(int fd, uint64_t limit)
{
    size_ = 0;
    // Up to one byte beyond the limit is read, to tell a file of the limit
    // from a larger one; the file is read straight into the copy's pages.
    const uint64_t want = std::min<uint64_t>(limit, UINT32_MAX) + 1;
    if (want > SIZE_MAX / 2 || !Reserve(static_cast<size_t>(want))) {
        return 1;
    }
    uint64_t total = 0;
    while (total < want) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(want - total, 1u << 20));
        ssize_t n = read(fd, map_ + total, chunk);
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
        total += static_cast<uint64_t>(n);
    }
    if (total > limit || total > UINT32_MAX) {
        return 2;
    }
    size_ = static_cast<uint32_t>(total);
    return 0;
}

int SendFileCopy(CommHandle &handle, uint16_t type, uint16_t devId, FileCopy &copy,
                 const std::function<void()> &meanwhile)
{
    int r = SendFileMessages(handle, type, devId, copy.fd_, copy.Size(), meanwhile);
    if (r != 0) {
        // Slices the peer has not read may still refer to the copy's pages:
        // the next file goes to a copy of its own.
        copy.Drop();
    }
    return r;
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
