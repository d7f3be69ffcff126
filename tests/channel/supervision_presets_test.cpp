// Supervision presets read from the configuration folder: the menu of the supervision
// pages, the file names of snapshots and what templates get from the Shared handle.
#include <gtest/gtest.h>

#include <string>

#include "channel/supervision_presets.h"
#include "com/core/presets.h"
#include "com/core/settings.h"
#include "com/web/templates.h"
#include "support/temp_dir.h"

namespace zelvoh::channel {
namespace {

// Points the process-wide com::ConfPath at a temporary folder, so that the loader and the menu,
// which take no path, read the presets.json a test writes there.
class SupervisionPresets : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = com::ConfPath;
    com::ConfPath = conf_.Path();
  }
  // The path is global: left as it is, later tests would look in this fixture's folder.
  void TearDown() override { com::ConfPath = saved_; }
  void Write(const std::string& json) { conf_.Write("presets.json", json); }

  zelvoh::testing::TempDir conf_;
  std::string saved_;
};

TEST_F(SupervisionPresets, WithoutAFileTheMenuIsEmpty) {
  EXPECT_EQ(SupervisionHTMLMenu("*", false, false, false), "<ul>\n</ul>\n");
  // An object where a list is expected, a name that is a number, and text that is not JSON each
  // give no presets at all.
  for (const char* bad : {"{\"name\": \"x\"}", "[{\"name\": 3}]", "not json"}) {
    Write(bad);
    EXPECT_TRUE(com::LoadPresets().empty()) << bad;
  }
}

TEST_F(SupervisionPresets, TheMenuIsInNameOrderWithTheCurrentTargetPlain) {
  Write(R"([{"name": "b", "target": "acc.g2", "useForAnalytics": true},
            {"name": "A", "target": "acc.g1,acc.g3"},
            {"name": "a", "target": "*", "useForSnapShots": true}])");
  const com::Presets presets = com::LoadPresets();
  ASSERT_EQ(presets.size(), 3u);
  // Loading keeps the file's order (0 is "b", 2 is "a"); only the menu sorts.
  EXPECT_TRUE(presets[0].UseForAnalytics);
  EXPECT_TRUE(presets[2].UseForSnapShots);
  // The preset whose target equals the first argument gets no link, here "a" with "*". The middle
  // flag becomes sb, the outer two hp and ss.
  EXPECT_EQ(SupervisionHTMLMenu("*", true, false, true),
            "<ul>\n"
            "<li><a href=\"/e/supervision?target=acc.g1%2Cacc.g3&sb=false&hp=true&ss=true\">A</a></li>\n"
            "<li>a</li>\n"
            "<li><a href=\"/e/supervision?target=acc.g2&sb=false&hp=true&ss=true\">b</a></li>\n"
            "</ul>\n");
  // With acc.g2 current, "b" turns plain and "a" gains a link, its "*" written %2A.
  EXPECT_EQ(SupervisionHTMLMenu("acc.g2", false, true, false),
            "<ul>\n"
            "<li><a href=\"/e/supervision?target=acc.g1%2Cacc.g3&sb=true&hp=false&ss=false\">A</a></li>\n"
            "<li><a href=\"/e/supervision?target=%2A&sb=true&hp=false&ss=false\">a</a></li>\n"
            "<li>b</li>\n"
            "</ul>\n");
}

TEST_F(SupervisionPresets, NamesAreEscapedAndTargetsEncoded) {
  // The second preset is the current target, so escaping is checked for a plain name as well as a
  // linked one.
  Write(R"([{"name": "<script>alert(1)</script>", "target": "x\" onclick=\"y&z"},
            {"name": "<b>here</b>", "target": "here"}])");
  const std::string menu = SupervisionHTMLMenu("here", false, false, false);
  EXPECT_EQ(menu.find("<script>"), std::string::npos) << menu;
  EXPECT_EQ(menu.find("<b>"), std::string::npos) << menu;
  EXPECT_NE(menu.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << menu;
  EXPECT_NE(menu.find("<li>&lt;b&gt;here&lt;/b&gt;</li>"), std::string::npos) << menu;
  // Unencoded, the quote would close the href and the & would start another parameter.
  EXPECT_NE(menu.find("target=x%22+onclick%3D%22y%26z&sb="), std::string::npos) << menu;
}

TEST_F(SupervisionPresets, TheFileIsReadAnewOnEveryCall) {
  Write(R"([{"name": "one", "target": "1"}])");
  EXPECT_EQ(com::LoadPresets().size(), 1u);
  // A list kept from the first load would still count one.
  Write(R"([{"name": "one", "target": "1"}, {"name": "two", "target": "2"}])");
  EXPECT_EQ(com::LoadPresets().size(), 2u);
}

TEST(SupervisionPreset, SecureBaseFileName) {
  com::Preset p;
  // Letters are lowered; colon, slash and blank each give an underscore, hence two after "shops",
  // while a backslash beside a blank adds none.
  p.Name = "Shops: North/East \\Big\\ Ones";
  EXPECT_EQ(p.SecureBaseFileName(), "shops__north_east_big_ones");
}

TEST_F(SupervisionPresets, TemplatesReadThemThroughShared) {
  Write(R"([{"name": "b", "target": "2"}, {"name": "a", "target": "1", "useForSnapShots": true}])");
  auto t = com::TextTemplate();
  // The template runs on an empty value, so the presets can come only from Shared, in file order;
  // a flag absent from the JSON prints false.
  ASSERT_FALSE(t.Parse("t", "{{range (Shared).Presets}}{{.name}}={{.target}}:{{.useForSnapShots}} {{end}}"));
  std::string out;
  ASSERT_FALSE(t.ExecuteTemplate(out, "t", tmpl::Value()));
  EXPECT_EQ(out, "b=2:false a=1:true ");
}

}  // namespace
}  // namespace zelvoh::channel
