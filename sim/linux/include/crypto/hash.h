/*
 * Declares synchronous hashing in the kernel's shash style: a transform selects the algorithm, and
 * a descriptor tied to it carries one running hash through init, updates and final, or digest does
 * it all in one call.
 */
#pragma once
#include <linux/kernel.h>
#include <linux/slab.h>

// Synchronous hashes backed by the machine's crypto library: "sha256",
// "sha384", "sha512", "sha1", "md5", "sm3".
struct crypto_shash;
struct shash_desc {
    struct crypto_shash *tfm;
    void *ctx_handle;
    u8 __ctx[] __attribute__((aligned(16)));
};
#define HASH_MAX_DESCSIZE 64
// The first argument becomes the name of the descriptor pointer and is pasted into the buffer's
// name, so it must be a plain identifier. The buffer starts zeroed, so tfm must be set before use;
// ctx is ignored.
#define SHASH_DESC_ON_STACK(shash, ctx)                                                       \
    char __##shash##_desc[sizeof(struct shash_desc) + HASH_MAX_DESCSIZE] __attribute__((aligned(16))) = {0}; \
    struct shash_desc *shash = (struct shash_desc *)__##shash##_desc
struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);
void crypto_free_shash(struct crypto_shash *tfm);
unsigned int crypto_shash_digestsize(struct crypto_shash *tfm);
unsigned int crypto_shash_descsize(struct crypto_shash *tfm);
int crypto_shash_init(struct shash_desc *desc);
int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_shash_final(struct shash_desc *desc, u8 *out);
int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
static inline void shash_desc_zero(struct shash_desc *desc) { (void)desc; }
