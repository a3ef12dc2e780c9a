/*
 * Builds a two-link certificate chain in memory: a self-signed P-256 root, then a server
 * certificate signed with the root's key, handed back as PEM text. Each key exists before the
 * certificate that carries it, and extensions go in before signing because the signature covers
 * them. A failed check throws std::runtime_error, and the unique_ptr owners then free what was
 * already made.
 */
#include "certs.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tarn::testing {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string("test PKI: ") + what);
}

KeyPtr makeKey() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

// The value is in OpenSSL's extension config syntax. The context names issuer and subject because
// a value such as "hash" is computed from the subject's public key, which must therefore be set
// first.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, at the end for -1, so the local extension still has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
                 long serial) {
  CertPtr cert(X509_new(), X509_free);
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Offsets are seconds from now. Starting an hour back tolerates clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A null issuer means self-signed, so the subject name must be complete before it is copied
  // here.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert.get();
  if (issuer == nullptr) {
    addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  }
  // X509_sign returns the signature's length, or 0 on failure.
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string certPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the text is copied out before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string keyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher is given, so the key is written unencrypted and needs no passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

} // namespace

TestPki makeTestPki(const std::vector<std::string>& altNames, const std::string& rootName) {
  // Shared by all calls: the first uses 1 for its root and 2 for its server certificate, the next
  // 3 and 4.
  static long serial = 1;
  KeyPtr caKey = makeKey();
  CertPtr ca = makeCert(caKey.get(), rootName, nullptr, nullptr, serial++);

  KeyPtr key = makeKey();
  CertPtr cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tarn test server"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& n : altNames)
    san += (san.empty() ? "" : ",") + n;
  if (!san.empty())
    addExt(cert.get(), ca.get(), NID_subject_alt_name, san);
  addExt(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // The root's name as issuer and this signature by the root's key are what link the chain.
  check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "sign");

  return {certPem(ca.get()), certPem(cert.get()), keyPem(key.get())};
}

} // namespace tarn::testing
