#pragma once
// The process's published variables, answered as one JSON object to internal members
// under "/debug/vars": the command line and the memory figures, plus whatever a part of
// the program publishes.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvoh::service {

// Keeps the command line for "cmdline"; called once by the program entry.
void PublishCommandLine(const std::vector<std::string>& args);
// Publishes a variable read at each answer; a name published twice keeps the last reader.
void Publish(const std::string& name, std::function<nlohmann::ordered_json()> read);
// Every published variable, names sorted.
nlohmann::ordered_json PublishedVars();

}  // namespace zelvoh::service
