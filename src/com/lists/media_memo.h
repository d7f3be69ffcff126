#pragma once
// A memo of media look-ups for one long operation on the calling thread. The lists
// store keeps one over a whole load, and the start-up keeps one over its whole preflight
// (load, quality warnings, track registration), where thousands of lists name the same
// media: every media is then looked up once, and the operation sees the file system as
// it first found each media. A memo made while another is alive on the thread joins it.
#include <string>
#include <unordered_map>
#include <vector>

#include "com/core/error.h"

namespace zelvoh::com {

class MediaMemo {
 public:
  MediaMemo();
  ~MediaMemo();
  MediaMemo(const MediaMemo&) = delete;
  MediaMemo& operator=(const MediaMemo&) = delete;

  // The calling thread's memo, or null.
  static MediaMemo* Current();
  // Makes a memo (or none) the calling thread's for the guard's life: work handed to
  // another thread by the memo's thread, which does not use the memo meanwhile.
  class Lent {
   public:
    explicit Lent(MediaMemo* memo);
    ~Lent();
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

   private:
    MediaMemo* saved_;
  };

 private:
  friend Result<std::string> FindMediaFile(const std::string&, const std::vector<std::string>&);
  friend std::vector<Result<std::string>> FindMediaFiles(const std::vector<std::string>&,
                                                         const std::vector<std::string>&);
  friend std::vector<const Result<std::string>*> FindMediaFilesHeld(std::vector<std::string>,
                                                                    const std::vector<std::string>&,
                                                                    std::vector<Result<std::string>>&);
  // The thread's memo when it serves these extensions (the first it is asked with).
  static MediaMemo* For(const std::vector<std::string>& extensions);
  MediaMemo* outer_;
  const std::vector<std::string>* extensions_ = nullptr;
  std::unordered_map<std::string, Result<std::string>> found_;
};

// CandidateFileExistence of the base path with the extensions, answered from the
// thread's memo when one is alive.
Result<std::string> FindMediaFile(const std::string& basePath, const std::vector<std::string>& extensions);
// CandidateFileExistence of each base path, the same answers in the same order. A folder
// that holds many of the bases is read once instead of examining each candidate name.
std::vector<Result<std::string>> CandidateFilesExistence(const std::vector<std::string>& basePaths,
                                                         const std::vector<std::string>& suffixes);
// FindMediaFile of each base path, the same answers in the same order, with the media
// the memo does not know yet looked up together (CandidateFilesExistence).
std::vector<Result<std::string>> FindMediaFiles(const std::vector<std::string>& basePaths,
                                                const std::vector<std::string>& extensions);
// The same answers, not copied: each points into the thread's memo, or into held when
// no memo serves, and stays valid while that lives and held is left alone.
std::vector<const Result<std::string>*> FindMediaFilesHeld(std::vector<std::string> basePaths,
                                                           const std::vector<std::string>& extensions,
                                                           std::vector<Result<std::string>>& held);

}  // namespace zelvoh::com
