#include "async/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <gnutls/gnutls.h>
#include <openssl/crypto.h>

namespace tervin::async {
namespace {

// The TLS libraries' process-wide state stays set up until the process ends,
// like the workers that use it: at exit OpenSSL's exit handler and GnuTLS's
// library destructor would free it under a handshake still running on a
// worker. Done when the library loads, before anything else sets OpenSSL up.
[[maybe_unused]] const bool g_tls_state_kept = [] {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  return gnutls_global_init() == 0;  // one reference never given back
}();

// Every worker thread of the pool and the loops. At exit they are stopped
// and awaited before the static objects they may use are destroyed: the
// handler that stops them is registered when the first worker starts, so it
// runs before the destructors of every static made earlier (the libraries',
// Asio's thread keys); statics made later are never destroyed.
struct Workers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<asio::io_context*> contexts;  // guarded by mu
  std::vector<std::thread::id> ids;         // guarded by mu: threads still in run()
};

Workers& workers() {
  static Workers& w = *new Workers();  // never destroyed
  return w;
}

void stop_workers_at_exit() {
  auto& w = workers();
  std::unique_lock lk(w.mu);
  for (auto* io : w.contexts) io->stop();
  // A worker that called exit() itself is not waited for; one stuck in a
  // long handler is given up on after a while.
  const auto self = std::this_thread::get_id();
  w.cv.wait_for(lk, std::chrono::seconds(2), [&] {
    return w.ids.empty() || (w.ids.size() == 1 && w.ids.front() == self);
  });
}

// A forked child has no workers: its exit must not wait for its parent's.
void forget_workers_in_child() {
  auto& w = workers();
  new (&w.mu) std::mutex();  // another thread may have held it at the fork
  w.ids.clear();
}

// The index of the loop the calling thread runs, or -1.
thread_local int t_loop_index = -1;

// Runs `io` on a new detached thread until `io` is stopped. Workers live for
// the whole process; detaching avoids joining during static destruction.
void start_worker(asio::io_context& io, int loop_index = -1) {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(stop_workers_at_exit);
    pthread_atfork(nullptr, nullptr, forget_workers_in_child);
  });
  auto& w = workers();
  {
    std::lock_guard lk(w.mu);
    if (std::find(w.contexts.begin(), w.contexts.end(), &io) == w.contexts.end()) w.contexts.push_back(&io);
  }
  std::thread([&io, &w, loop_index] {
    t_loop_index = loop_index;
    {
      std::lock_guard lk(w.mu);
      w.ids.push_back(std::this_thread::get_id());
    }
    io.run();
    std::lock_guard lk(w.mu);
    std::erase(w.ids, std::this_thread::get_id());
    w.cv.notify_all();
  }).detach();
}

struct Pool {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);

  Pool() {
    for (unsigned i = 0; i < threads; ++i) start_worker(io);
  }
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: workers may still run at exit
  return *p;
}

struct Loops {
  struct One {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  };
  std::vector<std::unique_ptr<One>> loops;
  std::atomic<unsigned> next{0};

  Loops() {
    // One loop per CPU: a loop runs its sockets' reads and its connections'
    // packets to completion, so busy connections spread over every core.
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
    for (unsigned i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<One>());
      start_worker(loops.back()->io, static_cast<int>(i));
    }
  }
};

Loops& loops() {
  static Loops* l = new Loops();  // never destroyed, like the pool
  return *l;
}

}  // namespace

asio::io_context& runtime() { return pool().io; }

LoopExecutor next_loop() {
  auto& l = loops();
  auto n = static_cast<unsigned>(l.loops.size());
  unsigned i = l.next.fetch_add(1, std::memory_order_relaxed) % n;
  // Never the caller's own loop: code running there (an application
  // callback) may block on what it starts.
  if (static_cast<int>(i) == t_loop_index) i = (i + 1) % n;
  return l.loops[i]->io.get_executor();
}

unsigned loop_count() { return static_cast<unsigned>(loops().loops.size()); }

LoopExecutor loop_at(unsigned i) { return loops().loops.at(i)->io.get_executor(); }

int loop_index(const LoopExecutor& ex) {
  auto& l = loops().loops;
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (&l[i]->io == &ex.context()) return static_cast<int>(i);
  }
  return -1;
}

unsigned runtime_threads() { return pool().threads; }

}  // namespace tervin::async
