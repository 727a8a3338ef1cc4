#pragma once

#include <memory>

#include "qd_dev_api/qd_dev_api.hpp"

namespace qd {

// A device in boot-loader mode. Its firmware update is not driven from here: upgrade() succeeds
// without I/O, and nothing in the service calls it.
class MoxBoot : public Boot {
 public:
  explicit MoxBoot(std::shared_ptr<QdDevice> session) : session_(std::move(session)) {}
  QdDevice& get_dev() override { return *session_; }
  asio::awaitable<Status> upgrade() override { co_return Status{}; }

 private:
  std::shared_ptr<QdDevice> session_;
};

}  // namespace qd
