// Routing of channel traffic through a client without a connection: events are
// parsed once and emitted as the reader would, so each one takes the whole
// path of the event loop (queue, protocol reaction, routing, the channel's
// Handle) except the socket.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "irc/client.hpp"

namespace {

using namespace irc;

Config benchConfig() {
  Config c;
  c.Nick = "Test";
  return c;
}

Event parse(const std::string& line) {
  Event e;
  if (ParsePacket(line, e)) std::abort();
  return e;
}

void feed(Client& client, const std::string& line) { client.Emit(parse(line))->Wait(); }

// Fills a channel with the given members, 100 to a NAMES line.
void fill(Client& client, const std::string& channel, const std::vector<std::string>& members) {
  feed(client, ":Test!t@h JOIN " + channel);
  std::string line;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (line.empty()) line = ":irc.test 353 Test = " + channel + " :Test";
    line += (i % 10 == 0 ? " @" : " ") + members[i];
    if (i % 100 == 99 || i + 1 == members.size()) {
      feed(client, line);
      line.clear();
    }
  }
  feed(client, ":irc.test 366 Test " + channel + " :End of /NAMES list.");
}

std::shared_ptr<Client> newClient(ContextPtr root) {
  auto client = New(root, benchConfig());
  client->ISupport().Set("CHANTYPES", "#");
  client->ISupport().Set("PREFIX", "(ov)@+");
  client->ISupport().Set("CHANMODES", "beI,k,l,imnpst");
  feed(*client, ":irc.test 001 Test :Welcome");
  return client;
}

// One million PRIVMSGs to a channel of 10,000 members, each from a member, so
// each one also looks up the sender's prefixed nick.
void BM_ChannelPrivmsg(benchmark::State& state) {
  constexpr int members = 10000, messages = 1000000;
  auto root = Context::Background();
  auto client = newClient(root);
  std::vector<std::string> nicks;
  for (int i = 0; i < members; ++i) nicks.push_back("member" + std::to_string(i));
  fill(*client, "#big", nicks);
  std::vector<Event> events;
  for (int i = 0; i < 997; ++i) {
    events.push_back(parse(":" + nicks[(i * 7919) % members] +
                           "!u@host.example PRIVMSG #big :hello there, this is message " + std::to_string(i)));
  }

  for (auto _ : state) {
    ContextPtr last;
    for (int i = 0; i < messages; ++i) last = client->Emit(events[i % events.size()]);
    last->Wait();
  }
  state.counters["per_msg"] =
      benchmark::Counter(messages, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  root->Cancel();
}
BENCHMARK(BM_ChannelPrivmsg)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The routing steps of one channel message alone, through the public
// interface, without the event loop: the channel lookup, the sender's prefixed
// nick and the channel's Handle.
void BM_RouteSteps(benchmark::State& state) {
  constexpr int members = 10000;
  auto root = Context::Background();
  auto client = newClient(root);
  std::vector<std::string> nicks;
  for (int i = 0; i < members; ++i) nicks.push_back("member" + std::to_string(i));
  fill(*client, "#big", nicks);
  for (int c = 0; c < 19; ++c) feed(*client, ":Test!t@h JOIN #other" + std::to_string(c));
  std::vector<Event> events;
  for (int i = 0; i < 997; ++i) {
    events.push_back(
        parse(":" + nicks[(i * 7919) % members] + "!u@host.example PRIVMSG #big :hello " + std::to_string(i)));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    Event& e = events[i++ % events.size()];
    auto channel = client->Channel(e.Arg(0));
    if (auto p = channel->UserList().PrefixedNick(e.Nick)) e.RenderTags["prefixedNick"] = std::move(*p);
    channel->Handle(e, *client);
    benchmark::DoNotOptimize(channel);
  }
  state.SetItemsProcessed(state.iterations());
  root->Cancel();
}
BENCHMARK(BM_RouteSteps);

// The same stream with a command the client has no reaction to: the cost of
// the event loop itself, for comparison.
void BM_Unrouted(benchmark::State& state) {
  constexpr int messages = 1000000;
  auto root = Context::Background();
  auto client = newClient(root);
  Event e = parse(":member1!u@host.example XYZZY #big :hello there, this is message 1");
  for (auto _ : state) {
    ContextPtr last;
    for (int i = 0; i < messages; ++i) last = client->Emit(e);
    last->Wait();
  }
  state.counters["per_msg"] =
      benchmark::Counter(messages, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  root->Cancel();
}
BENCHMARK(BM_Unrouted)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// 100,000 QUITs of users spread over 20 channels of 5,000 members each.
void BM_Quit(benchmark::State& state) {
  constexpr int channels = 20, users = 100000;
  auto root = Context::Background();
  auto client = newClient(root);
  std::vector<std::vector<std::string>> perChannel(channels);
  for (int i = 0; i < users; ++i) perChannel[i % channels].push_back("user" + std::to_string(i));
  for (int c = 0; c < channels; ++c) fill(*client, "#chan" + std::to_string(c), perChannel[c]);
  std::vector<Event> quits;
  quits.reserve(users);
  for (int i = 0; i < users; ++i) quits.push_back(parse(":user" + std::to_string(i) + "!u@h QUIT :Quit: bye"));

  for (auto _ : state) {
    ContextPtr last;
    for (auto& q : quits) last = client->Emit(std::move(q));
    last->Wait();
  }
  state.counters["per_quit"] =
      benchmark::Counter(users, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (client->Channel("#chan0")->UserList().Users().size() != 1) state.SkipWithError("members left over");
  root->Cancel();
}
BENCHMARK(BM_Quit)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// QUITs at 100,000 open queries (each opened by a private message from a
// distinct nick), from the queries' peers and from nicks the client does not
// know: each must cost no walk of the targets.
void BM_QuitAmongQueries(benchmark::State& state) {
  constexpr int queries = 100000;
  const int quitters = int(state.range(0));
  auto root = Context::Background();
  auto client = newClient(root);
  {
    ContextPtr last;
    for (int i = 0; i < queries; ++i)
      last = client->Emit(parse(":peer" + std::to_string(i) + "!u@h PRIVMSG Test :hello"));
    last->Wait();
  }
  std::vector<Event> quits;
  quits.reserve(std::size_t(quitters));
  for (int i = 0; i < quitters; ++i)
    quits.push_back(parse(":" + std::string(i % 2 ? "stranger" : "peer") + std::to_string(i) + "!u@h QUIT :bye"));

  for (auto _ : state) {
    ContextPtr last;
    for (auto& q : quits) last = client->Emit(std::move(q));
    last->Wait();
  }
  state.counters["per_quit"] =
      benchmark::Counter(quitters, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (client->State().Targets.size() != queries + 1) state.SkipWithError("queries lost");
  root->Cancel();
}
BENCHMARK(BM_QuitAmongQueries)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
