// A fake Android device on 127.0.0.1 for the debug-bridge client tests: a
// pairing server (TLS 1.3 with its own certificate, exporter, SPAKE2 as the
// device, sealed peer-info exchange) and a connect-port server (CNXN, STLS,
// TLS that only admits paired keys, CNXN, a shell stream with canned
// output). Blocking sockets on a thread of their own; each can misbehave in
// the ways the tests name.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tervin::local_adb::test {

class FakeServer {
 public:
  FakeServer();
  virtual ~FakeServer();
  std::uint16_t port() const { return port_; }

 protected:
  void start();
  void stop();
  virtual void serve(int fd) = 0;
  bool stopping() const { return stop_.load(); }
  // Holds the connection open without answering until the server stops.
  void hold(int fd);

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FakePairingServer final : public FakeServer {
 public:
  enum class Mode {
    Normal,
    Silent,            // accepts TCP, never answers
    OversizedPacket,   // answers the SPAKE2 message with a 4 GiB length
    BadVersion,        // a packet header of version 9
    GarbagePeerInfo,   // a peer-info packet that opens but is not a record
    PeerInfoTooShort,  // a sealed packet shorter than the tag
    WrongInfoType,     // sends a public-key record instead of the GUID
  };
  FakePairingServer(std::string code, std::string guid, Mode mode = Mode::Normal);
  ~FakePairingServer() override;
  // The public-key texts of hosts that paired.
  std::vector<std::string> paired_keys() const;

 private:
  void serve(int fd) override;
  std::string code_, guid_;
  Mode mode_;
  mutable std::mutex mu_;
  mutable std::condition_variable served_cv_;
  int served_ = 0;
  std::vector<std::string> paired_;
};

class FakeAdbd final : public FakeServer {
 public:
  enum class Mode {
    Normal,
    Silent,          // accepts TCP, never answers
    NoTls,           // sends STLS, then never starts TLS
    SilentShell,     // connection comes up, the shell OPEN is never answered
    BadMagic,        // the first message has a wrong magic
    HugeLength,      // the first message claims a payload past the maximum
    RefuseShell,     // answers OPEN with CLSE
    AuthInstead,     // asks for the legacy AUTH exchange instead of STLS
  };
  // paired_keys: public-key texts ("<base64> name") whose keys may connect.
  FakeAdbd(std::vector<std::string> paired_keys, std::string output, Mode mode = Mode::Normal);
  ~FakeAdbd() override;
  // The service texts of the streams opened ("shell:...").
  std::vector<std::string> services() const;

 private:
  void serve(int fd) override;
  std::set<std::string> paired_;  // the base64 records
  std::string output_;
  Mode mode_;
  mutable std::mutex mu_;
  std::vector<std::string> services_;
};

}  // namespace tervin::local_adb::test
