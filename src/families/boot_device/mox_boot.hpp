#pragma once

#include <memory>

#include "qd_dev_api/qd_dev_api.hpp"

namespace qd {

// A device in boot-loader mode, reachable only through the common operations (raw feature
// reports).
class MoxBoot : public Boot {
 public:
  explicit MoxBoot(std::shared_ptr<QdDevice> session) : session_(std::move(session)) {}
  QdDevice& get_dev() override { return *session_; }

 private:
  std::shared_ptr<QdDevice> session_;
};

}  // namespace qd
