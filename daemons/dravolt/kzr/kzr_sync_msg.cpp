// Synchronisation messages and the channel layer over the caller's
// callbacks: timed sends and receives, headers, typed messages with the
// peer's error in their place, the digesting sends and receives of a key
// transfer, the agent's responses and the trailer check.
#include "kzr_sync_msg.h"

#include <string.h>

#include <openssl/crypto.h>

#include "cac_adapter.h"
#include "kzr_ctx.h"
#include "vbrn_util.h"

namespace {

// A null digest means the traffic is not hashed: the call succeeds without doing anything, so one
// set of send and receive helpers serves both hashed and unhashed data.
uint64_t DigestUpdate(KzrCtx *ctx, void *digest, const uint8_t *buf, uint32_t len) {
  if (digest == nullptr) return KZR_OK;
  return CacDigestUpdate(ctx->cacLibCtx, digest, buf, len);
}

// Fills the fields in host order, then converts the whole header in place, so afterwards its
// fields are only fit for the wire. The length counts the payload alone, not the header: the
// agent's response passes 4 for its one u32.
void HeaderToNet(KzrSyncMkHeader *hdr, uint16_t type, uint32_t length, uint32_t counter) {
  hdr->type = type;
  hdr->version = KZR_SYNC_VERSION;
  hdr->length = length;
  hdr->counter = counter;
  VbrnCvtByteOrderForSyncMkHeader(hdr, VBRN_HOST_TO_NET);
}

const uint8_t *Bytes(const void *p) { return static_cast<const uint8_t *>(p); }

}  // namespace

extern "C" {

// A missing callback and a callback that returns 0 look the same to the caller: 0 is the failure
// value the callers in this file test for, and anything else counts as sent.
uint32_t KzrSendData(KzrCtx *ctx, void *param, const uint8_t *buf, uint32_t len,
                     KzrSyncSendFunc send, const char *opName) {
  if (send == nullptr) return 0;
  uint64_t start = 0;
  VbrnGetTimeTickStart(ctx, &start);
  uint32_t ret = send(param, buf, len);
  // The interval is closed before the result is looked at, so failed sends are timed as well.
  VbrnGetTimeTickEnd(ctx, start, KZR_OP_SYNC_IO, opName);
  return ret;
}

// Same contract as KzrSendData. With no callback buf stays untouched, so its contents mean nothing
// after a 0.
uint32_t KzrRecvData(KzrCtx *ctx, void *param, uint8_t *buf, uint32_t len, KzrSyncRecvFunc recv,
                     const char *opName) {
  if (recv == nullptr) return 0;
  uint64_t start = 0;
  VbrnGetTimeTickStart(ctx, &start);
  uint32_t ret = recv(param, buf, len);
  VbrnGetTimeTickEnd(ctx, start, KZR_OP_SYNC_IO, opName);
  return ret;
}

// Returns 1 for success and 0 for failure, the reverse of the KZR_OK convention around it, so
// callers must compare with 0 and not with KZR_OK. The counter is sent as 0 and nothing is hashed.
uint32_t SyncSendHeader(KzrCtx *ctx, uint16_t type, uint32_t length, void *param,
                        KzrSyncSendFunc send) {
  KzrSyncMkHeader hdr;
  HeaderToNet(&hdr, type, length, 0);
  if (KzrSendData(ctx, param, Bytes(&hdr), sizeof(hdr), send, "SyncSendHeader") == 0) {
    KZR_LOG_ERR(ctx, "send sync header failed, msg type %hu", type);
    return 0;
  }
  return 1;
}

// Header and payload go out as two callback calls. If the second fails the peer already holds a
// header announcing len bytes, so the exchange cannot simply go on; the two error codes tell which
// half was lost.
uint64_t KzrSendInfoWithHeader(KzrCtx *ctx, uint16_t type, const uint8_t *buf, uint32_t len,
                               void *param, KzrSyncSendFunc send) {
  if (SyncSendHeader(ctx, type, len, param, send) == 0) return KZR_ERR_SYNC_HDR_SEND;
  if (KzrSendData(ctx, param, buf, len, send, "KzrSendInfoWithHeader") == 0) {
    return KZR_ERR_SYNC_DATA;
  }
  return KZR_OK;
}

// Expects hdr in host order. Type, version and length are tested in that order and the first
// mismatch picks the error code. The length has to match exactly, and a mismatch there is left to
// the caller to log.
uint64_t SyncCheckHeader(KzrCtx *ctx, const KzrSyncMkHeader *hdr, uint16_t type,
                         uint16_t version, uint32_t length) {
  if (hdr == nullptr) return KZR_ERR_PARAM;
  if (hdr->type != type) {
    KZR_LOG_ERR(ctx, "sync header msg type %hu invalid", hdr->type);
    return KZR_ERR_SYNC_HDR_TYPE;
  }
  if (hdr->version != version) {
    KZR_LOG_ERR(ctx, "sync header version %hu invalid", hdr->version);
    return KZR_ERR_SYNC_HDR_VERSION;
  }
  return hdr->length == length ? uint64_t{KZR_OK} : uint64_t{KZR_ERR_SYNC_HDR_LEN};
}

uint64_t SyncRecvHeader(KzrCtx *ctx, void *digest, KzrSyncMkHeader *hdr, void *param,
                        KzrSyncRecvFunc recv) {
  if (KzrRecvData(ctx, param, reinterpret_cast<uint8_t *>(hdr), sizeof(*hdr), recv,
                  "SyncRecvHeader") == 0) {
    return KZR_ERR_SYNC_HDR_RECV;
  }
  // The digest takes the bytes as they arrived, before the conversion below. The sender hashes its
  // header in network order too, so converting first would give a different digest on a
  // little-endian host.
  uint64_t ret = DigestUpdate(ctx, digest, Bytes(hdr), sizeof(*hdr));
  // Runs even when the digest update failed, so a header that was received is in host order on
  // return, whatever ret says.
  VbrnCvtByteOrderForSyncMkHeader(hdr, VBRN_NET_TO_HOST);
  return ret;
}

// Reads and converts the header, then leaves the decision on its type to KzrRecvInfoAfterHeader,
// which a caller that already holds a host-order header can enter directly.
uint64_t KzrRecvInfoWithHeader(KzrCtx *ctx, void *digest, uint16_t type, uint8_t *buf,
                               uint32_t len, void *param, KzrSyncRecvFunc recv) {
  KzrSyncMkHeader hdr;
  if (KzrRecvData(ctx, param, reinterpret_cast<uint8_t *>(&hdr), sizeof(hdr), recv,
                  "KzrRecvInfoWithHeader") == 0) {
    KZR_LOG_ERR(ctx, "recv agent msg header data failed %u", KZR_SYNC_HEADER_LEN);
    return KZR_ERR_SYNC_HDR_RECV;
  }
  uint64_t ret = DigestUpdate(ctx, digest, Bytes(&hdr), sizeof(hdr));
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "digest update in recv with header failed %lu", (unsigned long)ret);
    return ret;
  }
  VbrnCvtByteOrderForSyncMkHeader(&hdr, VBRN_NET_TO_HOST);
  return KzrRecvInfoAfterHeader(ctx, &hdr, type, buf, len, param, recv);
}

// The header decides between three outcomes: the expected payload, the peer's error, or a refusal.
// A peer's error code becomes this function's own result: if an error message carrying 559 arrives
// where type was expected, the call returns 559 and buf is not written.
uint64_t KzrRecvInfoAfterHeader(KzrCtx *ctx, const KzrSyncMkHeader *hdrIn, uint16_t type,
                                uint8_t *buf, uint32_t len, void *param, KzrSyncRecvFunc recv) {
  const KzrSyncMkHeader &hdr = *hdrIn;
  uint64_t ret = KZR_OK;
  if (hdr.type == type) {
    // The announced length must equal len before anything is read, so the payload neither overruns
    // buf nor leaves bytes behind for the next receive.
    ret = SyncCheckHeader(ctx, hdrIn, type, KZR_SYNC_VERSION, len);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "check header in recv failed, ret = %lu", (unsigned long)ret);
      return ret;
    }
    if (KzrRecvData(ctx, param, buf, len, recv, "KzrRecvInfoWithHeader") == 0) {
      KZR_LOG_ERR(ctx, " recv real data failed.");
      return KZR_ERR_SYNC_PAYLOAD;
    }
    return KZR_OK;
  }
  if (hdr.type == KZR_SYNC_MSG_ERROR) {
    // An error message has its own fixed length of one u32, independent of the len the caller
    // expected.
    ret = SyncCheckHeader(ctx, hdrIn, KZR_SYNC_MSG_ERROR, KZR_SYNC_VERSION, sizeof(uint32_t));
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "check error msg header in recv failed, ret = %lu", (unsigned long)ret);
      return ret;
    }
    uint32_t code = 0;
    if (KzrRecvData(ctx, param, reinterpret_cast<uint8_t *>(&code), sizeof(code), recv,
                    "KzrRecvInfoWithHeader") == 0) {
      KZR_LOG_ERR(ctx, " recv error msg data failed.");
      return KZR_ERR_SYNC_PAYLOAD;
    }
    code = VbrnConvertByteOrderLong(VBRN_NET_TO_HOST, code);
    if (code == KZR_OK) {
      // An error message that names no error delivered none of the expected
      // payload: it must not pass for the message it replaced.
      KZR_LOG_ERR(ctx, "error msg with code 0 in place of msg type %u.", type);
      return KZR_ERR_SYNC_MSG_TYPE;
    }
    return code;
  }
  // Any payload of the unexpected message stays unread, so a further receive on this channel would
  // not start at a header.
  KZR_LOG_ERR(ctx, "recv msg header failed, expect msg type = %u, real msg type = %u.", type,
              hdr.type);
  return KZR_ERR_SYNC_MSG_TYPE;
}

// The master speaks first and expects an answer of the same type; KzrAgentSyncTwoWayChannel is the
// mirror image. The orders must stay opposite, or both sides would wait for each other. An error
// message from the agent comes back as the return value.
uint64_t KzrMasterSyncTwoWayChannel(KzrCtx *ctx, uint16_t type, const uint8_t *sendBuf,
                                    uint32_t sendLen, void *sendParam, KzrSyncSendFunc send,
                                    uint8_t *recvBuf, uint32_t recvLen, void *recvParam,
                                    KzrSyncRecvFunc recv) {
  uint64_t ret = KzrSendInfoWithHeader(ctx, type, sendBuf, sendLen, sendParam, send);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "two way channel send failed, msgType = %u, ret = %lu.", type,
                (unsigned long)ret);
    return ret;
  }
  ret = KzrRecvInfoWithHeader(ctx, nullptr, type, recvBuf, recvLen, recvParam, recv);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "two way channel recv failed, msgType = %u, ret = %lu.", type,
                (unsigned long)ret);
  }
  return ret;
}

// Nothing runs between the receive and the send, so sendBuf must hold the answer before the call;
// an answer computed from recvBuf cannot go through here. When the receive fails nothing is sent,
// and telling the peer is up to the caller.
uint64_t KzrAgentSyncTwoWayChannel(KzrCtx *ctx, uint16_t type, uint8_t *recvBuf,
                                   uint32_t recvLen, void *recvParam, KzrSyncRecvFunc recv,
                                   const uint8_t *sendBuf, uint32_t sendLen, void *sendParam,
                                   KzrSyncSendFunc send) {
  uint64_t ret = KzrRecvInfoWithHeader(ctx, nullptr, type, recvBuf, recvLen, recvParam, recv);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "agent recv channel data failed, msgType:%u, ret = %lu.", type,
                (unsigned long)ret);
    return ret;
  }
  ret = KzrSendInfoWithHeader(ctx, type, sendBuf, sendLen, sendParam, send);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "agent send channel data failed, msgType:%u, ret = %lu.", type,
                (unsigned long)ret);
  }
  return ret;
}

// Hashes exactly the bytes sent, so buf must already be in network order. A digest failure is
// reported as KZR_ERR_SYNC_DATA like a send failure, although the data has then already gone out.
uint64_t MasterSendSyncData(KzrCtx *ctx, void *digest, const uint8_t *buf, uint32_t len,
                            void *param, KzrSyncSendFunc send) {
  if (KzrSendData(ctx, param, buf, len, send, "MasterSendSyncData") == 0) {
    KZR_LOG_ERR(ctx, "sendSyncData failed %u", len);
    return KZR_ERR_SYNC_DATA;
  }
  return DigestUpdate(ctx, digest, buf, len) == KZR_OK ? uint64_t{KZR_OK}
                                                       : uint64_t{KZR_ERR_SYNC_DATA};
}

// The received bytes are hashed in wire order, so callers may convert buf only after this returns.
// On a digest failure buf is already filled but must not be used.
uint64_t AgentRecvSyncData(KzrCtx *ctx, void *digest, uint8_t *buf, uint32_t len, void *param,
                           KzrSyncRecvFunc recv) {
  if (KzrRecvData(ctx, param, buf, len, recv, "AgentRecvSyncData") == 0) {
    KZR_LOG_ERR(ctx, "recvSyncData failed %u", len);
    return KZR_ERR_SYNC_DATA;
  }
  return DigestUpdate(ctx, digest, buf, len) == KZR_OK ? uint64_t{KZR_OK}
                                                       : uint64_t{KZR_ERR_SYNC_DATA};
}

// The header goes out as ordinary hashed data, so a failed send gives KZR_ERR_SYNC_DATA and not
// KZR_ERR_SYNC_HDR_SEND. The receiver has to hash it as well, as SyncRecvHeader does when given a
// digest.
uint64_t SyncSendHeaderWithHash(KzrCtx *ctx, void *digest, uint16_t type, uint32_t length,
                                uint32_t counter, void *param, KzrSyncSendFunc send) {
  KzrSyncMkHeader hdr;
  HeaderToNet(&hdr, type, length, counter);
  return MasterSendSyncData(ctx, digest, Bytes(&hdr), sizeof(hdr), param, send);
}

// A value of 0 reports success and is sent like any other, because the master waits for a response
// in either case.
uint64_t SyncSendAgentResponse(KzrCtx *ctx, void *param, KzrSyncSendFunc send, uint32_t value) {
  if (SyncSendHeader(ctx, KZR_SYNC_MSG_RESPONSE, sizeof(uint32_t), param, send) == 0) {
    return KZR_ERR_SYNC_HDR_SEND;
  }
  uint32_t net = VbrnConvertByteOrderLong(VBRN_HOST_TO_NET, value);
  if (KzrSendData(ctx, param, Bytes(&net), sizeof(net), send, "SyncSendAgentResponse") == 0) {
    KZR_LOG_ERR(ctx, "send agent response value %u failed", value);
    return KZR_ERR_SYNC_RESPONSE;
  }
  return KZR_OK;
}

// The agent's value is returned as it is, so 0 reads as KZR_OK, while a nonzero result may come
// from the agent or from a local failure; the log tells them apart.
uint64_t SyncRecvAgentResponse(KzrCtx *ctx, void *param, KzrSyncRecvFunc recv) {
  KzrSyncMkHeader hdr;
  if (SyncRecvHeader(ctx, nullptr, &hdr, param, recv) != KZR_OK) {
    KZR_LOG_ERR(ctx, "recv agent response header data failed %u", KZR_SYNC_HEADER_LEN);
    return KZR_ERR_SYNC_HDR_RECV;
  }
  uint64_t ret = SyncCheckHeader(ctx, &hdr, KZR_SYNC_MSG_RESPONSE, KZR_SYNC_VERSION,
                                 sizeof(uint32_t));
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "recv agent response header error");
    return ret;
  }
  uint32_t value = 0;
  if (KzrRecvData(ctx, param, reinterpret_cast<uint8_t *>(&value), sizeof(value), recv,
                  "SyncRecvAgentResponse") == 0) {
    KZR_LOG_ERR(ctx, "recv agent response value %u failed", (unsigned)sizeof(value));
    return KZR_ERR_SYNC_RESPONSE;
  }
  value = VbrnConvertByteOrderLong(VBRN_NET_TO_HOST, value);
  if (value != 0) {
    KZR_LOG_ERR(ctx, "recv agent response value %lu is error", (unsigned long)value);
  }
  return value;
}

// Code must not be 0: KzrRecvInfoAfterHeader turns an error message with code 0 into
// KZR_ERR_SYNC_MSG_TYPE. Results here are 64 bits wide but only 32 travel.
uint64_t SyncSendErrorMsg(KzrCtx *ctx, void *param, KzrSyncSendFunc send, uint32_t code) {
  uint32_t net = VbrnConvertByteOrderLong(VBRN_HOST_TO_NET, code);
  return KzrSendInfoWithHeader(ctx, KZR_SYNC_MSG_ERROR, Bytes(&net), sizeof(net), param, send);
}

// Call once the last record has been hashed, since the digest is finalised here. A failed
// finalisation, a short digest and a mismatch all end in the same error.
uint64_t AgentRecvAndCheckHash(KzrCtx *ctx, void **digest, void *param, KzrSyncRecvFunc recv,
                               uint8_t trailer[KZR_SYNC_DIGEST_LEN]) {
  if (digest == nullptr || *digest == nullptr || trailer == nullptr) return KZR_ERR_PARAM;
  // The trailer is read without a digest because it is the digest's value and not part of the
  // hashed data.
  if (AgentRecvSyncData(ctx, nullptr, trailer, KZR_SYNC_DIGEST_LEN, param, recv) != KZR_OK) {
    return KZR_ERR_SYNC_DATA;
  }
  uint8_t own[64];
  uint32_t ownLen = sizeof(own);
  uint64_t ret = CacDigestFinal(ctx->cacLibCtx, digest, own, &ownLen);
  // The length test stands before the comparison so that unwritten bytes of own are not compared.
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  if (ret != KZR_OK || ownLen < KZR_SYNC_DIGEST_LEN ||
      CRYPTO_memcmp(own, trailer, KZR_SYNC_DIGEST_LEN) != 0) {
    KZR_LOG_ERR(ctx, "because hash not match sync failed");
    return KZR_ERR_SYNC_DATA;
  }
  return KZR_OK;
}

// Expects hdr in host order. For a plain batch the record count follows from the length; for an
// encrypted one the caller's keyCount is used. The count is written only on success.
uint64_t CheckAgentData(KzrCtx *ctx, const KzrSyncMkHeader *hdr, uint32_t *count,
                        uint32_t encrypted, uint32_t keyCount, uint32_t maxCount) {
  if (hdr == nullptr || count == nullptr) return KZR_ERR_PARAM;
  if (hdr->type != KZR_SYNC_MSG_BATCH) {
    KZR_LOG_ERR(ctx, "type %hu", hdr->type);
    return KZR_ERR_SYNC_DATA;
  }
  if (hdr->version != KZR_SYNC_VERSION) {
    KZR_LOG_ERR(ctx, "version %hu", hdr->version);
    return KZR_ERR_SYNC_DATA;
  }
  // Must precede the subtraction below: the lengths are unsigned, and a shorter message would wrap
  // to a huge body.
  if (hdr->length < KZR_SYNC_BATCH_FIXED_LEN) {
    KZR_LOG_ERR(ctx, "Sync heder msgLen %u error", hdr->length);
    return KZR_ERR_SYNC_DATA;
  }
  uint32_t n = keyCount;
  if (encrypted == 0) {
    uint32_t body = hdr->length - KZR_SYNC_BATCH_FIXED_LEN;
    // Plain records have one fixed size, so a remainder means a malformed batch. A body of three
    // records gives n = 3, one byte more is refused, and an empty body gives 0 and passes.
    if (body % sizeof(KzrSyncMk) != 0) {
      KZR_LOG_ERR(ctx, "Sync heder msgLen %u error", hdr->length);
      return KZR_ERR_SYNC_DATA;
    }
    n = body / static_cast<uint32_t>(sizeof(KzrSyncMk));
  }
  if (n > maxCount) {
    KZR_LOG_ERR(ctx, "Sync heder msgLen %u error, maxCount: %d, realCount: %d", hdr->length,
                (int)maxCount, (int)n);
    return KZR_ERR_SYNC_DATA;
  }
  *count = n;
  return KZR_OK;
}

uint64_t SyncCheckOrselSendLen(KzrCtx *ctx, uint32_t encLen, uint32_t pubLen) {
  // Written as a subtraction because the sum could wrap: 1 + 0xFFFFFFFF is 0 in 32 bits and would
  // pass. The first test keeps the subtraction itself from going below zero.
  if (encLen > KZR_SYNC_ORSEL_SEND_MAX || pubLen > KZR_SYNC_ORSEL_SEND_MAX - encLen) {
    KZR_LOG_ERR(ctx, "send single enc asym key failed, pri len:%u, pub len:%u.", encLen, pubLen);
    return KZR_ERR_BUFF_SMALL;
  }
  return KZR_OK;
}

uint64_t SyncCheckRecordClass(KzrCtx *ctx, const KzrSyncEncMk *head) {
  if (head->keyClass != KZR_SYNC_CLASS_MK && head->keyClass != KZR_SYNC_CLASS_ORSEL) {
    KZR_LOG_ERR(ctx, "Received enc mk class %u not supported.", unsigned{head->keyClass});
    return KZR_ERR_PARAM;
  }
  // A record whose key type is of the other kind would put a key into the
  // wrong set of the agent's store.
  uint16_t keyType = head->info.keyType;
  // Compares two truth values, so both sides must yield exactly 0 or 1; SyncRecordIsOrsel does so
  // explicitly.
  if (IsAsymKeyType(keyType) != SyncRecordIsOrsel(head)) {
    KZR_LOG_ERR(ctx, "Received enc mk domain:%u, class %u does not match key type %hu.",
                unsigned{head->info.domainId}, unsigned{head->keyClass}, keyType);
    return KZR_ERR_DOMAIN_TYPE;
  }
  return KZR_OK;
}

uint32_t SyncRecordIsOrsel(const KzrSyncEncMk *head) {
  return head->keyClass == KZR_SYNC_CLASS_ORSEL ? 1u : 0u;
}

// Converts as many entries as both arrays hold and leaves the rest of dst as it was. Each entry is
// read before it is written, so src and dst may be the same array.
void CvtByteOrderForU32Arr(const uint32_t *src, uint32_t srcCount, uint32_t *dst,
                           uint32_t dstCount, uint32_t direction) {
  if (src == nullptr || dst == nullptr) return;
  uint32_t n = srcCount < dstCount ? srcCount : dstCount;
  for (uint32_t i = 0; i < n; i++) {
    dst[i] = VbrnConvertByteOrderLong(direction, src[i]);
  }
}

void VbrnCvtByteOrderForSyncCnf(KzrSyncCnf *cnf, uint32_t direction) {
  if (cnf != nullptr) cnf->hashAlg = VbrnConvertByteOrderLong(direction, cnf->hashAlg);
}

// Copies both date-times through aligned locals (the orsel record is packed).
static uint64_t CopyDateTimes(KzrCtx *ctx, const VbrnDateTime &create, const VbrnDateTime &expire,
                       VbrnDateTime *createOut, VbrnDateTime *expireOut) {
  // VbrnDateTimeCopy signals success with 1, not with KZR_OK.
  if (VbrnDateTimeCopy(&create, createOut) != 1) {
    KZR_LOG_ERR(ctx, "VbrnDateTimeCopy() create time fail.");
    return KZR_ERR_MEMCPY;
  }
  if (VbrnDateTimeCopy(&expire, expireOut) != 1) {
    KZR_LOG_ERR(ctx, "VbrnDateTimeCopy() expired time fail.");
    return KZR_ERR_MEMCPY;
  }
  return KZR_OK;
}

// The record is built in a local and assigned whole. That happens even when a date copy fails, so
// out is only usable if the result is KZR_OK.
uint64_t CopyMkInfoSymToAsym(KzrCtx *ctx, const KzrMkInfo *in, KzrOrselMkInfo *out) {
  if (in == nullptr || out == nullptr) return KZR_ERR_PARAM;
  KzrOrselMkInfo o{};
  o.domainId = in->domainId;
  o.keyId = in->keyId;
  o.reserved = 0;
  o.keyType = in->keyType;
  o.status = in->status;
  // The symmetric record keeps this value in its reserved field; CopyMkInfoAsymToSym puts it back
  // there, so a round trip preserves it.
  o.keyFrom = in->reserved;
  VbrnDateTime create{}, expire{};
  uint64_t ret = CopyDateTimes(ctx, in->createTime, in->expireTime, &create, &expire);
  o.createTime = create;
  o.expireTime = expire;
  *out = o;
  return ret;
}

// Reverse of CopyMkInfoSymToAsym; the reserved field of in is dropped. Here out is filled field by
// field, so a failed date copy leaves it partly written.
uint64_t CopyMkInfoAsymToSym(KzrCtx *ctx, const KzrOrselMkInfo *in, KzrMkInfo *out) {
  if (in == nullptr || out == nullptr) return KZR_ERR_PARAM;
  KzrOrselMkInfo i = *in;
  out->domainId = i.domainId;
  out->keyId = i.keyId;
  out->keyType = i.keyType;
  out->status = i.status;
  out->reserved = i.keyFrom;
  VbrnDateTime create = i.createTime, expire = i.expireTime;
  return CopyDateTimes(ctx, create, expire, &out->createTime, &out->expireTime);
}

}  // extern "C"
