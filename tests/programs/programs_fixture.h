/*
 * Gives each test its own temporary media tree, list store and program, so that tests share no
 * objects. SetUp points the global repository paths at the temporary directory, writes the media
 * files, stores the lists, and then builds a dosage and a sequence on the same shared list
 * pointers that a test finds in lists. EventsOf turns an action into events using that program,
 * the store and ctx, which a test may alter first. Names and Accesses reduce the resulting text to
 * one space-joined string for comparison.
 */
#pragma once
// A repository with three stored lists (A, B and C, ten tracks each, with original and
// normalized media files), a program that declares them, and the helpers that read
// queue events back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "channel/media_payload.h"
#include "com/core/settings.h"
#include "com/lists/lists_storage.h"
#include "programs/actions.h"
#include "programs/exe_ctx.h"
#include "programs/program.h"
#include "programs_support.h"
#include "support/temp_dir.h"

namespace zelvoh::testing {

class ProgramsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    com::SetRepositoryPaths(tmp.Path());
    // Only the first element names std::pair: the element type is deduced from it, and the bare
    // braces after it convert to that type.
    for (const auto& [lid, prefix] : {std::pair{"A", "a"}, {"B", "b"}, {"C", "c"}}) {
      for (int i = 0; i < 10; i++) {
        for (const char* variant : {"o", "n"}) {
          // For prefix "a", i = 0 and variant "n" this is stocks/catalogs/cat/n/a0.mp3 under the
          // temporary directory.
          const auto media = std::filesystem::path(tmp.Path()) / "stocks/catalogs/cat" / variant /
                             (std::string(prefix) + std::to_string(i) + ".mp3");
          // An ofstream does not create directories; repeating the call for an existing one is
          // harmless.
          std::filesystem::create_directories(media.parent_path());
          std::ofstream(media) << "media";
        }
      }
      auto list = List(lid, std::string("/lists/o/") + lid + ".json", prefix, 10);
      store.StoreList(list);
      lists[lid] = std::make_shared<const com::List>(list);
    }
    // ctx.Locale is "en_US", which has no entry of its own here, only "*" and "fr_FR".
    program->localizedLists["morning"] = {{"*", "/lists/o/A.json"}, {"fr_FR", "/lists/o/B.json"}};
    // No list is stored under this access, so "ghost" is a declared name without a list behind it.
    program->localizedLists["ghost"] = {{"*", "/lists/o/ghost.json"}};

    programs::Dosage blend;
    blend.name = "blend";
    // The doses add up to 100. "evening" is absent from localizedLists; its dose carries the list
    // pointer itself.
    blend.doses = {{75, "morning", {{"*", lists["A"]}}}, {25, "evening", {{"*", lists["C"]}}}};
    program->dosages["blend"] = blend;
    programs::Sequence opening;
    opening.Name = "opening";
    opening.Items = {{0, {2, lists["A"]}}, {1, {1, lists["C"]}}};
    program->sequences["opening"] = opening;

    ctx.ChannelId = "main";
    ctx.Locale = "en_US";
    ctx.Variant = "o";
  }
  // The paths are global, so they are reset here, before the tmp member is destroyed.
  void TearDown() override { com::SetRepositoryPaths(""); }

  // A list of count tracks "/cat/o/<prefix><i>.mp3" titled "<prefix><i>".
  static com::List List(const std::string& lid, const std::string& access, const std::string& prefix, int count) {
    com::List list;
    list.Lid = lid;
    list.Access = access;
    list.Name = lid;
    for (int i = 0; i < count; i++) {
      com::ListTrack t;
      t.Access = "/cat/o/" + prefix + std::to_string(i) + ".mp3";
      t.Line1 = prefix + std::to_string(i);
      list.Tracks[i] = t;
      list.AllTracks[i] = t;
    }
    return list;
  }

  com::Events EventsOf(const programs::Action& action, const programs::Actor& actor) {
    // The expectation is non-fatal because ASSERT macros need a void function; the null check
    // below then yields empty events.
    auto [made, err] = programs::newConcreteAction(action, program, store);
    EXPECT_FALSE(err) << err.Text();
    return made ? made->eventsFor(actor, ctx) : com::Events{};
  }

  // The payload of a queue event, or a payload text itself.
  static channel::MediaPayloads Entries(const std::string& text) {
    // Everything before the first "[" is dropped, and text without one is parsed as an empty
    // string.
    const auto open = text.find('[');
    return channel::ParseMediaPayloadsFromString(open == std::string::npos ? "" : text.substr(open));
  }
  static std::string Names(const std::string& text) {
    std::string out;
    for (const auto& p : Entries(text)) out += (out.empty() ? "" : " ") + p.Line1;
    return out;
  }
  static std::string Accesses(const std::string& text) {
    std::string out;
    for (const auto& p : Entries(text)) out += (out.empty() ? "" : " ") + p.Access;
    return out;
  }

  TempDir tmp;
  com::ListsStorage store;
  std::map<std::string, programs::ListRef> lists;
  std::shared_ptr<programs::Program> program = std::make_shared<programs::Program>();
  programs::ExeCtx ctx;
};

}  // namespace zelvoh::testing
