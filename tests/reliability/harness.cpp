/*
 * Gives the reliability tests both ends of a relay, a way to run the built program, and counts
 * taken from its log. A client in runExchange sends a header naming the act, the seed and the
 * sizes; serve decodes it and plays the matching part, so each side can work out the bytes it
 * should receive. Connections are spread over the loops of TestLoops, one thread each, and serve
 * counts what it saw in the Stats of its LoadTarget. tallyLog sorts log lines by rule, keyed by
 * the text remarksOf builds. A LoadTarget must go before the TestLoops it uses.
 */
#include "tests/reliability/harness.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <filesystem>

#include "forward/as_tuple.h"
#include "log/version.h"
#include "tests/reliability/stream.h"

namespace pf::test {

namespace {

using asio::ip::tcp;
using forward::asTuple;
using namespace asio::experimental::awaitable_operators;
constexpr std::uint32_t headerMagic = 0x50464c44;  // "PFLD"
constexpr std::size_t chunk = 16384;

// Low byte first whatever the host's order: 0x50464c44 is sent as 44 4c 46 50, and get32 reverses
// it.
void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t get32(const unsigned char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

// Layout: magic at 0, act at 4, three zero bytes, then seed, reqSize, replySize and cutAt at 8,
// 12, 16 and 20. decode reads the same offsets, so the two must change together.
std::array<unsigned char, headerSize> encodeHeader(const Exchange& x) {
  std::array<unsigned char, headerSize> h{};
  put32(h.data(), headerMagic);
  h[4] = static_cast<unsigned char>(x.act);
  put32(h.data() + 8, x.seed);
  put32(h.data() + 12, x.reqSize);
  put32(h.data() + 16, x.replySize);
  put32(h.data() + 20, x.cutAt);
  return h;
}

namespace {

// Takes Act::Echo as the highest act, so an act added after it would be refused here. On false, x
// is left as it was.
bool decode(const unsigned char* h, Exchange& x) {
  if (get32(h) != headerMagic || h[4] > static_cast<unsigned char>(Act::Echo)) return false;
  x.act = static_cast<Act>(h[4]);
  x.seed = get32(h + 8);
  x.reqSize = get32(h + 12);
  x.replySize = get32(h + 16);
  x.cutAt = get32(h + 20);
  return true;
}

// Requests use even streams and replies odd ones, so seed 3 gives 6 and 7 and bytes sent back the
// wrong way show up as corrupt. The ULL factor widens the product, so a large 32-bit seed does not
// wrap.
std::uint64_t requestSeed(const Exchange& x) { return 2ULL * x.seed; }
std::uint64_t replySeed(const Exchange& x) { return 2ULL * x.seed + 1; }

struct Received {
  std::uint64_t bytes = 0;
  bool corrupt = false;
};

// Reads until the stream ends or fails, checking every byte against stream `seed`; more than
// `limit` bytes count as corrupt.
asio::awaitable<Received> readStream(tcp::socket& s, std::uint64_t seed, std::uint64_t limit) {
  Received r;
  std::vector<char> buf(chunk);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asTuple);
    if (n > 0) {
      // The check needs r.bytes as the offset where this piece starts, so it comes before the
      // addition. Reading goes on after a mismatch, so the sender is not left blocked and the
      // count stays complete.
      if (r.bytes + n > limit || checkStream(seed, r.bytes, buf.data(), n) != noMismatch) {
        r.corrupt = true;
      }
      r.bytes += n;
    }
    // An orderly end and a reset return alike; callers tell them apart by the number of bytes.
    if (ec) co_return r;
  }
}

// Writes bytes [0, size) of stream `seed`, after `prefix`; false when the write fails.
asio::awaitable<bool> writeStream(tcp::socket& s, std::uint64_t seed, std::uint64_t size,
                                  const unsigned char* prefix = nullptr,
                                  std::size_t prefixSize = 0) {
  std::vector<char> buf(chunk);
  if (prefixSize > 0) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(prefix, prefixSize), asTuple);
    if (ec) co_return false;
  }
  for (std::uint64_t off = 0; off < size;) {
    // A size of 40000 goes out as 16384, 16384 and 7232 bytes; a size of 0 sends the prefix alone.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - off));
    fillStream(seed, off, buf.data(), n);
    auto [ec, put] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asTuple);
    if (ec) co_return false;
    off += n;
  }
  co_return true;
}

// Half-closes: the peer's readStream sees the end while this side can still receive.
void shutdownSend(tcp::socket& s) {
  asio::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

void resetAndClose(tcp::socket& s) {
  asio::error_code ignored;
  // Lingering for zero seconds makes close discard unsent data and send a reset in place of an
  // orderly end.
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

// Callers pass the same number as the limit to readStream, so a request that is too long is
// already corrupt and the last branch means too short.
void tallyRequest(LoadTarget::Stats& stats, Act act, const Received& r, std::uint64_t expected) {
  const auto i = static_cast<std::size_t>(act);
  if (r.corrupt) {
    ++stats.corrupt;
  } else if (r.bytes == expected) {
    ++stats.requestsWhole[i];
  } else {
    ++stats.requestsCut[i];
  }
}

asio::awaitable<void> serve(tcp::socket s, LoadTarget::Stats& stats) {
  ++stats.connections;
  ++stats.open;
  // A destructor does the decrement, so open also falls on the early returns for a missing or bad
  // header.
  struct Leave {
    LoadTarget::Stats& stats;
    ~Leave() { --stats.open; }
  } leave{stats};
  unsigned char h[headerSize];
  auto [hec, hn] = co_await asio::async_read(s, asio::buffer(h), asTuple);
  Exchange x;
  // The connection ended before a whole header arrived, as when a client connects and leaves.
  if (hec) {
    ++stats.headerless;
    co_return;
  }
  if (!decode(h, x)) {
    ++stats.corrupt;
    co_return;
  }
  switch (x.act) {
    case Act::ClientClosesFirst: {
      // The reply starts only after the request has ended, so the client's half-close must have
      // come through the relay by then.
      const Received r = co_await readStream(s, requestSeed(x), x.reqSize);
      tallyRequest(stats, x.act, r, x.reqSize);
      co_await writeStream(s, replySeed(x), x.replySize);
      break;
    }
    case Act::TargetClosesFirst: {
      // Kept in a named local because the coroutine reaches its captures through the lambda
      // object, which must outlive it.
      auto answer = [&]() -> asio::awaitable<bool> {
        const bool ok = co_await writeStream(s, replySeed(x), x.replySize);
        shutdownSend(s);
        co_return ok;
      };
      // Both directions run at once, and && waits for both. A false from answer does not cancel
      // the read; only an exception would.
      auto [ok, r] = co_await (answer() && readStream(s, requestSeed(x), x.reqSize));
      tallyRequest(stats, x.act, r, x.reqSize);
      break;
    }
    case Act::ClientResets: {
      // The client stops after cutAt bytes, so this counts as cut unless all of reqSize arrived.
      const Received r = co_await readStream(s, requestSeed(x), x.reqSize);
      tallyRequest(stats, x.act, r, x.reqSize);
      break;
    }
    case Act::TargetResets: {
      const Received r = co_await readStream(s, requestSeed(x), x.reqSize);
      tallyRequest(stats, x.act, r, x.reqSize);
      // The whole request is read first, then cutAt bytes of the reply go out before the reset.
      co_await writeStream(s, replySeed(x), x.cutAt);
      resetAndClose(s);
      break;
    }
    case Act::Echo: {
      std::vector<char> buf(chunk);
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asTuple);
        // Bytes are sent back before ec is looked at, so none that came with an error are dropped.
        if (n > 0) {
          auto [wec, put] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asTuple);
          if (wec) break;
        }
        if (ec) break;
      }
      shutdownSend(s);
      break;
    }
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, TestLoops& loops,
                                 LoadTarget::Stats& stats, std::atomic<int>& accepting) {
  // The count falls when the coroutine ends; ~LoadTarget waits for it to reach zero.
  struct Leave {
    std::atomic<int>& accepting;
    ~Leave() { --accepting; }
  } leave{accepting};
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    // A new pick for each accept spreads the connections over the loops.
    auto [ec, s] = co_await acceptor.async_accept(loops.pick(), asTuple);
    // is_open also catches a close made during the pause or just after an accept completed, when
    // no operation was there to abort.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Errors such as running out of descriptors tend to persist, so the pause keeps the loop
      // from spinning.
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asTuple);
      continue;
    }
    // The socket belongs to the loop pick chose, not to the acceptor's, so serve is spawned there.
    auto ex = s.get_executor();
    asio::co_spawn(ex, serve(std::move(s), stats), asio::detached);
  }
}

// A client socket with a deadline: when it passes, the socket is closed under the client.
struct Guarded {
  explicit Guarded(const asio::any_io_executor& ex) : sock(ex), timer(ex) {}
  tcp::socket sock;
  asio::steady_timer timer;
  // Set by finish. Cancelling cannot recall a timer handler that is already queued with success,
  // so the handler checks this flag too.
  bool done = false;
  bool stalled = false;
};

// The handler holds a share of the result, which keeps socket and timer alive until the timer
// fires or is cancelled. The flags are plain bools, so ex must run its handlers one at a time.
std::shared_ptr<Guarded> guard(const asio::any_io_executor& ex,
                               std::chrono::milliseconds deadline) {
  auto g = std::make_shared<Guarded>(ex);
  g->timer.expires_after(deadline);
  g->timer.async_wait([g](const asio::error_code& ec) {
    if (ec || g->done) return;
    g->stalled = true;
    asio::error_code ignored;
    g->sock.close(ignored);
  });
  return g;
}

// Each path after guard must end here, or the timer stays pending until the deadline. Stalled
// overrides o because closing the socket makes the client's operations fail as if the stream had
// been cut.
Outcome finish(Guarded& g, Outcome o) {
  g.done = true;
  g.timer.cancel();
  return g.stalled ? Outcome::Stalled : o;
}

tcp::endpoint loopbackAt(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// With 1000 expected, 990 bytes are Incomplete when exact and Ok otherwise.
Outcome judge(const Received& r, std::uint64_t expected, bool exact) {
  if (r.corrupt) return Outcome::Corrupt;
  if (exact ? r.bytes != expected : r.bytes > expected) return Outcome::Incomplete;
  return Outcome::Ok;
}

}  // namespace

// Raising the soft limit up to the hard one needs no privilege; if it fails the limit stays as it
// is.
void raiseFdLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

TestLoops::TestLoops(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
  for (auto& loop : loops_) {
    threads_.emplace_back([ctx = loop.get()] {
      // Without the guard, run would return at once on a loop that has no work yet.
      auto work = asio::make_work_guard(*ctx);
      ctx->run();
    });
  }
}

TestLoops::~TestLoops() { stop(); }

asio::io_context& TestLoops::pick() {
  // Relaxed order is enough: the counter only shares out loops and publishes no other data.
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

// Stops all loops before joining any thread. The joinable check lets ~TestLoops call it again
// after ~LoadTarget already has.
void TestLoops::stop() {
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

LoadTarget::~LoadTarget() {
  // A pending accept holds a socket of another loop, so every accept loop ends before any loop
  // is torn down.
  for (auto& acceptor : acceptors_) {
    // Closed on its own loop, because the accept loop uses the acceptor there and it must not be
    // touched from two threads at once.
    asio::post(acceptor->get_executor(), [a = acceptor.get()] {
      asio::error_code ignored;
      a->close(ignored);
    });
  }
  waitFor([&] { return accepting_ == 0; }, std::chrono::seconds(10));
  loops_.stop();
}

std::uint16_t LoadTarget::listen() {
  auto& ctx = loops_.pick();
  // Port 0 lets the system choose a free port, read back on the next line.
  auto acceptor = std::make_unique<tcp::acceptor>(ctx, loopbackAt(0));
  const auto port = acceptor->local_endpoint().port();
  // Counted before the coroutine is spawned, so a destructor that runs early cannot see zero while
  // a loop is about to start.
  ++accepting_;
  asio::co_spawn(ctx, acceptLoop(*acceptor, loops_, stats_, accepting_), asio::detached);
  // The coroutine refers to the acceptor itself; held by unique_ptr, it stays in place when the
  // vector grows.
  acceptors_.push_back(std::move(acceptor));
  return port;
}

const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::Ok:
      return "ok";
    case Outcome::Corrupt:
      return "corrupt";
    case Outcome::Incomplete:
      return "incomplete";
    case Outcome::Stalled:
      return "stalled";
    case Outcome::ConnectFailed:
      return "connect failed";
  }
  return "?";
}

// The client's half of serve. The cases must match it act by act, in seeds, sizes and which side
// ends first.
asio::awaitable<Outcome> runExchange(std::uint16_t port, Exchange x,
                                     std::chrono::milliseconds deadline) {
  auto g = guard(co_await asio::this_coro::executor, deadline);
  tcp::socket& s = g->sock;
  auto [cec] = co_await s.async_connect(loopbackAt(port), asTuple);
  if (cec) co_return finish(*g, g->stalled ? Outcome::Stalled : Outcome::ConnectFailed);
  const auto header = encodeHeader(x);
  auto request = [&](std::uint64_t size) -> asio::awaitable<bool> {
    const bool ok = co_await writeStream(s, requestSeed(x), size, header.data(), header.size());
    shutdownSend(s);
    co_return ok;
  };
  Outcome o = Outcome::Ok;
  switch (x.act) {
    case Act::ClientClosesFirst:
    case Act::TargetClosesFirst: {
      // Sending and receiving overlap, so neither side waits on full buffers, and a target that
      // answers before the request ends is handled the same way.
      auto [sent, r] = co_await (request(x.reqSize) && readStream(s, replySeed(x), x.replySize));
      o = sent ? judge(r, x.replySize, true) : Outcome::Incomplete;
      break;
    }
    case Act::ClientResets: {
      // The header still announces the full reqSize, so the target sees a request that stops
      // early. Nothing is read back, and the outcome stays Ok.
      co_await writeStream(s, requestSeed(x), x.cutAt, header.data(), header.size());
      resetAndClose(s);
      break;
    }
    case Act::TargetResets: {
      // The answer may stop anywhere up to the reset, but what arrives must be intact.
      auto [sent, r] = co_await (request(x.reqSize) && readStream(s, replySeed(x), x.cutAt));
      // Anything from 0 to cutAt bytes passes, and sent is not looked at.
      o = judge(r, x.cutAt, false);
      break;
    }
    case Act::Echo: {
      // The echo is the request itself, hence requestSeed for the reading side.
      auto [sent, r] = co_await (request(x.reqSize) && readStream(s, requestSeed(x), x.reqSize));
      o = sent ? judge(r, x.reqSize, true) : Outcome::Incomplete;
      break;
    }
  }
  co_return finish(*g, o);
}

// Ok means the connection was accepted and then ended without a byte coming back. A limit of 0
// makes any byte corrupt, but only the count is judged.
asio::awaitable<Outcome> runRefused(std::uint16_t port, std::chrono::milliseconds deadline) {
  auto g = guard(co_await asio::this_coro::executor, deadline);
  tcp::socket& s = g->sock;
  auto [cec] = co_await s.async_connect(loopbackAt(port), asTuple);
  if (cec) co_return finish(*g, g->stalled ? Outcome::Stalled : Outcome::ConnectFailed);
  const char hello[] = "hello?";
  co_await asio::async_write(s, asio::buffer(hello, sizeof hello - 1), asTuple);
  const Received r = co_await readStream(s, 0, 0);
  co_return finish(*g, r.bytes == 0 ? Outcome::Ok : Outcome::Incomplete);
}

// The socket closes when the coroutine returns, with no header sent; a LoadTarget counts that as
// headerless.
asio::awaitable<Outcome> runLeave(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect(loopbackAt(port), asTuple);
  co_return cec ? Outcome::ConnectFailed : Outcome::Ok;
}

Outcome exchangeNow(std::uint16_t port, Exchange x, std::chrono::milliseconds deadline) {
  asio::io_context ctx;
  auto result = asio::co_spawn(ctx, runExchange(port, x, deadline), asio::use_future);
  // Runs on the calling thread until no work is left, so it returns promptly only because finish
  // cancels the timer. The future is ready by then.
  ctx.run();
  return result.get();
}

Program::Program(const std::string& conf, void (*setup)()) {
  // The rule file must be in the working directory before the child starts there.
  writeFile(dir_.file("portForward.conf"), conf);
  child_ = std::make_unique<Child>(PF_BINARY, std::vector<std::string>{}, dir_.path(), setup);
}

bool Program::waitStarted(std::chrono::milliseconds timeout) {
  return waitFor(
      [&] {
        const std::string text = log();
        return text.find("开启完成!") != std::string::npos &&
               text.find("当前连接总数:0") != std::string::npos;
      },
      timeout);
}

std::string Program::complaints() const {
  std::string out;
  for (const auto& l : lines(child_->err())) {
    if (l.rfind("Failed to write to log, ", 0) == 0) continue;
    out += l + "\n";
  }
  return out;
}

std::map<std::string, int> fdKinds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::map<std::string, int> kinds;
  std::error_code ec;
  // If the directory cannot be opened, as when the process is gone, the loop has nothing to visit
  // and the map is empty.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code lec;
    std::string target = std::filesystem::read_symlink(entry.path(), lec).string();
    // "socket:[123]" and "pipe:[456]" by kind; files and anonymous inodes as they are.
    if (const auto colon = target.find(":[");
        colon != std::string::npos && target.rfind("anon_inode", 0) != 0) {
      // "socket:[123]" becomes "socket", so sockets add up under one name, while
      // "anon_inode:[eventpoll]" keeps its full name.
      target.resize(colon);
    }
    ++kinds[target];
  }
  return kinds;
}

std::string fdSummary(pid_t pid) {
  std::string out;
  for (const auto& [kind, n] : fdKinds(pid)) {
    if (!out.empty()) out += ", ";
    out += kind + " " + std::to_string(n);
  }
  return out;
}

bool Program::alive() {
  // The first status found is kept, so a child that has ended is not waited for again; a zero
  // timeout only polls.
  if (!status_) status_ = child_->wait(std::chrono::milliseconds(0));
  return !status_;
}

std::string Program::obituary() {
  // alive has filled status_ whenever this line is passed, so it can be dereferenced below.
  if (alive()) return {};
  std::string out = "the program ended with status " + std::to_string(*status_) +
                    "; standard error:\n" + child_->err().substr(0, 4000) + "\nlast log lines:\n";
  const auto all = lines(log());
  // The comparison keeps the unsigned subtraction from wrapping: 12 lines start at 7, 3 lines at
  // 0.
  for (std::size_t i = all.size() > 5 ? all.size() - 5 : 0; i < all.size(); ++i) {
    out += all[i] + "\n";
  }
  return out;
}

std::string messageOf(const std::string& line) {
  const auto at = line.find(" msg=");
  if (at == std::string::npos) return {};
  std::size_t i = at + 5;
  if (i >= line.size() || line[i] != '"') return line.substr(i);
  std::string out;
  for (++i; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < line.size()) {
      // Taking the escaped character here keeps an escaped quote from ending the message, and lets
      // the quote after an escaped backslash end it.
      const char e = line[++i];
      if (e == '"' || e == '\\') {
        out.push_back(e);
      } else {
        out.push_back('\\');
        out.push_back(e);
      }
      continue;
    }
    out.push_back(c);
  }
  return out;
}

LogTally tallyLog(const std::string& log) {
  static const char* const expected[] = {
      "端口转发软件开始运行!",
      "软件版本" PF_VERSION,
      "配置文件解析完成开始进行流量转发!!!",
      "开启完成!",
  };
  LogTally t;
  // The five sample slots are shared with malformed lines, so samples[0] may be of either kind.
  auto unexpected = [&](const std::string& line) {
    ++t.stray;
    if (t.samples.size() < 5) t.samples.push_back(line);
  };
  // The time takes 19 characters after the 6 of the prefix, so its closing quote must stand at
  // index 25.
  for (const auto& line : lines(log)) {
    // time="2024-03-01 09:15:02" level=debug msg=...
    if (line.size() < 35 || line.compare(0, 6, "time=\"") != 0 ||
        line.compare(25, 8, "\" level=") != 0) {
      ++t.malformed;
      if (t.samples.size() < 5) t.samples.push_back(line);
      continue;
    }
    const std::string msg = messageOf(line);
    std::size_t pos = 0;
    // Order matters: relay lines hold the rule's text with its arrow too, so the general test for
    // "---->" must come after the specific ones.
    if (msg.rfind("新连接: ", 0) == 0) {
      ++t.rules[msg.substr(std::strlen("新连接: "))].accepted;
    } else if (msg.rfind("连接错误:", 0) == 0) {
      const std::string rest = msg.substr(std::strlen("连接错误:"));
      // The rule is what stands before the error text; if that marker is absent, the whole rest
      // becomes the key.
      ++t.rules[rest.substr(0, rest.find("错误:"))].connectFailed;
    } else if ((pos = msg.find(",数据交换完毕,时间")) != std::string::npos) {
      ++t.rules[msg.substr(0, pos)].finished;
    } else if ((pos = msg.find("拷贝字节数:")) != std::string::npos) {
      ++t.rules[msg.substr(0, pos)].copyFailed;
    } else if (msg.rfind("无法接受请求,错误:", 0) == 0) {
      ++t.acceptFailed;
    } else if (msg.rfind("当前连接总数:", 0) == 0 || msg.find("---->") != std::string::npos) {
      // the report and the rule announcements
    } else if (std::find(std::begin(expected), std::end(expected), msg) == std::end(expected)) {
      unexpected(line);
    }
  }
  return t;
}

// Must match the rule's text in the log character for character, since tests look up their counts
// with it.
std::string remarksOf(std::uint16_t listenPort, const std::string& target) {
  return "127.0.0.1:" + std::to_string(listenPort) + " ----> " + target;
}

bool echoRoundTrip(std::uint16_t port, const std::string& data, std::chrono::milliseconds timeout) {
  const int fd = connectTo(port);
  if (fd < 0) return false;
  setRecvTimeout(fd, timeout);
  // Sending from a second thread lets this one drain the echo; with large data, sending it all
  // first could fill the buffers both ways and block.
  std::thread sender([&] {
    sendAll(fd, data);
    ::shutdown(fd, SHUT_WR);
  });
  const std::string got = recvAll(fd);
  sender.join();
  ::close(fd);
  return got == data;
}

}  // namespace pf::test
