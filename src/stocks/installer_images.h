#pragma once
// Installer and disk images of an appliance: the file service gathers what the appliance
// starts with (its package, activation, configuration document, network settings,
// association code, time zone and language, an application package to preinstall),
// writes them into an environment file and runs one of the two image scripts of the
// repository's "static/assets/tools" folder, which make the image from a stock one.
// The scripts are not shipped with the program: they need a container runtime and the
// stock images. Each script takes the environment file's path, relative to its own
// folder (it changes to that folder first), and writes the image at "DESTINATION".
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "com/core/error.h"
#include "com/core/ids.h"
#include "com/core/sec.h"
#include "fleets/configuration.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace zelvoh::stocks {

// The body of an image build: a configuration document of a few kilobytes.
inline constexpr uint64_t kImageBodyLimit = 1 << 20;

// The request's values, handed from the route body to the build.
struct ISOInjectionParameters {
  std::string IsoName;  // below the appliances folder, with its leading "/"
  std::string IsoOS;
  std::string Arch;
  std::string ScriptName;
  std::string VersionToInject;
  bool PreserveElectronData = false;
  std::string ActivationKey;
  std::string ExternalId;
  std::string AssociationHashPrefix;
  std::string Hash;
  std::optional<fleets::Configuration> Configuration;
  std::string Brand;
  std::string Timezone;
  std::string Language;
  bool EmailOnInstall = false;
};

// The values of the environment file; paths are relative to the tools folder.
struct ISOScriptParameters {
  std::string IsoPath;
  std::string ActivationKey;
  std::string DestinationIsoName;
  std::string TarDockerPath;
  std::string AppPath;
  std::string AssociationHashPrefix;
  std::string AutoConfiguration;
  std::string ClientName;
  std::string ExternalId;
  bool PreserveElectronData = false;
  std::string Hash;
  std::string Timezone;
  std::string Language;
  bool EmailOnInstall = false;
  std::string NetworkConfigFile;

  // KEY="value" lines, each value escaped so that a shell reading it takes it literally.
  std::string EnvironmentText() const;
};

// "<repository>/tmp/isos/<base>-<gid>-<did>-<mid><ext>" of the image's file name.
std::string IsoPathFor(const std::string& isoName, const com::GidDidMid& gdm);

// The device package of an image build (credentials and fresh keys, no activation).
Error createTempTarPackage(const com::GidDidMid& gdm, const std::string& destination, bool addCredentials,
                           bool addCoder);

// POST "/stocks/create/iso/:IsoName/with/:HashPrefix/for/:Gid-Did-Mid": builds the image
// and answers once the script has ended.
void createIsoForGidDidMid(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);
// GET "/stocks/read/iso/:IsoName/for/:Gid-Did-Mid".
void getIso(http::ResponseWriter& w, http::Request& r, const http::Params& p, const com::Sec& sec);

}  // namespace zelvoh::stocks
