// Request bodies: "#"-separated text for most kinds, packed u32 fields for
// the query and detail-status kinds.
#include "felkirn_serialization.h"
#include "felkirn_log.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace Felkirn {
namespace Serialization {

// Converts between the data area of a RequestMsg and typed structures, in two formats. The text
// readers load the body through OpenBody and take the fields strictly in order; after one failed
// read the later ones give zero or empty, and the stream state tells whole entries from cut ones.
// In the other direction, FelkirnPackAppStateRequest makes one piece per state,
// FelkirnCombinePiecesMsg groups the pieces under a byte budget and FelkirnCombineMsg writes each
// group as a record. The packed bodies go through Packed and PackedWriter, which check the bounds.
const char *const kNoDynamicSender = "pessolm";

namespace {

using Message::RequestMsg;

// The caps are inclusive and are tested before a count drives a loop or a reserve: 1999
// applications pass, 2000 are refused.
constexpr uint32_t kMaxAppList = 1999;
constexpr uint32_t kMaxArgc = 1024;
constexpr uint64_t kMaxDynamicEntries = 3;
constexpr int32_t kMaxDynamicIndex = 2;
constexpr uint64_t kMaxDynamicValues = 1024;
constexpr uint32_t kMaxMatchData = 102399;

// A body as a text stream; a record that claims more than its data area is
// refused before anything is read.
bool OpenBody(const RequestMsg *msg, std::istringstream &in, const char *what)
{
    if (msg == nullptr) {
        return false;
    }
    if (msg->dataSize > Message::kRequestDataMax) {
        FelkirnLog(LOG_LVL_ERR, "Felkirn : %s dropped: dataSize=%lu bytes beyond %zu", what,
                   static_cast<unsigned long>(msg->dataSize), Message::kRequestDataMax);
        return false;
    }
    in.str(std::string(reinterpret_cast<const char *>(msg->data), static_cast<size_t>(msg->dataSize)));
    return true;
}

template <typename T>
T ReadNum(std::istream &in)
{
    return ReadTextNum<T>(in);
}

// A string up to the next "#". A field that the body ends inside of, without
// its "#", fails the stream: it was not sent whole.
std::string ReadStr(std::istream &in)
{
    std::string s;
    if (!in) {
        return s;
    }
    std::getline(in, s, '#');
    // getline sets eof only when the bytes run out before a "#". For "ab#" the stream stays good
    // and "ab" is returned; for "ab" getline alone would report success, so the failure is set
    // here.
    if (in.eof()) {
        in.setstate(std::ios::failbit);
        return std::string();
    }
    return s;
}

// An entry is a name, an argument count, the arguments and, unless the sender is kNoDynamicSender,
// a dynamic block. With the block, "1#app#2#-a#-b#0#" gives one entry: app, arguments -a and -b,
// no dynamic values. An entry is appended only once read whole, so a stop midway keeps those
// before it.
template <typename Info>
void UnpackStartList(const RequestMsg *msg, std::vector<Info> &apps, const std::string &sender, const char *op,
                     const char *sizeText)
{
    std::istringstream in;
    if (!OpenBody(msg, in, op)) {
        return;
    }
    uint32_t n = ReadNum<uint32_t>(in);
    if (n > kMaxAppList) {
        FelkirnLog(LOG_LVL_ERR, "Felkirn : FelkirnMaster %s err: big %s=%u", op, sizeText, n);
        return;
    }
    // A refused record or count leaves the caller's list as it was, while an unreadable count
    // reads as 0 and empties it.
    apps.clear();
    bool dynamic = sender != kNoDynamicSender;
    for (uint32_t i = 0; i < n && in; ++i) {
        Info info;
        info.appName = ReadStr(in);
        uint32_t argc = ReadNum<uint32_t>(in);
        if (argc > kMaxArgc) {
            // What follows cannot be told apart from the next entry: the
            // record's reading ends here.
            FelkirnLog(LOG_LVL_ERR, "Felkirn : FelkirnMaster : %s err, argvSize=%u", op, argc);
            return;
        }
        info.argv.reserve(argc);
        for (uint32_t a = 0; a < argc && in; ++a) {
            info.argv.push_back(ReadStr(in));
        }
        // Even an empty block has to be consumed here, or its count would be read as the next
        // application's name.
        if (dynamic && !UnPackDynamicPara(in, info.dynamicPara)) {
            return;
        }
        if (!in) {
            return;  // the body ended inside this entry
        }
        apps.push_back(std::move(info));
    }
}

} // namespace

void InitRequestMsg(RequestMsg &msg, Message::RequestType type)
{
    std::memset(&msg, 0, sizeof(msg));
    msg.requestType = type;
}

// Reads an entry count, then an index, a value count and the values for each entry: "1#2#2#a#b#"
// gives para[2] = {a, b}. False means a number over its cap. A body that ends inside the block
// still gives true, because failed reads yield 0 and empty strings, so the caller must test the
// stream afterwards, as UnpackStartList does.
bool UnPackDynamicPara(std::istream &in, std::map<int32_t, std::vector<std::string>> &para)
{
    uint64_t k = ReadNum<uint64_t>(in);
    if (k > kMaxDynamicEntries) {
        FelkirnLog(LOG_LVL_ERR, "Felkirn : FelkirnMaster unpack request failed, dynamicParaSize=%zu invalid",
                   static_cast<size_t>(k));
        return false;
    }
    // A refused entry count leaves para untouched; a later refusal leaves the entries read so far
    // in it.
    para.clear();
    for (uint64_t i = 0; i < k; ++i) {
        int32_t index = ReadNum<int32_t>(in);
        if (index > kMaxDynamicIndex) {
            FelkirnLog(LOG_LVL_ERR, "Felkirn : FelkirnMaster unpack request failed, dynamicPara index=%d invalid",
                       index);
            return false;
        }
        uint64_t m = ReadNum<uint64_t>(in);
        if (m > kMaxDynamicValues) {
            FelkirnLog(LOG_LVL_ERR,
                       "Felkirn : FelkirnMaster unpack request failed, dynamicPara index=%d, valueNum=%zu invalid",
                       index, static_cast<size_t>(m));
            return false;
        }
        // An index sent twice reaches the same vector, so the second set of values is appended to
        // the first.
        std::vector<std::string> &values = para[index];
        for (uint64_t v = 0; v < m; ++v) {
            values.push_back(ReadStr(in));
        }
    }
    return true;
}

void FelkirnUnpackStartRequest(const RequestMsg *msg, std::vector<Message::StartAppInfo> &apps,
                               const std::string &sender)
{
    UnpackStartList(msg, apps, sender, "UnpackStartRequest", "startAppListSize");
}

void FelkirnUnpackRestartRequest(const RequestMsg *msg, std::vector<Message::RestartAppInfo> &apps,
                                 const std::string &sender)
{
    UnpackStartList(msg, apps, sender, "UnpackRestartRequest", "restartAppListSize");
}

void FelkirnUnpackTermRequest(const RequestMsg *msg, std::vector<Message::TermAppInfo> &apps)
{
    std::istringstream in;
    if (!OpenBody(msg, in, "UnpackTermRequest")) {
        return;
    }
    uint32_t n = ReadNum<uint32_t>(in);
    if (n >= kMaxAppList + 1) {
        FelkirnLog(LOG_LVL_ERR, "Felkirn : FelkirnMaster UnpackTermRequest err: big AppListSize=%u", n);
        return;
    }
    apps.clear();
    for (uint32_t i = 0; i < n; ++i) {
        Message::TermAppInfo info;
        info.appName = ReadStr(in);
        // This test also bounds the loop: a count larger than the body holds costs one failed
        // read.
        if (!in) {
            return;
        }
        apps.push_back(std::move(info));
    }
}

void FelkirnUnpackedBaseServiceStateRequest(const RequestMsg *msg, Message::BaseServiceStateInfo &info)
{
    std::istringstream in;
    if (!OpenBody(msg, in, "UnpackBaseServiceStateRequest")) {
        return;
    }
    (void)ReadNum<uint32_t>(in);
    // The number before it is only stepped over, so "1#2#" gives state 2.
    info.state = ReadNum<uint32_t>(in);
}

// After a skipped leading number, "1#app#10#20#3#" gives name app, pid 10, gid 20 and state 3.
// From the first unreadable field on, the fields are set to empty or 0.
void FelkirnUnpackedAppExecInfoRequest(const RequestMsg *msg, Message::AppExecInfo &info)
{
    std::istringstream in;
    if (!OpenBody(msg, in, "UnpackAppExecInfoRequest")) {
        return;
    }
    (void)ReadNum<uint32_t>(in);
    info.appName = ReadStr(in);
    info.pid = ReadNum<uint32_t>(in);
    info.gid = ReadNum<uint32_t>(in);
    info.state = ReadNum<uint32_t>(in);
}

// The path is stored before the pair count is looked at, so it stays set when the count is
// refused. Pairs are added to what matchData already holds.
void FelkirnUnpackMatchDataAndPathRequest(const RequestMsg *msg, Message::StartupCfgInfo &info)
{
    std::istringstream in;
    if (!OpenBody(msg, in, "UnpackMatchDataAndPathRequest")) {
        return;
    }
    (void)ReadNum<uint32_t>(in);
    info.path = ReadStr(in);
    uint32_t count = ReadNum<uint32_t>(in);
    // One unsigned test covers both ends: 0 wraps to 4294967295 and is refused, as is 102400,
    // while 1 to 102399 pass.
    if (count - 1u > kMaxMatchData - 1u) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        std::string key = ReadStr(in);
        std::string value = ReadStr(in);
        if (!in) {
            return;  // only pairs sent whole
        }
        info.matchData.emplace(std::move(key), std::move(value));
    }
}

// Every field is closed by "#", so pieces can be joined without a further separator: app, 10, 20,
// 3, 0 becomes "app#10#20#3#0#", 14 bytes. On failure the pieces of the earlier states stay in the
// vector.
bool FelkirnPackAppStateRequest(const std::vector<Message::AppStateInfo> &states, std::vector<Piece> &pieces)
{
    for (const Message::AppStateInfo &s : states) {
        std::string text = s.appName + "#" + std::to_string(static_cast<uint64_t>(s.pid)) + "#" +
                           std::to_string(static_cast<uint64_t>(s.gid)) + "#" +
                           std::to_string(static_cast<uint64_t>(s.stateType)) + "#" +
                           std::to_string(static_cast<uint64_t>(s.reserved)) + "#";
        if (text.size() > kPieceMax) {
            FelkirnLog(LOG_LVL_ERR,
                       "FelkirnAgent : PackAppStateRequest failed=%s, size=%lu bytes beyond the PM_PIPE_BUF_MAX!!",
                       s.appName.c_str(), static_cast<unsigned long>(text.size()));
            return false;
        }
        // Braced initialisers run left to right, so the length is taken before the text is moved
        // from.
        pieces.push_back({static_cast<uint32_t>(text.size()), std::move(text)});
    }
    return true;
}

bool FelkirnCombinePiecesMsg(Message::RequestType type, std::vector<Piece> &pieces,
                             std::list<Message::RequestMsg> &msgs)
{
    if (pieces.empty()) {
        FelkirnLog(LOG_LVL_ERR, "CombinePiecesMsg failed: packedRequest is empty!!");
        return false;
    }
    // Ordering by both length and bytes makes the records independent of the order in which the
    // pieces came.
    std::sort(pieces.begin(), pieces.end(), [](const Piece &a, const Piece &b) {
        return a.length != b.length ? a.length < b.length : a.text < b.text;
    });
    bool allFit = true;
    uint32_t total = 0;
    uint32_t count = 0;
    std::string text;
    for (const Piece &p : pieces) {
        if (p.length > kCombineMax) {
            // Too long for any record; as the pieces are sorted, so is every
            // later one. Each is named in the log.
            FelkirnLog(LOG_LVL_WARN, "FelkirnAgent : packedRequest=%u bytes beyond the PM_PIPE_BUF_MAX!", p.length);
            allFit = false;
            continue;
        }
        // With lengths 1000, 1500 and 2000, the first two make 2500 and the third would make 4500,
        // over 3955, so a record with count 2 is built and the third starts the next. A group is
        // never empty here, since a piece within the budget cannot exceed it alone.
        if (total + p.length > kCombineMax) {
            FelkirnCombineMsg(type, count, text, msgs);
            total = 0;
            count = 0;
            text.clear();
        }
        total += p.length;
        ++count;
        text += p.text;
    }
    if (count > 0) {
        FelkirnCombineMsg(type, count, text, msgs);
    }
    return allFit;
}

void FelkirnCombineMsg(Message::RequestType type, uint32_t count, const std::string &text,
                       std::list<Message::RequestMsg> &msgs)
{
    // The shortest piece FelkirnPackAppStateRequest can make is "#0#0#0#0#", 9 bytes, so 3955
    // bytes hold at most 439 of them. The prefix is then at most "439#", 4 bytes, and the body
    // stays within 3964.
    std::string body = std::to_string(static_cast<uint64_t>(count)) + "#" + text;
    if (body.size() > Message::kRequestDataMax) {
        // No record may claim more than its data area: nothing is appended.
        FelkirnLog(LOG_LVL_ERR, "FelkirnCombineMsg failed memcpy_s failed: strSize=%lu bytes, ret=%d",
                   static_cast<unsigned long>(body.size()), -1);
        return;
    }
    msgs.emplace_back();
    RequestMsg &msg = msgs.back();
    InitRequestMsg(msg, type);
    msg.dataSize = body.size();
    std::memcpy(msg.data, body.data(), body.size());
}

namespace {

// Bounded cursor over the first `size` bytes of a packed body.
class Packed {
public:
    Packed(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool U32(uint32_t &v)
    {
        // pos_ never exceeds size_, so this subtraction cannot wrap, whereas adding a length taken
        // from the body to pos_ could. A refused read does not move the position.
        if (size_ - pos_ < 4) {
            return false;
        }
        std::memcpy(&v, data_ + pos_, 4);
        pos_ += 4;
        return true;
    }
    bool Bytes(size_t n, std::string &s)
    {
        if (size_ - pos_ < n) {
            return false;
        }
        s.assign(reinterpret_cast<const char *>(data_ + pos_), n);
        pos_ += n;
        return true;
    }
    size_t Left() const { return size_ - pos_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// Writes from the start of a record's data area, which must hold kRequestDataMax bytes. A write
// that does not fit changes nothing, but earlier writes stay.
class PackedWriter {
public:
    explicit PackedWriter(uint8_t *data) : data_(data) {}
    bool U32(uint32_t v)
    {
        if (Message::kRequestDataMax - pos_ < 4) {
            return false;
        }
        std::memcpy(data_ + pos_, &v, 4);
        pos_ += 4;
        return true;
    }
    bool Bytes(const std::string &s)
    {
        if (Message::kRequestDataMax - pos_ < s.size()) {
            return false;
        }
        std::memcpy(data_ + pos_, s.data(), s.size());
        pos_ += s.size();
        return true;
    }
    size_t Size() const { return pos_; }

private:
    uint8_t *data_;
    size_t pos_ = 0;
};

} // namespace

bool DecodeQueryAppState(const RequestMsg &msg, std::vector<std::string> &names)
{
    names.clear();
    bool ok = msg.dataSize >= 4 && msg.dataSize <= Message::kRequestDataMax;
    if (ok) {
        Packed in(msg.data, static_cast<size_t>(msg.dataSize));
        uint32_t count = 0;
        // Each name takes at least its 4 length bytes, so a count above the bytes left cannot be
        // met and is refused before the loop.
        ok = in.U32(count) && count <= in.Left();
        for (uint32_t i = 0; ok && i < count; ++i) {
            uint32_t len = 0;
            std::string name;
            ok = in.U32(len) && in.Bytes(len, name);
            if (ok) {
                names.push_back(std::move(name));
            }
        }
    }
    if (!ok) {
        names.clear();
        FelkirnLog(LOG_LVL_ERR, "FELKIRN: DeserializeMessage QUERY_APP_STATE fail.");
    }
    return ok;
}

bool EncodeQueryAppState(const std::vector<std::string> &names, RequestMsg &msg)
{
    InitRequestMsg(msg, Message::QUERY_APP_STATE);
    PackedWriter out(msg.data);
    bool ok = out.U32(static_cast<uint32_t>(names.size()));
    for (const std::string &n : names) {
        // Once ok is false nothing more is written. The names ab and c take 4 + 6 + 5 = 15 bytes
        // in all.
        ok = ok && n.size() <= UINT32_MAX && out.U32(static_cast<uint32_t>(n.size())) && out.Bytes(n);
    }
    // A dataSize of 0 makes DecodeQueryAppState refuse a failed record, as it asks for at least 4
    // bytes, the size of an empty list.
    msg.dataSize = ok ? out.Size() : 0;
    return ok;
}

bool EncodeAppDetailStatus(const std::map<std::string, uint32_t> &statuses, RequestMsg &msg)
{
    InitRequestMsg(msg, Message::APP_DETAIL_STATUS_REPORT);
    PackedWriter out(msg.data);
    bool ok = out.U32(static_cast<uint32_t>(statuses.size()));
    // The map is walked in key order, so equal maps give equal bytes.
    for (const auto &[name, status] : statuses) {
        ok = ok && name.size() <= UINT32_MAX && out.U32(static_cast<uint32_t>(name.size())) && out.Bytes(name) &&
             out.U32(status);
    }
    msg.dataSize = ok ? out.Size() : 0;
    return ok;
}

bool DecodeAppDetailStatus(const RequestMsg &msg, std::map<std::string, uint32_t> &statuses)
{
    statuses.clear();
    if (msg.dataSize < 4 || msg.dataSize > Message::kRequestDataMax) {
        return false;
    }
    Packed in(msg.data, static_cast<size_t>(msg.dataSize));
    uint32_t count = 0;
    if (!in.U32(count)) {
        return false;
    }
    // The count needs no cap of its own: each turn uses at least 8 bytes or fails, so the loop
    // ends with the data.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t len = 0;
        uint32_t status = 0;
        std::string name;
        if (!in.U32(len) || !in.Bytes(len, name) || !in.U32(status)) {
            statuses.clear();
            return false;
        }
        // A name sent twice keeps its last status.
        statuses[name] = status;
    }
    return true;
}

} // namespace Serialization
} // namespace Felkirn
