// Arbitrary request messages (kind, status, lengths, markers, closing times)
// to the log-session component and both export services, each on a fresh
// stand-in session.
#include "log_hdc.h"
#include "varnok/hdc_sim.h"
#include "vrx/hdc_api.h"
#include "vrx_wire_peer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Turns a fuzz input into one encoded request and hands it to one of three handlers over a newly
// accepted session. The server is registered and created on first use and then kept for later
// inputs, while the session lists are cleared after a handler has run. The leading bytes pick
// handler, flags, length trim, kind and status; the remainder becomes payload.
HDC_SERVER Server()
{
    static HDC_SERVER server = [] {
        HDC_SERVER s = nullptr;
        LogHostLinkRegister();
        drvHdcServerCreate(0, kLogServerType, &s);
        return s;
    }();
    return server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Seven bytes feed the fixed fields, so a size of 8 leaves at least one for the payload.
    if (size < 8 || Server() == nullptr) {
        return 0;
    }
    const int target = data[0] % 3;
    const uint8_t flags = data[1];
    const uint32_t trim = data[2] % 40;
    uint16_t kind = 0, status = 0;
    std::memcpy(&kind, data + 3, 2);
    std::memcpy(&status, data + 5, 2);
    std::string rest(reinterpret_cast<const char *>(data + 7), size - 7);

    std::string payload;
    if (target == 0) {
        payload = rest.substr(0, 4);  // closing time
        rest = rest.size() > 4 ? rest.substr(4) : "";
    }
    if ((flags & 1) != 0) {
        // Flag 16 decides whether the marker's last array element goes along, so the handler meets
        // the marker both with and without it.
        payload.append(kLogSessionStart, (flags & 16) != 0 ? sizeof(kLogSessionStart) : sizeof(kLogSessionStart) - 1);
    } else if ((flags & 2) != 0) {
        payload.append(kLogSessionEnd, sizeof(kLogSessionEnd));
    } else if ((flags & 4) != 0) {
        payload += "slog_single";
    }
    payload += rest;
    static const uint16_t types[] = {4, 19, 20};
    wirepeer::Msg m = wirepeer::Data(types[target], status, payload);
    m.kind = kind;
    std::string req = wirepeer::Encode(m);
    // Only the announced length shrinks, not the buffer: a request of 50 bytes with a trim of 10
    // is passed as 40, so it can end inside the header or the payload.
    uint32_t length = static_cast<uint32_t>(req.size()) > trim ? static_cast<uint32_t>(req.size()) - trim : 0;

    hdcSimSetClientIdentity((flags & 8) != 0 ? 4 : 1, 0);
    wirepeer::Peer host;
    if (!host.Connect(0, kLogServerType, (flags & 32) != 0 ? 4242 : -1)) {
        return 0;
    }
    HDC_SESSION s = nullptr;
    if (drvHdcSessionAccept(Server(), &s) != 0) {
        return 0;
    }
    static const int comps[] = {kLogHdcComponent, kSysGetComponent, kSysReportComponent};
    auto *h = static_cast<CommHandle *>(IdeXmalloc(sizeof(CommHandle)));
    *h = CommHandle{kVrxOptHdc, reinterpret_cast<uint64_t>(s), comps[target], 0, 0};
    if (target == 0) {
        Vrx::LogHdc c;
        c.ProcessRequest(h, reinterpret_cast<const Vrx::MsgProto *>(req.data()), length);
    } else if (target == 1) {
        SysGetProcess(h, req.data(), length);
        VrxDestroyCommHandle(h);
    } else {
        SysReportProcess(h, req.data(), length);
    }
    // Each input starts from empty lists and no stream.
    ClearAppSessions();
    ExportSessionItem cont{nullptr, kContinuousExport};
    DeleteExportSession(&cont);
    return 0;
}
