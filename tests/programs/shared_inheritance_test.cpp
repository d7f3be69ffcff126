// Channels on single lines of parents share what they inherit: generated programs
// (lines and trees of parents, replaced and repeated references, equal selectors, faulty
// actions, missing parents, includes, and shapes that take the channel-by-channel walk)
// give the same lists, reports and texts both ways; long lines parse without deepening
// the stack; a shared list reads the same from many threads.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "parser_fixture.h"

namespace zelvoh::programs {
namespace {

class SharedInheritanceTest : public ParserTest {};

struct generatedProgram {
  std::vector<std::pair<std::string, std::string>> files;  // the main file first
};

// Channels named so that their order differs from the order they are written in.
generatedProgram generateProgram(uint32_t seed) {
  std::mt19937 random(seed);
  auto chance = [&random](int percent) { return static_cast<int>(random() % 100) < percent; };
  auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const bool mixedStarts = chance(15);  // weekdays and days of the month beside times
  const bool twoActors = chance(20);
  const bool tangled = chance(25);
  // Few starts make many equal selectors; references make replacements.
  const int starts = chance(40) ? 6 : 600;
  const int referenceRate = std::vector<int>{0, 15, 50}[pick(3)];
  const int channels = 1 + pick(24);
  std::vector<std::string> names;
  for (int k = 0; k < channels; k++) names.push_back("c" + std::to_string(pick(3) * 37 + k * 13 % 29) + "x" + std::to_string(k));
  if (chance(10) && channels > 2) names[channels - 1] = names[pick(channels - 1)];  // a later header replaces one

  auto selectorText = [&]() {
    std::string head;
    if (chance(referenceRate)) head += "$r" + std::to_string(pick(4)) + " = ";
    if (mixedStarts && chance(30)) {
      head += chance(50) ? "* sat * *" : "[" + std::to_string(1 + pick(3)) + ":15] * * *";
    } else {
      const int start = pick(starts);
      const std::string hour = (start / 60 < 10 ? "0" : "") + std::to_string(start / 60);
      const std::string minute = (start % 60 < 10 ? "0" : "") + std::to_string(start % 60);
      head += "* * * " + hour + ":" + minute + ":00>" + hour + ":" + minute + ":30";
    }
    std::string actions = "a1 -> pause()\n";
    if (twoActors) actions += chance(80) ? "v1 -> idle()\n" : "";
    if (chance(8)) actions += "a1 -> idle()\n";
    if (chance(8)) actions = "a1 -> play(object:nothing)\n" + std::string(twoActors ? "v1 -> idle()\n" : "");
    return head + " {\n" + actions + "}\n";
  };

  std::string head = std::string("#actors:\na1 = audio\n") + (twoActors ? "v1 = video\n" : "") +
                     "#lists:\nmorning = *:/lists/o/L1.json\n";
  std::vector<std::string> parts(2);
  const bool twoFiles = chance(30);
  for (int k = 0; k < channels; k++) {
    std::string header = "#channel: " + names[k];
    // Mostly a parent written earlier (lines and trees); in some programs any channel,
    // two parents or itself (loops and diamonds, walked channel by channel).
    const int shape = pick(100);
    if (shape < 70 && k > 0) {
      header += "<" + names[pick(k)];
    } else if (shape < 76) {
      header += "<ghost" + std::to_string(pick(2));
    } else if (shape < 79 && tangled) {
      header += "<" + names[pick(channels)] + "<" + names[pick(channels)];
    } else if (shape < 81 && tangled) {
      header += "<" + names[pick(channels)];
    } else if (shape < 82 && tangled) {
      header += "<" + names[k];
    }
    std::string text = header + "\n";
    const int selectors = pick(6);
    for (int s = 0; s < selectors; s++) text += selectorText();
    parts[twoFiles && k % 2 == 1 ? 1 : 0] += text;
  }
  generatedProgram program;
  if (twoFiles) {
    program.files.push_back({"/g/main.grid", head + parts[0].substr(0, parts[0].size() / 2) + "include part.grid\n"});
    // The includer's rest goes after the include, into whatever channel it last opened.
    program.files[0].second += parts[0].substr(parts[0].size() / 2);
    program.files.push_back({"/g/part.grid", parts[1]});
  } else {
    program.files.push_back({"/g/main.grid", head + parts[0]});
  }
  return program;
}

// Everything a parse shows: each channel's size and selectors in order, the reports'
// texts and the text report with its summary.
std::string everythingOf(const Parser& parser) {
  std::string sizes;
  for (const auto& [cid, channel] : parser.Program->channels)
    sizes += cid + " " + std::to_string(channel.selectors.size()) + "\n";
  return sizes + SelectorsDigest(parser) + parser.TextualRepresentation(false, true);
}

bool anyShared(const Parser& parser) {
  for (const auto& [cid, channel] : parser.Program->channels)
    if (channel.selectors.Shared()) return true;
  return false;
}

TEST_F(SharedInheritanceTest, GeneratedProgramsGiveTheSameListsAndReportsBothWays) {
  int shared = 0;
  const int programs = 600;
  for (uint32_t seed = 1; seed <= programs; seed++) {
    const generatedProgram program = generateProgram(seed);
    VirtualFiles refs;
    for (const auto& [path, text] : program.files) refs.References[path].Bytes = text;
    std::string results[2];
    for (const bool share : {true, false}) {
      Parser parser = NewParser(tmp.Path(), "pid", &store);
      parser.shareInheritedSelectors = share;
      ASSERT_FALSE(parser.ParseBytes(program.files[0].second, program.files[0].first, &refs));
      if (share && anyShared(parser)) shared++;
      results[share ? 0 : 1] = everythingOf(parser);
    }
    ASSERT_EQ(results[0], results[1]) << "seed " << seed << "\n" << program.files[0].second
                                      << (program.files.size() > 1 ? program.files[1].second : "");
  }
  // Most generated programs have the shape whose lists are shared.
  EXPECT_GT(shared, programs / 4);
}

// The edge cases written out: a line with an equal selector every few channels, the
// first of a repeated reference passing on while the repeats stay, a reference replaced
// halfway down, and a missing parent beside the real one.
TEST_F(SharedInheritanceTest, WrittenLinesGiveTheSameListsAndReportsBothWays) {
  std::string line = "#actors:\na1 = audio\n";
  for (int i = 0; i < 40; i++) {
    line += "#channel: n" + std::to_string(i) + (i == 0 ? "" : "<n" + std::to_string(i - 1)) +
            (i == 7 ? "<ghost" : "") + "\n";
    // Equal selectors every seven channels, without references; replaced ones apart.
    line += i % 7 == 0 ? "* * * 05:00:00>05:30:00 {\na1 -> pause()\n}\n"
                       : (i % 5 == 0 ? "$keep = " : i % 3 == 0 ? "$r" + std::to_string(i % 4) + " = " : std::string()) +
                             "* * * 1" + std::to_string(i % 10) + ":" + std::to_string(10 + i) + ":00>23:00:00 {\na1 -> pause()\n}\n";
    // Two references repeated in one channel, the later written starting first.
    if (i == 12)
      for (const char* head : {"$r1 = * * * 09:00:00>09:10:00", "$b = * * * 08:20:00>08:30:00",
                               "$r1 = * * * 08:00:00>08:10:00", "$b = * * * 07:00:00>07:10:00"})
        line += std::string(head) + " {\na1 -> pause()\n}\n";
  }
  std::string results[2];
  for (const bool share : {true, false}) {
    Parser parser = NewParser(tmp.Path(), "pid", &store);
    parser.shareInheritedSelectors = share;
    ASSERT_FALSE(parser.ParseBytes(line, "/g/line.grid", nullptr));
    if (share) {
      EXPECT_TRUE(parser.Program->channels.at("n39").selectors.Shared());
    }
    results[share ? 0 : 1] = everythingOf(parser);
  }
  EXPECT_EQ(results[0], results[1]);
}

// 100,000 channels, each the parent of the next: the shared walk, and the walk channel by
// channel (taken here for a second parent), follow the line on a stack of their own.
TEST_F(SharedInheritanceTest, LongLinesOfParentsParseWithoutDeepeningTheStack) {
  const int channels = 100000;
  std::string shared = "#actors:\na1 = audio\n";
  std::string walked = shared + "#channel: base\n";
  for (int i = 0; i < channels; i++) {
    const std::string header = "#channel: c" + std::to_string(i) + (i == 0 ? "" : "<c" + std::to_string(i - 1));
    shared += header + "\n* * * " + std::to_string(10 + i / 10000) + ":" + std::to_string(10 + i / 100 % 50) + ":" +
              std::to_string(10 + i % 50) + ">23:59:59 {\na1 -> pause()\n}\n";
    walked += header + (i == channels - 1 ? "<base" : "") + "\n";
  }
  // The earliest start, 10:10:10, is that of c0, c50, c5000 and c5050: the last
  // channel's list opens with the nearest one's.
  auto sharedParse = Parse(shared, "/g/shared.grid");
  const auto& last = sharedParse.Program->channels.at("c" + std::to_string(channels - 1)).selectors;
  EXPECT_TRUE(last.Shared());
  ASSERT_EQ(last.size(), static_cast<size_t>(channels));
  EXPECT_EQ(last.front()->SelectorLine->Nb, 4 + 4 * 5050u);
  EXPECT_EQ(sharedParse.Program->channels.at("c1").selectors.size(), 2u);

  auto walkedParse = Parse(walked, "/g/walked.grid");
  EXPECT_TRUE(walkedParse.Report.at("/g/walked.grid").Issues.empty());
  EXPECT_TRUE(walkedParse.Program->channels.at("c0").selectors.empty());
}

// Players of one program read a channel's shared list at once: each sees the whole list,
// built once.
TEST_F(SharedInheritanceTest, ASharedListReadsTheSameFromManyThreads) {
  std::string text = "#actors:\na1 = audio\n";
  for (int i = 0; i < 300; i++)
    text += "#channel: c" + std::to_string(i) + (i == 0 ? "" : "<c" + std::to_string(i - 1)) + "\n* * * " +
            std::to_string(10 + i / 60) + ":" + std::to_string(10 + i % 50) + ":00>23:00:00 {\na1 -> pause()\n}\n";
  auto parser = Parse(text);
  const Channel& last = parser.Program->channels.at("c299");
  ASSERT_TRUE(last.selectors.Shared());
  std::vector<const Selector*> seen[4];
  std::vector<std::thread> readers;
  for (auto& list : seen)
    readers.emplace_back([&last, &list] {
      for (const auto& s : last.selectors) list.push_back(s.get());
    });
  for (auto& reader : readers) reader.join();
  for (const auto& list : seen) {
    EXPECT_EQ(list.size(), 300u);
    EXPECT_EQ(list, seen[0]);
  }
  EXPECT_EQ(&last.selectors.List(), &last.selectors.List());
}

}  // namespace
}  // namespace zelvoh::programs
