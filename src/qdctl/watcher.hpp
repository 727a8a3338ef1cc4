#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "driver.grpc.pb.h"

namespace qdctl {

// The two subscriptions of `qdctl watch`, the device list and the vendor events, each read on
// a thread of its own and merged into one queue in arrival order.
// Thread-safety: stop() may be called from any thread; next() from one consumer.
class Watcher {
 public:
  struct Event {
    enum class Kind {
      kList,        // `list` holds the whole list
      kVendor,      // `vendor` holds the event's bytes
      kVendorLost,  // the vendor stream fell behind and was opened again; `status` says why
      kEnded,       // the device-list stream ended with `status`
    };
    Kind kind;
    driver::DeviceList list;
    std::string vendor;
    grpc::Status status;
  };

  explicit Watcher(driver::DriverGrpc::Stub& stub);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Blocks until the next event. After kEnded nothing follows.
  Event next();
  // Cancels both subscriptions; the device-list stream then ends (kEnded, CANCELLED).
  void stop();

 private:
  void read_lists();
  void read_vendor();
  void push(Event event);

  driver::DriverGrpc::Stub& stub_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Event> events_;
  bool stopping_ = false;
  grpc::ClientContext lists_context_;
  grpc::ClientContext* vendor_context_ = nullptr;  // the open vendor subscription's
  std::thread lists_thread_;
  std::thread vendor_thread_;
};

}  // namespace qdctl
