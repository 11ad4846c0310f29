// The local update server of these tests: the scripted HTTPS test server with
// a CA made at test start standing in for the system roots, and the update
// host pointed at it ("127.0.0.1:PORT"). Only loopback is ever contacted.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app_update/update_host.h"
#include "http/http_fixture.h"
#include "servers/coord_server.h"

namespace tervin::testing {

class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<CoordTestServer>(pki().roots_leaf);
    host_ = "127.0.0.1:" + std::to_string(server_->port());
    app_update::set_update_host_for_testing(host_);
  }
  void TearDown() override {
    server_.reset();
    app_update::set_update_host_for_testing("");
  }
  TestHttpsRoots roots_;

  std::string base() const { return "https://" + host_ + "/releases/"; }

  void serve(const std::string& path, std::string body, int status = 200,
             std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    r.delay = delay;
    server_->script(path, std::move(r));
  }

  CoordTestServer& server() { return *server_; }

  std::unique_ptr<CoordTestServer> server_;
  std::string host_;
};

}  // namespace tervin::testing
