#include "base/log.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/utf8_sequence.h"

namespace zelvoh::base {
namespace {

// Plain printable ASCII, the whole of almost every line: nothing to escape.
bool isPlainAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(hex[(value >> shift) & 0xf]);
}

// Writes "2026/12/14 13:33:25 " in local time at `out`, at most `room` bytes of it, and
// returns its length. Each thread remakes it once a second.
size_t appendStamp(char* out, size_t room) {
  thread_local time_t second = -1;
  thread_local char stamp[32];
  thread_local size_t length = 0;
  time_t now = ::time(nullptr);
  if (now != second) {
    struct tm local {};
    ::localtime_r(&now, &local);
    length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    second = now;
  }
  size_t n = std::min(length, room);
  std::memcpy(out, stamp, n);
  return n;
}

void writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to write: the lines are dropped, as a closed stderr would
    bytes.remove_prefix(size_t(n));
  }
}

// Every thread that logs takes this lock, the I/O threads once per forwarded request:
// it is held for a copy only, and a thread that finds it taken spins a little before it
// sleeps, since the holder is about to let go.
class briefMutex {
 public:
  briefMutex() {
    pthread_mutexattr_t attr;
    ::pthread_mutexattr_init(&attr);
    ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    ::pthread_mutex_init(&mu_, &attr);
    ::pthread_mutexattr_destroy(&attr);
  }
  briefMutex(const briefMutex&) = delete;
  briefMutex& operator=(const briefMutex&) = delete;
  void lock() { ::pthread_mutex_lock(&mu_); }
  void unlock() { ::pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

// Lines go to a buffer that a writer thread empties, so a thread that logs (an I/O
// thread logs each forwarded request) makes no system call for it. Lines that come while
// a write is under way go out together with the next one; one batch is written at a
// time, so lines keep the order they were made in. At exit, and before a fatal line
// ends the process, the buffer is written out by the caller.
class stderrLines {
 public:
  void Add(std::string_view text) {
    // The line is made before the lock is taken: under it, it is only copied. A short one
    // is made on the stack.
    char room[512];
    std::string longer;
    std::string_view line;
    size_t stamped = appendStamp(room, sizeof room);
    if (stamped + text.size() < sizeof room) {
      std::memcpy(room + stamped, text.data(), text.size());
      room[stamped + text.size()] = '\n';
      line = std::string_view(room, stamped + text.size() + 1);
    } else {
      longer.reserve(stamped + text.size() + 1);
      longer.append(room, stamped).append(text).push_back('\n');
      line = longer;
    }
    std::unique_lock lock(mu_);
    if (forkedChild_) {
      // A child made by fork has no writer thread: it writes its lines itself.
      writeAll(line);
      return;
    }
    startOnce();
    pending_.append(line);
    // Past the bound (nobody reads stderr fast enough) the caller waits, as a plain
    // write would have.
    if (direct_ || pending_.size() > kBufferedLimit) return drainLocked(lock);
    // Only a writer asleep is woken, outside the lock: a busy writer comes back by itself,
    // and a wake made under the lock would hold every other thread that logs meanwhile.
    bool wake = asleep_;
    asleep_ = false;
    lock.unlock();
    if (wake) wake_.notify_one();
  }

  // Writes everything logged so far; with `thenDirect`, each later line at once too.
  void WriteOutNow(bool thenDirect) {
    std::unique_lock lock(mu_);
    if (forkedChild_) return;
    if (thenDirect) direct_ = true;
    drainLocked(lock);
  }

 private:
  static constexpr size_t kBufferedLimit = 1 << 20;
  // The room a buffer keeps once written out: a burst that grew it past this gives it back.
  static constexpr size_t kRoomKept = 256 << 10;
  static constexpr auto kBatchPause = std::chrono::milliseconds(2);

  void startOnce() {
    if (started_) return;
    started_ = true;
    std::atexit([] { Instance().WriteOutNow(true); });
    // A fork taken while another thread holds the lock would leave the child's copy
    // locked for ever: the lock is taken around fork, and the child, which has no writer
    // thread, leaves the parent's pending lines to the parent.
    ::pthread_atfork([] { Instance().mu_.lock(); }, [] { Instance().mu_.unlock(); },
                     [] {
                       auto& self = Instance();
                       self.forkedChild_ = true;
                       self.pending_.clear();
                       self.mu_.unlock();
                     });
    std::thread([this] { run(); }).detach();
  }

  void drainLocked(std::unique_lock<briefMutex>& lock) {
    done_.wait(lock, [&] { return !writing_; });
    if (pending_.empty()) return;
    // Two buffers take turns, each keeping its room: lines added while one is written
    // out go to the other without growing it under the lock.
    std::string batch;
    batch.swap(pending_);
    pending_.swap(spare_);
    writing_ = true;
    lock.unlock();
    writeAll(batch);
    batch.clear();
    lock.lock();
    writing_ = false;
    if (batch.capacity() <= kRoomKept) spare_.swap(batch);
    done_.notify_all();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      // Asleep again after every wake that found nothing: a line's wake can come after
      // another thread has already written that line out.
      while (pending_.empty()) {
        asleep_ = true;
        wake_.wait(lock);
      }
      asleep_ = false;
      drainLocked(lock);
      // Lines made in the next moment go out together: a process that logs each request
      // wakes its writer a few hundred times a second, not once per line.
      lock.unlock();
      std::this_thread::sleep_for(kBatchPause);
      lock.lock();
    }
  }

 public:
  static stderrLines& Instance() {
    static stderrLines* lines = new stderrLines;  // used by every thread up to the process's end
    return *lines;
  }

 private:
  briefMutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable_any done_;
  std::string pending_;
  std::string spare_;
  bool writing_ = false;
  bool asleep_ = false;  // the writer waits for a line
  bool direct_ = false;
  bool started_ = false;
  bool forkedChild_ = false;
};

// The hook is called without this lock held: lines are logged under the locks of the
// stores, and a hook takes a lock of its own, so holding this one across the call would
// order every store lock against the hook's. Calls under way are counted by hook
// generation, so that a replacement waits only for the calls into the hook it replaced.
// A replacement made from inside a hook does not wait for the calls its own thread is
// still in, nor for those of other threads waiting in such a replacement: those calls
// end only after their replacement returns. One made outside any hook waits for all.
std::mutex hookMutex;
std::condition_variable hookIdle;
LogHook hook = nullptr;
void* hookContext = nullptr;
unsigned long hookGeneration = 0;
int callsIntoCurrent = 0;
int callsIntoReplaced = 0;
int callsHeldByReplacers = 0;  // the hook calls of threads waiting in SetLogHook
thread_local int hookCallsOnThisThread = 0;

void endHookCall(unsigned long generation) {
  std::lock_guard lock(hookMutex);
  --hookCallsOnThisThread;
  if (generation == hookGeneration) {
    --callsIntoCurrent;
  } else {
    --callsIntoReplaced;
    hookIdle.notify_all();
  }
}

// Without a hook (always, outside tests) a line takes no lock of the hook's.
std::atomic<bool> hooked{false};

}  // namespace

namespace {

// Appends the text to out, escaped, until out would pass `room` bytes: whole characters
// and whole escapes only. Answers the bytes of text taken.
size_t escapeInto(std::string& out, std::string_view text, size_t room) {
  std::string piece;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = 1;
    piece.clear();
    if (c >= 0x20 && c < 0x7f) {
      piece.push_back(char(c));
    } else if (c < 0x80) {
      switch (c) {
        case '\n': piece = "\\n"; break;
        case '\r': piece = "\\r"; break;
        case '\t': piece = "\\t"; break;
        case '\v': piece = "\\v"; break;
        case '\f': piece = "\\f"; break;
        case '\b': piece = "\\b"; break;
        case '\a': piece = "\\a"; break;
        default: appendHex(piece, "\\x", c, 2);
      }
    } else {
      char32_t point = 0;
      length = Utf8SequenceAt(text, i, point);
      if (length == 0) {
        length = 1;
        appendHex(piece, "\\x", c, 2);
      } else if (point <= 0x9f || point == 0x2028 || point == 0x2029) {
        appendHex(piece, "\\u", unsigned(point), 4);
      } else {
        piece.append(text.substr(i, length));
      }
    }
    if (out.size() + piece.size() > room) break;
    out += piece;
    i += length;
  }
  return i;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  if (isPlainAscii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  escapeInto(out, text, std::string::npos);
  return out;
}

void SetLogHook(LogHook h, void* context) {
  std::unique_lock lock(hookMutex);
  hook = h;
  hookContext = context;
  hooked.store(h != nullptr, std::memory_order_release);
  ++hookGeneration;
  callsIntoReplaced += callsIntoCurrent;
  callsIntoCurrent = 0;
  // Every call this thread is in began before now, so it counts among the replaced.
  const int own = hookCallsOnThisThread;
  callsHeldByReplacers += own;
  if (own > 0) hookIdle.notify_all();
  hookIdle.wait(lock, [own] { return callsIntoReplaced == (own > 0 ? callsHeldByReplacers : 0); });
  callsHeldByReplacers -= own;
}

void LogLine(std::string_view text) {
  // Escaped and bounded here, once for every caller: no caller can forget it.
  std::string escaped;
  std::string_view line = text;
  const bool plain = isPlainAscii(text);
  if (!plain || text.size() > MaxLogEntry) {
    size_t taken = 0;
    if (plain) {
      taken = MaxLogEntry;
      escaped.assign(text.substr(0, taken));
    } else {
      taken = escapeInto(escaped, text, MaxLogEntry);
    }
    if (taken < text.size()) escaped += fmt::format(" [cut: {} bytes in all]", text.size());
    line = escaped;
  }
  if (!hooked.load(std::memory_order_acquire)) {
    stderrLines::Instance().Add(line);
    return;
  }
  LogHook current = nullptr;
  void* context = nullptr;
  unsigned long generation = 0;
  {
    std::lock_guard lock(hookMutex);
    current = hook;
    context = hookContext;
    generation = hookGeneration;
    if (current != nullptr) {
      ++callsIntoCurrent;
      ++hookCallsOnThisThread;
    }
  }
  if (current == nullptr) {
    stderrLines::Instance().Add(line);
    return;
  }
  struct CallEnd {
    unsigned long generation;
    ~CallEnd() { endHookCall(generation); }
  } end{generation};
  current(line, context);
}

void FlushLog() { stderrLines::Instance().WriteOutNow(true); }

void WritePendingLog() { stderrLines::Instance().WriteOutNow(false); }

void Fatal(std::string_view line) {
  LogLine(line);
  FlushLog();
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace zelvoh::base
