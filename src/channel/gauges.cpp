#include "channel/gauges.h"

#include "com/core/float_text.h"

namespace zelvoh::channel {

Error GaugeRegistry::Register(std::shared_ptr<Gauge> gauge) {
  std::lock_guard lock(mu_);
  const std::string name = gauge->Name();
  if (!gauges_.emplace(name, std::move(gauge)).second)
    return Error("duplicate metrics collector registration attempted: " + name);
  return Error();
}

void GaugeRegistry::Unregister(const std::string& name) {
  std::lock_guard lock(mu_);
  gauges_.erase(name);
}

std::vector<std::string> GaugeRegistry::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, gauge] : gauges_) names.push_back(name);
  return names;
}

namespace {
// Help texts escape the backslash and the line feed.
std::string EscapeHelp(const std::string& help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}
}  // namespace

std::string GaugeRegistry::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& [name, gauge] : gauges_) {
    out += "# HELP " + name + " " + EscapeHelp(gauge->Help()) + "\n";
    out += "# TYPE " + name + " gauge\n";
    out += name + " " + com::FormatFloat(gauge->Value()) + "\n";
  }
  return out;
}

GaugeRegistry& SharedGaugeRegistry() {
  static GaugeRegistry registry;
  return registry;
}

}  // namespace zelvoh::channel
