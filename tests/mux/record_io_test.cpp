#include "vrax-cloak/mux/record_io.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "support/hex.hpp"
#include "tests/mux/socket_pair.hpp"

namespace vrax::cloak {
namespace {

asio::awaitable<void> exchange_records(ByteStream& writer, ByteStream& reader, bool& done) {
  EXPECT_TRUE(co_await write_record(writer, support::hex("000000010400000000")));
  auto frame = co_await read_record(reader);
  EXPECT_EQ(support::to_hex(*frame), "000000010400000000");

  auto padded = support::hex("0200 6400 abcd");
  padded.resize(padded.size() + 100, 0);
  append(padded, support::hex("0100 0000 ef"));
  EXPECT_TRUE(co_await writer.write_all(padded));
  EXPECT_EQ(support::to_hex(*co_await read_record(reader)), "abcd");
  EXPECT_EQ(support::to_hex(*co_await read_record(reader)), "ef");

  auto too_large = co_await write_record(writer, Bytes(65'536));
  EXPECT_EQ(too_large.error().to_string(), "record framing: VRAX frame too large for cloak record: 65536 bytes");

  EXPECT_TRUE(co_await writer.write_all(support::hex("409c 3075")));
  auto refused = co_await read_record(reader);
  EXPECT_EQ(refused.error().to_string(), "record framing: VRAX frame too large for cloak record: 70000 bytes");

  EXPECT_TRUE(co_await writer.write_all(support::hex("0500 0000 01")));
  writer.close();
  auto cut = co_await read_record(reader);
  EXPECT_EQ(cut.error().to_string(), "transport I/O: early eof");
  done = true;
}

TEST(RecordIo, WritesFrameAndReadsPastPadding) {
  asio::io_context ctx;
  auto [a, b] = mux_test::socket_pair(ctx);
  mux_test::SocketStream writer(std::move(a));
  mux_test::SocketStream reader(std::move(b));
  bool done = false;
  asio::co_spawn(ctx, exchange_records(writer, reader, done), asio::detached);
  ctx.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace vrax::cloak
