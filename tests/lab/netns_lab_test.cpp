// The lab itself: links carry traffic between namespaces, nftables blocks it,
// a switch floods multicast to every port, processes run inside namespaces.
#include "support/netns_lab.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace tervin::testing {
namespace {

int udp_bound(const char* ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_to(int fd, const char* ip, int port, const std::string& text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::string recv_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return "";
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

TEST(NetnsLab, LinkCarriesAndNftablesBlocks) {
  if (!netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
  NetnsLab lab;
  const auto a = lab.add_ns("a");
  const auto b = lab.add_ns("b");
  lab.link(a, "eth0", "10.9.0.1/24", b, "eth0", "10.9.0.2/24");

  const int rx = run_in_netns(a, [] { return udp_bound("10.9.0.1", 4000); });
  const int tx = run_in_netns(b, [] { return udp_bound("10.9.0.2", 0); });
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  // The sockets keep their namespaces whichever thread uses them.
  send_to(tx, "10.9.0.1", 4000, "hello");
  EXPECT_EQ(recv_within(rx, 2000), "hello");

  lab.nft(a, "table inet lab { chain in { type filter hook input priority 0; udp dport 4000 drop; }; }");
  send_to(tx, "10.9.0.1", 4000, "blocked");
  EXPECT_EQ(recv_within(rx, 300), "");
  lab.nft(a, "delete table inet lab");
  send_to(tx, "10.9.0.1", 4000, "again");
  EXPECT_EQ(recv_within(rx, 2000), "again");
  ::close(rx);
  ::close(tx);

  // Nothing of it exists in the test's own namespace.
  std::string out;
  EXPECT_EQ(lab.sh(a, "ip -4 addr show eth0", &out), 0);
  EXPECT_NE(out.find("10.9.0.1/24"), std::string::npos);
  EXPECT_NE(::system("ip -4 addr | grep -q 10.9.0.1"), 0);
}

TEST(NetnsLab, SwitchFloodsMulticastAndProcessesRunInside) {
  if (!netns_lab_available()) GTEST_SKIP() << "needs root, ip and nft";
  NetnsLab lab;
  const auto sw = lab.add_switch("lan");
  const auto h1 = lab.add_ns("h1");
  const auto h2 = lab.add_ns("h2");
  lab.attach(sw, h1, "eth0", "192.168.50.1/24");
  lab.attach(sw, h2, "eth0", "192.168.50.2/24");
  lab.add_dummy(h2, "tailscale0", "100.64.0.7/32");

  const int rx = run_in_netns(h2, [] {
    const int fd = udp_bound("0.0.0.0", 5353);
    ip_mreqn m{};
    ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
    ::inet_pton(AF_INET, "192.168.50.2", &m.imr_address);
    ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    return fd;
  });
  const int tx = run_in_netns(h1, [] {
    const int fd = udp_bound("192.168.50.1", 0);
    in_addr ifa{};
    ::inet_pton(AF_INET, "192.168.50.1", &ifa);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
    return fd;
  });
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  send_to(tx, "224.0.0.251", 5353, "query");
  EXPECT_EQ(recv_within(rx, 2000), "query");
  ::close(rx);
  ::close(tx);

  auto p = lab.spawn(h2, {"/bin/sh", "-c", "ip -4 addr show tailscale0; echo done-$LAB_X"},
                     {"LAB_X=7"});
  EXPECT_TRUE(p->wait_for_output("done-7", std::chrono::seconds(5))) << p->output();
  EXPECT_EQ(p->wait(std::chrono::seconds(5)), 0);
  EXPECT_NE(p->output().find("100.64.0.7/32"), std::string::npos);

  auto sleeper = lab.spawn(h1, {"/bin/sleep", "30"});
  EXPECT_TRUE(sleeper->running());
  sleeper->kill();
  EXPECT_EQ(sleeper->wait(std::chrono::seconds(5)), 128 + SIGTERM);
}

}  // namespace
}  // namespace tervin::testing
