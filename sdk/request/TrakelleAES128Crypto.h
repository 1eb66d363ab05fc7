#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "request/TKSDKServiceContract.h"

namespace trakelle {

// Password-based AES-128-CBC for request bodies. A payload is
//   ciphertext (PKCS#7 padded) | 16-byte IV | 8-byte key-derivation salt
// and the key is PBKDF2-HMAC-SHA1 of the password over that salt.
//
// Every failure is reported, never papered over: without a derived key, fresh random
// bytes or a finished cipher there is no payload at all, so a caller can only ever send
// ciphertext made with the real key and a fresh IV.
class TrakelleAES128Crypto {
 public:
  using Bytes = std::vector<std::uint8_t>;

  enum class Status {
    Success = 0,
    KeyDerivationFailed,
    RandomBytesFailed,
    EncryptionFailed,
    DecryptionFailed,
    MalformedPayload,
  };

  // A derived key; the bytes are wiped whenever a copy goes away.
  class Key {
   public:
    Key() = default;
    Key(const Key&) = default;
    Key& operator=(const Key&) = default;
    ~Key();

    std::array<std::uint8_t, contract::kAESKeyLength>& bytes() { return bytes_; }
    const std::array<std::uint8_t, contract::kAESKeyLength>& bytes() const { return bytes_; }

   private:
    std::array<std::uint8_t, contract::kAESKeyLength> bytes_{};
  };

  // The payload of `data` under `password`, or nothing (with the reason in `status` and
  // one error line in the log). The key comes from the key cache.
  static std::optional<Bytes> encrypt(std::span<const std::uint8_t> data, std::string_view password,
                                      Status* status = nullptr);
  static std::optional<Bytes> encrypt(std::string_view data, std::string_view password, Status* status = nullptr);

  // The plaintext of a payload made by `encrypt`, reading IV and salt from its tail.
  // Nothing when the payload is malformed or does not decrypt under the password.
  static std::optional<Bytes> decrypt(std::span<const std::uint8_t> payload, std::string_view password,
                                      Status* status = nullptr);

  // `count` bytes from OpenSSL's CSPRNG, or nothing when it cannot deliver.
  static std::optional<Bytes> randomDataOfLength(std::size_t count);

  // PBKDF2-HMAC-SHA1, 10000 iterations, 16 bytes. Always derives (no cache).
  static std::optional<Key> AESKeyForPassword(std::string_view password, std::span<const std::uint8_t> salt);

  // The derivation itself, for any parameters (the body key is the case above).
  static std::optional<Bytes> PBKDF2HMACSHA1(std::string_view password, std::span<const std::uint8_t> salt,
                                             std::uint64_t iterations, std::size_t length);

  // Derivation costs milliseconds and depends only on the password (the salt is fixed),
  // so `encrypt` keeps the keys of the last few passwords. An app uses one developer key;
  // the small bound only covers a key being changed at run time.
  static constexpr std::size_t kKeyCacheCapacity = 4;
  // Wipes and forgets every cached key and password.
  static void clearKeyCache();

  // The OpenSSL library context every operation here runs in; nullptr (the default) is
  // OpenSSL's default context. Lets a host run the client under a provider configuration
  // of its own (a FIPS module, say). The context must outlive its use here.
  static void setLibraryContext(OSSL_LIB_CTX* context);
};

}  // namespace trakelle
