// What the host and connect flows need of the runtime around them, as plain
// callables: the shared identity behind its lock, the hand-over of a new
// session to the runtime, and the status callback. The C ABI layer fills
// these from its cells; tests fill them directly. Keeping the flows free of
// the runtime handle lets a task outlive it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "identity/device_identity.h"
#include "transport/session.h"

namespace tervin::host {

struct IdentityAccess {
  // A deep copy taken under the lock; nullopt when the lock is unusable.
  std::function<std::optional<identity::DeviceIdentity>()> snapshot;
  // Runs `fn` under the lock (file writes included); false when unusable.
  std::function<bool(const std::function<void(identity::DeviceIdentity&)>&)> with_lock;
};

// An identity behind a plain mutex (tests and single-handle use).
IdentityAccess identity_access(std::shared_ptr<std::mutex> mu, std::shared_ptr<identity::DeviceIdentity> id);

// Makes the session the active one, delivers `connected_text` and serves it;
// `end_text` is delivered when the session ends.
using SessionInstaller =
    std::function<void(transport::StartedSession started, std::string connected_text, std::string end_text)>;

// A status text for the desktop application (already rewritten as it must be).
using StatusSink = std::function<void(std::string_view text)>;

}  // namespace tervin::host
