// The built-in origin CA: the certificate authority trusted for the built-in
// servers, which are reached by bare IP address. It is build-time data like
// the built-in endpoints; a deployment ships its own certificate (PEM) in
// origin_ca.cpp together with its own server addresses. Also the small PEM
// reader the relay trust roots are taken with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/core_error.h"

typedef struct x509_store_st X509_STORE;

namespace tervin::wan {

struct PemItem {
  std::string label;               // "CERTIFICATE", "PRIVATE KEY", ...
  std::vector<std::uint8_t> der;   // the decoded body
};

// The first PEM item of the text; nothing when there is none.
std::optional<PemItem> read_pem_items(std::string_view pem);

// The built-in origin CA in PEM form.
std::string builtin_origin_ca_pem();

// A list with exactly one certificate, the built-in origin CA in DER form, or
// the error "valid Quenlor IP CA" when the build carries no valid certificate.
Result<std::vector<std::vector<std::uint8_t>>> builtin_origin_ca_roots();

// Adds the built-in origin CA to a certificate store (which keeps its other
// roots); false when the certificate does not parse.
bool add_origin_ca_to_store(X509_STORE* store);

// Test hook: replaces the built-in certificate for the whole process; an
// empty text restores the built-in one.
void set_builtin_origin_ca_for_testing(std::string pem);

}  // namespace tervin::wan
