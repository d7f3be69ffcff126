/*
 * Puts event texts together as layer, space, instruction code and argument. Most builders format
 * the argument, join it to the code with Load and put the layer in front with newEvent; list and
 * track queues are appended straight into the event string instead, to avoid copying a long
 * payload. Texts that could break an event pass through EventText, EscapeQuotes or WebJSON on the
 * way. The functions keep no state, so they can be called in any order.
 */
#include "channel/event_builders.h"

#include <chrono>

#include <fmt/format.h>

#include "com/core/float_text.h"
#include "com/core/storage.h"
#include "com/core/utils.h"
#include "com/lists/list.h"
#include "com/lists/picking.h"

namespace zelvoh::channel {

using com::OJson;

// These keys reach the player inside the OpenUrl event, by way of WebJSON, so renaming one changes
// the event text and not just a C++ name.
void JsonFields(com::JsonIo& io, Opu& v) {
  io("id", v.Id);
  io("url", v.Url);
  io("width", v.Width);
  io("height", v.Height);
  io("recycle", v.Recycle);
  io("center", v.Center);
  io("resizable", v.Resizable);
  io("modal", v.Modal);
  io("alwaysOnTop", v.AlwaysOnTop);
  io("fullScreen", v.FullScreen);
}

void JsonFields(com::JsonIo& io, Clu& v) { io("id", v.Id); }

namespace {

// Compact JSON safe to embed in a web page: <, > and & (which only occur inside texts)
// written as \u003c, \u003e and \u0026; "{}" when the value cannot be encoded.
template <typename T>
std::string WebJSON(const T& value) {
  std::string dumped;
  try {
    // With the replace handler, invalid UTF-8 is written as the replacement character instead of
    // throwing, so one bad byte does not cost the whole object.
    dumped = OJson(value).dump(-1, ' ', false, OJson::error_handler_t::replace);
  } catch (const std::exception&) {
    return "{}";
  }
  std::string out;
  out.reserve(dumped.size());
  for (char c : dumped) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// Every double quote written as a backslash and the double quote, and the text made
// fit for an event.
std::string EscapeQuotes(std::string_view text) {
  // EventText runs first, so line breaks are already spaces when the quotes are handled: the text
  // say "hi" comes out as say \"hi\".
  std::string out;
  out.reserve(text.size());
  for (char c : EventText(text)) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

// A source that cannot give its payload yields "[]", so the caller still builds a well-formed
// queue event, only with no tracks in it. The quantity is capped before the source sees it: 5000
// is asked as 4096, while -1 passes unchanged.
std::string PayloadOr(const QueuePayloadSource& source, int64_t quantity, bool shuffle,
                      const com::PickingActivity& synthesis) {
  auto [payload, err] = source.EventsPayLoad(QueuedTracksWanted(quantity), shuffle, synthesis);
  return err ? "[]" : payload;
}

// Adds no separator between code and argument. The argument must bring its own leading space where
// the instruction has one, as in " [...]", or start directly with its parenthesis, as in "(30)".
std::string Load(const Inst& code, std::string_view argument) {
  std::string load = code;
  load += argument;
  return load;
}

// The queue event of a list's payload, the payload written in place (it can hold
// thousands of tracks).
Event listQueueEvent(std::string_view layer, const Inst& code, const com::List& list, int64_t n, bool shuffle,
                     const std::string& from, const com::PickingActivity& synthesis, const com::Clock& clock) {
  // Must give the same shape as newEvent with Load, since readers find the code by its position;
  // only the payload is written differently, by the list itself at the end of the same string.
  std::string e(layer);
  e += ' ';
  e += code;
  e += ' ';
  list.AppendEventsPayLoad(e, n, shuffle, from, synthesis, clock);
  return e;
}

}  // namespace

// Instruction() reads the code from the third to the fifth character, so the layer has to be a
// single character and the load has to start with the code: "x" and "ptq [...]" make "x ptq
// [...]".
Event newEvent(std::string_view layer, std::string_view load) {
  std::string e(layer);
  e += ' ';
  e += load;
  return e;
}

Event newAppendToQueueEventFromList(std::string_view layer, const com::List& list, int64_t quantity, bool shuffle,
                                    const com::PickingActivity& synthesis, const com::Clock& clock) {
  // The cap is applied here and not in listQueueEvent, so a new caller of that helper has to apply
  // it itself.
  return listQueueEvent(layer, InstS.AppendToQueue, list, QueuedTracksWanted(quantity), shuffle, "", synthesis, clock);
}

Event newAppendToQueueEventFromDosage(std::string_view layer, const QueuePayloadSource& dosage, int64_t quantity,
                                      bool shuffle, const com::PickingActivity& synthesis) {
  // g++ 12 warns -Wrestrict on the plain form here (a known false positive).
  return newEvent(layer, Load(InstS.AppendToQueue, std::string(" ").append(PayloadOr(dosage, quantity, shuffle, synthesis))));
}

Event newAppendToQueueEventFromSequence(std::string_view layer, const QueuePayloadSource& sequence, int64_t quantity,
                                        bool shuffle, const com::PickingActivity& synthesis) {
  // g++ 12 warns -Wrestrict on the plain form here (a known false positive).
  return newEvent(layer, Load(InstS.AppendToQueue, std::string(" ").append(PayloadOr(sequence, quantity, shuffle, synthesis))));
}

Event newPrependToQueueEventFromList(std::string_view layer, const com::List& list, int64_t quantity, bool shuffle,
                                     const com::PickingActivity& synthesis, const com::Clock& clock) {
  return listQueueEvent(layer, InstS.PrependToQueue, list, QueuedTracksWanted(quantity), shuffle, "", synthesis,
                        clock);
}

Event newPrependToQueueEventFromDosage(std::string_view layer, const QueuePayloadSource& dosage, int64_t quantity,
                                       bool shuffle, const com::PickingActivity& synthesis) {
  // g++ 12 warns -Wrestrict on the plain form here (a known false positive).
  return newEvent(layer, Load(InstS.PrependToQueue, std::string(" ").append(PayloadOr(dosage, quantity, shuffle, synthesis))));
}

Event newPrependToQueueEventFromSequence(std::string_view layer, const QueuePayloadSource& sequence,
                                         int64_t quantity, bool shuffle, const com::PickingActivity& synthesis) {
  // g++ 12 warns -Wrestrict on the plain form here (a known false positive).
  return newEvent(layer, Load(InstS.PrependToQueue, std::string(" ").append(PayloadOr(sequence, quantity, shuffle, synthesis))));
}

Event newPrependToQueueEventFromListTruncated(std::string_view layer, const com::List& list, bool shuffle,
                                              const std::string& firstTrackAccess,
                                              const com::PickingActivity& synthesis, const com::Clock& clock) {
  // Passes -1 for the whole list; QueuedTracksWanted would leave that value as it is, so it is not
  // called.
  return listQueueEvent(layer, InstS.PrependToQueue, list, -1, shuffle, firstTrackAccess, synthesis, clock);
}

// Writes the tracks that the caller has already picked, with no cap and no shuffle. Commas stand
// only between entries, so two tracks give "x ptq [A,B]" and an empty vector gives "x ptq []".
Event newPrependToQueueEventFromTracks(std::string_view layer, const std::vector<com::ListTrack>& tracks) {
  std::string e(layer);
  e += ' ';
  e += InstS.PrependToQueue;
  e += " [";
  for (size_t i = 0; i < tracks.size(); i++) {
    if (i > 0) e += ',';
    tracks[i].AppendEventPayLoad(e);
  }
  e += ']';
  return e;
}

// Events without an argument are exactly 5 characters long with a one-letter layer, the shortest
// text in which Instruction() still finds a code.
Event newResetQueueEvent(std::string_view layer) { return newEvent(layer, InstS.ResetQueue); }
Event newPlayEvent(std::string_view layer) { return newEvent(layer, InstS.Play); }
Event newNextEvent(std::string_view layer) { return newEvent(layer, InstS.Next); }
Event newPauseEvent(std::string_view layer) { return newEvent(layer, InstS.Pause); }

// The number follows the code with no space between: a volume of 30 is written "(30)" right after
// it.
Event newSetVolumeEvent(std::string_view layer, int64_t volume) {
  return newEvent(layer, Load(InstS.SetVolume, fmt::format("({})", volume)));
}

Event newSeekEvent(std::string_view layer, int64_t position) {
  return newEvent(layer, Load(InstS.Seek, fmt::format("({})", position)));
}

Event newRing(std::string_view layer, com::TimePoint at) {
  // floor rounds towards the earlier second, before the epoch too: 1.9 seconds gives 1 and -0.5
  // gives -1, where a plain duration cast would give 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  return newEvent(layer, Load(InstS.Ring, fmt::format("({})", seconds)));
}

Event newConfigure(std::string_view layer) { return newEvent(layer, InstS.Configure); }

// Both texts are escaped separately before they are put between their quotes, so a quote inside
// the channel name cannot end it early: Jazz and On air give sel ["Jazz","On air"].
Event newSelectChannelEvent(std::string_view layer, std::string_view channel, std::string_view message) {
  return newEvent(layer,
                  Load(InstS.SelectChannel, fmt::format(" [\"{}\",\"{}\"]", EscapeQuotes(channel), EscapeQuotes(message))));
}

// The two numbers stand outside the quotes, after a single space, and go through com::FormatFloat
// rather than fmt's own float formatting.
Event newPlayingEvent(std::string_view layer, std::string_view relativePath, std::string_view line1,
                      std::string_view line2, double duration, double position) {
  return newEvent(layer, Load(InstS.Playing, fmt::format(" [\"{}\",\"{}\",\"{}\", {},{}]", EventText(relativePath),
                                                         EscapeQuotes(line1), EscapeQuotes(line2),
                                                         com::FormatFloat(duration), com::FormatFloat(position))));
}

Event newAskForPStateEvent(std::string_view layer) { return newEvent(layer, InstS.AskForPState); }

// The state goes between the brackets exactly as received, so the caller has to pass a complete
// JSON value.
Event newReceivePStateEvent(std::string_view layer, std::string_view playerStateJson) {
  return newEvent(layer, Load(InstS.ReceivePState, fmt::format(" [{}]", playerStateJson)));
}

// A line break in either text becomes a space: the key "vol" with a payload of "a", a line break
// and "b" gives "inf(vol) a b".
Event newInfos(std::string_view layer, std::string_view param, std::string_view payload) {
  // Both come from outside: a remote control's key and text.
  return newEvent(layer, Load(InstS.Infos, fmt::format("({}) {}", EventText(param), EventText(payload))));
}

Event newAskForSynchronization(std::string_view layer, int64_t loopCounter) {
  return newEvent(layer, Load(InstS.AskForSynchronization, fmt::format("({})", loopCounter)));
}

// The window is sent as the single element of an array. If it cannot be encoded, WebJSON gives
// "{}" and the event still holds a valid array, "[{}]".
Event newOpenUrl(std::string_view layer, const Opu& opu) {
  return newEvent(layer, Load(InstS.OpenUrl, " [" + WebJSON(opu) + "]"));
}

// For parameters that are already JSON: they are wrapped in the array as they stand, without the
// web escapes that newOpenUrl applies.
Event newOpenUrlJson(std::string_view layer, std::string_view paramsJson) {
  return newEvent(layer, Load(InstS.OpenUrl, fmt::format(" [{}]", paramsJson)));
}

// Same array form as newOpenUrl: the id "w1" gives [{"id":"w1"}].
Event newCloseUrl(std::string_view layer, const Clu& clu) {
  return newEvent(layer, Load(InstS.CloseUrl, " [" + WebJSON(clu) + "]"));
}

Event newPurge(std::string_view layer, const com::FPathS& relativePaths) {
  // JSON texts, so that no path can end its own text or the event.
  std::string list;
  for (size_t i = 0; i < relativePaths.size(); i++) {
    if (i > 0) list += ", ";
    // JSON escaping takes care of quotes, and AppendEventText then replaces a batch separator left
    // in the path. Its replacement is itself a JSON escape, so the player decodes the original
    // path.
    AppendEventText(list, com::JSON(relativePaths[i]));
  }
  return newEvent(layer, Load(InstS.Purge, " [" + list + "]"));
}

// Here a space stands before the parenthesis, unlike in newSetVolumeEvent: a size of 1024 is
// written " (1024)".
Event newAskForProof(std::string_view layer, int64_t sizeInBytes) {
  return newEvent(layer, Load(InstS.AskForProof, fmt::format(" ({})", sizeInBytes)));
}

Event newDeviceDeactivation(std::string_view layer, bool cancelable) {
  // fmt writes a bool as the word true or false, not as 1 or 0.
  return newEvent(layer, Load(InstS.DeviceDeactivation, fmt::format(" ({})", cancelable)));
}

Event newAutoUpdateEvent(std::string_view layer, bool systemUpdate) {
  return newEvent(layer, Load(InstS.AutoUpdate, fmt::format(" ({})", systemUpdate)));
}

Event newServerProxiesUpdateEvent(std::string_view layer, std::string_view mainHost, std::string_view stocksHosts) {
  return newEvent(layer, Load(InstS.ServerProxiesUpdate, fmt::format(" [\"{}\",\"{}\"]", mainHost, stocksHosts)));
}

Event newRelaunch(std::string_view layer) { return newEvent(layer, InstS.Relaunch); }

Event newSheEvent(std::string_view scriptPayload, std::string_view callerToken) {
  // The fixed one-letter layer keeps "x she" in the first 5 characters, which is all that
  // LoggableEvent shows of this event besides its length.
  return newEvent("x", Load(InstS.ShellCommands, fmt::format(" (\"{}\",\"{}\")", scriptPayload, callerToken)));
}

}  // namespace zelvoh::channel
