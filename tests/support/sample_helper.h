#pragma once
// The sample estate made as the run command makes it (seed step, then the sample tool),
// and the helper binary served over it off-line on a free loopback port, called with the
// sample player's token.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "com/core/coder.h"
#include "http/client.h"
#include "support/helper_process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/zelvoh_binary.h"

namespace zelvoh::testing {

// This process's open-file limit raised to its hard limit: it may open as many sockets
// as it sends requests, and a helper it starts inherits the limit.
inline void RaiseOpenFileLimit() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

struct SampleHelper {
  std::filesystem::path repo, conf, tokenFile;
  uint16_t port = FreePort();
  std::string address = "http://127.0.0.1:" + std::to_string(port);
  std::map<std::string, std::string> env;
  std::string token, gidDid;
  // Put before the helper's command line (a program that runs it under other limits).
  std::vector<std::string> launcher;
  // Added to the sample tool's command line ("-players", "200").
  std::vector<std::string> estateArgs;
  // The gid-dids of the sample's players when it has more than one, the main one first.
  std::vector<std::string> players;

  // Folders under `scratch`, the repository at `repository`; `coderFill` draws the shared
  // key set of the environment, so that tests running side by side differ.
  SampleHelper(const std::filesystem::path& scratch, std::filesystem::path repository, char coderFill)
      : repo(std::move(repository)),
        conf(scratch / "conf"),
        tokenFile(scratch / "token"),
        env{{"ZELVOH_SHARED_DURABLE_CODER", std::string(88, coderFill)}, {"HOME", scratch.string()}} {}

  void MakeEstate() {
    ASSERT_EQ(RunProgram({"/bin/bash", std::string(ZELVOH_SOURCE_DIR) + "/scripts/seed-repository.sh", repo.string()})
                  .status,
              0);
    std::vector<std::string> command = {AppBinary("sample_estate"), "-repository", repo.string(), "-conf",
                                        conf.string(), "-token-file", tokenFile.string(), "-address", address};
    command.insert(command.end(), estateArgs.begin(), estateArgs.end());
    ProgramRun made = RunProgram(command, env);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(made.out, found, std::regex("/fleets/hello/([^/]+)/speaking"))) << made.out;
    gidDid = found[1].str();
    players.clear();
    if (std::regex_search(made.out, found, std::regex("\nplayers: ([^\n]+)"))) {
      std::string listed = found[1].str();
      for (size_t at = 0; at <= listed.size();) {
        const size_t comma = std::min(listed.find(',', at), listed.size());
        players.push_back(listed.substr(at, comma - at));
        at = comma + 1;
      }
    }
    token = ReadRaw(tokenFile.string());
    while (!token.empty() && token.back() == '\n') token.pop_back();
    ASSERT_FALSE(token.empty());
  }

  // The helper, once it serves: it listens before its start-up, and the lines its start-up
  // says are read once it answers.
  std::unique_ptr<HelperProcess> Start() {
    std::vector<std::string> command = launcher;
    for (std::string part : {ZelvohBinary(), std::string("-conf"), conf.string(), std::string("-repository"),
                             repo.string(), std::string("-port"), std::to_string(port), std::string("-hosts"),
                             std::string("127.0.0.1,localhost"), std::string("-off-line")}) {
      command.push_back(std::move(part));
    }
    auto helper = std::make_unique<HelperProcess>(command, env);
    EXPECT_TRUE(helper->WaitFor("HTTP server is listening")) << helper->err;
    for (int i = 0; i < 600; i++) {
      http::ClientRequest probe;
      probe.Url = address + "/version";
      if (!http::Perform(std::move(probe)).second) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(helper->WaitFor("## preflight")) << helper->err;
    return helper;
  }

  // Start(), its standard error read while it serves so that its log never stops it;
  // `started` is how much of it the start wrote.
  std::unique_ptr<HelperProcess> StartReading() {
    auto helper = Start();
    started = helper->err.size();
    reader = std::thread([h = helper.get()] { h->WaitFor(std::string(1, '\0')); });
    return helper;
  }
  // The estate made and StartReading(), this process's open-file limit raised first.
  std::unique_ptr<HelperProcess> ServeManyClients() {
    MakeEstate();
    RaiseOpenFileLimit();
    return StartReading();
  }
  // Stops a helper of StartReading() with the kill word.
  void StopReading(std::unique_ptr<HelperProcess>& helper) {
    helper->Send("SHUKBP\n");
    reader.join();
    EXPECT_EQ(helper->Wait(), 1);
    // What the helper said last tells why a test that failed did.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "the helper's last words: "
                    << helper->err.substr(helper->err.size() - std::min<size_t>(helper->err.size(), 4096));
    }
    helper.reset();
  }
  std::thread reader;
  size_t started = 0;
  // A case that stopped early (a failed assertion) has its helper process ended before
  // this, declared after it: the reader then sees its log close, and is waited for, so
  // that the case fails alone instead of ending the whole process.
  ~SampleHelper() {
    if (reader.joinable()) reader.join();
  }

  // Stops it with the kill word.
  static void Stop(std::unique_ptr<HelperProcess>& helper) {
    helper->Send("SHUKBP\n");
    EXPECT_EQ(helper->Wait(), 1);
    helper.reset();
  }

  http::Response Call(const std::string& method, const std::string& path, const std::string& body = "",
                      std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest request;
    request.Method = method;
    request.Url = address + path;
    request.Body = body;
    request.FollowRedirects = false;
    request.Header.Set("Authorization", "Bearer " + token);
    for (const auto& [name, value] : headers) request.Header.Set(name, value);
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }

  // A call with no token at all.
  http::Response Anonymous(const std::string& method, const std::string& path, const std::string& body,
                           const std::string& type) {
    http::ClientRequest request;
    request.Method = method;
    request.Url = address + path;
    request.Body = body;
    request.FollowRedirects = false;
    request.Header.Set("Content-Type", type);
    auto [response, err] = http::Perform(std::move(request));
    EXPECT_FALSE(err) << err.Text();
    return response;
  }
  // The token's own member record, the route that edits it, and the same with its notes
  // changed.
  nlohmann::ordered_json OwnMember() {
    auto read = Call("GET", "/authorities/member/me");
    EXPECT_EQ(read.Status, 200) << read.Body;
    return nlohmann::ordered_json::parse(read.Body, nullptr, false);
  }
  std::string MemberPath() {
    const auto member = OwnMember();
    return "/authorities/member/" + member.value("gid", "") + "-" + member.value("mid", "");
  }
  http::Response UpdateOwnNotes(const std::string& notes) {
    nlohmann::ordered_json member = OwnMember();
    member["notes"] = notes;
    return Call("PUT", "/authorities/member/" + member.value("gid", "") + "-" + member.value("mid", ""),
                member.dump());
  }
  // The administrator's key sign-in form, from the link the sample tool prints at each run:
  // its credentials are sealed with the configuration folder's key set. Empty when none.
  std::string SignInForm() {
    ProgramRun again = RunProgram({AppBinary("sample_estate"), "-repository", repo.string(), "-conf", conf.string(),
                                   "-token-file", tokenFile.string(), "-address", address},
                                  env);
    std::smatch link;
    if (!std::regex_search(again.out, link, std::regex("/activate/auto-connect/[^/]+/([0-9a-f]+)\\?"))) return "";
    auto [coder, coderErr] = com::LoadCoder((conf / ".coder.durable").string());
    if (coderErr) return "";
    auto [credentials, openErr] = coder.DecryptHexString(link[1].str());
    if (openErr) return "";
    const nlohmann::json opened = nlohmann::json::parse(credentials, nullptr, false);
    if (!opened.is_object() || opened.value("k", "").empty()) return "";
    return "gid-mid=" + opened.value("g", "") + "-" + opened.value("m", "") + "&key=" + opened.value("k", "");
  }
  // The player's hello as the sample prints it, its clock on time: its queue comes back in
  // the answer.
  http::Response Hello() {
    return Call("POST", "/fleets/hello/" + gidDid + "/speaking/-1/" + HelloTime() + "/0", "", {{"Respond", "true"}});
  }
  // The time a hello names, in UTC as players write it.
  static std::string HelloTime() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char dateTime[32];
    std::strftime(dateTime, sizeof dateTime, "%Y-%m-%d_%H-%M-%S", &utc);
    return dateTime;
  }
};

}  // namespace zelvoh::testing
