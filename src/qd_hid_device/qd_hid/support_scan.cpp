/*
 * Finds the supported HID interfaces among the enumerated ones. get_support_dev takes the
 * enumeration from the library under its lock. It hands that enumeration, with the static support
 * table, to match_support_devices. Records come out in enumeration order, and one interface can
 * give up to three records, one per check.
 */
#include "qd_hid_device/qd_hid/support_scan.hpp"

#include "runtime/log.hpp"

namespace qd {

std::vector<QdDeviceInfo> match_support_devices(const SupportDevList& table,
                                                const std::vector<HidEntry>& entries) {
  std::vector<QdDeviceInfo> found;
  for (const HidEntry& entry : entries) {
    for (const SupportDev& row : table.support) {
      if (row.pid == entry.pid && row.vid == entry.vid && row.usage == entry.usage &&
          row.usage_page == entry.usage_page && row.interface_number == entry.interface_number) {
        // The first matching row wins, and its flags go into the record.
        found.push_back(QdDeviceInfo::from_hid_info(entry, DevType::Normal, &row));
        break;
      }
    }
    // A vendor interface counts only on a device whose vid and pid appear in the support table;
    // the listing check is repeated for each vendor row.
    for (const SupportVender& vender : table.vender) {
      bool listed = false;
      for (const SupportDev& row : table.support) {
        if (row.vid == entry.vid && row.pid == entry.pid) {
          listed = true;
          break;
        }
      }
      if (!listed) continue;
      if (vender.usage == entry.usage && vender.usage_page == entry.usage_page &&
          vender.interface_number == entry.interface_number) {
        // No row is passed, so Vender records carry no receiver or Bluetooth LE flags.
        found.push_back(QdDeviceInfo::from_hid_info(entry, DevType::Vender, nullptr));
        break;
      }
    }
    // A boot loader reports whatever interface number it likes, so that is not compared.
    for (const SupportDev& row : table.boot) {
      if (row.pid == entry.pid && row.vid == entry.vid && row.usage == entry.usage &&
          row.usage_page == entry.usage_page) {
        found.push_back(QdDeviceInfo::from_hid_info(entry, DevType::MoxBoot, nullptr));
        break;
      }
    }
  }
  return found;
}

std::vector<QdDeviceInfo> get_support_dev(HidApi& api) {
  const SupportDevList& table = SUPPORTDEVLIST();
  auto entries = api.with_library([](HidLibrary& library) { return library.enumerate(); });
  if (!entries) {
    log_line(LogLevel::kWarning, "hid enumerate failed: " + entries.error().message);
    return {};
  }
  return match_support_devices(table, entries.value());
}

}  // namespace qd
