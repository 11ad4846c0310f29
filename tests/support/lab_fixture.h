// Shapes the lab tests share, built on the one netns lab: a host and a
// client routed through a "public" namespace, a LAN behind a NAT with a STUN
// server outside, the relay program inside a namespace, and the tagged lines
// lab programs print.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/netns_lab.h"
#include "support/relay.h"

namespace tervin::testing {

// The lines of a program's output that start with `prefix`, without it, in order.
std::vector<std::string> lines_with(const std::string& output, std::string_view prefix);

// A host and a client, each on a /24 of its own behind a "public" namespace
// that forwards between them and is each one's default gateway.
struct RoutedLab {
  struct Net {
    std::string ifname;  // the host's or client's side of the link
    std::string net;     // "A.B.C": that side holds A.B.C.2, the public side A.B.C.1
  };
  RoutedLab(const Net& host_net, const Net& client_net);

  NetnsLab lab;
  std::string pub, host, client;
};

// A LAN behind a NAT router, and a public network with a STUN server: `lan`
// holds <lan_net>.2 with its default route through `nat` (<lan_net>.1 on
// lan0, <wan_net>.254 on wan0, forwarding, no NAT rule until the test loads
// one); `pub` holds <wan_net>.1 to .3 on eth0, with a STUN-only coturn on
// port 3478 of each.
struct NatStunLab {
  std::string lan, nat, pub;
  std::unique_ptr<LabProcess> stun;
};
NatStunLab make_nat_stun_lab(NetnsLab& lab, const std::string& lan_net, const std::string& wan_net);
// The STUN server program those labs run (coturn).
inline constexpr const char* kStunServerProgram = "/usr/bin/turnserver";

// The relay program inside `ns` on port 8443 of `listen_ip` (empty: `ip`),
// with a certificate for `ip` and its CA beside it as ca.der and ca.pem.
struct LabRelay {
  LabRelay(NetnsLab& lab, const std::string& ns, const std::string& ip, const std::string& listen_ip = "");

  RelayPki pki;
  std::string url;  // https://<ip>:8443
  std::string ca_der_path, ca_pem_path;
  std::unique_ptr<LabProcess> proc;
};

}  // namespace tervin::testing
