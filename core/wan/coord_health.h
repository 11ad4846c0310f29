// The addressing service's health request, half of the endpoint check: is
// the service at `coord_url` answering "/health" with {"ok": true}?
#pragma once

#include <string>

#include <asio/awaitable.hpp>

namespace tervin::wan {

// True only for a 2xx reply whose body is a JSON object with the boolean
// member "ok" true. 3 s in total, 2 s to connect, no redirects; the built-in
// origin CA is trusted for the built-in server. Never fails otherwise.
asio::awaitable<bool> coord_health_check(std::string coord_url);

}  // namespace tervin::wan
