// Internal helpers of the crypto adapter's units.
#ifndef CAC_INTERNAL_H
#define CAC_INTERNAL_H

#include <openssl/evp.h>

#include "cac_adapter.h"

// The fetched cipher behind a symmetric id, fetched once per process and
// kept; null for an unknown id or one this OpenSSL does not provide (SM4-GCM
// before 3.2). The caller does not free it.
const EVP_CIPHER *CacFetchedCipher(uint32_t alg);
// The digest behind a digest, HMAC or PBKDF2 id (the low byte picks it).
const EVP_MD *CacDigestOfAlg(uint32_t alg);

#endif  // CAC_INTERNAL_H
