// Shared pieces of the host and connect tests: real identities in scratch
// directories, a recording status sink and session installer that tests can
// wait on, a plain host on loopback; the runner and directories come from the
// shared test support.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "host/flow_context.h"
#include "host/host_tasks.h"
#include "identity/store.h"
#include "quic/plain.h"
#include "quic/tls.h"
#include "support/dirs.h"
#include "support/runtime.h"

namespace tervin::host::testing {

using namespace std::chrono_literals;

// A scratch directory, removed with the object.
struct ScratchDir {
  tervin::testing::TempDir dir{"tervin-host"};
  std::filesystem::path path = dir.path();
};

// A device with a real identity file, its lock and the flows' view of it.
struct Device {
  ScratchDir dir;
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<identity::DeviceIdentity> id;
  IdentityAccess access;

  explicit Device(const std::string& name) {
    auto loaded = identity::load_or_create_identity(dir.path, name);
    if (!loaded) throw std::runtime_error(loaded.error().display());
    id = std::make_shared<identity::DeviceIdentity>(std::move(*loaded));
    access = identity_access(mu, id);
  }
  identity::DeviceIdentity snapshot() { return *access.snapshot(); }
  quic::ServerIdentity server_identity() {
    std::lock_guard lk(*mu);
    return quic::ServerIdentity{id->cert_der, id->key_der};
  }
  std::optional<identity::TrustedPeer> peer(const std::string& device_id) {
    std::lock_guard lk(*mu);
    auto it = id->trusted_peers.find(device_id);
    if (it == id->trusted_peers.end()) return std::nullopt;
    return it->second;
  }
};

// Status texts and installed sessions, in arrival order.
// Held by shared pointer: tasks may still report after a test has moved on.
struct Recorder : std::enable_shared_from_this<Recorder> {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
  std::vector<transport::StartedSession> sessions;
  std::vector<std::pair<std::string, std::string>> install_texts;

  StatusSink status() {
    return [self = shared_from_this()](std::string_view t) {
      std::lock_guard lk(self->mu);
      self->texts.emplace_back(t);
      self->cv.notify_all();
    };
  }
  SessionInstaller installer() {
    return [self = shared_from_this()](transport::StartedSession s, std::string connected, std::string end) {
      std::lock_guard lk(self->mu);
      self->sessions.push_back(std::move(s));
      self->install_texts.emplace_back(std::move(connected), std::move(end));
      self->cv.notify_all();
    };
  }
  bool wait_texts(std::size_t n, std::chrono::seconds limit = 30s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return texts.size() >= n; });
  }
  bool wait_sessions(std::size_t n, std::chrono::seconds limit = 30s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return sessions.size() >= n; });
  }
  std::vector<std::string> text_copy() {
    std::lock_guard lk(mu);
    return texts;
  }
  ~Recorder() {
    for (auto& s : sessions) transport::close_session(*s.session);
  }
};

// A host on loopback running the plain accept task with access code 123456.
struct LoopbackHost {
  Device device{"Host PC"};
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  ScratchDir inbox;
  quic::Endpoint endpoint;
  std::uint16_t port = 0;
  async::Task<void> task;

  LoopbackHost() {
    auto ep = quic::bind_quic_endpoint(device.server_identity(), {asio::ip::make_address("127.0.0.1"), 0});
    if (!ep) throw std::runtime_error(ep.error().display());
    endpoint = *ep;
    port = endpoint.local_endpoint().port();
    HostContext ctx;
    ctx.identity = device.access;
    ctx.limiter = std::make_shared<transport::AttemptLimiter>();
    ctx.install = rec->installer();
    ctx.status = rec->status();
    ctx.session_config.data_dir = inbox.path;
    task =
        async::spawn(quic_endpoint_accept_task(endpoint, "123456", std::nullopt, stop, ConnectionLimit::make(), ctx));
  }
  ~LoopbackHost() { endpoint.close(0, "host stopped"); }
};

using tervin::testing::run;

}  // namespace tervin::host::testing
