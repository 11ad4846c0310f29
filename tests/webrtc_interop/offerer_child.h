// An outside offerer (a Python fixture) as a child process, its stdin and
// stdout as pipes carrying one JSON object a line.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tervin::webrtc_p2p {

inline constexpr const char* kPython = "/usr/bin/python3";

// The path is checked first, so no shell starts where there is no interpreter. The import is
// really run, since only exit status 0 shows that the module loads.
inline bool have_aiortc() {
  return ::access(kPython, X_OK) == 0 && std::system("/usr/bin/python3 -c 'import aiortc' 2>/dev/null") == 0;
}

inline bool have_chromium() { return ::access("/usr/bin/chromium", X_OK) == 0; }

// The fixture with its stdin and stdout as pipes.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buffered;

  explicit Child(std::vector<std::string> argv) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[1]);
      ::close(from[0]);
      // execv wants mutable pointers ending in a null one. These point into the by-value `argv`,
      // which lives until the process image is replaced. execv does not search PATH, so the first
      // argument must be a path to the program.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out = from[0];
    ::fcntl(out, F_SETFL, O_NONBLOCK);
  }
  // Closing the pipes first gives the child end of input, then waitpid reaps it after the signal.
  // `pid` stays -1 when a pipe or the fork failed, and kill with -1 would signal every process it
  // may reach.
  ~Child() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void write_line(const std::string& s) {
    const std::string l = s + "\n";
    ASSERT_EQ(::write(in, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // One line if there is one within `wait`.
  std::optional<std::string> read_line(std::chrono::milliseconds wait) {
    // One deadline covers the whole call, so a line arriving in pieces does not restart the wait.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // One read can bring several lines. After "a\nb\n" this call returns "a", and the next finds
      // "b" here without polling.
      if (auto nl = buffered.find('\n'); nl != std::string::npos) {
        auto line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left < 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char buf[65536];
      const auto n = ::read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered.append(buf, static_cast<std::size_t>(n));
    }
  }
};

// The offer, skipping (and keeping) candidates a browser trickles before it.
inline std::optional<std::string> read_offer(Child& py, std::vector<std::string>& early_candidates) {
  // Each line gets its own 15 seconds, so a run of candidates can stretch the total. Lines with
  // neither key are skipped.
  while (auto line = py.read_line(std::chrono::seconds(15))) {
    auto j = nlohmann::json::parse(*line);
    if (j.contains("offer")) return j.at("offer").get<std::string>();
    if (j.contains("candidate")) early_candidates.push_back(j.at("candidate").get<std::string>());
  }
  return std::nullopt;
}

}  // namespace tervin::webrtc_p2p
