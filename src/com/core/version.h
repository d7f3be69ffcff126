#pragma once
// The build's version record, its text forms and ordering, and where the release
// files of a version lie under the service's "/assets/" path.
#include <cstdint>
#include <string>

#include "com/core/json_fields.h"

namespace zelvoh::com {

struct OS {
  std::string value;
  bool IsSupported() const;
  OS CleanUp() const;
  const std::string& String() const { return value; }
};

struct Arch {
  std::string value;
  bool IsSupported() const;
  Arch CleanUp() const;
  const std::string& String() const { return value; }
};

struct Flavour {
  std::string value;
  const std::string& String() const { return value; }
};

struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Revision = 0;
  std::string Variant;
  std::string ReleaseDate;
  std::string Notes;
  std::string Name;

  std::string String() const;
  std::string ShortString() const;
  std::string ReleaseDateISO() const;
  bool Greater(const Version& other) const;
  bool VariantIsGreaterThan(const Version& other) const;
  Version ReleaseCandidateSubVersion() const;
  std::string GetLastVersionUrl(const std::string& host, const OS& os, const Arch& arch) const;
  std::string GetLastReleaseRelativePath(const OS& os, const Arch& arch, bool appliance) const;
  std::string GetLastRaucRelativePath(const Flavour& flavour) const;
  std::string GetLastReleaseFolderPath(const OS& os, const Arch& arch) const;
};

ZELVOH_JSON_RECORD(Version)

extern const Version CurrentVersion;
// The empty version; its release date is TimeBirthOfUnix in the host's zone.
const Version& VersionZero();

Version VersionFromString(const std::string& text);

// Logs the start-up parameter lines.
void LogParams();

}  // namespace zelvoh::com
