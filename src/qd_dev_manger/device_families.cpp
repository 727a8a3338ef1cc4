#include "qd_dev_manger/device_families.hpp"

#include <array>

namespace qd {

namespace {

// Asked in this order; the first family that claims a device registers it. A device's kind comes
// from the device table (its section and flags), so adding a family is its folder, its rows in the
// device table and a line here.
const std::array kFamilies{
    DeviceFamily{"boot device",
                 [](const QdDeviceInfo& info) { return info.dev_type == DevType::MoxBoot; },
                 &QdDeviceManger::register_boot_device, false, false},
    DeviceFamily{
        "Bluetooth LE keyboard",
        [](const QdDeviceInfo& info) { return info.dev_type == DevType::Normal && info.ble; },
        &QdDeviceManger::register_ble_keyboard},
    DeviceFamily{"dual receiver",
                 [](const QdDeviceInfo& info) {
                   return info.dev_type == DevType::Normal && info.dangle_common;
                 },
                 &QdDeviceManger::register_dual_receiver},
    // A wired keyboard, or the older receiver with the keyboard behind it.
    DeviceFamily{"keyboard",
                 [](const QdDeviceInfo& info) { return info.dev_type == DevType::Normal; },
                 &QdDeviceManger::register_keyboard},
};

}  // namespace

const DeviceFamily* family_of(const QdDeviceInfo& info) {
  for (const DeviceFamily& family : kFamilies) {
    if (family.claims(info)) return &family;
  }
  return nullptr;
}

}  // namespace qd
