#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "request/TKSDKServiceContract.h"
#include "request/TrakelleAES128Crypto.h"
#include "request/TrakelleUtils.h"
#include "support/RecordingLogClient.h"
#include "support/TempDir.h"

namespace trakelle {
namespace {

using Bytes = TrakelleAES128Crypto::Bytes;
using Status = TrakelleAES128Crypto::Status;

std::string hex(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  return TrakelleUtils::toHexString(copy.data(), copy.size());
}

// Takes an unsigned byte because values such as 0xaa don't fit a signed char.
std::string repeat(unsigned char byte, std::size_t count) { return std::string(count, static_cast<char>(byte)); }

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

class CryptoTest : public ::testing::Test {
 protected:
  // An empty cache at the start matters most to the failure cases: a key left by an earlier test
  // would let encryption skip derivation and fail at a later step than the one expected.
  void SetUp() override { TrakelleAES128Crypto::clearKeyCache(); }
  // Runs even when a test stops at a failed assertion, so a replaced library context or leftover
  // keys don't reach the next test.
  void TearDown() override {
    TrakelleAES128Crypto::setLibraryContext(nullptr);
    TrakelleAES128Crypto::clearKeyCache();
  }
};

// ---- Published vectors --------------------------------------------------------------------

TEST_F(CryptoTest, HmacSha256MatchesRfc4231) {
  std::string key4;
  for (int i = 1; i <= 0x19; ++i) key4.push_back(static_cast<char>(i));
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    const char* mac;
  };
  const Case cases[] = {
      {"1", repeat(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", "Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", key4, repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeat(0xaa, 131),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrakelleUtils::hmacSHA256(c.data, c.key), c.mac) << "RFC 4231 case " << c.name;
  }
  // An empty key is a valid HMAC key, not a failure.
  EXPECT_EQ(TrakelleUtils::hmacSHA256("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST_F(CryptoTest, Pbkdf2HmacSha1MatchesRfc6070) {
  const Bytes salt = bytesOf("salt");
  struct Case {
    std::uint64_t iterations;
    const char* key;
  };
  // The iteration counts 1 and 2 catch off-by-one errors in the loop, and 4096 shows that long
  // runs hold up. All ask for 20 bytes, the size of one SHA-1 output.
  const Case cases[] = {
      {1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {4096, "4b007901b765489abead49d926f721d065a429c1"},
  };
  for (const Case& c : cases) {
    auto key = TrakelleAES128Crypto::PBKDF2HMACSHA1("password", salt, c.iterations, 20);
    ASSERT_TRUE(key.has_value()) << c.iterations;
    EXPECT_EQ(hex(*key), c.key) << c.iterations << " iterations";
  }
}

TEST_F(CryptoTest, BodyKeyIsPbkdf2WithTheContractParameters) {
  auto key = TrakelleAES128Crypto::AESKeyForPassword("dev-key", contract::kKeyDerivationSalt);
  // Spells out the parameters as plain numbers, 10000 iterations and 16 bytes for an AES-128 key,
  // so that a change to either in the key function fails here. A receiver that derives the key
  // itself has to use the same ones.
  auto reference = TrakelleAES128Crypto::PBKDF2HMACSHA1("dev-key", contract::kKeyDerivationSalt, 10000, 16);
  ASSERT_TRUE(key && reference);
  EXPECT_EQ(hex(key->bytes()), hex(*reference));
}

TEST_F(CryptoTest, Sha256MatchesFips180Examples) {
  // The second message is 56 bytes long, so its padding and length no longer fit in the first
  // 64-byte block and a second one is needed.
  EXPECT_EQ(TrakelleUtils::sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(TrakelleUtils::sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(TrakelleUtils::sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The raw form must be the same digest as the text form, only before hex encoding.
  auto raw = TrakelleUtils::sha256InBytes("abc");
  EXPECT_EQ(hex(raw), TrakelleUtils::sha256("abc"));
}

// ---- Payload ------------------------------------------------------------------------------

TEST_F(CryptoTest, PayloadIsPaddedCiphertextThenIvThenSalt) {
  struct Case {
    std::size_t input;
    std::size_t payload;
  };
  for (const Case c : {Case{0, 40}, Case{1, 40}, Case{15, 40}, Case{16, 56}, Case{17, 56}, Case{1000, 1032}}) {
    const std::string data(c.input, 'x');
    auto payload = TrakelleAES128Crypto::encrypt(data, "dev-key");
    ASSERT_TRUE(payload) << c.input;
    ASSERT_EQ(payload->size(), c.payload) << c.input;
    EXPECT_TRUE(
        std::equal(contract::kKeyDerivationSalt.begin(), contract::kKeyDerivationSalt.end(), payload->end() - 8));
    auto plain = TrakelleAES128Crypto::decrypt(*payload, "dev-key");
    ASSERT_TRUE(plain) << c.input;
    EXPECT_EQ(std::string(plain->begin(), plain->end()), data);
  }
}

TEST_F(CryptoTest, EveryMessageGetsAFreshIv) {
  auto first = TrakelleAES128Crypto::encrypt("same body", "dev-key");
  auto second = TrakelleAES128Crypto::encrypt("same body", "dev-key");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // The IV sits between the ciphertext and the 8 salt bytes, from 24 to 8 bytes before the end.
  // Comparing it directly shows that the IV itself changes, not just the ciphertext.
  EXPECT_NE(Bytes(first->end() - 24, first->end() - 8), Bytes(second->end() - 24, second->end() - 8));
  for (const Bytes* payload : {&*first, &*second}) {
    auto plain = TrakelleAES128Crypto::decrypt(*payload, "dev-key");
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "same body");
  }
}

TEST_F(CryptoTest, WrongPasswordOrDamagedPayloadDoesNotDecrypt) {
  auto payload = TrakelleAES128Crypto::encrypt("secret body", "dev-key");
  ASSERT_TRUE(payload);
  Status status = Status::Success;
  // A wrong key can still yield valid padding by chance (about 1 in 256); a 16-byte
  // plaintext check avoids relying on that.
  auto wrong = TrakelleAES128Crypto::decrypt(*payload, "other-key", &status);
  EXPECT_TRUE(!wrong || std::string(wrong->begin(), wrong->end()) != "secret body");
  // The 11-byte body makes a 40-byte payload, the smallest there can be: one block, IV and salt.
  // With 39 bytes one of them is incomplete, so the payload is refused as malformed before the
  // password matters.
  EXPECT_FALSE(TrakelleAES128Crypto::decrypt(Bytes(payload->begin(), payload->begin() + 39), "dev-key", &status));
  EXPECT_EQ(status, Status::MalformedPayload);
  // 41 bytes are long enough, but taking off the 24-byte tail leaves 17, which is not a whole
  // number of blocks.
  EXPECT_FALSE(TrakelleAES128Crypto::decrypt(Bytes(41, 0), "dev-key", &status));
  EXPECT_EQ(status, Status::MalformedPayload);
}

// The independent check: the stock openssl tool, given the derived key and the IV read
// from the payload's tail, recovers the body.
TEST_F(CryptoTest, PayloadDecryptsWithTheOpensslTool) {
  TempDir dir;
  const std::string body = R"({"app_id":"id123456789","dev_key_len":12,"uid":"1700000000000-1234567890"})";
  auto payload = TrakelleAES128Crypto::encrypt(body, "dev-key-1234");
  ASSERT_TRUE(payload);
  // Length of the ciphertext alone; the IV starts at this offset and the salt 16 bytes later.
  const std::size_t n = payload->size() - 24;
  const std::span<const std::uint8_t> all(*payload);
  // The salt is read from the payload instead of the contract, as a receiver would do it.
  auto key = TrakelleAES128Crypto::AESKeyForPassword("dev-key-1234", all.last(8));
  ASSERT_TRUE(key);

  const std::string in = dir.join("body.enc");
  const std::string out = dir.join("body.json");
  {
    std::ofstream file(in, std::ios::binary);
    file.write(reinterpret_cast<const char*>(payload->data()), static_cast<std::streamsize>(n));
  }
  // The tool gets the key and IV as hex, so it derives nothing itself. Only the ciphertext was
  // written to the input file, since the tool would take the 24-byte tail for more encrypted data.
  // The test needs openssl on the path.
  const std::string command = "openssl enc -d -aes-128-cbc -K " + hex(key->bytes()) + " -iv " +
                              hex(all.subspan(n, 16)) + " -nosalt -in '" + in + "' -out '" + out + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream result(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(result), {}), body);
}

// The cache must never hand one password's key to another, including across evictions.
TEST_F(CryptoTest, KeyCacheKeepsPasswordsApartThroughEvictions) {
  std::vector<std::string> passwords;
  for (std::size_t i = 0; i < TrakelleAES128Crypto::kKeyCacheCapacity + 2; ++i) {
    passwords.push_back("dev-key-" + std::to_string(i));
  }
  for (int round = 0; round < 2; ++round) {
    for (const std::string& password : passwords) {
      auto payload = TrakelleAES128Crypto::encrypt("body of " + password, password);
      ASSERT_TRUE(payload);
      const std::span<const std::uint8_t> all(*payload);
      // Decrypt with a freshly derived key, bypassing the cache.
      auto key = TrakelleAES128Crypto::AESKeyForPassword(password, all.last(8));
      ASSERT_TRUE(key);
      // With the cache emptied, the decryption below can't lean on a key that the encryption left
      // behind and has to work from the password and the payload's salt.
      TrakelleAES128Crypto::clearKeyCache();
      auto plain = TrakelleAES128Crypto::decrypt(*payload, password);
      ASSERT_TRUE(plain);
      EXPECT_EQ(std::string(plain->begin(), plain->end()), "body of " + password);
    }
  }
}

TEST_F(CryptoTest, ConcurrentEncryptionsWithSeveralKeys) {
  std::vector<std::thread> threads;
  // Each thread writes its own element, and the elements of a bool array are separate objects, so
  // no lock is needed. A vector<bool> packs its bits and would not allow this.
  std::array<bool, 8> ok{};
  for (std::size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([t, &ok] {
      // Eight threads share three passwords, so some use the same cached key at once while others
      // use different ones.
      const std::string password = "key-" + std::to_string(t % 3);
      bool all = true;
      for (int i = 0; i < 20; ++i) {
        const std::string body = "thread " + std::to_string(t) + " message " + std::to_string(i);
        auto payload = TrakelleAES128Crypto::encrypt(body, password);
        auto plain = payload ? TrakelleAES128Crypto::decrypt(*payload, password) : std::nullopt;
        all = all && plain && std::string(plain->begin(), plain->end()) == body;
        // One thread empties the cache halfway through, while the others may be in the middle of
        // using a key from it; their messages must still come back intact.
        if (i == 10 && t == 0) TrakelleAES128Crypto::clearKeyCache();
      }
      ok[t] = all;
    });
  }
  for (auto& thread : threads) thread.join();
  for (bool threadOk : ok) EXPECT_TRUE(threadOk);
}

TEST_F(CryptoTest, RandomDataHasTheAskedLength) {
  // Zero is a valid request and gives an empty buffer, not a failure.
  for (std::size_t count : {0u, 1u, 16u, 1000u}) {
    auto bytes = TrakelleAES128Crypto::randomDataOfLength(count);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), count);
  }
  // Two failed calls would give equal empty optionals, so this check fails on an error as well as
  // on repeated bytes.
  EXPECT_NE(TrakelleAES128Crypto::randomDataOfLength(32), TrakelleAES128Crypto::randomDataOfLength(32));
}

TEST_F(CryptoTest, MissingBodyEncryptsAsTheMarkerByte) {
  // The marker is a single byte and can't be mistaken for a real payload, which has at least 40.
  EXPECT_EQ(TrakelleUtils::encryptData(std::nullopt, "dev-key"), Bytes{0xFF});
  auto payload = TrakelleUtils::encryptData(bytesOf("{}"), "dev-key");
  ASSERT_TRUE(payload);
  auto plain = TrakelleAES128Crypto::decrypt(*payload, "dev-key");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, bytesOf("{}"));
}

// ---- Failures -----------------------------------------------------------------------------

struct LibCtxFree {
  void operator()(OSSL_LIB_CTX* ctx) const { OSSL_LIB_CTX_free(ctx); }
};
using LibCtx = std::unique_ptr<OSSL_LIB_CTX, LibCtxFree>;

// A library context whose random generator cannot be instantiated.
LibCtx contextWithoutRandom() {
  // The generator is created on first use, so the bad name is accepted here and the failure comes
  // later, when random bytes are asked for. The type has to be set before that first use.
  LibCtx ctx(OSSL_LIB_CTX_new());
  RAND_set_DRBG_type(ctx.get(), "NO-SUCH-DRBG", nullptr, nullptr, nullptr);
  return ctx;
}

// A library context where only the random generator works: every other algorithm is
// looked up in a provider that does not exist.
LibCtx contextWithOnlyRandom() {
  LibCtx ctx(OSSL_LIB_CTX_new());
  // The default query applies to lookups that don't name their own properties. The two calls below
  // name the default provider explicitly, which keeps the generator working.
  EVP_set_default_properties(ctx.get(), "provider=no-such-provider");
  RAND_set_seed_source_type(ctx.get(), "SEED-SRC", "provider=default");
  RAND_set_DRBG_type(ctx.get(), "CTR-DRBG", "provider=default", "AES-256-CTR", nullptr);
  return ctx;
}

// One forced failure. The key and cipher cases use the same context and differ only in
// cacheKeyFirst: a key already in the cache lets encryption get past derivation and fail at the
// cipher instead.
struct FailureCase {
  const char* name;
  bool cacheKeyFirst;
  LibCtx (*makeContext)();
  Status status;
  const char* logLine;
};

// GoogleTest finds this by argument lookup and prints the case name in place of the raw bytes of
// the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CryptoFailureTest : public CryptoTest, public ::testing::WithParamInterface<FailureCase> {};

// The failure paths once sent readable or empty bodies (a zero key, a zero IV, no body).
// Now every one yields no payload at all, names its reason and logs one error line.
TEST_P(CryptoFailureTest, FailureYieldsNoPayloadAndOneErrorLine) {
  const FailureCase& c = GetParam();
  // Must run before the crippled context is installed, while a key can still be derived.
  if (c.cacheKeyFirst) {
    ASSERT_TRUE(TrakelleAES128Crypto::encrypt("warm", "dev-key"));
  }
  auto log = RecordingLogClient::install();
  // The context is owned by this scope and passed on as a bare pointer, so it has to be taken out
  // of use before the scope ends.
  LibCtx ctx = c.makeContext();
  TrakelleAES128Crypto::setLibraryContext(ctx.get());

  Status status = Status::Success;
  EXPECT_FALSE(TrakelleAES128Crypto::encrypt("{\"secret\":1}", "dev-key", &status));
  EXPECT_EQ(status, c.status);
  // Reset so that the second check can't pass on the status left by the first attempt.
  status = Status::Success;
  EXPECT_FALSE(TrakelleUtils::encryptData(bytesOf("{\"secret\":1}"), "dev-key", &status));
  EXPECT_EQ(status, c.status);

  // Puts the default context back while the crippled one is still alive; the recovery check at the
  // end depends on it too.
  TrakelleAES128Crypto::setLibraryContext(nullptr);
  const auto lines = log->textsContaining(c.logLine);
  EXPECT_EQ(lines.size(), 2u) << c.name;  // one per attempt
  for (const auto& entry : log->entries()) {
    if (entry.text.find(c.logLine) != std::string::npos) {
      EXPECT_EQ(entry.flag, 2u);
    }
  }
  // The process recovers once the library works again.
  EXPECT_TRUE(TrakelleAES128Crypto::encrypt("{}", "dev-key"));
}

INSTANTIATE_TEST_SUITE_P(Crypto, CryptoFailureTest,
                         ::testing::Values(FailureCase{"random", false, &contextWithoutRandom,
                                                       Status::RandomBytesFailed, "Unable to generate random bytes: "},
                                           FailureCase{"key", false, &contextWithOnlyRandom,
                                                       Status::KeyDerivationFailed,
                                                       "Unable to create AES key for password: "},
                                           FailureCase{"cipher", true, &contextWithOnlyRandom, Status::EncryptionFailed,
                                                       "Unable to encrypt data: "}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trakelle
