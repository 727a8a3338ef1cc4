#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driver.grpc.pb.h"
#include "interrupt.hpp"

namespace qdctl {

// The connection to the service: one channel, its stub, and the translation of a failed call
// into qdctl's exit statuses. Thread-safety: the stub may be used from several threads at once
// (grpc++ channels are); connect() and the error mapping are const or done before that.
class DriverClient {
 public:
  // One RPC's context. While it lives, Ctrl-C cancels the call, so that a blocked read returns
  // and the command ends through its own cleanup.
  class Call {
   public:
    Call(Interrupt& interrupt, std::optional<std::chrono::seconds> deadline);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    grpc::ClientContext& context() { return context_; }

   private:
    Interrupt& interrupt_;
    grpc::ClientContext context_;
  };

  DriverClient(std::string address, Interrupt& interrupt);

  // Waits until the service accepts the connection; CommandError(kNotRunning) when nothing
  // answers at the address. stub() calls it on first use, so that a command checks its own
  // arguments before the service is asked anything.
  void connect();

  driver::DriverGrpc::Stub& stub() {
    if (!connected_) connect();
    return *stub_;
  }
  // The connected channel, for the service's other schemas (qd_admin.Origins).
  const std::shared_ptr<grpc::Channel>& channel() {
    if (!connected_) connect();
    return channel_;
  }
  Interrupt& interrupt() { return interrupt_; }
  const std::string& address() const { return address_; }

  // Throws the CommandError a failed call of `method` stands for: the user's Ctrl-C, the service
  // gone, or an error status of the service (printed as it gave it).
  [[noreturn]] void fail(std::string_view method, const grpc::Status& status) const;
  void check(std::string_view method, const grpc::Status& status) const {
    if (!status.ok()) fail(method, status);
  }

  // The list the service holds now: the first item of a device-list subscription.
  driver::DeviceList device_list();
  // The next system figures: the first item of a subscription, at most one sampling period away.
  driver::SystemInfo system_info();

  std::string not_running_message() const;

 private:
  std::string address_;
  Interrupt& interrupt_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<driver::DriverGrpc::Stub> stub_;
  bool connected_ = false;
};

// How long a single answer (a unary reply, the first item of a subscription) may take.
inline constexpr std::chrono::seconds kAnswerDeadline{30};

}  // namespace qdctl
