// A small fault-injecting STUN server for tests: UDP on a given local IP
// (ephemeral port), one thread, answering Binding Requests with a scripted
// reply: the mapped address it is told to report (public-looking, as the
// probe ignores private ones) in XOR, plain or both forms, an IPv6 mapping,
// error responses, a wrong cookie or transaction id, a declared length beyond
// the datagram, or silence; after an optional delay. Its responses are built
// byte by byte here, independently of the codec under test.
#pragma once

#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tervin::testing {

struct StunReply {
  enum class Kind {
    Xor,             // XOR-MAPPED-ADDRESS (0x0020)
    XorOld,          // XOR-MAPPED-ADDRESS at the older code point 0x8020
    Plain,           // MAPPED-ADDRESS only
    PlainThenXor,    // MAPPED-ADDRESS with `decoy`, then XOR-MAPPED-ADDRESS with `mapped`
    XorThenPlain,    // XOR-MAPPED-ADDRESS with `mapped`, then MAPPED-ADDRESS with `decoy`
    TwoXor,          // XOR-MAPPED-ADDRESS with `decoy`, then another with `mapped` (last wins)
    Error,           // type 0x0111 carrying `mapped`
    WrongCookie,
    WrongTransaction,
    LengthBeyondDatagram,
    Silent,
  };
  Kind kind = Kind::Xor;
  asio::ip::udp::endpoint mapped{asio::ip::make_address("1.2.3.4"), 40000};
  asio::ip::udp::endpoint decoy{asio::ip::make_address("9.9.9.9"), 9999};
  bool report_source = false;  // report the request's source address as `mapped`
  std::chrono::milliseconds delay{0};
};

class StunTestServer {
 public:
  explicit StunTestServer(const std::string& ip, StunReply reply = {});
  ~StunTestServer();
  StunTestServer(const StunTestServer&) = delete;
  StunTestServer& operator=(const StunTestServer&) = delete;

  asio::ip::udp::endpoint endpoint() const { return local_; }
  std::string host_port() const;  // "ip:port", as the STUN server list holds it
  void set_reply(StunReply reply);
  std::size_t requests() const { return requests_.load(); }

 private:
  void run();
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  asio::ip::udp::endpoint local_;
  mutable std::mutex mu_;
  StunReply reply_;
  std::atomic<std::size_t> requests_{0};
  std::thread thread_;
};

}  // namespace tervin::testing
