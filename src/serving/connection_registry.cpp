/*
 * Keeps each accepted connection in one of four lists (fresh, idle, busy, closing) under one
 * mutex, moving entries between them with splice so a Ticket's list iterator stays valid. admit()
 * hands out the Ticket, whose reports become list moves and deadlines through place(), and whose
 * destructor erases the entry. New deadlines reach the sweeper through announce() and the wake
 * callback; sweep() closes what expired and returns the next deadline. Closers are copied out
 * under the lock and called after it is released.
 */
#include "serving/connection_registry.hpp"

#include <utility>
#include <vector>

namespace qd::serving {

// Nulling the source's registry_ leaves exactly one Ticket that will erase the entry.
ConnectionRegistry::Ticket::Ticket(Ticket&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), entry_(other.entry_) {}

ConnectionRegistry::Ticket::~Ticket() {
  // Erases from whichever list holds the entry, closing_ included, so open() drops only when the
  // connection's owner lets go of its Ticket.
  if (registry_) registry_->leave(entry_);
}

void ConnectionRegistry::Ticket::set_closer(Closer close) {
  std::lock_guard lock(registry_->mutex_);
  entry_->close = std::move(close);
}

void ConnectionRegistry::Ticket::request_complete(Clock::time_point now) {
  std::optional<Clock::time_point> deadline;
  {
    std::lock_guard lock(registry_->mutex_);
    // Only the first complete request moves the entry out of fresh_; later ones change nothing.
    if (entry_->first_done) return;
    entry_->first_done = true;
    deadline = registry_->place(entry_, now);
  }
  registry_->announce(deadline);
}

void ConnectionRegistry::Ticket::set_busy(bool busy, Clock::time_point now) {
  std::optional<Clock::time_point> deadline;
  {
    std::lock_guard lock(registry_->mutex_);
    // A repeated state is ignored, so a second set_busy(false) does not restart the idle time.
    if (entry_->busy == busy) return;
    entry_->busy = busy;
    deadline = registry_->place(entry_, now);
  }
  registry_->announce(deadline);
}

std::optional<ConnectionRegistry::Clock::time_point> ConnectionRegistry::place(
    Entries::iterator entry, Clock::time_point now) {
  // Before the first request completes, a busy flag is only recorded: the entry stays in fresh_
  // under its first-request deadline, and request_complete later moves it to busy_. Entries in
  // closing_ never move back.
  if (entry->list == &closing_ || !entry->first_done) return std::nullopt;
  if (entry->busy) {
    if (entry->list != &busy_) busy_.splice(busy_.end(), *entry->list, entry);
    entry->list = &busy_;
    return std::nullopt;
  }
  // Idle from now: the back of the idle list is always the most recent.
  idle_.splice(idle_.end(), *entry->list, entry);
  entry->list = &idle_;
  entry->since = now;
  // E.g. an idle limit of 30 s and becoming idle at t=100 s gives a deadline of t=130 s.
  return now + limits_.idle;
}

ConnectionRegistry::Closer ConnectionRegistry::take_for_closing(Entries::iterator entry) {
  closing_.splice(closing_.end(), *entry->list, entry);
  entry->list = &closing_;
  // Returns a copy so the caller can call it after releasing the lock.
  return entry->close;
}

void ConnectionRegistry::announce(std::optional<Clock::time_point> deadline) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    // E.g. with a sweep due at t=10, a deadline of t=8 wakes the sweeper and one of t=12 does not.
    if (!deadline || !wake_ || (next_sweep_ && *next_sweep_ <= *deadline)) return;
    // Until the sweeper runs again, later deadlines need no new wake-up.
    next_sweep_ = deadline;
    wake = wake_;
  }
  wake();
}

void ConnectionRegistry::leave(Entries::iterator entry) {
  std::lock_guard lock(mutex_);
  entry->list->erase(entry);
}

std::optional<ConnectionRegistry::Ticket> ConnectionRegistry::admit(Clock::time_point now,
                                                                    Closer close) {
  Closer evicted;
  std::optional<Ticket> ticket;
  {
    std::lock_guard lock(mutex_);
    // Entries in closing_ no longer count against the cap.
    if (fresh_.size() + idle_.size() + busy_.size() >= limits_.max_connections) {
      Entries* oldest = nullptr;
      if (!fresh_.empty()) oldest = &fresh_;
      // The strict < lets a fresh entry win a tie. E.g. fresh since t=5 and idle since t=3: the
      // idle one is evicted.
      if (!idle_.empty() && (!oldest || idle_.front().since < oldest->front().since)) {
        oldest = &idle_;
      }
      // Every counted connection is busy: the new one is refused rather than an open stream
      // closed.
      if (!oldest) return std::nullopt;
      evicted = take_for_closing(oldest->begin());
    }
    fresh_.push_back(Entry{std::move(close), &fresh_, now, false, false});
    ticket.emplace(Ticket(this, std::prev(fresh_.end())));
  }
  if (evicted) evicted();
  announce(now + limits_.first_request);
  return ticket;
}

std::optional<ConnectionRegistry::Clock::time_point> ConnectionRegistry::sweep(
    Clock::time_point now) {
  std::vector<Closer> expired;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard lock(mutex_);
    // Both lists are ordered by their start times, so the expired ones are at the front.
    while (!fresh_.empty() && fresh_.front().since + limits_.first_request <= now) {
      expired.push_back(take_for_closing(fresh_.begin()));
    }
    while (!idle_.empty() && idle_.front().since + limits_.idle <= now) {
      expired.push_back(take_for_closing(idle_.begin()));
    }
    if (!fresh_.empty()) next = fresh_.front().since + limits_.first_request;
    if (!idle_.empty()) {
      auto idle_deadline = idle_.front().since + limits_.idle;
      if (!next || idle_deadline < *next) next = idle_deadline;
    }
    // nullopt when nothing is waiting, so the next announced deadline always wakes the sweeper.
    next_sweep_ = next;
  }
  for (auto& close : expired) {
    if (close) close();
  }
  return next;
}

void ConnectionRegistry::on_earlier_deadline(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return fresh_.size() + idle_.size() + busy_.size();
}

std::size_t ConnectionRegistry::busy() const {
  std::lock_guard lock(mutex_);
  return busy_.size();
}

std::size_t ConnectionRegistry::open() const {
  std::lock_guard lock(mutex_);
  return fresh_.size() + idle_.size() + busy_.size() + closing_.size();
}

void ConnectionRegistry::close_all() {
  std::vector<Closer> closers;
  {
    std::lock_guard lock(mutex_);
    // Busy connections are closed too, unlike at the cap.
    for (Entries* list : {&fresh_, &idle_, &busy_}) {
      while (!list->empty()) closers.push_back(take_for_closing(list->begin()));
    }
  }
  for (auto& close : closers) {
    if (close) close();
  }
}

}  // namespace qd::serving
