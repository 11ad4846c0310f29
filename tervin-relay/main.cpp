// tervin-relay: the relay server of the peer-to-peer layer.
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "relay_server.h"

namespace {

constexpr const char* kUsage =
    "usage: tervin-relay --cert FILE --key FILE [options]\n"
    "  --listen HOST:PORT     address to listen on (default [::]:8443)\n"
    "  --cert FILE            TLS certificate chain (PEM)\n"
    "  --key FILE             TLS private key (PEM)\n"
    "  --token-file FILE      accepted access tokens, one per line (default: none required)\n"
    "  --max-clients N        relay clients at once (default 10000)\n"
    "  --max-frame BYTES      largest frame accepted (default 65536)\n"
    "  --idle-timeout MS      close clients silent this long (default 60000)\n"
    "  --auth-timeout MS      time to finish TLS and the key proof (default 10000)\n"
    "  --client-budget BYTES  queued bytes one sender may hold (default 524288)\n"
    "  --queue-limit BYTES    queued bytes per receiver (default 4194304)\n"
    "  --drain-ms MS          time given to clients after SIGTERM (default 2000)\n"
    "  --threads N            worker threads (default 2)\n"
    "  --verbose              log TLS failures too\n";

bool parse_number(std::string_view text, unsigned long long& out) {
  if (text.empty() || text.size() > 15) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tervin::relayd::RelayOptions o;
  spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %v");
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--verbose") {
      spdlog::set_level(spdlog::level::debug);
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "tervin-relay: %s needs a value\n%s", argv[i], kUsage);
      return 2;
    }
    std::string v = argv[++i];
    unsigned long long n = 0;
    bool numeric = parse_number(v, n);
    auto need_number = [&] {
      if (!numeric || n == 0) {
        std::fprintf(stderr, "tervin-relay: %s needs a positive number\n", argv[i - 1]);
        std::exit(2);
      }
    };
    if (a == "--listen") {
      o.listen = v;
    } else if (a == "--cert") {
      o.cert_file = v;
    } else if (a == "--key") {
      o.key_file = v;
    } else if (a == "--token-file") {
      std::ifstream f(v);
      if (!f) {
        std::fprintf(stderr, "tervin-relay: cannot read token file %s\n", v.c_str());
        return 2;
      }
      std::string line;
      while (std::getline(f, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        auto start = line.find_first_not_of(" \t");
        if (start != std::string::npos && line[start] != '#') o.tokens.push_back(line.substr(start));
      }
      if (o.tokens.empty()) {
        std::fprintf(stderr, "tervin-relay: token file %s holds no token\n", v.c_str());
        return 2;
      }
    } else if (a == "--max-clients") {
      need_number();
      o.max_clients = n;
    } else if (a == "--max-frame") {
      need_number();
      o.max_frame = n;
    } else if (a == "--idle-timeout") {
      need_number();
      o.idle_timeout = std::chrono::milliseconds(n);
    } else if (a == "--auth-timeout") {
      need_number();
      o.auth_timeout = std::chrono::milliseconds(n);
    } else if (a == "--client-budget") {
      need_number();
      o.client_budget = n;
    } else if (a == "--queue-limit") {
      need_number();
      o.queue_limit = n;
    } else if (a == "--drain-ms") {
      need_number();
      o.drain_time = std::chrono::milliseconds(n);
    } else if (a == "--threads") {
      need_number();
      o.threads = static_cast<unsigned>(n);
    } else {
      std::fprintf(stderr, "tervin-relay: unknown option %s\n%s", argv[i - 1], kUsage);
      return 2;
    }
  }
  if (o.cert_file.empty() || o.key_file.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  tervin::relayd::RelayServer server(std::move(o));
  return server.run();
}
