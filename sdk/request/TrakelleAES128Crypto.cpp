#include "request/TrakelleAES128Crypto.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <mutex>
#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "diagnostics/TKSDKLog.h"
#include "platform/base/Immortal.h"
#include "request/OpenSSLHandles.h"

namespace trakelle {
namespace {

using Bytes = TrakelleAES128Crypto::Bytes;
using Key = TrakelleAES128Crypto::Key;
using Status = TrakelleAES128Crypto::Status;

constexpr const char* kCipherName = "AES-128-CBC";
// What follows the ciphertext in a payload: the IV, then the salt.
constexpr std::size_t kPayloadTail = contract::kAESBlockLength + contract::kKeyDerivationSalt.size();

std::atomic<OSSL_LIB_CTX*> gLibraryContext{nullptr};

// The reason OpenSSL gives for the failure just seen, for the log line; the error queue is
// cleared so the failure does not surface again in unrelated code on this thread.
int takeOpenSSLReason() {
  // The error has to be read before the queue is cleared. -1 stands for a failure that left no
  // reason in the queue, so the log never shows 0 for a failure.
  const unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  const int reason = ERR_GET_REASON(error);
  return reason != 0 ? reason : -1;
}

void setStatus(Status* out, Status value) {
  if (out != nullptr) *out = value;
}

// The cipher is fetched once for the default context: fetching means a locked lookup in
// the provider store, which the per-request path should not pay. That one is never freed,
// since pool threads may still encrypt while the process exits.
const EVP_CIPHER* fetchCipher(OSSL_LIB_CTX* context, openssl::Cipher& owned) {
  if (context == nullptr) {
    // The static is initialised once, under the language's own thread-safe guard. If that fetch
    // fails, the null stays for good and later calls fall through to a fetch of their own below.
    static const EVP_CIPHER* const shared = EVP_CIPHER_fetch(nullptr, kCipherName, nullptr);
    if (shared != nullptr) return shared;
  }
  // The caller's handle owns this cipher, so it must outlive the returned raw pointer.
  owned.reset(EVP_CIPHER_fetch(context, kCipherName, nullptr));
  return owned.get();
}

// Keys of the last few passwords, in fixed slots so a secret is never moved (and left
// behind in a moved-from buffer): a slot is wiped and then overwritten in place.
class KeyCache {
 public:
  // Hands back a copy of the key, so the result stays valid after another thread evicts or clears
  // the slot. A hit also renews the slot's age, which is what insert() evicts by.
  std::optional<Key> find(std::string_view password) {
    std::lock_guard lock(mutex_);
    for (Slot& slot : slots_) {
      if (slot.used && slot.password == password) {
        slot.lastUse = ++clock_;
        return slot.key;
      }
    }
    return std::nullopt;
  }

  void insert(std::string_view password, const Key& key) {
    std::lock_guard lock(mutex_);
    Slot* target = nullptr;
    // Look for the password first: lookup and insertion take the lock separately, so two threads
    // can miss together and both derive. The second then overwrites the same slot instead of
    // filling another.
    for (Slot& slot : slots_) {
      if (slot.used && slot.password == password) {
        target = &slot;
        break;
      }
    }
    if (target == nullptr) {
      for (Slot& slot : slots_) {
        if (!slot.used) {
          target = &slot;
          break;
        }
        // With no free slot the lowest lastUse loses: among ages 7, 3 and 9 the slot with 3 is
        // replaced. The null test lets the first used slot become the starting candidate.
        if (target == nullptr || slot.lastUse < target->lastUse) target = &slot;
      }
    }
    // Wipe before assigning, because a longer password may make the string reallocate and release
    // its old buffer with the previous text still in it.
    target->wipe();
    target->password.assign(password);
    target->key = key;
    target->used = true;
    target->lastUse = ++clock_;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    for (Slot& slot : slots_) slot.wipe();
  }

 private:
  struct Slot {
    std::string password;
    Key key;
    bool used = false;
    std::uint64_t lastUse = 0;

    void wipe() {
      // Cleanse while size() still covers the text; clear() only resets the length.
      // OPENSSL_cleanse is used because a plain memset on memory about to be discarded may be
      // optimised away.
      OPENSSL_cleanse(password.data(), password.size());
      password.clear();
      key = Key();
      used = false;
      lastUse = 0;
    }
    ~Slot() { wipe(); }
  };

  std::mutex mutex_;
  std::array<Slot, TrakelleAES128Crypto::kKeyCacheCapacity> slots_;
  std::uint64_t clock_ = 0;
};

// Immortal: request work on pool threads may still encrypt while statics are destroyed.
KeyCache& keyCache() {
  static Immortal<KeyCache> cache;
  return *cache;
}

bool isContractSalt(std::span<const std::uint8_t> salt) {
  return std::ranges::equal(salt, contract::kKeyDerivationSalt);
}

// The cache is keyed by password alone, which is correct only while each entry comes from the
// contract salt. Derivation runs outside the cache lock, so its 10,000 iterations don't hold up
// other threads, and a failed derivation is not remembered.
std::optional<Key> keyForContractSalt(std::string_view password) {
  if (auto cached = keyCache().find(password)) return cached;
  auto derived = TrakelleAES128Crypto::AESKeyForPassword(password, contract::kKeyDerivationSalt);
  if (derived) keyCache().insert(password, *derived);
  return derived;
}

// One pass of AES-128-CBC with PKCS#7 padding; nothing on any failure. `spare` is room
// reserved past the output for what the caller appends, so that appending never copies it.
std::optional<Bytes> runCipher(bool encrypting, const Key& key, std::span<const std::uint8_t> iv,
                               std::span<const std::uint8_t> input, std::size_t spare = 0) {
  if (input.size() > static_cast<std::size_t>(INT_MAX) - contract::kAESBlockLength) return std::nullopt;
  openssl::Cipher owned;
  const EVP_CIPHER* cipher = fetchCipher(gLibraryContext.load(std::memory_order_acquire), owned);
  openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || !ctx) return std::nullopt;
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.bytes().data(), iv.data(), encrypting ? 1 : 0, nullptr) != 1) {
    return std::nullopt;
  }
  Bytes output;
  output.reserve(input.size() + contract::kAESBlockLength + spare);
  output.resize(input.size() + contract::kAESBlockLength);
  int written = 0;
  int finalWritten = 0;
  if (EVP_CipherUpdate(ctx.get(), output.data(), &written, input.data(), static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), output.data() + written, &finalWritten) != 1) {
    OPENSSL_cleanse(output.data(), output.size());
    return std::nullopt;
  }
  output.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(finalWritten));
  return output;
}

// Fills `out` from OpenSSL's CSPRNG; false, with one error line, when it cannot deliver.
bool fillRandom(std::span<std::uint8_t> out) {
  if (out.empty()) return true;
  if (RAND_bytes_ex(gLibraryContext.load(std::memory_order_acquire), out.data(), out.size(), 0) != 1) {
    tklogFlag(TKSDKLogFlag::Error, "Unable to generate random bytes: %d", takeOpenSSLReason());
    return false;
  }
  return true;
}

bool derive(std::string_view password, std::span<const std::uint8_t> salt, std::uint64_t iterations,
            std::span<std::uint8_t> output) {
  // OSSL_PARAM wants non-const pointers although the KDF only reads; an empty input
  // still needs a valid address.
  static const char kEmpty[1] = {};
  void* passwordBytes = const_cast<char*>(password.empty() ? kEmpty : password.data());
  void* saltBytes =
      const_cast<std::uint8_t*>(salt.empty() ? reinterpret_cast<const std::uint8_t*>(kEmpty) : salt.data());
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, passwordBytes, password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, saltBytes, salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  openssl::Kdf kdf(EVP_KDF_fetch(gLibraryContext.load(std::memory_order_acquire), "PBKDF2", nullptr));
  openssl::KdfCtx ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  return ctx && !output.empty() && EVP_KDF_derive(ctx.get(), output.data(), output.size(), params) == 1;
}

}  // namespace

// Each copy of a key wipes its own bytes, including the temporaries passed around here.
TrakelleAES128Crypto::Key::~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// A count of zero succeeds with an empty buffer.
std::optional<Bytes> TrakelleAES128Crypto::randomDataOfLength(std::size_t count) {
  Bytes bytes(count);
  if (!fillRandom(bytes)) return std::nullopt;
  return bytes;
}

std::optional<Key> TrakelleAES128Crypto::AESKeyForPassword(std::string_view password,
                                                           std::span<const std::uint8_t> salt) {
  Key key;
  if (!derive(password, salt, contract::kKeyDerivationIterations, key.bytes())) {
    tklogFlag(TKSDKLogFlag::Error, "Unable to create AES key for password: %d", takeOpenSSLReason());
    return std::nullopt;
  }
  return key;
}

std::optional<Bytes> TrakelleAES128Crypto::PBKDF2HMACSHA1(std::string_view password, std::span<const std::uint8_t> salt,
                                                          std::uint64_t iterations, std::size_t length) {
  Bytes output(length);
  if (!derive(password, salt, iterations, output)) {
    ERR_clear_error();
    return std::nullopt;
  }
  return output;
}

std::optional<Bytes> TrakelleAES128Crypto::encrypt(std::span<const std::uint8_t> data, std::string_view password,
                                                   Status* status) {
  std::array<std::uint8_t, contract::kAESBlockLength> iv{};
  if (!fillRandom(iv)) {
    setStatus(status, Status::RandomBytesFailed);
    return std::nullopt;
  }
  auto key = keyForContractSalt(password);
  if (!key) {
    setStatus(status, Status::KeyDerivationFailed);
    return std::nullopt;
  }
  auto payload = runCipher(true, *key, iv, data, kPayloadTail);
  if (!payload) {
    tklogFlag(TKSDKLogFlag::Error, "Unable to encrypt data: %i", takeOpenSSLReason());
    setStatus(status, Status::EncryptionFailed);
    return std::nullopt;
  }
  payload->insert(payload->end(), iv.begin(), iv.end());
  payload->insert(payload->end(), contract::kKeyDerivationSalt.begin(), contract::kKeyDerivationSalt.end());
  setStatus(status, Status::Success);
  return payload;
}

std::optional<Bytes> TrakelleAES128Crypto::encrypt(std::string_view data, std::string_view password, Status* status) {
  return encrypt(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), password, status);
}

std::optional<Bytes> TrakelleAES128Crypto::decrypt(std::span<const std::uint8_t> payload, std::string_view password,
                                                   Status* status) {
  if (payload.size() < kPayloadTail + contract::kAESBlockLength ||
      (payload.size() - kPayloadTail) % contract::kAESBlockLength != 0) {
    setStatus(status, Status::MalformedPayload);
    return std::nullopt;
  }
  const auto ciphertext = payload.first(payload.size() - kPayloadTail);
  const auto iv = payload.subspan(ciphertext.size(), contract::kAESBlockLength);
  const auto salt = payload.last(contract::kKeyDerivationSalt.size());

  auto key = isContractSalt(salt) ? keyForContractSalt(password) : AESKeyForPassword(password, salt);
  if (!key) {
    setStatus(status, Status::KeyDerivationFailed);
    return std::nullopt;
  }
  auto plaintext = runCipher(false, *key, iv, ciphertext);
  if (!plaintext) {
    ERR_clear_error();
    setStatus(status, Status::DecryptionFailed);
    return std::nullopt;
  }
  setStatus(status, Status::Success);
  return plaintext;
}

void TrakelleAES128Crypto::clearKeyCache() { keyCache().clear(); }

// The context is stored, not owned: it must stay alive while calls may use it. Null returns to the
// default context. Cached keys are kept.
void TrakelleAES128Crypto::setLibraryContext(OSSL_LIB_CTX* context) {
  gLibraryContext.store(context, std::memory_order_release);
}

}  // namespace trakelle
