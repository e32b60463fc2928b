// The framework's plain functions over communication handles.
#include "vrx/vrx_api.h"

#include "helvast.h"
#include "pendiq/mm.h"
#include "vrx/comm.h"
#include "vrx/file_utils.h"
#include "vrx/hdc_api.h"
#include "vrx_log.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

// Offers sending, receiving and connecting over communication handles as plain functions that
// report by return code. Senders first make sure that the channel option of the handle's type is
// registered, because messages go out through the option registry. File transfers share one
// sequence, the name, the content and, on failure, a control message, and differ only in where the
// content comes from. A short link opens, uses and closes its session within one call, while a
// long link returns a heap handle that owns its session and client until VrxDestroyCommHandle.
#define VRX_SRC "vrxcore_api"

// The text has 44 characters; the 45th byte is its terminating NUL.
const char kVrxEndMarker[45] = "###[HDC_MSG]hdc_end_msg_used_by_framework###";
const char kVrxReplyOverloadText[] = "server connect terminated, reached max number of parallels";

// Fills a block of kVrxReplyLen bytes that the caller provides: magic at byte 0, the number 1 at
// 4, the code at 8 and the text from byte 128, the rest zero. A null text is allowed; one of 129
// characters is refused, not cut. The numbers are copied in the machine's own byte order.
bool VrxMakeServerReply(char *out, uint32_t code, const char *text)
{
    size_t len = text != nullptr ? std::strlen(text) : 0;
    if (out == nullptr || len > 128) {
        return false;
    }
    std::memset(out, 0, kVrxReplyLen);
    uint32_t magic = kVrxReplyMagic, one = 1;
    std::memcpy(out, &magic, 4);
    std::memcpy(out + 4, &one, 4);
    std::memcpy(out + 8, &code, 4);
    if (len > 0) {
        std::memcpy(out + 128, text, len);
    }
    return true;
}

namespace {

HDC_SESSION AsSession(uint64_t s)
{
    return reinterpret_cast<HDC_SESSION>(static_cast<intptr_t>(s));
}

// Makes sure an option of the type is registered; the registry keeps the
// first one, a later one is dropped here.
int RegisterOption(uint32_t type)
{
    std::unique_ptr<Vrx::VrxCommOpt> opt = Vrx::CreateCommOpt(static_cast<int>(type));
    if (!opt) {
        VRX_ERR("create hdc commopt exception");
        return -1;
    }
    // Register answers true for a type that is already there too, so this can run before each
    // send.
    if (!Vrx::VrxCommOptManager::GetInstance().Register(opt)) {
        VRX_ERR("register hdc failed");
        return -1;
    }
    return 0;
}

} // namespace

int VrxGetAttrByCommHandle(const CommHandle *handle, int attr, int *value)
{
    if (handle == nullptr || value == nullptr) {
        VRX_ERR("get attribute failed, invalid input");
        return -1;
    }
    return HdcGetSessionAttr(AsSession(handle->session), attr, value);
}

int VrxCheckCommHandle(const CommHandle *handle)
{
    if (handle == nullptr || handle->session == 0) {
        VRX_ERR("the handle is invalid");
        return -1;
    }
    return 0;
}

// Releases the session, then the client it was connected through, then the handle's own memory.
// The handle must therefore come from IdeXmalloc, as in VrxDevCommLongLink. Handles accepted on a
// server have client 0 and skip that step; a refused handle is left untouched.
void VrxDestroyCommHandle(CommHandle *handle)
{
    if (handle == nullptr || handle->session == 0 || handle->session == kVrxInvalidSession) {
        VRX_ERR("Can not destroy invalid handle.");
        return;
    }
    HdcSessionDestroy(AsSession(handle->session));
    if (handle->client != 0) {
        HdcClientDestroy(reinterpret_cast<HDC_CLIENT>(static_cast<intptr_t>(handle->client)));
    }
    IdeXfree(handle);
}

// On entry len holds the capacity of the caller's buffer, on return the bytes received. It is set
// to 0 on each failure, so that the capacity is not mistaken for data. An empty message gives 2;
// other failures of RecvRequest are passed on as they are.
int VrxRecvMsg(CommHandle *handle, char **buf, uint32_t *len, uint32_t timeout)
{
    if (len == nullptr) {
        VRX_ERR("receive message failed, invalid length");
        return -1;
    }
    if (handle == nullptr || buf == nullptr || *buf == nullptr) {
        *len = 0;
        VRX_ERR("receive message failed, invalid input.");
        return -1;
    }
    // RecvRequest takes its timeout from the handle, and the value stays there after this call.
    handle->timeout = static_cast<int32_t>(timeout);
    std::string payload;
    int r = Vrx::RecvRequest(*handle, payload);
    if (r != 0) {
        *len = 0;
        return r;
    }
    if (payload.empty()) {
        *len = 0;
        return 2;
    }
    // The capacity is checked here: 20 bytes for a buffer of 16 give -1, and that message is
    // already taken from the session.
    int c = memcpy_s(*buf, *len, payload.data(), payload.size());
    if (c != 0) {
        VRX_ERR("memcpy_s failed, result=%d.", c);
        *len = 0;
        return -1;
    }
    *len = static_cast<uint32_t>(payload.size());
    return 0;
}

int VrxSendMsgByType(CommHandle *handle, uint32_t type, const char *data, uint32_t len)
{
    if (handle == nullptr || data == nullptr) {
        return -1;
    }
    if (RegisterOption(handle->type) != 0) {
        return -1;
    }
    return Vrx::SendMsg(*handle, static_cast<uint16_t>(type), kVrxStatusOk, data, len) == 0 ? 0 : -1;
}

int VrxSendMsg(CommHandle *handle, const char *data, uint32_t len)
{
    if (handle == nullptr || data == nullptr) {
        return -1;
    }
    // The component type is translated to its message type, 16 to 21 for example; a type without a
    // row is sent under kVrxNoMsgType.
    return VrxSendMsgByType(handle, VrxGetComponentMsgType(static_cast<uint32_t>(handle->compType)), data, len);
}

namespace {

// The name message, then the file's messages sent by `send`; a file that
// could not be read or sent whole is ended with the failure message. Every
// message may wait for room a piece's time only, so a host that stops
// reading holds the sender no longer than one that stops answering.
template <typename Send>
int SendNamedFile(CommHandle *handle, uint32_t type, const char *remoteName, Send send)
{
    // The terminating NUL is sent along: "remote.txt" goes out as 11 bytes.
    uint32_t nameLen = static_cast<uint32_t>(std::strlen(remoteName)) + 1;
    int named = Vrx::SendMsg(*handle, static_cast<uint16_t>(type), kVrxStatusOk, remoteName, nameLen,
                             Vrx::kFilePieceWaitMs);
    if (named != 0) {
        VRX_ERR("send file path failed, file path name is %s", remoteName);
        return named == 10 ? kVrxSendPeerSilent : -1;
    }
    int r = send();
    if (r != 0) {
        VRX_ERR("read or send file failed, start to send ctrl msg to notice host, ret=%d", r);
        Vrx::MsgProto ctrl{};
        Vrx::InitCtrlMsg(ctrl, kVrxStatusFailed);
        // The notice is a bare header; it carries the transfer's type so that the host can tell
        // what has failed. The result of the write is ignored because the transfer already counts
        // as failed.
        ctrl.type = static_cast<uint16_t>(type);
        Vrx::VrxCommOptManager::GetInstance().Write(*handle, &ctrl, kVrxMsgHeadLen, Vrx::kFilePieceWaitMs);
        return r == 10 ? kVrxSendPeerSilent : -1;
    }
    return 0;
}

} // namespace

int VrxSendFile(CommHandle *handle, uint32_t type, const char *localPath, const char *remoteName, int mode)
{
    if (handle == nullptr || localPath == nullptr || remoteName == nullptr) {
        return -1;
    }
    // Gives a missing file its own log line; the open below still decides on what is at the path
    // by then.
    if (!Vrx::FileUtils::IsFileExist(localPath)) {
        VRX_ERR("File %s not exist.", localPath);
        return -1;
    }
    // The file is sent only as what it is: a link is not followed, and
    // anything but a regular file (a FIFO does not hold the open either) is
    // refused before the host hears of it.
    int fd = mmOpen2(localPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, S_IRUSR);
    // A link ends here, because O_NOFOLLOW makes the open fail. A FIFO or a directory does open
    // for reading and is turned away by the fstat in SendFileFd.
    if (fd < 0) {
        char text[129] = {0};
        mmGetErrorFormatMessage(mmGetErrorCode(), text, sizeof(text));
        VRX_ERR("open send file failed, info : %s, open file is %s", text, localPath);
        return -1;
    }
    int r = VrxSendFileFd(handle, type, fd, remoteName, mode);
    mmClose(fd);
    return r;
}

namespace {

int SendFileFd(CommHandle *handle, uint32_t type, int fd, const char *remoteName, int mode)
{
    if (handle == nullptr || fd < 0 || remoteName == nullptr) {
        return -1;
    }
    if (RegisterOption(handle->type) != 0) {
        return -1;
    }
    struct stat st;
    // The open descriptor is examined, not a path, so what is checked is what is sent. The caller
    // keeps the descriptor and closes it.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        VRX_ERR("send file %s is not a regular file", remoteName);
        return -1;
    }
    return SendNamedFile(handle, type, remoteName, [&]() {
        return mode == 0 ? Vrx::SendDevFile(*handle, static_cast<uint16_t>(type), 0, fd)
                         : Vrx::SendFile(*handle, static_cast<uint16_t>(type), 0, fd);
    });
}

} // namespace

int VrxSendFileFd(CommHandle *handle, uint32_t type, int fd, const char *remoteName, int mode)
{
    return SendFileFd(handle, type, fd, remoteName, mode);
}

int VrxSendPrivateFile(CommHandle *handle, uint32_t type, int fd, const char *remoteName)
{
    return SendFileFd(handle, type, fd, remoteName, 1);
}

int VrxSendFileCopy(CommHandle *handle, uint32_t type, Vrx::FileCopy &copy, const char *remoteName,
                    const std::function<void()> &meanwhile)
{
    if (handle == nullptr || remoteName == nullptr) {
        return -1;
    }
    if (RegisterOption(handle->type) != 0) {
        return -1;
    }
    // The content comes from memory, so there is no descriptor to check; the name and the failure
    // notice are handled as for a file.
    return SendNamedFile(handle, type, remoteName,
                         [&]() { return Vrx::SendFileCopy(*handle, static_cast<uint16_t>(type), 0, copy, meanwhile); });
}

namespace {

// The client side of one short link: connect, send the request and, with a
// result buffer, collect results until the end marker, all within one
// deadline for the whole exchange.
int ShortLinkExchange(uint32_t serviceType, const VrxTlvRequest *req, char *result, uint32_t capacity,
                      int timeout)
{
    if (RegisterOption(kVrxOptHdc) != 0) {
        return -1;
    }
    HDC_CLIENT client = HdcClientInit(static_cast<int>(serviceType));
    if (client == nullptr) {
        VRX_WARN("Hdc client create exception");
        return -1;
    }
    HDC_SESSION session = nullptr;
    if (HdcSessionConnect(0, static_cast<int>(req->devId), client, &session) != 0) {
        VRX_WARN("Connect to device exception, please make sure device id is valid, device id = %d.",
                 static_cast<int>(req->devId));
        HdcClientDestroy(client);
        return -1;
    }
    // A handle on the stack with client 0: session and client are released at the end of this
    // function, not through VrxDestroyCommHandle.
    CommHandle h{kVrxOptHdc, reinterpret_cast<uint64_t>(session), kVrxNoComponent, -1, 0};
    int r = Vrx::SendMsg(h, static_cast<uint16_t>(req->type), kVrxStatusOk, req->value,
                         static_cast<uint32_t>(req->len));
    if (r != 0) {
        VRX_ERR("Write level info to device failed by hdc, result=%d.", r);
    }
    if (r == 0 && result != nullptr) {
        // Zero or a negative number selects the default time. The deadline is fixed once, so a
        // stream of small or empty messages cannot extend the exchange.
        const int total = timeout > 0 ? timeout : kVrxShortLinkDefaultMs;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(total);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) {
                VRX_ERR("no end of the result within %d ms", total);
                r = 10;
                break;
            }
            // Timed reads only (read mode 1 would poll on its own clock).
            h.timeout = static_cast<int32_t>(left < 2 ? 2 : left);
            std::string payload;
            r = Vrx::RecvRequest(h, payload);
            if (r != 0) {
                break;
            }
            // An empty message is neither a result nor the end; after a short pause the loop reads
            // on until the marker or the deadline.
            if (payload.empty()) {
                mmSleep(1);
                continue;
            }
            // Only the leading bytes are compared, so a marker sent with its NUL ends the loop as
            // well.
            if (payload.size() >= kVrxEndMarkerLen && payload.compare(0, kVrxEndMarkerLen, kVrxEndMarker) == 0) {
                r = 0;
                break;
            }
            // Each result is laid over the start of the buffer, not appended: "abcdef" followed by
            // "XY" leaves "XYcdef".
            int c = memcpy_s(result, capacity, payload.data(), payload.size());
            if (c != 0) {
                VRX_ERR("memcpy_s failed, result = %d.", c);
                r = -1;
                break;
            }
        }
    }
    HdcSessionDestroy(session);
    HdcClientDestroy(client);
    return r;
}

} // namespace

int VrxDevCommShortLink(uint32_t serviceType, const VrxTlvRequest *req, char *result, uint32_t capacity,
                        uint32_t timeout)
{
    if (req == nullptr) {
        VRX_ERR("invalid input, tlv struct is null");
        return -1;
    }
    if (req->len < 0) {
        VRX_ERR("invalid input, length of tlv struct is %d", req->len);
        return -1;
    }
    size_t size = static_cast<size_t>(req->len) + sizeof(VrxTlvRequest);
    auto *copy = static_cast<VrxTlvRequest *>(IdeXmalloc(size));
    if (copy == nullptr) {
        VRX_ERR("malloc ide tlv failed, size=%zu", size);
        return -1;
    }
    int r = 0;
    // The request names a component type, but the wire needs a message type. The translation goes
    // into a copy, so the caller's request stays unchanged.
    uint32_t msgType = VrxGetComponentMsgType(req->type);
    if (msgType == kVrxNoMsgType) {
        VRX_ERR("invalid input, component type of tlv struct is %d", static_cast<int>(req->type));
        r = -1;
    } else {
        copy->type = msgType;
        copy->devId = req->devId;
        copy->len = req->len;
        // An empty value skips the copy, since memcpy_s reports a destination size of 0 as an
        // error.
        int c = req->len > 0 ? memcpy_s(copy->value, static_cast<size_t>(req->len), req->value,
                                         static_cast<size_t>(req->len))
                             : 0;
        if (c != 0) {
            VRX_ERR("memcpy_s from cmptype to req failed, result=%d", c);
            r = -1;
        }
    }
    if (r == 0) {
        if (result == nullptr) {
            VRX_INFO("VrxDevCommShortLink, no results needed, cmpt=%d, cmd=%d, devId=%d", static_cast<int>(req->type),
                     static_cast<int>(msgType), static_cast<int>(req->devId));
            r = ShortLinkExchange(serviceType, copy, nullptr, 0, -1);
        } else {
            VRX_INFO("VrxDevCommShortLink, result wait timeout:%u, cmpt=%d, cmd=%d, devId=%d", timeout,
                     static_cast<int>(req->type), static_cast<int>(msgType), static_cast<int>(req->devId));
            // Cleared first, so that a first byte still 0 after the exchange shows that no result
            // was stored.
            std::memset(result, 0, capacity);
            r = ShortLinkExchange(serviceType, copy, result, capacity, static_cast<int>(timeout));
        }
    }
    IdeXfree(copy);
    // The failure text is written only when the buffer starts with 0; a result that arrived before
    // the failure is kept.
    if (r != 0 && result != nullptr && capacity > 0 && result[0] == '\0') {
        int c = strncpy_s(result, capacity, "get result data from server failed", capacity - 1);
        if (c != 0) {
            VRX_ERR("strncpy_s null result data failed, result: %d.", c);
        }
    }
    return r;
}

// Returns a handle that owns both session and client, to be released with VrxDestroyCommHandle.
// Null means failure, with what was opened up to then released again.
CommHandle *VrxDevCommLongLink(uint32_t serviceType, uint32_t devId, uint32_t compType)
{
    if (RegisterOption(kVrxOptHdc) != 0) {
        return nullptr;
    }
    HDC_CLIENT client = HdcClientInit(static_cast<int>(serviceType));
    if (client == nullptr) {
        VRX_ERR("Hdc client create exception");
        return nullptr;
    }
    HDC_SESSION session = nullptr;
    if (HdcSessionConnect(0, static_cast<int>(devId), client, &session) != 0) {
        VRX_WARN("Connect to device exception, please make sure device id is valid, device id = %d.",
                 static_cast<int>(devId));
        HdcClientDestroy(client);
        return nullptr;
    }
    auto *h = static_cast<CommHandle *>(IdeXmalloc(sizeof(CommHandle)));
    if (h == nullptr) {
        VRX_ERR("Malloc handle failed.");
        HdcSessionClose(session);
        HdcClientDestroy(client);
        return nullptr;
    }
    *h = CommHandle{kVrxOptHdc, reinterpret_cast<uint64_t>(session), static_cast<int32_t>(compType), 0,
                    reinterpret_cast<uint64_t>(client)};
    static const char kOpen[] = "LONG_LINK_DEFAULT";
    // The opening message has its own status, which marks the session as a long link; its 17
    // characters go without the NUL.
    int r = Vrx::SendMsg(*h, static_cast<uint16_t>(VrxGetComponentMsgType(compType)), kVrxStatusLongLink, kOpen,
                         sizeof(kOpen) - 1);
    if (r != 0) {
        VRX_ERR("Write default info to device failed by hdc, result=%d.", r);
        HdcSessionClose(session);
        HdcClientDestroy(client);
        IdeXfree(h);
        return nullptr;
    }
    return h;
}
