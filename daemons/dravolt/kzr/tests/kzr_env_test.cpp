// The crypto-environment dispatch in software mode, and enclave blobs that
// only the device that made them opens again.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kzr_tee_fixture.h"
#include "zephane/zephane.h"

using namespace kzrtest;

namespace {

// Every enclave-only row answers 712 in software mode and touches nothing.
TEST_F(TeeTest, SoftwareRowsWithoutTheTa) {
  // The buffer, its VbrnBuff and the raw pointer all name the same 64 bytes, so a write through
  // any argument a row passes shows up in one comparison.
  Bytes canary(64, 0xEE);
  VbrnBuff b = {canary.data(), 64};
  uint8_t *p = canary.data();
  const struct {
    const char *name;
    uint64_t (*call)(KzrCtx *, VbrnBuff *, uint8_t *);
    uint64_t ret;
  } table[] = {
      {"CreateRk", [](KzrCtx *c, VbrnBuff *, uint8_t *q) { return CacEnvCreateRk(c, q); }, 712},
      {"ImpExpMk",
       [](KzrCtx *c, VbrnBuff *x, uint8_t *) { return CacEnvImpExpMk(c, 9, 0, x, x, x, x, x, 0); },
       712},
      {"UpdateKeyWithRkProtectKey",
       [](KzrCtx *c, VbrnBuff *x, uint8_t *) {
         return CacEnvUpdateKeyWithRkProtectKey(c, 9, x, x, x, x, x, x, x);
       },
       712},
      {"UpdateSrk", [](KzrCtx *c, VbrnBuff *, uint8_t *q) { return CacUpdateSrk(c, q); }, 712},
      {"BatchGetMkHash",
       [](KzrCtx *c, VbrnBuff *x, uint8_t *q) { return CacBatchGetMkHash(c, q, x, 0, x); }, 712},
      {"UpdateMk", [](KzrCtx *c, VbrnBuff *x, uint8_t *) { return CacEnvUpdateMk(c, 0, x, x); },
       712},
      {"UpdateRootKey",
       [](KzrCtx *c, VbrnBuff *x, uint8_t *) { return CacEnvUpdateRootKey(c, x, x); }, 712},
      {"UpGradeToTee", [](KzrCtx *c, VbrnBuff *x, uint8_t *) { return CacEnvUpGradeToTee(c, x); },
       712},
      {"UpdateOrselKey",
       [](KzrCtx *c, VbrnBuff *x, uint8_t *) { return CacEnvUpdateOrselKey(c, x, x, x); }, 712},
      {"OrselKeyUpGradeTee",
       [](KzrCtx *c, VbrnBuff *x, uint8_t *) { return CacEnvOrselKeyUpGradeTee(c, x, x); }, 712},
      {"EncryptAsymKey",
       [](KzrCtx *c, VbrnBuff *x, uint8_t *) { return CacEnvEncryptAsymKey(c, 9, x, x, x, x); },
       712},
      {"AgentSyncRecvCaMk",
       [](KzrCtx *c, VbrnBuff *x, uint8_t *) { return CacEnvAgentSyncRecvCaMk(c, x); }, 712},
      {"MasterSyncSendCaMk",
       [](KzrCtx *c, VbrnBuff *x, uint8_t *) { return CacEnvMasterSyncSendCaMk(c, x); }, 712},
      {"ImpUpdAsym",
       [](KzrCtx *c, VbrnBuff *x, uint8_t *) { return CacEnvImpUpdAsym(c, 0, x, x, x, x); }, 0},
      {"GetSupportDHAlg",
       [](KzrCtx *c, VbrnBuff *x, uint8_t *q) { return CacEnvGetSupportDHAlg(c, q, &x->len); }, 0},
      {"TeeInit", [](KzrCtx *c, VbrnBuff *, uint8_t *) { return CacEnvTeeInit(c, nullptr); }, 0},
      {"TeeUninit", [](KzrCtx *c, VbrnBuff *, uint8_t *) { return CacEnvTeeUninit(c); }, 0},
      {"NotSupportUnderTee",
       [](KzrCtx *c, VbrnBuff *, uint8_t *) { return CacNotSupportUnderTee(c); }, 0},
  };
  // Emptied here so that the check after the loop covers only the calls the rows make.
  zph::ClearCallLog();
  for (const auto &t : table) {
    EXPECT_EQ(t.call(ctx, &b, p), t.ret) << t.name;
    EXPECT_EQ(canary, Bytes(64, 0xEE)) << t.name;
    // The length is checked too because GetSupportDHAlg is handed &x->len as its output; it
    // answers 0 and still leaves 64 there.
    EXPECT_EQ(b.len, 64u) << t.name;
  }
  EXPECT_TRUE(zph::CallLog().empty());
  EXPECT_EQ(CacEnvGetPlainLen(ctx, 32, 100), 32u);
  uint32_t iv = 0;
  EXPECT_EQ(CacEnvGetIvLen(ctx, &iv), 0u);
  EXPECT_EQ(iv, 16u);
  // Only the context's enclave flag changes. The same arguments now give 244 instead of 32, and
  // CacNotSupportUnderTee goes from 0 in the table to 706.
  PriKzrSysSetEnclave(ctx, 1);
  EXPECT_EQ(CacEnvGetPlainLen(ctx, 32, 100), 244u);
  EXPECT_EQ(CacNotSupportUnderTee(ctx), 706u);
  EXPECT_TRUE(Logged("CacNotSupportUnderTee - "));
  // Enclave rows whose procedure is taken away refuse clearly; null puts the
  // component's own back.
  KzrTeeStoreOps none = {};
  // The setter takes no context, so the empty table is not tied to ctx; it has to be put back
  // before the test ends or later tests could run with it.
  KzrSetTeeStoreOps(&none);
  EXPECT_EQ(CacEnvUpGradeToTee(ctx, &b), 1u);
  EXPECT_TRUE(Logged("KzrUpGradeToTee is not available."));
  KzrSetTeeStoreOps(nullptr);
  // A null buffer now gets the parameter error instead of 1, which shows that the call is past the
  // availability check and in the restored procedure.
  EXPECT_EQ(CacEnvUpGradeToTee(ctx, nullptr), uint64_t{KZR_ERR_PARAM});
}

// keyLen in CacMkParam works both ways: it holds the buffer's capacity going in and the key's real
// length after success. The parameters are therefore set up again before each further call.
TEST_F(TeeTest, SoftwareMasterKeys) {
  CacRkParam rk = {};
  Bytes key(164), hash(32);
  CacMkParam mk = {};
  CacInitAllMkParam(&mk, 9, key.data(), 164, hash.data(), 32);
  ASSERT_EQ(CacEnvCreateMk(ctx, 112, &rk, &mk), 0u);
  EXPECT_EQ(mk.keyLen, 112u);
  // The hash covers the 112 bytes of the key, not the 164 of its buffer.
  uint8_t d[32];
  SHA256(key.data(), 112, d);
  EXPECT_EQ(Bytes(hash.begin(), hash.end()), Bytes(d, d + 32));
  // A key longer than the buffer is refused before anything is written.
  Bytes small(16, 0xAB);
  CacInitAllMkParam(&mk, 9, small.data(), 16, hash.data(), 32);
  EXPECT_EQ(CacEnvCreateMk(ctx, 32, &rk, &mk), 152u);
  EXPECT_EQ(small, Bytes(16, 0xAB));

  // The output buffer holds 164 bytes, so the refusal of 113 comes from a limit on the key length
  // and not from lack of room. 112 and 1 are the accepted ends; the zero row also passes a null
  // pointer.
  Bytes in(113, 0x5C);
  const struct {
    uint32_t len;
    uint64_t ret;
  } table[] = {{112, 0}, {113, 258}, {0, 258}, {1, 0}};
  for (const auto &t : table) {
    CacInitAllMkParam(&mk, 9, key.data(), 164, hash.data(), 32);
    VbrnBuff k = {t.len ? in.data() : nullptr, t.len};
    EXPECT_EQ(CacEnvRegisterMk(ctx, 5, nullptr, &k, &rk, &mk), t.ret) << t.len;
    if (t.ret == 0) {
      EXPECT_EQ(mk.keyLen, t.len);
    }
  }
  EXPECT_TRUE(Logged("The input key length  is too long."));

  // Work key in software: PBKDF2 over the key; unmasking checks capacity.
  Bytes salt(16, 3), wk(32);
  // Rebuilt because the last table row left keyLen at 1; the derivation is to use the first 32
  // bytes.
  CacInitMkParam(&mk, key.data(), 32);
  CacWkParam wkp = {};
  CacInitWkParam(&wkp, CAC_ALG_PBKDF2_SHA256, wk.data(), 32, salt.data(), 16, 2);
  ASSERT_EQ(CacEnvPbkdf2(ctx, &mk, &wkp), 0u);
  // The output is one byte short: 20 masked bytes need room for 20, and the log line quotes both
  // numbers.
  Bytes masked(20, 9), out(19);
  uint32_t outLen = 19;
  EXPECT_EQ(CacEnvUnprotectData(ctx, masked.data(), 20, out.data(), &outLen), 152u);
  EXPECT_TRUE(Logged("plainLen must at least given 20, but 19."));
  // 6150 is within the limit the log names and is still refused, while 6151 is over it and logs
  // the message.
  EXPECT_FALSE(CacEnvCheckSupportDHAlg(ctx, 6150, nullptr, 0));
  EXPECT_TRUE(CacEnvCheckSupportDHAlg(ctx, 6146, nullptr, 0));
  EXPECT_FALSE(CacEnvCheckSupportDHAlg(ctx, 6151, nullptr, 0));
  EXPECT_TRUE(Logged("CacEnvCheckSupportDHAlg Input alg invalid. it must not over 6150"));
  uint32_t rmk = 0;
  EXPECT_EQ(KzrGetRMKeyByteLen(8, &rmk), 0u);
  EXPECT_EQ(rmk, 16u);
  EXPECT_EQ(KzrGetRMKeyByteLen(7, &rmk), 0u);
  EXPECT_EQ(rmk, 32u);
  EXPECT_EQ(KzrGetRMKeyByteLen(99, &rmk), 355u);
  EXPECT_EQ(KzrGetRMKeyByteLen(9, nullptr), 151u);
}

// A child process with the same TORVEL_ROOT opens the parent's blobs; after
// the device secret changes nobody can.
TEST_F(TeeTest, BlobsSurviveRestartsButNotAnotherDevice) {
  OpenTee();
  CreateRk();
  Bytes blob, hash;
  CreateMk(32, &blob, &hash);
  // The reference plaintext is taken while the session is still open; both later attempts use this
  // same blob.
  Bytes plain = ExportPlain(blob);
  // Closed before the fork, so the child has to open a session of its own, as a restarted process
  // would.
  KzrCaFinalTee(ctx);
  struct stat st;
  ASSERT_EQ(stat(zph::KmSecretPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A failed expectation in the child would be recorded only in the child's memory, so its verdict
  // travels back as one byte.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    KzrCaTeeParam p = KmTaParam();
    uint8_t out[64] = {};
    uint32_t len = sizeof(out);
    uint64_t r = KzrCaInitTee(ctx, &p);
    if (r == 0) {
      r = KzrCaEnvUnprotectData(ctx, reinterpret_cast<uint8_t *>(&prim_), blob.data(),
                                uint32_t(blob.size()), out, &len);
    }
    // The lengths are compared first, so memcmp never reads past the end of plain.
    uint8_t ok = r == 0 && len == plain.size() && memcmp(out, plain.data(), len) == 0;
    (void)!write(pipefd[1], &ok, 1);
    // _exit keeps the child from running the rest of the test program and from flushing stdio
    // buffers copied from the parent.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies early makes the read return 0 and the
  // assertion fail, instead of blocking forever.
  close(pipefd[1]);
  uint8_t ok = 0;
  ASSERT_EQ(read(pipefd[0], &ok, 1), 1);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(ok, 1);

  // No new root key is made: prim_ and the blob are the ones the child just used with success, so
  // the changed secret is what makes the next call fail.
  ASSERT_TRUE(zph::KmSwapDeviceSecret());
  OpenTee();
  uint8_t out[64];
  uint32_t len = sizeof(out);
  EXPECT_NE(KzrCaEnvUnprotectData(ctx, reinterpret_cast<uint8_t *>(&prim_), blob.data(),
                                  uint32_t(blob.size()), out, &len),
            0u);
  // A failed call leaves the caller's capacity of 64 as it was.
  EXPECT_EQ(len, sizeof(out));
}

}  // namespace
