#pragma once
// Who may call a route, and on whose records: one row per registered route (method and
// path pattern), kept beside the code that registers it. The gates decide; the rows are
// what the rights test holds them to, and a registered route without a row fails it.
#include <span>
#include <string_view>

namespace zelvoh::com {

// The callers a route lets through on the records its ids name (an internal member
// passes every rule but Anyone's and SignedIn's, which let everybody through anyway).
enum class Callers {
  // Nobody is refused: public matter, pre-flights, or a body that checks its own
  // credentials (sign-in forms, links that carry their own proof).
  Anyone,
  // Any token that opens for a known member, whatever its records.
  SignedIn,
  // Any active member: shared catalogue matter, or a body that narrows the answer to the
  // caller's own records.
  ActiveMember,
  // Users of the device the route names (players), multi-account administrators whose
  // universe holds its group, internal members.
  DeviceUsers,
  // Remote controllers of the device the route names, plus the same administrators and
  // internal members.
  RemoteControllers,
  // Either of the two lists above.
  DeviceUsersOrRemoteControllers,
  // Users or remote controllers of the device the route names, or whoever may edit the
  // member it names.
  DeviceUsersOrMemberEditors,
  // The member the route names itself, staff not excepted: its own records or exports.
  RouteMember,
  // Whoever may edit the member the route names: itself, an administrator of a higher
  // level over it, internal members.
  MemberEditors,
  // Whoever may edit the list the route names.
  ListEditors,
  // Administrators of the route's account, internal members.
  AccountAdmins,
  // Whoever may edit the ensemble the route names.
  EnsembleEditors,
  // Whoever may edit the group the route names: its administrators, multi-account
  // administrators whose universe holds it, internal members.
  GroupEditors,
  // Holders of a named permission (the row's note), internal members.
  PermissionHolders,
  // Internal members only.
  Internal,
};

// What a route keeps in the repository. Below the floor of free space a route that stores
// records is refused before it starts (RoomGuard); the others run as with room, and a
// play fact, an archive line or a log line that cannot be written is only logged.
enum class Stores {
  // Nothing, or only facts, histories, the event archive, the journal of a sign-in with a
  // key or of a sign-out, and logs; or it frees room.
  Nothing,
  // Records: accounts, groups, ensembles, devices and members, lists, universes, uploaded
  // or built files, proofs, whatever a later request or a restart reads back.
  Records,
};

struct RouteRight {
  std::string_view Method;
  std::string_view Pattern;
  Callers Who;
  Stores Stored = Stores::Nothing;
  // What the rule turns on beyond the route's ids: a permission, the body's ids.
  std::string_view Note = "";
};

using RouteRights = std::span<const RouteRight>;

}  // namespace zelvoh::com
