#pragma once
// A small registry of gauges written in the Prometheus text format:
//   # HELP name help
//   # TYPE name gauge
//   name value
// one block per gauge, in name order.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com/core/error.h"

namespace zelvoh::channel {

class Gauge {
 public:
  Gauge(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  void Set(double value) { value_.store(value); }
  double Value() const { return value_.load(); }
  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }

 private:
  std::string name_;
  std::string help_;
  std::atomic<double> value_{0};
};

class GaugeRegistry {
 public:
  // Adds the gauge; refuses a second gauge of the same name.
  Error Register(std::shared_ptr<Gauge> gauge);
  // Takes the gauge of that name out, so that its name can be registered again (a test
  // puts the process back as it found it).
  void Unregister(const std::string& name);
  std::vector<std::string> Names() const;
  // Every gauge in the text exposition format.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Gauge>> gauges_;
};

// The process-wide registry the metrics endpoint exposes.
GaugeRegistry& SharedGaugeRegistry();

}  // namespace zelvoh::channel
