// Loudness normalisation and transcoding, with ffmpeg and ffprobe as the oracle.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "com/core/file_system.h"
#include "com/core/hash_storage.h"
#include "com/core/strings.h"
#include "stocks/media_fixtures.h"
#include "stocks/normalization.h"

namespace zelvoh::stocks {
namespace {

using testing::MakeMedia;
using testing::MediaLogLines;
using testing::MediaRepository;
using testing::MediaSearchPath;
using testing::ReadRaw;

// Records what a run reports to its completion callback. The counters start at -1 so that a
// callback that never came differs from a run of zero files. Fn captures this object by address,
// so it must outlive the run, and nothing here is locked: runs on different threads need one each.
struct MediaCompletion {
  int calls = 0, total = -1, failures = -1;
  NormalizationCompletion Fn() {
    return [this](int t, int f) {
      ++calls;
      total = t;
      failures = f;
    };
  }
};

// A three-second mono tone, as a source in the "o" variant.
std::string ShortTone(const MediaRepository& repo, const std::string& name) {
  // Catalogs makes the folder first, which ffmpeg would not do, and ffmpeg then picks the
  // container from the extension of the name.
  const std::string path = repo.Catalogs("C1", "o", name);
  MakeMedia({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-ac", "1", path});
  return path;
}

// Checks the loudness rule on text alone, with no program run. The target is passed as a positive
// 11 and means -11 LUFS; the next argument is the tolerance in decibels and the last the gain
// asked for on top.
TEST(MediaLoudness, RuleOnMeasurementOutputs) {
  struct Case {
    std::string readings;
    std::string volume;
    bool within;
  };
  // The momentary lines come first; only the last integrated value counts.
  const std::string momentary = "[Parsed_ebur128_0] t: 0.4  TARGET:-23 LUFS  M: -30.1 S:-120.7  I: -30.2 LUFS  LRA: 0.0 LU\n";
  // The adjustment is the target minus the reading: -14.0 gives -11 + 14 = 3.0 dB. A distance of
  // exactly 1 dB, as with -12.0 or -10.0, still counts as within tolerance and gives 0.0, while
  // -12.1 gives 1.1 dB. Taking the momentary -30.2 instead would ask for 19.2 dB.
  const std::vector<Case> cases = {
      {momentary + "  Integrated loudness:\n    I:         -12.0 LUFS\n", "volume=volume=0.0dB", true},
      {momentary + "    I:         -11.0 LUFS\n", "volume=volume=0.0dB", true},
      {momentary + "    I:         -10.0 LUFS\n", "volume=volume=0.0dB", true},
      {momentary + "    I:         -14.0 LUFS\n", "volume=volume=3.0dB", false},
      {momentary + "    I:          -8.5 LUFS\n", "volume=volume=-2.5dB", false},
      {"    I:         -12.1 LUFS\n", "volume=volume=1.1dB", false},
  };
  for (const auto& c : cases) {
    loudnessCheck check = loudnessFromReadings(c.readings, 11, 1, 0.0);
    ASSERT_FALSE(check.Err) << c.readings;
    EXPECT_EQ(volumeFilterText(check.Adjustment), c.volume) << c.readings;
    EXPECT_EQ(check.WithinTolerance, c.within) << c.readings;
  }
  // The gain is the adjustment within tolerance and is added outside it.
  EXPECT_EQ(volumeFilterText(loudnessFromReadings("I: -11.5 LUFS", 11, 1, 1.5).Adjustment), "volume=volume=1.5dB");
  // The track is 3.0 dB below the target and the gain adds 1.5, hence 4.5. The reading of -11.5
  // above is only 0.5 dB away, so the gain stands alone there.
  EXPECT_EQ(volumeFilterText(loudnessFromReadings("I: -14.0 LUFS", 11, 1, 1.5).Adjustment), "volume=volume=4.5dB");
  // A boost stops where the true peak would pass -1 dBTP, rounded down to the tenth of a
  // decibel; a cut, or a boost that stays under it, is as before.
  struct PeakCase {
    std::string readings;
    std::string volume;
    bool capped;
  };
  // A reading of -17.1 asks for 6.1 dB. A peak of -4.1 leaves -1 + 4.1 = 3.1 dB, so the boost is
  // capped; -4.15 leaves 3.15, rounded down to 3.1; -7.1 leaves exactly 6.1, which is not a cap. A
  // peak already above -1 gives 0.0, never a cut. A peak of -inf sets no limit, and the TPK values
  // of the momentary lines are not taken for the summary's Peak.
  const std::vector<PeakCase> peaks = {
      {"I: -17.1 LUFS\n  True peak:\n    Peak:  -0.9 dBFS\n", "volume=volume=0.0dB", true},
      {"I: -17.1 LUFS\n  True peak:\n    Peak:  -4.1 dBFS\n", "volume=volume=3.1dB", true},
      {"I: -17.1 LUFS\n  True peak:\n    Peak:  -4.15 dBFS\n", "volume=volume=3.1dB", true},
      {"I: -17.1 LUFS\n  True peak:\n    Peak:  -9.0 dBFS\n", "volume=volume=6.1dB", false},
      {"I: -17.1 LUFS\n  True peak:\n    Peak:  -7.1 dBFS\n", "volume=volume=6.1dB", false},
      {"I: -17.1 LUFS\n  True peak:\n    Peak:  2.5 dBFS\n", "volume=volume=0.0dB", true},
      {"I: -8.0 LUFS\n  True peak:\n    Peak:  0.5 dBFS\n", "volume=volume=-3.0dB", false},
      {"I: -70.0 LUFS\n  True peak:\n    Peak:  -inf dBFS\n", "volume=volume=59.0dB", false},
      {"[Parsed_ebur128_0] t: 0.4 FTPK: -5.0 -5.0 dBFS TPK: -2.0 -2.0 dBFS\n    I: -17.1 LUFS\n    Peak: -8.0 dBFS\n",
       "volume=volume=6.1dB", false},
  };
  for (const auto& c : peaks) {
    loudnessCheck check = loudnessFromReadings(c.readings, 11, 1, 0.0);
    ASSERT_FALSE(check.Err) << c.readings;
    EXPECT_EQ(volumeFilterText(check.Adjustment), c.volume) << c.readings;
    EXPECT_EQ(check.Capped, c.capped) << c.readings;
  }
  // No text, text without a number, and a momentary line cut before its "I:" must all give an
  // error, so that a failed measurement is not mistaken for a track that needs no change.
  for (const std::string& none : {std::string(), std::string("Integrated loudness: n/a"), momentary.substr(0, 20)}) {
    EXPECT_EQ(loudnessFromReadings(none, 11, 1, 0).Err.Text(), "checkFileLoudness regex parse error") << none;
  }
}

TEST(MediaLoudness, FilterTexts) {
  NormalizationFilter filter = DefaultNormalization();
  // The silence filter is set to trim the start only. The audio is therefore reversed, trimmed
  // again at what was its end, and reversed back, and the volume comes last.
  EXPECT_EQ(normalizationFilterText(filter, 3.0),
            "silenceremove=start_periods=1.000000:start_duration=1.000000:start_threshold=-50dB,aformat=dblp,areverse,"
            "silenceremove=start_periods=1.000000:start_duration=1.000000:start_threshold=-50dB,aformat=dblp,areverse,"
            "volume=volume=3.0dB");
  filter.GaplessMode = false;
  EXPECT_EQ(normalizationFilterText(filter, -2.5), "volume=volume=-2.5dB");
  // A fresh value is taken because the one above has been changed. Most tests below start from
  // these defaults, so a change here alters what they exercise.
  const NormalizationFilter d = DefaultNormalization();
  EXPECT_TRUE(d.AudioOnly);
  EXPECT_FALSE(d.Forced);
  EXPECT_EQ(d.LoudnessThreshold, 11u);
  EXPECT_EQ(d.LoudnessAmplitude, 1u);
  EXPECT_EQ(d.Mp3BitRate, "-q:a 2");
  EXPECT_TRUE(d.AudioToMp3Mode);
}

TEST(MediaNormalization, ToneIsBroughtToTheTargetAndTrimmed) {
  MediaRepository repo;
  // The index is shared by the whole process. A private one over this repository is installed for
  // the run, so that the entry made for the result can be looked up at the end.
  auto index = std::make_shared<com::HashMapStorage>("server", com::NewHashMap(repo.Root(), com::DefaultHashExclusions()));
  auto previousIndex = com::SharedHashMapStorage();
  com::SetSharedHashMapStorage(index);
  // A tone set to -20 LUFS by ffmpeg's own measurement, then 2 s of silence on each side.
  const std::string raw = repo.Scratch("raw.wav");
  MakeMedia({"-f", "lavfi", "-i", "sine=frequency=1000:duration=6", "-ac", "2", raw});
  // The level of the generated tone is measured rather than assumed, and the difference to -20
  // becomes the volume filter below: a raw reading of -21.0 would give volume=1.00dB.
  const double rawLoudness = testing::MeasuredLoudness(raw);
  const std::string source = repo.Catalogs("C1", "o", "track1.wav");
  MakeMedia({"-i", raw, "-af", fmt::format("volume={:.2f}dB,adelay=2000:all=1,apad=pad_dur=2", -20.0 - rawLoudness),
             source});
  // The added silence does not pull the figure down, because the integrated measurement leaves
  // silent stretches out. The result is only worth checking if the source really starts at -20, so
  // the test stops here otherwise.
  ASSERT_NEAR(testing::MeasuredLoudness(source), -20.0, 0.3);

  MediaLogLines logger;
  MediaCompletion done;
  EXPECT_FALSE(DoublePassNormalizeLoudness({source}, logger, done.Fn(), DefaultNormalization()));
  // The previous index goes back before the checks on the result, because a failing ASSERT leaves
  // the test at once.
  com::SetSharedHashMapStorage(previousIndex);
  // The completion is read straight after the call, with no waiting: the run has to call it,
  // exactly once, before it returns.
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.total, 1);
  EXPECT_EQ(done.failures, 0) << logger.All();
  const std::string normalized = repo.Root() + "/stocks/catalogs/C1/n/track1.mp3";
  ASSERT_TRUE(std::filesystem::exists(normalized)) << logger.All();
  EXPECT_NEAR(testing::MeasuredLoudness(normalized), -11.0, 1.0);
  // The source lasts 2 + 6 + 2 = 10 seconds and the result should keep about 6, so the 4 seconds
  // of silence must be gone. Half a second is left for the trimming and the encoder.
  EXPECT_NEAR(testing::ProbedDuration(source) - testing::ProbedDuration(normalized), 4.0, 0.5);
  // The whole list is compared, so an extra warning would fail the test as well. Paths are logged
  // relative to the repository root.
  EXPECT_EQ(logger.Lines(),
            std::vector<std::string>{
                "1/1 DoublePassNormalizeLoudness -> Successful Normalization and mp3 transcoding of "
                "/stocks/catalogs/C1/o/track1.wav"});
  EXPECT_NE(index->ChecksumForPath("/stocks/catalogs/C1/n/track1.mp3"), 0u);
  // Nothing but the result is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(repo.Root() + "/stocks/catalogs/C1/n"), {}), 1);
}

TEST(MediaNormalization, InvalidBitRateFailsBothPassesAfterTheIntermediate) {
  MediaRepository repo;
  const std::string source = ShortTone(repo, "bad.wav");
  NormalizationFilter filter = DefaultNormalization();
  // The bit rate must be an option and its value separated by one blank, like "-q:a 2". A lone "q"
  // is refused in both passes, which drives the run through its fallback with a source that is
  // otherwise good.
  filter.Mp3BitRate = "q";
  MediaLogLines logger;
  MediaCompletion done;
  DoublePassNormalizeLoudness({source}, logger, done.Fn(), filter);
  EXPECT_EQ(done.total, 1);
  // Two passes failed, yet the file counts as one failure.
  EXPECT_EQ(done.failures, 1);
  // The lossless copy goes when the second pass ends.
  EXPECT_TRUE(std::filesystem::is_empty(repo.Root() + "/stocks/catalogs/C1/t"));
  EXPECT_FALSE(std::filesystem::exists(repo.Root() + "/stocks/catalogs/C1/n/bad.mp3"));
  EXPECT_EQ(logger.LineWith("First pass error"),
            "1/1 DoublePassNormalizeLoudness -> First pass error while normalizing /stocks/catalogs/C1/o/bad.wav to "
            "/stocks/catalogs/C1/n/bad.mp3 error: invalid bitrate string q");
  // The second pass reads the lossless copy in the "t" folder instead of the original, so its
  // message names t/bad.flac as the source and carries the error twice.
  EXPECT_EQ(logger.LineWith("Second pass error"),
            "1/1 DoublePassNormalizeLoudness -> Second pass error while normalizing /stocks/catalogs/C1/t/bad.flac to "
            "/stocks/catalogs/C1/n/bad.mp3 error: invalid bitrate string q normalization error: invalid bitrate "
            "string q");
  // Two blanks are two separators too.
  filter.Mp3BitRate = "-q:a  2";
  // Called directly, the step returns its bare error without the run's prefix. Splitting at every
  // blank gives "-q:a", an empty part and "2", three parts where two are wanted.
  EXPECT_EQ(NormalizeLoudnessAndTranscodeToMp3(source, repo.Catalogs("C1", "n", "bad.mp3"), filter).Text(),
            "invalid bitrate string -q:a  2");
}

TEST(MediaNormalization, VideoIsNormalizedInItsOwnEncodingOnlyWhenNotAudioOnly) {
  MediaRepository repo;
  const std::string source = repo.Catalogs("C1", "o", "clip.mp4");
  MakeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=2", "-f", "lavfi", "-i",
             "sine=frequency=440:duration=2", "-c:v", "mpeg4", "-c:a", "aac", "-shortest", source});
  MediaLogLines logger;
  MediaCompletion done;
  DoublePassNormalizeLoudness({source}, logger, done.Fn(), DefaultNormalization());
  // A rejected file is logged but not counted, neither in the total nor as a failure. The
  // completion still comes, which is how the total moves from -1 to 0.
  EXPECT_EQ(done.total, 0);
  EXPECT_EQ(logger.Lines(), std::vector<std::string>{"Rejected: " + source + " not an audio file."});

  NormalizationFilter filter = DefaultNormalization();
  // With AudioOnly off the same clip is accepted. It keeps its container, so the result is
  // clip.mp4 and not an MP3, and the log line names another operation.
  filter.AudioOnly = false;
  MediaLogLines logger2;
  DoublePassNormalizeLoudness({source}, logger2, done.Fn(), filter);
  EXPECT_EQ(done.total, 1);
  EXPECT_EQ(done.failures, 0) << logger2.All();
  const std::string normalized = repo.Root() + "/stocks/catalogs/C1/n/clip.mp4";
  EXPECT_GT(testing::ProbedDuration(normalized), 1.0);
  EXPECT_EQ(logger2.Lines(), std::vector<std::string>{"1/1 NormalizeWithoutChangingEncoding -> Successful "
                                                      "Normalization and transcoding of /stocks/catalogs/C1/o/clip.mp4"});
}

TEST(MediaNormalization, RejectionsAndTheEmptyList) {
  MediaRepository repo;
  const std::string source = ShortTone(repo, "kept.wav");
  const std::string existing = repo.Catalogs("C1", "n", "kept.mp3");
  testing::TempDir outside;
  // Each of the three files meets a different refusal: a path outside the repository, an extension
  // that is not audio, and a source whose normalized file is already there.
  const std::string stranger = outside.Write("a.wav", "x");
  const std::string text = repo.Catalogs("C1", "o", "notes.txt");
  MediaLogLines logger;
  MediaCompletion done;
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // run looks for an existing result.
  std::ofstream(existing) << "old";
  DoublePassNormalizeLoudness({stranger, text, source}, logger, done.Fn(), DefaultNormalization());
  EXPECT_EQ(done.total, 0);
  EXPECT_EQ(logger.Lines(), (std::vector<std::string>{
                                "Rejected: " + stranger + " this path is not located in the repository",
                                "Rejected: " + text + " not an audio file.",
                                "Rejected: " + source + " normalized file already exists",
                            }));
  EXPECT_EQ(ReadRaw(existing), "old");

  // Forced lifts only the last of the three refusals here. The text "old" is not audio and has no
  // duration, so a positive one below shows that the file was replaced.
  NormalizationFilter forced = DefaultNormalization();
  forced.Forced = true;
  DoublePassNormalizeLoudness({source}, logger, done.Fn(), forced);
  EXPECT_EQ(done.total, 1);
  EXPECT_EQ(done.failures, 0) << logger.All();
  EXPECT_GT(testing::ProbedDuration(existing), 0.0);

  // An empty list still completes once, with zeros, so a caller waiting for the callback is not
  // left hanging. Both entry points are held to this, hence the second call on the same counters.
  MediaCompletion empty;
  DoublePassNormalizeLoudness({}, logger, empty.Fn(), DefaultNormalization());
  EXPECT_EQ(empty.calls, 1);
  EXPECT_EQ(empty.total, 0);
  EXPECT_EQ(empty.failures, 0);
  TranscodeAudioFilesToDefaultMp3({}, false, logger, empty.Fn());
  EXPECT_EQ(empty.calls, 2);
  EXPECT_EQ(empty.total, 0);
}

TEST(MediaNormalization, ForcedReplacementOfAnotherExtensionRemovesTheOldFile) {
  MediaRepository repo;
  const std::string source = ShortTone(repo, "swap.wav");
  // The earlier result shares the base name but not the extension of the new one. Writing swap.mp3
  // would not overwrite it, so the run has to remove it, or one source would end up with two
  // normalized files.
  const std::string old = repo.Catalogs("C1", "n", "swap.m4a");
  std::ofstream(old) << "old";
  NormalizationFilter forced = DefaultNormalization();
  forced.Forced = true;
  MediaLogLines logger;
  MediaCompletion done;
  DoublePassNormalizeLoudness({source}, logger, done.Fn(), forced);
  EXPECT_EQ(done.failures, 0) << logger.All();
  EXPECT_TRUE(std::filesystem::exists(repo.Root() + "/stocks/catalogs/C1/n/swap.mp3"));
  EXPECT_FALSE(std::filesystem::exists(old));
}

TEST(MediaNormalization, MissingProgramsFailEveryFileAndTheRunCompletes) {
  MediaRepository repo;
  // The sources are made before PATH is replaced, because MakeMedia needs the real ffmpeg.
  const std::string a = ShortTone(repo, "a.wav");
  const std::string b = ShortTone(repo, "b.wav");
  testing::TempDir emptyBin;
  // PATH now names only an empty folder, so neither program can be found until this object is
  // destroyed.
  MediaSearchPath path(emptyBin.Path());
  MediaLogLines logger;
  MediaCompletion done;
  DoublePassNormalizeLoudness({a, b}, logger, done.Fn(), DefaultNormalization());
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.total, 2);
  EXPECT_EQ(done.failures, 2);
  // The "2/2" prefix shows that the run went on to the second file after the first had failed.
  EXPECT_NE(logger.LineWith("2/2 DoublePassNormalizeLoudness -> Transcoding error on /stocks/catalogs/C1/o/b.wav"), "")
      << logger.All();
  MediaCompletion plain;
  TranscodeAudioFilesToDefaultMp3({a}, false, logger, plain.Fn());
  EXPECT_EQ(plain.total, 1);
  EXPECT_EQ(plain.failures, 1);
  // Only the start of the message is compared; what follows the program's name is left open.
  EXPECT_NE(logger.LineWith("1/1 TranscodeAudioToMp3 -> transcoding of /stocks/catalogs/C1/o/a.wav did fail with "
                            "error: TranscodeToDefaultMP3 exec.LookPath ffmpeg "),
            "")
      << logger.All();
}

TEST(MediaNormalization, PlainTranscodingAndAVanishedSource) {
  MediaRepository repo;
  const std::string source = ShortTone(repo, "plain.wav");
  // Catalogs makes the folder and returns a path but creates no file, so this source does not
  // exist when the run starts.
  const std::string gone = repo.Catalogs("C1", "o", "gone.wav");
  MediaLogLines logger;
  MediaCompletion done;
  TranscodeAudioFilesToDefaultMp3({source, gone}, false, logger, done.Fn());
  EXPECT_EQ(done.total, 2);
  // Unlike a rejected file, a vanished one counts in the total and as a failure.
  EXPECT_EQ(done.failures, 1);
  // Plain transcoding does no trimming, so the full three seconds must come out.
  EXPECT_NEAR(testing::ProbedDuration(repo.Root() + "/stocks/catalogs/C1/n/plain.mp3"), 3.0, 0.2);
  EXPECT_EQ(logger.Lines(),
            (std::vector<std::string>{
                "1/2 TranscodeAudioToMp3 -> Successful transcoding of /stocks/catalogs/C1/o/plain.wav",
                "TranscodeAudioToMp3 -> Unexisting original: " + gone + " relativePath: /stocks/catalogs/C1/o/gone.wav",
            }));
}

TEST(MediaNormalization, ProgramsWorkOnlyInsideTheCatalogues) {
  MediaRepository repo;
  const std::string source = ShortTone(repo, "in.wav");
  // The scratch folder lies inside the repository root but outside stocks/catalogs, so being under
  // the root is not enough to be accepted.
  const std::string outside = repo.Scratch("out.mp3");
  EXPECT_EQ(Transcode(source, outside).Text(), outside + " is not located in the catalogues");
  // This path begins with the catalogue folder as text, but its four ".." climb from C1/o through
  // C1, catalogs and stocks to the root and end in scratch. A comparison of prefixes alone would
  // let it pass.
  EXPECT_EQ(TranscodeToDefaultMP3(repo.Catalogs("C1", "o", "../../../../scratch/x.wav"), repo.Catalogs("C1", "n", "x.mp3"))
                .Text()
                .find("is not located in the catalogues") != std::string::npos,
            true);
  EXPECT_FALSE(std::filesystem::exists(outside));
  // A real file is put there so that the two refusals below cannot come from a missing source.
  std::filesystem::copy_file(source, repo.Scratch("in.wav"));
  EXPECT_TRUE(probe(repo.Scratch("in.wav")).second);
  EXPECT_TRUE(getFfmpegReadings(repo.Scratch("in.wav")).second);
  // A link in the catalogues that leads out of them is refused too.
  std::filesystem::create_symlink(repo.Root() + "/scratch", repo.Root() + "/stocks/catalogs/C1/link");
  // The path reads as one inside the catalogues and only the link's target lies outside, so links
  // have to be resolved before the location is judged.
  EXPECT_TRUE(Transcode(source, repo.Root() + "/stocks/catalogs/C1/link/o.flac"));
  EXPECT_FALSE(std::filesystem::exists(repo.Root() + "/scratch/o.flac"));
}

// Stand-ins for the programs: the measurement and the probe answer at once, an encoding
// writes part of its output and then hangs.
void WriteHangingPrograms(const testing::TempDir& bin) {
  // An argument starting with ebur128 marks a measurement, which answers on stderr and ends.
  // Otherwise the last argument is the output, which gets a few bytes. The exec makes the shell
  // become the sleep, so killing the started process leaves no child behind, and the full path is
  // needed because PATH holds only this folder.
  bin.Write("ffmpeg",
            "#!/bin/sh\n"
            "for a in \"$@\"; do last=\"$a\"; case \"$a\" in ebur128*) echo '    I:   -20.0 LUFS' >&2; exit 0;; esac; done\n"
            "echo partial > \"$last\"\n"
            "exec /bin/sleep 120\n");
  bin.Write("ffprobe", "#!/bin/sh\necho '{\"streams\":[{\"codec_type\":\"audio\"}],\"format\":{}}'\n");
  ::chmod(bin.Path("ffmpeg").c_str(), 0755);
  ::chmod(bin.Path("ffprobe").c_str(), 0755);
}

TEST(MediaNormalization, RunKilledByItsTimeOutLeavesNoDestination) {
  MediaRepository repo;
  const std::string source = ShortTone(repo, "slow.wav");
  const std::string folder = repo.Root() + "/stocks/catalogs/C1/n";
  testing::TempDir bin;
  WriteHangingPrograms(bin);
  MediaSearchPath path(bin.Path());
  const auto previousTimeout = MediaProgramTimeout();
  SetMediaProgramTimeout(std::chrono::seconds(2));

  MediaLogLines logger;
  MediaCompletion done;
  DoublePassNormalizeLoudness({source}, logger, done.Fn(), DefaultNormalization());
  EXPECT_EQ(done.failures, 1);
  EXPECT_NE(logger.LineWith("signal: killed"), "") << logger.All();
  EXPECT_FALSE(std::filesystem::exists(folder + "/slow.mp3"));
  // Both states are accepted: the run may never have made the folder, or may have made it and
  // cleaned it. A partial file under any name would fail.
  EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder));

  // With Forced the previous normalized file stays whole.
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/slow.mp3") << "previous";
  NormalizationFilter forced = DefaultNormalization();
  forced.Forced = true;
  // Forced permits a replacement, but the old file may only give way to a finished encoding. Here
  // each one is killed, so the previous text must survive, alone in its folder.
  DoublePassNormalizeLoudness({source}, logger, done.Fn(), forced);
  SetMediaProgramTimeout(previousTimeout);
  EXPECT_EQ(done.total, 1);
  EXPECT_EQ(done.failures, 1);
  EXPECT_EQ(ReadRaw(folder + "/slow.mp3"), "previous");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST(MediaNormalization, RunsOnOneDestinationTakeTurns) {
  MediaRepository repo;
  const std::string source = ShortTone(repo, "shared.wav");
  testing::TempDir bin;
  // An encoder that notices another encoder of the same output running beside it.
  const std::string marker = bin.Path("running");
  const std::string overlap = bin.Path("overlap");
  // Making a directory is atomic, so only one encoder at a time can create the marker; a second
  // one running beside it fails to and leaves the overlap file. The one-second sleep widens the
  // window in which two runs would meet.
  bin.Write("ffmpeg",
            "#!/bin/sh\n"
            "for a in \"$@\"; do last=\"$a\"; case \"$a\" in ebur128*) echo '    I:   -11.0 LUFS' >&2; exit 0;; esac; "
            "done\n"
            "if ! /bin/mkdir '" + marker + "' 2>/dev/null; then : > '" + overlap + "'; fi\n"
            "/bin/sleep 1\n"
            "echo done > \"$last\"\n"
            "/bin/rmdir '" + marker + "'\n");
  bin.Write("ffprobe", "#!/bin/sh\necho '{\"streams\":[{\"codec_type\":\"audio\"}],\"format\":{\"duration\":\"3.0\"}}'\n");
  ::chmod(bin.Path("ffmpeg").c_str(), 0755);
  ::chmod(bin.Path("ffprobe").c_str(), 0755);
  MediaSearchPath path(bin.Path());
  NormalizationFilter forced = DefaultNormalization();
  // Without Forced the run that comes second could find the first one's result and reject the
  // source, and the two would no longer compete for the destination.
  forced.Forced = true;
  MediaCompletion first, second;
  MediaLogLines logger;
  // The thread uses locals by reference and has to be joined before they are read. Each run has
  // its own completion record, while the logger can be shared because it locks.
  std::thread other([&] { DoublePassNormalizeLoudness({source}, logger, first.Fn(), forced); });
  DoublePassNormalizeLoudness({source}, logger, second.Fn(), forced);
  other.join();
  EXPECT_EQ(first.failures, 0) << logger.All();
  EXPECT_EQ(second.failures, 0) << logger.All();
  EXPECT_FALSE(std::filesystem::exists(overlap));
  EXPECT_EQ(ReadRaw(repo.Root() + "/stocks/catalogs/C1/n/shared.mp3"), "done\n");
}

// Setting values for the test's length.
class MediaSettings {
 public:
  // Sets one override per pair and remembers the names. They are kept as views, so the text behind
  // them must outlive this object; the setting constants do.
  MediaSettings(std::initializer_list<std::pair<std::string_view, std::string>> values) {
    for (const auto& [name, value] : values) {
      names_.push_back(name);
      com::SetDeploymentSettingOverride(name, value);
    }
  }
  // Clears each override instead of restoring an earlier one, so two of these objects should not
  // be nested over the same setting.
  ~MediaSettings() {
    for (auto name : names_) com::SetDeploymentSettingOverride(name, std::nullopt);
  }

 private:
  std::vector<std::string_view> names_;
};

TEST(MediaNormalization, SilentOrNearlySilentTracksFailInsteadOfLeavingEmptyFiles) {
  MediaRepository repo;
  const std::string silence = repo.Catalogs("C1", "o", "silence.wav");
  MakeMedia({"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "10", silence});
  // An amplitude of 0.002 is about -54 dB, under the -50 dB threshold of the silence filter, so
  // trimming can take nearly all of this track although it is not digital silence.
  const std::string hiss = repo.Catalogs("C1", "o", "hiss.wav");
  MakeMedia({"-f", "lavfi", "-i", "anoisesrc=a=0.002:d=10:seed=7", "-ac", "2", hiss});
  // An ordinary tone goes last, to show that the two failures before it do not stop the run or
  // spoil a good file.
  const std::string tone = ShortTone(repo, "tone.wav");
  MediaLogLines logger;
  MediaCompletion done;
  DoublePassNormalizeLoudness({silence, hiss, tone}, logger, done.Fn(), DefaultNormalization());
  EXPECT_EQ(done.total, 3);
  EXPECT_EQ(done.failures, 2) << logger.All();
  for (const char* name : {"silence", "hiss"}) {
    EXPECT_FALSE(std::filesystem::exists(repo.Root() + "/stocks/catalogs/C1/n/" + std::string(name) + ".mp3")) << name;
    const std::string failure = logger.LineWith("Second pass error while normalizing /stocks/catalogs/C1/t/" + std::string(name));
    // Either message will do, since it depends on whether trimming left nothing at all or a
    // fragment of less than a second.
    EXPECT_TRUE(failure.ends_with("the output holds no audio") || failure.find("under one second") != std::string::npos)
        << logger.All();
  }
  EXPECT_GT(testing::ProbedDuration(repo.Root() + "/stocks/catalogs/C1/n/tone.mp3"), 2.0);
  // Nothing is left beside the results.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(repo.Root() + "/stocks/catalogs/C1/n"), {}), 1);
  // Both failing tracks reached the second pass and so had a lossless copy here. The copies must
  // be gone even though that pass failed.
  EXPECT_TRUE(std::filesystem::is_empty(repo.Root() + "/stocks/catalogs/C1/t"));
}

TEST(MediaNormalization, ABoostStopsBeforeTheTruePeakClips) {
  MediaRepository repo;
  // Quiet most of the time, with short loud bursts: the loudness rule alone asks for a
  // boost that would take the bursts over full scale.
  const std::string source = repo.Catalogs("C1", "o", "dynamic.wav");
  // A 440 Hz tone at 0.03 runs throughout, and for the first 0.02 s of every second a 1000 Hz
  // burst at 0.85 is added. The commas inside the expression are escaped because a bare one would
  // end the filter.
  MakeMedia({"-f", "lavfi", "-i",
             "aevalsrc=0.03*sin(2*PI*440*t)+if(lt(mod(t\\,1)\\,0.02)\\,0.85*sin(2*PI*1000*t)\\,0):s=44100:d=8",
             "-ac", "2", source});
  const double before = testing::MeasuredLoudness(source);
  const double peak = testing::MeasuredTruePeak(source);
  // Makes sure the source tests the cap: the boost wanted must exceed the room under -1 dBTP by
  // more than 1 dB. At -25 LUFS with a peak of -1.1, for example, 14 dB would be wanted against
  // 0.1 dB of room.
  ASSERT_GT(-11.0 - before, 1.0 + (-1.0 - peak)) << before << " " << peak;
  NormalizationFilter filter = DefaultNormalization();
  // Trimming is switched off so that the volume filter alone accounts for the change in loudness
  // compared below.
  filter.GaplessMode = false;
  MediaLogLines logger;
  MediaCompletion done;
  DoublePassNormalizeLoudness({source}, logger, done.Fn(), filter);
  ASSERT_EQ(done.failures, 0) << logger.All();
  const std::string normalized = repo.Root() + "/stocks/catalogs/C1/n/dynamic.mp3";
  // The ceiling is -1 dBTP; the extra half decibel allows for peaks that the lossy encoding moves
  // a little.
  EXPECT_LE(testing::MeasuredTruePeak(normalized), -0.5);
  // Raised by what the peak allows, no more.
  EXPECT_NEAR(testing::MeasuredLoudness(normalized) - before, -1.0 - peak, 0.6);
}

TEST(MediaNormalization, PlainTranscodingUsesTheVariableBitRateAskedFor) {
  MediaRepository repo;
  const std::string source = ShortTone(repo, "raw.wav");
  ASSERT_FALSE(TranscodeToDefaultMP3(source, repo.Catalogs("C1", "n", "raw.mp3")));
  const std::string bytes = ReadRaw(repo.Root() + "/stocks/catalogs/C1/n/raw.mp3");
  // The encoder's header names a variable bit rate "Xing", a constant one "Info".
  EXPECT_NE(bytes.find("Xing"), std::string::npos);
  // The two names exclude each other, so the constant one must be absent as well. The search
  // covers the whole file and does not parse the header.
  EXPECT_EQ(bytes.find("Info"), std::string::npos);
}

TEST(MediaNormalization, AFileCannotLeadTheProgramsToAnotherFile) {
  MediaRepository repo;
  testing::TempDir outside;
  // The target is a real, playable track. If the reference were followed the run would succeed, so
  // a failure shows that it was not.
  const std::string secret = outside.Path("secret-track.mp3");
  MakeMedia({"-f", "lavfi", "-i", "sine=frequency=440:duration=5", secret});
  // A playlist under an audio name, pointing out of the repository.
  const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:5,\nfile://" + secret + "\n#EXT-X-ENDLIST\n";
  // ffmpeg can recognise a format by its content, so an audio extension alone does not stop it
  // from reading a playlist. Two extensions are tried because the accepted format may depend on
  // the name.
  const std::string evil = repo.Catalogs("C1", "o", "evil.mp3");
  std::ofstream(evil) << playlist;
  const std::string evilToo = repo.Catalogs("C1", "o", "evil2.m4a");
  std::ofstream(evilToo) << playlist;
  MediaLogLines logger;
  MediaCompletion done, plain;
  DoublePassNormalizeLoudness({evil, evilToo}, logger, done.Fn(), DefaultNormalization());
  EXPECT_EQ(done.failures, 2) << logger.All();
  TranscodeAudioFilesToDefaultMp3({evil}, true, logger, plain.Fn());
  EXPECT_EQ(plain.failures, 1) << logger.All();
  EXPECT_TRUE(probe(evil).second);
  EXPECT_FALSE(std::filesystem::exists(repo.Root() + "/stocks/catalogs/C1/n/evil.mp3"));
  EXPECT_FALSE(std::filesystem::exists(repo.Root() + "/stocks/catalogs/C1/n/evil2.mp3"));
  // The containers of the accepted extensions still open.
  for (const char* name : {"ok.mp3", "ok.m4a", "ok.flac", "ok.aiff", "ok.webm", "ok.wav"}) {
    const std::string path = repo.Catalogs("C1", "o", name);
    MakeMedia({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", path});
    // The counterpart of the refusals above: limiting the formats must not shut out genuine files.
    // The full source name stays in the destination, as in ok.m4a.mp3, so the six results do not
    // collide.
    EXPECT_FALSE(TranscodeToDefaultMP3(path, repo.Catalogs("C1", "n", std::string(name) + ".mp3"))) << name;
  }
}

TEST(MediaNormalization, OverlongTracksAreRefusedBeforeAnyEncoding) {
  MediaRepository repo;
  MediaSettings limit{{com::settings::MediaMaxMinutes, "1"}};
  const std::string longer = repo.Catalogs("C1", "o", "long.wav");
  // One second over the limit is enough to be refused. The low sample rate keeps the file small,
  // since only its length matters.
  MakeMedia({"-f", "lavfi", "-i", "sine=frequency=440:duration=61:sample_rate=8000", longer});
  const std::string shorter = ShortTone(repo, "short.wav");
  MediaLogLines logger;
  MediaCompletion done;
  DoublePassNormalizeLoudness({longer, shorter}, logger, done.Fn(), DefaultNormalization());
  EXPECT_EQ(done.failures, 1) << logger.All();
  // The message gives the length in minutes to one decimal: 61 / 60 is 1.02 and prints as 1.0,
  // which is why it seems to equal the limit.
  EXPECT_NE(logger.LineWith("First pass error while normalizing /stocks/catalogs/C1/o/long.wav to "
                            "/stocks/catalogs/C1/n/long.mp3 error: NormalizeLoudnessAndTranscodeToMp3 "
                            "mediaFileLoudnessFrom error: - error: /stocks/catalogs/C1/o/long.wav lasts 1.0 minutes and is "
                            "longer than the processing limit of 1 minutes"),
            "")
      << logger.All();
  // No second pass: nothing was transcoded.
  EXPECT_EQ(logger.LineWith("Second pass"), "");
  // The lossless copy would be the first trace of a second pass, so its absence shows that the
  // refusal ended the work on this file. The short track in the same run is still processed.
  EXPECT_FALSE(std::filesystem::exists(repo.Root() + "/stocks/catalogs/C1/t/long.flac"));
  EXPECT_FALSE(std::filesystem::exists(repo.Root() + "/stocks/catalogs/C1/n/long.mp3"));
  EXPECT_TRUE(std::filesystem::exists(repo.Root() + "/stocks/catalogs/C1/n/short.mp3"));
}

TEST(MediaNormalization, ProgramsRunUnderTheAddressSpaceSetting) {
  MediaRepository repo;
  const std::string source = ShortTone(repo, "limited.wav");
  testing::TempDir bin;
  const std::string seen = bin.Path("seen");
  // Stand-ins that note the limit they run under.
  bin.Write("ffmpeg",
            "#!/bin/sh\nulimit -v >> '" + seen + "'\n"
            "for a in \"$@\"; do last=\"$a\"; case \"$a\" in ebur128*) echo '    I:   -11.0 LUFS' >&2; exit 0;; esac; "
            "done\necho done > \"$last\"\n");
  bin.Write("ffprobe", "#!/bin/sh\nulimit -v >> '" + seen + "'\n"
            "echo '{\"streams\":[{\"codec_type\":\"audio\",\"duration\":\"3.0\"}],\"format\":{\"duration\":\"3.0\"}}'\n");
  ::chmod(bin.Path("ffmpeg").c_str(), 0755);
  ::chmod(bin.Path("ffprobe").c_str(), 0755);
  MediaSearchPath path(bin.Path());
  {
    // The override lasts to the end of this block, so the second run below works without it.
    MediaSettings memory{{com::settings::MediaProgramMemoryMiB, "300"}};
    MediaLogLines logger;
    MediaCompletion done;
    DoublePassNormalizeLoudness({source}, logger, done.Fn(), DefaultNormalization());
    EXPECT_EQ(done.failures, 0) << logger.All();
  }
  // The probe, the measurement, the encoding and the probe of its output.
  EXPECT_EQ(ReadRaw(seen), "307200\n307200\n307200\n307200\n");
  // The notes are removed so that the second run's lines stand alone. That run needs Forced,
  // because the first one has left a result.
  std::filesystem::remove(seen);
  NormalizationFilter forced = DefaultNormalization();
  forced.Forced = true;
  MediaLogLines logger;
  MediaCompletion done;
  DoublePassNormalizeLoudness({source}, logger, done.Fn(), forced);
  // With no override the limit is 16777216 KiB, which is 16384 MiB or 16 GiB.
  EXPECT_EQ(ReadRaw(seen), "16777216\n16777216\n16777216\n16777216\n");
}

// The local helper's file system over the repository for the test's length: every name
// below the root is stored scrambled.
class MediaUnderHelperNames {
 public:
  // Installs the address of its own member as the process's file system, which is why copying is
  // deleted. The destructor's body withdraws it before the member is destroyed, so the global
  // pointer does not outlive its object.
  explicit MediaUnderHelperNames(const std::string& root) : fs(root) { com::SetFS(&fs); }
  ~MediaUnderHelperNames() { com::SetFS(nullptr); }
  MediaUnderHelperNames(const MediaUnderHelperNames&) = delete;
  MediaUnderHelperNames& operator=(const MediaUnderHelperNames&) = delete;

  // A three-second tone in the format of the name's extension, written through the
  // helper's names as an upload is: the returned plain path is the one the code knows.
  std::string Tone(const MediaRepository& repo, const std::string& name) {
    // ffmpeg knows nothing of the scrambled names, so the tone is made under an ordinary name in
    // scratch and its bytes are then written through the helper.
    const std::string made = repo.Scratch(name);
    MakeMedia({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-ac", "1", made});
    // The path is put together by hand because Catalogs would create the plain folder on disk,
    // beside the scrambled one.
    const std::string plain = repo.Root() + "/stocks/catalogs/C1/o/" + name;
    EXPECT_FALSE(fs.MkdirAll(com::ParentOf(plain), 0777));
    EXPECT_FALSE(fs.WriteFile(plain, ReadRaw(made), 0644));
    return plain;
  }
  // The plain names of a folder's entries, as the helper stores them.
  std::vector<std::string> Entries(const std::string& plainFolder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a missing folder yields no entries instead of an exception, so an empty
    // list means either an empty folder or none.
    for (const auto& entry : std::filesystem::directory_iterator(fs.AdaptPath(plainFolder), ec)) {
      names.push_back(fs.DeAdaptFileName(entry.path().filename().string()));
    }
    // The order in which a folder is listed is unspecified, so the names are sorted to be compared
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  com::HelperFileSystem fs;
};

TEST(MediaNormalization, UnderTheHelperNamesResultsAreStoredUnderTheirPlainNames) {
  MediaRepository repo;
  MediaUnderHelperNames helper(repo.Root());
  NormalizationFilter ownEncoding = DefaultNormalization();
  // With this off an audio file keeps its own encoding: own.m4a stays an AAC file of the same name
  // instead of becoming own.mp3.
  ownEncoding.AudioToMp3Mode = false;
  struct Case {
    std::string source;
    NormalizationFilter filter;
    bool raw;  // transcoded without loudness correction
    std::string result;
    std::string codec;
    std::string line;
  };
  // Covers three operations: the double pass to MP3, normalization in the source's own encoding,
  // and plain transcoding. The last case starts from a file that is already an MP3 and must still
  // be normalized into the "n" folder.
  const std::vector<Case> cases = {
      {"tone.wav", DefaultNormalization(), false, "tone.mp3", "mp3",
       "1/1 DoublePassNormalizeLoudness -> Successful Normalization and mp3 transcoding of /stocks/catalogs/C1/o/tone.wav"},
      {"own.m4a", ownEncoding, false, "own.m4a", "aac",
       "1/1 NormalizeWithoutChangingEncoding -> Successful Normalization and transcoding of /stocks/catalogs/C1/o/own.m4a"},
      {"raw.flac", DefaultNormalization(), true, "raw.mp3", "mp3",
       "1/1 TranscodeAudioToMp3 -> Successful transcoding of /stocks/catalogs/C1/o/raw.flac"},
      {"upload.mp3", DefaultNormalization(), false, "upload.mp3", "mp3",
       "1/1 DoublePassNormalizeLoudness -> Successful Normalization and mp3 transcoding of "
       "/stocks/catalogs/C1/o/upload.mp3"},
  };
  const std::string folder = repo.Root() + "/stocks/catalogs/C1/n";
  for (const auto& c : cases) {
    const std::string source = helper.Tone(repo, c.source);
    MediaLogLines logger;
    MediaCompletion done;
    if (c.raw) {
      TranscodeAudioFilesToDefaultMp3({source}, false, logger, done.Fn());
    } else {
      DoublePassNormalizeLoudness({source}, logger, done.Fn(), c.filter);
    }
    EXPECT_EQ(done.total, 1) << c.source;
    EXPECT_EQ(done.failures, 0) << c.source << "\n" << logger.All();
    EXPECT_EQ(logger.Lines(), std::vector<std::string>{c.line}) << c.source;
    const std::string result = folder + "/" + c.result;
    // Asked through the installed file system, which translates the plain name. The next check
    // asks the disk directly, where that same name must not appear.
    ASSERT_TRUE(com::FS().Exists(result, false)) << c.source;
    // Nothing under the plain name on disk: the rest of the helper would never see it.
    EXPECT_FALSE(std::filesystem::exists(result)) << c.source;
    // ffprobe and ffmpeg open files by their real names, so the checks from here on need the
    // stored path.
    const std::string stored = helper.fs.AdaptPath(result);
    com::ExecOutput codec = com::ExecCommandWithStdIn(
        nullptr, "ffprobe",
        {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name", "-of", "default=nw=1:nk=1", stored});
    EXPECT_EQ(com::TrimSpace(codec.Stdout), c.codec) << c.source << " " << codec.Stderr;
    EXPECT_NEAR(testing::ProbedDuration(stored), 3.0, 0.2) << c.source;
    // Plain transcoding leaves the loudness alone, so only the normalized results are held to the
    // target.
    if (!c.raw) { EXPECT_NEAR(testing::MeasuredLoudness(stored), -11.0, 1.0) << c.source; }
  }
  // The results alone, no temporary file beside them.
  EXPECT_EQ(helper.Entries(folder), (std::vector<std::string>{"own.m4a", "raw.mp3", "tone.mp3", "upload.mp3"}));
}

TEST(MediaNormalization, UnderTheHelperNamesFailuresNameThePlainPaths) {
  MediaRepository repo;
  MediaUnderHelperNames helper(repo.Root());
  const std::string tone = helper.Tone(repo, "tone.wav");
  const std::string broken = repo.Root() + "/stocks/catalogs/C1/o/broken.mp3";
  // 4096 letters under an audio name: the file exists and is accepted by its extension, but no
  // program can decode it. Its folder is already there because Tone made it through the helper.
  ASSERT_FALSE(helper.fs.WriteFile(broken, std::string(4096, 'x'), 0644));
  // The bit rate fails both passes once the lossless copy is made.
  NormalizationFilter badBitRate = DefaultNormalization();
  badBitRate.Mp3BitRate = "q";
  MediaLogLines logger;
  MediaCompletion done, second;
  DoublePassNormalizeLoudness({tone}, logger, done.Fn(), badBitRate);
  DoublePassNormalizeLoudness({broken}, logger, second.Fn(), DefaultNormalization());
  EXPECT_EQ(done.failures, 1);
  EXPECT_EQ(second.failures, 1);
  EXPECT_EQ(logger.LineWith("1/1 DoublePassNormalizeLoudness -> Second pass error while normalizing "
                            "/stocks/catalogs/C1/t/tone.flac to /stocks/catalogs/C1/n/tone.mp3 error: invalid bitrate "
                            "string q normalization error: invalid bitrate string q")
                .empty(),
            false)
      << logger.All();
  // No lossless copy may remain, and the folder is listed through the helper because a leftover
  // would carry a scrambled name.
  EXPECT_EQ(helper.Entries(repo.Root() + "/stocks/catalogs/C1/t"), std::vector<std::string>{});
  // What the programs said of the broken file names it as the rest of the program does.
  const std::string first = logger.LineWith("First pass error while normalizing /stocks/catalogs/C1/o/broken.mp3");
  // The programs are given the stored path, so the text they print has to be turned back into the
  // plain one before it is logged.
  EXPECT_NE(first.find(broken + ": "), std::string::npos) << logger.All();
  // The complement of the check above: the scrambled form of the stocks folder may not appear in
  // any line of either run.
  EXPECT_EQ(logger.All().find(helper.fs.AdaptPath(repo.Root() + "/stocks")), std::string::npos) << logger.All();
  EXPECT_EQ(helper.Entries(repo.Root() + "/stocks/catalogs/C1/n"), std::vector<std::string>{});
}

}  // namespace
}  // namespace zelvoh::stocks
