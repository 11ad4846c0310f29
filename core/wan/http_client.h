// The one HTTP client of the core, on libcurl (OpenSSL build). Every server
// conversation (addressing service, health probes, update feeds) goes through
// it. A client is a set of settings; each request becomes a curl easy handle
// driven by one process-wide curl-multi thread, and its completion is posted
// to the awaiting handler's executor. Cancelling the awaiting operation (its
// cancellation slot) removes and frees the transfer at once; the handler then
// completes with a Cancelled error and curl never calls back for it again.
//
// Also here: the HTTP error value with the cause chain the user texts are
// built from (`classify_network_error`), and the standard reason phrases.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "async/runtime.h"
#include "wan/local_proxy.h"

namespace tervin::wan {

struct HttpHeader {
  std::string name;
  std::string value;
};

enum class HttpErrorKind : std::uint8_t {
  Builder,    // the request could not be formed (bad URL, unsupported scheme)
  Timeout,    // total or connect limit elapsed before the reply head arrived
  Connect,    // name lookup, TCP, proxy or TLS set-up failed
  Request,    // the connection broke while sending or before the reply head
  Body,       // the reply head arrived, reading the body failed
  Cancelled,  // the awaiting operation was cancelled
  Other,
};

// An error of the HTTP client: its own display text plus the chain of causes
// beneath it (most general first), as the user texts need them.
class HttpError {
 public:
  HttpError(HttpErrorKind kind, std::string text, std::vector<std::string> causes = {}, int curl_code = 0)
      : kind_(kind), text_(std::move(text)), causes_(std::move(causes)), curl_code_(curl_code) {}

  HttpErrorKind kind() const noexcept { return kind_; }
  bool is_timeout() const noexcept { return kind_ == HttpErrorKind::Timeout || timed_out_; }
  bool is_connect() const noexcept { return kind_ == HttpErrorKind::Connect; }
  bool is_request() const noexcept { return kind_ == HttpErrorKind::Request; }
  int curl_code() const noexcept { return curl_code_; }
  const std::string& display() const noexcept { return text_; }
  const std::vector<std::string>& causes() const noexcept { return causes_; }

  // A body read that ended by the total limit is still a time-out.
  void mark_timed_out() noexcept { timed_out_ = true; }

 private:
  HttpErrorKind kind_;
  std::string text_;
  std::vector<std::string> causes_;
  int curl_code_;
  bool timed_out_ = false;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST" (any other verb is sent as is)
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // in arrival order, names as received
  std::string body;
  // Set when the reply head arrived but the body could not be read whole.
  std::optional<HttpError> body_error;

  // The first header of that name, compared without regard to ASCII case.
  const std::string* header(std::string_view name) const;
};

using HttpOutcome = std::variant<HttpResponse, HttpError>;

struct HttpClientSettings {
  std::string user_agent;  // empty: no User-Agent header
  std::chrono::milliseconds total_timeout{0};    // 0: none
  std::chrono::milliseconds connect_timeout{0};  // 0: curl's default
  bool ipv4_only = false;              // outgoing connections from 0.0.0.0 only
  bool accept_invalid_certs = false;   // no server certificate is verified at all
  bool trust_origin_ca = false;        // the built-in origin CA joins the default roots
};

// Replies larger than this are cut off and reported as a body error.
inline constexpr std::size_t kMaxResponseBody = 16u << 20;

namespace detail {

class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(HttpOutcome outcome) = 0;
};

template <typename Handler>
class HandlerCompletion final : public Completion {
 public:
  using Executor = asio::associated_executor_t<Handler, asio::io_context::executor_type>;
  HandlerCompletion(Handler&& h, Executor ex) : handler_(std::move(h)), work_(asio::make_work_guard(ex)) {}

  void complete(HttpOutcome outcome) override {
    auto ex = work_.get_executor();
    asio::post(ex, [h = std::move(handler_), o = std::move(outcome), w = std::move(work_)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(o));
    });
  }

 private:
  Handler handler_;
  asio::executor_work_guard<Executor> work_;
};

class TransferState;

struct ClientConfig {
  HttpClientSettings settings;
  std::vector<std::string> resolve;  // CURLOPT_RESOLVE entries (test hook)
  std::string ca_bundle;             // replaces the default roots (test hook)
};

// Starts the transfer; the completion is invoked exactly once (result or
// Cancelled). The returned state is what the cancellation slot talks to.
std::shared_ptr<TransferState> start_transfer(const ClientConfig& cfg, HttpRequest req,
                                              std::unique_ptr<Completion> done);
void cancel_transfer(const std::shared_ptr<TransferState>& state);

}  // namespace detail

class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings);

  const HttpClientSettings& settings() const noexcept { return cfg_.settings; }

  // Sends one request. Completion signature: void(HttpOutcome). Supports
  // per-operation cancellation of every type.
  template <typename Token>
  auto async_send(HttpRequest request, Token&& token) const {
    return asio::async_initiate<Token, void(HttpOutcome)>(
        [cfg = cfg_](auto handler, HttpRequest req) {
          using H = std::decay_t<decltype(handler)>;
          auto slot = asio::get_associated_cancellation_slot(handler);
          // A handler without an executor of its own completes on the core runtime.
          auto ex = asio::get_associated_executor(handler, async::runtime().get_executor());
          auto done = std::make_unique<detail::HandlerCompletion<H>>(std::move(handler), ex);
          auto state = detail::start_transfer(cfg, std::move(req), std::move(done));
          if (slot.is_connected()) {
            slot.assign([state](asio::cancellation_type) { detail::cancel_transfer(state); });
          }
        },
        token, std::move(request));
  }

  asio::awaitable<HttpOutcome> send(HttpRequest request) const {
    return async_send(std::move(request), asio::use_awaitable);
  }

 private:
  detail::ClientConfig cfg_;
};

// The standard reason phrase of a status ("Not Found"), or
// "<unknown status code>" for a code without one.
std::string_view http_reason_phrase(std::uint16_t status);

// The client's error text as results and feeds pass it on: its own text
// followed by each cause, ": " between them.
std::string http_error_text(const HttpError& err);

// "{status} {reason phrase}", as a status is shown in error texts.
std::string http_status_text(std::uint16_t status);

// The error value for a finished curl transfer: kind, own text and causes
// built from curl's result code, the OS error number and curl's error buffer.
HttpError http_error_from_curl(int curl_code, std::string_view error_buffer, long os_errno,
                               std::string_view url, bool reply_head_seen);

// Proxy settings from the environment, as curl is told them explicitly so
// that every variable is honoured the same way: for https URLs HTTPS_PROXY,
// https_proxy, then ALL_PROXY, all_proxy; for http URLs HTTP_PROXY,
// http_proxy, then ALL_PROXY, all_proxy; blank values count as unset.
// NO_PROXY / no_proxy name the hosts that bypass it. Only the form without
// user information (strip_proxy_userinfo) is ever logged or shown.
struct ProxyChoice {
  std::string proxy;     // empty: direct
  std::string no_proxy;  // curl's list syntax
};
ProxyChoice proxy_from_environment(std::string_view url, const EnvLookup& env);

// Live transfers of the process (started and not yet freed); for tests.
std::size_t http_transfers_alive();

// Test hooks, process-wide: CURLOPT_RESOLVE entries ("host:port:addr,...")
// for normal and for IPv4-only clients built afterwards, and a CA bundle file
// that stands in for the system's default roots. Empty values restore the
// defaults.
void set_http_resolve_overrides_for_testing(std::vector<std::string> any_family,
                                            std::vector<std::string> ipv4_only);
void set_http_default_roots_for_testing(std::string ca_bundle_path);

}  // namespace tervin::wan
