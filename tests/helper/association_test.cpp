// Association of an appliance through the helper, with the central administration API
// played by a loopback server.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "com/accounts/account_storage.h"
#include "com/accounts/member_links.h"
#include "com/core/storage.h"
#include "local_helper_fixture.h"

using namespace zelvoh;
namespace fs = std::filesystem;

namespace {

// Posts association requests to the local helper and checks what it asks of the central API, what
// it answers the player and which records it writes. An accepted association takes two central
// calls in order: the first returns the new ids and token, and the second uses them to fetch the
// member's data, which is then stored. Each test that needs central routes sets them before it
// sends. The ids in this answer and those built by AcmeData have to agree.
const std::string kAnswer = R"({"did":"0.acme.d9","gid":"0.acme.g9","eid":"0.acme.e9","mid":"0.acme.m9","token":"new-token"})";
// Compared byte for byte with the body central receives, so the helper has to forward it
// unchanged.
const std::string kRequest = R"({"hashPrefix":"0.acme","externalId":"ext-9","hash":"K7Q","aid":"a1"})";

// Builds one account, group, member and ensemble, plus one device for each id given, tied together
// by the same group and ensemble ids. One device id therefore makes five records.
com::MemberData AcmeData(const std::vector<std::string>& deviceIds) {
  com::MemberData data;
  data.Account.AccTid = "0.acme";
  data.Account.Name = "Acme";
  com::Group group;
  group.Gid = "0.acme.g9";
  group.AccTid = "0.acme";
  group.Name = "Main";
  group.MembersIds.push_back("0.acme.m9");
  group.EnsemblesIds.push_back("0.acme.e9");
  data.Groups = {group};
  data.Member.Gid = "0.acme.g9";
  data.Member.Mid = "0.acme.m9";
  data.Member.Email = com::Email{"m9@acme.example"};
  com::Ensemble ensemble;
  ensemble.Gid = "0.acme.g9";
  ensemble.Eid = "0.acme.e9";
  data.Ensembles = {ensemble};
  for (const auto& did : deviceIds) {
    com::Device device;
    device.Gid = "0.acme.g9";
    device.Eid = "0.acme.e9";
    device.Did = did;
    data.Devices.push_back(device);
  }
  // Fixed to the device named in kAnswer, whatever ids are passed in.
  data.CurrentDeviceId = "0.acme.d9";
  return data;
}

class Association : public zelvoh::testing::LocalHelper {
 protected:
  void CentralAccepts(const com::MemberData& data) {
    Central("/authorities/associate/", [](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(kAnswer);
    });
    auto [json, err] = com::CompactJson(data);
    // A failed ASSERT leaves only this helper, not the test, which would go on without the
    // identification route.
    ASSERT_FALSE(err);
    // The JSON is captured by value because the handler runs after this function has returned.
    Central("/authorities/identification/data/", [json](http::ResponseWriter& w, http::Request&) {
      w.WriteHeader(201);
      (void)w.Write(json);
    });
  }
};

TEST_F(Association, OffLineRefusesWithoutContactingAnything) {
  h_.online = false;
  auto answer = Send("POST", "/locally/associate/fr_FR", kRequest);
  EXPECT_EQ(answer.Status, 403);
  EXPECT_EQ(answer.Body, R"({"message": "The association of an appliance must be done while running online" })");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(Association, CentralRefusalReachesThePlayerAsItIs) {
  Central("/authorities/associate/", [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(406);
    (void)w.Write(R"({"message": "hash is not valid" })");
  });
  auto answer = Send("POST", "/locally/associate/fr_FR", kRequest);
  EXPECT_EQ(answer.Status, 406);
  EXPECT_EQ(answer.Body, R"({"message": "hash is not valid" })");
  EXPECT_EQ(answer.Header.Get("Content-Type"), "application/json");
  // A refusal ends the exchange: no token was given, so no member data is asked for.
  EXPECT_TRUE(CallsTo("/authorities/identification/").empty());
}

TEST_F(Association, AcceptedAssociationStoresTheReturnedMembersRecords) {
  CentralAccepts(AcmeData({"0.acme.d9"}));
  auto answer = Send("POST", "/locally/associate/fr_FR", kRequest);
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  EXPECT_EQ(answer.Body, kAnswer);
  EXPECT_EQ(answer.Header.Get("Content-Type"), "application/json");

  auto associate = CallsTo("/authorities/associate/");
  ASSERT_EQ(associate.size(), 1u);
  EXPECT_EQ(associate[0].method, "POST");
  EXPECT_EQ(associate[0].path, "/authorities/associate/fr_FR");
  EXPECT_EQ(associate[0].body, kRequest);
  EXPECT_EQ(associate[0].contentType, "application/json");
  EXPECT_EQ(associate[0].authorization, "client-token");
  // The data asked for is the associated member's, under its own token, not the
  // identity the installation had before.
  auto identification = CallsTo("/authorities/identification/data/");
  ASSERT_EQ(identification.size(), 1u);
  // The path joins the ids of kAnswer as group, device, member, which is not their order in the
  // JSON.
  EXPECT_EQ(identification[0].path, "/authorities/identification/data/0.acme.g9-0.acme.d9-0.acme.m9");
  EXPECT_EQ(identification[0].authorization, "new-token");

  auto [member, err] = com::SharedAccountStorage().GetMember(com::GidMid{"0.acme.g9", "0.acme.m9"});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(member.Email.String(), "m9@acme.example");
  const std::string accounts = repo + "/authorities/accounts/0.acme";
  EXPECT_TRUE(fs::exists(accounts + "/account.json"));
  com::Account account;
  // Reading the file back through DurableCoder checks that the record on disk is ciphered with
  // that coder, beyond the file merely being there.
  EXPECT_FALSE(com::LoadFromCipheredJsonFile(account, accounts + "/account.json", com::DurableCoder));
  EXPECT_EQ(account.Name, "Acme");
  int files = 0;
  // Only regular files count; the folders met on the way add 0.
  for (const auto& entry : fs::recursive_directory_iterator(accounts)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 5);  // account, group, member, ensemble, device
}

TEST_F(Association, ARecordThatCannotBeWrittenDoesNotStopTheOthers) {
  // The slash makes the first id unusable as a file name. It stands before the good one, so
  // finding 0.acme.d9 written shows that the storing went on after the error.
  CentralAccepts(AcmeData({"bad/device", "0.acme.d9"}));
  auto answer = Send("POST", "/locally/associate/fr_FR", kRequest);
  // The answer is an error even though the other records are kept; nothing is rolled back.
  EXPECT_EQ(answer.Status, 417);
  auto message = nlohmann::json::parse(answer.Body)["message"].get<std::string>();
  // rfind with position 0 matches only at the start, so this checks a prefix.
  EXPECT_EQ(message.rfind("Errors on association MemberData collection :CommitDevice - error: ", 0), 0u) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  // The other device and every other record were written.
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(repo + "/authorities/accounts/0.acme")) {
    files += entry.is_regular_file() ? 1 : 0;
  }
  // Six records came in and the bad device left no file: account, group, member, ensemble and one
  // device remain.
  EXPECT_EQ(files, 5);
}

TEST_F(Association, IdentificationFailuresAnswer412) {
  Central("/authorities/associate/", [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write(kAnswer);
  });
  // Association succeeds and only the second call fails. Its 403 reaches the player as 412,
  // whereas a refusal by the first call is passed on with its own status.
  Central("/authorities/identification/data/", [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(403);
    (void)w.Write("Mid miss-match");
  });
  EXPECT_EQ(Send("POST", "/locally/associate/fr_FR", kRequest).Status, 412);
}

}  // namespace
