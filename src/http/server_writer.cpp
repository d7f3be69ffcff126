#include "http/server_writer.h"

namespace zelvoh::http::serving {

void streamHandle::SetHead(int status, Headers header) {
  std::lock_guard lock(mu_);
  if (!ended_) writer_->SetHead(status, std::move(header));
}

bool streamHandle::Send(std::string_view data) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  if (session_->Queued() + data.size() <= maxQueued_) return !writer_->SendNow(data, session_->OnOwnLoop());
  cutOffLocked();
  return false;
}

bool streamHandle::SendPieces(std::span<const WritePiece> pieces) {
  size_t total = 0;
  for (const auto& piece : pieces) total += piece.shared ? piece.shared->size() : piece.own.size();
  std::lock_guard lock(mu_);
  if (ended_) return false;
  if (session_->Queued() + total <= maxQueued_) return !writer_->SendPiecesNow(pieces, total);
  cutOffLocked();
  return false;
}

void streamHandle::cutOffLocked() {
  // A peer that does not keep up is cut off rather than let the queue grow. The
  // connection closes at once (what is queued is dropped); the close callbacks run on
  // an I/O thread when it is gone, never inside this call, whose caller may hold the
  // lock they take.
  cutOff_ = true;
  endLocked(false);
  session_->Close();
}

void streamHandle::OnClose(std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    if (!closedByPeer_) {
      if (!ended_ || cutOff_) onClose_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

void streamHandle::PeerGone() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (closedByPeer_) return;
    closedByPeer_ = true;
    callbacks.swap(onClose_);
  }
  for (auto& c : callbacks) c();
  Close(false);
}

void streamHandle::Close(bool whole) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  onClose_.clear();
  endLocked(whole);
}

void streamHandle::endLocked(bool whole) {
  if (ended_.exchange(true)) return;
  if (!whole) writer_->Abort();
  writer_->Finish();
  // The exchange stays with the handle: a body read its owner started may still complete
  // into the request after the answer has ended.
}

}  // namespace zelvoh::http::serving
