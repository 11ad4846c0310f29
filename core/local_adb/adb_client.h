// The debug-bridge client of the desktop application: pairing with an
// Android device over wireless debugging (TLS 1.3 with the host key's
// certificate, SPAKE2 on the pairing code and the TLS exporter, sealed
// exchange of the host public key and the device GUID) and running one shell
// command over the TLS connection of the connect port. Each call opens and
// drops its own TCP connection; only the host key is kept between calls.
// Results never fail: every outcome is an `ok` flag with a Chinese text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

namespace tervin::local_adb {

struct AdbPairResult {
  bool ok = false;
  std::string guid;
  std::string error;
};

struct AdbShellResult {
  bool ok = false;
  std::string output;
  std::string error;
};

// The time limits of each step; tests shorten them.
struct AdbLimits {
  std::chrono::milliseconds pair_connect{6000};
  std::chrono::milliseconds pair_handshake{10000};
  std::chrono::milliseconds shell_connect{5000};
  std::chrono::milliseconds shell_tls{8000};
  std::chrono::milliseconds shell_command{10000};
};

inline constexpr std::size_t kShellOutputMax = 65536;

// Run on a single-threaded executor (the exports' private runtime).
asio::awaitable<AdbPairResult> adb_pair(std::string host, std::uint16_t port, std::string code,
                                        AdbLimits limits = {});
asio::awaitable<AdbShellResult> adb_exec_shell(std::string host, std::uint16_t port, std::string command,
                                               AdbLimits limits = {});

}  // namespace tervin::local_adb
