/*
 * Wraps OpenSSL for random draws, hashing, Ed25519 signing and the self-signed device certificate.
 * OpenSSL objects live in owning pointers, so an early return frees them. Failures that carry a
 * reason take it from OpenSSL's per-thread error queue through openssl_reason, which also empties
 * the queue; the functions that report only false or empty text clear it themselves. EndpointKey
 * stores raw bytes, and an OpenSSL key is rebuilt from them for each signature.
 */
#include "identity/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>

#include "text/encoding.h"

namespace tervin::identity {

// Takes the oldest queued error, which is usually the root cause, and drops the rest so that they
// cannot be reported as the reason for a later failure on this thread. Call it right after the
// failing call.
std::string openssl_reason(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  std::string out;
  if (code == 0) {
    out = fallback;
  } else {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out = buf;
  }
  ERR_clear_error();
  return out;
}

namespace {

// The free function is a template argument, so the deleter has no state, and unique_ptr does not
// call it for null.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// Frees the stack together with the names pushed onto it.
void free_general_names(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, free_general_names>>;

class OpenSslRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    // The DRBG only fails when the OS entropy source is gone; nothing sane
    // can continue without random numbers for keys and codes.
    if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
  }
};

// The BIO keeps ownership of its buffer, so the bytes are copied out and stay valid after the BIO
// is freed.
Bytes bio_bytes(BIO* bio) {
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio, &mem);
  if (mem == nullptr) return {};
  return Bytes(reinterpret_cast<const std::uint8_t*>(mem->data),
               reinterpret_cast<const std::uint8_t*>(mem->data) + mem->length);
}

std::string bio_text(BIO* bio) {
  Bytes b = bio_bytes(bio);
  return std::string(b.begin(), b.end());
}

// Null when OpenSSL refuses; from_secret and sign both check for that.
PkeyPtr endpoint_pkey(std::span<const std::uint8_t, 32> secret) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()));
}

}  // namespace

RandomSource& system_random() {
  static OpenSslRandom& rng = *new OpenSslRandom();  // outlives exit: workers may still draw
  return rng;
}

std::uint32_t uniform_below(RandomSource& rng, std::uint32_t bound) {
  // Reject the top partial block of 2^32 so every residue is equally likely.
  const std::uint64_t range = std::uint64_t{1} << 32;
  // For bound 1000000000 the remainder of 2^32 is 294967296, so limit is 4000000000 and larger
  // draws, or that value itself, are repeated. A bound of 0 would divide by zero here.
  const std::uint64_t limit = range - (range % bound);
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    rng.fill(b);
    // The first byte is the most significant, whatever the machine's byte order: 00 00 01 02 gives
    // 258.
    std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    if (v < limit) return v % bound;
  }
}

std::string new_uuid_v4(RandomSource& rng) {
  std::array<std::uint8_t, 16> b{};
  rng.fill(b);
  // The high four bits become the version, 4: 0xab turns into 0x4b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits become 10, the RFC variant: 0xff turns into 0xbf, so the fourth group starts
  // with 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = text::hex_encode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return text::hex_encode(sha256(data)); }

Result<EndpointKey> EndpointKey::from_secret(std::span<const std::uint8_t, 32> secret) {
  PkeyPtr pkey = endpoint_pkey(secret);
  if (!pkey) return CoreError::tls("ed25519 key failed: " + openssl_reason("unknown"));
  EndpointKey key;
  std::copy(secret.begin(), secret.end(), key.secret_.begin());
  // In: the room in public_. Out: the bytes written, which must again be 32.
  std::size_t len = key.public_.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_.data(), &len) != 1 || len != key.public_.size()) {
    return CoreError::tls("ed25519 key failed: " + openssl_reason("unknown"));
  }
  return key;
}

// OPENSSL_cleanse is used because a plain memset on a dying object may be optimised away. Each
// copy of a key wipes its own array.
EndpointKey::~EndpointKey() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

std::string EndpointKey::public_key_hex() const { return text::hex_encode(public_); }
std::string EndpointKey::secret_hex() const { return text::hex_encode(secret_); }

// Ed25519 needs the whole message at once, hence the one-shot EVP_DigestSign and the null digest.
// Rebuilding the OpenSSL key per call leaves the object with no handle to share between copies.
Result<Ed25519Signature> EndpointKey::sign(std::span<const std::uint8_t> message) const {
  PkeyPtr pkey = endpoint_pkey(secret_);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  Ed25519Signature sig{};
  std::size_t len = sig.size();
  // The checks stop at the first failure, so a null key or context never reaches the calls after
  // it.
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
    return CoreError::tls("ed25519 sign failed: " + openssl_reason("unknown"));
  }
  return sig;
}

Result<Ed25519Signature> EndpointKey::sign(std::string_view message) const {
  return sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

EndpointKey new_endpoint_key() {
  std::array<std::uint8_t, 32> secret{};
  // A key from a fresh secret fails only when OpenSSL cannot allocate.
  for (;;) {
    system_random().fill(secret);
    auto key = EndpointKey::from_secret(secret);
    // from_secret has made its own copy, so this buffer is wiped whether or not the key was built.
    OPENSSL_cleanse(secret.data(), secret.size());
    if (key) return std::move(key).value();
  }
}

bool verify_ed25519(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  // Ed25519 signatures are exactly 64 bytes; other lengths are refused before OpenSSL is asked.
  if (signature.size() != 64) return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and may give a negative value for other
  // errors, so only a comparison with 1 will do.
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  // A rejected signature can leave queued errors, which the next openssl_reason would otherwise
  // report as its own.
  ERR_clear_error();
  return ok;
}

std::string der_to_pem(std::span<const std::uint8_t> der, std::string_view label) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The label view need not end in a null byte, and PEM_write_bio needs a C string.
  std::string name(label);
  if (!bio || PEM_write_bio(bio.get(), name.c_str(), "", der.data(), static_cast<long>(der.size())) <= 0) {
    ERR_clear_error();
    return {};
  }
  return bio_text(bio.get());
}

// Builds the certificate in the order key, fields, names, signature, then encodes it. The
// signature covers the fields and extensions, so anything added to the certificate must come
// before X509_sign.
Result<DeviceCertificate> make_device_certificate(std::string_view device_id) {
  PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!pkey) return CoreError::tls("keygen failed: " + openssl_reason("ed25519 key generation failed"));

  X509Ptr cert(X509_new());
  auto params_failed = [] { return CoreError::tls("cert params failed: " + openssl_reason("invalid parameter")); };
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return params_failed();

  // A positive 63-bit random serial: unique enough for self-signed leaves.
  std::array<std::uint8_t, 8> serial{};
  system_random().fill(serial);
  // Clearing the top bit keeps the number positive and setting the lowest bit of this byte keeps
  // it from being zero: 0x80 becomes 0x01, 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  BnPtr bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) return params_failed();

  // RFC 5280 time forms: UTCTime up to 2049, GeneralizedTime after; the
  // _X509 setter picks the right one.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1) {
    return params_failed();
  }

  // OpenSSL limits a CN to 64 characters; the prefix and a 36-character UUID make 43.
  const std::string cn = "Tervin-" + std::string(device_id);
  // This pointer belongs to the certificate and must not be freed. The issuer is copied from it
  // below, so the CN has to be in place first.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), pkey.get()) != 1) {
    return params_failed();
  }

  NamesPtr names(GENERAL_NAMES_new());
  if (!names) return params_failed();
  const std::string dns[] = {"tervin.local", std::string(device_id) + ".tervin.local", "localhost"};
  for (const std::string& d : dns) {
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (ia5 == nullptr || ASN1_STRING_set(ia5, d.data(), static_cast<int>(d.size())) != 1) {
      // Until a GENERAL_NAME takes the string, it has no owner and is freed by hand; null is
      // accepted.
      ASN1_IA5STRING_free(ia5);
      return params_failed();
    }
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (gn == nullptr) {
      ASN1_IA5STRING_free(ia5);
      return params_failed();
    }
    // From here gn owns ia5, so a failed push frees gn alone. After a successful push the stack
    // owns both.
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    if (sk_GENERAL_NAME_push(names.get(), gn) <= 0) {
      GENERAL_NAME_free(gn);
      return params_failed();
    }
  }
  // Encodes the names into the certificate; the stack itself stays with its owner.
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return params_failed();
  }

  // Ed25519 signs the message itself: no separate digest.
  if (X509_sign(cert.get(), pkey.get(), nullptr) <= 0) {
    return CoreError::tls("self-sign failed: " + openssl_reason("signing failed"));
  }

  DeviceCertificate out;
  BioPtr cert_der(BIO_new(BIO_s_mem())), cert_pem(BIO_new(BIO_s_mem()));
  // The private key is encoded in BIOs that use OpenSSL's secure heap when the process has set one
  // up.
  BioPtr key_der(BIO_new(BIO_s_secmem())), key_pem(BIO_new(BIO_s_secmem()));
  // The DER and PEM forms of the key both come from this one unencrypted PKCS#8 structure.
  P8Ptr p8(EVP_PKEY2PKCS8(pkey.get()));
  if (!cert_der || !cert_pem || !key_der || !key_pem || !p8 || i2d_X509_bio(cert_der.get(), cert.get()) != 1 ||
      PEM_write_bio_X509(cert_pem.get(), cert.get()) != 1 ||
      i2d_PKCS8_PRIV_KEY_INFO_bio(key_der.get(), p8.get()) != 1 ||
      PEM_write_bio_PKCS8_PRIV_KEY_INFO(key_pem.get(), p8.get()) != 1) {
    return CoreError::tls("self-sign failed: " + openssl_reason("encoding failed"));
  }
  out.cert_der = bio_bytes(cert_der.get());
  out.cert_pem = bio_text(cert_pem.get());
  out.key_der = bio_bytes(key_der.get());
  out.key_pem = bio_text(key_pem.get());
  return out;
}

}  // namespace tervin::identity
