#pragma once
// Identifiers are texts, compared byte for byte. "NoUID" is the void value of every
// kind; the empty text is a different thing (IsVoid).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "com/core/json_fields.h"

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

// ---- Identifier operations (the kinds are plain texts, so these are free functions).

inline bool IsNoUID(std::string_view id) { return id == "NoUID"; }
inline bool IsVoid(std::string_view id) { return id.empty(); }

// The decoded value of the id's last "."-separated part (UID, Did, Eid). Devices and
// tracks sort by it, i.e. by creation time.
uint64_t Uint64(std::string_view id);

// The wall clock in nanoseconds since 1970 (ids and seeds are made from it).
uint64_t NowUnixNanos();

// The account of a group: its first two "."-separated parts, when it has at least three.
AccTid AccTidOf(std::string_view gid);
// The text of an account id before its first ".".
std::string AccTidPrefix(std::string_view accTid);

// Customer-side references are compared without regard to letter case.
std::string UpperString(std::string_view externalId);
std::string FilteredString(std::string_view externalId);  // upper-cased, blanks removed
bool ExternalIdEquals(std::string_view a, std::string_view b);

// ---- Making ids and the compact number encodings.

// The 54-symbol alphabet: digits 2-9, then the letters without i, l and o, upper case
// before lower case. Kept in byte order so that codes of one length sort as text in the
// order of their values. Never change it: stored ids, member keys and code pins use it.
inline constexpr std::string_view Alphabet54 = "23456789ABCDEFGHJKMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz";
// The same sequence without its upper-case letters.
inline constexpr std::string_view Alphabet31 = "23456789abcdefghjkmnpqrstuvwxyz";

// A new id: the current time in nanoseconds in base 54, strictly greater than every
// value issued before in this process; "prefix.code" when a prefix is given.
UID NewUID(std::string_view idPrefix);

std::string EncodeUint64(uint64_t number);    // base 54
std::string Encode32Uint64(uint64_t number);  // base 31
// The digit loops shared by the encodings; the alphabet's length is the radix.
std::string encodeUint64(uint64_t nb, std::string_view base);
// Characters outside the alphabet count as -1; arithmetic wraps modulo 2^64.
uint64_t decodeUint64(std::string_view enc, std::string_view base);

// CRC-32 (IEEE polynomial, as zlib computes it) of the bytes.
uint32_t ChecksumIEEE(std::string_view bytes);
// CRC-32 (IEEE) of the text, in base 31, upper-cased.
std::string HashCRC32Alphabet32UP(std::string_view str);
// A three-character code pin of prefix "-" str, or "Error".
std::string HashCRC32Alphabet32UPShort(std::string_view prefix, std::string_view str);

// ---- Composite ids.

using GidDidString = std::string;
using GidMidString = std::string;
using GidDidStrings = std::vector<GidDidString>;

bool IsValidGidDidString(std::string_view s);  // exactly two non-empty parts
bool IsValidGidMidString(std::string_view s);  // exactly two non-empty parts, neither "NoUID"

struct GidDid {
  com::Gid Gid = NoUID;
  com::Did Did = NoUID;

  com::GidDidString GidDidString() const { return Gid + "-" + Did; }
  bool operator==(const GidDid&) const = default;
};

struct GidMid {
  com::Gid Gid = NoUID;
  com::Mid Mid = NoUID;

  std::string String() const { return Gid + "-" + Mid; }
  com::GidMidString GidMidString() const { return String(); }
  bool operator==(const GidMid&) const = default;
};

struct GidDidMid {
  com::Gid Gid = NoUID;
  com::Did Did = NoUID;
  com::Mid Mid = NoUID;

  std::string String() const { return Gid + "-" + Did + "-" + Mid; }
  com::GidDid GidDid() const { return {Gid, Did}; }
  com::GidMid GidMid() const { return {Gid, Mid}; }
  // False when any part is "NoUID"; empty parts pass.
  bool IsValid() const { return !IsNoUID(Gid) && !IsNoUID(Did) && !IsNoUID(Mid); }
  bool operator==(const GidDidMid&) const = default;
};

// Split at every "-"; a missing part becomes "NoUID", extra parts are ignored.
GidDid NewGidDidFromString(std::string_view s);
GidMid NewGidMidFromString(std::string_view s);
GidDidMid NewGidDidMidFromString(std::string_view s);
// Whether a composite route id ("Gid-Mid", "Gid-Did", "Gid-Did-Mid") holds exactly
// `count` non-empty parts: the one shape the gates and the bodies read alike.
bool HasExactIdParts(std::string_view s, size_t count);
// The number of parts of a composite route parameter by its name ("Gid-Mid": 2), 0 for
// a parameter that is not one.
size_t IdPartsOfParam(std::string_view name);

ZELVOH_JSON_RECORD(GidDid)
ZELVOH_JSON_RECORD(GidMid)
ZELVOH_JSON_RECORD(GidDidMid)

// ---- Id lists. All kinds are lists of texts; the operations below serve them all.

using IdList = std::vector<std::string>;
using UIDS = IdList;
using GidS = IdList;
using MidS = IdList;
using DidS = IdList;
using EidS = IdList;
using AccTidS = IdList;
using AidS = IdList;
using LidS = IdList;
using PidS = IdList;

bool Contains(const IdList& list, std::string_view id);
// Position of the first equal element, or -1.
int IndexOf(const IdList& list, std::string_view id);
// The elements joined by "," without blanks.
std::string CommaSeparated(const IdList& list);
inline std::string CommaSeparatedString(const PidS& list) { return CommaSeparated(list); }
// A new list without any element equal to id; the input is unchanged.
IdList Exclude(const IdList& list, std::string_view id);
// LidS: same length, and every element of other occurs in list (duplicates not counted).
bool LidSEquals(const LidS& list, const LidS& other);

// Orders: GidS, MidS, EidS, AccTidS and AidS by text (byte-wise), DidS by Uint64.
void SortByText(IdList& list);
void SortDidS(DidS& list);
inline bool DidLess(std::string_view a, std::string_view b) { return Uint64(a) < Uint64(b); }

}  // namespace zelvoh::com
