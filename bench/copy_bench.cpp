// Throughput of one relay direction: bytes written into a loopback connection, moved by a
// CopyDirection to a second loopback connection and read out there, in each copy mode.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forward/copy.h"
#include "forward/task.h"

using namespace pf::forward;

namespace {

using asio::ip::tcp;

// A connected loopback pair: `near` is the end a test drives, `far` the end the relay holds.
struct SocketPair {
  explicit SocketPair(asio::io_context& ctx) : near(ctx), far(ctx.get_executor()) {}
  tcp::socket near;
  pf::forward::Socket far;
};

std::optional<SocketPair> connectPair(asio::io_context& ctx) {
  asio::error_code ec;
  tcp::acceptor acceptor(ctx);
  const tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
  acceptor.open(any.protocol(), ec);
  if (!ec) acceptor.bind(any, ec);
  if (!ec) acceptor.listen(1, ec);
  const auto at = ec ? tcp::endpoint() : acceptor.local_endpoint(ec);
  SocketPair pair(ctx);
  if (!ec) pair.near.connect(at, ec);
  if (!ec) acceptor.accept(pair.far, ec);
  if (ec) return std::nullopt;
  // As the forwarder sets its connections.
  pair.near.set_option(tcp::no_delay(true), ec);
  pair.far.set_option(tcp::no_delay(true), ec);
  return pair;
}

// Copies `src` to `dst` as a relay's copier does, until end of stream or a failure, then passes
// the end on.
Task copyDirection(Socket& src, Socket& dst, CopyEnd& end, bool& finished) {
  CopyDirection d(src, dst);
  for (auto need = d.run(); need != CopyDirection::Need::Done; need = d.run()) {
    if (!d.waited(need, co_await CopyWait{d, need, {}})) break;
  }
  end = d.end;
  asio::error_code ignored;
  dst.shutdown(Socket::shutdown_send, ignored);
  finished = true;
}

// Moves state.range(0) MiB per iteration; the copier runs on its own event loop thread for
// the whole benchmark, so each iteration measures the copy step in steady state.
void copyThroughput(benchmark::State& state, pf::forward::CopyMode mode) {
  pf::forward::setCopyMode(mode);
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  asio::io_context relayLoop(1);
  asio::io_context io(1);
  auto in = connectPair(relayLoop);
  auto out = connectPair(relayLoop);
  if (!in || !out) {
    state.SkipWithError("no loopback connection");
    return;
  }
  asio::error_code ec;
  in->far.non_blocking(true, ec);
  out->far.non_blocking(true, ec);

  CopyEnd end = CopyEnd::Eof;
  bool finished = false;
  asio::post(relayLoop, [&] { copyDirection(in->far, out->far, end, finished); });
  std::thread loop([&] { relayLoop.run(); });

  const std::vector<char> chunk(1 << 20, 'x');
  std::vector<char> sink(1 << 20);
  bool failed = false;
  for (auto _ : state) {
    std::thread writer([&] {
      asio::error_code wec;
      for (std::size_t sent = 0; sent < total && !wec; sent += chunk.size()) {
        asio::write(in->near, asio::buffer(chunk), wec);
      }
    });
    std::size_t got = 0;
    while (got < total) {
      asio::error_code rec;
      const std::size_t n = out->near.read_some(asio::buffer(sink), rec);
      if (rec) break;
      got += n;
    }
    writer.join();
    if (got != total) {
      failed = true;
      break;
    }
  }
  // The writer's end of stream lets the copier finish; its outcome must be a clean end.
  in->near.shutdown(tcp::socket::shutdown_send, ec);
  while (out->near.read_some(asio::buffer(sink), ec) > 0 && !ec) {
  }
  loop.join();
  if (failed) {
    state.SkipWithError("bytes lost on the way");
  } else if (!finished || end != CopyEnd::Eof) {
    state.SkipWithError("copier did not end at end of stream");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(total));
  pf::forward::setCopyMode(pf::forward::CopyMode::Splice);
}

void BM_CopyPlain(benchmark::State& state) { copyThroughput(state, pf::forward::CopyMode::Plain); }
void BM_CopySplice(benchmark::State& state) {
  copyThroughput(state, pf::forward::CopyMode::Splice);
}

BENCHMARK(BM_CopyPlain)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopySplice)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
