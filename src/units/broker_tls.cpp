/*
 * Makes the certificates for the broker's TLS listener and stores them as PEM files.
 * EnsureBrokerCertificates first creates a certificate authority if its files are not both there,
 * then issues a server certificate for the LAN address unless the stored one was made for that
 * same address. What was issued is remembered only in the files, including a small marker holding
 * the address. OpenSSL objects are held by owning pointers, and a failed step returns its error at
 * once.
 */
#include "units/broker_tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>

#include "units/broker_files.h"

namespace quenlark::units {
namespace {

// 7300 days, or 630,720,000 seconds, which fits even a 32-bit long. Leap days are not counted.
constexpr long kValidSecs = 20L * 365 * 24 * 3600;

// One deleter for the three OpenSSL types; the pointer's type picks the overload.
struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* c) const { X509_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

Error OpensslError(std::string_view what) { return Error("broker TLS: " + std::string(what)); }

// Writes the key when one is given, otherwise the certificate, so callers pass null for the other.
// No cipher is passed, so a key comes out unencrypted and the file's mode has to protect it.
Result<std::string> PemOf(EVP_PKEY* key, X509* cert) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  const bool ok = key != nullptr ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                                 : PEM_write_bio_X509(bio.get(), cert) == 1;
  if (!ok) return std::unexpected(OpensslError("PEM"));
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension code gets both certificates as context; for a self-signed one they are the same
  // object.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so `ext` is freed here whether or not it was added.
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// A certificate for `key` named `common_name`, signed by `issuer_key`
// (itself when `issuer` is null: the CA).
Result<Cert> MakeCert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                      const std::string& ip_address) {
  Cert cert(X509_new());
  unsigned char serial[16];
  if (!cert || RAND_bytes(serial, sizeof serial) != 1) return std::unexpected(OpensslError("certificate"));
  // With the top bit set, the DER integer would need a leading zero byte; a first byte of 0xff
  // becomes 0x7f and the serial stays within 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_set = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  // The name belongs to the certificate, so adding an entry changes the certificate itself and
  // nothing is freed here. The order below matters: a self-signed certificate copies this name as
  // its issuer, so CN must be in it by then. Version 2 is how X.509 encodes v3, which extensions
  // need, and the start lies an hour back for clocks that run slow.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const bool ok =
      serial_set && X509_set_version(cert.get(), 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSecs) &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                 -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1 &&
      X509_set_pubkey(cert.get(), key) == 1;
  if (!ok) return std::unexpected(OpensslError("certificate fields"));
  X509* signer = issuer ? issuer : cert.get();
  // The CA may sign certificates; the other kind may only identify a server. Clients that connect
  // by address check the IP entry, not the common name. Text that is not an IP address makes that
  // extension fail, which is why the error below quotes it.
  const bool extended =
      issuer == nullptr
          ? AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign")
          : AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                AddExtension(cert.get(), signer, NID_subject_alt_name, ("IP:" + ip_address).c_str()) &&
                AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  if (!extended) return std::unexpected(OpensslError("certificate extensions (address " + ip_address + ")"));
  // Has to come last, since the signature covers every field and extension set above. X509_sign
  // returns the signature's size, so zero means failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return std::unexpected(OpensslError("signing"));
  return cert;
}

Result<Key> NewKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected(OpensslError("key"));
  return key;
}

// A PEM file's key or certificate, read by `read`.
template <class T, class Read>
Result<std::unique_ptr<T, Free>> ReadPem(const std::string& path, Read read) {
  // An unreadable file gives empty text, which then fails to parse and is reported with its path.
  // The BIO reads from `pem` without copying, so `pem` must outlive it.
  const std::string pem = ReadFileOrEmpty(path);
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<T, Free> value(read(bio.get()));
  if (!value) return std::unexpected(OpensslError("read " + path));
  return value;
}

}  // namespace

// The CA's files go in the data directory; only the server's pair goes where the broker's files
// are.
BrokerTlsFiles TlsFilesIn(const std::string& data_dir, const std::string& broker_dir) {
  const std::filesystem::path data(data_dir);
  const std::filesystem::path broker(broker_dir);
  return {.caCert = (data / "units-ca.crt").string(),
          .caKey = (data / "units-ca.key").string(),
          .serverCert = (broker / "quenlark-units.crt").string(),
          .serverKey = (broker / "quenlark-units.key").string()};
}

Result<bool> EnsureBrokerCertificates(const BrokerTlsFiles& f, const std::string& lan_address) {
  // If either file is missing both are made anew, because a key and a certificate are of use only
  // as a pair.
  if (!std::filesystem::exists(f.caKey) || !std::filesystem::exists(f.caCert)) {
    Key ca_key = QL_TRY(NewKey());
    Cert ca = QL_TRY(MakeCert(ca_key.get(), "quenlark units CA", nullptr, ca_key.get(), ""));
    // Readable by the owner alone: the broker needs the server's key, not the one that signs.
    QL_CHECK(WriteWholeFile(f.caKey, QL_TRY(PemOf(ca_key.get(), nullptr)), 0600, /*broker_group=*/false));
    QL_CHECK(WriteWholeFile(f.caCert, QL_TRY(PemOf(nullptr, ca.get())), 0644, /*broker_group=*/false));
  }
  // The broker's certificate names the address units connect to.
  const std::string marker = f.serverCert + ".address";
  if (std::filesystem::exists(f.serverCert) && std::filesystem::exists(f.serverKey) &&
      ReadFileOrEmpty(marker) == lan_address) {
    return false;
  }
  // The CA is read back from disk even when it was just written, so new and existing ones take the
  // same path.
  Key ca_key = QL_TRY(ReadPem<EVP_PKEY>(f.caKey, [](BIO* b) { return PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr); }));
  Cert ca = QL_TRY(ReadPem<X509>(f.caCert, [](BIO* b) { return PEM_read_bio_X509(b, nullptr, nullptr, nullptr); }));
  Key key = QL_TRY(NewKey());
  Cert cert = QL_TRY(MakeCert(key.get(), lan_address, ca.get(), ca_key.get(), lan_address));
  // The broker's group may read this key, as the broker opens it without root.
  QL_CHECK(WriteWholeFile(f.serverKey, QL_TRY(PemOf(key.get(), nullptr)), 0640, /*broker_group=*/true));
  QL_CHECK(WriteWholeFile(f.serverCert, QL_TRY(PemOf(nullptr, cert.get())), 0644, /*broker_group=*/true));
  // Written last, so if an earlier step fails after an address change, the old marker makes the
  // next call issue again.
  QL_CHECK(WriteWholeFile(marker, lan_address, 0644, /*broker_group=*/false));
  return true;
}

}  // namespace quenlark::units
