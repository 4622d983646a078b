#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "irc/isupport/isupport.hpp"
#include "irc/json/writer.hpp"

// The member list of one channel, kept in rank order (highest permission mode
// first, then by lower-cased nick) and looked up by nick without regard to case.
namespace irc::list {

// One member of a channel (or the peer of a query), as a value.
struct User {
  std::string Nick{};     // as the server last showed it
  std::string User{};     // the user name; empty until known
  std::string Host{};     // the host; empty until known
  std::string Account{};  // the services account; empty when logged out or unknown
  std::string Away{};     // the away message; empty while not away
  // Permission mode characters, highest rank first ("ov").
  std::string Modes{};
  // Their prefixes in the same order ("@+").
  std::string Prefixes{};
  // The highest prefix followed by the nick; the list keeps it current.
  std::string PrefixedNick{};

  // The first character of Modes, 0 when there is none.
  char32_t HighestMode() const;
  // Whether an away message is set.
  bool IsAway() const { return !Away.empty(); }
  // Sets PrefixedNick from Prefixes and Nick; for the list's own use.
  void updatePrefixedNick();
  // "user", "host", "account" and "away" are left out when empty.
  void WriteJSON(json::Writer& w) const;
};

// A partial update: empty texts leave fields alone, unless the matching
// Clear flag is set.
struct UserPatch {
  std::string User{};         // a new user name, or empty
  std::string Host{};         // a new host, or empty
  std::string Account{};      // a new account, or empty
  bool ClearAccount = false;  // forget the account (logged out)
  std::string Away{};         // a new away message, or empty
  bool ClearAway = false;     // forget the away message (back)
};

class Immutable;

// Thread-safe: changes hold the list's lock exclusively, reads hold it shared.
// While holding it the list may take the ISUPPORT store's lock, never the
// other way round. Storage grows with the members: an empty list holds no
// heap memory.
class List : public std::enable_shared_from_this<List> {
 public:
  // An empty list bound to the client's store, sorting itself on changes.
  explicit List(isupport::ISupport& isupport);
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  ~List();
  // A list whose views keep it alive.
  static std::shared_ptr<List> New(isupport::ISupport& isupport);

  // Adds a member from one NAMES token ("@+nick" or "@nick!user@host"). For
  // a member already present under exactly that nick, only its modes and
  // prefixes are replaced, in the token's order; the answer is then false.
  bool InsertFromNamesToken(std::string_view namestoken);
  // InsertFromNamesToken for every token of a NAMES reply's member list,
  // separated by spaces, under one lock; the number of members added.
  std::size_t InsertFromNamesTokens(std::string_view names);
  // False, changing nothing, when the nick is present in any letter case or
  // is empty.
  bool Insert(const list::User& user);
  // True when mode is a permission mode and the member exists.
  bool AddMode(std::string_view nick, char32_t mode);
  // True when mode is a permission mode and the member exists.
  bool RemoveMode(std::string_view nick, char32_t mode);
  // False when from is absent or to is another member's nick; a change of
  // letter case only (bob to Bob) applies.
  bool Rename(std::string_view from, std::string_view to);
  // False when nick is no member.
  bool Remove(std::string_view nick);
  // A copy of the member, or nothing.
  std::optional<list::User> User(std::string_view nick) const;
  // Whether nick is a member.
  bool Has(std::string_view nick) const;
  // The member's highest prefix and nick ("@ann"), or nothing.
  std::optional<std::string> PrefixedNick(std::string_view nick) const;
  // Copies of every member in display order.
  std::vector<list::User> Users() const;
  // Updates the first member in display order whose nick matches by Unicode
  // case folding; never re-sorts. A patch that changes nothing allocates
  // nothing.
  bool Patch(std::string_view nick, const UserPatch& patch);
  // What a channel message from nick needs of the list, as
  //   if (auto p = PrefixedNick(nick)) prefixedNick = *p;
  //   if (!account.empty()) Patch(nick, {.Account = account});
  // would do it, and answers whether PrefixedNick found the member. When the
  // account is already the member's, this is one lookup under the shared
  // lock, and allocates nothing once prefixedNick has room (an ASCII nick;
  // others are case-mapped into a temporary as the other lookups do).
  bool MessageFrom(std::string_view nick, std::string_view account, std::string& prefixedNick);
  // Stores the flag and sorts once either way.
  void SetAutoSort(bool autosort);
  // Removes every member.
  void Clear();
  // The number of members.
  std::size_t Size() const;
  // A view that shares ownership of the list when a shared_ptr owns it (as
  // New's and every channel's do); a list owned otherwise must outlive it.
  list::Immutable Immutable() const;

 private:
  struct Record;
  class RecordPool;
  struct RecordDelete {
    List* list;
    void operator()(Record* r) const;
  };
  using RecordPtr = std::unique_ptr<Record, RecordDelete>;
  // Open addressing with linear probing over record pointers, keyed by the
  // lower-cased nick stored in each record. Each slot keeps the key's hash
  // beside the pointer, so probes, growth and deletion rarely touch records.
  class Index {
   public:
    static std::uint32_t HashOf(std::string_view key);
    // The slot holding key, or npos.
    std::size_t Find(std::string_view key, std::uint32_t hash) const;
    Record* At(std::size_t slot) const { return recs[slot]; }
    void Set(std::size_t slot, Record* r) { recs[slot] = r; }
    // key must be absent.
    void Insert(Record* r, std::uint32_t hash);
    void Erase(std::size_t slot);
    void Clear();
    std::size_t Size() const { return count; }
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

   private:
    void rehash(std::size_t capacity);
    // 0 marks an empty slot; HashOf never answers 0.
    std::vector<std::uint32_t> hashes;
    std::vector<Record*> recs;
    std::size_t count = 0;
    std::size_t mask = 0;
  };
  struct Pos {
    std::size_t block, at;
  };

  struct Key;
  struct FieldPatch;
  bool insertPrepared(RecordPtr rec, std::shared_ptr<const isupport::Ranks> prep, std::string_view tokenModes,
                      std::string_view tokenPrefixes, bool fromToken);
  bool insertLocked(RecordPtr rec, const std::shared_ptr<const isupport::Ranks>& prep, std::string_view tokenModes,
                    std::string_view tokenPrefixes, bool fromToken);
  bool insertToken(std::string_view namestoken, const std::shared_ptr<const isupport::Ranks>& prep, bool locked);
  bool changeMode(std::string_view nick, char32_t mode, bool add);
  RecordPool* poolForMore();
  std::size_t findSlot(std::string_view nick) const;
  const Record* foldMatch(std::string_view fold, std::size_t lowerSlot) const;
  const Record* firstInOrder(const Record* a, const Record* b) const;
  bool applyPatch(const Record* target, const FieldPatch& patch);
  void trackUnusual(Record* r);
  void untrackUnusual(const Record* r);
  void replace(std::size_t slot, RecordPtr fresh, bool resort);
  void destroyAll();
  std::uint32_t rankOf(const Record* r) const;
  void refreshRanks();
  void sortInsert(Record* r);
  void sortAll();
  void fullSort();
  Pos lowerBound(const Record* key) const;
  Pos locate(const Record* r) const;
  void insertAt(Pos p, Record* r);
  void eraseAt(Pos p);
  void append(Record* r);
  bool inOrderAt(Pos p) const;
  template <typename F>
  void forEach(F f) const;

  mutable std::shared_mutex mutex;
  isupport::ISupport& isupport;
  // The records' memory once the list has grown; a small list's records are
  // single allocations.
  std::atomic<RecordPool*> pool{nullptr};
  std::atomic<std::size_t> recordsMade{0};
  // Display order, in blocks so that placing or removing a member moves at
  // most one block's pointers. The list owns the records; index and users
  // hold the same pointers.
  std::vector<std::vector<Record*>> users;
  // Keyed by the lower-cased nick stored in the record itself.
  Index index;
  // Members whose case-folded nick differs from their lower-cased one, by
  // the folded nick stored in each record; only these can match Patch other
  // than through index.
  std::unordered_multimap<std::string_view, Record*> unusual;
  // The ranking that every record's rank was computed with.
  std::shared_ptr<const isupport::Ranks> ranks;
  bool autosort = true;
  // Whether users is in key order under ranks; lets a sort degrade to a
  // binary-search placement.
  bool sorted = true;
};

// A read-only view of a list that keeps the list alive (see List::Immutable).
class Immutable {
 public:
  // A view of the list `of` points to, which must not be null.
  explicit Immutable(std::shared_ptr<const List> of) : list(std::move(of)) {}
  // List::User of the viewed list.
  std::optional<list::User> User(std::string_view nick) const { return list->User(nick); }
  // List::Has of the viewed list.
  bool Has(std::string_view nick) const { return list->Has(nick); }
  // List::PrefixedNick of the viewed list.
  std::optional<std::string> PrefixedNick(std::string_view nick) const { return list->PrefixedNick(nick); }
  // List::Users of the viewed list.
  std::vector<list::User> Users() const { return list->Users(); }
  // List::Size of the viewed list: its members now, without copying them.
  std::size_t Size() const { return list->Size(); }

 private:
  std::shared_ptr<const List> list;
};

}  // namespace irc::list
