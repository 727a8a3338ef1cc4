#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

namespace qd::serving {

// Every open connection, for the connection cap and the idle rules: a connection must complete
// its first request within `first_request` of being accepted, and one without an open stream is
// closed after `idle`. At the cap, the connection idle the longest makes room for a new one, so
// silent connections cannot lock real clients out. A connection with an open stream is never
// closed here: watch streams last as long as the app runs.
// Thread-safety: all members from any thread; close callbacks run outside the lock.
class ConnectionRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t max_connections = 0;
    Clock::duration first_request{};
    Clock::duration idle{};
  };

  // Closes one connection; may be called from any thread, so it posts to the connection's strand.
  using Closer = std::function<void()>;

 private:
  struct Entry;
  using Entries = std::list<Entry>;

 public:
  // One connection's membership; leaving the registry when destroyed.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // The closer to use from now on, e.g. once the connection knows its protocol.
    void set_closer(Closer close);
    // A whole request arrived: the first-request deadline no longer applies.
    void request_complete(Clock::time_point now);
    // Whether a stream (or an HTTP/1.1 request) is open; the idle time counts from the last close.
    void set_busy(bool busy, Clock::time_point now);

   private:
    friend class ConnectionRegistry;
    Ticket(ConnectionRegistry* registry, Entries::iterator entry)
        : registry_(registry), entry_(entry) {}

    ConnectionRegistry* registry_;
    Entries::iterator entry_;
  };

  explicit ConnectionRegistry(Limits limits) : limits_(limits) {}
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // Admits a connection accepted at `now`. At the cap, the connection idle the longest (or the
  // oldest that has not completed a request) is closed to make room; when every connection has an
  // open stream, the new one is refused.
  std::optional<Ticket> admit(Clock::time_point now, Closer close);

  // Closes the connections whose time ran out by `now`; returns when the next one runs out.
  std::optional<Clock::time_point> sweep(Clock::time_point now);

  // Called (outside the lock) when a connection gains a deadline earlier than the time the last
  // sweep returned, so that the sweeper can wake sooner.
  void on_earlier_deadline(std::function<void()> wake);

  // Connections counted against the cap: those not yet asked to close.
  std::size_t size() const;
  // Connections with an open stream (or an HTTP/1.1 request in progress).
  std::size_t busy() const;
  // Connections not yet gone, those asked to close included.
  std::size_t open() const;
  // Asks every connection to close, busy or not: the server is stopping.
  void close_all();
  const Limits& limits() const { return limits_; }

 private:
  struct Entry {
    Closer close;
    Entries* list = nullptr;  // which of the lists below holds it
    Clock::time_point since;  // accepted (fresh) or last became idle (idle)
    bool busy = false;
    bool first_done = false;
  };

  // Moves `entry` to the list its state calls for; returns a deadline to announce, if any.
  std::optional<Clock::time_point> place(Entries::iterator entry, Clock::time_point now);
  Closer take_for_closing(Entries::iterator entry);
  void announce(std::optional<Clock::time_point> deadline);
  void leave(Entries::iterator entry);

  const Limits limits_;
  mutable std::mutex mutex_;
  Entries fresh_;    // no complete request yet; ordered by acceptance
  Entries idle_;     // no open stream; ordered by the time they became idle
  Entries busy_;     // an open stream
  Entries closing_;  // asked to close, not yet gone
  std::optional<Clock::time_point> next_sweep_;
  std::function<void()> wake_;
};

}  // namespace qd::serving
