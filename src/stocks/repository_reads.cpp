/*
 * Serves single repository files over HTTP, either as stored or, for certain record files,
 * deciphered. A request's path first passes the tree rule for its member, is then resolved to an
 * existing file inside the repository, and may be replaced by a fallback path from the query when
 * that resolution fails. The rule and the resolution are separate steps: the rule lets outside
 * paths through and counts on the resolution to reject them, so neither is enough alone.
 */
#include "stocks/repository_reads.h"

#include <algorithm>
#include <vector>

#include "com/accounts/member.h"
#include "com/core/coder.h"
#include "com/core/encoding.h"
#include "com/core/file_system.h"
#include "com/core/safe_path.h"
#include "com/core/settings.h"
#include "com/core/storage.h"
#include "com/web/responders.h"
#include "http/serve_file.h"

namespace zelvoh::stocks {

using namespace zelvoh::com;

namespace {

// "ifMissing" values shorter than this are not read.
constexpr size_t kIfMissingMinimum = 2;

std::string RepositoryRoot() { return CleanPath(RepositoryPath); }

}  // namespace

com::RouteText CleanedRelativePath() {
  // Appended rather than prefixed: g++ 12 takes "/" + a temporary string for an
  // overlapping copy (-Wrestrict, a false positive).
  return [](const http::Request&, const http::Params& p) { return CleanPath(std::string("/").append(p.ByName("relativePath"))); };
}

Result<std::string> ResolveRepositoryFile(std::string_view relativePath) {
  const std::string root = RepositoryRoot();
  std::string full = CleanPath(root + "/" + std::string(relativePath));
  // The text check comes first, the symbolic link check last. With root "/srv/repo", "a/../../x"
  // joins and cleans to "/srv/x" and is refused; an empty path cleans to the root itself and is
  // refused too.
  if (full == root || !IsInside(full, root) || !StoredPathResolvesInside(full, root)) {
    return {"", Errorf("{} leads outside the repository", QuoteText(relativePath))};
  }
  auto [info, err] = FS().Stat(full);
  if (err) return {"", err};
  if (info.IsDir()) return {"", Errorf("{} is a folder", QuoteText(relativePath))};
  return {std::move(full), Error()};
}

bool OpenForReading(const Sec& sec, const std::string& fullPath) {
  const std::string root = RepositoryRoot();
  // A path that leads outside is left to the resolution, which finds it missing.
  if (!IsInside(fullPath, root)) return true;
  // Must stay ahead of the loop: "/stocks" there would otherwise open the packages to every
  // member.
  if (IsInside(fullPath, root + "/stocks/packages")) return sec.PayloadMember().IsInternal;
  // Every signed-in member may read QR images: their names are keyed hashes nobody can guess.
  for (const char* tree : {"/stocks", "/fleets/configurations", "/sites", "/static", "/authorities", "/tmp/qr"}) {
    if (IsInside(fullPath, root + tree)) return true;
  }
  return sec.PayloadMember().IsInternal;
}

namespace {

void readRepFileWith(http::WorkPool& deciphering, http::ResponseWriter& w, http::Request& r, const http::Params& p,
                     const Sec& sec) {
  WriteAllowCrossOriginHeaders(w, r);
  // What members store is served, never run or rendered as a page of this origin.
  http::MarkInertFile(w);
  const bool decode = r.Query().Get("decode") == "true";
  const std::string relativePath = p.ByName("relativePath");
  // True means the 403 is already written, so the caller must return without answering again.
  auto refusedTree = [&](const std::string& asked) {
    if (OpenForReading(sec, CleanPath(RepositoryRoot() + "/" + asked))) return false;
    RespondMessage(w, r, asked + " is protected", 403);
    return true;
  };
  // Judged before the file is looked up, so a refused member gets 403 whether or not it exists.
  if (refusedTree(relativePath)) return;

  auto [full, missing] = ResolveRepositoryFile(relativePath);
  if (missing) {
    const std::string ifMissing = r.Query().Get("ifMissing");
    if (ifMissing.size() < kIfMissingMinimum) {
      RespondErrorAsAMessage(w, r, missing, 404);
      return;
    }
    auto [alternative, decodeErr] = Base64Decode(ifMissing);
    if (decodeErr) {
      RespondErrorAsAMessage(w, r, decodeErr, 404);
      return;
    }
    // The fallback comes from the query, not the route, so it passes the checks itself before it
    // is resolved.
    if (RefusedRepositoryRead(w, r, p, CleanPath("/" + alternative)) || refusedTree(alternative)) return;
    auto [resolved, stillMissing] = ResolveRepositoryFile(alternative);
    if (stillMissing) {
      RespondErrorAsAMessage(w, r, stillMissing, 404);
      return;
    }
    full = std::move(resolved);
  }

  if (decode) {
    const auto acceptable = AcceptableAuthoritiesPaths(r, p);
    if (std::find(acceptable.begin(), acceptable.end(), full) != acceptable.end()) {
      // The path is copied into the task, which may run after this function has returned; the
      // writer and request are only referenced and must live until it ends.
      http::RunOn(deciphering, w, r, [&w, &r, full = full] {
        auto [file, err] = DecryptFileToBytes(full, DurableCoder);
        if (err) {
          RespondErrorAsAMessage(w, r, err, 417);
          return;
        }
        w.Header().Set("Content-Type", "application/json");
        http::ServeContent(w, r, file.Info.Name, file.Info.ModTime, file.Plain);
      });
      return;
    }
    if (relativePath.find("authorities") != std::string::npos) {
      RespondMessage(w, r, "paths point to non acceptable authorities files", 403);
      return;
    }
  }
  FS().ServeFile(w, r, full);
}

}  // namespace

GuardedBody ReadRepFile(http::WorkPool& deciphering) {
  // The handler keeps a reference to the pool, which must therefore outlive it.
  return [&deciphering](http::ResponseWriter& w, http::Request& r, const http::Params& p, const Sec& sec) {
    readRepFileWith(deciphering, w, r, p, sec);
  };
}

}  // namespace zelvoh::stocks
