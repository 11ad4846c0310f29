// Keeps the peer-to-peer demo on this machine: the local test CA is the only
// trust (addressing service over HTTPS, relay TLS) and STUN asks a loopback
// port where nothing answers instead of the public servers.
#include <cstdlib>
#include <string>

#include "support/https.h"
#include "wan/http_client.h"
#include "wan/stun_probe.h"

extern "C" void tervin_demo_local_services(const char* roots_pem, const char* stun) {
  tervin::testing::clear_proxy_environment();
  ::setenv("SSL_CERT_FILE", roots_pem, 1);  // the relay client's system store
  tervin::wan::set_http_default_roots_for_testing(roots_pem);
  tervin::wan::set_stun_servers_for_testing({stun});
}
