#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "identity/crypto.h"
#include "test_util.h"

namespace tervin::identity {
namespace {

TEST(Crypto, Sha256KnownAnswerAndHex) {
  EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  EXPECT_EQ(sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, Ed25519Rfc8032TestVector1) {
  // RFC 8032 section 7.1, TEST 1: empty message.
  auto secret = test::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto key = EndpointKey::from_secret(std::span<const std::uint8_t, 32>(secret.data(), 32));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key_hex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(key->secret_hex(), "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto sig = key->sign(std::string_view());
  ASSERT_TRUE(sig);
  EXPECT_EQ(test::to_hex(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST(Crypto, SignVerifyAndRejectTampering) {
  EndpointKey key = new_endpoint_key();
  const std::string msg = "tervin-bind:payload";
  auto sig = key.sign(msg);
  ASSERT_TRUE(sig);
  auto m = std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size());
  EXPECT_TRUE(verify_ed25519(key.public_key(), m, *sig));
  auto bad = *sig;
  bad[10] ^= 1;
  EXPECT_FALSE(verify_ed25519(key.public_key(), m, bad));
  EXPECT_FALSE(verify_ed25519(new_endpoint_key().public_key(), m, *sig));
  EXPECT_FALSE(verify_ed25519(key.public_key(), m, std::span(sig->data(), 63)));
  EXPECT_NE(new_endpoint_key().public_key(), key.public_key());
}

TEST(Crypto, UuidV4Form) {
  std::set<std::string> seen;
  auto well_formed = [](const std::string& u) {
    if (u.size() != 36 || u[14] != '4' || std::string_view("89ab").find(u[19]) == std::string_view::npos) return false;
    for (std::size_t i = 0; i < u.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? u[i] != '-' : std::string_view("0123456789abcdef").find(u[i]) == std::string_view::npos) return false;
    }
    return true;
  };
  for (int i = 0; i < 200; ++i) {
    std::string u = new_uuid_v4();
    EXPECT_TRUE(well_formed(u)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Crypto, UniformBelowRejectsBiasedDraws) {
  // 2^32 mod 1000000 = 967296: draws of 2^32-1 and 4294000000 (>= limit) must be rejected.
  test::ScriptedRandom rng({0xff, 0xff, 0xff, 0xff, 0xff, 0xf1, 0x3d, 0x80, 0x00, 0x00, 0x00, 0x07});
  EXPECT_EQ(uniform_below(rng, 1000000), 7u);
  EXPECT_EQ(rng.consumed(), 12u);
}

class DeviceCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = make_device_certificate(device_id_);
    ASSERT_TRUE(made) << made.error().display();
    cert_ = std::move(made).value();
    cert_path_ = dir_.path() / "cert.pem";
    key_path_ = dir_.path() / "key.pem";
    std::ofstream(cert_path_) << cert_.cert_pem;
    std::ofstream(key_path_) << cert_.key_pem;
  }
  const std::string device_id_ = "0f8fad5b-d9cb-469f-a165-70867728950e";
  test::TempDir dir_;
  DeviceCertificate cert_;
  std::filesystem::path cert_path_, key_path_;
};

TEST_F(DeviceCertificateTest, OpensslReadsSubjectNamesKeyAndValidity) {
  auto r = test::run("openssl x509 -noout -text -in " + cert_path_.string());
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Subject: CN = Tervin-" + device_id_), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Issuer: CN = Tervin-" + device_id_), std::string::npos);
  EXPECT_NE(r.output.find("DNS:tervin.local, DNS:" + device_id_ + ".tervin.local, DNS:localhost"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Public Key Algorithm: ED25519"), std::string::npos);
  EXPECT_NE(r.output.find("Signature Algorithm: ED25519"), std::string::npos);
  EXPECT_NE(r.output.find("Not Before: Jan  1 00:00:00 1975 GMT"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Not After : Jan  1 00:00:00 4096 GMT"), std::string::npos);
  EXPECT_NE(r.output.find("Version: 3"), std::string::npos);
}

TEST_F(DeviceCertificateTest, FingerprintMatchesOpenssl) {
  auto r = test::run("openssl x509 -noout -fingerprint -sha256 -in " + cert_path_.string());
  ASSERT_EQ(r.status, 0) << r.output;
  std::string fp = r.output.substr(r.output.find('=') + 1);
  std::string hex;
  for (char c : fp) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
  }
  EXPECT_EQ(hex, sha256_hex(cert_.cert_der));
  // DER and PEM hold the same certificate.
  auto der = test::run("openssl x509 -outform DER -in " + cert_path_.string() + " | sha256sum");
  EXPECT_EQ(der.output.substr(0, 64), sha256_hex(cert_.cert_der));
}

TEST_F(DeviceCertificateTest, CerttoolReadsIt) {
  auto r = test::run("certtool -i --infile " + cert_path_.string());
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Subject: CN=Tervin-" + device_id_), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Subject Public Key Algorithm: EdDSA (Ed25519)"), std::string::npos);
  // The three names, in this order.
  std::size_t a = r.output.find("DNSname: tervin.local\n");
  std::size_t b = r.output.find("DNSname: " + device_id_ + ".tervin.local\n");
  std::size_t c = r.output.find("DNSname: localhost\n");
  ASSERT_NE(a, std::string::npos) << r.output;
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(r.output.find(sha256_hex(cert_.cert_der)), std::string::npos);
}

TEST_F(DeviceCertificateTest, KeyIsPkcs8Ed25519AndMatchesCertificate) {
  EXPECT_EQ(cert_.key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(cert_.cert_pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  auto k = test::run("openssl pkey -noout -text -in " + key_path_.string() + " | head -1");
  EXPECT_NE(k.output.find("ED25519 Private-Key"), std::string::npos) << k.output;
  auto pub_cert = test::run("openssl x509 -noout -pubkey -in " + cert_path_.string());
  auto pub_key = test::run("openssl pkey -pubout -in " + key_path_.string());
  EXPECT_EQ(pub_cert.output, pub_key.output);
  EXPECT_EQ(der_to_pem(cert_.key_der, "PRIVATE KEY"), cert_.key_pem);
  EXPECT_EQ(der_to_pem(cert_.cert_der, "CERTIFICATE"), cert_.cert_pem);

  // The self-signature verifies under its own key.
  const unsigned char* p = cert_.cert_der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_.cert_der.size()));
  ASSERT_NE(x, nullptr);
  EVP_PKEY* pk = X509_get0_pubkey(x);
  EXPECT_EQ(X509_verify(x, pk), 1);
  X509_free(x);
}

TEST_F(DeviceCertificateTest, GnutlsLoadsCertAndKeyForTls) {
  gnutls_certificate_credentials_t cred;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(cert_.cert_pem.data()),
                   static_cast<unsigned>(cert_.cert_pem.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(cert_.key_pem.data()), static_cast<unsigned>(cert_.key_pem.size())};
  EXPECT_EQ(gnutls_certificate_set_x509_key_mem(cred, &c, &k, GNUTLS_X509_FMT_PEM), 0);
  gnutls_datum_t cd{cert_.cert_der.data(), static_cast<unsigned>(cert_.cert_der.size())};
  gnutls_datum_t kd{cert_.key_der.data(), static_cast<unsigned>(cert_.key_der.size())};
  EXPECT_EQ(gnutls_certificate_set_x509_key_mem(cred, &cd, &kd, GNUTLS_X509_FMT_DER), 0);
  gnutls_certificate_free_credentials(cred);
}

TEST_F(DeviceCertificateTest, EachCertificateHasItsOwnKeyAndSerial) {
  auto other = make_device_certificate(device_id_);
  ASSERT_TRUE(other);
  EXPECT_NE(other->key_der, cert_.key_der);
  EXPECT_NE(sha256_hex(other->cert_der), sha256_hex(cert_.cert_der));
}

}  // namespace
}  // namespace tervin::identity
