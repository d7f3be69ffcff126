// The decision to start the program once more with the thread caches off, and the
// environment each start leaves.
#include <gtest/gtest.h>

#include <map>

#include "../../app/start_again.h"

namespace {

using zelvoh::app::PlanStart;
using zelvoh::app::startFacts;
using zelvoh::app::startPlan;

using environment = std::map<std::string, std::string>;

constexpr const char* kProgram = "/opt/zelvoh/zelvoh";

void applyTo(environment& env, const std::vector<zelvoh::app::envChange>& changes) {
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
}

std::optional<std::string> lookUp(const environment& env, const std::string& name) {
  auto at = env.find(name);
  return at == env.end() ? std::nullopt : std::optional<std::string>(at->second);
}

startFacts factsFrom(const environment& env, std::vector<std::string> args, std::string exe = kProgram) {
  startFacts facts;
  facts.args = std::move(args);
  facts.tunables = lookUp(env, "GLIBC_TUNABLES");
  facts.given = lookUp(env, "ZELVOH_TUNABLES_GIVEN");
  facts.exe = std::move(exe);
  facts.program = kProgram;
  return facts;
}

// Each long-serving start restarts once with the caches off, and the second start leaves
// exactly the caller's environment (so the programs it starts see it), whatever the caller
// had set; the second start never asks for a third.
TEST(StartAgain, TheSecondStartGivesTheCallerItsEnvironmentBack) {
  const environment callers[] = {
      {},
      {{"GLIBC_TUNABLES", ""}},
      {{"GLIBC_TUNABLES", "glibc.malloc.arena_max=2"}, {"PATH", "/bin"}},
  };
  for (const auto& caller : callers) {
    for (std::vector<std::string> args : {std::vector<std::string>{kProgram, "daemon"},
                                          std::vector<std::string>{kProgram, "-port", "9000"}}) {
      environment env = caller;
      startPlan first = PlanStart(factsFrom(env, args));
      ASSERT_TRUE(first.restart) << args[1];
      applyTo(env, first.now);
      const std::string tunables = lookUp(env, "GLIBC_TUNABLES").value_or("");
      EXPECT_TRUE(tunables.ends_with("glibc.malloc.tcache_count=0")) << tunables;
      const std::string callerTunables = lookUp(caller, "GLIBC_TUNABLES").value_or("");
      EXPECT_TRUE(tunables.starts_with(callerTunables)) << tunables;

      startPlan second = PlanStart(factsFrom(env, args));
      EXPECT_FALSE(second.restart);
      applyTo(env, second.now);
      EXPECT_EQ(env, caller);

      // Had the restart failed, the first start too goes on with the caller's environment.
      environment unstarted = caller;
      applyTo(unstarted, first.now);
      applyTo(unstarted, first.ifNoStart);
      EXPECT_EQ(unstarted, caller);
    }
  }
}

TEST(StartAgain, RestartsOnlyALongServingProgramThatCanBeStartedAgain) {
  struct startCase {
    const char* name;
    std::vector<std::string> args;
    environment env;
    std::string exe = kProgram;
    bool secure = false;
    bool restart;
  };
  const startCase cases[] = {
      {"helper", {kProgram, "-off-line"}, {}, kProgram, false, true},
      {"daemon", {kProgram, "DAEMON"}, {}, kProgram, false, true},
      {"no argument", {kProgram}, {}, kProgram, false, false},
      {"version", {kProgram, "Version"}, {}, kProgram, false, false},
      {"infos", {kProgram, "infos"}, {}, kProgram, false, false},
      {"cleanup", {kProgram, "cleanup", "/tmp/r"}, {}, kProgram, false, false},
      {"usage", {kProgram, "-help"}, {}, kProgram, false, false},
      // Started as "ld-linux-x86-64.so.2 /opt/zelvoh/zelvoh daemon": the executable is the loader.
      {"through the loader", {kProgram, "daemon"}, {}, "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", false, false},
      {"no /proc", {kProgram, "daemon"}, {}, "", false, false},
      {"privileged", {kProgram, "daemon"}, {}, kProgram, true, false},
      {"caller's own cache setting", {kProgram, "daemon"}, {{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=7"}}, kProgram,
       false, false},
  };
  for (const auto& c : cases) {
    startFacts facts = factsFrom(c.env, c.args, c.exe);
    facts.secure = c.secure;
    startPlan plan = PlanStart(facts);
    EXPECT_EQ(plan.restart, c.restart) << c.name;
    if (!c.restart) EXPECT_TRUE(plan.now.empty()) << c.name;  // the environment stays as given
  }
}

// The marker alone decides the second start, in any mode: it is put back and removed.
TEST(StartAgain, TheMarkerIsRemovedInEveryMode) {
  for (const char* mode : {"version", "daemon"}) {
    environment env = {{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0"}, {"ZELVOH_TUNABLES_GIVEN", "-"}};
    startPlan plan = PlanStart(factsFrom(env, {kProgram, mode}));
    EXPECT_FALSE(plan.restart) << mode;
    applyTo(env, plan.now);
    EXPECT_TRUE(env.empty()) << mode;
  }
}

}  // namespace
