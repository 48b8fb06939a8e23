// Throughput of the quoted form on the kinds of text the log and the command line quote.
#include <benchmark/benchmark.h>

#include <string>

#include "log/quote.h"

using namespace pf::logging;

namespace {

void quoteInto(benchmark::State& state, const std::string& input) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    pf::logging::appendQuoted(out, input);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

std::string repeat(const std::string& s, std::size_t bytes) {
  std::string r;
  while (r.size() < bytes) r += s;
  return r;
}

void BM_QuoteAscii(benchmark::State& state) {
  quoteInto(state, repeat("dial tcp 10.0.0.5:80: connect: connection refused ",
                          static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_QuoteAscii)->Arg(64)->Arg(4096);

void BM_QuoteChinese(benchmark::State& state) {
  quoteInto(state,
            repeat("打开日志文件失败，默认输出到stderr", static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_QuoteChinese)->Arg(64)->Arg(4096);

void BM_QuoteEscapes(benchmark::State& state) {
  quoteInto(state, repeat("a\"b\\c\td\n\x01\xff\xe3\x80\x80\xf0\x9f\x98\x80",
                          static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_QuoteEscapes)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
