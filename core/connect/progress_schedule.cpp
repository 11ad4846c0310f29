#include "connect/progress_schedule.h"

namespace tervin::connect {

std::string race_initial_text(const TargetCounts& c) {
  const std::string d = std::to_string(c.direct);
  if (c.direct == 0) return "正在通过加密中继节点寻呼远端主机...";
  if (c.relays == 0) return "正在向 " + d + " 个候选直连地址发起 UDP / IPv6 穿透...";
  if (c.ipv6 > 0) return "正在并发发起 IPv6 / UDP 打洞（" + d + " 个候选地址）与中继保底握手...";
  return "正在并发发起 P2P 打洞（" + d + " 个候选地址）与加密中继握手...";
}

std::vector<std::string_view> ProgressSchedule::poll(SteadyTime now, bool connect_done) {
  std::vector<std::string_view> due;
  if (connect_done) finished_ = true;
  if (finished_) return due;
  while (next_ < kProgressSchedule.size() && now >= start_ + kProgressSchedule[next_].delay)
    due.push_back(kProgressSchedule[next_++].text);
  return due;
}

std::optional<SteadyTime> ProgressSchedule::next_wake() const {
  if (finished_ || next_ >= kProgressSchedule.size()) return std::nullopt;
  return start_ + kProgressSchedule[next_].delay;
}

}  // namespace tervin::connect
