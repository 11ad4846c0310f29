// The texts of a relay-assisted connect: the opening text chosen from what
// the target address offers, and the fixed schedule of texts while the
// connect is still running. Driven by the caller's clock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervin::connect {

using SteadyTime = std::chrono::steady_clock::time_point;

struct TargetCounts {
  std::size_t direct = 0;  // IP socket addresses
  std::size_t ipv6 = 0;    // of those
  std::size_t relays = 0;  // relay URLs
};

std::string race_initial_text(const TargetCounts& counts);

struct ScheduledText {
  std::chrono::milliseconds delay;
  std::string_view text;
};

inline constexpr std::array<ScheduledText, 4> kProgressSchedule{{
    {std::chrono::milliseconds(2'500), "正在穿透双端路由器 NAT 防火墙，协商最优低延迟路径..."},
    {std::chrono::milliseconds(6'000), "直连打洞响应较慢，正在并行等待加密中继通道兜底握手（已用时 6s）..."},
    {std::chrono::milliseconds(11'000), "跨网链路延迟较高，仍在持续重试握手中（已用时 11s）..."},
    {std::chrono::milliseconds(16'500), "仍在等待远端主机响应（16s / 22s 超时保护，请确认被控端在线）..."},
}};

// Rows are emitted in order, each once, when their delay since the start has
// passed and the connect has not finished: a finished connect is checked
// first, so one that ends at a row's instant suppresses that row and all later.
class ProgressSchedule {
 public:
  explicit ProgressSchedule(SteadyTime start) : start_(start) {}

  // The texts that fall due by `now`, in order; nothing once `connect_done`.
  std::vector<std::string_view> poll(SteadyTime now, bool connect_done);
  // When the next row falls due; none after the last row or once finished.
  std::optional<SteadyTime> next_wake() const;

 private:
  SteadyTime start_;
  std::size_t next_ = 0;
  bool finished_ = false;
};

}  // namespace tervin::connect
