#include "wan/coord_health.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>

#include "text/json.h"
#include "wan/http_client.h"
#include "wan/origin_ca.h"
#include "wan/server_trust.h"

namespace tervin::wan {

asio::awaitable<bool> coord_health_check(std::string coord_url) {
  HttpClientSettings s;
  s.total_timeout = std::chrono::seconds(3);
  s.connect_timeout = std::chrono::seconds(2);
  s = add_builtin_origin_ca(std::move(s), is_builtin_ip_server(coord_url));
  if (s.trust_origin_ca && !builtin_origin_ca_roots()) co_return false;
  HttpClient client(std::move(s));
  HttpRequest req;
  req.url = coord_url + "/health";
  HttpOutcome out = co_await client.send(std::move(req));
  const auto* r = std::get_if<HttpResponse>(&out);
  if (!r || r->status < 200 || r->status > 299 || r->body_error) co_return false;
  auto doc = text::parse_json(r->body);
  if (!doc || !doc->is_object()) co_return false;
  auto it = doc->find("ok");
  co_return it != doc->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace tervin::wan
