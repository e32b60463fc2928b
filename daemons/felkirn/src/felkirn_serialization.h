// Text and packed encodings of the request record's body.
#ifndef FELKIRN_SERIALIZATION_H
#define FELKIRN_SERIALIZATION_H

#include "felkirn_message.h"

#include <istream>
#include <list>

namespace Felkirn {
namespace Serialization {

// The sender whose start and restart entries carry no dynamic block.
extern const char *const kNoDynamicSender;

// Budget of one packed application-state entry and of the entries of one
// record (the leading count and its "#" fit in what is left).
constexpr uint32_t kPieceMax = 3959;
constexpr uint32_t kCombineMax = 3955;

struct Piece {
    uint32_t length;
    std::string text;
};

// Unpacking: one record each; bad input is logged and the output holds
// what was read whole before it. A record claiming more than 3964 data
// bytes is dropped with a log line.
void FelkirnUnpackStartRequest(const Message::RequestMsg *msg, std::vector<Message::StartAppInfo> &apps,
                               const std::string &sender);
void FelkirnUnpackRestartRequest(const Message::RequestMsg *msg, std::vector<Message::RestartAppInfo> &apps,
                                 const std::string &sender);
void FelkirnUnpackTermRequest(const Message::RequestMsg *msg, std::vector<Message::TermAppInfo> &apps);
void FelkirnUnpackedBaseServiceStateRequest(const Message::RequestMsg *msg, Message::BaseServiceStateInfo &info);
void FelkirnUnpackedAppExecInfoRequest(const Message::RequestMsg *msg, Message::AppExecInfo &info);
void FelkirnUnpackMatchDataAndPathRequest(const Message::RequestMsg *msg, Message::StartupCfgInfo &info);
bool UnPackDynamicPara(std::istream &in, std::map<int32_t, std::vector<std::string>> &para);

// Packing and combining of application-state entries.
bool FelkirnPackAppStateRequest(const std::vector<Message::AppStateInfo> &states, std::vector<Piece> &pieces);
// Sorts the pieces (length, then bytes) and builds records greedily. False
// when there is nothing to combine, or when a piece too long for any record
// had to be dropped (the records of the pieces before it are still built).
bool FelkirnCombinePiecesMsg(Message::RequestType type, std::vector<Piece> &pieces,
                             std::list<Message::RequestMsg> &msgs);
void FelkirnCombineMsg(Message::RequestType type, uint32_t count, const std::string &text,
                       std::list<Message::RequestMsg> &msgs);

// Packed bodies: a query names applications; a detail-status report gives
// each a status. Decoding fails (false, list emptied, logged) on any field
// outside dataSize; encoding fails when a field does not fit one record.
bool DecodeQueryAppState(const Message::RequestMsg &msg, std::vector<std::string> &names);
bool EncodeQueryAppState(const std::vector<std::string> &names, Message::RequestMsg &msg);
bool EncodeAppDetailStatus(const std::map<std::string, uint32_t> &statuses, Message::RequestMsg &msg);
bool DecodeAppDetailStatus(const Message::RequestMsg &msg, std::map<std::string, uint32_t> &statuses);

// A number of a "#"-separated text as formatted input reads it, then its
// one separator character; 0 once the stream failed.
template <typename T>
T ReadTextNum(std::istream &in)
{
    T v{};
    in >> v;
    if (!in) {
        return T{};
    }
    char sep;
    in >> sep;
    return v;
}

// A cleared record of the given kind.
void InitRequestMsg(Message::RequestMsg &msg, Message::RequestType type);

} // namespace Serialization
} // namespace Felkirn

#endif
