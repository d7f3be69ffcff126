#pragma once
// Records the registry lends to readers: a list made once from the stored records and
// never changed after, shared by every reader until the registry next changes, with its
// JSON form made at the first ask and kept with it.
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvoh::com {

template <typename T>
class SharedRecords {
 public:
  explicit SharedRecords(std::vector<T> records) : records_(std::move(records)) {}
  SharedRecords(const SharedRecords&) = delete;
  SharedRecords& operator=(const SharedRecords&) = delete;

  const std::vector<T>& Records() const { return records_; }
  // The records' JSON forms in an array, in the list's order.
  const nlohmann::ordered_json& Json() const {
    std::call_once(jsonOnce_, [this] {
      json_ = nlohmann::ordered_json::array();
      for (const auto& record : records_) {
        nlohmann::ordered_json j;
        to_json(j, record);
        json_.push_back(std::move(j));
      }
    });
    return json_;
  }

 private:
  const std::vector<T> records_;
  mutable std::once_flag jsonOnce_;
  mutable nlohmann::ordered_json json_;
};

// A reader's hold on a shared list, read in place as the list of records it is.
template <typename T>
class RecordList {
 public:
  RecordList() = default;
  explicit RecordList(std::shared_ptr<const SharedRecords<T>> shared) : shared_(std::move(shared)) {}

  const std::vector<T>& Records() const { return shared_ ? shared_->Records() : noRecords(); }
  auto begin() const { return Records().begin(); }
  auto end() const { return Records().end(); }
  size_t size() const { return Records().size(); }
  bool empty() const { return Records().empty(); }
  const T& operator[](size_t i) const { return Records()[i]; }
  const nlohmann::ordered_json& Json() const {
    static const nlohmann::ordered_json none = nlohmann::ordered_json::array();
    return shared_ ? shared_->Json() : none;
  }

 private:
  static const std::vector<T>& noRecords() {
    static const std::vector<T> none;
    return none;
  }
  std::shared_ptr<const SharedRecords<T>> shared_;
};

}  // namespace zelvoh::com
