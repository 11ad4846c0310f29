#include "wan/port_prediction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tervin::wan {
namespace {

using asio::ip::make_address;
using asio::ip::udp;

udp::endpoint ep(const char* ip, unsigned short port) { return {make_address(ip), port}; }

struct PredictionCase {
  const char* name;
  std::vector<udp::endpoint> input;
  bool found;
  int delta;
  std::vector<unsigned short> ports;  // predicted, all on B
};

const char* const B = "198.51.100.20";

TEST(PortPrediction, Table) {
  const PredictionCase cases[] = {
      {"two ports step 2", {ep(B, 5000), ep(B, 5002)}, true, 2, {5004, 5006, 5008, 5010, 4998}},
      {"second step differs: sorted pair", {ep(B, 5000), ep(B, 5002), ep(B, 5010)}, true, 2,
       {5004, 5006, 5008, 4998}},
      {"three ports steady", {ep(B, 6000), ep(B, 6001), ep(B, 6002)}, true, 1,
       {6003, 6004, 6005, 6006, 5999}},
      {"falling ports", {ep(B, 5002), ep(B, 5000)}, true, -2, {4998, 4996, 4994, 4992, 5004}},
      {"far apart", {ep(B, 40000), ep(B, 50000)}, false, 0, {}},
      {"step of nine is no pattern", {ep(B, 5000), ep(B, 5009)}, false, 0, {}},
      {"step of eight", {ep(B, 5000), ep(B, 5008)}, true, 8, {5016, 5024, 5032, 5040, 4992}},
      {"first entry IPv6", {ep("2a00::1", 5000), ep(B, 5000), ep(B, 5002)}, false, 0, {}},
      {"empty", {}, false, 0, {}},
      {"one distinct port", {ep(B, 5000), ep(B, 5000)}, false, 0, {}},
      {"other IPs are ignored", {ep(B, 5000), ep("198.51.100.21", 5001), ep(B, 5003)}, true, 3,
       {5006, 5009, 5012, 5015, 4997}},
      {"near the top: 65535 dropped", {ep(B, 65531), ep(B, 65533)}, true, 2, {65529}},
      {"near the bottom: below 1024 dropped", {ep(B, 1026), ep(B, 1024)}, true, -2, {1028}},
      {"unsteady, no close pair", {ep(B, 100), ep(B, 5000), ep(B, 9000)}, false, 0, {}},
      {"unsteady, later close pair", {ep(B, 9000), ep(B, 100), ep(B, 9004)}, true, 4,
       {9008, 9012, 9016, 9020, 8996}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = predict_mapped_ports(c.input);
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.delta, c.delta);
    std::vector<unsigned short> ports;
    for (const auto& p : got.predicted) {
      EXPECT_EQ(p.address(), make_address(B));
      ports.push_back(p.port());
    }
    EXPECT_EQ(ports, c.ports);
  }
}

}  // namespace
}  // namespace tervin::wan
