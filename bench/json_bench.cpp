// The JSON form of a typical channel message, as the front end prints it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "irc/event.hpp"

namespace {

// Measures how fast one parsed chat message is written as JSON, once with indent 0 and once with
// 4. The event is built before the timed loop, so only the marshalling counts.
irc::Event channelMessage() {
  irc::Event e;
  irc::ParsePacket(
      "@account=alice;msgid=9f1c2b7e4a0d;time=2024-01-02T03:04:05.123Z "
      ":alice!~alice@user/alice/host.example.net PRIVMSG #wrenshell :did anyone look at the build? <3",
      e);
  e.RenderTags["prefixedNick"] = "@alice";
  return e;
}

void marshal(benchmark::State& state, int indent) {
  irc::Event e = channelMessage();
  std::string out;
  for (auto _ : state) {
    // The string keeps its capacity when cleared, so later iterations reuse the buffer and don't
    // time its growth.
    out.clear();
    bool ok = e.MarshalJSON(out, indent);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.SetLabel(std::to_string(out.size()) + " bytes");
}

}  // namespace

BENCHMARK_CAPTURE(marshal, Compact, 0);
BENCHMARK_CAPTURE(marshal, Indented, 4);

BENCHMARK_MAIN();
