#include "async/runtime.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

namespace tervin::async {
namespace {

struct Pool {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;

  Pool() {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    threads.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this] { io.run(); });
    }
    // Workers live for the whole process; detaching avoids joining during
    // static destruction, when callbacks into the application may be unsafe.
    for (auto& t : threads) t.detach();
  }
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: workers may still run at exit
  return *p;
}

// The index of the loop the calling thread runs, or -1.
thread_local int t_loop_index = -1;

struct Loops {
  struct One {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  };
  std::vector<std::unique_ptr<One>> loops;
  std::atomic<unsigned> next{0};

  Loops() {
    unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
    for (unsigned i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<One>());
      std::thread([io = &loops.back()->io, i] {
        t_loop_index = static_cast<int>(i);
        io->run();
      }).detach();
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

unsigned runtime_threads() { return static_cast<unsigned>(pool().threads.size()); }

}  // namespace tervin::async
