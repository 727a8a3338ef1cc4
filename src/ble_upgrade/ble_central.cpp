/*
 * Holds the process-wide factory for BLE centrals, which starts as create_bluez_central and may be
 * replaced; reads and replacements take one mutex.
 */
#include "ble_upgrade/ble_central.hpp"

#include <mutex>

#include "ble_upgrade/bluez_central.hpp"

namespace qd {

namespace {

std::mutex factory_mutex;
BleCentralFactory& factory_slot() {
  static BleCentralFactory factory = create_bluez_central;
  return factory;
}

}  // namespace

BleCentralFactory ble_central_factory() {
  std::lock_guard lock(factory_mutex);
  return factory_slot();
}

void install_ble_central_factory(BleCentralFactory factory) {
  std::lock_guard lock(factory_mutex);
  factory_slot() = std::move(factory);
}

}  // namespace qd
