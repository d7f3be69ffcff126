#pragma once
// Loudness normalisation and transcoding of catalogue media with the "ffmpeg" and
// "ffprobe" programs: the uploaded source ("o" variant) becomes the normalized file
// ("n" variant) that players receive, measured after EBU R128, brought to the target
// level and trimmed of its leading and trailing silence.
//
// Both programs are looked up on PATH at each use, run with argument vectors, read
// local files only and are killed after MediaProgramTimeout(). Every output is written
// under a temporary name beside its destination and renamed when complete, so a failed
// or killed run leaves nothing at the destination, and runs for one destination (a
// track in two lists) take turns.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "channel/dispatchers.h"
#include "com/core/error.h"
#include "com/core/storage.h"

namespace zelvoh::stocks {

// The settings of one processing run.
struct NormalizationFilter {
  bool AudioOnly = true;               // only audio files; otherwise every valid media file
  bool Forced = false;                 // an existing normalized file is replaced
  uint32_t LoudnessThreshold = 11;     // target integrated loudness: minus this (LUFS)
  uint32_t LoudnessAmplitude = 1;      // tolerance around the target (LU)
  double LoudnessGain = 0.0;           // dB added to every correction
  bool AudioToMp3Mode = true;          // audio is re-encoded to MP3
  std::string Mp3BitRate = "-q:a 2";   // encoder option and value, one blank between
  bool GaplessMode = true;             // leading and trailing silence trimmed
  double SilenceStartPeriods = 1.0;
  double SilenceStartDuration = 1.0;   // seconds
  int SilenceStartThreshold = -50;     // dB
};

NormalizationFilter DefaultNormalization();

// The loudness reading of one file.
struct mediaFileLoudness {
  std::string FileName;
  bool WithinTolerance = false;
  std::string Loudness;     // the integrated loudness as the measurement printed it
  double Adjustment = 0.0;  // the correction to apply, in dB
};

// The fields of "ffprobe"'s JSON that the processing reads.
struct mediaStream {
  std::string CodecType;
  std::string CodecName;
  std::string BitRate;
  std::string SampleRate;
  int64_t Channels = 0;
  double Duration = -1;  // seconds; -1 when not given
};
struct media {
  std::vector<mediaStream> Streams;
  double Duration = -1;  // "format.duration" in seconds; -1 when not given
};

// The highest true peak a loudness boost may lead to (dBTP).
inline constexpr double TruePeakCeiling = -1.0;

// How long one run of "ffmpeg" or "ffprobe" may take before it is killed.
std::chrono::milliseconds MediaProgramTimeout();
void SetMediaProgramTimeout(std::chrono::milliseconds timeout);

using NormalizationCompletion = std::function<void(int total, int nbOfFailure)>;

// Normalizes every candidate (absolute paths of source files), logging each step, then
// calls onCompletion(total, failures). Always answers no error.
Error DoublePassNormalizeLoudness(const com::FPathS& candidatePaths, channel::Logger& logger,
                                  const NormalizationCompletion& onCompletion, const NormalizationFilter& filter);
// Transcodes every candidate audio file to MP3 without loudness correction.
Error TranscodeAudioFilesToDefaultMp3(const com::FPathS& candidatePaths, bool forced, channel::Logger& logger,
                                      const NormalizationCompletion& onCompletion);

// One file measured, corrected and encoded as MP3.
Error NormalizeLoudnessAndTranscodeToMp3(const std::string& source, const std::string& destination,
                                         const NormalizationFilter& filter);
// One file measured and corrected in its own encoding.
Error NormalizeWithoutChangingEncoding(const std::string& source, const std::string& destination,
                                       const NormalizationFilter& filter);
// One file converted to the format of the destination's extension.
Error Transcode(const std::string& source, const std::string& destination);
// One file converted to MP3.
Error TranscodeToDefaultMP3(const std::string& source, const std::string& destination);

std::tuple<mediaFileLoudness, media, Error> mediaFileLoudnessFrom(const std::string& source, uint32_t threshold,
                                                                  uint32_t amplitude, double gain);

struct loudnessCheck {
  bool WithinTolerance = false;
  std::string Loudness;
  Error Err;
  double Adjustment = 0.0;
  std::string TruePeak;  // as the measurement printed it, when it bounded a boost
  bool Capped = false;   // the boost was lowered to keep the true peak under TruePeakCeiling
};
// Measures the file and reads its integrated loudness.
loudnessCheck checkFileLoudness(const std::string& filepath, uint32_t threshold, uint32_t amplitude, double gain);
// The reading of a measurement's error output (what checkFileLoudness does after the run).
// A positive adjustment is lowered so that the true peak the output reports stays at or
// under TruePeakCeiling.
loudnessCheck loudnessFromReadings(const std::string& readings, uint32_t threshold, uint32_t amplitude, double gain);
// "ffprobe"'s JSON of the file.
Result<std::string> probe(const std::string& filepath);
// "ffmpeg"'s loudness measurement of the file (its error output).
Result<std::string> getFfmpegReadings(const std::string& filepath);

// The filter text of the MP3 encoding: the silence stages in gapless mode, then the
// volume correction.
std::string normalizationFilterText(const NormalizationFilter& filter, double adjustment);
// "volume=volume=%.1fdB".
std::string volumeFilterText(double adjustment);

}  // namespace zelvoh::stocks
