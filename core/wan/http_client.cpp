#include "wan/http_client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "log/log.h"
#include "text/ascii.h"
#include "wan/origin_ca.h"

namespace tervin::wan {

namespace {

std::atomic<std::size_t> g_alive{0};

struct Hooks {
  std::mutex mu;
  std::vector<std::string> resolve_any;  // guarded by mu
  std::vector<std::string> resolve_v4;   // guarded by mu
  std::string default_roots;             // guarded by mu
};

Hooks& hooks() {
  static Hooks& h = *new Hooks();  // never destroyed: clients may be made during exit
  return h;
}

std::string trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::ascii_iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::size_t http_transfers_alive() { return g_alive.load(); }

void set_http_resolve_overrides_for_testing(std::vector<std::string> any_family,
                                            std::vector<std::string> ipv4_only) {
  auto& h = hooks();
  std::lock_guard lock(h.mu);
  h.resolve_any = std::move(any_family);
  h.resolve_v4 = std::move(ipv4_only);
}

void set_http_default_roots_for_testing(std::string ca_bundle_path) {
  auto& h = hooks();
  std::lock_guard lock(h.mu);
  h.default_roots = std::move(ca_bundle_path);
}

// ---------------------------------------------------------------------------
// Proxy selection

ProxyChoice proxy_from_environment(std::string_view url, const EnvLookup& env) {
  auto lookup = [&](const char* name) -> std::string {
    auto v = env(name);
    return v ? trim_ascii(*v) : std::string();
  };
  bool https = url.size() >= 8 && text::ascii_iequals(url.substr(0, 8), "https://");
  static constexpr const char* kHttps[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  static constexpr const char* kHttp[] = {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  ProxyChoice choice;
  for (const char* name : https ? kHttps : kHttp) {
    std::string v = lookup(name);
    if (!v.empty()) {
      choice.proxy = std::move(v);
      break;
    }
  }
  choice.no_proxy = lookup("NO_PROXY");
  if (choice.no_proxy.empty()) choice.no_proxy = lookup("no_proxy");
  return choice;
}

// ---------------------------------------------------------------------------
// Reason phrases

std::string_view http_reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string http_error_text(const HttpError& err) {
  std::string out = err.display();
  for (const auto& c : err.causes()) out += ": " + c;
  return out;
}

std::string http_status_text(std::uint16_t status) {
  return std::to_string(status) + " " + std::string(http_reason_phrase(status));
}

// ---------------------------------------------------------------------------
// Errors

HttpError http_error_from_curl(int curl_code, std::string_view error_buffer, long os_errno,
                               std::string_view url, bool reply_head_seen) {
  const auto code = static_cast<CURLcode>(curl_code);
  std::string detail = trim_ascii(error_buffer);
  if (detail.empty()) detail = curl_easy_strerror(code);
  // TLS read/write wrappers prefix socket failures with the library name; a
  // reset under TLS is still a reset, not a TLS failure.
  auto strip_tls_prefix = [](std::string s) {
    for (std::string_view p : {"OpenSSL SSL_read: ", "OpenSSL SSL_write: "}) {
      if (s.rfind(p, 0) == 0) s.erase(0, p.size());
    }
    return s;
  };
  std::vector<std::string> causes;
  auto os_text = [&]() -> std::string {
    if (os_errno == 0) return {};
    return std::string(std::strerror(static_cast<int>(os_errno))) + " (os error " + std::to_string(os_errno) + ")";
  };
  const std::string sending = "error sending request for url (" + std::string(url) + ")";
  HttpErrorKind kind = HttpErrorKind::Other;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = HttpErrorKind::Timeout;
      causes = {"operation timed out", detail};
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      kind = HttpErrorKind::Connect;
      causes = {"dns error: failed to lookup address information", detail};
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
      kind = HttpErrorKind::Connect;
      causes = {"proxy dns error: failed to lookup address information", detail};
      break;
    case CURLE_COULDNT_CONNECT:
      kind = HttpErrorKind::Connect;
      causes = {"tcp connect error", os_text(), detail};
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      kind = HttpErrorKind::Connect;
      causes = {"tls handshake failed", detail};
      break;
    case CURLE_SEND_ERROR:
      kind = HttpErrorKind::Request;
      causes = {"error writing to the connection", os_text(), strip_tls_prefix(detail)};
      break;
    case CURLE_RECV_ERROR:
      kind = HttpErrorKind::Request;
      causes = {"error reading from the connection", os_text(), strip_tls_prefix(detail)};
      break;
    case CURLE_GOT_NOTHING:
      kind = HttpErrorKind::Request;
      causes = {"connection closed before message completed (unexpected eof)", detail};
      break;
    case CURLE_PARTIAL_FILE:
      kind = HttpErrorKind::Body;
      causes = {"unexpected eof while reading the body", detail};
      break;
    case CURLE_WRITE_ERROR:
      kind = HttpErrorKind::Body;
      causes = {"response body too large"};
      break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      kind = HttpErrorKind::Request;
      causes = {"invalid HTTP reply", detail};
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      kind = HttpErrorKind::Builder;
      causes = {"invalid URL", detail};
      break;
    default:
      causes = {curl_easy_strerror(code), detail};
      break;
  }
  std::erase_if(causes, [](const std::string& s) { return s.empty(); });
  if (reply_head_seen && kind != HttpErrorKind::Body) {
    // The reply head had arrived: whatever broke broke the body.
    HttpError e(HttpErrorKind::Body, "error decoding response body", std::move(causes), curl_code);
    if (code == CURLE_OPERATION_TIMEDOUT) e.mark_timed_out();
    return e;
  }
  switch (kind) {
    case HttpErrorKind::Builder: return HttpError(kind, "builder error", std::move(causes), curl_code);
    case HttpErrorKind::Body: return HttpError(kind, "error decoding response body", std::move(causes), curl_code);
    default: return HttpError(kind, sending, std::move(causes), curl_code);
  }
}

// ---------------------------------------------------------------------------
// Transfers and the curl-multi thread

namespace detail {

class TransferState {
 public:
  TransferState(std::unique_ptr<Completion> done) : done_(std::move(done)) { ++g_alive; }
  ~TransferState() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
    if (resolve) curl_slist_free_all(resolve);
    --g_alive;
  }
  TransferState(const TransferState&) = delete;
  TransferState& operator=(const TransferState&) = delete;

  // Takes the completion once; later calls get nothing.
  std::unique_ptr<Completion> take() {
    std::lock_guard lock(mu_);
    return std::move(done_);
  }

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string url;
  std::string ca_bundle;
  std::string proxy_userinfo;  // scrubbed from every error text
  bool trust_origin_ca = false;
  bool origin_ca_failed = false;
  HttpResponse response;
  bool head_complete = false;
  bool body_overflow = false;
  std::atomic<bool> cancelled{false};

 private:
  std::mutex mu_;
  std::unique_ptr<Completion> done_;
};

namespace {

std::once_flag g_global_once;

class Engine {
 public:
  Engine() {
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
    thread_.detach();  // lives for the whole process, like the runtime's workers
  }

  void add(std::shared_ptr<TransferState> t) {
    {
      std::lock_guard lock(mu_);
      to_add_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  void remove(std::shared_ptr<TransferState> t) {
    {
      std::lock_guard lock(mu_);
      to_remove_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void run() {
    for (;;) {
      std::deque<std::shared_ptr<TransferState>> adds, removes;
      {
        std::lock_guard lock(mu_);
        adds.swap(to_add_);
        removes.swap(to_remove_);
      }
      for (auto& t : removes) {
        if (active_.erase(t->easy) != 0) curl_multi_remove_handle(multi_, t->easy);
      }
      removes.clear();  // frees cancelled transfers here, on the curl thread
      for (auto& t : adds) {
        if (t->cancelled.load()) continue;
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          finish(t, CURLE_FAILED_INIT);
          continue;
        }
        active_.emplace(t->easy, t);
      }
      adds.clear();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = std::move(it->second);
        active_.erase(it);
        CURLcode result = msg->data.result;
        curl_multi_remove_handle(multi_, t->easy);
        finish(t, result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  static void scrub(std::string& s, const std::string& secret) {
    if (secret.empty()) return;
    for (auto p = s.find(secret); p != std::string::npos; p = s.find(secret, p)) s.erase(p, secret.size());
  }

  static void finish(const std::shared_ptr<TransferState>& t, CURLcode result) {
    auto done = t->take();
    if (!done) return;
    if (result == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = static_cast<std::uint16_t>(status);
      done->complete(std::move(t->response));
      return;
    }
    long os_errno = 0;
    curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
    std::string buf = t->errbuf;
    if (t->origin_ca_failed) buf = "valid Quenlor IP CA";
    auto err = http_error_from_curl(result, buf, os_errno, t->url, t->head_complete && t->response.status >= 200);
    if (t->body_overflow) {
      err = HttpError(HttpErrorKind::Body, "error decoding response body", {"response body too large"}, result);
    }
    std::vector<std::string> causes = err.causes();
    std::string text = err.display();
    for (auto& c : causes) scrub(c, t->proxy_userinfo);
    scrub(text, t->proxy_userinfo);
    HttpError clean(err.kind(), std::move(text), std::move(causes), err.curl_code());
    if (err.is_timeout()) clean.mark_timed_out();
    if (err.kind() == HttpErrorKind::Body && t->head_complete) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = static_cast<std::uint16_t>(status);
      t->response.body_error = std::move(clean);
      done->complete(std::move(t->response));
      return;
    }
    done->complete(std::move(clean));
  }

  CURLM* multi_;
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::shared_ptr<TransferState>> to_add_, to_remove_;  // guarded by mu_
  std::unordered_map<CURL*, std::shared_ptr<TransferState>> active_;  // curl thread only
};

Engine& engine() {
  std::call_once(g_global_once, [] { curl_global_init(CURL_GLOBAL_ALL); });
  static Engine* e = new Engine();  // never destroyed: transfers may be in flight at exit
  return *e;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<TransferState*>(user);
  size_t len = size * n;
  if (t->response.body.size() + len > kMaxResponseBody) {
    t->body_overflow = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<TransferState*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new reply head (after 1xx replies): start over.
    t->response.headers.clear();
    t->head_complete = false;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      t->response.status = static_cast<std::uint16_t>(std::atoi(std::string(line.substr(sp + 1, 3)).c_str()));
    }
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->response.status >= 200) t->head_complete = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.push_back({std::string(line.substr(0, colon)), trim_ascii(line.substr(colon + 1))});
  }
  return size * n;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<TransferState*>(user);
  if (!t->trust_origin_ca) return CURLE_OK;
  // Added to the store that already holds the default roots; CURLOPT_CAINFO
  // would replace them.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!add_origin_ca_to_store(store)) {
    t->origin_ca_failed = true;
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

std::string proxy_userinfo(const std::string& proxy) {
  std::string redacted = strip_proxy_userinfo(proxy);
  if (redacted == proxy) return {};
  std::size_t auth = proxy.find("://");
  auth = auth == std::string::npos ? 0 : auth + 3;
  // What was removed, without the '@'.
  std::size_t removed = proxy.size() - redacted.size();
  return proxy.substr(auth, removed - 1);
}

}  // namespace

std::shared_ptr<TransferState> start_transfer(const ClientConfig& cfg, HttpRequest req,
                                              std::unique_ptr<Completion> done) {
  Engine& eng = engine();
  auto t = std::make_shared<TransferState>(std::move(done));
  t->easy = curl_easy_init();
  t->url = req.url;
  if (!t->easy) {
    if (auto d = t->take()) d->complete(HttpError(HttpErrorKind::Other, "error sending request for url (" + req.url + ")", {"curl init failed"}));
    return t;
  }
  CURL* e = t->easy;
  const auto& s = cfg.settings;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Each conversation is its own client: no connection or TLS session is
  // shared with a request made under other trust settings.
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  if (s.total_timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(s.total_timeout.count()));
  if (s.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  }
  if (!s.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, s.user_agent.c_str());
  if (s.ipv4_only) curl_easy_setopt(e, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  if (s.accept_invalid_certs) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!cfg.ca_bundle.empty()) {
    t->ca_bundle = cfg.ca_bundle;
    curl_easy_setopt(e, CURLOPT_CAINFO, t->ca_bundle.c_str());
  }
  t->trust_origin_ca = s.trust_origin_ca;
  if (s.trust_origin_ca) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
  }
  for (const auto& r : cfg.resolve) t->resolve = curl_slist_append(t->resolve, r.c_str());
  if (t->resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve);

  ProxyChoice proxy = proxy_from_environment(req.url, process_env());
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.proxy.c_str());  // "" = no proxy; curl copies strings
  curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!proxy.proxy.empty()) {
    t->proxy_userinfo = proxy_userinfo(proxy.proxy);
    log::get("tervin_core::wan")->debug("HTTP request through proxy {}", strip_proxy_userinfo(proxy.proxy));
  }

  bool has_content_type = false;
  for (const auto& h : req.headers) {
    if (text::ascii_iequals(h.name, "content-type")) has_content_type = true;
    std::string line = h.name + ": " + h.value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  t->headers = curl_slist_append(t->headers, "Expect:");
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    if (!has_content_type) t->headers = curl_slist_append(t->headers, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, req.body->c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  eng.add(t);
  return t;
}

void cancel_transfer(const std::shared_ptr<TransferState>& state) {
  auto done = state->take();
  if (!done) return;  // already completed
  state->cancelled = true;
  engine().remove(state);
  done->complete(HttpError(HttpErrorKind::Cancelled, "request cancelled", {"operation cancelled"}));
}

}  // namespace detail

HttpClient::HttpClient(HttpClientSettings settings) {
  cfg_.settings = std::move(settings);
  auto& h = hooks();
  std::lock_guard lock(h.mu);
  cfg_.resolve = cfg_.settings.ipv4_only ? h.resolve_v4 : h.resolve_any;
  cfg_.ca_bundle = h.default_roots;
}

}  // namespace tervin::wan
