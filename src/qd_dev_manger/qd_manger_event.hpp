#pragma once

#include <memory>
#include <string>
#include <variant>

#include "qd_dev_api/qd_dev_instance.hpp"

namespace qd {

// What changed in the device manager.
struct QdMangerEvent {
  struct Add {
    std::shared_ptr<QdDevInstance> instance;  // registered
  };
  struct Remove {
    QdDeviceInfo info;  // removed from the registry
  };
  struct Change {
    QdDeviceInfo info;  // wireless status changed
  };
  struct RefreshVendor {};  // vendor state discarded
  std::variant<RefreshVendor, Add, Remove, Change> kind;
};

// "Add(MoxKeyboard(...))", "Remove(QdDeviceInfo {...})", "Change(...)", "RefreshVendor".
std::string debug_string(const QdMangerEvent& event);

}  // namespace qd
