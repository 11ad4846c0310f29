/*
 * Runs an HTTPS server on a thread of its own, so tests can register devices, look them up and
 * inspect what a client sent. A test calls the public methods from its thread while coroutines on
 * the server thread accept connections, and the two sides meet only in state guarded by one mutex.
 * Each connection carries one request: handshake, read, record, answer, close. The answer comes
 * from the script with the longest matching path prefix or, without one, from built-in handlers
 * that check and store signed registrations. The mutex is never held across a co_await, since
 * another coroutine on the same thread could then block on it for good.
 */
#include "servers/coord_server.h"

#include <algorithm>
#include <cstdio>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace tervin::testing {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::ordered_json;
// Completions come back as tuples with the error code first, so a dropped connection is an
// ordinary value to test and not an exception thrown through the coroutine.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

namespace {

// The cast to unsigned char matters because std::tolower is undefined for negative values, which a
// plain char above 0x7f can be.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Upper-case digits fail too, so a key or proof has one accepted spelling and can be compared as
// text.
bool is_lower_hex(const std::string& s, std::size_t len) {
  return s.size() == len && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Reads two digits per byte, so "0aff" gives 0x0a, 0xff; an odd last digit is ignored. std::stoi
// throws on text that does not start with a number, so check the input with is_lower_hex first.
std::vector<unsigned char> from_hex(const std::string& s) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Checks the signature over the raw message bytes. A public key of the wrong length yields no key
// object and counts as a failed check.
bool ed25519_verify(const std::string& pub_hex, const std::string& msg, const std::string& sig_hex) {
  auto pub = from_hex(pub_hex);
  auto sig = from_hex(sig_hex);
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing and takes the message in one
  // call. Compare with 1 exactly: a mismatch gives 0, but other errors can be negative, which
  // would read as true.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

struct CoordTestServer::Impl {
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Mutable so that the const accessors can lock it and wait on the condition variable.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, ScriptedReply> scripts;           // guarded by mu
  std::vector<RecordedRequest> recorded;                  // guarded by mu
  std::map<std::string, StoredRegistration> registered;   // guarded by mu
  std::size_t abandoned = 0;                              // guarded by mu
  std::size_t handshake_failures = 0;                     // guarded by mu
  std::chrono::milliseconds handshake_stall{0};           // guarded by mu
  std::size_t connections = 0;                            // guarded by mu

  // Each connection gets its own detached coroutine, so one that is stalled or held does not keep
  // others from being accepted. An accept error ends the loop for good.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }

  struct Answer {
    ScriptedReply reply;
  };

  // Called with `mu` held.
  std::optional<ScriptedReply> scripted(const std::string& path) {
    // The longest prefix wins: with "/v1/" and "/v1/resolve/" scripted, "/v1/resolve/ab" matches
    // both and takes the second, 12 characters against 4. The null test lets an empty prefix,
    // whose length never exceeds 0, serve as a catch-all. The result is a copy, so it outlives the
    // lock and a later clear.
    const ScriptedReply* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& [prefix, r] : scripts) {
      if (path.rfind(prefix, 0) == 0 && (best == nullptr || prefix.size() > best_len)) {
        best = &r;
        best_len = prefix.size();
      }
    }
    if (!best) return std::nullopt;
    return *best;
  }

  static ScriptedReply json_reply(int status, const Json& j) {
    ScriptedReply r;
    r.status = status;
    r.body = j.dump();
    return r;
  }

  // The record usually refers into `registered`, so the callers hold `mu` while this copies it
  // into JSON. The pin proof is left out of the reply.
  Json record_json(const StoredRegistration& r) {
    return Json{{"found", true},          {"device_code", r.device_code}, {"device_id", r.device_id},
                {"device_name", r.device_name}, {"endpoint_id", r.endpoint_id}, {"ticket", r.ticket},
                {"updated_at_ms", r.timestamp_ms}, {"online", true}};
  }

  ScriptedReply handle_register(const RecordedRequest& req) {
    // With exceptions off, bad JSON parses to a discarded value, which fails the is_object test
    // below. The ordered JSON type keeps keys as the client sent them; the default one would sort
    // them and make the order check meaningless.
    Json j = Json::parse(req.body, nullptr, false);
    static const std::vector<std::string> kKeys = {"device_code", "device_id", "device_name", "endpoint_id", "pubkey_hex",
                                                   "pin_proof_hex", "ticket", "timestamp_ms", "signature_hex"};
    auto refuse = [](int status, const char* msg) {
      return json_reply(status, Json{{"ok", false}, {"assigned_code", ""}, {"message", msg}});
    };
    if (!j.is_object() || j.size() != kKeys.size()) return refuse(400, "malformed request");
    std::size_t i = 0;
    for (auto it = j.begin(); it != j.end(); ++it, ++i) {
      if (it.key() != kKeys[i]) return refuse(400, "unexpected key order");
      // The timestamp must be a non-negative integer: -5 and 1.5 are both refused. Checking types
      // here lets the assignments below convert without throwing.
      if (it.key() == "timestamp_ms" ? !it->is_number_unsigned() : !it->is_string()) return refuse(400, "bad type");
    }
    StoredRegistration r;
    r.device_code = j["device_code"];
    r.device_id = j["device_id"];
    r.device_name = j["device_name"];
    r.endpoint_id = j["endpoint_id"];
    r.pubkey_hex = j["pubkey_hex"];
    r.pin_proof_hex = j["pin_proof_hex"];
    r.ticket = j["ticket"];
    r.timestamp_ms = j["timestamp_ms"];
    std::string sig = j["signature_hex"];
    // The endpoint id must equal the public key, so one hex check covers both. 64 digits are a
    // 32-byte key and 128 a 64-byte signature; from_hex relies on this check having passed.
    if (!is_lower_hex(r.endpoint_id, 64) || r.endpoint_id != r.pubkey_hex || !is_lower_hex(sig, 128)) {
      return refuse(400, "bad key or signature encoding");
    }
    if (!r.pin_proof_hex.empty() && !is_lower_hex(r.pin_proof_hex, 64)) return refuse(400, "bad pin proof");
    // The client must have signed exactly these bytes, fields and colons in this order. Without a
    // pin proof, code "AB" at time 5 gives "tervin-coord-v1:AB:<endpoint>:<ticket>:5"; with one,
    // the prefix says v2 and the proof is appended, so the signature covers it.
    std::string signed_text;
    if (r.pin_proof_hex.empty()) {
      signed_text = "tervin-coord-v1:" + r.device_code + ":" + r.endpoint_id + ":" + r.ticket + ":" + std::to_string(r.timestamp_ms);
      r.signed_text_version = 1;
    } else {
      signed_text = "tervin-coord-v2:" + r.device_code + ":" + r.endpoint_id + ":" + r.ticket + ":" +
                    std::to_string(r.timestamp_ms) + ":" + r.pin_proof_hex;
      r.signed_text_version = 2;
    }
    if (!ed25519_verify(r.pubkey_hex, signed_text, sig)) return refuse(401, "invalid signature");
    std::string code = r.device_code;
    {
      // Only the store needs the lock, so the signature is verified before it is taken.
      // Registering a code again replaces its earlier entry.
      std::lock_guard lock(mu);
      registered[code] = r;
    }
    return json_reply(200, Json{{"ok", true}, {"assigned_code", code}, {"message", "registered"}});
  }

  ScriptedReply handle_resolve(const RecordedRequest& req, const std::string& code) {
    const std::string* client = req.header("x-sorla-client");
    if (!client || !is_lower_hex(*client, 64)) return json_reply(400, Json{{"found", false}, {"error", "bad client"}});
    // Held to the end because `it` points into the map. An unknown code gives 404 before any proof
    // is looked at.
    std::lock_guard lock(mu);
    auto it = registered.find(code);
    if (it == registered.end()) return json_reply(404, Json{{"found", false}, {"error", "not_found"}});
    const std::string* proof = req.header("x-tervin-pin-proof");
    // A registration stored without a proof cannot be resolved by code: it gives 401 whatever the
    // client sends.
    if (!proof || it->second.pin_proof_hex.empty() || *proof != it->second.pin_proof_hex) {
      return json_reply(401, Json{{"found", false}, {"error", "bad_proof"}});
    }
    return json_reply(200, record_json(it->second));
  }

  ScriptedReply handle_resolve_endpoint(const RecordedRequest& req, const std::string& id) {
    const std::string* client = req.header("x-sorla-client");
    if (!client || !is_lower_hex(*client, 64)) return json_reply(400, Json{{"found", false}, {"error", "bad client"}});
    std::lock_guard lock(mu);
    for (const auto& [code, r] : registered) {
      if (r.endpoint_id == id) return json_reply(200, record_json(r));
    }
    // An unknown endpoint is a 200 with found false, unlike the 404 for an unknown code.
    return json_reply(200, Json{{"found", false}});
  }

  ScriptedReply handle_batch(const RecordedRequest& req) {
    Json j = Json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.contains("queries") || !j["queries"].is_array()) return json_reply(400, Json{{"items", Json::array()}});
    Json items = Json::array();
    std::lock_guard lock(mu);
    for (const auto& q : j["queries"]) {
      // A query without an id gets no item, so the reply can be shorter than the request; clients
      // match items by the echoed id, not by position.
      if (!q.is_object() || !q.contains("id")) continue;
      const StoredRegistration* hit = nullptr;
      for (const auto& [code, r] : registered) {
        // Missing fields default to an empty string. That cannot match an endpoint id, which is 64
        // digits once registered, but it would equal an empty stored proof, hence the extra test
        // in by_code.
        bool by_endpoint = q.value("endpoint_id", "") == r.endpoint_id;
        bool by_code = q.value("device_code", "") == code && !r.pin_proof_hex.empty() &&
                       q.value("pin_proof_hex", "") == r.pin_proof_hex;
        if (by_endpoint || by_code) hit = &r;
      }
      Json item{{"id", q["id"]}, {"found", hit != nullptr}, {"online", hit != nullptr}};
      if (hit) {
        item["device_id"] = hit->device_id;
        item["device_name"] = hit->device_name;
      }
      items.push_back(item);
    }
    return json_reply(200, Json{{"items", items}});
  }

  static std::string path_of(const RecordedRequest& req) { return req.target.substr(0, req.target.find('?')); }

  // Call without `mu` held: the handlers lock it themselves and std::mutex is not recursive.
  ScriptedReply route(const RecordedRequest& req) {
    const std::string path = path_of(req);
    if (req.method == "POST" && path == "/v1/register") return handle_register(req);
    if (req.method == "POST" && path == "/v1/resolve-batch") return handle_batch(req);
    if (req.method == "GET" && path.rfind("/v1/resolve-endpoint/", 0) == 0) {
      return handle_resolve_endpoint(req, path.substr(std::string("/v1/resolve-endpoint/").size()));
    }
    if (req.method == "GET" && path.rfind("/v1/resolve/", 0) == 0) {
      return handle_resolve(req, path.substr(std::string("/v1/resolve/").size()));
    }
    if (req.method == "GET" && path == "/health") return json_reply(200, Json{{"ok", true}});
    return json_reply(404, Json{{"error", "no such path"}});
  }

  // Waits for `d`, or until the client closes or sends more; true when the
  // client left first.
  asio::awaitable<bool> hold(asio::ssl::stream<tcp::socket>& s, std::chrono::milliseconds d) {
    // Neither wait throws, so the first to finish wins whatever its error, and the other is
    // cancelled. Index 1 is the socket wait, which looks at the raw TCP socket and consumes
    // nothing.
    asio::steady_timer timer(io, d);
    auto which = co_await (timer.async_wait(kTuple) ||
                           s.next_layer().async_wait(tcp::socket::wait_read, kTuple));
    co_return which.index() == 1;
  }

  void note_abandoned() {
    std::lock_guard lock(mu);
    ++abandoned;
    cv.notify_all();
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    std::error_code nodelay_ec;
    sock.set_option(tcp::no_delay(true), nodelay_ec);  // TLS flights are small writes
    asio::ssl::stream<tcp::socket> s(std::move(sock), ctx);
    std::chrono::milliseconds tls_stall;
    {
      // The stall is read once per connection, so a change affects only connections served later.
      // The connection is counted before its handshake, so failed handshakes are included.
      std::lock_guard lock(mu);
      tls_stall = handshake_stall;
      ++connections;
    }
    if (tls_stall.count() > 0) {
      // The client's hello is already readable, so only the clock ends this.
      asio::steady_timer timer(io, tls_stall);
      co_await timer.async_wait(kTuple);
    }
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hec) {
      std::lock_guard lock(mu);
      ++handshake_failures;
      co_return;
    }
    std::string buf;
    auto [rec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                    kTuple);
    if (rec) co_return;
    RecordedRequest req;
    // The read may run past the blank line, so `n` splits the headers from the part of the body
    // that came with them.
    std::string head = buf.substr(0, n);
    std::string rest = buf.substr(n);
    std::size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    std::size_t sp1 = request_line.find(' ');
    std::size_t sp2 = request_line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) co_return;
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (std::size_t pos = line_end + 2; pos < head.size();) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos || e == pos) break;
      std::string line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        // Names are stored in lower case for lookup and leading blanks are dropped: "X-Foo:  bar"
        // becomes "x-foo" with "bar". A repeated name keeps its last value.
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        req.headers[lower(line.substr(0, colon))] = value;
      }
      pos = e + 2;
    }
    std::size_t len = 0;
    if (auto* cl = req.header("content-length")) len = std::stoul(*cl);
    // Reads only what is missing: for a length of 10 with 4 bytes already here, 6 more are
    // appended to `rest`.
    if (rest.size() < len) {
      auto [bec, m] = co_await asio::async_read(s, asio::dynamic_buffer(rest), asio::transfer_exactly(len - rest.size()),
                                                kTuple);
      if (bec) co_return;
    }
    req.body = rest.substr(0, len);
    // The script is chosen together with the recording: a test that clears
    // the scripts once it sees this request must not change its answer.
    std::optional<ScriptedReply> script;
    {
      std::lock_guard lock(mu);
      recorded.push_back(req);
      script = scripted(path_of(req));
      cv.notify_all();
    }
    // A script replaces the handler entirely, so a scripted register call stores no registration.
    ScriptedReply r = script ? std::move(*script) : route(req);
    // The request is already recorded here, so a test can wait for it while its answer is held.
    // StallAfterHead uses its delay later, after half the body.
    if (r.delay.count() > 0 && r.action != ScriptedReply::Action::StallAfterHead) {
      if (co_await hold(s, r.delay)) {
        note_abandoned();
        co_return;
      }
    }
    std::error_code ignored;
    switch (r.action) {
      case ScriptedReply::Action::Reset:
        // A linger time of zero makes the close send a TCP reset instead of an orderly end.
        s.next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
        s.next_layer().close(ignored);
        co_return;
      case ScriptedReply::Action::Close:
        // Ends the TLS session properly but sends no HTTP response at all.
        co_await s.async_shutdown(kTuple);
        s.next_layer().close(ignored);
        co_return;
      default:
        break;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    bool has_type = false;
    for (const auto& [k, v] : r.headers) {
      if (lower(k) == "content-type") has_type = true;
      out += k + ": " + v + "\r\n";
    }
    if (!has_type) out += "Content-Type: application/json\r\n";
    bool stall = r.action == ScriptedReply::Action::StallAfterHead;
    // A stalled reply promises more than it sends: a 200-byte body is announced as 1200 and cut to
    // 100 bytes, so the client keeps waiting for the rest.
    out += "Content-Length: " + std::to_string(stall ? r.body.size() + 1000 : r.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += stall ? r.body.substr(0, r.body.size() / 2) : r.body;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(out), kTuple);
    if (wec) co_return;
    if (stall) {
      if (co_await hold(s, r.delay)) note_abandoned();
      co_return;
    }
    // Give the client a moment to read before the close; it closes first.
    asio::steady_timer linger(io, std::chrono::seconds(5));
    co_await (linger.async_wait(kTuple) ||
              s.next_layer().async_wait(tcp::socket::wait_read, kTuple));
  }
};

CoordTestServer::CoordTestServer(const ServerCert& cert, std::string bind_address)
    : impl_(std::make_unique<Impl>()), address_(std::move(bind_address)) {
  auto& ctx = impl_->ctx;
  ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
  ctx.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  // Port 0 lets the system pick a free port, which is read back after the bind for url().
  tcp::endpoint ep(asio::ip::make_address(address_), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when there is no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// The join must come before `impl_` is released, since the server thread uses it until run()
// returns.
CoordTestServer::~CoordTestServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string CoordTestServer::url() const { return "https://" + address_ + ":" + std::to_string(port_); }

// A script answers every matching request until it is cleared; setting the same prefix again
// replaces it.
void CoordTestServer::script(const std::string& path_prefix, ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[path_prefix] = std::move(reply);
}

void CoordTestServer::clear_scripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

void CoordTestServer::stall_handshakes(std::chrono::milliseconds d) {
  std::lock_guard lock(impl_->mu);
  impl_->handshake_stall = d;
}

std::vector<RecordedRequest> CoordTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

// Matches the whole target, query included, whereas scripts see only the path. "/v1/resolve" also
// counts the batch and endpoint lookups.
std::size_t CoordTestServer::request_count(const std::string& path_prefix) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(std::count_if(impl_->recorded.begin(), impl_->recorded.end(), [&](const RecordedRequest& r) {
    return r.target.rfind(path_prefix, 0) == 0;
  }));
}

// Counts all requests since construction, as the record is never cleared. Returns at once if `n`
// are already there, and false if the limit passes first.
bool CoordTestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->recorded.size() >= n; });
}

std::size_t CoordTestServer::abandoned() const {
  std::lock_guard lock(impl_->mu);
  return impl_->abandoned;
}

// Counts clients that closed, or sent more, while a reply was being held or stalled.
bool CoordTestServer::wait_for_abandoned(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->abandoned >= n; });
}

std::size_t CoordTestServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::size_t CoordTestServer::tls_handshake_failures() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshake_failures;
}

// Returns a copy, so a later registration does not change what the test holds. Refused or scripted
// register calls leave nothing to find here.
std::optional<StoredRegistration> CoordTestServer::registration(const std::string& device_code) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->registered.find(device_code);
  if (it == impl_->registered.end()) return std::nullopt;
  return it->second;
}

}  // namespace tervin::testing
