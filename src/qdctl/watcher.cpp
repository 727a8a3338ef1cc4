/*
 * Merges two server-streaming subscriptions into one blocking queue: each reader thread pushes
 * events under mutex_ and signals ready_, and next() waits on that. stop() sets stopping_ and
 * cancels whichever streams are open. The destructor stops before joining. The vendor reader
 * reopens its stream only after a RESOURCE_EXHAUSTED end.
 */
#include "watcher.hpp"

namespace qdctl {

Watcher::Watcher(driver::DriverGrpc::Stub& stub) : stub_(stub) {
  lists_thread_ = std::thread([this] { read_lists(); });
  vendor_thread_ = std::thread([this] { read_vendor(); });
}

Watcher::~Watcher() {
  // Readers block in Read() until their stream is cancelled, so the joins below would otherwise
  // wait on the service.
  stop();
  lists_thread_.join();
  vendor_thread_.join();
}

Watcher::Event Watcher::next() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !events_.empty(); });
  Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void Watcher::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  lists_context_.TryCancel();
  if (vendor_context_ != nullptr) vendor_context_->TryCancel();
}

void Watcher::push(Event event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
}

void Watcher::read_lists() {
  auto reader = stub_.watchDevList(&lists_context_, driver::Empty());
  Event event{.kind = Event::Kind::kList};
  while (reader->Read(&event.list)) push(event);
  push(Event{.kind = Event::Kind::kEnded, .status = reader->Finish()});
}

void Watcher::read_vendor() {
  for (;;) {
    grpc::ClientContext context;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // Set and checked under the same lock as stopping_, so stop() either sees this stack context
      // or the loop sees stopping_ and returns.
      vendor_context_ = &context;
    }
    auto reader = stub_.watchVender(&context, driver::Empty());
    driver::VenderMsg message;
    while (reader->Read(&message)) {
      push(Event{.kind = Event::Kind::kVendor, .vendor = message.msg()});
    }
    grpc::Status status = reader->Finish();
    {
      std::lock_guard lock(mutex_);
      // Cleared before `context` leaves scope, so stop() never cancels a destroyed context.
      vendor_context_ = nullptr;
      if (stopping_) return;
    }
    // A subscriber that fell behind is dropped by the service with RESOURCE_EXHAUSTED and may
    // subscribe again; anything else (the service gone) shows on the device-list stream too.
    if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return;
    push(Event{.kind = Event::Kind::kVendorLost, .status = status});
  }
}

}  // namespace qdctl
