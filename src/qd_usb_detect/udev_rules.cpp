#include "qd_usb_detect/udev_rules.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

namespace qd {

std::string udev_rules(const SupportDevList& table) {
  std::string out =
      "# Generated at build time from qd-driver's built-in device table; do not edit.\n"
      "# Gives the user at the seat access to the supported keyboards, receivers and Bluetooth LE\n"
      "# keyboards (hidraw nodes and USB device nodes), so qd-driver runs without root.\n";
  std::set<std::pair<std::uint16_t, std::uint16_t>> usb_done;
  std::set<std::pair<std::uint16_t, std::uint16_t>> ble_done;
  auto add = [&](const SupportDev& row, const char* section) {
    std::pair key{row.vid, row.pid};
    if (row.ble.value_or(false)) {
      if (!ble_done.insert(key).second) return;
      // The kernel names HID devices BUS:VENDOR:PRODUCT.INSTANCE in upper-case hex.
      out += fmt::format(
          "\n# {:04x}:{:04x} ({}, Bluetooth LE)\n"
          "SUBSYSTEM==\"hidraw\", KERNELS==\"0005:{:04X}:{:04X}.*\", TAG+=\"uaccess\"\n",
          row.vid, row.pid, section, row.vid, row.pid);
      return;
    }
    if (!usb_done.insert(key).second) return;
    // sysfs spells idVendor and idProduct in lower-case hex.
    out += fmt::format(
        "\n# {0:04x}:{1:04x} ({2}, USB)\n"
        "SUBSYSTEM==\"hidraw\", ATTRS{{idVendor}}==\"{0:04x}\", ATTRS{{idProduct}}==\"{1:04x}\", "
        "TAG+=\"uaccess\"\n"
        "SUBSYSTEM==\"usb\", ENV{{DEVTYPE}}==\"usb_device\", ATTR{{idVendor}}==\"{0:04x}\", "
        "ATTR{{idProduct}}==\"{1:04x}\", TAG+=\"uaccess\"\n",
        row.vid, row.pid, section);
  };
  for (const SupportDev& row : table.support) add(row, "support");
  for (const SupportDev& row : table.boot) add(row, "boot");
  return out;
}

}  // namespace qd
