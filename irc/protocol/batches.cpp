// Open batches: IRCv3 batch (extensions/batch.md).
#include "irc/protocol/batches.hpp"

#include <algorithm>

namespace irc::detail {

bool IsReplayBatch(std::string_view type) { return type == "chathistory" || type == "znc.in/playback"; }

Batches::Outcome Batches::Handle(const std::vector<std::string_view>& params, std::string_view batchTag) {
  // "BATCH +reference-tag type [params...]" / "BATCH -reference-tag"
  if (params.empty() || params[0].size() < 2) return Outcome::Ignored;
  const char sign = params[0][0];
  const std::string_view ref = params[0].substr(1);
  if (sign == '-') {
    auto it = std::find_if(open.begin(), open.end(), [&](const OpenBatch& b) { return b.Ref == ref; });
    if (it == open.end()) return Outcome::Ignored;
    open.erase(it);
    return Outcome::Closed;
  }
  if (sign != '+' || params.size() < 2 || params[1].empty()) return Outcome::Ignored;
  if (Find(ref)) return Outcome::Ignored;
  if (open.size() >= MaxOpen || ref.size() > MaxRefLength) {
    if (refusedOnce) return Outcome::Ignored;
    refusedOnce = true;
    return Outcome::Refused;
  }
  OpenBatch b;
  b.Ref.assign(ref);
  b.Type.assign(params[1]);
  for (std::size_t i = 2; i < params.size(); ++i) b.Params.emplace_back(params[i]);
  // A parent that is not open leaves the batch at the top level.
  if (!batchTag.empty() && Find(batchTag)) b.Parent.assign(batchTag);
  open.push_back(std::move(b));
  return Outcome::Opened;
}

const OpenBatch* Batches::Find(std::string_view ref) const {
  if (ref.empty()) return nullptr;
  for (const auto& b : open)
    if (b.Ref == ref) return &b;
  return nullptr;
}

std::vector<const OpenBatch*> Batches::Chain(std::string_view ref) const {
  std::vector<const OpenBatch*> chain;
  // At most MaxOpen steps, even if refs were ever to form a loop.
  for (const OpenBatch* b = Find(ref); b && chain.size() < MaxOpen; b = Find(b->Parent)) chain.push_back(b);
  return chain;
}

bool Batches::Replayed(std::string_view ref) const {
  // Walked in place: this runs for every line of a batch.
  std::size_t steps = 0;
  for (const OpenBatch* b = Find(ref); b && steps < MaxOpen; b = Find(b->Parent), ++steps)
    if (IsReplayBatch(b->Type)) return true;
  return false;
}

void Batches::Reset() {
  open.clear();
  refusedOnce = false;
}

}  // namespace irc::detail
