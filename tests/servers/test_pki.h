// Test certificates made at fixture set-up, never committed: a CA (ECDSA
// P-384, like the origin CA) and server certificates it issues for loopback
// (IP 127.0.0.1 and ::1, DNS localhost and coord.test). Private keys stay in
// memory; only CA certificates are written, to the test's temporary directory.
#pragma once

#include <string>

namespace tervin::testing {

struct TestCa {
  std::string cert_pem;
  std::string key_pem;
  std::string cert_path;  // the certificate alone, as a CA bundle file
};

struct ServerCert {
  std::string cert_pem;  // leaf only
  std::string key_pem;
};

// A fresh CA named `common_name`, written to `dir`/<file_stem>.pem.
TestCa make_test_ca(const std::string& common_name, const std::string& dir, const std::string& file_stem);

// A loopback server certificate issued by `ca`, also naming `extra_ip` when
// given (a lab namespace's address).
ServerCert issue_server_cert(const TestCa& ca, const std::string& extra_ip = "");

// A self-signed loopback server certificate that no test CA vouches for.
ServerCert make_self_signed_server_cert();

// A unique empty directory under the system's temporary directory.
std::string make_temp_dir(const std::string& prefix);

}  // namespace tervin::testing
