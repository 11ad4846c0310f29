// The demo's local servers beside a tervin-relay: a test CA, a loopback
// certificate for the relay (written as PEM for its --cert/--key) and the
// addressing service on 127.0.0.1 with an ephemeral port.
//   tervin_demo_services <dir>
// writes <dir>/roots.pem, <dir>/relay.pem and <dir>/relay.key, prints
// "COORD <url>" and "READY", and serves until it is killed.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "servers/coord_server.h"
#include "servers/test_pki.h"

namespace {

bool write_file(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out && ::chmod(path.c_str(), mode) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  using namespace tervin::testing;
  const TestCa ca = make_test_ca("Tervin Demo CA", dir, "roots");
  const ServerCert relay = issue_server_cert(ca);
  if (!write_file(dir + "/relay.pem", relay.cert_pem, 0644) || !write_file(dir + "/relay.key", relay.key_pem, 0600)) {
    std::fprintf(stderr, "cannot write the relay certificate under %s\n", dir.c_str());
    return 1;
  }
  CoordTestServer coord(issue_server_cert(ca));
  std::cout << "COORD " << coord.url() << "\nREADY" << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
