#include "runtime/log.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace qd {

namespace {

// A write(2) per line was a measurable share of every logged call under load. Into a pipe or a
// file the lines now stay in stdout's own buffer until the next answer leaves (the serving layer
// calls flush_log() first, so a call's lines are out before its answer) or, at the latest, until
// a flusher writes them out shortly after, many at a time; a line after a quiet spell is written
// at once by its own thread, so an idle service's occasional line wakes no other thread. Keeping
// them in stdio (rather than a buffer of our own) means that every path that ends the process
// (exit(), or the fflush(stdout) before each _Exit) still writes every line out. A terminal keeps
// its line-at-a-time output: someone is reading it.
constexpr auto kFlushDelay = std::chrono::milliseconds(20);

class Flusher {
 public:
  // Never destroyed: the thread may still wait on it while static objects are torn down at exit.
  static Flusher& instance() {
    static Flusher* flusher = new Flusher();
    return *flusher;
  }

  bool immediate() const { return immediate_; }

  // Whether the caller, holding stdout's lock with its line buffered, writes the buffer out
  // itself: when the flusher has nothing pending and the last write is one delay old, nothing
  // would be gathered by waiting. Counts as a write for the delay of the lines that follow.
  bool write_now() {
    std::lock_guard lock(mutex_);
    if (dirty_ || !sleeping_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < last_flush_ + kFlushDelay) return false;
    last_flush_ = now;
    return true;
  }

  void mark_dirty() {
    {
      std::lock_guard lock(mutex_);
      if (dirty_) return;
      dirty_ = true;
      if (!running_) {
        // A forked child has no flusher until it logs.
        running_ = true;
        std::thread([this] { run(); }).detach();
        return;
      }
      if (!sleeping_) return;  // the flusher is within its delay and will see it
    }
    wake_.notify_one();
  }

 private:
  Flusher() : immediate_(isatty(STDOUT_FILENO) == 1) {
    if (immediate_) return;
    running_ = true;
    std::thread([this] { run(); }).detach();
    // Only the forking thread goes on in a child: the mutex must not be left held by another,
    // and the flusher thread is not there.
    pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                   [] {
                     Flusher& flusher = instance();
                     flusher.running_ = false;
                     flusher.sleeping_ = false;
                     flusher.dirty_ = false;
                     // It may still count the parent's flusher among its waiters.
                     new (&flusher.wake_) std::condition_variable();
                     flusher.mutex_.unlock();
                   });
  }

  [[noreturn]] void run() {
    pthread_setname_np(pthread_self(), "qd-log");
    std::unique_lock lock(mutex_);
    for (;;) {
      sleeping_ = true;
      wake_.wait(lock, [this] { return dirty_; });
      sleeping_ = false;
      // Lines of a burst gather until one delay after the previous write and leave in one write.
      const auto due = last_flush_ + kFlushDelay;
      lock.unlock();
      if (std::chrono::steady_clock::now() < due) std::this_thread::sleep_until(due);
      lock.lock();
      last_flush_ = std::chrono::steady_clock::now();
      dirty_ = false;
      lock.unlock();
      std::fflush(stdout);
      lock.lock();
    }
  }

  const bool immediate_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool dirty_ = false;
  bool sleeping_ = false;
  bool running_ = false;  // a flusher thread exists
  std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::time_point::min();
};

std::atomic<int> most_verbose{static_cast<int>(LogLevel::kInfo)};

// systemd sets JOURNAL_STREAM to "DEVICE:INODE" of the stream it connects to standard output; a
// service whose output was redirected since (a shell in the unit, a pipe) has other numbers.
bool stdout_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  struct stat st {};
  if (fstat(STDOUT_FILENO, &st) != 0) return false;
  return std::string(stream) == std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                                    std::to_string(static_cast<unsigned long long>(st.st_ino));
}

void write_out(std::string_view prefix, std::string_view line) {
  Flusher& flusher = Flusher::instance();
  // One locked stretch per line: lines from different threads never interleave.
  flockfile(stdout);
  fwrite_unlocked(prefix.data(), 1, prefix.size(), stdout);
  fwrite_unlocked(line.data(), 1, line.size(), stdout);
  putc_unlocked('\n', stdout);
  const bool written = flusher.immediate() || flusher.write_now();
  if (written) fflush_unlocked(stdout);
  funlockfile(stdout);
  if (!written) flusher.mark_dirty();
}

}  // namespace

void log_line(LogLevel level, std::string_view line) {
  if (!log_enabled(level)) return;
  static const bool prefixed = stdout_is_journal();
  if (!prefixed) return write_out({}, line);
  const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(level)), '>'};
  write_out(std::string_view(prefix, sizeof prefix), line);
}

void log_line(std::string_view line) {
  log_line(LogLevel::kInfo, line);
}

void write_line(std::string_view line) {
  write_out({}, line);
}

void set_log_level(LogLevel level) {
  most_verbose.store(static_cast<int>(level), std::memory_order_relaxed);
}

bool log_enabled(LogLevel level) {
  return static_cast<int>(level) <= most_verbose.load(std::memory_order_relaxed);
}

std::optional<LogLevel> log_level_from_name(std::string_view name) {
  if (name == "error") return LogLevel::kError;
  if (name == "warning") return LogLevel::kWarning;
  if (name == "info") return LogLevel::kInfo;
  if (name == "debug") return LogLevel::kDebug;
  return std::nullopt;
}

void flush_log() {
  std::fflush(stdout);
}

}  // namespace qd
