#include "local_adb/fake_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "local_adb/adb_message.h"
#include "local_adb/android_pubkey.h"
#include "local_adb/pairing_codec.h"
#include "local_adb/spake2.h"
#include "servers/test_pki.h"

namespace tervin::local_adb::test {

namespace {

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// One connection, plain or over TLS once `ssl` is set.
struct Conn {
  int fd;
  SSL* ssl = nullptr;

  bool read_exact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const long got = ssl ? SSL_read(ssl, p, static_cast<int>(n)) : ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  bool write_all(const std::vector<std::uint8_t>& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      const long put = ssl ? SSL_write(ssl, b.data() + off, static_cast<int>(b.size() - off))
                           : ::write(fd, b.data() + off, b.size() - off);
      if (put <= 0) return false;
      off += static_cast<std::size_t>(put);
    }
    return true;
  }
  std::optional<std::pair<AdbHeader, Bytes>> read_message() {
    std::array<std::uint8_t, kAdbHeaderSize> h;
    if (!read_exact(h.data(), h.size())) return std::nullopt;
    auto hdr = parse_adb_header(h, kAdbMaxPayload);
    if (!hdr) return std::nullopt;
    Bytes payload(hdr->data_length);
    if (!read_exact(payload.data(), payload.size())) return std::nullopt;
    return std::make_pair(*hdr, std::move(payload));
  }
  std::optional<Bytes> read_pairing_packet() {
    std::array<std::uint8_t, kPairingHeaderSize> h;
    if (!read_exact(h.data(), h.size())) return std::nullopt;
    auto hdr = parse_pairing_header(h);
    if (!hdr) return std::nullopt;
    Bytes payload(hdr->payload_size);
    if (!read_exact(payload.data(), payload.size())) return std::nullopt;
    return payload;
  }
};

SslCtxPtr server_ctx() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  const auto cert = tervin::testing::make_self_signed_server_cert();
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(cert.cert_pem.data(), -1), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(cert.key_pem.data(), -1), &BIO_free);
  X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (!x || !k || SSL_CTX_use_certificate(ctx.get(), x) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), k) != 1)
    throw std::runtime_error("fake device certificate");
  X509_free(x);
  EVP_PKEY_free(k);
  return ctx;
}

std::string base64_part(const std::string& key_text) { return key_text.substr(0, key_text.find(' ')); }

}  // namespace

FakeServer::FakeServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("fake device listen");
  port_ = ntohs(a.sin_port);
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::start() {
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      timeval tv{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      serve(fd);
      ::close(fd);
    }
  });
}

void FakeServer::stop() {
  if (stop_.exchange(true)) return;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void FakeServer::hold(int fd) {
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[4096];
      if (::read(fd, buf, sizeof buf) <= 0) return;  // the client gave up
    }
  }
}

// ---- pairing ---------------------------------------------------------------

FakePairingServer::FakePairingServer(std::string code, std::string guid, Mode mode)
    : code_(std::move(code)), guid_(std::move(guid)), mode_(mode) {
  start();
}

FakePairingServer::~FakePairingServer() { stop(); }

std::vector<std::string> FakePairingServer::paired_keys() const {
  // The host may return before this side has read its record: wait for the
  // first connection to be handled in full.
  std::unique_lock lk(mu_);
  served_cv_.wait_for(lk, std::chrono::seconds(5), [&] { return served_ > 0; });
  return paired_;
}

void FakePairingServer::serve(int fd) {
  struct Served {
    FakePairingServer* s;
    ~Served() {
      std::lock_guard lk(s->mu_);
      ++s->served_;
      s->served_cv_.notify_all();
    }
  } served{this};
  if (mode_ == Mode::Silent) return hold(fd);
  auto ctx = server_ctx();
  SslPtr ssl(SSL_new(ctx.get()), &SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) return;
  Conn c{fd, ssl.get()};

  Bytes password(code_.begin(), code_.end());
  password.resize(code_.size() + 64);
  if (SSL_export_keying_material(ssl.get(), password.data() + code_.size(), 64, "adb-label\0", 10, nullptr, 0, 0) !=
      1)
    return;
  auto theirs = c.read_pairing_packet();
  if (!theirs) return;
  if (mode_ == Mode::OversizedPacket) {
    c.write_all({1, 0, 0xff, 0xff, 0xff, 0xff});
    return hold(fd);
  }
  if (mode_ == Mode::BadVersion) {
    c.write_all({9, 0, 0, 0, 0, 32});
    return hold(fd);
  }
  Spake2 bob(Spake2Role::Bob, kPairServerName, kPairClientName);
  auto msg = bob.generate_msg(password);
  if (!msg || !c.write_all(encode_pairing_packet(PairingPacketType::Spake2Msg, *msg))) return;
  auto key = bob.process_msg(*theirs);
  if (!key) return;
  auto cipher = PairingCipher::create(*key);

  // The device writes its record before reading the host's.
  Bytes mine;
  if (mode_ == Mode::GarbagePeerInfo) {
    mine = *cipher->seal(Bytes(100, 0x42));
  } else if (mode_ == Mode::PeerInfoTooShort) {
    mine = Bytes(8, 0);
  } else {
    auto info = encode_peer_info(mode_ == Mode::WrongInfoType ? PeerInfoType::RsaPublicKey : PeerInfoType::DeviceGuid,
                                 guid_);
    mine = *cipher->seal(*info);
  }
  if (!c.write_all(encode_pairing_packet(PairingPacketType::PeerInfo, mine))) return;
  auto host = c.read_pairing_packet();
  if (!host) return;
  auto opened = cipher->open(*host);
  if (!opened) return;  // a wrong code: the host's record does not open either
  auto info = decode_peer_info(*opened);
  if (info && info->type == PeerInfoType::RsaPublicKey) {
    std::lock_guard lk(mu_);
    paired_.push_back(info->data);
  }
  SSL_shutdown(ssl.get());
}

// ---- connect port ------------------------------------------------------------

FakeAdbd::FakeAdbd(std::vector<std::string> paired_keys, std::string output, Mode mode)
    : output_(std::move(output)), mode_(mode) {
  for (const auto& k : paired_keys) paired_.insert(base64_part(k));
  start();
}

FakeAdbd::~FakeAdbd() { stop(); }

std::vector<std::string> FakeAdbd::services() const {
  std::lock_guard lk(mu_);
  return services_;
}

namespace {

int verify_paired(int /*preverified*/, X509_STORE_CTX* store) {
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* paired = static_cast<const std::set<std::string>*>(SSL_get_app_data(ssl));
  EVP_PKEY* key = X509_get0_pubkey(X509_STORE_CTX_get_current_cert(store));
  auto text = android_public_key_text(key, "x");
  return text && paired->count(base64_part(*text)) ? 1 : 0;
}

}  // namespace

void FakeAdbd::serve(int fd) {
  if (mode_ == Mode::Silent) return hold(fd);
  Conn c{fd};
  auto cnxn = c.read_message();
  if (!cnxn || cnxn->first.command != kCmdCnxn) return;
  if (mode_ == Mode::BadMagic) {
    auto m = encode_adb_message(kCmdStls, kStlsVersion, 0, std::string_view{});
    m[20] ^= 1;
    c.write_all(m);
    return hold(fd);
  }
  if (mode_ == Mode::HugeLength) {
    auto m = encode_adb_message(kCmdStls, kStlsVersion, 0, std::string_view{});
    m[14] = 0x20;  // 2 MiB
    c.write_all(m);
    return hold(fd);
  }
  if (mode_ == Mode::AuthInstead) {
    c.write_all(encode_adb_message(kCmdAuth, 1, 0, std::string(20, 'n')));
    return hold(fd);
  }
  if (!c.write_all(encode_adb_message(kCmdStls, kStlsVersion, 0, std::string_view{}))) return;
  if (mode_ == Mode::NoTls) return hold(fd);
  auto stls = c.read_message();
  if (!stls || stls->first.command != kCmdStls) return;

  auto ctx = server_ctx();
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_paired);
  SslPtr ssl(SSL_new(ctx.get()), &SSL_free);
  SSL_set_app_data(ssl.get(), &paired_);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    return;
  }
  c.ssl = ssl.get();
  if (!c.write_all(encode_adb_message(kCmdCnxn, kAdbVersion, 256 * 1024, "device::ro.product.name=fake;"))) return;
  auto open = c.read_message();
  if (!open || open->first.command != kCmdOpen) return;
  {
    std::lock_guard lk(mu_);
    const auto& p = open->second;
    services_.emplace_back(p.begin(), std::find(p.begin(), p.end(), '\0'));
  }
  const std::uint32_t theirs = open->first.arg0, mine = 7;
  if (mode_ == Mode::SilentShell) return hold(fd);
  if (mode_ == Mode::RefuseShell) {
    c.write_all(encode_adb_message(kCmdClse, 0, theirs, std::string_view{}));
    return hold(fd);
  }
  if (!c.write_all(encode_adb_message(kCmdOkay, mine, theirs, std::string_view{}))) return;
  constexpr std::size_t kChunk = 4096;
  for (std::size_t off = 0; off < output_.size(); off += kChunk) {
    const std::string_view chunk = std::string_view(output_).substr(off, kChunk);
    if (!c.write_all(encode_adb_message(kCmdWrte, mine, theirs, chunk))) return;
    auto ack = c.read_message();
    if (!ack || ack->first.command != kCmdOkay) return;  // the host closed the stream
  }
  c.write_all(encode_adb_message(kCmdClse, mine, theirs, std::string_view{}));
  c.read_message();  // the host's CLSE
  SSL_shutdown(ssl.get());
}

}  // namespace tervin::local_adb::test
