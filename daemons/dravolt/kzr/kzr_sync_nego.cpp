// Synchronisation context, plain-transfer setting, configuration exchange
// and the key-agreement negotiation of master and agent.
#include "kzr_sync_nego.h"

#include <string.h>

#include <openssl/crypto.h>

#include "cac_adapter.h"
#include "cac_env.h"
#include "kzr_ctx.h"
#include "kzr_ksm.h"
#include "kzr_sys.h"
#include "vbrn_util.h"

namespace {

// This one bound sizes the private-key buffer as well as the public-key field, and it is the
// capacity handed to the key generation and derivation calls.
constexpr uint32_t kPubMax = KZR_SYNC_DH_PUB_MAX;

// Gives the send and receive helpers a byte view of an integer or a packed record, so what is
// passed must already be in network order, or be converted after it is received.
uint8_t *Raw(void *p) { return static_cast<uint8_t *>(p); }

// A u32 message (DH support) of the given type.
uint64_t SendU32Msg(KzrCtx *ctx, uint16_t type, uint32_t value, void *param, KzrSyncSendFunc send) {
  // The value is swapped in a local copy, so the caller's stays in host order. A support of 1
  // travels as the bytes 00 00 00 01 behind a header with length 4.
  uint32_t net = VbrnConvertByteOrderLong(VBRN_HOST_TO_NET, value);
  return KzrSendInfoWithHeader(ctx, type, Raw(&net), sizeof(net), param, send);
}

void ListToNet(const uint32_t *list, KzrSyncDhAlgList *out) {
  // All 16 entries are converted, not just those before the terminator. A zero entry is the same
  // in both byte orders, so the end of the list survives.
  CvtByteOrderForU32Arr(list, KZR_SYNC_DH_ALG_NUM, out->alg, KZR_SYNC_DH_ALG_NUM,
                        VBRN_HOST_TO_NET);
}

void ListToHost(KzrSyncDhAlgList *list) {
  // Source and destination are the same array, so the list must be converted exactly once after it
  // is received; a second call would swap it back.
  CvtByteOrderForU32Arr(list->alg, KZR_SYNC_DH_ALG_NUM, list->alg, KZR_SYNC_DH_ALG_NUM,
                        VBRN_NET_TO_HOST);
}

// Key pairs and public keys of one negotiation, cleared on every path.
struct DhKeys {
  // Held on the stack of the negotiating function. The destructor runs on whichever return is
  // taken, and OPENSSL_cleanse is used because a plain memset of a dying object may be optimised
  // away.
  uint8_t pri[kPubMax] = {};
  // Starts as the buffer's capacity and is passed by address to the call that fills pri, which
  // leaves the real length for the later use of the key.
  uint32_t priLen = kPubMax;
  KzrSyncDhPub own = {};
  KzrSyncDhPub peer = {};
  ~DhKeys() {
    OPENSSL_cleanse(pri, sizeof(pri));
    OPENSSL_cleanse(&own, sizeof(own));
    OPENSSL_cleanse(&peer, sizeof(peer));
  }
};

uint64_t CheckPeerPubLen(KzrCtx *ctx, KzrSyncDhPub *peer, const char *fmt) {
  // The length has to be swapped before it is compared: 65 arrives as 00 00 00 41, which a
  // little-endian host would otherwise read as 1090519040. The record is changed in place, so this
  // must run once per received key.
  VbrnCvtByteOrderForSyncDhPub(peer, VBRN_NET_TO_HOST);
  // The length comes from the peer and later tells the derivation how much of the 164-byte array
  // to read. 164 passes and 165 is refused, so the read cannot run past the field.
  if (peer->keyLen > kPubMax) {
    KZR_LOG_ERR(ctx, fmt, peer->keyLen);
    return KZR_ERR_SYNC_KEY_LONG;
  }
  return KZR_OK;
}

// Both supports known: the plain road (setting permitting) when either is
// not 1, and *done set; otherwise the own algorithm list.
uint64_t AfterSupport(KzrCtx *ctx, const KzrSyncCtx *s, bool master, uint32_t local,
                      uint32_t peer, const uint8_t *table, uint32_t tableLen, KzrSyncShare *share,
                      uint32_t own[KZR_SYNC_DH_ALG_NUM], bool *done) {
  const char *side = master ? "master" : "agent";
  KZR_LOG(ctx, VBRN_LOG_INFO, "%s localsupport:%u, peersupport:%u.", side, local, peer);
  // Both sides hold the same two values after the swap and apply the same test, so they leave the
  // negotiation at the same point. With local 1 and peer 0, neither sends an algorithm list.
  if (local != 1 || peer != 1) {
    KZR_LOG(ctx, VBRN_LOG_WARN, master ? "master support dh failed." : " agent support dh failed.");
    *done = true;
    // Missing support does not by itself permit plain records. With the setting off, this returns
    // the refusal and share->plain stays 0, although done is already set.
    uint64_t ret = KzrSyncCheckPlainAllowed(ctx, side, "no key-agreement support");
    if (ret == KZR_OK) share->plain = 1;
    return ret;
  }
  // A list set by the caller is taken over as it is; the support table matters here just for the
  // default algorithm used when that list is empty.
  uint64_t ret = KzrCheckDHAlg(ctx, own, KZR_SYNC_DH_ALG_NUM, s->ctrl.dhAlg, KZR_SYNC_DH_ALG_NUM,
                               table, tableLen);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, master ? "check dh alg failed %lu." : "agent check dh alg failed %lu.",
                (unsigned long)ret);
  }
  return ret;
}

// ---- master ------------------------------------------------------------------------------

uint64_t MasterNegotiateSteps(KzrCtx *ctx, KzrSyncCtx *s, KzrSyncShare *share, uint32_t *support) {
  // The master's half runs in four swaps: capability, DH support, algorithm list, public key.
  // AgentNegotiateSteps mirrors them, receiving where this side sends, so a step added, dropped or
  // moved here needs the same change there or both sides lose their place in the stream. The
  // capability itself is bit 0x80 of the first byte, with the other seven bytes zero.
  uint8_t mine[KZR_SYNC_NEGO_CAP_LEN] = {KZR_SYNC_NEGO_CAP_BIT};
  uint8_t peer[KZR_SYNC_NEGO_CAP_LEN] = {};
  uint64_t ret = KzrMasterSyncTwoWayChannel(ctx, KZR_SYNC_MSG_NEGO_CAP, mine, sizeof(mine),
                                            s->sendParam, s->send, peer, sizeof(peer),
                                            s->recvParam, s->recv);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "send and recv nego cap failed %lu.", (unsigned long)ret);
    return ret;
  }
  // Just the one bit is tested, so other bits in the byte do not matter: 0x81 passes and 0x01 is
  // refused.
  if ((peer[0] & KZR_SYNC_NEGO_CAP_BIT) == 0) {
    KZR_LOG_ERR(ctx, "peer does not take part in the negotiation, cap byte %u.", peer[0]);
    return KZR_ERR_NEGO_PEER;
  }
  uint8_t table[KZR_SYNC_DH_TABLE_LEN] = {};
  uint32_t tableLen = sizeof(table);
  ret = KzrCommonPrepareForDh(ctx, s, support, table, &tableLen);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "master KzrCommonPrepareForDh failed %lu.", (unsigned long)ret);
    return ret;
  }
  // Network order goes into a separate variable because *support is still needed in host order, by
  // AfterSupport and by the caller's failure log.
  uint32_t mineNet = VbrnConvertByteOrderLong(VBRN_HOST_TO_NET, *support);
  uint32_t peerSupport = 0;
  ret = KzrMasterSyncTwoWayChannel(ctx, KZR_SYNC_MSG_DH_SUPPORT, Raw(&mineNet), sizeof(mineNet),
                                   s->sendParam, s->send, Raw(&peerSupport), sizeof(peerSupport),
                                   s->recvParam, s->recv);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "support send and recv failed %lu.", (unsigned long)ret);
    return ret;
  }
  peerSupport = VbrnConvertByteOrderLong(VBRN_NET_TO_HOST, peerSupport);
  uint32_t own[KZR_SYNC_DH_ALG_NUM] = {};
  bool done = false;
  ret = AfterSupport(ctx, s, true, *support, peerSupport, table, tableLen, share, own, &done);
  // When done is set without an error, the plain road was chosen: share->plain is 1, own is still
  // all zero and no key agreement follows.
  if (ret != KZR_OK || done) return ret;
  KzrSyncDhAlgList ownNet, peerList = {};
  ListToNet(own, &ownNet);
  ret = KzrMasterSyncTwoWayChannel(ctx, KZR_SYNC_MSG_DH_ALG, Raw(&ownNet), sizeof(ownNet),
                                   s->sendParam, s->send, Raw(&peerList), sizeof(peerList),
                                   s->recvParam, s->recv);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "send and recv dh alg failed %lu.", (unsigned long)ret);
    return ret;
  }
  ListToHost(&peerList);
  // The master's list goes first because its order decides the choice. The agent also passes the
  // master's list first, so both reach the same algorithm without sending the result.
  ret = KzrAsymGetAlg(ctx, own, KZR_SYNC_DH_ALG_NUM, peerList.alg, KZR_SYNC_DH_ALG_NUM,
                      &share->dhAlg, &share->cipherAlg, &share->kdfAlg);
  if (ret != KZR_OK) return ret;
  KZR_LOG(ctx, VBRN_LOG_INFO, "master get mix lag = %u", share->dhAlg);

  // Declared after the algorithm is settled, so from here on a return wipes whatever key material
  // has been produced.
  DhKeys keys;
  // Goes in as the capacity of own.key and comes back as the length of the generated key, which is
  // then stored in the record for the peer.
  uint32_t pubLen = kPubMax;
  ret = CacEnvMasterDhGenKeypair(ctx, &s->dhFuns, share->dhAlg, keys.pri, &keys.priLen,
                                 keys.own.key, &pubLen);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "master create key pair failed %lu.", (unsigned long)ret);
    return ret;
  }
  keys.own.keyLen = pubLen;
  // From here own is in network order and is meant for sending alone; its keyLen must not be used
  // as a number on this side again.
  VbrnCvtByteOrderForSyncDhPub(&keys.own, VBRN_HOST_TO_NET);
  // The whole 168-byte record is exchanged whatever the key's real length, so both sides can
  // expect a fixed body size; keyLen tells how much of the field is key.
  ret = KzrMasterSyncTwoWayChannel(ctx, KZR_SYNC_MSG_DH_PUB, Raw(&keys.own), sizeof(keys.own),
                                   s->sendParam, s->send, Raw(&keys.peer), sizeof(keys.peer),
                                   s->recvParam, s->recv);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "send and recv public key failed %lu.", (unsigned long)ret);
    // The key pair exists by now, so the key-agreement state is released before leaving. No secret
    // has been derived yet, so share holds nothing but the chosen algorithm numbers.
    CacEnvReleaseDHCtx(ctx);
    return ret;
  }
  ret = CheckPeerPubLen(ctx, &keys.peer, "peerPubKeyInfo.keyLen too much, keyLen: %u.");
  if (ret == KZR_OK) {
    // Set to the buffer's capacity before the call, which replaces it with the real secret length.
    // The zero left by the initial memset would announce a buffer of no size.
    share->secretLen = sizeof(share->secret);
    ret = CacEnvMasterDhShareKeyDerive(ctx, &s->dhFuns, share->dhAlg, keys.pri, keys.priLen,
                                       keys.peer.key, keys.peer.keyLen, share->secret,
                                       &share->secretLen);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "gen share key failed %lu.", (unsigned long)ret);
      KZR_LOG_ERR(ctx, "master gen share key failed %lu.", (unsigned long)ret);
    }
  }
  // Covers both an overlong peer key and a failed derivation, which may have left part of a secret
  // behind. On success neither call runs: share goes out with the secret in it, and its holder has
  // to end it with KzrSyncShareClear.
  if (ret != KZR_OK) {
    CacEnvReleaseDHCtx(ctx);
    KzrSyncShareClear(share);
  }
  return ret;
}

// ---- agent ---------------------------------------------------------------------------------

// The master's capability; a batch header in its place is a master that
// does not negotiate and sends plain records.
uint64_t AgentRecvNegoCap(KzrCtx *ctx, KzrSyncCtx *s, uint8_t *peer) {
  // The header is taken off the channel on its own because its type has to be known before the
  // body is read. No digest is passed, as negotiation messages are not part of the key data's
  // hash.
  KzrSyncMkHeader hdr;
  if (SyncRecvHeader(ctx, nullptr, &hdr, s->recvParam, s->recv) != KZR_OK) {
    KZR_LOG_ERR(ctx, "recv agent msg header data failed %u", KZR_SYNC_HEADER_LEN);
    return KZR_ERR_SYNC_HDR_RECV;
  }
  if (hdr.type == KZR_SYNC_MSG_BATCH) {
    uint64_t ret = KzrSyncCheckPlainAllowed(ctx, "agent", "master without negotiation");
    if (ret != KZR_OK) return ret;
  }
  return KzrRecvInfoAfterHeader(ctx, &hdr, KZR_SYNC_MSG_NEGO_CAP, peer, KZR_SYNC_NEGO_CAP_LEN,
                                s->recvParam, s->recv);
}

// The master's DH support, or an error message of 8 bytes in its place.
uint64_t AgentRecvDhSupport(KzrCtx *ctx, KzrSyncCtx *s, uint32_t *peerSupport) {
  KzrSyncMkHeader hdr;
  if (SyncRecvHeader(ctx, nullptr, &hdr, s->recvParam, s->recv) != KZR_OK) {
    KZR_LOG_ERR(ctx, "recv agent msg header data failed %u", KZR_SYNC_HEADER_LEN);
    return KZR_ERR_SYNC_HDR_RECV;
  }
  // Error messages come in two sizes. The 8-byte form is read here, while the 4-byte form that
  // SyncSendErrorMsg writes goes on to KzrRecvInfoAfterHeader, which returns the peer's code
  // itself.
  if (hdr.type == KZR_SYNC_MSG_ERROR && hdr.length == sizeof(uint64_t)) {
    uint8_t value[8];
    if (KzrRecvData(ctx, s->recvParam, value, sizeof(value), s->recv, "AgentRecvDhSupport") == 0) {
      KZR_LOG_ERR(ctx, " recv error msg data failed.");
      return KZR_ERR_SYNC_PAYLOAD;
    }
    uint64_t code = VbrnByteArrToBigInt(value, sizeof(value));
    // A zero must not be passed on, because it equals KZR_OK. The caller would go on with
    // peerSupport still 0, and AfterSupport would treat that as a peer without key agreement and
    // turn to the plain road.
    if (code != 0) return code;
    // No share key was negotiated: the encrypted reception cannot follow.
    KZR_LOG_ERR(ctx, "error msg value 0 in place of dh support, no share key negotiated.");
    return KZR_ERR_NEGO_PEER;
  }
  // A foreign type ends the negotiation before any of its body is read. Type 6 is let through so
  // that its code, rather than a type error, reaches the caller.
  if (hdr.type != KZR_SYNC_MSG_DH_SUPPORT && hdr.type != KZR_SYNC_MSG_ERROR) {
    KZR_LOG_ERR(ctx, " recv error msg data failed, msg type = %u.", hdr.type);
    return KZR_ERR_SYNC_MSG_TYPE;
  }
  uint64_t ret = KzrRecvInfoAfterHeader(ctx, &hdr, KZR_SYNC_MSG_DH_SUPPORT, Raw(peerSupport),
                                        sizeof(*peerSupport), s->recvParam, s->recv);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "check header in recv dh support failed, ret = %lu", (unsigned long)ret);
    return ret;
  }
  *peerSupport = VbrnConvertByteOrderLong(VBRN_NET_TO_HOST, *peerSupport);
  return KZR_OK;
}

uint64_t AgentNegotiateSteps(KzrCtx *ctx, KzrSyncCtx *s, KzrSyncShare *share) {
  // The agent's half of the four swaps. It receives before it sends in each of them, since the
  // master opens every swap and two sides waiting in blocking callbacks would never move on.
  uint8_t peer[KZR_SYNC_NEGO_CAP_LEN] = {};
  uint8_t mine[KZR_SYNC_NEGO_CAP_LEN] = {KZR_SYNC_NEGO_CAP_BIT};
  uint64_t ret = AgentRecvNegoCap(ctx, s, peer);
  if (ret == KZR_OK) {
    // The answer goes out just when the master's capability arrived. After a failure the caller
    // sends an error message in its place.
    ret = KzrSendInfoWithHeader(ctx, KZR_SYNC_MSG_NEGO_CAP, mine, sizeof(mine), s->sendParam,
                                s->send);
  }
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "agent send and recv nego cap failed %lu.", (unsigned long)ret);
    return ret;
  }
  // Tested after the agent's own capability was sent, so the swap is complete and the refusal that
  // KzrAgentNegotiate sends arrives where the master expects the next answer.
  if ((peer[0] & KZR_SYNC_NEGO_CAP_BIT) == 0) {
    KZR_LOG_ERR(ctx, "peer does not take part in the negotiation, cap byte %u.", peer[0]);
    return KZR_ERR_NEGO_PEER;
  }
  uint32_t support = 0;
  uint8_t table[KZR_SYNC_DH_TABLE_LEN] = {};
  uint32_t tableLen = sizeof(table);
  ret = KzrCommonPrepareForDh(ctx, s, &support, table, &tableLen);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "agent KzrCommonPrepareForDh failed %lu.", (unsigned long)ret);
    return ret;
  }
  uint32_t peerSupport = 0;
  ret = AgentRecvDhSupport(ctx, s, &peerSupport);
  if (ret != KZR_OK) return ret;
  ret = SendU32Msg(ctx, KZR_SYNC_MSG_DH_SUPPORT, support, s->sendParam, s->send);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "agent send dh support failed, ret = %lu.", (unsigned long)ret);
    return ret;
  }
  uint32_t own[KZR_SYNC_DH_ALG_NUM] = {};
  bool done = false;
  ret = AfterSupport(ctx, s, false, support, peerSupport, table, tableLen, share, own, &done);
  if (ret != KZR_OK || done) return ret;
  KzrSyncDhAlgList masterList = {};
  ret = KzrRecvInfoWithHeader(ctx, nullptr, KZR_SYNC_MSG_DH_ALG, Raw(&masterList),
                              sizeof(masterList), s->recvParam, s->recv);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "agent recv dh alg failed, ret = %lu", (unsigned long)ret);
    return ret;
  }
  ListToHost(&masterList);
  // The choice is made before the agent answers with its own list. If nothing matches, the error
  // message takes the list's place, and the master, waiting for that list, gets the agent's code.
  ret = KzrAsymGetAlg(ctx, masterList.alg, KZR_SYNC_DH_ALG_NUM, own, KZR_SYNC_DH_ALG_NUM,
                      &share->dhAlg, &share->cipherAlg, &share->kdfAlg);
  if (ret != KZR_OK) return ret;
  KzrSyncDhAlgList ownNet;
  ListToNet(own, &ownNet);
  ret = KzrSendInfoWithHeader(ctx, KZR_SYNC_MSG_DH_ALG, Raw(&ownNet), sizeof(ownNet),
                              s->sendParam, s->send);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "agent send dh alg data failed, ret = %lu.", (unsigned long)ret);
    return ret;
  }

  DhKeys keys;
  ret = KzrRecvInfoWithHeader(ctx, nullptr, KZR_SYNC_MSG_DH_PUB, Raw(&keys.peer),
                              sizeof(keys.peer), s->recvParam, s->recv);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "agent recv public key failed, ret = %lu.", (unsigned long)ret);
    return ret;
  }
  ret = CheckPeerPubLen(ctx, &keys.peer, "peerPubKeyInfo.keyLen too much, keyLen: %u\n");
  if (ret != KZR_OK) return ret;
  uint32_t pubLen = kPubMax;
  share->secretLen = sizeof(share->secret);
  // The master's public key is already here, so one call yields both the agent's own public key
  // and the shared secret; the master needs separate generation and derivation calls because its
  // key must leave first.
  ret = CacEnvAgentDhShareKeyDerive(ctx, &s->dhFuns, share->dhAlg, keys.pri, &keys.priLen,
                                    keys.peer.key, keys.peer.keyLen, keys.own.key, &pubLen,
                                    share->secret, &share->secretLen);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "agent gen share key failed %lu.", (unsigned long)ret);
  } else {
    keys.own.keyLen = pubLen;
    VbrnCvtByteOrderForSyncDhPub(&keys.own, VBRN_HOST_TO_NET);
    // Sent after the derivation succeeded, so the master does not receive a public key for a
    // secret the agent failed to compute. A failed send still discards the secret below.
    ret = KzrSendInfoWithHeader(ctx, KZR_SYNC_MSG_DH_PUB, Raw(&keys.own), sizeof(keys.own),
                                s->sendParam, s->send);
    if (ret != KZR_OK) {
      KZR_LOG_ERR(ctx, "agent send public key failed, ret = %lu.", (unsigned long)ret);
    }
  }
  // Reached after a failed derivation or a failed send. In both cases the secret must go, since
  // the two sides do not share it.
  if (ret != KZR_OK) {
    CacEnvReleaseDHCtx(ctx);
    KzrSyncShareClear(share);
  }
  return ret;
}

// ---- configuration exchange ------------------------------------------------------------------

uint64_t SyncCnfPreconditions(KzrCtx *ctx) {
  // The configuration and memory check comes first, and its error wins when both checks would
  // fail.
  uint64_t ret = MemCheckKsfMemAndCfg(ctx);
  return ret != KZR_OK ? ret : CacNotSupportUnderTee(ctx);
}

// One message of the configuration count: the answer the master is sent.
uint64_t AgentHandleCnfMsg(KzrCtx *ctx, KzrSyncCnf *cnf, void *param, KzrSyncRecvFunc recv) {
  // The return value is both the answer for the master and the agent's own result. The exception
  // is a header that could not be received, which the caller does not answer.
  KzrSyncMkHeader hdr;
  if (SyncRecvHeader(ctx, nullptr, &hdr, param, recv) != KZR_OK) {
    KZR_LOG_ERR(ctx, "recv master msg header data failed %u", KZR_SYNC_HEADER_LEN);
    return KZR_ERR_SYNC_HDR_RECV;
  }
  if (hdr.type == KZR_SYNC_MSG_CNF) {
    // The length must be exactly 28, the size of the packed record, because that many bytes are
    // then read straight into it.
    uint64_t ret = SyncCheckHeader(ctx, &hdr, KZR_SYNC_MSG_CNF, KZR_SYNC_VERSION,
                                   sizeof(KzrSyncCnf));
    if (ret != KZR_OK) return ret;
    KzrSyncCnf in;
    if (KzrRecvData(ctx, param, Raw(&in), sizeof(in), recv, "KzrSyncAgentRecvCnf") == 0) {
      KZR_LOG_ERR(ctx, "recv master send cnf %u failed", (unsigned)sizeof(in));
      return KZR_ERR_SYNC_CNF_DATA;
    }
    VbrnCvtByteOrderForSyncCnf(&in, VBRN_NET_TO_HOST);
    // The algorithm comes from the peer, so it must be of digest type before it is accepted. The
    // output is written after this test, so a refused record leaves cnf as it was; with several
    // configuration messages the last accepted one stands.
    if (CacAlgIdToType(in.hashAlg) != CAC_ALG_TYPE_DIGEST) {
      KZR_LOG_ERR(ctx, "Hash alg id %u not supported", in.hashAlg);
      return KZR_ERR_SYMM_ALG;
    }
    *cnf = in;
    return KZR_OK;
  }
  KZR_LOG(ctx, VBRN_LOG_WARN, "recv agent response header type %hu is unknown", hdr.type);
  // The length is the peer's and the buffer below is fixed: 512 bytes are accepted, 513 are
  // refused with the body left unread.
  if (hdr.length > KZR_SYNC_UNKNOWN_BODY_MAX) {
    KZR_LOG_ERR(ctx, "recv msg len %u too loog", hdr.length);
    return KZR_ERR_SYNC_HDR_LEN;
  }
  uint8_t body[KZR_SYNC_UNKNOWN_BODY_MAX];
  // The body of an unknown type is read and dropped so that the next receive starts at a header
  // again. An empty body skips the callback, and the message is answered with success.
  if (hdr.length > 0 &&
      KzrRecvData(ctx, param, body, hdr.length, recv, "SyncHandleUnknownTypeMsg") == 0) {
    return KZR_ERR_SYNC_CNF_DATA;
  }
  return KZR_OK;
}

}  // namespace

extern "C" {

void KzrSyncShareClear(KzrSyncShare *share) {
  // Wipes the whole structure, so the secret, the algorithm numbers and the plain flag all become
  // zero. The structure itself stays with its owner and may be null.
  if (share != nullptr) OPENSSL_cleanse(share, sizeof(*share));
}

// ---- plain-transfer setting ---------------------------------------------------------------------

uint64_t MultiKzrSetPlainSyncAllowed(KzrCtx *ctx, uint32_t allowed) {
  // Values above 1 are refused rather than treated as true, because KzrIsPlainSyncAllowed compares
  // with exactly 1.
  if (ctx == nullptr || allowed > 1) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // The setting belongs to the KzrCtx, not to one synchronisation context, so it governs every
  // negotiation run with this ctx from the next check onwards.
  ctx->plainSyncAllowed = allowed;
  KZR_LOG(ctx, VBRN_LOG_INFO, "plain key synchronisation %s.", allowed ? "allowed" : "refused");
  return KZR_OK;
}

uint64_t KzrSetPlainSyncAllowed(uint32_t allowed) {
  return MultiKzrSetPlainSyncAllowed(GetKzrCtx(), allowed);
}

uint32_t KzrIsPlainSyncAllowed(KzrCtx *ctx) {
  // Without a context the answer is 0, so a missing setting counts as refusal.
  return ctx != nullptr && ctx->plainSyncAllowed == 1 ? 1 : 0;
}

uint64_t KzrSyncCheckPlainAllowed(KzrCtx *ctx, const char *side, const char *road) {
  // The common gate for the plain road on both sides. The side and road texts serve the log alone;
  // the decision rests on the setting.
  if (KzrIsPlainSyncAllowed(ctx) == 1) {
    KZR_LOG(ctx, VBRN_LOG_WARN, "%s: master keys travel in plain records (%s).", side, road);
    return KZR_OK;
  }
  KZR_LOG_ERR(ctx, "%s: plain key transfer refused (%s), plain synchronisation is not allowed.",
              side, road);
  return KZR_ERR_SYNC_PLAIN_REFUSED;
}

// ---- context ------------------------------------------------------------------------------------

uint64_t KzrSyncCreateCtx(KzrCtx *ctx, KzrSyncCtx **out, void *sendParam, KzrSyncSendFunc send,
                          void *recvParam, KzrSyncRecvFunc recv) {
  if (out == nullptr) return KZR_ERR_PARAM;
  KzrSyncCtx *s = static_cast<KzrSyncCtx *>(KZR_MEM_ALLOC(ctx, sizeof(KzrSyncCtx)));
  if (s == nullptr) return KZR_ERR_MALLOC;
  // Zeroing makes the defaults: an empty algorithm list, both asym flags 0 and no result.
  // KzrSyncFinalCtx relies on result being null until one is stored.
  memset(s, 0, sizeof(*s));
  s->version = KZR_SYNC_CTX_VERSION;
  // Negotiation is on unless KzrSyncSetNegoCapability turns it off.
  s->negoCap = 1;
  s->sendParam = sendParam;
  s->send = send;
  s->recvParam = recvParam;
  s->recv = recv;
  DhFuns table;
  memset(&table, 0, sizeof(table));
  // The lookup fills a local table that is copied on success alone, so a failed lookup leaves
  // dhFuns all zero instead of half filled. Creation still succeeds, and whether key agreement is
  // usable is decided later, in KzrCommonPrepareForDh.
  if (CacEnvDhSymbolSupport(ctx, &table) == KZR_OK) s->dhFuns = table;
  *out = s;
  return KZR_OK;
}

uint64_t KzrSyncSetNegoCapability(KzrSyncCtx *syncCtx, uint32_t capability) {
  if (syncCtx == nullptr || capability > 1) return KZR_ERR_PARAM;
  // With 0, both negotiation functions skip the message swaps and go straight to the
  // plain-transfer check.
  syncCtx->negoCap = capability;
  return KZR_OK;
}

uint64_t KzrSyncSetCtrlParam(KzrCtx *ctx, KzrSyncCtx *syncCtx, const KzrSyncCtrlParam *ctrl) {
  if (syncCtx == nullptr || ctrl == nullptr || ctrl->asymFlagA > 1 || ctrl->asymFlagB > 1) {
    KZR_LOG_ERR(ctx, "parameter value invalid.");
    return KZR_ERR_PARAM;
  }
  uint8_t table[KZR_SYNC_DH_TABLE_LEN] = {};
  uint32_t tableLen = sizeof(table);
  // The list is checked against the algorithms of this environment before anything is stored, so a
  // refused call leaves the earlier parameters in force. The table is needed for this check alone
  // and is dropped.
  uint64_t ret = KzrCheckCtrlParam(ctx, ctrl->dhAlg, table, &tableLen);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "check ctrl param failed %lu.", (unsigned long)ret);
    return ret;
  }
  syncCtx->ctrl = *ctrl;
  return KZR_OK;
}

void KzrSyncFinalCtx(KzrCtx *ctx, KzrSyncCtx *syncCtx) {
  if (syncCtx == nullptr) return;
  // The entries are freed before the structure that points to them. After that the context is
  // wiped as it is freed, and the caller's pointer is no longer valid.
  if (syncCtx->result != nullptr) {
    KZR_MEM_FREE(ctx, syncCtx->result->entries);
    KZR_MEM_FREE(ctx, syncCtx->result);
  }
  KZR_MEM_CLEAR_FREE(ctx, syncCtx, sizeof(*syncCtx));
}

uint64_t KzrCheckSyncCtx(KzrCtx *ctx, const KzrSyncCtx *syncCtx) {
  // The callback parameters must be non-null too, so a transport that needs no parameter still has
  // to supply some pointer.
  if (syncCtx == nullptr || syncCtx->sendParam == nullptr || syncCtx->send == nullptr ||
      syncCtx->recvParam == nullptr || syncCtx->recv == nullptr || syncCtx->negoCap > 1) {
    KZR_LOG(ctx, VBRN_LOG_ERROR, "%s - %d, parameter invalid.", "KzrCheckSyncCtx", __LINE__);
    return KZR_ERR_PARAM;
  }
  return KZR_OK;
}

// ---- algorithm choice -------------------------------------------------------------------------------

uint64_t KzrCheckCtrlParam(KzrCtx *ctx, const uint32_t list[KZR_SYNC_DH_ALG_NUM], uint8_t *table,
                           uint32_t *tableLen) {
  // On entry tableLen is the table's capacity; afterwards it is the length used for the lookups,
  // here and later in KzrCheckDHAlg.
  uint64_t ret = CacEnvGetSupportDHAlg(ctx, table, tableLen);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "CacEnvGetSupportDHAlg failed %lu.", (unsigned long)ret);
    return ret;
  }
  // The list ends at the first zero or after 16 entries, and one unsupported entry refuses all of
  // it. For a list of P-256, 0, SM2, just P-256 is checked; an empty list passes.
  for (uint32_t i = 0; i < KZR_SYNC_DH_ALG_NUM && list[i] != 0; i++) {
    if (CacEnvCheckSupportDHAlg(ctx, list[i], table, *tableLen) != 1) {
      KZR_LOG_ERR(ctx, "alg support failed %u.", list[i]);
      return KZR_ERR_DH_UNSUPPORTED;
    }
  }
  return KZR_OK;
}

uint64_t KzrCommonPrepareForDh(KzrCtx *ctx, const KzrSyncCtx *syncCtx, uint32_t *support,
                               uint8_t *table, uint32_t *tableLen) {
  *support = CacEnvCheckSupportDh(ctx, &syncCtx->dhFuns) == KZR_OK ? 1 : 0;
  // Missing key agreement is reported through support as 0, not as an error, because the peer must
  // still be told. An unsupported algorithm in the caller's list, in contrast, ends the
  // negotiation.
  return KzrCheckCtrlParam(ctx, syncCtx->ctrl.dhAlg, table, tableLen);
}

uint64_t KzrCheckDHAlg(KzrCtx *ctx, uint32_t *out, uint32_t outCount, const uint32_t *ctrl,
                       uint32_t ctrlCount, const uint8_t *table, uint32_t tableLen) {
  if (out == nullptr || ctrl == nullptr || outCount == 0) return KZR_ERR_PARAM;
  // The unused tail must be zero, since readers of the list stop at the first zero and all 16
  // entries are sent.
  memset(out, 0, outCount * sizeof(uint32_t));
  if (ctrlCount > 0 && ctrl[0] != 0) {
    // No support check is needed for these entries here, because KzrCommonPrepareForDh has already
    // checked the same list. The smaller count bounds the copy.
    memcpy(out, ctrl, (ctrlCount < outCount ? ctrlCount : outCount) * sizeof(uint32_t));
    return KZR_OK;
  }
  // The default has not been checked before, unlike a caller's list, so it is looked up in the
  // table now.
  if (CacEnvCheckSupportDHAlg(ctx, CAC_ALG_DH_X25519, table, tableLen) != 1) {
    KZR_LOG_ERR(ctx, "alg support failed %u.", CAC_ALG_DH_X25519);
    return KZR_ERR_DH_UNSUPPORTED;
  }
  out[0] = CAC_ALG_DH_X25519;
  return KZR_OK;
}

uint64_t KzrAsymGetAlg(KzrCtx *ctx, const uint32_t *a, uint32_t countA, const uint32_t *b,
                       uint32_t countB, uint32_t *dhAlg, uint32_t *cipherAlg, uint32_t *kdfAlg) {
  uint32_t chosen = 0;
  // The first entry of a that also occurs in b wins, so a's order counts and b's does not. With a
  // = P-256, X25519 and b = X25519, P-256 the result is P-256. A zero ends either list early.
  for (uint32_t i = 0; i < countA && a[i] != 0 && chosen == 0; i++) {
    for (uint32_t j = 0; j < countB && b[j] != 0; j++) {
      if (a[i] == b[j]) {
        chosen = a[i];
        break;
      }
    }
  }
  if (chosen == 0) {
    KZR_LOG_ERR(ctx, "dh alg interact failed %lu.", (unsigned long)KZR_ERR_DH_NO_COMMON);
    return KZR_ERR_DH_NO_COMMON;
  }
  // Cipher and key derivation follow from the agreed algorithm and are not negotiated, so both
  // sides must keep the same mapping: SM2 pairs with SM4 and SM3, the other curves with AES and
  // SHA-256. An algorithm without a case fails before the outputs are written.
  switch (chosen) {
    case CAC_ALG_DH_X25519:
    case CAC_ALG_DH_P256:
    case CAC_ALG_DH_P384:
    case CAC_ALG_DH_P521:
      *cipherAlg = KZR_SYNC_SHARE_CIPHER_AES;
      *kdfAlg = KZR_SYNC_SHARE_KDF_SHA256;
      break;
    case CAC_ALG_DH_SM2:
      *cipherAlg = KZR_SYNC_SHARE_CIPHER_SM4;
      *kdfAlg = KZR_SYNC_SHARE_KDF_SM3;
      break;
    default:
      KZR_LOG_ERR(ctx, "convert dh alg to cipher alg failed %lu.",
                  (unsigned long)KZR_ERR_DH_NO_CIPHER);
      return KZR_ERR_DH_NO_CIPHER;
  }
  *dhAlg = chosen;
  return KZR_OK;
}

// ---- configuration exchange ---------------------------------------------------------------------------

uint64_t KzrSyncMasterSendCnf(KzrCtx *ctx, void *param, KzrSyncSendFunc send,
                              KzrSyncRecvFunc recv) {
  uint64_t ret = SyncCnfPreconditions(ctx);
  if (ret != KZR_OK) return ret;
  if (SyncSendHeader(ctx, KZR_SYNC_MSG_CNF_COUNT, sizeof(uint16_t), param, send) == 0) {
    return KZR_ERR_SYNC_HDR_SEND;
  }
  // One configuration message is announced, sent as the bytes 00 01, and so one answer is awaited
  // at the end. Announcing more would need as many messages and as many answers read, since the
  // agent answers them one by one.
  uint16_t count = VbrnConvertByteOrderShort(VBRN_HOST_TO_NET, 1);
  if (KzrSendData(ctx, param, Raw(&count), sizeof(count), send, "SyncSendCnfCount") == 0) {
    return KZR_ERR_SYNC_CNF_COUNT;
  }
  if (SyncSendHeader(ctx, KZR_SYNC_MSG_CNF, sizeof(KzrSyncCnf), param, send) == 0) {
    return KZR_ERR_SYNC_HDR_SEND;
  }
  KzrSyncCnf cnf = {};
  // The record is zeroed first, so its reserved bytes go out as zeros and not as stack contents.
  cnf.hashAlg = CfgGetHashAlg(ctx);
  VbrnCvtByteOrderForSyncCnf(&cnf, VBRN_HOST_TO_NET);
  if (KzrSendData(ctx, param, Raw(&cnf), sizeof(cnf), send, "KzrSyncMasterSendCnf") == 0) {
    KZR_LOG_ERR(ctx, "send configure data failed %u", (unsigned)sizeof(cnf));
    return KZR_ERR_SYNC_DATA;
  }
  // The agent's verdict becomes the result: a record it refused makes this call fail with the
  // agent's code even though all sends worked.
  return SyncRecvAgentResponse(ctx, param, recv);
}

uint64_t KzrSyncAgentRecvCnf(KzrCtx *ctx, KzrSyncCnf **out, void *param, KzrSyncSendFunc send,
                             KzrSyncRecvFunc recv) {
  if (out == nullptr) return KZR_ERR_PARAM;
  *out = nullptr;
  uint64_t ret = SyncCnfPreconditions(ctx);
  if (ret != KZR_OK) return ret;
  KzrSyncCnf *cnf = static_cast<KzrSyncCnf *>(KZR_MEM_ALLOC(ctx, sizeof(KzrSyncCnf)));
  if (cnf == nullptr) return KZR_ERR_MALLOC;
  // If the count is 0, or all messages are of unknown type, the caller receives this zeroed
  // record.
  memset(cnf, 0, sizeof(*cnf));
  KzrSyncMkHeader hdr;
  uint16_t count = 0;
  // A chain in which the first failing step sets ret and skips the rest. The count is converted
  // inside the last condition, so the loop below sees it in host order and at most 10.
  if (SyncRecvHeader(ctx, nullptr, &hdr, param, recv) != KZR_OK) {
    KZR_LOG_ERR(ctx, "recv msg count header data failed %u", KZR_SYNC_HEADER_LEN);
    ret = KZR_ERR_SYNC_HDR_RECV;
  } else if ((ret = SyncCheckHeader(ctx, &hdr, KZR_SYNC_MSG_CNF_COUNT, KZR_SYNC_VERSION,
                                    sizeof(uint16_t))) != KZR_OK) {
  } else if (KzrRecvData(ctx, param, Raw(&count), sizeof(count), recv, "SyncRecvCnfCount") == 0) {
    ret = KZR_ERR_SYNC_CNF_COUNT;
  } else if ((count = VbrnConvertByteOrderShort(VBRN_NET_TO_HOST, count)) >
             KZR_SYNC_CNF_MAX_COUNT) {
    KZR_LOG_ERR(ctx, "recv msg count %hu too big", count);
    ret = KZR_ERR_SYNC_CNF_MANY;
  }
  // Runs once for each announced message and stops at the first failure, so later messages stay
  // unread in the channel.
  for (uint16_t i = 0; ret == KZR_OK && i < count; i++) {
    uint64_t result = AgentHandleCnfMsg(ctx, cnf, param, recv);
    // Without a header there was no message to answer, so the loop ends without a response. Other
    // failures are reported to the master first.
    if (result == KZR_ERR_SYNC_HDR_RECV) {
      ret = result;
      break;
    }
    // The response is sent before the result is judged, because the master waits for it in either
    // case. If sending fails, that error is returned in place of the message's own result.
    ret = SyncSendAgentResponse(ctx, param, send, static_cast<uint32_t>(result));
    if (ret == KZR_OK) ret = result;
  }
  // The record is handed out on full success alone. Otherwise it is freed here and the caller's
  // pointer stays null, so there is nothing to release.
  if (ret != KZR_OK) {
    KZR_MEM_FREE(ctx, cnf);
    return ret;
  }
  *out = cnf;
  return KZR_OK;
}

void KzrSyncAgentRecvCnfFinal(KzrCtx *ctx, KzrSyncCnf *cnf) { KZR_MEM_FREE(ctx, cnf); }

// ---- negotiation ----------------------------------------------------------------------------------------

uint64_t KzrMasterNegotiate(KzrCtx *ctx, KzrSyncCtx *syncCtx, KzrSyncShare *share) {
  if (syncCtx == nullptr || share == nullptr) return KZR_ERR_PARAM;
  // Clears what an earlier run left, so plain is 1 afterwards just when this run chose the plain
  // road. After a failure share may still hold algorithm numbers, so callers must go by the return
  // value.
  memset(share, 0, sizeof(*share));
  // With capability 0 no negotiation message is exchanged on success; the first thing the agent
  // can see is the key data itself.
  if (syncCtx->negoCap != 1) {
    uint64_t ret = KzrSyncCheckPlainAllowed(ctx, "master", "negotiation capability 0");
    if (ret != KZR_OK) {
      // Tell the agent why nothing follows.
      (void)SyncSendErrorMsg(ctx, syncCtx->sendParam, syncCtx->send, (uint32_t)ret);
      return ret;
    }
    share->plain = 1;
    return KZR_OK;
  }
  // Starts at 0 so the failure log has a defined value even when the steps end before support was
  // determined.
  uint32_t support = 0;
  uint64_t ret = MasterNegotiateSteps(ctx, syncCtx, share, &support);
  if (ret != KZR_OK) {
    KZR_LOG_ERR(ctx, "KzrMasterDhCapProcess failed, isSupportDh = %d, ret = %lu.", (int)support,
                (unsigned long)ret);
  }
  return ret;
}

uint64_t KzrAgentNegotiate(KzrCtx *ctx, KzrSyncCtx *syncCtx, KzrSyncShare *share) {
  if (syncCtx == nullptr || share == nullptr) return KZR_ERR_PARAM;
  memset(share, 0, sizeof(*share));
  uint64_t ret;
  // With capability 0 nothing is received here: the decision rests on the local setting, and the
  // channel still stands at the master's first message.
  if (syncCtx->negoCap != 1) {
    KZR_LOG(ctx, VBRN_LOG_INFO, "--agent is new recv master is old");
    ret = KzrSyncCheckPlainAllowed(ctx, "agent", "negotiation capability 0");
    if (ret == KZR_OK) {
      share->plain = 1;
      return KZR_OK;
    }
  } else {
    KZR_LOG(ctx, VBRN_LOG_INFO, "agent is new recv master is new");
    ret = AgentNegotiateSteps(ctx, syncCtx, share);
    if (ret == KZR_OK) return KZR_OK;
    KZR_LOG_ERR(ctx, "KzrAgentDhCapProcess failed, ret = %lu", (unsigned long)ret);
  }
  (void)SyncSendErrorMsg(ctx, syncCtx->sendParam, syncCtx->send, (uint32_t)ret);
  // The reason for the failure is what the caller gets. The outcome of sending the error message
  // is dropped, since a broken channel may be the very cause.
  KZR_LOG_ERR(ctx, "KzrAgentSyncNewMasterRecvKey failed %lu.", (unsigned long)ret);
  return ret;
}

// ---- public configuration exchange and context operations ---------------------------------------

uint64_t MultiKzrMasterSendCnf(KzrCtx *ctx, void *peer, KzrSyncSendFunc send,
                               KzrSyncRecvFunc recv) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  // The sender must be allowed to manage keys, whereas the receiving call demands role 0.
  if (CanManageKzr(ctx) != 1) return KZR_ERR_NOT_USABLE;
  if (send == nullptr || recv == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  // All checks come before the lock, so the early returns have nothing to unlock. It stays held
  // during the callbacks, so a transport that blocks keeps other users of this lock waiting just
  // as long.
  KzrThreadLock(ctx, 1, KZR_LOCK_MASK_1);
  ret = KzrSyncMasterSendCnf(ctx, peer, send, recv);
  KzrThreadUnlock(ctx, 1, KZR_LOCK_MASK_1);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "Sync master send cnf failed %lu", (unsigned long)ret);
  return ret;
}

uint64_t MultiKzrAgentRecvCnf(KzrCtx *ctx, void *peer, KzrSyncCnf **out, KzrSyncSendFunc send,
                              KzrSyncRecvFunc recv) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  // Tested before the pointers, so a caller in the wrong role gets the role error even when its
  // arguments are invalid too.
  if (ctx->sys.role != 0) {
    KZR_LOG_ERR(ctx, "role type error %u", ctx->sys.role);
    return KZR_ERR_ROLE_TYPE;
  }
  if (out == nullptr || send == nullptr || recv == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  KzrThreadLock(ctx, 1, KZR_LOCK_MASK_1);
  // On success the caller owns the record in out and returns it through KzrAgentRecvCnfFinal.
  ret = KzrSyncAgentRecvCnf(ctx, out, peer, send, recv);
  KzrThreadUnlock(ctx, 1, KZR_LOCK_MASK_1);
  if (ret != KZR_OK) KZR_LOG_ERR(ctx, "Sync agent recv cnf failed %lu", (unsigned long)ret);
  return ret;
}

uint64_t KzrMasterSendCnf(void *peer, KzrSyncSendFunc send, KzrSyncRecvFunc recv) {
  return MultiKzrMasterSendCnf(GetKzrCtx(), peer, send, recv);
}

uint64_t KzrAgentRecvCnf(void *peer, KzrSyncCnf **out, KzrSyncSendFunc send,
                         KzrSyncRecvFunc recv) {
  return MultiKzrAgentRecvCnf(GetKzrCtx(), peer, out, send, recv);
}

// Frees with the context that GetKzrCtx returns, which is also the one KzrAgentRecvCnf allocates
// with.
void KzrAgentRecvCnfFinal(KzrSyncCnf *cnf) { KzrSyncAgentRecvCnfFinal(GetKzrCtx(), cnf); }

uint64_t MultiKzrCreateSyncCtx(KzrCtx *ctx, KzrSyncCtx **out, void *sendParam,
                               KzrSyncSendFunc send, void *recvParam, KzrSyncRecvFunc recv) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  // KzrSyncCreateCtx does not look at the transport arguments, so they are refused here; a context
  // made through this call meets the pointer conditions of KzrCheckSyncCtx.
  if (out == nullptr || sendParam == nullptr || send == nullptr || recvParam == nullptr ||
      recv == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  return KzrSyncCreateCtx(ctx, out, sendParam, send, recvParam, recv);
}

uint64_t KzrCreateSyncCtx(KzrSyncCtx **out, void *sendParam, KzrSyncSendFunc send,
                          void *recvParam, KzrSyncRecvFunc recv) {
  return MultiKzrCreateSyncCtx(GetKzrCtx(), out, sendParam, send, recvParam, recv);
}

uint64_t KzrSetNegoCapability(KzrSyncCtx *syncCtx, uint32_t capability) {
  KzrCtx *ctx = GetKzrCtx();
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  if (syncCtx == nullptr || capability > 1) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  return KzrSyncSetNegoCapability(syncCtx, capability);
}

// Says that this component can negotiate at all; it does not reflect the capability set in a
// particular synchronisation context.
uint32_t KzrHasNegoCapability(void) { return 1; }

uint64_t MultiKzrSetSyncCtrlParam(KzrCtx *ctx, KzrSyncCtx *syncCtx, const KzrSyncCtrlParam *ctrl) {
  uint64_t ret = KzrCheckKzrCtx(ctx);
  if (ret != KZR_OK) return ret;
  // The flags are examined before the null check on syncCtx, hence the guard on ctrl.
  // KzrSyncSetCtrlParam repeats these tests for callers that reach it directly.
  if (ctrl != nullptr && (ctrl->asymFlagA > 1 || ctrl->asymFlagB > 1)) {
    KZR_LOG_ERR(ctx, "parameter value invalid.");
    return KZR_ERR_PARAM;
  }
  if (syncCtx == nullptr || ctrl == nullptr) {
    KZR_LOG_ERR(ctx, "point parameter invalid.");
    return KZR_ERR_PARAM;
  }
  return KzrSyncSetCtrlParam(ctx, syncCtx, ctrl);
}

uint64_t KzrSetSyncCtrlParam(KzrSyncCtx *syncCtx, const KzrSyncCtrlParam *ctrl) {
  return MultiKzrSetSyncCtrlParam(GetKzrCtx(), syncCtx, ctrl);
}

uint64_t KzrFinalSyncCtx(KzrSyncCtx *syncCtx) {
  KzrCtx *ctx = GetKzrCtx();
  uint64_t ret = KzrCheckKzrCtx(ctx);
  // If the context check fails, nothing is released and syncCtx still belongs to the caller.
  if (ret != KZR_OK) return ret;
  if (syncCtx == nullptr) {
    KZR_LOG_PARAM_INVALID(ctx);
    return KZR_ERR_PARAM;
  }
  KzrSyncFinalCtx(ctx, syncCtx);
  return KZR_OK;
}

}  // extern "C"
