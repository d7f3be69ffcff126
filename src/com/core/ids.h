#pragma once
// Identifiers are texts. "NoUID" is the void value of every kind.
#include <string>

namespace zelvoh::com {

using UID = std::string;
using Gid = std::string;     // group
using Mid = std::string;     // member
using Did = std::string;     // device
using Eid = std::string;     // ensemble
using Lid = std::string;     // list
using Aid = std::string;     // actor
using Cid = std::string;     // program channel
using Pid = std::string;     // program
using Vid = std::string;     // virtual instance
using AccTid = std::string;  // account
using ExternalId = std::string;

inline const std::string NoUID = "NoUID";
inline const Gid NoGid = NoUID;
inline const Mid NoMid = NoUID;
inline const Did NoDid = NoUID;
inline const Eid NoEid = NoUID;
inline const Lid NoLid = NoUID;
inline const AccTid NoAccTid = NoUID;

}  // namespace zelvoh::com
