// C ABI: the blocking debug-bridge calls. Each builds a private
// single-threaded runtime, runs one operation on the calling thread and
// returns its result as compact JSON.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>

#include "tervin_core.h"
#include "ffi/c_text.h"
#include "ffi/json_out.h"
#include "local_adb/adb_client.h"
#include "text/utf8.h"

using namespace tervin;
using namespace tervin::ffi;

namespace {

constexpr std::string_view kPairFallback = R"({"ok":false,"guid":"","error":"json serialize failed"})";
constexpr std::string_view kShellFallback = R"({"ok":false,"output":"","error":"json serialize failed"})";
constexpr std::string_view kRuntimeFailed = "异步运行时初始化失败: ";

std::string lossy_arg(const char* text, std::string_view if_null) {
  return text ? text::utf8_lossy(text) : std::string(if_null);
}

std::string result_json(std::string_view second_key, bool ok, std::string_view second, std::string_view error,
                        std::string_view fallback) {
  JsonOut o;
  o.begin_object();
  o.key("ok").boolean(ok);
  o.key(second_key).str(second);
  o.key("error").str(error);
  o.end_object();
  auto doc = std::move(o).finish();
  return doc ? std::move(*doc) : std::string(fallback);
}

template <typename R, typename Op>
R run_private(Op op) {
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    R r;
    r.error = std::string(kRuntimeFailed) + e.what();
    return r;
  }
  std::optional<R> out;
  std::exception_ptr failure;
  asio::co_spawn(*io, std::move(op), [&](std::exception_ptr e, R r) {
    if (e) failure = e;
    else out = std::move(r);
  });
  io->run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace

extern "C" {

TERVIN_API char* tervin_adb_pair_json(const char* host, uint16_t port, const char* code) {
  try {
    auto r = run_private<local_adb::AdbPairResult>(
        local_adb::adb_pair(lossy_arg(host, "127.0.0.1"), port, lossy_arg(code, "")));
    return new_c_string(result_json("guid", r.ok, r.guid, r.error, kPairFallback));
  } catch (...) {
    return nullptr;
  }
}

TERVIN_API char* tervin_adb_exec_shell_json(const char* host, uint16_t port, const char* command) {
  try {
    auto r = run_private<local_adb::AdbShellResult>(
        local_adb::adb_exec_shell(lossy_arg(host, "127.0.0.1"), port, lossy_arg(command, "")));
    return new_c_string(result_json("output", r.ok, r.output, r.error, kShellFallback));
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
