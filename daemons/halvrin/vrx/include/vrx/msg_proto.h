// The framework's message: a 24-byte header and its payload, the
// communication handle, the component table and the exchanges built on
// them (data messages, requests, control answers, file transfers).
#ifndef VRX_MSG_PROTO_H
#define VRX_MSG_PROTO_H

#include <cstdint>
#include <functional>
#include <vector>
#include <string>

constexpr uint32_t kVrxMsgMagic = 0x10C396;
constexpr uint16_t kVrxMsgData = 0;
constexpr uint16_t kVrxMsgCtrl = 1;
constexpr uint16_t kVrxStatusFile = 3;
constexpr uint16_t kVrxStatusOk = 6;
constexpr uint16_t kVrxStatusFailed = 11;
constexpr uint16_t kVrxStatusLongLink = 12;
constexpr uint32_t kVrxSliceMax = 512000;
constexpr int kVrxNoComponent = 18;
constexpr uint32_t kVrxNoMsgType = 24;
constexpr uint32_t kVrxOptHdc = 0;
constexpr uint64_t kVrxInvalidSession = ~uint64_t{0};

namespace Vrx {

struct MsgProto {
    uint32_t magic;
    uint16_t type;
    uint16_t devId;
    uint32_t totalLen;
    uint32_t sliceLen;
    uint32_t offset;
    uint16_t kind;
    uint16_t status;
    char data[];
};
static_assert(sizeof(MsgProto) == 24, "the message header is 24 bytes");

} // namespace Vrx

constexpr uint32_t kVrxMsgHeadLen = sizeof(Vrx::MsgProto);

struct CommHandle {
    uint32_t type;       // option type, 0 = HDC
    uint64_t session;    // 0 none, all ones invalid
    int32_t compType;    // component the handle talks to, 18 none
    int32_t timeout;     // receive read-mode selector
    uint64_t client;     // client of a long link, 0 none
};

struct VrxComponentRow {
    uint32_t compType;
    uint32_t msgType;
    const char *name;
    const char *className;
};
extern const VrxComponentRow VrxComponentTable[11];

// The message type of a component type; 24 when no row names it.
uint32_t VrxGetComponentMsgType(uint32_t componentType);
// The component type of a message type; 18 when no row names it.
int VrxGetComponentTypeByMsgType(uint32_t msgType);

namespace Vrx {

MsgProto *CreateMsgByType(uint16_t kind, const void *data, uint32_t length);
MsgProto *CreateDataMsg(const void *data, uint32_t length);
MsgProto *CreateMsgPacket(uint16_t type, uint16_t devId, const void *data, uint32_t length);
int InitCtrlMsg(MsgProto &msg, uint16_t status);

// Read mode of a handle's receive time-out: t > 0 gives t, t < 0 gives 1, 0 gives 0.
int ReadModeOf(const CommHandle &handle);

int SendResponse(CommHandle &handle, uint16_t type, uint16_t devId, uint16_t status);
// Waits for one answer with the given read mode: 0 a control answer with
// status 6, 16 one with status 11, 1 anything else, 10 none.
int RecvResponse(CommHandle &handle, int readMode = 0);
// writeMode: the option's write mode (0 waits for room without limit).
int SendMsg(CommHandle &handle, uint16_t type, uint16_t status, const void *data, uint32_t length,
            int32_t writeMode = 0);
int RecvRequest(CommHandle &handle, std::string &out);
// The file's slices go onto the channel from its pages, as sendfile sends
// a file: the peer gets what the file holds when it reads them. A file that
// ends before its size at the start fails with 1 before that slice's
// message goes out.
int SendFile(CommHandle &handle, uint16_t type, uint16_t devId, int fd);

// A private copy of a file's content in memory (a memory file of this
// process, mapped, into which the file is read), sent from its pages as
// SendFile sends a file. One copy serves file after file of one peer,
// keeping its pages; after a send that failed it starts on new ones, as the
// channel may still hold the old ones for the peer.
class FileCopy {
public:
    FileCopy() = default;
    FileCopy(const FileCopy &) = delete;
    FileCopy &operator=(const FileCopy &) = delete;
    ~FileCopy();
    // Reads what `fd` holds from its current offset to its end: 0; 1 when
    // reading failed; 2 when it holds more than `limit` bytes (the copy is
    // then empty and the offset of `fd` undefined).
    int Load(int fd, uint64_t limit);
    uint32_t Size() const { return size_; }
    void Clear() { size_ = 0; }

private:
    friend int SendFileCopy(CommHandle &handle, uint16_t type, uint16_t devId, FileCopy &copy,
                            const std::function<void()> &meanwhile);
    void Drop();
    bool Reserve(size_t bytes);
    int fd_ = -1;
    char *map_ = nullptr;
    size_t capacity_ = 0;
    uint32_t size_ = 0;
};

// SendFile of a FileCopy: the same messages, then the same wait for the
// peer's answer. `meanwhile`, when given, runs once every message has gone
// out, before the wait (the peer may still be reading: it must leave this
// copy alone).
int SendFileCopy(CommHandle &handle, uint16_t type, uint16_t devId, FileCopy &copy,
                 const std::function<void()> &meanwhile = nullptr);
int SendDevFile(CommHandle &handle, uint16_t type, uint16_t devId, int fd);
int RecvFile(CommHandle &handle, int fd);

// How long each piece of a file transfer may take, in milliseconds: every
// message of it to find room on the channel, and the peer's answer to
// arrive after the last one (about the time of the polling read). A peer
// that stays silent longer fails the transfer with 10, and the session
// can carry nothing more.
constexpr int kFilePieceWaitMs = 10000;
constexpr int kFileAnswerWaitMs = kFilePieceWaitMs;

// One received slice applied to a file being received (RecvFile's step):
// 0 more slices expected, 1 the file is complete, -1 the transfer failed
// (*result holds RecvFile's code). written counts the bytes written so far.
int ApplyFileSlice(const MsgProto *msg, uint32_t received, int fd, uint64_t &written, int *result);

} // namespace Vrx

#endif
