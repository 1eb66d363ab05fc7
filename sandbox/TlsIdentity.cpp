/*
 * Builds a self-signed CA and a server certificate under it in memory, then keeps them as PEM
 * text, with the server's pair also held as OpenSSL objects. For each certificate,
 * newCertificate() fills in the basic fields, the extension helpers add to it, and the signature
 * comes last because it covers everything before it. The CA has to be finished first, since the
 * server certificate takes its issuer name and key identifier from it. If an OpenSSL step fails,
 * create() returns nothing, and the owning pointers free what was made so far.
 */
#include "TlsIdentity.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "platform/base/CryptoLibrary.h"
#include "platform/io/FileSystem.h"

namespace trakelle {

namespace {

// These deleters let unique_ptr release OpenSSL objects on each early return.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BignumFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
struct GeneralNameFree {
  void operator()(GENERAL_NAME* name) const { GENERAL_NAME_free(name); }
};

using Bio = std::unique_ptr<BIO, BioFree>;
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;
using Extension = std::unique_ptr<X509_EXTENSION, ExtensionFree>;
using GeneralNames = std::unique_ptr<GENERAL_NAMES, GeneralNamesFree>;
using GeneralName = std::unique_ptr<GENERAL_NAME, GeneralNameFree>;

// A failed generation leaves the pointer null, which create() tests.
std::shared_ptr<EVP_PKEY> newKey() { return std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// The context supplies what some values are computed from: "hash" uses the certificate's public
// key, and "keyid" uses the issuer's subject key identifier. Both must therefore be in place
// before the call. X509_add_ext() stores a copy, so the local extension is still freed here.
bool addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

bool addSubjectAltNames(X509* certificate, const std::vector<std::string>& dnsNames) {
  GeneralNames names(sk_GENERAL_NAME_new_null());
  if (!names) return false;
  for (const std::string& dns : dnsNames) {
    GeneralName name(GENERAL_NAME_new());
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    // Until GENERAL_NAME_set0_value() takes it over, the string has no owner and must be freed by
    // hand on failure; freeing null does nothing.
    if (!name || text == nullptr || ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
      ASN1_IA5STRING_free(text);
      return false;
    }
    GENERAL_NAME_set0_value(name.get(), GEN_DNS, text);
    // The list owns the entry only after a successful push. Releasing it earlier would leak it on
    // failure, and not releasing it afterwards would free it twice.
    if (sk_GENERAL_NAME_push(names.get(), name.get()) == 0) return false;
    (void)name.release();
  }
  GeneralName loopback(GENERAL_NAME_new());
  ASN1_OCTET_STRING* address = a2i_IPADDRESS("127.0.0.1");
  if (!loopback || address == nullptr) {
    ASN1_OCTET_STRING_free(address);
    return false;
  }
  GENERAL_NAME_set0_value(loopback.get(), GEN_IPADD, address);
  if (sk_GENERAL_NAME_push(names.get(), loopback.get()) == 0) return false;
  (void)loopback.release();
  // The names are encoded into the certificate, so the list and its entries remain ours and are
  // freed on return.
  return X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// A certificate for `key` named `commonName`, signed by the issuer (itself when the issuer
// is null), with the issuer-independent fields filled in.
std::shared_ptr<X509> newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, int validDays) {
  // The result is still unsigned, so that the caller can add extensions before signing.
  std::shared_ptr<X509> certificate(X509_new(), X509_free);
  if (!certificate) return nullptr;
  X509* cert = certificate.get();
  // The CA's name is the same on every run, so random serials help tell apart certificates from
  // different runs.
  Bignum serial(BN_new());
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
    return nullptr;
  }
  X509_NAME* subject = X509_get_subject_name(cert);
  const auto* organisation = reinterpret_cast<const unsigned char*>("Trakelle Sandbox");
  // The start lies an hour back, which tolerates a client clock slightly behind; the default 30
  // days end 30 * 86400 = 2592000 seconds from now. The issuer name is set last because a
  // self-issued certificate copies its own subject, which would still be empty before the O and CN
  // entries.
  if (X509_set_version(cert, 2) != 1 ||  // v3
      X509_gmtime_adj(X509_getm_notBefore(cert), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(validDays) * 86400) == nullptr ||
      X509_set_pubkey(cert, key) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, organisation, -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert, X509_get_subject_name(issuer != nullptr ? issuer : cert)) != 1) {
    return nullptr;
  }
  return certificate;
}

// The bytes belong to the BIO and are copied out before it is freed. An empty string stands for
// failure.
template <typename Write>
std::string toPem(Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

std::optional<TlsIdentity> TlsIdentity::create(const std::vector<std::string>& dnsNames, int validDays) {
  // A sandbox inside a test process is often the first to use the crypto library there; readied
  // with its exit-time clean-up, it would free its locks under a client thread still in a handshake.
  ensureCryptoLibrary();
  auto caKey = newKey();
  auto serverKey = newKey();
  if (!caKey || !serverKey) return std::nullopt;

  auto ca = newCertificate(caKey.get(), "Trakelle Sandbox CA", nullptr, validDays);
  // The server's "keyid:always" below fails unless the CA already carries a subject key
  // identifier. X509_sign() returns the signature's size, so failure is 0 rather than anything
  // other than 1.
  if (!ca || !addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
    return std::nullopt;
  }

  TlsIdentity identity;
  // Empty names are skipped, while duplicates are kept and get an entry each.
  identity.dnsNames_ = {"localhost", "*.localhost"};
  for (const std::string& name : dnsNames) {
    if (!name.empty()) identity.dnsNames_.push_back(name);
  }
  auto server = newCertificate(serverKey.get(), "Trakelle Sandbox", ca.get(), validDays);
  // The CA is passed as issuer for the key identifier, and its key, not the server's, makes the
  // signature.
  if (!server || !addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      !addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      !addSubjectAltNames(server.get(), identity.dnsNames_) ||
      X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0) {
    return std::nullopt;
  }

  identity.caPem_ = toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); });
  identity.certificatePem_ = toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); });
  // No cipher or passphrase is given, so this PEM holds the key unencrypted.
  identity.privateKeyPem_ = toPem(
      [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  if (identity.caPem_.empty() || identity.certificatePem_.empty() || identity.privateKeyPem_.empty()) {
    return std::nullopt;
  }
  // Copies of the identity share these two objects. The CA's key is not kept, so nothing more can
  // be signed under this CA once create() returns.
  identity.certificate_ = std::move(server);
  identity.privateKey_ = std::move(serverKey);
  return identity;
}

std::error_code TlsIdentity::writeCaCertificate(const std::string& path) const {
  return FileSystem::writeFileAtomically(path, caPem_, 0600);
}

std::error_code TlsIdentity::writeCertificate(const std::string& path) const {
  return FileSystem::writeFileAtomically(path, certificatePem_, 0600);
}

std::error_code TlsIdentity::writePrivateKey(const std::string& path) const {
  return FileSystem::writeFileAtomically(path, privateKeyPem_, 0600);
}

}  // namespace trakelle
