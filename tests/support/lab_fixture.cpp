/*
 * Builds the shared lab topologies from namespaces, links, routes and spawned programs. Links come
 * before routes, because a gateway can only be used once its subnet is on an interface. The caller
 * keeps the lab and the returned process handles.
 */
#include "support/lab_fixture.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "servers/test_pki.h"

namespace tervin::testing {

std::vector<std::string> lines_with(const std::string& output, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(output);
  // getline drops the newline, so a result holds just the text after the prefix.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  return out;
}

RoutedLab::RoutedLab(const Net& host_net, const Net& client_net) {
  pub = lab.add_ns("public");
  host = lab.add_ns("host");
  client = lab.add_ns("client");
  lab.link(host, host_net.ifname, host_net.net + ".2/24", pub, "h0", host_net.net + ".1/24");
  lab.link(client, client_net.ifname, client_net.net + ".2/24", pub, "c0", client_net.net + ".1/24");
  lab.set_forwarding(pub, true);
  lab.set_route(host, "default via " + host_net.net + ".1");
  lab.set_route(client, "default via " + client_net.net + ".1");
}

NatStunLab make_nat_stun_lab(NetnsLab& lab, const std::string& lan_net, const std::string& wan_net) {
  NatStunLab l;
  l.lan = lab.add_ns("lan");
  l.nat = lab.add_ns("nat");
  l.pub = lab.add_ns("pub");
  lab.link(l.lan, "eth0", lan_net + ".2/24", l.nat, "lan0", lan_net + ".1/24");
  lab.link(l.nat, "wan0", wan_net + ".254/24", l.pub, "eth0", wan_net + ".1/24");
  // Three addresses on one interface give a prober three distinct STUN targets, as it may count
  // only one per IP.
  lab.add_address(l.pub, "eth0", wan_net + ".2/24");
  lab.add_address(l.pub, "eth0", wan_net + ".3/24");
  lab.set_route(l.lan, "default via " + lan_net + ".1");
  // `pub` gets no route to the LAN, so its replies find their way back only when a NAT rule
  // rewrites the source address.
  lab.set_forwarding(l.nat, true);
  // A new directory per lab keeps several servers from sharing one pid file.
  const std::string pidfile = make_temp_dir("tervin-stunlab") + "/turnserver.pid";
  l.stun = lab.spawn(l.pub, {kStunServerProgram, "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-m", "1",
                             "-L", wan_net + ".1", "-L", wan_net + ".2", "-L", wan_net + ".3", "--listening-port",
                             "3478", "--log-file", "stdout", "--simple-log", "--pidfile", pidfile});
  return l;
}

LabRelay::LabRelay(NetnsLab& lab, const std::string& ns, const std::string& ip, const std::string& listen_ip)
    : pki(make_relay_pki({ip})), url("https://" + ip + ":8443") {
  ca_pem_path = pki.dir + "/ca.pem";
  ca_der_path = pki.dir + "/ca.der";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // relay starts.
  std::ofstream(ca_der_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(pki.ca_der.data()), static_cast<std::streamsize>(pki.ca_der.size()));
  proc = lab.spawn(ns, {relay_program(), "--listen", (listen_ip.empty() ? ip : listen_ip) + ":8443", "--cert",
                        pki.cert_path, "--key", pki.key_path});
  // Returning before the relay listens would let a test's first connection be refused.
  if (!proc->wait_for_output("relay listening", std::chrono::seconds(5)))
    throw std::runtime_error("relay did not start: " + proc->output());
}

}  // namespace tervin::testing
