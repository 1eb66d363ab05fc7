/*
 * Pairs each OpenSSL type with a deleter that calls its matching free function, for use through
 * the unique_ptr aliases at the end.
 */
#pragma once

// Owning handles for the OpenSSL objects the request code uses, so every exit path frees
// what it fetched or allocated.

#include <memory>

#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace trakelle::openssl {

// The deleters carry no state, and unique_ptr does not call them for a null pointer.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
// An EVP_KDF_CTX holds its own reference to its EVP_KDF, so the two handles may be released in
// either order. The same goes for the MAC pair below.
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Cipher = std::unique_ptr<EVP_CIPHER, CipherFree>;
using Kdf = std::unique_ptr<EVP_KDF, KdfFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using Md = std::unique_ptr<EVP_MD, MdFree>;
using Mac = std::unique_ptr<EVP_MAC, MacFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

}  // namespace trakelle::openssl
