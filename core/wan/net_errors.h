// User texts (Chinese) for failed server conversations: the classification of
// HTTP client failures and the mapping of addressing-service statuses.
#pragma once

#include <cstdint>
#include <string>

#include "wan/http_client.h"
#include "wire/core_error.h"

namespace tervin::wan {

// "{category} ({causes joined by "; "}) [{own text}]", or "{category}: {own
// text}" when the error has no causes. The category is the first of: time-out,
// DNS, TLS, reset, connect failure, send failure, other.
std::string classify_network_error(const HttpError& err);

// Success for 2xx; otherwise the error the addressing service's status means.
Result<void> coord_error_message(std::uint16_t status);

}  // namespace tervin::wan
