// Update delivery over the service router: installer redirections, appliance bundles and
// the desktop updater's feed, over dummy asset files of the service's own version.
#include <gtest/gtest.h>

#include <string>

#include "com/core/version.h"
#include "support/service_fixture.h"

namespace zelvoh::stocks {
namespace {

// Drives the update routes with GET requests and checks status, headers and body against tables of
// cases. SetUp() registers an appliance next to the base fixture's device, starts the service,
// then writes small text files whose contents tell which folder an answer came from. Redirect
// cases compare only the Location, so the installers they name need no file on disk. Feed cases
// read the written files back through the service.
class UpdateDelivery : public zelvoh::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // A second device, an appliance whose last proof names its system flavour.
    appliance = accTid + ".d2";
    // The device and its ensemble name each other, and both are added before Start().
    ensembles.push_back(MakeEnsemble(accTid + ".e2", {appliance}));
    com::Device device = MakeDevice(appliance, accTid + ".e2");
    // Group, device and "M" are the three parts of the "G-appliance-M" segment that the rauc case
    // requests.
    device.CurrentProof.Gid = G;
    device.CurrentProof.Did = appliance;
    device.CurrentProof.Mid = "M";
    device.CurrentProof.Flavour = "bookworm";
    devices.push_back(device);
    Start();
    // Stored without a processor in its name: the folder carries it, while the feed's clients ask
    // for "Orvanta-ia32-1.2.3-full.nupkg".
    Write(Bin("windows/ia32/Orvanta-1.2.3-full.nupkg"), "ia32 package");
    Write(Bin("windows/x64/RELEASES"), "SHA1 Orvanta-1.3.0-full.nupkg 100\n");
    // This folder is named by String(), not by ShortString() as in Bin(). Its 9.9.9 entry, against
    // 1.3.0 in the other index, shows which of the two was served.
    Write("/static/assets/bin/" + com::CurrentVersion.String() + "/windows/x64/RELEASES",
          "SHA1 Orvanta-9.9.9-full.nupkg 1\n");
  }
  static std::string Short() { return com::CurrentVersion.ShortString(); }
  // A repository path; the redirect cases expect the same place without the leading "/static".
  static std::string Bin(const std::string& below) { return "/static/assets/bin/" + Short() + "/" + below; }

  std::string appliance;
};

TEST_F(UpdateDelivery, InstallersAndBundlesRedirectToTheAssets) {
  struct Case {
    std::string path;
    std::string token;
    int status;
    std::string location;  // below the full host; empty for none
    std::string body;      // a part of the body; empty for any
  };
  // System and processor names are normalized: "Win64" with "AMD64" leads to windows/x64, and
  // "BeOS" is reported as "beos". The installer rows carry no token, whereas the same rauc path
  // gives 403 for a non-appliance with or without one.
  const Case cases[] = {
      {"/stocks/app/last/Win64?arch=AMD64", "", 307, "/assets/bin/" + Short() + "/windows/x64/Orvanta-Setup.exe", ""},
      {"/stocks/app/last/linux?arch=arm64&appliance=true", "", 307,
       "/assets/appliances/" + Short() + "/linux/arm64/Orvanta.deb", ""},
      {"/stocks/app/last/darwin?arch=x64&appliance=no", "", 307, "/assets/bin/" + Short() + "/darwin/x64/Orvanta.zip",
       ""},
      {"/stocks/app/last/linux", "", 412, "", "Unsupported OS:linux arch:"},
      {"/stocks/app/last/BeOS?arch=x64", "", 412, "", "Unsupported OS:beos arch:x64"},
      {"/stocks/app/last/linux?arch=sparc", "", 412, "", "Unsupported OS:linux arch:sparc"},
      {"/stocks/rauc/last/" + G + "-" + appliance + "-M/bookworm", T, 307,
       "/assets/bin/" + Short() + "/bookworm/Orvanta.raucb", ""},
      {"/stocks/rauc/last/" + GDM() + "/bookworm", T, 403, "", "Only appliances can use Rauc"},
      {"/stocks/rauc/last/" + G + "-unknown-M/bookworm", T, 412, "", ""},
      {"/stocks/rauc/last/" + GDM() + "/bookworm", "", 403, "", ""},
  };
  for (const auto& c : cases) {
    auto answer = Call("GET", c.path, c.token);
    EXPECT_EQ(answer.Status, c.status) << c.path << ": " << answer.Body;
    // A refusal must carry no Location at all, hence the comparison with an empty string.
    EXPECT_EQ(answer.Header.Get("Location"), c.location.empty() ? "" : Url(c.location)) << c.path;
    // An empty expected part is found at position 0, so such rows pass with whatever body.
    EXPECT_NE(answer.Body.find(c.body), std::string::npos) << c.path << ": " << answer.Body;
  }
}

TEST_F(UpdateDelivery, FeedServesPackagesAndTheReleasesIndexPerProcessor) {
  struct Case {
    std::string path;
    int status;
    std::string body;  // the whole body when the status is 200, else a part of it
  };
  const std::string feed = "/stocks/app/update/";
  // The processor comes from the package name or from the arch parameter. The index is rewritten
  // on the way out: "Orvanta-1.3.0-full.nupkg" becomes "Orvanta-x64-1.3.0-full.nupkg", so the next
  // package request names its processor. The candidate asking for the ia32 package gets the one
  // under Bin(), as the candidates' folder holds none.
  const Case cases[] = {
      {feed + "win32/1.3.0-r/Orvanta-ia32-1.2.3-full.nupkg", 200, "ia32 package"},
      {feed + "windows/1.3.0-r/RELEASES?arch=x64", 200, "SHA1 Orvanta-x64-1.3.0-full.nupkg 100\n"},
      {feed + "windows/1.3.0-r/RELEASES?arch=AMD64", 200, "SHA1 Orvanta-x64-1.3.0-full.nupkg 100\n"},
      // A release candidate older than the service takes the candidates' folder when there is one.
      {feed + "windows/0.0.1-001rc1/RELEASES?arch=x64", 200, "SHA1 Orvanta-x64-9.9.9-full.nupkg 1\n"},
      {feed + "windows/0.0.1-001rc1/Orvanta-ia32-1.2.3-full.nupkg", 200, "ia32 package"},
      {feed + "windows/0.0.1-r/RELEASES?arch=x64", 200, "SHA1 Orvanta-x64-1.3.0-full.nupkg 100\n"},
      {feed + "windows/1.3.0-r/RELEASES?arch=arm64", 412, "Unsupported OS:windows arch:arm64"},
      {feed + "windows/1.3.0-r/RELEASES", 412, "Unsupported OS:windows arch:"},
      {feed + "plan9/1.3.0-r/RELEASES?arch=x64", 412, "Unsupported OS:plan9 arch:x64"},
      {feed + "windows/1.3.0-r/Orvanta-x64-0.0.0-full.nupkg", 404, ""},
  };
  for (const auto& c : cases) {
    auto answer = Call("GET", c.path);
    EXPECT_EQ(answer.Status, c.status) << c.path << ": " << answer.Body;
    // Served files are compared whole, so a wrongly rewritten index line or extra bytes fail;
    // error texts need only contain the expected part.
    if (c.status == 200) {
      EXPECT_EQ(answer.Body, c.body) << c.path;
    } else {
      EXPECT_NE(answer.Body.find(c.body), std::string::npos) << c.path << ": " << answer.Body;
    }
  }
  auto releases = Call("GET", feed + "windows/1.3.0-r/RELEASES?arch=x64");
  EXPECT_EQ(releases.Header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(releases.Header.Get("Content-Disposition"), "attachment; filename=\"RELEASES\"; filename*=UTF-8''RELEASES");
  auto package = Call("GET", feed + "win32/1.3.0-r/Orvanta-ia32-1.2.3-full.nupkg");
  EXPECT_EQ(package.Header.Get("Cache-Control"), "public, max-age=60");
}

}  // namespace
}  // namespace zelvoh::stocks
