#pragma once
// The administration API over the test account with a player channel the test drives
// (which devices are connected), a reader of the comma-separated files it answers, and
// writers of supervision presets and stored snapshots.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "authorities/member_api_support.h"
#include "authorities/snapshots.h"
#include "com/accounts/dispatcher_monitor.h"
#include "com/core/csv.h"
#include "com/core/storage.h"

namespace zelvoh::authorities::testing {

// Answers "connected" for the devices the test names; nothing else.
class ConnectedDevices : public com::DispatcherMonitor {
 public:
  void Connect(const com::Did& did) {
    std::lock_guard lock(mu_);
    connected_.insert(did);
  }
  void AskForPlayerState(const com::Device&) override {}
  Error AskShellCommandExecution(const com::Device&, const std::string&, const std::vector<std::string>&,
                                 const std::string&) override {
    return Error("no dispatcher");
  }
  void CloseQRWindow(const com::Device&) override {}
  bool DeviceIsConnectedToDispatcher(const com::Device& device) override {
    std::lock_guard lock(mu_);
    return connected_.count(device.Did) > 0;
  }
  void SendDeviceDeactivationEvent(bool, const com::Sec&, com::Nanoseconds) override {}
  void DeactivateInstance(const com::Eid&) override {}

 private:
  std::mutex mu_;
  std::set<com::Did> connected_;
};

// Reads comma-separated text as spreadsheets do: quoted fields may hold the separator,
// line breaks and doubled quotes; each record ends with a line feed.
inline com::CSVRows ParseCsv(const std::string& text) {
  com::CSVRows rows;
  com::CSVRow row;
  std::string field;
  bool quoted = false, inQuotes = false;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (inQuotes) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        i++;
      } else if (c == '"') {
        inQuotes = false;
      } else {
        field += c;
      }
    } else if (c == '"' && field.empty() && !quoted) {
      inQuotes = quoted = true;
    } else if (c == ',') {
      row.push_back(field);
      field.clear();
      quoted = false;
    } else if (c == '\n') {
      row.push_back(field);
      rows.push_back(row);
      row.clear();
      field.clear();
      quoted = false;
    } else {
      field += c;
    }
  }
  EXPECT_TRUE(field.empty() && row.empty()) << "the last record ends with a line feed";
  return rows;
}

// The member API's fixture restores the monitor slot and ends the handler's work.
class SnapshotFixture : public MemberApiFixture {
 protected:
  void StartWithChannel() {
    Start();
    com::SetSharedDispatcherMonitor(&channel);
  }
  // A target that selects the test's group alone.
  std::string OwnGroup() const { return G + "$"; }

  // "presets.json" of the configuration folder.
  void WritePresets(const std::vector<com::Preset>& presets) {
    ASSERT_FALSE(com::WriteBytesAndCreateFileTree(nlohmann::ordered_json(presets).dump(), conf_.Path() + "/presets.json"));
  }
  // A stored collection as plain JSON at "snapshots/<folder>/<dated>".
  void WriteStored(const std::string& folder, const std::string& dated, const CollectedSnapshots& collection) {
    Write("/snapshots/" + folder + "/" + dated, nlohmann::ordered_json(collection).dump());
  }

  ConnectedDevices channel;
};

inline com::Preset MakePreset(const std::string& name, const std::string& target, bool forSnapshots = true) {
  com::Preset p;
  p.Name = name;
  p.Target = target;
  p.UseForSnapShots = forSnapshots;
  return p;
}

}  // namespace zelvoh::authorities::testing
