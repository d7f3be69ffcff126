// Installer and disk images over real HTTP. The image scripts are stand-ins in the
// repository's tools folder: the disk-image one sources the environment file with bash,
// records every value it sees and copies IMAGE to DESTINATION; the installer one fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "com/accounts/account_storage.h"
#include "com/core/encoding.h"
#include "com/core/hash_index.h"
#include "com/test_support.h"
#include "stocks/installer_images.h"
#include "stocks/packages.h"
#include "support/run_program.h"
#include "stocks/shop_fixture.h"

namespace zelvoh::stocks {
namespace {

// Sources the file as the real scripts do (from their own folder) and records each value.
constexpr const char* kCopyingStandIn = R"SH(#!/bin/bash
set -eu
cd "$(dirname "$0")"
stat -c %a "$1" > ../../../seen-envmode
source "$1"
mkdir -p ../../../seen
for v in IMAGE ACTIVATION_KEY DESTINATION TARPATH DEBPATH ASSOCIATION_HASHPREFIX AUTO_CONFIGURATION CLIENT_NAME \
         EXTERNAL_ID PRESERVE_CREDENTIALS HASH TIMEZONE_VALUE LANGUAGE_VALUE EMAIL_ON_INSTALL NETWORK_CONFIG_FILE; do
  printf '%s' "${!v}" > "../../../seen/$v"
done
if [ -f "$TARPATH" ]; then tar -tf "$TARPATH" > ../../../seen/tar-entries; fi
if [ -n "$AUTO_CONFIGURATION" ]; then cp "$AUTO_CONFIGURATION" ../../../seen/autoconfig; fi
if [ -n "$NETWORK_CONFIG_FILE" ]; then cp "$NETWORK_CONFIG_FILE" ../../../seen/network; fi
if read -t 1 line; then echo "$line" > ../../../seen/stdin; fi
cp "$IMAGE" "$DESTINATION"
)SH";

// Installed as the script for images of type "Debi". Its exit code and its error line are both
// expected word for word in the answer, so a change here needs the same change in that test.
constexpr const char* kFailingStandIn = R"(#!/bin/bash
echo "stock image missing" >&2
exit 2
)";

// Writes part of the image, notes what it ran with, then fails.
constexpr const char* kPartialStandIn = R"SH(#!/bin/bash
cd "$(dirname "$0")"
source "$1"
mkdir -p ../../../seen
umask > ../../../seen/umask
echo partial > "$DESTINATION"
stat -c %a "$DESTINATION" > ../../../seen/destination-mode
echo "build failed" >&2
exit 125
)SH";

// Holds its build until the test lets it go.
constexpr const char* kWaitingStandIn = R"SH(#!/bin/bash
cd "$(dirname "$0")"
source "$1"
mkdir -p ../../../seen
touch ../../../seen/started
while [ ! -f ../../../seen/release ]; do sleep 0.05; done
if [ -n "$NETWORK_CONFIG_FILE" ]; then cat "$NETWORK_CONFIG_FILE" > /dev/null || exit 7; fi
cp "$IMAGE" "$DESTINATION"
)SH";

// Builds images through the create route with scripts that record what they were given. A script
// runs in static/assets/tools, so its "../../../seen" is a folder at the top of the repository,
// which the tests read as "r/seen". Since only a script that ran creates that folder, its absence
// proves that a build was refused earlier. Tests that need other behaviour replace a script after
// the service has started, which works because the script is run anew for each build.
class InstallerImages : public zelvoh::testing::ShopFixture {
 protected:
  // Places the repository in the subfolder "r" of the temporary folder, so that a test can also
  // see what is created beside it, such as "caches".
  InstallerImages() { nestedRepository = true; }
  void SetUp() override {
    ServiceFixture::SetUp();
    WriteShop();
    // Holds the four characters that bash treats specially inside double quotes. Any of them left
    // unescaped in the environment file would change the value or break the script that sources
    // it.
    ensembles[0].ExternalId = "Quote\"Dollar$Back\\Tick`End";
    // Differs from the zone that the first test requests, so that test also shows that the
    // request's zone wins over the stored one.
    ensembles[0].ApplianceTimezone = "America/New_York";
    Write("/static/assets/appliances/debian/stock.iso", "stock image bytes");
    // Images of type "Cloni" run this script, those of type "Debi" the failing one below.
    WriteScript("/static/assets/tools/docker_inject_in_disk_image.bash", kCopyingStandIn);
    WriteScript("/static/assets/tools/docker_inject_in_debian_installer.bash", kFailingStandIn);
    // A requested time zone reaches the script only if it is in this list, and the language name
    // is looked up by locale: "en_US" becomes "English", while "Mars/Base" is left empty.
    std::ofstream(conf_.Path("timezones.json")) << R"(["Europe/Paris", "America/New_York"])";
    std::ofstream(conf_.Path("locales.json")) << R"({"en_US": "English", "fr_FR": "Français"})";
    Start();
  }
  void WriteScript(const std::string& relative, const std::string& text) {
    Write(relative, text);
    // The execute permission matters: a script without it is answered as not installed.
    std::filesystem::permissions(Full(relative), std::filesystem::perms::owner_all);
  }
  // The route value of an image name: standard base64, which must hold no "/" here.
  std::string Encoded(const std::string& isoName) {
    std::string encoded = com::Btoa(isoName);
    // A "/" in the encoded name would split it into two path segments and miss the route. The
    // check is an EXPECT because the fatal ASSERT forms cannot be used in a function that returns
    // a value.
    EXPECT_EQ(encoded.find('/'), std::string::npos) << isoName;
    return encoded;
  }
  http::Response BuildImage(const std::string& query, const std::string& body = "",
                            const std::string& isoName = "/debian/stock.iso") {
    // The association prefix is the first five characters of G; the query is appended as it is, so
    // callers must encode it themselves and start it with "?".
    return Call("POST", "/stocks/create/iso/" + Encoded(isoName) + "/with/" + G.substr(0, 5) + "/for/" + GDM() + query,
                T, body);
  }
  // Values recorded with printf have no line end, whereas those written by echo, stat or umask end
  // in a newline that the expectations must include.
  std::string Seen(const std::string& name) { return zelvoh::testing::ReadRaw(repo_.Path("r/seen/" + name)); }
  std::string Message(const http::Response& answer) {
    // Parsing without exceptions turns a plain-text body into a discarded value, which is no
    // object, so the whole body is returned instead.
    auto j = nlohmann::json::parse(answer.Body, nullptr, false);
    return j.is_object() ? j.value("message", "") : answer.Body;
  }
  // Nothing of a build is left in the repository's "tmp" folder but the images (and
  // the empty folder of whole-file writes).
  void ExpectOnlyImagesLeft() {
    for (const auto& entry : std::filesystem::directory_iterator(Full("/tmp"))) {
      if (entry.path().filename() == "writes") {
        EXPECT_TRUE(std::filesystem::is_empty(entry.path()));
        continue;
      }
      // Whatever else a build puts here, such as the environment file, the temporary package, the
      // automatic configuration or the network folder, must be gone once the answer has arrived.
      EXPECT_EQ(entry.path().filename(), "isos");
    }
  }

};

TEST_F(InstallerImages, TheCopyingScriptMakesTheImageWithEveryValue) {
  Write("/fleets/configurations/" + shop + "/week/scripts/network_config.sh",
        "#!/bin/sh\necho '{\"ip\":\"10.0.0.5\",\"netmask\":\"255.255.255.0\",\"gateway\":\"10.0.0.1\",\"dns\":[\"10.0.0.1\"]}'\n");
  std::filesystem::permissions(Full("/fleets/configurations/" + shop + "/week/scripts/network_config.sh"),
                               std::filesystem::perms::owner_all);
  // The time zone is encoded twice: "%252F" becomes "%2F" when the query is read and "/" after a
  // second decoding, so the script sees "Europe/Paris".
  auto answer = BuildImage("?type=Cloni&email=true&timezone=Europe%252FParis&os=linux&arch=amd64&injectAppVersion=1.3.1",
                           R"({"title":"Shop","locale":"en_US"})");
  ASSERT_EQ(answer.Status, 201) << answer.Body;
  const std::string image = "stock-" + GDM() + ".iso";
  EXPECT_EQ(Message(answer), "Iso ../../../tmp/isos/" + image + " successfully created");
  EXPECT_EQ(zelvoh::testing::ReadRaw(Full("/tmp/isos/" + image)), "stock image bytes");
  // Read and write for the owner and nothing for others, that is mode 600.
  EXPECT_EQ(std::filesystem::status(Full("/tmp/isos/" + image)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Every value as bash read it back, the external id's quote, dollar, backslash and backquote unchanged.
  EXPECT_EQ(Seen("EXTERNAL_ID"), "Quote\"Dollar$Back\\Tick`End");
  // Paths are given relative to the tools folder in which the script runs: "/debian/stock.iso" is
  // appended to "../appliances", and three levels up is the repository itself.
  EXPECT_EQ(Seen("IMAGE"), "../appliances/debian/stock.iso");
  EXPECT_EQ(Seen("DESTINATION"), "../../../tmp/isos/" + image);
  // The part between the device's ids and ".tar" differs from build to build, so only the two ends
  // are checked.
  EXPECT_EQ(Seen("TARPATH").rfind("../../../tmp/" + GDM() + ".", 0), 0u) << Seen("TARPATH");
  EXPECT_TRUE(Seen("TARPATH").ends_with(".tar"));
  // The folders are the requested version, system and architecture, in that order.
  EXPECT_EQ(Seen("DEBPATH"), "../appliances/1.3.1/linux/amd64/Orvanta.deb");
  EXPECT_EQ(Seen("ASSOCIATION_HASHPREFIX"), G.substr(0, 5));
  EXPECT_EQ(Seen("HASH"), com::HashCRC32Alphabet32UPShort(G.substr(0, 5), ensembles[0].ExternalId));
  // The backslashes of the client name also pass through the shell, so they too must be escaped in
  // the environment file.
  EXPECT_EQ(Seen("CLIENT_NAME"), "\\" + shop + "\\week");
  EXPECT_EQ(Seen("PRESERVE_CREDENTIALS"), "false");
  EXPECT_EQ(Seen("TIMEZONE_VALUE"), "Europe/Paris");
  EXPECT_EQ(Seen("LANGUAGE_VALUE"), "English");
  EXPECT_EQ(Seen("EMAIL_ON_INSTALL"), "true");
  EXPECT_EQ(Seen("AUTO_CONFIGURATION"), "../../../tmp/" + image + "_autoconfig.json");
  EXPECT_EQ(nlohmann::json::parse(Seen("autoconfig"))["title"], "Shop");
  EXPECT_EQ(Seen("NETWORK_CONFIG_FILE"), "../../../tmp/" + GDM() + "/network-config");
  EXPECT_NE(Seen("network").find("10.0.0.5"), std::string::npos);
  EXPECT_EQ(Seen("stdin"), "");
  // The mode as the script saw it during the build. The file contains the activation key, so no
  // other account may read it.
  EXPECT_EQ(zelvoh::testing::ReadRaw(repo_.Path("r/seen-envmode")), "600\n");
  // The activation key is base64 around a JSON document that names the device and the locale from
  // the request's body.
  auto activation = nlohmann::json::parse(com::Atob(Seen("ACTIVATION_KEY")).first);
  EXPECT_EQ(activation["did"], D);
  EXPECT_EQ(activation["locale"], "en_US");
  // The temporary package held fresh keys and no activation.
  const std::string entries = Seen("tar-entries");
  EXPECT_NE(entries.find("/c/.coder.durable"), std::string::npos);
  EXPECT_EQ(entries.find("/activation"), std::string::npos);

  // A successful build marks the device as an appliance; after a failed one the mark stays false.
  EXPECT_TRUE(com::SharedAccountStorage().GetDevice(com::GidDid{G, D}).first.ShouldBeAnAppliance);
  ExpectOnlyImagesLeft();

  // Named by the stock image's file name.
  auto download = Call("GET", "/stocks/read/iso/stock.iso/for/" + GDM(), T);
  // The request names only the stock image. The ids in the path select the device's own copy,
  // whose full name is then offered for the download.
  EXPECT_EQ(download.Status, 200);
  EXPECT_EQ(download.Body, "stock image bytes");
  EXPECT_EQ(download.Header.Get("Content-Disposition"), "attachment; filename=" + image);
  EXPECT_EQ(Call("GET", "/stocks/read/iso/stock.iso/for/" + GDM(), TN).Status, 403);
  EXPECT_EQ(Call("GET", "/stocks/read/iso/..%2F..%2Fsecret/for/" + GDM(), T).Status, 404);
}

TEST_F(InstallerImages, WithoutActivationOrDocumentNothingIsLookedUp) {
  // No look-up: the site's time zone and external id stay out.
  auto answer = BuildImage("?type=Cloni&autoActivate=false&preserveElectronData=true&timezone=Mars%2FBase");
  ASSERT_EQ(answer.Status, 201) << answer.Body;
  for (const char* empty : {"ACTIVATION_KEY", "EXTERNAL_ID", "HASH", "CLIENT_NAME", "AUTO_CONFIGURATION",
                            "NETWORK_CONFIG_FILE", "DEBPATH", "TIMEZONE_VALUE", "LANGUAGE_VALUE"}) {
    EXPECT_EQ(Seen(empty), "") << empty;
  }
  EXPECT_EQ(Seen("PRESERVE_CREDENTIALS"), "true");
  EXPECT_EQ(Seen("TARPATH").rfind("../../../tmp/" + GDM() + ".", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(repo_.Path("r/seen/tar-entries")));
  ExpectOnlyImagesLeft();
}

TEST_F(InstallerImages, RefusalsComeBeforeAnyScriptRuns) {
  // An empty message means that only the status is checked. The names without a leading slash
  // would become "../appliancesdebian/stock.iso" and "../appliances-old/stock.iso", folders beside
  // the appliances folder and not inside it.
  struct Case {
    std::string query;
    std::string isoName;
    int status;
    std::string message;
  } cases[] = {
      {"?type=X", "/debian/stock.iso", 412, "Unknown iso name type"},
      {"?type=Cloni&os=windows&injectAppVersion=1.3.1", "/debian/stock.iso", 417,
       "Cannot generate ISO for unsupported OS" + std::string("windows")},
      {"?type=Cloni", "/../../../etc/x.iso", 412, ""},
      {"?type=Cloni&os=linux&arch=..&injectAppVersion=1.3.1", "/debian/stock.iso", 412, ""},
      {"?type=Cloni&os=linux&injectAppVersion=..%252F..", "/debian/stock.iso", 412, ""},
      // Joined to the appliances folder's name as they are.
      {"?type=Cloni", "debian/stock.iso", 412, "Invalid iso name \"debian/stock.iso\""},
      {"?type=Cloni", "-old/stock.iso", 412, "Invalid iso name \"-old/stock.iso\""},
  };
  for (const auto& c : cases) {
    auto answer = BuildImage(c.query, "", c.isoName);
    EXPECT_EQ(answer.Status, c.status) << c.query << c.isoName << answer.Body;
    if (!c.message.empty()) { EXPECT_EQ(Message(answer), c.message); }
  }
  EXPECT_FALSE(std::filesystem::exists(repo_.Path("r/seen")));
  EXPECT_FALSE(std::filesystem::exists(repo_.Path("etc")));
  ExpectOnlyImagesLeft();

  // The literal "NoUID" in place of the last id is refused with 412 even though the token passes
  // the gate.
  auto noUid = Call("POST", "/stocks/create/iso/" + Encoded("/debian/stock.iso") + "/with/ABCDE/for/" + G + "-" + D +
                                "-NoUID?type=Cloni",
                    TI);
  EXPECT_EQ(noUid.Status, 412);
  EXPECT_EQ(Message(noUid), "GDM is not valid");
  EXPECT_EQ(Call("POST", "/stocks/create/iso/" + Encoded("/debian/stock.iso") + "/with/ABCDE/for/" + GDM() + "?type=Cloni",
                 TN)
                .Status,
            403);
  // Not base64.
  EXPECT_EQ(Call("POST", "/stocks/create/iso/%25%25/with/ABCDE/for/" + GDM() + "?type=Cloni", T).Status, 417);
}

TEST_F(InstallerImages, AFailingScriptAnswersItsErrorOutput) {
  auto answer = BuildImage("?type=Debi");
  EXPECT_EQ(answer.Status, 417);
  // The script's error output comes back as a short escaped excerpt.
  EXPECT_EQ(Message(answer), "exit status 2 \"stock image missing\\n\"\n");
  EXPECT_FALSE(com::SharedAccountStorage().GetDevice(com::GidDid{G, D}).first.ShouldBeAnAppliance);
  ExpectOnlyImagesLeft();
}

TEST_F(InstallerImages, AFailedBuildLeavesNothingToDownload) {
  // An image of an earlier build first.
  ASSERT_EQ(BuildImage("?type=Cloni&autoActivate=false").Status, 201);
  const std::string image = Full("/tmp/isos/stock-" + GDM() + ".iso");
  ASSERT_TRUE(std::filesystem::exists(image));
  for (const char* script : {"docker_inject_in_disk_image.bash", "docker_inject_in_debian_installer.bash"}) {
    // Both scripts are replaced, and both types write to the same image path, so each round leaves
    // a partial file that the service has to remove.
    WriteScript(std::string("/static/assets/tools/") + script, kPartialStandIn);
  }
  for (const char* type : {"?type=Cloni", "?type=Debi"}) {
    auto answer = BuildImage(type);
    EXPECT_EQ(answer.Status, 417) << answer.Body;
    EXPECT_EQ(Message(answer), "exit status 125 \"build failed\\n\"\n");
    EXPECT_FALSE(std::filesystem::exists(image)) << type;
    EXPECT_EQ(Call("GET", "/stocks/read/iso/stock.iso/for/" + GDM(), T).Status, 404) << type;
    // What the script writes is its owner's alone while it runs.
    EXPECT_EQ(Seen("umask"), "0077\n");
    EXPECT_EQ(Seen("destination-mode"), "600\n");
  }
  ExpectOnlyImagesLeft();
}

TEST_F(InstallerImages, MissingScriptsAnswerBeforeAnythingIsBuilt) {
  std::filesystem::remove(Full("/static/assets/tools/docker_inject_in_debian_installer.bash"));
  // Present but not executable.
  Write("/static/assets/tools/docker_inject_in_disk_image.bash", kCopyingStandIn);
  // Without this the script would keep the permissions it got in SetUp only if writing preserves
  // them; setting read and write explicitly makes it a file that is there but cannot be run.
  std::filesystem::permissions(Full("/static/assets/tools/docker_inject_in_disk_image.bash"),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const char* type : {"?type=Debi", "?type=Cloni"}) {
    auto answer = BuildImage(type);
    EXPECT_EQ(answer.Status, 503) << type << answer.Body;
    EXPECT_EQ(Message(answer), "image scripts are not installed");
  }
  // No package was made: the folder of sealed media beside the repository stays as it was.
  EXPECT_FALSE(std::filesystem::exists(repo_.Path("caches")));
  EXPECT_FALSE(std::filesystem::exists(repo_.Path("r/seen")));
  ExpectOnlyImagesLeft();
}

TEST_F(InstallerImages, OneBuildAtATimePerDeviceWhateverTheImage) {
  Write("/static/assets/appliances/debian/other.iso", "other image bytes");
  WriteScript("/fleets/configurations/" + shop + "/week/scripts/network_config.sh",
              "#!/bin/sh\necho '{\"ip\":\"10.0.0.5\",\"netmask\":\"255.255.255.0\",\"gateway\":\"10.0.0.1\","
              "\"dns\":[\"10.0.0.1\"]}'\n");
  WriteScript("/static/assets/tools/docker_inject_in_disk_image.bash", kWaitingStandIn);
  http::Response first;
  // The first request blocks until its script ends, so it runs in its own thread. The marker file
  // "started" shows that the script is running; only then is the device sure to be busy.
  std::thread building([&] { first = BuildImage("?type=Cloni&autoActivate=false"); });
  while (!std::filesystem::exists(repo_.Path("r/seen/started"))) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Both another image and the same one are refused, so what is held is the device and not the
  // path of the image.
  for (const char* other : {"/debian/other.iso", "/debian/stock.iso"}) {
    auto second = BuildImage("?type=Cloni&autoActivate=false", "", other);
    EXPECT_EQ(second.Status, 409) << other << second.Body;
    EXPECT_EQ(Message(second), "An image build for this device is already running");
  }
  // The script loops until this file exists, so it must be written before the join, which would
  // otherwise wait without end. The first answer may be read only after the join, as the other
  // thread writes it.
  std::ofstream(repo_.Path("r/seen/release")) << "go";
  building.join();
  EXPECT_EQ(first.Status, 201) << first.Body;
  // Once it ended, the other image builds.
  auto after = BuildImage("?type=Cloni&autoActivate=false", "", "/debian/other.iso");
  // Shows that the device is released when a build ends; otherwise this would be a 409 again.
  EXPECT_EQ(after.Status, 201) << after.Body;
  EXPECT_EQ(zelvoh::testing::ReadRaw(Full("/tmp/isos/other-" + GDM() + ".iso")), "other image bytes");
}

TEST_F(InstallerImages, AFailingNetworkScriptAnswersItsErrorOutputSpaced) {
  // The network script runs before the image script. Its error output and exit code form the
  // answer, with the line end of echo still in front of the comma, and the image script is not
  // started.
  WriteScript("/fleets/configurations/" + shop + "/week/scripts/network_config.sh",
              "#!/bin/sh\necho 'no network here' >&2\nexit 3\n");
  auto answer = BuildImage("?type=Cloni");
  EXPECT_EQ(answer.Status, 417) << answer.Body;
  EXPECT_EQ(Message(answer), "stdErr: no network here\n, err: exit status 3");
  EXPECT_FALSE(std::filesystem::exists(repo_.Path("r/seen")));
  ExpectOnlyImagesLeft();
}

TEST_F(InstallerImages, AnEnvironmentFileThatCannotBeWrittenStopsTheBuild) {
  // A folder where the file should go.
  std::filesystem::create_directories(Full("/tmp/stock-" + GDM() + ".iso.env/x"));
  auto answer = BuildImage("?type=Cloni&autoActivate=false");
  EXPECT_EQ(answer.Status, 417) << answer.Body;
  EXPECT_FALSE(std::filesystem::exists(repo_.Path("r/seen")));
  EXPECT_FALSE(std::filesystem::exists(Full("/tmp/isos/stock-" + GDM() + ".iso")));
  // The folder in the way is not empty, so a plain removal of one file would fail on it; the
  // cleanup has to take its content along.
  ExpectOnlyImagesLeft();
}

TEST_F(InstallerImages, EnvironmentTextEscapesForTheShell) {
  ISOScriptParameters values;
  values.ClientName = "a\"b$c\\d`e\nf";
  const std::string text = values.EnvironmentText();
  // Each of the four special characters gets a backslash in front, while the line break stays as
  // it is, since double quotes in bash may span lines.
  EXPECT_NE(text.find("CLIENT_NAME=\"a\\\"b\\$c\\\\d\\`e\nf\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("PRESERVE_CREDENTIALS=\"false\"\n"), std::string::npos);
  zelvoh::testing::TempDir dir;
  std::ofstream(dir.Path("env")) << text;
  // After "-c" and its text, bash takes "-" as $0 and the file as $1. Reading the value back
  // through a real shell proves that the escaping is undone exactly.
  auto run = zelvoh::testing::RunProgram({"/bin/bash", "-c", "source \"$1\"; printf '%s' \"$CLIENT_NAME\"", "-",
                                          dir.Path("env")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, values.ClientName);
  // The folder is dropped and only the last extension is split off, so the ids go between "b.img"
  // and ".iso". A name without an extension just gets the ids at its end.
  EXPECT_EQ(IsoPathFor("/a/b.img.iso", com::GidDidMid{"g", "d", "m"}), com::RepositoryPath + "/tmp/isos/b.img-g-d-m.iso");
  EXPECT_EQ(IsoPathFor("/noext", com::GidDidMid{"g", "d", "m"}), com::RepositoryPath + "/tmp/isos/noext-g-d-m");
}

}  // namespace
}  // namespace zelvoh::stocks
