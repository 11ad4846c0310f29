// The host profile's admission step: a peer that has not been admitted gets
// one bidirectional stream and a 64 KiB window; admit() lifts both.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "quic/pair.h"

namespace tervin::quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// Bytes that arrive on `s` until nothing more comes for `quiet`.
asio::awaitable<std::size_t> drain(RecvStream& s, std::chrono::milliseconds quiet) {
  std::size_t total = 0;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    asio::steady_timer t(co_await asio::this_coro::executor, quiet);
    auto r = co_await (s.read(buf) || t.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return total;
    auto& got = std::get<0>(r);
    if (!got || !*got) co_return total;
    total += **got;
  }
}

TEST(Admission, OneStreamAndSmallWindowsUntilAdmitted) {
  EXPECT_TRUE(run([]() -> asio::awaitable<bool> {
    auto p = co_await make_pair_conn(host_transport_config());
    auto first = co_await p.client_conn.open_bi();
    EXPECT_TRUE(first);
    if (!first) co_return false;
    const std::vector<std::uint8_t> data(1u << 20, 7);
    EXPECT_TRUE(co_await first->send.write_all(data));

    auto accepted = co_await p.server_conn.accept_bi();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return false;
    // Only the unadmitted window arrives, and no second stream opens.
    EXPECT_EQ(co_await drain(accepted->recv, std::chrono::milliseconds(300)), 64u * 1024u);
    {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
      auto second = co_await (p.client_conn.open_bi() || t.async_wait(asio::use_awaitable));
      EXPECT_EQ(second.index(), 1u) << "a second stream opened before admission";
    }

    p.server_conn.admit();
    EXPECT_EQ(co_await drain(accepted->recv, std::chrono::milliseconds(500)), data.size() - 64u * 1024u);
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(5));
    auto second = co_await (p.client_conn.open_bi() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(second.index(), 0u) << "no second stream after admission";
    // Streams the peer opens after admission get the full window.
    auto uni = co_await p.client_conn.open_uni();
    EXPECT_TRUE(uni);
    if (!uni) co_return false;
    const std::vector<std::uint8_t> more(256u * 1024u, 9);
    EXPECT_TRUE(co_await uni->write_all(more));
    (void)uni->finish();
    auto in = co_await p.server_conn.accept_uni();
    EXPECT_TRUE(in);
    if (!in) co_return false;
    EXPECT_EQ(co_await drain(*in, std::chrono::milliseconds(500)), more.size());
    co_return true;
  }()));
}

}  // namespace
}  // namespace tervin::quic::testing
