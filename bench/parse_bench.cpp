// The wire parser over lines a client sees all day, parsing into one reused
// event as the reader does.
#include <benchmark/benchmark.h>

#include <string>

#include "irc/event.hpp"

namespace {

// Measures parsing of five kinds of line into an event kept between iterations, then one of them
// into a new event each time, and the cost of reading the current timestamp. The shared parse
// function takes the line as an argument and reports throughput in bytes, labelled with the line's
// length.
std::string namesReply() {
  std::string line = ":irc.example.net 353 alice = #wrenshell :";
  const char* nicks[] = {"@alice", "+bob", "carol", "dave_", "@erin", "frank", "grace", "heidi|away"};
  // The running number makes each nick distinct: @alice0, +bob1 and, after eight, @alice8. The
  // last one may take the line past 390 bytes.
  for (int i = 0; line.size() < 390; ++i) {
    line += nicks[i % 8];
    line += std::to_string(i);
    line += ' ';
  }
  line.pop_back();
  return line;
}

const std::string taggedPrivmsg =
    "@account=alice;msgid=9f1c2b7e4a0d;time=2024-01-02T03:04:05.123Z "
    ":alice!~alice@user/alice/host.example.net PRIVMSG #wrenshell :did anyone look at the build?";
const std::string numeric = ":irc.example.net 372 alice :- Welcome to the example network's MOTD";
const std::string ping = "PING :irc.example.net";
const std::string names = namesReply();
// The literal is split after \x01 because a hex escape takes in every hex digit that follows, here
// the A and C of ACTION.
const std::string action =
    ":bob!bob@host.example.org PRIVMSG #wrenshell :\x01"
    "ACTION waves at everyone\x01";

void parse(benchmark::State& state, const std::string& line) {
  irc::Event e;
  for (auto _ : state) {
    irc::Error err = irc::ParsePacket(line, e);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.SetLabel(std::to_string(line.size()) + " bytes");
}

// The tags are split and unescaped when first read: the cost of a line whose
// tags a handler reads.
void BM_ParseTaggedPrivmsgReadTags(benchmark::State& state) {
  irc::Event e;
  for (auto _ : state) {
    irc::Error err = irc::ParsePacket(taggedPrivmsg, e);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(e.Tags.size());
  }
}

// Without reuse: what a caller pays who parses into a fresh event every time.
void BM_ParseTaggedPrivmsgFresh(benchmark::State& state) {
  for (auto _ : state) {
    // Construction and destruction of the event both fall inside the timed loop.
    irc::Event e;
    irc::Error err = irc::ParsePacket(taggedPrivmsg, e);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(e);
  }
}

void BM_TimestampNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(irc::Timestamp::Now());
}

}  // namespace

BENCHMARK_CAPTURE(parse, TaggedPrivmsg, taggedPrivmsg);
BENCHMARK_CAPTURE(parse, Numeric, numeric);
BENCHMARK_CAPTURE(parse, Ping, ping);
BENCHMARK_CAPTURE(parse, Names, names);
BENCHMARK_CAPTURE(parse, CtcpAction, action);
BENCHMARK(BM_ParseTaggedPrivmsgReadTags);
BENCHMARK(BM_ParseTaggedPrivmsgFresh);
BENCHMARK(BM_TimestampNow);

BENCHMARK_MAIN();
