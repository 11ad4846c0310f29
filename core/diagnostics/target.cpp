#include "diagnostics/target.h"

namespace tervin::diagnostics {

CoordLookups default_coord_lookups() {
  CoordLookups l;
  l.device_code = [](std::string own, std::string url, std::string code, std::string pin, bool insecure) {
    return wan::resolve_device_code(std::move(own), std::move(url), std::move(code), std::move(pin), insecure);
  };
  l.device_endpoint = [](std::string own, std::string url, std::string id, bool insecure) {
    return wan::resolve_device_endpoint(std::move(own), std::move(url), std::move(id), insecure);
  };
  return l;
}

LanStep lan_candidate(const ResolutionInput&) { return {}; }
DiagSettings diag_settings(const identity::DeviceIdentity&) { return {}; }
asio::awaitable<DiagnosisTarget> resolve_diagnosis_target(ResolutionInput, DiagSettings) {
  co_return DiagnosisTarget{DiagnosisTarget::Failure{std::string(kTextCodeMissing), std::nullopt}};
}
vantel::EndpointAddr filter_diag_endpoint(vantel::EndpointAddr addr, std::uint8_t, bool) { return addr; }
std::optional<DiagCandidate> same_subnet_candidate(const std::optional<identity::TervinTicket>&,
                                                   const std::vector<asio::ip::address_v4>&) {
  return std::nullopt;
}
std::optional<DiagCandidate> overlay_candidate(const std::optional<identity::TervinTicket>&, std::uint8_t,
                                               std::uint16_t, bool) {
  return std::nullopt;
}
std::optional<std::string> direct_only_check(bool, const vantel::EndpointAddr&) { return std::nullopt; }

}  // namespace tervin::diagnostics
