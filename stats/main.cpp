// portForward-stats: reports on portForward's log, once or while following it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "stats/analysis.h"
#include "stats/file.h"
#include "stats/input.h"
#include "stats/metrics_server.h"
#include "stats/options.h"
#include "stats/report.h"

using namespace pf::stats;

namespace {

std::string render(const Analysis& a, const Options& o) {
  switch (o.format) {
    case Format::Json:
      return renderJson(a, o.report);
    case Format::Csv:
      return renderCsv(a, o.report);
    case Format::Prometheus:
      return renderPrometheus(a, o.report);
    case Format::Html:
      return renderHtml(a, o.report);
    case Format::Text:
      break;
  }
  return renderText(a, o.report);
}

// Returns false when the report could not be written; a file error has been printed by then, a
// standard output error has not.
bool emit(const Analysis& a, const Options& o, bool again) {
  std::string text = render(a, o);
  if (!o.output.empty()) {
    std::string error;
    if (!replaceFile(o.output, text, error)) {
      std::fprintf(stderr, "portForward-stats: %s\n", error.c_str());
      return false;
    }
    return true;
  }
  // A terminal shows the latest report alone.
  if (again && o.format == Format::Text && stdoutIsTerminal()) text = "\x1b[H\x1b[2J" + text;
  return writeStdout(text);
}

// Returns only when the metrics server cannot start, with 1 and the reason in `error`, which main
// prints. Past that point the loop has no exit, so the process runs until it is killed.
int follow(Analysis& a, const Options& o, std::string& error) {
  std::unique_ptr<MetricsServer> server;
  if (!o.listen.empty()) {
    server = MetricsServer::start(o.listen, error);
    if (!server) return 1;
    writeStdout("portForward-stats: serving http://" + server->address() + "/metrics\n");
  }
  // With --listen alone the metrics are the output; otherwise the report is written again and
  // again.
  const bool reports = o.listen.empty() || !o.output.empty();
  Follower f(o.files.back(), a);
  using Clock = std::chrono::steady_clock;
  const auto every = std::chrono::seconds(o.everySeconds);
  auto nextReport = Clock::now();
  auto nextPublish = Clock::now();
  // Starts true so that what main read from the earlier files is published even if the first step
  // reads nothing.
  bool changed = true;
  bool again = false;
  for (;;) {
    const bool read = f.step();
    // Kept until published: a read 0.3 s after the last publication is held back, and the next
    // step that reads nothing still sends it out.
    changed = changed || read;
    const auto now = Clock::now();
    // Published when caught up, and at least once a second while a backlog is read.
    if (server && changed && (!read || now >= nextPublish)) {
      server->publish(renderPrometheus(a, o.report));
      nextPublish = now + std::chrono::seconds(1);
      changed = false;
    }
    if (reports && now >= nextReport) {
      // The result is dropped, so after a failed write the next one is tried when the interval has
      // passed again.
      emit(a, o, again);
      again = true;
      nextReport = now + every;
    }
    if (!read) sleepMs(200);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  auto options = parseOptions(args, error);
  if (!options) {
    std::fprintf(stderr, "portForward-stats: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  Options& o = *options;
  if (o.help) {
    writeStdout(kUsage);
    return 0;
  }
  // NO_COLOR counts as soon as it is set, even to an empty value.
  if (o.format == Format::Text && o.output.empty() && stdoutIsTerminal() &&
      std::getenv("NO_COLOR") == nullptr) {
    o.report.colour = true;
  }
  Analysis a(o.analysis);
  std::vector<std::string> files = o.files;
  if (files.empty()) files.push_back("-");
  int status = 0;
  // The last file is left to the Follower: of three files, two are read whole here. parseOptions
  // refuses --follow without a file, so the subtraction cannot wrap.
  const std::size_t whole = o.follow ? files.size() - 1 : files.size();
  for (std::size_t i = 0; i < whole; ++i) {
    if (!readWhole(files[i], a, error)) {
      std::fprintf(stderr, "portForward-stats: %s: %s\n", files[i].c_str(), error.c_str());
      // An unreadable file does not stop the others; without --follow the exit status is then 1.
      status = 1;
    }
  }
  if (o.follow) {
    status = follow(a, o, error);
    std::fprintf(stderr, "portForward-stats: %s\n", error.c_str());
    return status;
  }
  if (!emit(a, o, false)) return 1;
  return status;
}
