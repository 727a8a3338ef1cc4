/*
 * Answers the registry's role-independent questions by visiting the role variant. The vendor
 * interface is reached through its own methods, and every other role through its session.
 */
#include "qd_dev_api/qd_dev_instance.hpp"

#include <type_traits>

namespace qd {

const QdDeviceInfo& QdDevInstance::dev_info() const {
  struct Visitor {
    const QdDeviceInfo& operator()(const MoxKeyboard& k) const {
      return k.api->get_dev().dev_info();
    }
    const QdDeviceInfo& operator()(const MoxBoot& b) const { return b.api->get_dev().dev_info(); }
    // Vender has no get_dev, so its info comes from the interface itself.
    const QdDeviceInfo& operator()(const MoxVender& v) const { return v.api->get_dev_info(); }
    const QdDeviceInfo& operator()(const MoxDangleCommon& d) const {
      return d.api->get_dev().dev_info();
    }
  };
  return std::visit(Visitor{}, role);
}

void QdDevInstance::retire() const {
  std::visit(
      [](const auto& r) {
        // The vendor role retires through its interface, which retires the session it shares with
        // its keyboard.
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, MoxVender>) {
          r.api->retire();
        } else {
          r.api->get_dev().retire();
        }
      },
      role);
}

bool QdDevInstance::retired() const {
  return std::visit(
      [](const auto& r) {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, MoxVender>) {
          return r.api->retired();
        } else {
          return r.api->get_dev().retired();
        }
      },
      role);
}

const char* QdDevInstance::role_name() const {
  static const char* const kNames[] = {"MoxKeyboard", "MoxBoot", "MoxVender", "MoxDangleCommon"};
  // Indexed by the variant's alternative index, so this array must list the roles in the variant's
  // declaration order.
  return kNames[role.index()];
}

std::string debug_string(const QdDevInstance& instance) {
  return std::string(instance.role_name()) + "(" + debug_string(instance.dev_info()) + ")";
}

}  // namespace qd
