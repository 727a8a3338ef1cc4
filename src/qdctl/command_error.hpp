#pragma once

#include <stdexcept>
#include <string>

// What qdctl's exit status tells a script; README.md lists the same values.
namespace qdctl {

enum ExitStatus : int {
  kOk = 0,
  kDeviceError = 1,  // the service answered with an error text (printed as it gave it)
  kUsageError = 2,
  kNotRunning = 3,  // nothing answers at the address
  kInterrupted = 130,
};

// Ends a command with `status`; main prints `what()` on standard error, after "qdctl: " unless
// it is the service's own error text, which is printed exactly as the service gave it.
class CommandError : public std::runtime_error {
 public:
  CommandError(ExitStatus status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  // The `err` text of a reply.
  static CommandError from_service(const std::string& err) {
    CommandError error(kDeviceError, err);
    error.verbatim_ = true;
    return error;
  }
  ExitStatus status() const { return status_; }
  bool verbatim() const { return verbatim_; }

 private:
  ExitStatus status_;
  bool verbatim_ = false;
};

}  // namespace qdctl
