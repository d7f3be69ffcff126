#pragma once
// Administrative removals: nothing is deleted outright, the files of a removed member,
// list or track move into {repository}/dustbin at the same repository-relative paths,
// and the registry, the hash index and the journal are kept in step.
#include "com/accounts/member.h"
#include "com/core/error.h"
#include "com/core/sec.h"

namespace zelvoh::com {

struct List;
struct ListTrack;

struct Dustbin {
  // Removes the member and, with it, the devices it uses or controls that have a single
  // authorised member (their proofs, histories, events and records) and their sites; a group
  // left without members goes too, and its account when it was its only group. One
  // "DidMoveMemberToDustbin" transaction. Every step is tried; the failures are logged
  // and returned together. An entry already in the dustbin under the same path stays,
  // the newcomer taking a numbered name; an account record that cannot move keeps its
  // account folder.
  Error MoveMemberToDustbin(const Member& member, const Sec& sec) const;
  // The list file and its revisions (see MoveListToDustbin in com/lists/list_dustbin.h).
  Error MoveListToDustbin(const List& list, const Sec& sec) const;
  // The track's media file and metadata, its normalised and trimmed variants and its
  // artwork. A missing part is skipped and every other one is moved; the first stored
  // ("o") file that could not move gives the error; index entries are dropped only for
  // the files that moved.
  Error MoveTrackToDustbin(const ListTrack& track) const;
};

}  // namespace zelvoh::com
