/*
 * Keeps an answer in memory: the first Write or Flush settles the status at 200 unless one was
 * set, and the headers are copied at that moment, so later changes to them do not show in the sent
 * copy.
 */
#include "http/response_recorder.h"

namespace zelvoh::http {

void ResponseRecorder::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sentHeader_ = header_;
  sent_ = true;
}

Error ResponseRecorder::Write(std::string_view data) {
  if (gone_) return Error("client disconnected");
  WriteHeader(200);
  body_.append(data);
  return {};
}

Error ResponseRecorder::Flush() {
  if (gone_) return Error("client disconnected");
  WriteHeader(200);
  ++flushes_;
  return {};
}

void ResponseRecorder::OnClientGone(std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    if (!gone_) {
      goneCallbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

void ResponseRecorder::SetClientGone() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    gone_ = true;
    // The callbacks are taken out under the lock and run after it, so one that calls OnClientGone
    // again does not deadlock on mu_.
    callbacks.swap(goneCallbacks_);
  }
  for (auto& c : callbacks) c();
}

}  // namespace zelvoh::http
