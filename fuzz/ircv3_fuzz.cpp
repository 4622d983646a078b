// The IRCv3 leaves on arbitrary server lines: open batches stay within their
// bounds and their chains end; labeled requests finish each at most once;
// and the tags of every parsed line, written back by the tag writer and
// parsed again, come back as they were (or are refused whole).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "irc/event.hpp"
#include "irc/protocol/batches.hpp"
#include "irc/protocol/labels.hpp"
#include "irc/wire/tag_writer.hpp"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ircv3_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  irc::detail::Batches batches;
  irc::detail::LabeledRequests requests;
  std::vector<irc::detail::LabeledRequests::Done> done;
  const irc::detail::LabeledRequests::time_point t0{};
  // Labels the input may name: wr1 to wr4.
  for (std::uint64_t id = 1; id <= 4; ++id) requests.Start(id, t0 + std::chrono::seconds(id));
  std::set<std::uint64_t> finished;

  while (!input.empty()) {
    const auto nl = input.find('\n');
    const std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    irc::Event ev;
    if (irc::ParsePacket(line, ev)) continue;
    if (ev.Verb() == "BATCH") {
      std::vector<std::string_view> params(ev.Args.begin(), ev.Args.end());
      if (!ev.Text.empty() || ev.Args.empty()) params.push_back(ev.Text);
      auto tag = ev.Tags.find("batch");
      batches.Handle(params, tag == ev.Tags.end() ? std::string_view() : std::string_view(tag->second));
      require(batches.Open() <= irc::detail::Batches::MaxOpen, "more batches open than the bound");
      if (auto t = ev.Tags.find("batch"); t != ev.Tags.end())
        require(batches.Chain(t->second).size() <= irc::detail::Batches::MaxOpen, "a chain longer than the bound");
    }
    requests.Handle(ev, batches, done);
    for (const auto& d : done) require(finished.insert(d.ID).second, "a request finished twice");
    done.clear();

    // The tags written back parse to the same tags, or are refused whole.
    std::string out;
    if (!irc::detail::WriteTags(ev.Tags, {}, out)) {
      if (ev.Tags.empty()) continue;
      // A key without a value is written alone; an empty value reads back empty.
      irc::Event back;
      require(!irc::ParsePacket(out + "PING", back), "written tags do not parse");
      require(back.Tags == ev.Tags, "written tags parse to other tags");
      require(out.size() <= irc::detail::MaxClientTagData + 2, "written tags beyond the bound");
    }
  }
  requests.Expire(t0 + std::chrono::seconds(10), done);
  for (const auto& d : done) require(finished.insert(d.ID).second, "a request finished twice");
  require(requests.Waiting() == 0, "a request outlived its deadline");
  return 0;
}
