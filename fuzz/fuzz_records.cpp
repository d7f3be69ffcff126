// Every stored or exchanged record read from any JSON text: the first line names the
// record type, the rest is the JSON. Reading goes the way stored records are read
// (FromJsonText, which turns a decoding failure into an error). A value that reads is
// written, read back and written again: the second text must equal the first, so what
// the program writes it also reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "channel/event_builders.h"
#include "channel/media_payload.h"
#include "channel/shell_acknowledgement.h"
#include "com/accounts/account.h"
#include "com/accounts/consign.h"
#include "com/accounts/device.h"
#include "com/accounts/ensemble.h"
#include "com/accounts/group.h"
#include "com/accounts/member.h"
#include "com/accounts/preferences.h"
#include "com/accounts/proof.h"
#include "com/accounts/template_variables.h"
#include "com/core/coder.h"
#include "com/core/credentials.h"
#include "com/core/disk_usage.h"
#include "com/core/events.h"
#include "com/core/hash_index.h"
#include "com/core/ids.h"
#include "com/core/sec.h"
#include "com/core/token.h"
#include "com/core/version.h"
#include "com/lists/audio_metadata.h"
#include "com/lists/list.h"
#include "com/lists/list_comparison.h"
#include "com/lists/list_history.h"
#include "com/lists/track.h"
#include "com/lists/transaction.h"
#include "com/lists/universe.h"
#include "com/web/blocking_rules.h"
#include "com/web/central_client.h"
#include "com/web/mail.h"
#include "com/web/service_map.h"
#include "com/web/templates.h"
#include "programs/actions.h"
#include "programs/exe_ctx.h"
#include "programs/parser_line.h"
#include "programs/parsing_report.h"
#include "programs/virtual_files.h"

namespace {

using namespace zelvoh;
using namespace zelvoh::com;

// One instantiation per record type, all with the same signature, so that their addresses fit the
// Reader pointer and can share one table. T must be default-constructible and known to both
// FromJsonText and JsonText. The name serves only the messages printed before an abort.
template <typename T>
void readWriteRead(std::string_view json, const char* name) {
  T value;
  // Text that does not decode as T is an ordinary outcome here, not a finding: most mutated inputs
  // may end at this point.
  if (detail::FromJsonText(json, value)) return;
  auto [first, err] = detail::JsonText(value);
  // A value that reads but cannot be written is passed over too; from here on, any failure is a
  // finding.
  if (err) return;
  // A new object rather than value reused: a field the written text leaves out would otherwise
  // keep its content from the first reading and hide the loss.
  T again;
  if (auto e = detail::FromJsonText(first, again)) {
    std::fprintf(stderr, "%s: its own text does not read back: %s\n%s\n", name, e.Text().c_str(), first.c_str());
    std::abort();
  }
  auto [second, err2] = detail::JsonText(again);
  // Two written texts are compared, never the input, whose spacing alone may differ from the
  // writer's. This needs no equality operator on T, but what the first reading drops from the
  // input goes unnoticed. A write error aborts here, unlike the first time, because the same
  // record has already been written once.
  if (err2 || second != first) {
    std::fprintf(stderr, "%s: changed on a second round trip\n%s\n%s\n", name, first.c_str(), second.c_str());
    std::abort();
  }
}

using Reader = void (*)(std::string_view, const char*);

// Built on the first call and kept until exit, so the returned reference and the keys in it stay
// valid between runs. The transparent std::less<> lets find take a string_view without making a
// std::string for each input.
const std::map<std::string, Reader, std::less<>>& readers() {
  // A new record type needs its line here to be reached. Keys are matched exactly, case included
  // and without namespace ("Opu" for channel::Opu), and must be unique: a map keeps one entry per
  // key and drops the other silently.
  static const std::map<std::string, Reader, std::less<>> all = {
      {"Account", readWriteRead<Account>},
      {"Group", readWriteRead<Group>},
      {"Ensemble", readWriteRead<Ensemble>},
      {"Member", readWriteRead<Member>},
      {"Preferences", readWriteRead<Preferences>},
      {"AccTplVariable", readWriteRead<AccTplVariable>},
      {"Consign", readWriteRead<Consign>},
      {"Billable", readWriteRead<Billable>},
      {"ScheduledGid", readWriteRead<ScheduledGid>},
      {"DeviceUpdate", readWriteRead<DeviceUpdate>},
      {"Device", readWriteRead<Device>},
      {"ProofSystem", readWriteRead<ProofSystem>},
      {"FilesInfos", readWriteRead<FilesInfos>},
      {"DiskState", readWriteRead<DiskState>},
      {"HTTPSTrace", readWriteRead<HTTPSTrace>},
      {"Proof", readWriteRead<Proof>},
      {"Audio", readWriteRead<Audio>},
      {"TrackRange", readWriteRead<TrackRange>},
      {"Track", readWriteRead<Track>},
      {"ListTrack", readWriteRead<ListTrack>},
      {"Tracks", readWriteRead<Tracks>},
      {"StatTrack", readWriteRead<StatTrack>},
      {"TrackAndMetadata", readWriteRead<TrackAndMetadata>},
      {"List", readWriteRead<List>},
      {"Transaction", readWriteRead<Transaction>},
      {"Universe", readWriteRead<Universe>},
      {"Sec", readWriteRead<Sec>},
      {"TokenPayload", readWriteRead<TokenPayload>},
      {"Credentials", readWriteRead<Credentials>},
      {"Activation", readWriteRead<Activation>},
      {"EphemeralPayload", readWriteRead<EphemeralPayload>},
      {"JsonEventsProgress", readWriteRead<JsonEventsProgress>},
      {"GBDiskState", readWriteRead<GBDiskState>},
      {"GidDid", readWriteRead<GidDid>},
      {"GidMid", readWriteRead<GidMid>},
      {"GidDidMid", readWriteRead<GidDidMid>},
      {"Version", readWriteRead<Version>},
      {"HashMapDiff", readWriteRead<HashMapDiff>},
      {"ServicesMap", readWriteRead<ServicesMap>},
      {"BlockTarget", readWriteRead<BlockTarget>},
      {"TokenResponse", readWriteRead<TokenResponse>},
      {"ListsDiff", readWriteRead<ListsDiff>},
      {"ArchivedList", readWriteRead<ArchivedList>},
      {"JsCookie", readWriteRead<JsCookie>},
      {"FormMessage", readWriteRead<FormMessage>},
      {"CommandBody", readWriteRead<channel::CommandBody>},
      {"ShellAcknowledgementBody", readWriteRead<channel::ShellAcknowledgementBody>},
      {"Opu", readWriteRead<channel::Opu>},
      {"Clu", readWriteRead<channel::Clu>},
      {"MediaPayload", readWriteRead<channel::MediaPayload>},
      {"parserLine", readWriteRead<programs::parserLine>},
      {"Actor", readWriteRead<programs::Actor>},
      {"Action", readWriteRead<programs::Action>},
      {"ExeCtx", readWriteRead<programs::ExeCtx>},
      {"issue", readWriteRead<programs::issue>},
      {"ParsingReport", readWriteRead<programs::ParsingReport>},
      {"VirtualFiles", readWriteRead<programs::VirtualFiles>},
  };
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t eol = input.find('\n');
  // An empty input ends here as well, since nothing is found in an empty view.
  if (eol == std::string_view::npos) return 0;
  auto it = readers().find(input.substr(0, eol));
  if (it == readers().end()) return 0;
  // For "Track\n", eol is 5 and substr(6) starts exactly at the end, which is allowed and gives an
  // empty JSON text. The name is passed from the map's key because that string ends with a NUL, as
  // "%s" needs, while the view into the input does not.
  it->second(input.substr(eol + 1), it->first.c_str());
  return 0;
}
