#include "local_adb/adb_client.h"

// g++ 12 misreads Asio's coroutine frame allocator in long coroutines as a
// new/delete mismatch (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "identity/crypto.h"
#include "local_adb/adb_message.h"
#include "local_adb/android_pubkey.h"
#include "local_adb/host_key.h"
#include "local_adb/pairing_codec.h"
#include "local_adb/spake2.h"
#include "text/utf8.h"

namespace tervin::local_adb {

namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket&>;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::string_view kExporterLabel{"adb-label\0", 10};
constexpr std::size_t kExporterSize = 64;
constexpr std::uint32_t kShellLocalId = 1;
constexpr std::string_view kHostBanner = "host::features=cmd";

// Closes what the guarded step uses once its limit passes, so the step ends
// with an error at its next wait; `fired` tells that error from the others.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds limit, std::function<void()> on_fire)
      : timer_(ex, limit), state_(std::make_shared<State>()) {
    state_->on_fire = std::move(on_fire);
    timer_.async_wait([st = state_](const std::error_code& ec) {
      if (ec || st->done) return;
      st->fired = true;
      st->on_fire();
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    state_->done = true;
    timer_.cancel();
  }
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool done = false;
    bool fired = false;
    std::function<void()> on_fire;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

std::string error_text(const std::error_code& ec) {
  if (ec == asio::error::eof) return "connection closed by the device";
  return ec.message();
}

void close_quietly(tcp::socket& s) {
  std::error_code ec;
  s.close(ec);
}

struct Prepared {
  AdbHostKey key;
  std::string public_key_text;
  std::unique_ptr<asio::ssl::context> tls;
};

// Steps 3 to 5 shared by both operations: the key, its certificate, the
// TLS client configuration (TLS 1.3 only; the device's certificate is not
// checked: pairing proves the device through the code, and the paired device
// proves nothing more in its certificate).
Result<Prepared> prepare() {
  auto key = load_or_create_adb_host_key();
  if (!key) return std::move(key).error();
  auto cert = make_adb_certificate(key->key.get());
  if (!cert) return CoreError::message("构建 ADB TLS 证书失败: " + cert.error().cause());
  auto pub = android_public_key_text(key->key.get(), key->name);
  if (!pub) return CoreError::message("构建 ADB TLS 证书失败: " + pub.error().cause());
  std::unique_ptr<asio::ssl::context> tls;
  try {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    return CoreError::message(std::string("初始化 ADB TLS 配置失败: ") + e.what());
  }
  SSL_CTX* ctx = tls->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_use_certificate(ctx, cert->get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key->key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return CoreError::message("初始化 ADB TLS 配置失败: " + identity::openssl_reason());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return Prepared{std::move(*key), std::move(*pub), std::move(tls)};
}

struct ConnectFailure {
  bool timed_out = false;
  std::string cause;
};

asio::awaitable<std::optional<ConnectFailure>> connect_tcp(tcp::socket& sock, const std::string& host,
                                                           std::uint16_t port, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  Deadline deadline(ex, limit, [&] {
    resolver.cancel();
    close_quietly(sock);
  });
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (deadline.fired()) co_return ConnectFailure{true, {}};
  if (rec) co_return ConnectFailure{false, rec.message()};
  auto [cec, ep] = co_await asio::async_connect(sock, endpoints, kTuple);
  if (deadline.fired()) co_return ConnectFailure{true, {}};
  if (cec) co_return ConnectFailure{false, cec.message()};
  std::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  co_return std::nullopt;
}

template <typename Stream>
asio::awaitable<std::error_code> write_all(Stream& s, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), kTuple);
  co_return ec;
}

// ---- pairing -------------------------------------------------------------

struct PairMismatch {};
using PairOutcome = std::variant<std::string, PairMismatch, CoreError>;  // guid, wrong code, failure

asio::awaitable<Result<Bytes>> read_pairing_packet(TlsStream& tls, PairingPacketType want) {
  std::array<std::uint8_t, kPairingHeaderSize> hdr;
  if (auto [ec, n] = co_await asio::async_read(tls, asio::buffer(hdr), kTuple); ec)
    co_return CoreError::message(error_text(ec));
  auto h = parse_pairing_header(hdr);
  if (!h) co_return std::move(h).error();
  if (h->type != want) co_return CoreError::protocol("unexpected pairing packet type");
  Bytes payload(h->payload_size);
  if (auto [ec, n] = co_await asio::async_read(tls, asio::buffer(payload), kTuple); ec)
    co_return CoreError::message(error_text(ec));
  co_return payload;
}

asio::awaitable<PairOutcome> pairing_exchange(TlsStream& tls, const std::string& code, const Prepared& prep) {
  if (auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple); ec)
    co_return CoreError::message(error_text(ec));

  Bytes password(code.begin(), code.end());
  password.resize(code.size() + kExporterSize);
  if (SSL_export_keying_material(tls.native_handle(), password.data() + code.size(), kExporterSize,
                                 kExporterLabel.data(), kExporterLabel.size(), nullptr, 0, 0) != 1)
    co_return CoreError::tls("keying material export failed: " + identity::openssl_reason());

  Spake2 spake(Spake2Role::Alice, kPairClientName, kPairServerName);
  auto msg = spake.generate_msg(password);
  OPENSSL_cleanse(password.data(), password.size());
  if (!msg) co_return CoreError::message("SPAKE2 message generation failed");
  if (auto ec = co_await write_all(tls, encode_pairing_packet(PairingPacketType::Spake2Msg, *msg)); ec)
    co_return CoreError::message(error_text(ec));
  auto theirs = co_await read_pairing_packet(tls, PairingPacketType::Spake2Msg);
  if (!theirs) co_return std::move(theirs).error();
  if (theirs->size() != kSpake2MsgSize) co_return CoreError::protocol("SPAKE2 message of wrong size");
  auto key = spake.process_msg(*theirs);
  if (!key) co_return CoreError::protocol("the device's SPAKE2 message is not a valid point");
  auto cipher = PairingCipher::create(*key);
  OPENSSL_cleanse(key->data(), key->size());
  if (!cipher) co_return CoreError::tls("pairing key derivation failed: " + identity::openssl_reason());

  auto info = encode_peer_info(PeerInfoType::RsaPublicKey, prep.public_key_text);
  if (!info) co_return std::move(info).error();
  auto sealed = cipher->seal(*info);
  if (!sealed) co_return CoreError::tls("sealing failed: " + identity::openssl_reason());
  if (auto ec = co_await write_all(tls, encode_pairing_packet(PairingPacketType::PeerInfo, *sealed)); ec)
    co_return CoreError::message(error_text(ec));

  auto device = co_await read_pairing_packet(tls, PairingPacketType::PeerInfo);
  if (!device) co_return std::move(device).error();
  // The device sends its sealed record first; only the right code opens it.
  auto opened = cipher->open(*device);
  if (!opened) co_return PairMismatch{};
  auto peer = decode_peer_info(*opened);
  if (!peer) co_return std::move(peer).error();
  if (peer->type != PeerInfoType::DeviceGuid) co_return CoreError::protocol("the device sent no GUID");
  co_return text::utf8_lossy(peer->data);
}

// ---- shell ---------------------------------------------------------------

struct AdbMessage {
  AdbHeader header;
  Bytes payload;
};

template <typename Stream>
asio::awaitable<Result<AdbMessage>> read_adb_message(Stream& s) {
  std::array<std::uint8_t, kAdbHeaderSize> hdr;
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(hdr), kTuple); ec)
    co_return CoreError::message(error_text(ec));
  auto h = parse_adb_header(hdr, kAdbMaxPayload);
  if (!h) co_return std::move(h).error();
  AdbMessage m{*h, Bytes(h->data_length)};
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(m.payload), kTuple); ec)
    co_return CoreError::message(error_text(ec));
  co_return m;
}

// CNXN, STLS both ways, the TLS handshake and the device's CNXN over TLS.
// In TLS 1.3 the device judges the client certificate after the client's
// handshake is done, so a refused key shows up as the alert on that read.
asio::awaitable<Result<void>> open_device_connection(tcp::socket& sock, TlsStream& tls) {
  if (auto ec = co_await write_all(sock, encode_adb_message(kCmdCnxn, kAdbVersion, kAdbMaxPayload, kHostBanner)); ec)
    co_return CoreError::message(error_text(ec));
  auto first = co_await read_adb_message(sock);
  if (!first) co_return std::move(first).error();
  if (first->header.command != kCmdStls)
    co_return CoreError::protocol("the device answered " + adb_command_name(first->header.command) +
                                  " instead of starting TLS");
  if (auto ec = co_await write_all(sock, encode_adb_message(kCmdStls, kStlsVersion, 0, std::string_view{})); ec)
    co_return CoreError::message(error_text(ec));
  if (auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple); ec)
    co_return CoreError::message(error_text(ec));
  for (;;) {
    auto m = co_await read_adb_message(tls);
    if (!m) co_return std::move(m).error();
    if (m->header.command == kCmdCnxn) co_return ok();
    if (m->header.command == kCmdAuth) co_return CoreError::protocol("the device asked for key authentication");
  }
}

asio::awaitable<Result<std::size_t>> run_shell(TlsStream& tls, const std::string& command,
                                               std::vector<std::uint8_t>& buffer) {
  if (auto ec = co_await write_all(tls, encode_adb_message(kCmdOpen, kShellLocalId, 0, "shell:" + command + '\0'));
      ec)
    co_return CoreError::message(error_text(ec));
  std::size_t written = 0;
  std::optional<std::uint32_t> remote;
  for (;;) {
    auto m = co_await read_adb_message(tls);
    if (!m) co_return std::move(m).error();
    const AdbHeader& h = m->header;
    if (h.arg1 != kShellLocalId) continue;  // not our stream
    if (h.command == kCmdOkay) {
      if (!remote) remote = h.arg0;
    } else if (h.command == kCmdWrte) {
      if (!remote) remote = h.arg0;
      const std::size_t take = std::min(m->payload.size(), buffer.size() - written);
      std::copy_n(m->payload.begin(), take, buffer.begin() + static_cast<std::ptrdiff_t>(written));
      written += take;
      if (written == buffer.size()) {
        // Full: the rest is not wanted, so the stream is closed rather than drained.
        (void)co_await write_all(tls, encode_adb_message(kCmdClse, kShellLocalId, *remote, std::string_view{}));
        co_return written;
      }
      if (auto ec = co_await write_all(tls, encode_adb_message(kCmdOkay, kShellLocalId, *remote, std::string_view{}));
          ec)
        co_return CoreError::message(error_text(ec));
    } else if (h.command == kCmdClse) {
      if (!remote) co_return CoreError::protocol("the device refused the shell service");
      (void)co_await write_all(tls, encode_adb_message(kCmdClse, kShellLocalId, *remote, std::string_view{}));
      co_return written;
    }
  }
}

// What opening a device link needs to say: a missing port or argument, a
// connect that timed out and one that failed (both end with the address).
struct OpeningTexts {
  const char* missing;
  const char* timed_out;
  const char* failed;
};

constexpr OpeningTexts kPairOpening{"配对端口或 6 位配对码为空", "连接无线调试配对端口超时",
                                    "无法连接无线调试配对端口"};
constexpr OpeningTexts kShellOpening{"无线调试连接端口或命令为空", "连接无线调试端口超时", "无法连接无线调试端口"};

// A TCP connection to the device with the TLS stream over it (not yet
// handshaken); `argument` is the caller's trimmed code or command. The socket
// has a fixed address: the stream and the deadlines refer to it.
struct DeviceLink {
  std::string argument;
  Prepared prep;
  std::unique_ptr<tcp::socket> sock;
  std::unique_ptr<TlsStream> tls;
};

// The opening both operations share: trimmed arguments (a blank host is
// loopback), the key and TLS set-up, the connect within `limit`. Arguments
// are by value: they live in the coroutine frame.
asio::awaitable<std::variant<DeviceLink, std::string>> open_link(std::string host_in, std::uint16_t port,
                                                                 std::string argument_in, OpeningTexts texts,
                                                                 std::chrono::milliseconds limit) {
  std::string host(text::trim_unicode(host_in));
  std::string argument(text::trim_unicode(argument_in));
  if (host.empty()) host = "127.0.0.1";
  if (port == 0 || argument.empty()) co_return std::string(texts.missing);
  auto prep = prepare();
  if (!prep) co_return prep.error().cause();
  const std::string address = host + ":" + std::to_string(port);
  auto sock = std::make_unique<tcp::socket>(co_await asio::this_coro::executor);
  if (auto f = co_await connect_tcp(*sock, host, port, limit)) {
    if (f->timed_out) co_return std::string(texts.timed_out) + " (" + address + ")";
    co_return std::string(texts.failed) + " (" + address + "): " + f->cause;
  }
  auto tls = std::make_unique<TlsStream>(*sock, *prep->tls);
  co_return DeviceLink{std::move(argument), std::move(*prep), std::move(sock), std::move(tls)};
}

}  // namespace

asio::awaitable<AdbPairResult> adb_pair(std::string host_in, std::uint16_t port, std::string code_in,
                                        AdbLimits limits) {
  AdbPairResult r;
  auto opened = co_await open_link(std::move(host_in), port, std::move(code_in), kPairOpening, limits.pair_connect);
  if (auto* e = std::get_if<std::string>(&opened)) {
    r.error = std::move(*e);
    co_return r;
  }
  auto& link = std::get<DeviceLink>(opened);
  auto ex = co_await asio::this_coro::executor;
  PairOutcome outcome = CoreError::message("");
  {
    Deadline deadline(ex, limits.pair_handshake, [&] { close_quietly(*link.sock); });
    outcome = co_await pairing_exchange(*link.tls, link.argument, link.prep);
    if (deadline.fired()) {
      r.error = "无线调试配对握手超时";
      co_return r;
    }
  }
  if (auto* guid = std::get_if<std::string>(&outcome)) {
    r.ok = true;
    r.guid = std::move(*guid);
  } else if (std::holds_alternative<PairMismatch>(outcome)) {
    r.error = "6 位配对码不匹配，请确认数字后重试";
  } else {
    r.error = "无线调试配对失败: " + std::get<CoreError>(outcome).cause();
  }
  co_return r;
}

asio::awaitable<AdbShellResult> adb_exec_shell(std::string host_in, std::uint16_t port, std::string command_in,
                                               AdbLimits limits) {
  AdbShellResult r;
  auto opened_link =
      co_await open_link(std::move(host_in), port, std::move(command_in), kShellOpening, limits.shell_connect);
  if (auto* e = std::get_if<std::string>(&opened_link)) {
    r.error = std::move(*e);
    co_return r;
  }
  auto& link = std::get<DeviceLink>(opened_link);
  auto& sock = *link.sock;
  auto& tls = *link.tls;
  auto ex = co_await asio::this_coro::executor;
  {
    Deadline deadline(ex, limits.shell_tls, [&] { close_quietly(sock); });
    auto opened = co_await open_device_connection(sock, tls);
    if (deadline.fired()) {
      r.error = "无线调试 TLS 握手超时";
      co_return r;
    }
    if (!opened) {
      r.error = "无线调试鉴权失败（若尚未配对，请先进行配对码配对）: " + opened.error().cause();
      co_return r;
    }
  }
  std::vector<std::uint8_t> buffer(kShellOutputMax, 0);
  Result<std::size_t> ran = std::size_t{0};
  {
    Deadline deadline(ex, limits.shell_command, [&] { close_quietly(sock); });
    ran = co_await run_shell(tls, link.argument, buffer);
    if (deadline.fired()) {
      r.error = "执行 ADB Shell 命令超时";
      co_return r;
    }
  }
  if (!ran) {
    r.error = "执行 ADB Shell 命令失败: " + ran.error().cause();
    co_return r;
  }
  const std::string raw(reinterpret_cast<const char*>(buffer.data()), *ran);
  r.output = std::string(text::trim_unicode(text::utf8_lossy(raw)));
  r.ok = true;
  co_return r;
}

}  // namespace tervin::local_adb
