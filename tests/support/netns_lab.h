// Network namespaces for tests that cross a network: hosts, LAN segments,
// routers and firewalls built from namespaces, veth pairs, bridges and
// nftables, all removed again when the lab goes away. Root only; tests skip
// when netns_lab_available() is false.
//
// A socket belongs to the namespace of the thread that opened it, for life.
// The runtime's pool threads stay in the root namespace, so in-process code
// meant to run inside a namespace opens its sockets synchronously on an
// InNetns thread; code that opens sockets on pool threads (HTTP transfers,
// asynchronous connects) runs in a child process started with spawn().
// Start the process-wide runtime before the first InNetns: worker threads it
// creates inherit the namespace of the thread that first used it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tervin::testing {

// True when this process may build namespaces: root, with `ip` and `nft`.
bool netns_lab_available();

// A child process running inside a lab namespace. Destruction sends SIGTERM,
// then SIGKILL after 2 s, and reaps it.
class LabProcess {
 public:
  LabProcess(pid_t pid, std::string output_path);
  LabProcess(const LabProcess&) = delete;
  LabProcess& operator=(const LabProcess&) = delete;
  ~LabProcess();

  pid_t pid() const { return pid_; }
  bool running();
  // Exit status (128 + signal when killed), -1 when still running at `limit`.
  int wait(std::chrono::milliseconds limit);
  void kill(int sig = SIGTERM);
  // Everything it wrote to stdout and stderr so far.
  std::string output() const;
  // Polls output() until it contains `text`; false at `limit` or exit.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit);

 private:
  pid_t pid_;
  std::string output_path_;
  bool reaped_ = false;
  int status_ = 0;
};

// Setup failures throw std::runtime_error naming the command and its output.
class NetnsLab {
 public:
  NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;
  ~NetnsLab();

  // A new namespace with lo up; returns its full name.
  std::string add_ns(std::string_view name);
  // A veth pair: `if_a` in ns_a with cidr_a, `if_b` in ns_b with cidr_b, both
  // up. An empty cidr leaves that side without an address.
  void link(const std::string& ns_a, std::string_view if_a, std::string_view cidr_a,
            const std::string& ns_b, std::string_view if_b, std::string_view cidr_b);
  // A bridge in a namespace of its own: one LAN segment (multicast passes).
  std::string add_switch(std::string_view name);
  // A veth from `ns` (named ifname, holding cidr) to the switch's bridge.
  void attach(const std::string& sw, const std::string& ns, std::string_view ifname,
              std::string_view cidr);
  void add_address(const std::string& ns, std::string_view ifname, std::string_view cidr);
  // A dummy interface holding cidr (an address with no link behind it; a
  // veth pair inside ns where the kernel has no dummy driver).
  void add_dummy(const std::string& ns, std::string_view ifname, std::string_view cidr);
  // `ip route replace <route>` (IPv6 when the route names an IPv6 address).
  void set_route(const std::string& ns, std::string_view route);
  // IPv4 and IPv6 forwarding: the namespace becomes a router.
  void set_forwarding(const std::string& ns, bool on);
  // Loads an nftables ruleset (`nft -f -`) inside ns.
  void nft(const std::string& ns, std::string_view ruleset);
  // `sh -c command` inside ns; its exit status, output to *output when given.
  int sh(const std::string& ns, std::string_view command, std::string* output = nullptr);
  // Starts argv inside ns with extra_env ("NAME=value") added.
  std::unique_ptr<LabProcess> spawn(const std::string& ns, std::vector<std::string> argv,
                                    std::vector<std::string> extra_env = {});

 private:
  void ip(const std::vector<std::string>& args);
  std::string prefix_;
  int next_ = 0;
  std::vector<std::string> namespaces_;
};

// The calling thread runs inside `ns` until this is destroyed.
class InNetns {
 public:
  explicit InNetns(const std::string& ns);
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;
  ~InNetns();

 private:
  int saved_fd_ = -1;
};

// Runs fn on a fresh thread inside ns and returns its result (or rethrows).
template <class F>
auto run_in_netns(const std::string& ns, F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    std::thread t([&] {
      try {
        InNetns in(ns);
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    });
    t.join();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    std::thread t([&] {
      try {
        InNetns in(ns);
        result.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
    });
    t.join();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

}  // namespace tervin::testing
