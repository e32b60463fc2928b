// Internal helpers shared by the units of the CMS verification component.
#ifndef CMSVLT_INTERNAL_H
#define CMSVLT_INTERNAL_H

#include "cmsvlt.h"

#define CMSVLT_LOG_TAG "cmsvlt"
#define CMSVLT_ERR(code, ...) CmsvltLogCallback(0, CMSVLT_LOG_TAG, __LINE__, __func__, (code), __VA_ARGS__)
#define CMSVLT_WARN(code, ...) CmsvltLogCallback(1, CMSVLT_LOG_TAG, __LINE__, __func__, (code), __VA_ARGS__)
// A report without a message text.
#define CMSVLT_ERR_CODE(code) CmsvltLogCallback(0, CMSVLT_LOG_TAG, __LINE__, __func__, (code), nullptr)

// Context checks of the verification, CRL and usage operations.
uint32_t InternalCheckCtx(const CmsvltVrfCtx *ctx);
uint32_t InternalOwnBuffer(CmsvltVrfCtx *ctx, void *buf);

// Reads a whole file (at most CMSVLT_MAX_INPUT_LEN bytes).
uint32_t InternalReadFile(const char *path, uint8_t **data, uint32_t *len);

uint32_t InternalBase64Decode(const char *text, uint32_t len, uint8_t **out, uint32_t *outLen);

uint32_t InternalAddCertToStore(CmsvltVrfCtx *ctx, CmsvltList *certs, int32_t allowRoots);
uint32_t InternalAddCrlToStore(CmsvltVrfCtx *ctx, CmsvltList *crls);
CmsvltX509Cert *InternalFindCrlSigner(CmsvltVrfCtx *ctx, const CmsvltX509Crl *crl);
void InternalReleaseCert(void *p);
void InternalReleaseCrl(void *p);

uint32_t InternalGetCertVerifyInfo(const CmsvltX509Cert *issuer, const CmsvltX509AlgId *sigAlg,
                                   CmsvltVerifyInfo *info, CmsvltBigInt *exponent, CmsvltBigInt *modulus);
uint32_t CmsvltCryptoVerifyQuick(const CmsvltAsnOcts *signedOcts, const CmsvltAsnOcts *sig,
                                 const CmsvltVerifyInfo *info, int32_t *result);
uint32_t InternalHashContent(const uint8_t *data, uint32_t len, uint32_t aoid, uint8_t *out, uint32_t *outLen);

uint32_t InternalVerifyCms(CmsvltVrfCtx *ctx, CmsvltPkcs7Content *sd);
void InternalFreeVerifyItem(void *p);

#endif
