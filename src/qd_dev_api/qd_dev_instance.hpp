#pragma once

#include <memory>
#include <string>
#include <variant>

#include "qd_dev_api/qd_dev_api.hpp"

namespace qd {

// One registered device, by role. The registry and the lighting lists share instances; each
// instance shares its implementation.
struct QdDevInstance {
  struct MoxKeyboard {
    std::shared_ptr<QdKeyboradApi> api;
  };
  struct MoxBoot {
    std::shared_ptr<Boot> api;
  };
  struct MoxVender {
    std::shared_ptr<Vender> api;
  };
  struct MoxDangleCommon {
    std::shared_ptr<QdDangleCommon> api;
  };
  std::variant<MoxKeyboard, MoxBoot, MoxVender, MoxDangleCommon> role;

  // The device information that identifies the instance (by its path).
  const QdDeviceInfo& dev_info() const;
  // Ends the tasks bound to the instance's session; called when it leaves the registry.
  void retire() const;
  bool retired() const;
  const char* role_name() const;
};

// "MoxKeyboard(QdDeviceInfo { ... })".
std::string debug_string(const QdDevInstance& instance);

}  // namespace qd
