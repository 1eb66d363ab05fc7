#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace trakelle {

// A throwaway certificate authority and a server certificate it signed, made in memory
// when a local HTTPS server starts. Clients are told to trust the CA certificate (an extra
// CA file) and keep verifying names, so the server's names must be on the certificate.
class TlsIdentity {
 public:
  // The certificate names "localhost", "*.localhost", the given DNS names and the address
  // 127.0.0.1; keys are P-256. Nothing if OpenSSL fails. libcurl does not honour a wildcard
  // over a single-label suffix such as "*.localhost", so name each host a client will ask
  // for (e.g. "app.localhost") explicitly.
  static std::optional<TlsIdentity> create(const std::vector<std::string>& dnsNames = {}, int validDays = 30);

  const std::string& caCertificatePem() const { return caPem_; }
  const std::string& certificatePem() const { return certificatePem_; }
  const std::string& privateKeyPem() const { return privateKeyPem_; }
  const std::vector<std::string>& dnsNames() const { return dnsNames_; }

  // For servers that take OpenSSL objects (cpp-httplib's SSLServer); they stay owned by
  // the identity, which must outlive their use.
  X509* certificate() const { return certificate_.get(); }
  EVP_PKEY* privateKey() const { return privateKey_.get(); }

  // Atomic writes, mode 0600 (the key is a secret, and the others go beside it).
  std::error_code writeCaCertificate(const std::string& path) const;
  std::error_code writeCertificate(const std::string& path) const;
  std::error_code writePrivateKey(const std::string& path) const;

 private:
  TlsIdentity() = default;

  std::string caPem_;
  std::string certificatePem_;
  std::string privateKeyPem_;
  std::vector<std::string> dnsNames_;
  std::shared_ptr<X509> certificate_;
  std::shared_ptr<EVP_PKEY> privateKey_;
};

}  // namespace trakelle
