#pragma once
// A channel of a program: a named, ordered set of selectors (its own and those it
// inherits). On each hello the runtime asks it which selector is in force at the
// player's local time, which comes next and when the change is due.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "com/core/clock.h"
#include "com/core/ids.h"
#include "programs/parser_line.h"
#include "programs/selector.h"

namespace zelvoh::programs {

// One candidate of the selection: the selector and its time range resolved on the day.
struct selMinMax {
  const Selector* sel = nullptr;
  WallTime min{};
  WallTime max{};
};

struct RelevantSelectors {
  SelectorRef current;           // the channel's own object, compared by identity later
  std::optional<Selector> next;  // a copy
  std::optional<WallTime> deadline;  // on the local wall clock
};

// The channels' selectors as one parse resolved them along single-parent lines: each
// channel's own selectors once, with its parent, so that a channel holds nothing of
// what it inherits until its list is read. A channel reads its ancestors' own
// selectors, nearest first, leaving out those a nearer channel replaced by reference
// and the repeats of a reference after the first, and puts them in the parse's order.
struct inheritedSelectors {
  static constexpr uint32_t none = UINT32_MAX;
  struct entry {
    SelectorRef selector;
    uint32_t order = 0;      // place in the parse's order of every selector
    uint32_t reference = 0;  // 0 without one, else the number of its text
    bool passesOn = true;    // no reference, or the first of its reference in its channel
  };
  struct node {
    uint32_t parent = none;
    uint32_t from = 0, to = 0;  // its own selectors in entries, in their order
  };
  std::vector<node> nodes;
  std::vector<entry> entries;

  programs::selectors ListOf(uint32_t node, size_t size) const;
};

// A channel's selectors in their order: a list of its own, or a share of the parse's
// resolution, turned into a list the first time it is read (from any thread).
class channelSelectors {
 public:
  channelSelectors() = default;
  channelSelectors(programs::selectors list) : list_(std::move(list)) {}
  channelSelectors& operator=(programs::selectors list) {
    list_ = std::move(list);
    shared_.reset();
    return *this;
  }

  const programs::selectors& List() const;
  operator const programs::selectors&() const { return List(); }
  size_t size() const { return shared_ ? shared_->size : list_.size(); }
  bool empty() const { return size() == 0; }
  const SelectorRef& operator[](size_t i) const { return List()[i]; }
  const SelectorRef& at(size_t i) const { return List().at(i); }
  const SelectorRef& front() const { return List().front(); }
  const SelectorRef& back() const { return List().back(); }
  programs::selectors::const_iterator begin() const { return List().begin(); }
  programs::selectors::const_iterator end() const { return List().end(); }

  // The list to change: a share becomes a list of the channel's own.
  programs::selectors& Own();
  void push_back(SelectorRef selector) { Own().push_back(std::move(selector)); }
  bool Shared() const { return shared_ != nullptr; }

 private:
  struct share;

 public:
  // Shares of one resolution for a number of channels, made in one block and handed out
  // in turn.
  class shares {
   public:
    shares(std::shared_ptr<const inheritedSelectors> all, size_t count);
    // The list becomes the next share, read at the node; none may be left to hand out.
    void Give(channelSelectors& list, uint32_t node, size_t size);

   private:
    std::shared_ptr<const inheritedSelectors> all_;
    std::shared_ptr<share[]> block_;
    size_t count_ = 0, next_ = 0;
  };

 private:
  struct share {
    std::shared_ptr<const inheritedSelectors> all;
    uint32_t node = 0;
    size_t size = 0;
    std::once_flag built;
    programs::selectors list;
  };
  programs::selectors list_;
  std::shared_ptr<share> shared_;
};

struct Channel {
  parserLineRef channelLine;
  std::vector<com::Cid> parents;
  com::Cid cid;
  channelSelectors selectors;

  // "#channel:<cid>\n", then each selector's text followed by "\n".
  std::string String(const com::Clock& clock = com::RealClock()) const;
  bool ContainsSelectorReference(const std::string& reference) const;
  // The selector in force at localTime (whole seconds), the next one of the same day
  // and when it takes over (else when the current one ends). Reads the channel only.
  RelevantSelectors RelevantSelectorsFor(WallTime localTime, const com::Clock& clock = com::RealClock()) const;
};

}  // namespace zelvoh::programs
