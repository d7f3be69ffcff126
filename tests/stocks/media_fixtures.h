#pragma once
// Media fixtures made with ffmpeg in a test's temporary repository, a logger that keeps
// its lines, and the measurements ffmpeg and ffprobe give of a result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "channel/dispatchers.h"
#include "com/core/exec.h"
#include "com/core/settings.h"
#include "support/temp_dir.h"

namespace zelvoh::testing {

// Runs ffmpeg quietly with the arguments; fails the test when it fails.
inline void MakeMedia(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  auto [out, err] = com::ExecCommand("ffmpeg", all);
  ASSERT_FALSE(err) << err.Text();
}

// The integrated loudness ffmpeg measures, in LUFS.
inline double MeasuredLoudness(const std::string& path) {
  auto [out, err] = com::ExecCommand("ffmpeg", {"-hide_banner", "-nostats", "-i", path, "-filter_complex",
                                                "ebur128", "-f", "null", "-"});
  EXPECT_FALSE(err) << err.Text();
  const size_t summary = out.rfind("I:");
  if (summary == std::string::npos) return 0;
  return std::strtod(out.c_str() + summary + 2, nullptr);
}

// The true peak ffmpeg measures, in dBTP.
inline double MeasuredTruePeak(const std::string& path) {
  auto [out, err] = com::ExecCommand("ffmpeg", {"-hide_banner", "-nostats", "-i", path, "-filter_complex",
                                                "ebur128=peak=true", "-f", "null", "-"});
  EXPECT_FALSE(err) << err.Text();
  const size_t summary = out.rfind("Peak:");
  if (summary == std::string::npos) return 0;
  return std::strtod(out.c_str() + summary + 5, nullptr);
}

// The duration ffprobe reads, in seconds.
inline double ProbedDuration(const std::string& path) {
  com::ExecOutput out = com::ExecCommandWithStdIn(
      nullptr, "ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", path});
  EXPECT_FALSE(out.Err) << out.Stderr;
  return std::strtod(out.Stdout.c_str(), nullptr);
}

// A repository in a temporary folder, the process's for the test's length.
class MediaRepository {
 public:
  MediaRepository() : previous_(com::RepositoryPath) { com::SetRepositoryPaths(dir_.Path()); }
  ~MediaRepository() { com::SetRepositoryPaths(previous_); }
  MediaRepository(const MediaRepository&) = delete;
  MediaRepository& operator=(const MediaRepository&) = delete;

  const std::string& Root() const { return dir_.Path(); }
  // {root}/stocks/catalogs/{catalog}/{variant}/{name}, its folder made.
  std::string Catalogs(const std::string& catalog, const std::string& variant, const std::string& name) const {
    const std::string folder = dir_.Path() + "/stocks/catalogs/" + catalog + "/" + variant;
    std::filesystem::create_directories(folder);
    return folder + "/" + name;
  }
  std::string Artworks(const std::string& catalog, const std::string& name) const {
    return dir_.Path() + "/stocks/artworks/" + catalog + "/x/" + name;
  }
  // A scratch folder outside the catalogues.
  std::string Scratch(const std::string& name) const {
    std::filesystem::create_directories(dir_.Path() + "/scratch");
    return dir_.Path() + "/scratch/" + name;
  }

 private:
  TempDir dir_;
  std::string previous_;
};

// Keeps every printed line.
class MediaLogLines : public channel::Logger {
 public:
  void Dispatch(const com::Events&) override {}
  const channel::EventsSerializer& EventsSerializer() const override { return channel::SharedStringEventSerializer(); }
  [[noreturn]] void Fatal(std::string_view line) override {
    ADD_FAILURE() << "Fatal: " << line;
    std::abort();
  }
  void Print(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The first line holding the text, or "" when none does.
  std::string LineWith(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return line;
    }
    return "";
  }
  std::string All() const {
    std::string all;
    for (const auto& line : Lines()) all += line + "\n";
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// PATH replaced for the test's length.
class MediaSearchPath {
 public:
  explicit MediaSearchPath(const std::string& path) {
    const char* old = std::getenv("PATH");
    previous_ = old ? old : "";
    ::setenv("PATH", path.c_str(), 1);
  }
  ~MediaSearchPath() { ::setenv("PATH", previous_.c_str(), 1); }
  MediaSearchPath(const MediaSearchPath&) = delete;
  MediaSearchPath& operator=(const MediaSearchPath&) = delete;

 private:
  std::string previous_;
};

}  // namespace zelvoh::testing
