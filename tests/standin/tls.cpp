// Certificates for the https stand-ins, made in memory the first time a
// process asks for them: a CA with a fresh key, and server certificates it
// signed. Only the CA's certificate goes to disk, for clients to trust; its
// directory is removed when the process ends.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>

#include "standin.h"

namespace standin {

namespace {

// OpenSSL objects are released by their own free functions, not by delete. These deleters let a
// unique_ptr own them, so each early return below frees what was made so far.
struct freeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct freeCert {
  void operator()(X509* c) const { X509_free(c); }
};
struct freeBio {
  void operator()(BIO* b) const { BIO_free(b); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, freeKey>;
using certPtr = std::unique_ptr<X509, freeCert>;
using bioPtr = std::unique_ptr<BIO, freeBio>;

constexpr long day = 86400;

// Adds one extension, parsed from OpenSSL's text form such as "critical,CA:TRUE". The context
// names issuer and subject because "hash" reads the subject's public key and "keyid" reads the
// issuer's key identifier, so both must be set before the call.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, and -1 appends it at the end, so ext is freed here whether or not
  // the call succeeded.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key`, named `cn`, valid from `from` to `to` seconds
// from now, signed by `issuer` with `issuerKey` (itself when both are null).
certPtr makeCert(EVP_PKEY* key, const char* cn, long from, long to, X509* issuer,
                 EVP_PKEY* issuerKey, const char* altNames) {
  // Returns null when allocation, an extension or the signature fails, and unique_ptr then frees
  // the half-built certificate.
  certPtr cert(X509_new());
  if (!cert) return nullptr;
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  std::random_device rd;
  // The shift leaves 31 bits, which keeps the serial number from turning negative where long is 32
  // bits wide.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(rd() >> 1));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to);
  X509_set_pubkey(cert.get(), key);
  // This pointer belongs to the certificate, so adding CN to it changes the subject directly. It
  // must happen before the issuer name is set, because a self-signed certificate copies its own
  // subject there.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  bool isCA = issuer == nullptr;
  X509* signer = isCA ? cert.get() : issuer;
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (isCA) {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid") &&
         addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), signer, NID_subject_alt_name, altNames);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's length, so zero means failure.
  if (!ok || X509_sign(cert.get(), isCA ? key : issuerKey, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

// Writes the PEM text into a memory BIO. The returned string copies the bytes, since data points
// into the BIO and is gone once b is destroyed.
std::string pemOf(X509* cert) {
  bioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), cert) != 1) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Same route for a private key. No cipher or passphrase is passed, so the PEM is unencrypted.
// Failure gives an empty string.
std::string pemOf(EVP_PKEY* key) {
  bioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Builds everything in its constructor and owns the directory on disk. The CA key is a local
// there, so nothing more can be signed once construction ends.
class madeCA {
 public:
  madeCA() {
    keyPtr caKey(EVP_EC_gen("P-256"));
    if (!caKey) return;
    certPtr ca = makeCert(caKey.get(), "stripe-plugin test CA", -day, day, nullptr, nullptr, "");
    if (!ca) return;
    // Makes a fresh key for each server certificate and signs with the CA. A failed step yields a
    // default certificate instead of stopping the rest.
    auto issue = [&](const char* cn, long from, long to, const char* altNames) {
      keyPtr key(EVP_EC_gen("P-256"));
      if (!key) return certificate{};
      certPtr c = makeCert(key.get(), cn, from, to, ca.get(), caKey.get(), altNames);
      if (!c) return certificate{};
      return certificate{pemOf(c.get()), pemOf(key.get())};
    };
    const char* loopbackNames = "IP:127.0.0.1,DNS:localhost";
    made_.loopback = issue("127.0.0.1", -day, day, loopbackNames);
    made_.otherHost = issue("other.invalid", -day, day, "DNS:other.invalid");
    // Valid from two days ago until one day ago, with the same names as the loopback one, so its
    // dates are what sets it apart.
    made_.expired = issue("127.0.0.1", -2 * day, -day, loopbackNames);

    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/standin-ca-XXXXXX";
    // mkdtemp replaces the X's in place, so templ holds the real path afterwards. On failure the
    // certificates stay usable in memory, but caFile is not set.
    if (mkdtemp(templ.data()) == nullptr) return;
    dir_ = templ;
    std::string file = dir_ + "/ca.pem";
    // The temporary stream closes at the end of this statement, so the file is written out before
    // caFile names it.
    std::ofstream(file, std::ios::binary) << pemOf(ca.get());
    made_.caFile = file;
  }
  // rmdir needs an empty directory, so the file goes first. An empty dir_ means none was created.
  ~madeCA() {
    if (dir_.empty()) return;
    ::unlink(made_.caFile.c_str());
    ::rmdir(dir_.c_str());
  }
  // A copy would remove the directory while the other object still names it.
  madeCA(const madeCA&) = delete;
  madeCA& operator=(const madeCA&) = delete;

  const testCA& get() const { return made_; }

 private:
  testCA made_;
  std::string dir_;
};

}  // namespace

const testCA& testCertificates() {
  // Initialised once, even when threads race for the first call, and destroyed at normal process
  // exit. The returned reference holds until then.
  static const madeCA made;
  return made.get();
}

}  // namespace standin
