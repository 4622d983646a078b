#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace irc::detail {

// One open batch: "BATCH +<ref> <type> <params...>", and the ref of the batch
// it was opened inside (its own "batch" tag), empty at the top level.
struct OpenBatch {
  std::string Ref;
  std::string Type;
  std::vector<std::string> Params;
  std::string Parent;
};

// The batches open on one connection (IRCv3 batch, and ZNC's znc.in/batch):
// opened by "BATCH +ref type params...", ended by "BATCH -ref". Fed the
// parameters of each BATCH line and the line's own "batch" tag; keeps no
// socket and no clock.
//
// Bounded against a server that opens and never closes: at most MaxOpen open
// at once, refs of at most MaxRefLength bytes. The first start beyond either
// bound on a connection is reported once (Outcome::Refused); later ones are
// Outcome::Ignored.
class Batches {
 public:
  static constexpr std::size_t MaxOpen = 64;
  static constexpr std::size_t MaxRefLength = 64;

  enum class Outcome {
    Opened,   // a new batch is open
    Closed,   // an open batch ended
    Refused,  // the first start beyond the bounds on this connection: report it
    Ignored,  // malformed, unknown end, a ref open already, or a later start beyond the bounds
  };

  // A BATCH line: params are its parameters in order (the trailing one
  // included), batchTag the value of its own "batch" tag (empty: none).
  Outcome Handle(const std::vector<std::string_view>& params, std::string_view batchTag);

  // The open batch of that ref, or null. Valid until the next Handle or Reset.
  const OpenBatch* Find(std::string_view ref) const;
  // The open batch of that ref followed by its open parents, innermost first;
  // empty when ref names no open batch.
  std::vector<const OpenBatch*> Chain(std::string_view ref) const;
  // Whether a line tagged with this ref is history: inside a "chathistory" or
  // "znc.in/playback" batch, at any depth. Its lines are shown, not applied.
  bool Replayed(std::string_view ref) const;

  std::size_t Open() const { return open.size(); }
  // A disconnect: every batch ends, and the bound's report is armed again.
  void Reset();

 private:
  std::vector<OpenBatch> open;  // at most MaxOpen: a scan beats a map
  bool refusedOnce = false;
};

// Whether a batch of this type holds history rather than news.
bool IsReplayBatch(std::string_view type);

}  // namespace irc::detail
