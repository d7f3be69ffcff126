/*
 * Checks how a version is written, parsed, compared, turned into download paths and stored as
 * JSON. Several tests spell out the values of CurrentVersion, so a new release number, date or
 * name means changing those literals too. Two tests first set process-wide state, the time zone
 * and the repository path, because the results they read depend on it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "com/core/settings.h"
#include "com/core/version.h"

using namespace zelvoh::com;

namespace {

Version V(int64_t a, int64_t b, int64_t c, std::string variant) { return Version{a, b, c, std::move(variant), "", "", ""}; }

TEST(Version, TextForms) {
  EXPECT_EQ(CurrentVersion.String(), "1.3.1-r");
  EXPECT_EQ(CurrentVersion.ShortString(), "1.3.1");
  EXPECT_EQ(CurrentVersion.ReleaseDateISO(), "2022-03-21T09:01:09Z");
  EXPECT_EQ(V(1, 2, 3, "").String(), "1.2.3-");
  // The build's own date is written whatever the receiver holds.
  EXPECT_EQ(V(0, 0, 0, "").ReleaseDateISO(), "2022-03-21T09:01:09Z");
}

TEST(Version, Ordering) {
  // The numbers are compared as integers, major first: 2.0.0 is not greater than 10.0.0, although
  // as text "2" sorts after "10". The variant matters only when all three numbers are equal, and
  // identical versions are not greater than each other.
  struct Case {
    Version a, b;
    bool greater;
  } cases[] = {
      {V(1, 3, 1, "r"), V(1, 2, 9, "r"), true},   {V(1, 3, 1, "r"), V(1, 3, 1, "r"), false},
      {V(1, 3, 1, "rc2"), V(1, 3, 1, "rc1"), true}, {V(1, 3, 1, "r"), V(1, 3, 1, "rc1"), true},
      {V(1, 3, 1, "rc1"), V(1, 3, 1, "r"), true},  {V(2, 0, 0, "r"), V(10, 0, 0, "r"), false},
      {V(1, 0, 0, "rc3"), V(1, 0, 0, "rc2"), true}, {V(1, 0, 0, "2"), V(1, 0, 0, "1"), true},
      {V(1, 0, 0, "3rc1"), V(1, 0, 0, "3"), true},  {V(1, 0, 0, "3"), V(1, 0, 0, "3rc1"), false},
      {V(1, 0, 0, ""), V(1, 0, 0, ""), false},     {V(1, 0, 0, "r"), V(1, 0, 0, "rc5"), true},
      {V(0, 9, 9, "r"), V(1, 0, 0, "rc1"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Greater(c.b), c.greater) << c.a.String() << " > " << c.b.String();
  }
}

TEST(Version, FromString) {
  // The revision and the variant are read together from the third dotted part, and only if it
  // holds exactly one dash; 1.2.3 and 1.2.3-rc-1 therefore both give 1.2.0 with no variant. Fewer
  // than three parts give zeros, a part that is not a number gives 0, and text after a further dot
  // is dropped.
  struct Case {
    std::string text;
    int64_t major, minor, revision;
    std::string variant;
  } cases[] = {
      {"1.2.3-r", 1, 2, 3, "r"}, {"1.2.3", 1, 2, 0, ""},   {"1.2.3-rc-1", 1, 2, 0, ""},
      {"1.2", 0, 0, 0, ""},      {"a.b.c-d", 0, 0, 0, "d"}, {"", 0, 0, 0, ""},
      {"4.5.6-", 4, 5, 6, ""},   {"7.8.9-rc2.10", 7, 8, 9, "rc2"},
  };
  for (const auto& c : cases) {
    auto v = VersionFromString(c.text);
    EXPECT_EQ(v.Major, c.major) << c.text;
    EXPECT_EQ(v.Minor, c.minor) << c.text;
    EXPECT_EQ(v.Revision, c.revision) << c.text;
    EXPECT_EQ(v.Variant, c.variant) << c.text;
    EXPECT_EQ(v.ReleaseDate, VersionZero().ReleaseDate);
  }
}

TEST(Version, ZeroReleaseDateIsTheBirthOfUnixInTheLocalZone) {
  setenv("TZ", "UTC", 1);
  // The C library keeps the zone it has read, so tzset is needed for the new TZ to count.
  tzset();
  EXPECT_EQ(VersionZero().ReleaseDate, "1970-01-01T00:00:00Z");
}

TEST(Version, ReleaseCandidateSubVersion) {
  // The digits before rc become major, minor and revision, so 131rc2 gives 1.3.1-rc2 and the 9.9.9
  // is ignored. Without leading digits, as in rc2 or r, the version keeps its own numbers.
  auto v = V(9, 9, 9, "131rc2").ReleaseCandidateSubVersion();
  EXPECT_EQ(v.String(), "1.3.1-rc2");
  EXPECT_EQ(v.ReleaseDate, "2001-01-01 00:00:01");
  EXPECT_EQ(V(9, 9, 9, "rc2").ReleaseCandidateSubVersion().String(), "9.9.9-rc2");
  EXPECT_EQ(V(9, 9, 9, "r").ReleaseCandidateSubVersion().String(), "9.9.9-r");
  EXPECT_EQ(V(9, 9, 9, "1x5rc").ReleaseCandidateSubVersion().String(), "0.0.5-rc");
}

TEST(Version, ReleasePaths) {
  const auto& v = CurrentVersion;
  // The system decides the file name and the last argument picks appliances over bin. The folder
  // uses the short form, without the variant.
  EXPECT_EQ(v.GetLastReleaseRelativePath(OS{"windows"}, Arch{"x64"}, false),
            "/assets/bin/1.3.1/windows/x64/Orvanta-Setup.exe");
  EXPECT_EQ(v.GetLastReleaseRelativePath(OS{"linux"}, Arch{"arm64"}, true),
            "/assets/appliances/1.3.1/linux/arm64/Orvanta.deb");
  EXPECT_EQ(v.GetLastReleaseRelativePath(OS{"darwin"}, Arch{"x64"}, false), "/assets/bin/1.3.1/darwin/x64/Orvanta.zip");
  // An unknown system gives an empty path, which callers must check for.
  EXPECT_EQ(v.GetLastReleaseRelativePath(OS{"freebsd"}, Arch{"x64"}, false), "");
  EXPECT_EQ(v.GetLastRaucRelativePath(Flavour{"zelvoos-generic-fr"}),
            "/assets/bin/1.3.1/zelvoos-generic-fr/Orvanta.raucb");
  EXPECT_EQ(v.GetLastVersionUrl("https://h", OS{"linux"}, Arch{"x64"}), "https://h/stocks/app/last/linux?arch=x64");
  // The folder path is a place on disk under the repository's static folder, unlike the relative
  // paths above, so the repository has to be set first.
  SetRepositoryPaths("/srv/repo");
  EXPECT_EQ(v.GetLastReleaseFolderPath(OS{"windows"}, Arch{"x64"}), "/srv/repo/static/assets/bin/1.3.1/windows/x64");
}

TEST(Version, NameTypes) {
  EXPECT_EQ(OS{"Win64"}.CleanUp().value, "windows");
  EXPECT_EQ(OS{"win32"}.CleanUp().value, "windows");
  EXPECT_EQ(OS{"Darwin"}.CleanUp().value, "darwin");
  EXPECT_EQ(Arch{"AMD64"}.CleanUp().value, "x64");
  EXPECT_EQ(Arch{"ARM64"}.CleanUp().value, "arm64");
  // IsSupported does no cleaning of its own: Linux and amd64 are refused as written, so CleanUp
  // has to come first.
  EXPECT_TRUE(OS{"linux"}.IsSupported());
  EXPECT_FALSE(OS{"Linux"}.IsSupported());
  EXPECT_TRUE(Arch{"armv7l"}.IsSupported());
  EXPECT_FALSE(Arch{"amd64"}.IsSupported());
}

TEST(Version, JsonKeysInOrder) {
  // An ordered object keeps the keys as they were inserted; the plain json type would sort them.
  // The date is stored with a space here, not in the ISO form of ReleaseDateISO.
  nlohmann::ordered_json j = CurrentVersion;
  EXPECT_EQ(j.dump(),
            R"({"major":1,"minor":3,"revision":1,"variant":"r","releaseDate":"2022-03-21 09:01:09","notes":"Release","name":"Brisk Heron"})");
  EXPECT_EQ(j.get<Version>().String(), "1.3.1-r");
}

}  // namespace
