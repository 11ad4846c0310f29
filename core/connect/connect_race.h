// The connect race as decisions: which candidates start (in which order, with
// which texts and limits), which finished candidate wins, what the first
// attempt's error is, whether a second attempt runs, which re-queried ticket
// is taken, and the generation gate for the attempt's texts. No I/O: the
// connect task starts the candidates, feeds their outcomes in and acts.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/config.h"
#include "identity/ticket.h"
#include "wan/coord_client.h"
#include "wire/core_error.h"

namespace tervin::connect {

using namespace std::chrono_literals;

inline constexpr auto kLanFirstLimit = 1'800ms;
inline constexpr auto kLanDirectLimit = 1'200ms;
inline constexpr auto kTailscaleDirectLimit = 2'000ms;
inline constexpr auto kPublicDirectLimit = 2'500ms;
inline constexpr auto kPeerLimit = 22'000ms;
inline constexpr auto kPeerLimitLive = 14'000ms;  // quiet, or the shared endpoint already live
inline constexpr auto kPeerFirstDelay = 250ms;
inline constexpr auto kHandshakeLimit = 12'000ms;
inline constexpr auto kSecondAttemptLimit = 22'000ms;
inline constexpr auto kPlainAddressLimit = 12'000ms;

// Losers of the race are closed with this code and reason.
inline constexpr std::uint32_t kRaceLostCode = 0;
inline constexpr std::string_view kRaceLostReason = "race lost";

inline constexpr std::string_view kTextPreparePunch = "正在初始化本机打洞组件并探测本地 NAT 公网映射...";
inline constexpr std::string_view kTextPeerTimeout = "连接超时：双方中继或直连 UDP 不可达";
inline constexpr std::string_view kTextDirectOnlyFailed =
    "纯直连模式连接失败：未发现可达的局域网、Tailscale 或公网直连路径（已禁止使用中继服务器）";
inline constexpr std::string_view kTextPeerHandshakeTimeout = "跨网握手超时：远端主机未响应身份认证";
inline constexpr std::string_view kTextDirectHandshakeTimeout = "直连握手超时，正在切换跨网穿透重试...";
inline constexpr std::string_view kTextSecondAttemptTimeout = "重试连接超时（22s）：请检查双方网络/代理或自建中继连通性";
inline constexpr std::string_view kTextRequery = "原连接串可能已变更，正在向寻址服务查询最新地址...";
inline constexpr std::string_view kTextSecondFresh = "已获取最新在线地址，正在初始化第 2 次穿透重连...";
inline constexpr std::string_view kTextSecondRebuild = "检测到本机网络通道可能已失效，正在重建打洞组件并自动重试...";

enum class DirectKind : std::uint8_t { Overlay, Lan, Public };

struct DirectCandidate {
  DirectKind kind = DirectKind::Public;
  asio::ip::udp::endpoint target;
  std::string expected_fingerprint;  // never empty
  std::chrono::milliseconds limit{0};
  std::string error_text;  // "... direct timeout" when the limit passes
  bool lan = false;        // reported by the candidate's outcome
  std::optional<std::string> text;  // progress text emitted when it starts
};

// `quiet` silences only the candidate's own preparation text. The opening
// text and the schedule of the relay-assisted connect still go out (through
// the generation gate): a reconnect on a live endpoint may take up to its
// 14 s limit and the user should see it working. The 16.5 s row falls after
// that limit, so a quiet candidate never announces the 22 s limit.
struct PeerCandidate {
  std::chrono::milliseconds limit{0};
  bool delay_first = false;
  bool quiet = false;
};

// Whether the peer-to-peer candidate emits its preparation text.
constexpr bool prepare_text_due(bool quiet, bool endpoint_live, bool generation_current) noexcept {
  return !quiet && !endpoint_live && generation_current;
}

struct RaceSetup {
  const identity::TervinTicket* ticket = nullptr;
  const identity::TrustedPeer* trusted_peer = nullptr;  // the race's, see race_trusted_peer
  std::uint8_t mode = 0;
  bool direct_only = false;
  bool endpoint_live = false;
  std::uint16_t port = 0;  // the task's port
  std::vector<asio::ip::address_v4> local_private_v4;
  bool local_overlay = false;  // this machine has overlay addresses
  std::size_t endpoint_ips = 0;  // IP addresses in the (filtered) endpoint address
};

struct RacePlan {
  std::vector<DirectCandidate> direct;  // in start order
  std::optional<PeerCandidate> peer;
};

// The link mode's overlay filter: mode 1 refuses overlay addresses, mode 2
// admits only them, mode 0 admits all.
bool overlay_filter_admits(std::uint8_t mode, const asio::ip::address& ip);

// The mode's filter on the endpoint address's IPs: 1 drops overlay, 2 keeps only overlay.
std::vector<asio::ip::udp::endpoint> filter_endpoint_ips(const std::vector<asio::ip::udp::endpoint>& ips,
                                                         std::uint8_t mode);

// The target's trusted peer, else the one stored under the ticket's device id.
std::optional<identity::TrustedPeer> race_trusted_peer(const identity::TrustedPeerTable& peers,
                                                       std::optional<identity::TrustedPeer> by_target,
                                                       const identity::TervinTicket* ticket);

RacePlan plan_race(const RaceSetup& setup);

// A direct candidate's attempt is advanced before its deadline is tested.
constexpr bool direct_attempt_in_time(bool completed, std::chrono::steady_clock::time_point now,
                                      std::chrono::steady_clock::time_point deadline) noexcept {
  return completed || now < deadline;
}

enum class CandidateOutcomeTag : std::uint8_t { DirectConnected = 0, PeerConnected = 1, PeerFailed = 2, DirectFailed = 3 };

// Takes finished candidates in the order they finish; the first connection wins.
class RaceCollector {
 public:
  enum class Winner : std::uint8_t { None, Direct, Peer };
  explicit RaceCollector(std::size_t started) : pending_(started) {}

  // False once collecting is over (a winner, or no candidate left). Outcomes
  // after that are losers: their connections close with kRaceLostCode.
  bool on_outcome(CandidateOutcomeTag tag, bool lan = false, std::optional<CoreError> error = std::nullopt);
  // A candidate that ended abnormally.
  bool on_abandoned();
  bool collecting() const noexcept { return winner_ == Winner::None && pending_ > 0; }
  Winner winner() const noexcept { return winner_; }
  bool winner_lan() const noexcept { return lan_; }
  // The first attempt's error when nothing won.
  CoreError no_winner_error(bool direct_only) const;

 private:
  std::size_t pending_;
  Winner winner_ = Winner::None;
  bool lan_ = false;
  std::optional<CoreError> last_peer_;
  std::optional<CoreError> last_direct_;
};

// The given error, else the Wan time-out of a peer-to-peer connect.
CoreError connect_timeout_text(std::optional<CoreError> error);

// A refusal or fixed reason ends the attempt; nothing is retried.
bool first_error_is_final(const CoreError& error) noexcept;

// Whether a direct handshake failure counts toward a second attempt.
bool direct_handshake_failure_counts(const CoreError& error) noexcept;

// The re-query applies to a ticket-link target whose ticket has a full endpoint id.
bool requery_applies(std::string_view target, const identity::TervinTicket* ticket, std::string_view coord_url);

// The addressing service's newer ticket for the same host, with the old
// fingerprint; none when it is missing, unchanged, unparsable or another host's.
std::optional<identity::TervinTicket> accept_requeried_ticket(const identity::TervinTicket& old_ticket,
                                                              std::string_view target_text,
                                                              const wan::CoordResolveResp& reply);

bool second_attempt_allowed(bool fresh_address, bool endpoint_live, bool direct_handshake_failed, bool direct_only,
                            std::size_t endpoint_ips) noexcept;

inline std::string_view second_attempt_text(bool fresh_address) noexcept {
  return fresh_address ? kTextSecondFresh : kTextSecondRebuild;
}

// Texts of one attempt: delivered only while its generation is current, and
// at most one failure text.
class AttemptTexts {
 public:
  using Sink = std::function<void(const std::string&)>;
  AttemptTexts(const std::atomic<std::uint64_t>& generation_cell, std::uint64_t generation, Sink sink)
      : cell_(generation_cell), generation_(generation), sink_(std::move(sink)) {}

  bool current() const noexcept { return cell_.load(std::memory_order_acquire) == generation_; }
  // False when dropped.
  bool emit(const std::string& text);
  // The attempt's one failure text; later ones are dropped.
  bool fail(const std::string& text);
  bool failed() const noexcept { return failed_; }

 private:
  const std::atomic<std::uint64_t>& cell_;
  std::uint64_t generation_;
  Sink sink_;
  bool failed_ = false;
};

}  // namespace tervin::connect
