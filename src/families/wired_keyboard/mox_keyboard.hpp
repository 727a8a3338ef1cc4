#pragma once

#include <memory>

#include "qd_dev_api/qd_dev_api.hpp"

namespace qd {

// A keyboard on its own USB link: every operation is the default.
class MoxKeyboard : public QdKeyboradApi {
 public:
  explicit MoxKeyboard(std::shared_ptr<QdDevice> session) : session_(std::move(session)) {}
  QdDevice& get_dev() override { return *session_; }
  const CMDList& get_cmd_list() override { return MOX_CMD_LIST(); }

 private:
  std::shared_ptr<QdDevice> session_;
};

}  // namespace qd
