#include "stocks/normalization.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "com/core/exec.h"
#include "com/core/file_in_repo.h"
#include "com/core/file_system.h"
#include "com/core/keyed_mutexes.h"
#include "com/core/log.h"
#include "com/core/hash_storage.h"
#include "com/core/json_parse.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/core/strings.h"

namespace zelvoh::stocks {

using com::FS;

namespace {

// Long enough for an hour of audio on a busy machine; a program that hangs (a stalled
// mount, a damaged file) must not hold its list's task for ever.
std::atomic<int64_t> mediaProgramTimeoutMs{30 * 60 * 1000};

// The programs read local files only: no network protocol, whatever a media file or
// its name asks for, and only the containers of the accepted extensions, so that a
// file's content (a playlist, a concatenation list) cannot name another file to read.
const std::vector<std::string> kMediaLocalInput = {"-protocol_whitelist", "file", "-format_whitelist",
                                                   "mp3,mov,mp4,m4a,flac,wav,aiff,matroska,webm"};

constexpr int64_t kDefaultMediaMaxMinutes = 90;
constexpr int64_t kDefaultMediaProgramMemoryMiB = 16384;
// Fragment of the refusal of an overlong track (marked too large: a second pass would meet
// it again).
constexpr std::string_view kMediaTooLong = " is longer than the processing limit of ";

// The gapless filter holds the whole decoded track in memory: its length is bounded,
// and so is the address space of every run, whatever a container claims.
com::ExecOptions mediaProgramOptions() {
  const int64_t mib = com::DeploymentSettingPositive(com::settings::MediaProgramMemoryMiB, kDefaultMediaProgramMemoryMiB);
  com::ExecOptions options;
  options.Timeout = MediaProgramTimeout();
  options.Limits.AddressSpaceBytes = static_cast<uint64_t>(mib) << 20;
  return options;
}

std::string mediaCatalogsRoot() { return com::RepositoryPath + "/stocks/catalogs"; }

// Sources and destinations stay in the catalogue tree, links followed; a source may
// also be the opened copy of a sealed one, among the program's own temporary writes.
Error checkMediaInCatalogs(const std::string& path) {
  const std::string root = mediaCatalogsRoot();
  const std::string copies = com::TemporaryWritesFolder();
  if (com::IsInside(path, copies) && com::StoredPathResolvesInside(path, copies)) return {};
  if (!com::IsInside(path, root) || !com::StoredPathResolvesInside(path, root)) {
    return Error(path + " is not located in the catalogues");
  }
  return {};
}

Error checkMediaSourceAndDestination(const std::string& source, const std::string& destination) {
  if (auto err = checkMediaInCatalogs(source)) return err;
  return checkMediaInCatalogs(destination);
}

std::vector<std::string> joinArgs(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Error runMediaProgram(const std::string& program, const std::vector<std::string>& args) {
  auto [output, err] = com::ExecCommand(program, args, mediaProgramOptions());
  return err;
}

// The programs open the files under the names they are stored under (scrambled in the
// helper); what they print names them so, and is read back with the plain names the
// rest of the program knows.
class StoredMediaNames {
 public:
  // The stored name of a plain path, to hand to a program.
  std::string operator()(const std::string& plain) {
    std::string stored = FS().AdaptPath(plain);
    if (stored != plain) names_.emplace_back(stored, plain);
    return stored;
  }
  std::string Plain(std::string text) const {
    // The longer first: a stored name may begin with another one.
    std::vector<std::pair<std::string, std::string>> names = names_;
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [stored, plain] : names) text = com::ReplaceAll(text, stored, plain);
    return text;
  }
  Error Plain(const Error& err) const { return err ? err.Rewritten(Plain(err.Text())) : err; }

 private:
  std::vector<std::pair<std::string, std::string>> names_;  // stored, plain
};

double probedSeconds(const nlohmann::json& object) {
  auto it = object.find("duration");
  if (it == object.end() || !it->is_string()) return -1;
  const std::string& text = it->get_ref<const std::string&>();
  double value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : -1;
}

// The fields of "ffprobe"'s JSON that the processing reads. A JSON that does not decode
// gives no stream. The probe's output is outside input too: the shared reader bounds its nesting.
media probedMedia(const std::string& json) {
  media probed;
  auto [doc, jerr] = com::ParsePlainJson(json);
  if (jerr || !doc.is_object()) return probed;
  if (auto format = doc.find("format"); format != doc.end() && format->is_object()) {
    probed.Duration = probedSeconds(*format);
  }
  auto streams = doc.find("streams");
  if (streams == doc.end() || !streams->is_array()) return probed;
  for (const auto& s : *streams) {
    if (!s.is_object()) continue;
    mediaStream stream;
    auto text = [&](const char* key) {
      auto it = s.find(key);
      return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    stream.CodecType = text("codec_type");
    stream.CodecName = text("codec_name");
    stream.BitRate = text("bit_rate");
    stream.SampleRate = text("sample_rate");
    stream.Duration = probedSeconds(s);
    if (auto it = s.find("channels"); it != s.end() && it->is_number_integer()) stream.Channels = it->get<int64_t>();
    probed.Streams.push_back(std::move(stream));
  }
  return probed;
}

// An encoder can succeed and write nothing playable (the silence stages remove a
// silent track whole): an output without a second of audio is a failure.
Error checkAudioOutput(const std::string& output) {
  auto [json, err] = probe(output);
  if (err) return Error("the output holds no audio");
  const media probed = probedMedia(json);
  for (const auto& stream : probed.Streams) {
    if (stream.CodecType != "audio") continue;
    const double seconds = stream.Duration >= 0 ? stream.Duration : probed.Duration;
    if (seconds >= 1.0) return {};
    return Error(fmt::format("the output holds {:.2f} s of audio, under one second", std::max(seconds, 0.0)));
  }
  return Error("the output holds no audio");
}

// Runs `write` with the stored names of the source and of a temporary path beside the
// destination (hidden, its stored name ending with the destination's extension, from
// which ffmpeg chooses the output format), and renames it over the destination when it
// succeeded; the temporary file is removed otherwise. The destination, once complete,
// is recorded in the hash index.
Error writeMediaThroughTemporary(const std::string& source, const std::string& destination,
                                 const std::function<Error(const std::string& input, const std::string& output)>& write) {
  const std::string folder = com::ParentOf(destination);
  if (auto err = FS().MkdirAll(folder, 0777)) return err;
  const std::string base(com::BaseName(destination));
  const std::string temp = folder + "/" + com::TemporaryName(base) + FS().DeAdaptFileName(ExtensionOf(base));
  StoredMediaNames stored;
  Error err = stored.Plain(write(stored(source), stored(temp)));
  if (!err) err = checkAudioOutput(temp);
  uint64_t hash = 0;
  if (!err) std::tie(hash, err) = com::ToStoredForm(temp, destination);
  if (!err) {
    // A folder in the destination's place goes with its content.
    if (FS().Exists(destination, true)) err = FS().RemoveAll(destination);
    if (!err) err = FS().Rename(temp, destination);
  }
  if (err) {
    FS().Remove(temp);
    return err;
  }
  if (auto index = com::SharedHashMapStorage()) index->AddFileHash(destination, hash);
  return {};
}

// One lock per destination base (the "n" variant without extension), held while a
// file is processed: a track in two lists is processed by one run after the other.
com::KeyedMutexes& mediaDestinationLocks() {
  static com::KeyedMutexes locks;
  return locks;
}

// A kept candidate and the normalized file it replaces (with Forced).
struct MediaCandidate {
  std::string Path;
  com::FileInRepo File;
  std::string Previous;
};

// The filter of both list runs. With forced, an existing normalized file stays until its
// replacement is complete (it is noted, and removed afterwards when its name differs).
std::vector<MediaCandidate> filterMediaCandidates(const com::FPathS& paths, bool audioOnly, bool forced,
                                        channel::Logger& logger) {
  std::vector<MediaCandidate> kept;
  std::string previous;
  paths.Filter(
      [&](const std::string& path) -> std::pair<bool, std::string> {
        previous.clear();
        auto [f, err] = com::FileInRepoFromLocalPath(path);
        if (err) return {false, err.Text()};
        const std::string ext = ExtensionOf(path);
        if (audioOnly && !com::AudioExtensions.Contains(ext)) return {false, "not an audio file."};
        if (!audioOnly && !com::ValidMediaExtensions.Contains(ext)) return {false, "not a valid media"};
        auto [existing, missing] =
            com::CandidateFileExistence(f.Transform("n", "").AbsolutePath(), com::ValidMediaExtensions);
        if (!missing) {
          if (!forced) return {false, "normalized file already exists"};
          previous = existing;
        }
        kept.push_back(MediaCandidate{path, f, previous});
        return {true, ""};
      },
      [&](const std::string& path, const std::string& reason) { logger.Print("Rejected: " + path + " " + reason); });
  return kept;
}

// After a successful replacement, the previous normalized file of another extension goes.
void removePreviousNormalized(const MediaCandidate& candidate, const std::string& destination, std::string_view logPrefix,
                    channel::Logger& logger) {
  if (candidate.Previous.empty() || candidate.Previous == destination) return;
  if (auto err = FS().Remove(candidate.Previous)) logger.Print(std::string(logPrefix) + err.Text());
}

}  // namespace

std::chrono::milliseconds MediaProgramTimeout() { return std::chrono::milliseconds(mediaProgramTimeoutMs.load()); }

void SetMediaProgramTimeout(std::chrono::milliseconds timeout) { mediaProgramTimeoutMs.store(timeout.count()); }

NormalizationFilter DefaultNormalization() { return NormalizationFilter{}; }

std::string volumeFilterText(double adjustment) { return fmt::format("volume=volume={:.1f}dB", adjustment); }

std::string normalizationFilterText(const NormalizationFilter& filter, double adjustment) {
  std::string silence;
  if (filter.GaplessMode) {
    const std::string stage = fmt::format("silenceremove=start_periods={:f}:start_duration={:f}:start_threshold={}dB",
                                          filter.SilenceStartPeriods, filter.SilenceStartDuration,
                                          filter.SilenceStartThreshold);
    silence = stage + ",aformat=dblp,areverse," + stage + ",aformat=dblp,areverse,";
  }
  return silence + volumeFilterText(adjustment);
}

Result<std::string> getFfmpegReadings(const std::string& filepath) {
  if (auto err = checkMediaInCatalogs(filepath)) return {std::string(), err};
  auto [ffmpeg, lerr] = com::LookPath("ffmpeg");
  if (lerr) return {std::string(), lerr};
  StoredMediaNames stored;
  auto [readings, err] = com::ExecCommand(
      ffmpeg,
      joinArgs({kMediaLocalInput, {"-i", stored(filepath), "-filter_complex", "ebur128=peak=true", "-f", "null", "-"}}),
      mediaProgramOptions());
  return {stored.Plain(std::move(readings)), stored.Plain(err)};
}

Result<std::string> probe(const std::string& filepath) {
  if (auto err = checkMediaInCatalogs(filepath)) return {std::string(), err};
  auto [ffprobe, lerr] = com::LookPath("ffprobe");
  if (lerr) return {std::string(), lerr};
  StoredMediaNames stored;
  com::ExecOutput out = com::ExecCommandWithStdIn(
      nullptr, ffprobe,
      joinArgs({kMediaLocalInput, {"-show_format", "-show_streams", "-print_format", "json=c=1", stored(filepath)}}),
      mediaProgramOptions());
  if (out.Err) {
    return {std::string(), Error(ffprobe + " " + out.Err.Text() + ": " + stored.Plain(com::TrimSpace(out.Stderr)))};
  }
  return {std::move(out.Stdout), {}};
}

loudnessCheck loudnessFromReadings(const std::string& readings, uint32_t threshold, uint32_t amplitude, double gain) {
  static const RE2 integrated(R"((?i)i:\s*(-\d+.\d|\d+.\d)\sLUFS)");
  loudnessCheck out;
  std::string lower = readings;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  re2::StringPiece rest(lower);
  std::string match;
  bool found = false;
  while (RE2::FindAndConsume(&rest, integrated, &match)) found = true;
  if (!found) {
    out.Err = Error("checkFileLoudness regex parse error");
    return out;
  }
  out.Loudness = match;
  double loudness = 0;
  auto [end, ec] = std::from_chars(match.data(), match.data() + match.size(), loudness);
  if (ec != std::errc() || end != match.data() + match.size()) {
    out.Err = Error("checkFileLoudness strconv.ParseFloat: parsing \"" + match + "\": invalid syntax");
    return out;
  }
  const double target = -static_cast<double>(threshold);
  const double tolerance = static_cast<double>(amplitude);
  if (target - tolerance <= loudness && loudness <= target + tolerance) {
    out.WithinTolerance = true;
    out.Adjustment = gain;
  } else {
    out.Adjustment = gain + target - loudness;
  }
  // A boost stops where the true peak would pass the ceiling: the decoded result would
  // clip. The limit is rounded down to the tenth of a decibel the filter is written with.
  static const RE2 truePeak(R"(peak:\s*(-?\d+(?:\.\d+)?)\s*dbfs)");
  re2::StringPiece peaks(lower);
  std::string peakText;
  bool peakFound = false;
  while (RE2::FindAndConsume(&peaks, truePeak, &peakText)) peakFound = true;
  double peak = 0;
  if (peakFound && out.Adjustment > 0 &&
      std::from_chars(peakText.data(), peakText.data() + peakText.size(), peak).ec == std::errc()) {
    out.TruePeak = peakText;
    const double limit = std::max(0.0, std::floor((TruePeakCeiling - peak) * 10 + 1e-9) / 10);
    if (out.Adjustment > limit + 1e-9) {
      out.Adjustment = limit;
      out.Capped = true;
    }
  }
  return out;
}

loudnessCheck checkFileLoudness(const std::string& filepath, uint32_t threshold, uint32_t amplitude, double gain) {
  auto [readings, err] = getFfmpegReadings(filepath);
  if (err) {
    loudnessCheck out;
    out.Err = ErrorWithError("checkFileLoudness getFfmpegReadings: ", err);
    return out;
  }
  return loudnessFromReadings(readings, threshold, amplitude, gain);
}

std::tuple<mediaFileLoudness, media, Error> mediaFileLoudnessFrom(const std::string& source, uint32_t threshold,
                                                                  uint32_t amplitude, double gain) {
  mediaFileLoudness reading;
  reading.FileName = source;
  media probed;
  if (auto [info, err] = FS().Stat(source); err) return {reading, probed, err};
  auto [json, perr] = probe(source);
  if (perr) return {reading, probed, perr};
  // A probe whose JSON does not decode still leaves the measurement to decide.
  probed = probedMedia(json);
  const int64_t maxMinutes = com::DeploymentSettingPositive(com::settings::MediaMaxMinutes, kDefaultMediaMaxMinutes);
  if (probed.Duration > static_cast<double>(maxMinutes) * 60) {
    Error tooLong(fmt::format("{} lasts {:.1f} minutes and{}{} minutes", com::RelativePathIn(source, com::RepositoryPath),
                              probed.Duration / 60, kMediaTooLong, maxMinutes),
                  ErrorCause::TooLarge);
    com::Log("[media] not processed:", tooLong.Text());
    return {reading, probed, tooLong};
  }
  loudnessCheck check = checkFileLoudness(source, threshold, amplitude, gain);
  reading.WithinTolerance = check.WithinTolerance;
  reading.Loudness = check.Loudness;
  reading.Adjustment = check.Adjustment;
  if (check.Capped) {
    com::Log(fmt::format("[media] boost of {} capped at {:.1f} dB, its true peak being {} dBFS",
                         com::RelativePathIn(source, com::RepositoryPath), check.Adjustment, check.TruePeak));
  }
  return {reading, probed, check.Err};
}

Error NormalizeLoudnessAndTranscodeToMp3(const std::string& stored, const std::string& destination,
                                         const NormalizationFilter& filter) {
  if (auto err = checkMediaSourceAndDestination(stored, destination)) return err;
  auto [copy, copyErr] = com::PlainCopy::Of(stored);
  if (copyErr) return ErrorWithError("NormalizeLoudnessAndTranscodeToMp3 opening error: ", copyErr);
  const std::string& source = copy.Path();
  auto [reading, probed, lerr] =
      mediaFileLoudnessFrom(source, filter.LoudnessThreshold, filter.LoudnessAmplitude, filter.LoudnessGain);
  if (lerr) return ErrorWithError("NormalizeLoudnessAndTranscodeToMp3 mediaFileLoudnessFrom error: ", lerr);
  auto [ffmpeg, ferr] = com::LookPath("ffmpeg");
  if (ferr) return ErrorWithError("NormalizeLoudnessAndTranscodeToMp3 exec.LookPath ffmpeg ", ferr);
  const std::vector<std::string> bitRate = com::SplitString(filter.Mp3BitRate, " ");
  if (bitRate.size() != 2) return Error("invalid bitrate string " + filter.Mp3BitRate);
  const std::string filterText = normalizationFilterText(filter, reading.Adjustment);
  return writeMediaThroughTemporary(source, destination, [&](const std::string& input, const std::string& output) {
    return runMediaProgram(ffmpeg, joinArgs({{"-threads", "auto"},
                                   kMediaLocalInput,
                                   {"-i", input, "-acodec", "mp3", bitRate[0], bitRate[1], "-filter_complex",
                                    filterText, "-y", output}}));
  });
}

Error NormalizeWithoutChangingEncoding(const std::string& stored, const std::string& destination,
                                       const NormalizationFilter& filter) {
  if (auto err = checkMediaSourceAndDestination(stored, destination)) return err;
  auto [copy, copyErr] = com::PlainCopy::Of(stored);
  if (copyErr) return ErrorWithError("NormalizeWithoutChangingEncoding opening error: ", copyErr);
  const std::string& source = copy.Path();
  auto [reading, probed, lerr] =
      mediaFileLoudnessFrom(source, filter.LoudnessThreshold, filter.LoudnessAmplitude, filter.LoudnessGain);
  if (lerr) return lerr;
  mediaStream audio;
  for (const auto& stream : probed.Streams) {
    if (stream.CodecType == "audio") audio = stream;
  }
  auto [ffmpeg, ferr] = com::LookPath("ffmpeg");
  if (ferr) return ErrorWithError("NormalizeWithoutChangingEncoding exec.LookPath ffmpeg ", ferr);
  const std::string volume = volumeFilterText(reading.Adjustment);
  return writeMediaThroughTemporary(source, destination, [&](const std::string& input, const std::string& output) {
    return runMediaProgram(ffmpeg, joinArgs({{"-threads", "auto"},
                                   kMediaLocalInput,
                                   {"-i", input, "-vcodec", "copy", "-acodec", audio.CodecName, "-b:a", audio.BitRate,
                                    "-ac", std::to_string(audio.Channels), "-ar", audio.SampleRate, "-strict",
                                    "experimental", "-q:v", "1", "-q:a", "1", "-filter_complex", volume, "-y",
                                    output}}));
  });
}

namespace {

Error transcodeMediaWith(std::string_view operation, const std::string& source, const std::string& destination,
                    const std::vector<std::string>& outputOptions) {
  auto [ffmpeg, ferr] = com::LookPath("ffmpeg");
  if (ferr) return ErrorWithError(std::string(operation) + " exec.LookPath ffmpeg ", ferr);
  if (auto err = checkMediaSourceAndDestination(source, destination)) return err;
  auto [copy, copyErr] = com::PlainCopy::Of(source);
  if (copyErr) return ErrorWithError(std::string(operation) + " opening error: ", copyErr);
  return writeMediaThroughTemporary(copy.Path(), destination, [&](const std::string& input, const std::string& output) {
    // Output options go before the output's name: ffmpeg ignores those written after it.
    return runMediaProgram(ffmpeg, joinArgs({kMediaLocalInput, {"-i", input}, outputOptions, {output}}));
  });
}

}  // namespace

Error Transcode(const std::string& source, const std::string& destination) {
  return transcodeMediaWith("Transcode", source, destination, {});
}

Error TranscodeToDefaultMP3(const std::string& source, const std::string& destination) {
  // Variable bit rate of the quality "2", as the raw uploads ask.
  return transcodeMediaWith("TranscodeToDefaultMP3", source, destination, {"-acodec", "mp3", "-q:a", "2"});
}

namespace {

// Works through the kept candidates one after another, each under its destination's lock,
// then reports the total and the failures. A source gone since the filter is a failure;
// `process` answers false for a file that failed.
void processMediaCandidates(const std::vector<MediaCandidate>& kept, std::string_view operation, channel::Logger& logger,
                       const NormalizationCompletion& onCompletion,
                       const std::function<bool(const MediaCandidate&, const std::string& step)>& process) {
  const int total = static_cast<int>(kept.size());
  int nbOfFailure = 0;
  int k = 0;
  for (const MediaCandidate& candidate : kept) {
    ++k;
    auto lock = mediaDestinationLocks().For(candidate.File.Transform("n", "").AbsolutePath());
    std::lock_guard guard(*lock);
    if (!com::FileExists(candidate.Path)) {
      logger.Print(std::string(operation) + " -> Unexisting original: " + candidate.Path +
                   " relativePath: " + candidate.File.RelativePath());
      ++nbOfFailure;
      continue;
    }
    if (!process(candidate, fmt::format("{}/{}", k, total))) ++nbOfFailure;
  }
  if (onCompletion) onCompletion(total, nbOfFailure);
}

}  // namespace

Error DoublePassNormalizeLoudness(const com::FPathS& candidatePaths, channel::Logger& logger,
                                  const NormalizationCompletion& onCompletion, const NormalizationFilter& filter) {
  const std::vector<MediaCandidate> kept = filterMediaCandidates(candidatePaths, filter.AudioOnly, filter.Forced, logger);
  constexpr std::string_view removal = "List.NormalizeLoudness: error on removal ";
  processMediaCandidates(kept, "DoublePassNormalizeLoudness", logger, onCompletion,
                    [&](const MediaCandidate& candidate, const std::string& step) {
    const std::string& path = candidate.Path;
    const std::string relative = candidate.File.RelativePath();
    const std::string ext = ExtensionOf(path);
    if (!filter.AudioToMp3Mode || !com::AudioExtensions.Contains(ext)) {
      const std::string destinationPath = candidate.File.Transform("n", ext).AbsolutePath();
      if (Error err = NormalizeWithoutChangingEncoding(path, destinationPath, filter)) {
        logger.Print(step + " NormalizeWithoutChangingEncoding -> Normalization and transcoding of " + relative +
                     " did fail with error: " + err.Text());
        return false;
      }
      logger.Print(step + " NormalizeWithoutChangingEncoding -> Successful Normalization and transcoding of " +
                   relative);
      removePreviousNormalized(candidate, destinationPath, removal, logger);
      return true;
    }
    const com::FileInRepo destination = candidate.File.Transform("n", ".mp3");
    const std::string destinationPath = destination.AbsolutePath();
    Error first = NormalizeLoudnessAndTranscodeToMp3(path, destinationPath, filter);
    if (!first) {
      logger.Print(step + " DoublePassNormalizeLoudness -> Successful Normalization and mp3 transcoding of " + relative);
      removePreviousNormalized(candidate, destinationPath, removal, logger);
      return true;
    }
    logger.Print(step + " DoublePassNormalizeLoudness -> First pass error while normalizing " + relative + " to " +
                 destination.RelativePath() + " error: " + first.Text());
    // The second pass starts from a lossless copy, which decoders read where the source
    // itself defeated the measurement or the encoding.
    if (first.Is(ErrorCause::TooLarge)) return false;
    const com::FileInRepo intermediate = candidate.File.Transform("t", ".flac");
    // Nothing serves the lossless copy: it goes when the second pass ends, whatever
    // its outcome, instead of holding minutes of uncompressed-size audio for ever.
    struct IntermediateRemoval {
      const com::FileInRepo& file;
      channel::Logger& logger;
      ~IntermediateRemoval() {
        if (!com::FileExists(file.AbsolutePath())) return;
        if (Error err = FS().Remove(file.AbsolutePath())) {
          logger.Print("DoublePassNormalizeLoudness -> error on removal " + err.Text());
        } else if (auto index = com::SharedHashMapStorage()) {
          index->RemoveFileHashAt(file.RelativePath());
        }
      }
    } removeIntermediate{intermediate, logger};
    if (Error transcoding = Transcode(path, intermediate.AbsolutePath())) {
      logger.Print(step + " DoublePassNormalizeLoudness -> Transcoding error on " + relative + " transcoding error: " +
                   transcoding.Text() + " normalization error: " + first.Text());
      return false;
    }
    if (Error second = NormalizeLoudnessAndTranscodeToMp3(intermediate.AbsolutePath(), destinationPath, filter)) {
      logger.Print(step + " DoublePassNormalizeLoudness -> Second pass error while normalizing " +
                   intermediate.RelativePath() + " to " + destination.RelativePath() + " error: " + first.Text() +
                   " normalization error: " + second.Text());
      return false;
    }
    logger.Print(step + " DoublePassNormalizeLoudness -> Successful Double pass Normalization and mp3 transcoding of " +
                 relative);
    removePreviousNormalized(candidate, destinationPath, removal, logger);
    return true;
  });
  return {};
}

Error TranscodeAudioFilesToDefaultMp3(const com::FPathS& candidatePaths, bool forced, channel::Logger& logger,
                                      const NormalizationCompletion& onCompletion) {
  const std::vector<MediaCandidate> kept = filterMediaCandidates(candidatePaths, true, forced, logger);
  processMediaCandidates(kept, "TranscodeAudioToMp3", logger, onCompletion,
                    [&](const MediaCandidate& candidate, const std::string& step) {
    const std::string relative = candidate.File.RelativePath();
    const std::string destinationPath = candidate.File.Transform("n", ".mp3").AbsolutePath();
    if (Error err = TranscodeToDefaultMP3(candidate.Path, destinationPath)) {
      logger.Print(step + " TranscodeAudioToMp3 -> transcoding of " + relative + " did fail with error: " + err.Text());
      return false;
    }
    logger.Print(step + " TranscodeAudioToMp3 -> Successful transcoding of " + relative);
    removePreviousNormalized(candidate, destinationPath, "TranscodeAudioToMp3: error on removal ", logger);
    return true;
  });
  return {};
}

}  // namespace zelvoh::stocks
