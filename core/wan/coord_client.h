// Client side of the addressing service at `coord_url`: hosts register under
// their 9-digit device code with a signed text; clients look a device up by
// code (proving knowledge of the host's PIN), by endpoint id, or ask in one
// batch which devices are online. Each call builds its own HTTP client, makes
// at most two attempts (the second, IPv4-only, only after a connect failure or
// a time-out) and keeps nothing between calls.
//
// The PIN proof is an unsalted hash of a short secret: it is never logged,
// and requests that carry one always verify the server certificate, even when
// `allow_insecure_tls` is set.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "text/json.h"
#include "wan/http_client.h"
#include "wire/core_error.h"

namespace tervin::identity {
struct DeviceIdentity;
}

namespace tervin::wan {

struct CoordRegisterReq {
  std::string device_code;
  std::string device_id;
  std::string device_name;
  std::string endpoint_id;
  std::string pubkey_hex;
  std::string pin_proof_hex;
  std::string ticket;
  std::uint64_t timestamp_ms = 0;
  std::string signature_hex;
};

struct CoordRegisterResp {
  bool ok = false;
  std::string assigned_code;
  std::string message;
};

struct CoordResolveResp {
  bool found = false;
  std::string device_code;
  std::string device_id;
  std::string device_name;
  std::string endpoint_id;
  std::string ticket;
  std::uint64_t updated_at_ms = 0;
  bool online = false;
  std::optional<std::string> error;
  std::optional<std::string> message;
};

struct CoordResolveQuery {
  std::string id;
  std::string endpoint_id;
  std::string device_code;
  std::string pin_proof_hex;
};

struct CoordResolveBatchReq {
  std::vector<CoordResolveQuery> queries;
};

struct BatchProbeResultItem {
  std::string id;
  bool found = false;
  bool online = false;
  std::string device_id;
  std::string device_name;
};

struct CoordResolveBatchResp {
  std::vector<BatchProbeResultItem> items;
};

// What a registration needs of the host's identity: its code, id and name,
// and the endpoint signing key (public half and an Ed25519 signer).
struct CoordHostIdentity {
  std::string device_code;
  std::string device_id;
  std::string device_name;
  std::array<std::uint8_t, 32> endpoint_public_key{};
  std::function<Result<std::array<std::uint8_t, 64>>(std::string_view message)> sign;
};

inline constexpr std::size_t kMaxBatchQueries = 32;

// 64 lowercase hex digits of SHA-256("tervin-pin-proof-v1:{digits}:{pin}")
// with the code's ASCII digits and the trimmed PIN; empty unless the digits
// number exactly 9 and the trimmed PIN is not empty.
std::string make_pin_proof(std::string_view device_code, std::string_view pin);

// `coord_url` trimmed of white space, every trailing slash removed.
std::string coord_base(std::string_view coord_url);

// "tervin-coord-v2:{code}:{endpoint}:{ticket}:{ms}:{proof}" when the proof is
// not empty, else "tervin-coord-v1:{code}:{endpoint}:{ticket}:{ms}".
std::string coord_signed_text(const CoordRegisterReq& req);

// The signed registration body for `now_ms` (milliseconds since the epoch);
// a signing failure is returned.
Result<CoordRegisterReq> build_register_request(const CoordHostIdentity& host, const std::optional<std::string>& pin,
                                        std::string ticket, std::uint64_t now_ms);

asio::awaitable<Result<CoordRegisterResp>> coord_register(std::string coord_url, bool allow_insecure_tls,
                                                          CoordHostIdentity host, std::optional<std::string> pin,
                                                          std::string ticket);
// The same for the device identity (code, id, name and endpoint key).
asio::awaitable<Result<CoordRegisterResp>> coord_register(std::string coord_url, bool allow_insecure_tls,
                                                          identity::DeviceIdentity identity,
                                                          std::optional<std::string> pin, std::string ticket);

// A reply with `found` true, or an error (a missing device is an error).
asio::awaitable<Result<CoordResolveResp>> resolve_device_code(std::string own_endpoint_id, std::string coord_url,
                                                              std::string device_code, std::string pin,
                                                              bool allow_insecure_tls);

// The reply whatever its `found`; the caller decides.
asio::awaitable<Result<CoordResolveResp>> resolve_device_endpoint(std::string own_endpoint_id, std::string coord_url,
                                                                  std::string endpoint_id, bool allow_insecure_tls);

// The first 32 queries are sent; answers keyed by query id (a later item with
// the same id wins). A non-2xx status gives an empty map, not an error.
asio::awaitable<Result<std::map<std::string, BatchProbeResultItem>>> coord_resolve_batch(
    std::string coord_url, std::vector<CoordResolveQuery> queries, bool allow_insecure_tls);

inline auto json_record(text::RecordTag<CoordRegisterReq>) {
  using R = CoordRegisterReq;
  return text::record<R>("CoordRegisterReq", text::field("device_code", &R::device_code),
                         text::field("device_id", &R::device_id), text::field("device_name", &R::device_name),
                         text::field("endpoint_id", &R::endpoint_id), text::field("pubkey_hex", &R::pubkey_hex),
                         text::field("pin_proof_hex", &R::pin_proof_hex), text::field("ticket", &R::ticket),
                         text::field("timestamp_ms", &R::timestamp_ms),
                         text::field("signature_hex", &R::signature_hex));
}

inline auto json_record(text::RecordTag<CoordRegisterResp>) {
  using R = CoordRegisterResp;
  return text::record<R>("CoordRegisterResp", text::required_field("ok", &R::ok),
                         text::required_field("assigned_code", &R::assigned_code),
                         text::field("message", &R::message));
}

inline auto json_record(text::RecordTag<CoordResolveResp>) {
  using R = CoordResolveResp;
  return text::record<R>("CoordResolveResp", text::required_field("found", &R::found),
                         text::field("device_code", &R::device_code), text::field("device_id", &R::device_id),
                         text::field("device_name", &R::device_name), text::field("endpoint_id", &R::endpoint_id),
                         text::field("ticket", &R::ticket), text::field("updated_at_ms", &R::updated_at_ms),
                         text::field("online", &R::online), text::field("error", &R::error),
                         text::field("message", &R::message));
}

inline auto json_record(text::RecordTag<CoordResolveQuery>) {
  using R = CoordResolveQuery;
  return text::record<R>("CoordResolveQuery", text::field("id", &R::id), text::field("endpoint_id", &R::endpoint_id),
                         text::field("device_code", &R::device_code),
                         text::field("pin_proof_hex", &R::pin_proof_hex));
}

inline auto json_record(text::RecordTag<CoordResolveBatchReq>) {
  return text::record<CoordResolveBatchReq>("CoordResolveBatchReq",
                                            text::field("queries", &CoordResolveBatchReq::queries));
}

inline auto json_record(text::RecordTag<BatchProbeResultItem>) {
  using R = BatchProbeResultItem;
  return text::record<R>("BatchProbeResultItem", text::required_field("id", &R::id), text::field("found", &R::found),
                         text::field("online", &R::online), text::field("device_id", &R::device_id),
                         text::field("device_name", &R::device_name));
}

inline auto json_record(text::RecordTag<CoordResolveBatchResp>) {
  return text::record<CoordResolveBatchResp>("CoordResolveBatchResp",
                                             text::field("items", &CoordResolveBatchResp::items));
}

}  // namespace tervin::wan
