// The SSL trusted application (a1c06018-eeca-4b82-9a63-55cfa390cadb) hosted
// by libzephane. It ends a TLS 1.3 channel with a host peer whose records
// the caller carries in and out:
//   open       p0 (memory input): the cipher-suite names, ':'-separated
//   command 0  p0 (input) handshake records; p1 (output) the records to send
//   command 2  p0 (in/out) application-data records holding a type-3 TLV
//              message with "psk", "pskCipherHash" and "mk"; p1 (value)
//              a = 9, b = 0x804; answers p0 with a type-3 message of
//              "pskCipherHash" and "psk", p2/p3 with the master key wrapped
//              for this device and its protection record
//   command 4  p0 (value) a = result code, b = inner tag; p1 (output) an
//              application-data record of a TLV message of type b holding
//              the integer "resultCode" = a
// The server key, certificate and the CA of accepted client certificates
// are deployment files below TORVEL_ROOT (SslTaKeyPath and the others);
// none ships, and without them every opening is refused with
// TEEC_ERROR_BAD_STATE.
#ifndef ZEPHANE_SSL_SSL_TA_H
#define ZEPHANE_SSL_SSL_TA_H

#include <string>

#include "tee_client_api.h"

namespace zph {

extern const TEEC_UUID kSslTaUuid;
constexpr const char *kSslTaPath = "/var/a1c06018-eeca-4b82-9a63-55cfa390cadb.sec";

constexpr uint32_t kSslCmdHandshake = 0;
constexpr uint32_t kSslCmdRegister = 2;
constexpr uint32_t kSslCmdResult = 4;

// Deployment files, resolved below TORVEL_ROOT.
std::string SslTaKeyPath();       // /etc/zephane/ssl_ta/server.key (PEM)
std::string SslTaCertPath();      // /etc/zephane/ssl_ta/server.crt (PEM)
std::string SslTaClientCaPath();  // /etc/zephane/ssl_ta/client_ca.crt (PEM)

// Registers the TA with libzephane. Loading the library does it already;
// calling it again is harmless.
void RegisterSslTa();

}  // namespace zph

#endif  // ZEPHANE_SSL_SSL_TA_H
