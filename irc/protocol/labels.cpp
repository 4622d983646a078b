// Labeled requests (extensions/labeled-response.md): "the server MUST reply
// with a single message or a batch of type labeled-response ... or with an
// ACK message".
#include "irc/protocol/labels.hpp"

#include <algorithm>

#include "irc/protocol/batches.hpp"

namespace irc::detail {

namespace {

// The end of a labeled-response batch is a BATCH line without the label.
bool endsBatch(const Event& ev, const std::string& ref) {
  // The length test comes first: it makes the index valid and the match exact. For ref "b1", "-b1"
  // passes and "-b12" does not.
  return ev.Arg(0).size() == ref.size() + 1 && ev.Arg(0)[0] == '-' && std::string_view(ev.Arg(0)).substr(1) == ref;
}

}  // namespace

std::string LabeledRequests::Start(std::uint64_t id, time_point deadline) {
  // Short, and never reused by this client: late answers of a request that
  // timed out match nothing.
  std::string label = "wr" + std::to_string(++counter);
  // An empty batchRef means that no answer batch has opened yet; Handle skips such requests when
  // it matches by batch.
  pending.push_back({id, label, deadline, {}, {}});
  return label;
}

// Tries the label first, then the end of an answer batch, then membership in one. A label that
// matches no request ends the search at once, even if the line also has a batch tag.
bool LabeledRequests::Handle(Event& ev, const Batches& batches, std::vector<Done>& done) {
  if (pending.empty()) return false;
  if (auto it = ev.Tags.find("label"); it != ev.Tags.end()) {
    const std::string& label = it->second;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      if (p.label != label) continue;
      // Set before the copy below, so the stored event carries the mark too.
      ev.RenderTags.insert_or_assign("label", label);
      // "+b1" is stored as "b1" and the request keeps waiting. A bare "+" is refused, as it would
      // leave batchRef empty, the sign for no batch. This opening line is not kept among the
      // events.
      if (ev.Verb() == "BATCH" && ev.Arg(0).size() > 1 && ev.Arg(0)[0] == '+' && ev.Arg(1) == "labeled-response") {
        p.batchRef = ev.Arg(0).substr(1);
        return true;
      }
      // An ACK answers with nothing to show.
      if (ev.Verb() != "ACK") p.events.push_back(std::make_shared<Event>(ev));
      // finish erases the entry p refers to, so nothing may touch p or go on looping afterwards.
      finish(i, done);
      return true;
    }
    return false;
  }
  if (ev.Verb() == "BATCH")
    for (std::size_t i = 0; i < pending.size(); ++i)
      if (!pending[i].batchRef.empty() && endsBatch(ev, pending[i].batchRef)) {
        // Must precede finish, which removes the entry the label is read from.
        ev.RenderTags.insert_or_assign("label", pending[i].label);
        finish(i, done);
        return true;
      }
  const auto tag = ev.Tags.find("batch");
  if (tag == ev.Tags.end() || tag->second.empty()) return false;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    Pending& p = pending[i];
    if (p.batchRef.empty()) continue;
    // A line in a nested batch names just the inner one: with b2 opened inside b1, a line tagged
    // b2 belongs to the request waiting on b1 through the chain.
    bool inside = tag->second == p.batchRef;
    if (!inside)
      for (const OpenBatch* b : batches.Chain(tag->second)) inside = inside || b->Ref == p.batchRef;
    if (!inside) continue;
    ev.RenderTags.insert_or_assign("label", p.label);
    p.events.push_back(std::make_shared<Event>(ev));
    return true;
  }
  return false;
}

// Goes through requests in start order, not by deadline. Events already collected for an expired
// request are dropped.
void LabeledRequests::Expire(time_point now, std::vector<Done>& done) {
  for (std::size_t i = 0; i < pending.size();) {
    if (pending[i].deadline <= now) {
      done.push_back({pending[i].id, ErrRequestTimeout, {}});
      pending.erase(pending.begin() + std::ptrdiff_t(i));
    } else {
      // Advance only when nothing was erased; after an erase the next request has moved into slot
      // i.
      ++i;
    }
  }
}

// Needs a full scan, since pending is ordered by start and a later request may have a shorter
// deadline.
std::optional<LabeledRequests::time_point> LabeledRequests::NextDeadline() const {
  std::optional<time_point> next;
  for (const auto& p : pending)
    if (!next || p.deadline < *next) next = p.deadline;
  return next;
}

void LabeledRequests::Forget(std::uint64_t id) {
  std::erase_if(pending, [&](const Pending& p) { return p.id == id; });
}

// The counter is left alone, so labels stay unique across a disconnect.
void LabeledRequests::Abort(const Error& err, std::vector<Done>& done) {
  for (auto& p : pending) done.push_back({p.id, err, {}});
  pending.clear();
}

// Moves the request out before erasing its slot. The first FAIL among the events sets the error,
// and that FAIL stays in the list handed back.
void LabeledRequests::finish(std::size_t index, std::vector<Done>& done) {
  Pending p = std::move(pending[index]);
  pending.erase(pending.begin() + std::ptrdiff_t(index));
  Done d{p.id, {}, std::move(p.events)};
  for (const auto& e : d.Events)
    if (e->Verb() == "FAIL") {
      d.Err = FailError(*e);
      break;
    }
  done.push_back(std::move(d));
}

std::string WithLabel(std::string_view line, std::string_view label) {
  std::string out;
  // Eight is the seven characters of "@label=" plus one separator.
  out.reserve(line.size() + label.size() + 8);
  if (!line.empty() && line[0] == '@') {
    out.append("@label=").append(label).append(";").append(line.substr(1));
  } else {
    out.append("@label=").append(label).append(" ").append(line);
  }
  return out;
}

Error FailError(const Event& fail) {
  // FAIL <command> <code> [<context>...] <description>
  std::string description = fail.Text;
  // A description sent without a colon is the last of Args. More than two are required so that the
  // code itself is not taken for the description.
  if (description.empty() && fail.Args.size() > 2) description = fail.Args.back();
  return Error::New("FAIL " + fail.Arg(0) + " " + fail.Arg(1) + ": " + description);
}

}  // namespace irc::detail
