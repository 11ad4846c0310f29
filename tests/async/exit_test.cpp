// Process exit while the runtime's workers are busy: exit() stops them
// before it destroys the static objects they use (under AddressSanitizer a
// worker reading a destroyed static fails the child).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <asio/post.hpp>

#include "async/runtime.h"

namespace tervin::async {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildEnv = "TERVIN_EXIT_TEST_CHILD";

// Made before main, so destroyed at exit after the workers have stopped.
const std::string g_text(4096, 'x');
std::atomic<int> g_rounds{0};

void churn(LoopExecutor ex) {
  asio::post(ex, [ex] {
    const std::string copy = g_text;
    if (copy.size() == g_text.size()) g_rounds.fetch_add(1, std::memory_order_relaxed);
    churn(ex);
  });
}

// Runs this test in a child process that exits with every worker busy;
// the child's exit status, or -1 when it hung.
int run_child() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kChildEnv, "1", 1);
    ::execl("/proc/self/exe", "exit_child", "--gtest_filter=RuntimeExit.*", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST(RuntimeExit, BusyWorkersDoNotOutliveTheStaticsTheyUse) {
  if (std::getenv(kChildEnv)) {
    for (unsigned i = 0; i < runtime_threads(); ++i) churn(runtime().get_executor());
    for (unsigned i = 0; i < loop_count(); ++i) churn(next_loop());
    while (g_rounds.load() < 1000) std::this_thread::yield();
    std::exit(0);
  }
  for (int i = 0; i < 10; ++i) ASSERT_EQ(run_child(), 0) << "child " << i;
}

}  // namespace
}  // namespace tervin::async
