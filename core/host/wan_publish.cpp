#include "host/wan_publish.h"

#include <asio/steady_timer.hpp>

#include "async/runtime.h"
#include "log/log.h"
#include "text/utf8.h"
#include "wan/coord_client.h"

// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tervin::host {

using namespace std::chrono_literals;

namespace {

class SteadyClock : public PublishClock {
 public:
  PublishInstant now() override { return std::chrono::steady_clock::now(); }
  void call_at(PublishInstant at, std::function<void()> fire) override {
    auto timer = std::make_shared<asio::steady_timer>(async::runtime(), at);
    timer->async_wait([timer, fire = std::move(fire)](const std::error_code&) { fire(); });
  }
};

std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

void write_slot(ffi::PoisonCell<std::string>& slot, std::string text) {
  auto g = slot.lock();
  if (!g.poisoned()) *g = std::move(text);
}

}  // namespace

std::shared_ptr<PublishClock> steady_publish_clock() { return std::make_shared<SteadyClock>(); }

PublishSignals::PublishSignals() : PublishSignals(async::make_channel<char>(1)) {}

PublishSignals::PublishSignals(std::pair<async::Sender<char>, async::Receiver<char>> bell)
    : bell_tx_(std::move(bell.first)), bell_rx_(std::move(bell.second)) {}

void PublishSignals::set(unsigned bits) {
  {
    std::lock_guard lk(mu_);
    pending_ |= bits;
  }
  (void)bell_tx_.try_send('x');  // a full bell already rings
}

void PublishSignals::stop_changed(bool closed) {
  if (closed) {
    std::lock_guard lk(mu_);
    stop_closed_ = true;
  }
  set(kStop);
}

void PublishSignals::network_changed() { set(kNetwork); }

void PublishSignals::addresses_changed(bool closed) {
  if (closed) {
    std::lock_guard lk(mu_);
    addresses_closed_ = true;
  }
  set(kAddresses);
}

void PublishSignals::endpoint_online() { set(kOnline); }

bool PublishSignals::stop_closed() {
  std::lock_guard lk(mu_);
  return stop_closed_;
}

bool PublishSignals::addresses_closed() {
  std::lock_guard lk(mu_);
  return addresses_closed_;
}

void PublishSignals::arm_timer(PublishClock& clock, PublishInstant at) {
  std::uint64_t seq = 0;
  {
    std::lock_guard lk(mu_);
    seq = ++timer_seq_;
    pending_ &= ~unsigned(kTimer);
  }
  // The clock may outlive the task; a fire for a void timer does nothing.
  clock.call_at(at, [self = weak_from_this(), seq] {
    auto s = self.lock();
    if (!s) return;
    {
      std::lock_guard lk(s->mu_);
      if (seq != s->timer_seq_) return;
    }
    s->set(kTimer);
  });
}

asio::awaitable<unsigned> PublishSignals::take(unsigned mask) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (const unsigned ready = pending_ & mask) {
        const unsigned first = ready & (~ready + 1);
        pending_ &= ~first;
        co_return first;
      }
    }
    co_await bell_rx_.recv();
  }
}

asio::awaitable<void> host_wan_publish_task(PublishConfig cfg) {
  auto clock = cfg.clock ? cfg.clock : steady_publish_clock();
  auto& signals = *cfg.signals;
  auto log = log::get("tervin_core::host");
  auto sleep = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
    signals.arm_timer(*clock, clock->now() + d);
    co_await signals.take(PublishSignals::kTimer);
  };

  // Start: the endpoint's online wait (at most 6 s), then its first address
  // report (at most 250 ms); either outcome goes on.
  signals.arm_timer(*clock, clock->now() + 6s);
  co_await signals.take(PublishSignals::kOnline | PublishSignals::kTimer);
  signals.arm_timer(*clock, clock->now() + 250ms);
  co_await signals.take(PublishSignals::kAddresses | PublishSignals::kTimer);

  PublishInstant last_refresh = clock->now();
  bool refresh_forced = false;
  std::string last_ticket;
  std::string last_coord_url;
  std::optional<PublishInstant> last_registered;

  for (;;) {
    if (cfg.stop->load() || !cfg.running->load()) co_return;

    if (cfg.source.probe_bound && cfg.source.refresh_external_address &&
        (refresh_forced || clock->now() - last_refresh >= 180s)) {
      refresh_forced = false;
      last_refresh = clock->now();
      co_await cfg.source.refresh_external_address();
    }

    identity::DeviceIdentity copy;
    {
      auto g = cfg.identity->lock();
      if (g.poisoned()) co_return;
      copy = identity::clone_device_identity(*g);
    }

    const PublishTicket ticket = cfg.source.ticket(copy);
    write_slot(*cfg.ticket_slot, ticket.text);
    const std::string coord_url(text::trim_unicode(copy.wan_config.coord_url));
    const bool due = ticket.text != last_ticket || coord_url != last_coord_url || !last_registered ||
                     clock->now() - *last_registered >= 120s;

    bool next_at_once = false;
    if (coord_url.empty()) {
      write_slot(*cfg.status_slot, ticket.has_relays ? kStatusRelayNoService : kStatusLanOnly);
    } else if (due) {
      auto reply = co_await wan::coord_register(coord_url, copy.wan_config.allow_insecure_tls, copy,
                                                std::optional<std::string>(cfg.access_code), ticket.text);
      if (!reply) {
        const std::string err = reply.error().display();
        log->debug("host registration failed: {}", err);
        write_slot(*cfg.status_slot, fill(ticket.has_relays ? kStatusServiceFailedRelay : kStatusServiceFailed, err));
      } else if (!reply->ok) {
        write_slot(*cfg.status_slot, fill(kStatusRefused, reply->message));
      } else {
        last_ticket = ticket.text;
        last_coord_url = coord_url;
        last_registered = clock->now();
        if (!reply->assigned_code.empty() && reply->assigned_code != copy.device_code) {
          bool taken = false;
          {
            auto g = cfg.identity->lock();
            if (!g.poisoned()) {
              (void)identity::set_device_code(*g, reply->assigned_code);
              taken = g->device_code != copy.device_code;
            }
          }
          // The new code changes the ticket: register it right away. A code
          // the identity does not take (not nine digits) would bring the
          // same answer back to back, so that pass counts as registered.
          next_at_once = taken;
          if (taken) {
            last_ticket.clear();
          } else {
            write_slot(*cfg.status_slot, ticket.has_relays ? kStatusRegisteredRelay : kStatusRegistered);
          }
        } else {
          write_slot(*cfg.status_slot, ticket.has_relays ? kStatusRegisteredRelay : kStatusRegistered);
        }
      }
    }
    if (next_at_once) continue;

    signals.arm_timer(*clock, clock->now() + 60s);
    const unsigned woke = co_await signals.take(PublishSignals::kStop | PublishSignals::kNetwork |
                                                PublishSignals::kAddresses | PublishSignals::kTimer);
    if (woke == PublishSignals::kStop) {
      if (cfg.stop->load() || signals.stop_closed()) co_return;
    } else if (woke == PublishSignals::kNetwork) {
      refresh_forced = true;
      co_await sleep(250ms);
    } else if (woke == PublishSignals::kAddresses) {
      if (signals.addresses_closed()) co_return;
      co_await sleep(250ms);
    }
  }
}

}  // namespace tervin::host
