#include "async/runtime.h"

#include <algorithm>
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

}  // namespace

asio::io_context& runtime() { return pool().io; }

unsigned runtime_threads() { return static_cast<unsigned>(pool().threads.size()); }

}  // namespace tervin::async
