// C ABI: the network endpoint check, a blocking export on a private runtime.
// g++ 12 warns falsely on the frame allocator of Asio's awaitable coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "ffi/c_text.h"
#include "ffi/runtime_handle.h"
#include "log/log.h"
#include "wan/endpoint_check.h"
#include "wan/network_settings.h"

using namespace tervin;
using namespace tervin::ffi;

extern "C" {

TERVIN_API int32_t tervin_check_network_endpoints(const char* override_json) {
  try {
    if (!override_json) return -3;
    auto text = utf8_arg(override_json);
    if (!text) return -3;
    auto parsed = wan::read_network_override(*text);
    if (!parsed) return -3;
    auto valid = wan::validate_network_override(std::move(parsed).value());
    if (!valid) return -3;
    const wan::WanConfig config = wan::apply_network_override(*valid, false);

    install_tls_provider_once();
    std::optional<asio::io_context> io;
    try {
      io.emplace(1);
    } catch (...) {
      return -4;
    }
    int result = 0;
    std::exception_ptr failed;
    asio::co_spawn(*io, wan::check_endpoints_future(config, wan::relay_check_endpoint_factory()),
                   [&](std::exception_ptr e, int value) {
                     failed = e;
                     result = value;
                   });
    io->run();
    if (failed) std::rethrow_exception(failed);
    return result;
  } catch (const std::exception& e) {
    log::get("tervin_core::ffi")->debug("endpoint check failed: {}", e.what());
    return -99;
  } catch (...) {
    return -99;
  }
}

}  // extern "C"
