#include "wan/port_prediction.h"

#include <algorithm>
#include <cstdlib>

namespace tervin::wan {
namespace {

// Steps of 9 or more are taken as unrelated mappings, not a pattern.
bool small_step(std::int32_t d) { return d != 0 && std::abs(d) < 9; }

bool contains(const std::vector<std::int32_t>& v, std::int32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

PortPrediction predict_mapped_ports(std::span<const asio::ip::udp::endpoint> observed) {
  PortPrediction out;
  if (observed.empty() || !observed.front().address().is_v4()) return out;
  const auto base = observed.front().address().to_v4();

  std::vector<std::int32_t> ports;
  for (const auto& ep : observed) {
    if (!ep.address().is_v4() || ep.address().to_v4() != base) continue;
    if (!contains(ports, ep.port())) ports.push_back(ep.port());
  }
  if (ports.size() < 2) return out;

  std::int32_t c = ports.front();
  std::int32_t d = ports.back();
  std::int32_t delta = ports[1] - ports[0];
  const bool steady = ports.size() == 2 ? small_step(delta)
                                        : (ports[2] - ports[1] == delta && small_step(delta));
  if (!steady) {
    std::vector<std::int32_t> sorted = ports;
    std::sort(sorted.begin(), sorted.end());
    bool any = false;
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
      const std::int32_t diff = sorted[i + 1] - sorted[i];
      if (diff >= 1 && diff <= 8) {
        c = sorted[i];
        d = sorted[i + 1];
        delta = diff;
        any = true;
        break;
      }
    }
    if (!any) return out;
  }

  std::vector<std::int32_t> kept;
  auto consider = [&](std::int64_t p) {
    if (p < 1024 || p > 65534) return;
    const auto port = static_cast<std::int32_t>(p);
    if (contains(ports, port) || contains(kept, port)) return;
    kept.push_back(port);
  };
  for (std::int64_t k = 1; k <= 4; ++k) consider(std::int64_t{d} + std::int64_t{delta} * k);
  consider(std::int64_t{c} - delta);

  out.found = true;
  out.delta = delta;
  for (std::int32_t p : kept) out.predicted.emplace_back(base, static_cast<unsigned short>(p));
  return out;
}

}  // namespace tervin::wan
