// The framework's plain functions: handles, requests and messages, file
// sends, short and long links of host tools, and service registration.
#ifndef VRX_API_H
#define VRX_API_H

#include "vrx/msg_proto.h"
#include "vrx/server.h"

#include <cstdint>
#include <memory>

// Request of a short link: component type, device id, value length, value.
struct VrxTlvRequest {
    uint32_t type;
    uint32_t devId;
    int32_t len;
    char value[];
};

// Payload that ends the result of a short link.
extern const char kVrxEndMarker[45];
constexpr uint32_t kVrxEndMarkerLen = 44;
// Longest wait of a short link for its whole result when no time-out is given.
constexpr int kVrxShortLinkDefaultMs = 10000;

// The 256-byte reply with which a server acknowledges or refuses a
// session: u32 0xA2A2A2A2, u32 1, u32 reply code, 116 zero bytes, then the
// reply text zero-filled to 128 bytes.
constexpr uint32_t kVrxReplyLen = 256;
constexpr uint32_t kVrxReplyMagic = 0xA2A2A2A2;
// Code and text of the refusal of a session beyond the parallel limit.
constexpr uint32_t kVrxReplyOverload = 3;
extern const char kVrxReplyOverloadText[];
// Fills out (kVrxReplyLen bytes) with the reply; false, nothing written,
// when text is longer than 128 bytes.
bool VrxMakeServerReply(char *out, uint32_t code, const char *text);

int VrxGetAttrByCommHandle(const CommHandle *handle, int attr, int *value);
int VrxCheckCommHandle(const CommHandle *handle);
void VrxDestroyCommHandle(CommHandle *handle);
int VrxRecvMsg(CommHandle *handle, char **buf, uint32_t *len, uint32_t timeout);
int VrxSendMsg(CommHandle *handle, const char *data, uint32_t len);
int VrxSendMsgByType(CommHandle *handle, uint32_t type, const char *data, uint32_t len);
// The file sends give 0, -1 on failure, or kVrxSendPeerSilent when the
// channel took no more or the peer did not answer within a piece's wait
// (Vrx::kFilePieceWaitMs): the session can carry nothing more.
constexpr int kVrxSendPeerSilent = -2;
int VrxSendFile(CommHandle *handle, uint32_t type, const char *localPath, const char *remoteName, int mode);
// VrxSendFile of an open descriptor (a regular file, else refused before the
// host hears of it), from its start; the descriptor stays the caller's.
int VrxSendFileFd(CommHandle *handle, uint32_t type, int fd, const char *remoteName, int mode);
// VrxSendFileFd (mode 1) of a private copy on disk: a file of this process
// alone (unnamed, say) that nothing changes while it is sent.
int VrxSendPrivateFile(CommHandle *handle, uint32_t type, int fd, const char *remoteName);
// VrxSendFile (mode 1) of a private copy in memory.
// `meanwhile` as for Vrx::SendFileCopy.
int VrxSendFileCopy(CommHandle *handle, uint32_t type, Vrx::FileCopy &copy, const char *remoteName,
                    const std::function<void()> &meanwhile = nullptr);
int VrxDevCommShortLink(uint32_t serviceType, const VrxTlvRequest *req, char *result, uint32_t capacity,
                        uint32_t timeout);
CommHandle *VrxDevCommLongLink(uint32_t serviceType, uint32_t devId, uint32_t compType);

int VrxRegisterService(int serverType, int compType, Vrx::VrxInitFunc init, Vrx::VrxProcessFunc process,
                       Vrx::VrxUnInitFunc uninit);
int VrxRegisterComponentFunc(int serverType, std::unique_ptr<Vrx::VrxComponent> &component);
int VrxComponentServerStartup(Vrx::VrxServerInitInfo info);
int VrxComponentServerCleanup(int serverType);

#endif
