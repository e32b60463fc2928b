// The SSL trusted application: a TLS 1.3 server on memory BIOs. Each
// session owns its own context (the cipher suites come with the opening),
// its connection and the two BIOs the commands feed and drain.
#include "zephane_ssl/ssl_ta.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "nortam/tlv.h"
#include "zephane/zephane.h"

namespace zph {

const TEEC_UUID kSslTaUuid = {0xa1c06018, 0xeeca, 0x4b82, {0x9a, 0x63, 0x55, 0xcf, 0xa3, 0x90, 0xca, 0xdb}};

namespace {

constexpr uint32_t kRegMsgType = 3;
constexpr uint32_t kMkCipherAlg = 9;   // AES-256-GCM
constexpr uint32_t kMkHmacAlg = 0x804; // HMAC-SHA256
constexpr size_t kMaxMkLen = 112;

std::string Below(const char *rel) {
  const char *root = getenv("TORVEL_ROOT");
  std::string r = (root != nullptr && root[0] != '\0') ? root : "";
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + rel;
}

bool IsFile(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Session {
  SSL_CTX *ctx = nullptr;
  SSL *ssl = nullptr;
  BIO *in = nullptr;   // records from the peer
  BIO *out = nullptr;  // records for the peer
  bool ready = false;  // handshake finished
};

void Free(Session *s) {
  if (s == nullptr) return;
  if (s->ssl != nullptr) SSL_free(s->ssl);  // frees both BIOs
  if (s->ctx != nullptr) SSL_CTX_free(s->ctx);
  delete s;
}

// Moves what the connection wrote into an output parameter.
TEEC_Result Drain(Session *s, TEEC_TempMemoryReference *dst) {
  size_t pending = BIO_ctrl_pending(s->out);
  if (pending > dst->size) {
    dst->size = pending;
    return TEEC_ERROR_SHORT_BUFFER;
  }
  size_t got = 0;
  if (pending != 0 && BIO_read_ex(s->out, dst->buffer, pending, &got) != 1) {
    return TEEC_ERROR_GENERIC;
  }
  dst->size = got;
  return TEEC_SUCCESS;
}

bool Feed(Session *s, const TEEC_TempMemoryReference &src) {
  size_t put = 0;
  return src.size == 0 || (BIO_write_ex(s->in, src.buffer, src.size, &put) == 1 && put == src.size);
}

TEEC_Result OpenWith(void **state, uint32_t paramTypes, TEEC_Parameter *params) {
  if (params == nullptr || TEEC_PARAM_TYPE_GET(paramTypes, 0) != TEEC_MEMREF_TEMP_INPUT ||
      params[0].tmpref.size == 0) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  std::string suites(static_cast<const char *>(params[0].tmpref.buffer), params[0].tmpref.size);
  while (!suites.empty() && suites.back() == '\0') suites.pop_back();
  if (suites.empty() || suites.find('\0') != std::string::npos) return TEEC_ERROR_BAD_PARAMETERS;
  const std::string key = SslTaKeyPath(), cert = SslTaCertPath(), ca = SslTaClientCaPath();
  for (const std::string *f : {&key, &cert, &ca}) {
    if (!IsFile(*f)) {
      // No deployment files: nothing to prove who this end is, nor whom to trust.
      fprintf(stderr, "ssl TA: deployment file %s is missing; session refused\n", f->c_str());
      return TEEC_ERROR_BAD_STATE;
    }
  }
  Session *s = new Session;
  s->ctx = SSL_CTX_new(TLS_server_method());
  bool ok = s->ctx != nullptr && SSL_CTX_set_min_proto_version(s->ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(s->ctx, TLS1_3_VERSION) == 1;
  if (ok && SSL_CTX_set_ciphersuites(s->ctx, suites.c_str()) != 1) {
    ERR_clear_error();
    Free(s);
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  ok = ok && SSL_CTX_use_certificate_chain_file(s->ctx, cert.c_str()) == 1 &&
       SSL_CTX_use_PrivateKey_file(s->ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
       SSL_CTX_check_private_key(s->ctx) == 1 &&
       SSL_CTX_load_verify_locations(s->ctx, ca.c_str(), nullptr) == 1;
  if (!ok) {
    ERR_clear_error();
    Free(s);
    return TEEC_ERROR_BAD_STATE;
  }
  // The peer must present a certificate issued by the client CA.
  SSL_CTX_set_verify(s->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  s->ssl = SSL_new(s->ctx);
  BIO *in = BIO_new(BIO_s_mem());
  BIO *out = BIO_new(BIO_s_mem());
  if (s->ssl == nullptr || in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    Free(s);
    return TEEC_ERROR_OUT_OF_MEMORY;
  }
  SSL_set_bio(s->ssl, in, out);
  s->in = in;
  s->out = out;
  SSL_set_accept_state(s->ssl);
  *state = s;
  return TEEC_SUCCESS;
}

TEEC_Result OpenPlain(void **) { return TEEC_ERROR_BAD_PARAMETERS; }

void Close(void *state) { Free(static_cast<Session *>(state)); }

TEEC_Result Handshake(Session *s, uint32_t types, TEEC_Parameter *p) {
  if (types != TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, 0, 0)) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  if (s->ready) return TEEC_ERROR_BAD_STATE;
  if (!Feed(s, p[0].tmpref)) return TEEC_ERROR_OUT_OF_MEMORY;
  int r = SSL_do_handshake(s->ssl);
  if (r == 1) {
    s->ready = true;
  } else if (SSL_get_error(s->ssl, r) != SSL_ERROR_WANT_READ) {
    ERR_clear_error();
    return TEEC_ERROR_SECURITY;
  }
  // The last round's answer is the session tickets after the peer's Finished.
  return Drain(s, &p[1].tmpref);
}

// Reads every application byte the records in src carry.
TEEC_Result ReadApp(Session *s, const TEEC_TempMemoryReference &src, std::vector<uint8_t> *plain) {
  if (!s->ready) return TEEC_ERROR_BAD_STATE;
  if (!Feed(s, src)) return TEEC_ERROR_OUT_OF_MEMORY;
  uint8_t buf[4096];
  for (;;) {
    size_t got = 0;
    if (SSL_read_ex(s->ssl, buf, sizeof(buf), &got) == 1) {
      plain->insert(plain->end(), buf, buf + got);
      continue;
    }
    int e = SSL_get_error(s->ssl, 0);
    ERR_clear_error();
    OPENSSL_cleanse(buf, sizeof(buf));
    return e == SSL_ERROR_WANT_READ ? TEEC_SUCCESS : TEEC_ERROR_SECURITY;
  }
}

struct List {
  TlvList *l = nullptr;
  ~List() { FreeList(l); }
};

struct Item {
  uint8_t *p = nullptr;
  uint32_t n = 0;
  ~Item() {
    if (p != nullptr) OPENSSL_cleanse(p, n);
    free(p);
  }
};

TEEC_Result Register(Session *s, uint32_t types, TEEC_Parameter *p) {
  if (types != TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INOUT, TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_OUTPUT,
                                TEEC_MEMREF_TEMP_OUTPUT) ||
      p[1].value.a != kMkCipherAlg || p[1].value.b != kMkHmacAlg) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  std::vector<uint8_t> plain;
  TEEC_Result r = ReadApp(s, p[0].tmpref, &plain);
  struct Wipe {
    std::vector<uint8_t> &v;
    ~Wipe() {
      if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
    }
  } wipe{plain};
  if (r != TEEC_SUCCESS) return r;
  List in;
  if (plain.size() < 4 || GetTagFromBuf(plain.data(), static_cast<uint32_t>(plain.size())) != kRegMsgType ||
      TlvDeserialization(plain.data(), static_cast<uint32_t>(plain.size()), &in.l) != TLV_OK) {
    return TEEC_ERROR_BAD_FORMAT;
  }
  Item psk, hash, mk;
  if (GetDataAndLenFromTlv(&psk.p, &psk.n, "psk", in.l) != TLV_OK ||
      GetDataAndLenFromTlv(&hash.p, &hash.n, "pskCipherHash", in.l) != TLV_OK ||
      GetDataAndLenFromTlv(&mk.p, &mk.n, "mk", in.l) != TLV_OK || mk.n == 0 || mk.n > kMaxMkLen) {
    return TEEC_ERROR_BAD_FORMAT;
  }
  std::vector<uint8_t> wrapped, protect;
  if (!WrapMkForRegistration(mk.p, mk.n, &wrapped, &protect)) return TEEC_ERROR_GENERIC;
  List out;
  out.l = InitTlvBaseList();
  uint8_t *msg = nullptr;
  uint32_t msgLen = 0;
  if (out.l == nullptr || SetData2Tlv(hash.p, hash.n, "pskCipherHash", out.l) != TLV_OK ||
      SetData2Tlv(psk.p, psk.n, "psk", out.l) != TLV_OK ||
      TlvSerialization(&msg, kRegMsgType, &msgLen, out.l) != TLV_OK) {
    return TEEC_ERROR_OUT_OF_MEMORY;
  }
  if (msgLen > p[0].tmpref.size || wrapped.size() > p[2].tmpref.size || protect.size() > p[3].tmpref.size) {
    OPENSSL_cleanse(msg, msgLen);
    free(msg);
    return TEEC_ERROR_SHORT_BUFFER;
  }
  memcpy(p[0].tmpref.buffer, msg, msgLen);
  p[0].tmpref.size = msgLen;
  OPENSSL_cleanse(msg, msgLen);
  free(msg);
  memcpy(p[2].tmpref.buffer, wrapped.data(), wrapped.size());
  p[2].tmpref.size = wrapped.size();
  memcpy(p[3].tmpref.buffer, protect.data(), protect.size());
  p[3].tmpref.size = protect.size();
  return TEEC_SUCCESS;
}

TEEC_Result Result(Session *s, uint32_t types, TEEC_Parameter *p) {
  if (types != TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_OUTPUT, 0, 0)) {
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  if (!s->ready) return TEEC_ERROR_BAD_STATE;
  List l;
  l.l = InitTlvBaseList();
  uint8_t *msg = nullptr;
  uint32_t len = 0;
  if (l.l == nullptr || SetInt2Tlv(static_cast<int32_t>(p[0].value.a), "resultCode", l.l) != TLV_OK ||
      TlvSerialization(&msg, p[0].value.b, &len, l.l) != TLV_OK) {
    return TEEC_ERROR_OUT_OF_MEMORY;
  }
  size_t put = 0;
  int ok = SSL_write_ex(s->ssl, msg, len, &put);
  free(msg);
  if (ok != 1 || put != len) {
    ERR_clear_error();
    return TEEC_ERROR_SECURITY;
  }
  return Drain(s, &p[1].tmpref);
}

TEEC_Result Invoke(void *state, uint32_t cmd, uint32_t types, TEEC_Parameter *params) {
  Session *s = static_cast<Session *>(state);
  switch (cmd) {
    case kSslCmdHandshake:
      return Handshake(s, types, params);
    case kSslCmdRegister:
      return Register(s, types, params);
    case kSslCmdResult:
      return Result(s, types, params);
    default:
      return TEEC_ERROR_NOT_SUPPORTED;
  }
}

struct Registrar {
  Registrar() { RegisterSslTa(); }
} g_registrar;

}  // namespace

std::string SslTaKeyPath() { return Below("/etc/zephane/ssl_ta/server.key"); }
std::string SslTaCertPath() { return Below("/etc/zephane/ssl_ta/server.crt"); }
std::string SslTaClientCaPath() { return Below("/etc/zephane/ssl_ta/client_ca.crt"); }

void RegisterSslTa() {
  RegisterTa({kSslTaUuid, "ssl", OpenPlain, Invoke, Close});
  RegisterTaOpenWithParams(kSslTaUuid, OpenWith);
}

}  // namespace zph
