/*
 * Checks the built-in supported-device table and the text parser behind it, then the scan that
 * matches HID interfaces against that table's support, boot and vender sections, and finally how
 * three vendor-event bytes decode into a VenderType. The table tests pin row counts and optional
 * fields, so editing the table means updating these numbers. The scan tests reuse rows from
 * SUPPORTDEVLIST() rather than fixed IDs, so they keep passing when IDs change but not when row
 * positions move.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qd_hid_device/qd_hid/support_scan.hpp"
#include "qd_hid_device/qd_hid/vender_msg.hpp"
#include "qd_usb_detect/support_dev_list.hpp"
#include "sim_hid_library.hpp"

namespace qd {
namespace {

TEST(DeviceTable, BuiltInTableHasTheRowsOfEachSection) {
  const SupportDevList& table = SUPPORTDEVLIST();
  // The three section sizes are exact, so adding or removing a row in any section fails here
  // first.
  ASSERT_EQ(table.support.size(), 19U);
  ASSERT_EQ(table.boot.size(), 6U);
  ASSERT_EQ(table.vender.size(), 1U);
  std::set<std::uint16_t> vendors;
  for (const auto& row : table.support) vendors.insert(row.vid);
  // The 19 support rows share only 5 vendor IDs, so several products per vendor are expected.
  EXPECT_EQ(vendors.size(), 5U);
  EXPECT_EQ(table.support[0].dangle_common, true);
  EXPECT_EQ(table.support[2].ble, true);
  EXPECT_EQ(table.support[2].interface_number, -1);
  // ble is an optional, and a row that leaves it out must stay empty rather than become false,
  // since later matching tells the two apart.
  EXPECT_FALSE(table.support[4].ble.has_value());  // absent, not false
  // Boot rows 3 and 4 repeat one vid and pid pair, so duplicates in the boot section must be kept
  // rather than merged.
  EXPECT_EQ(table.boot[3].vid, table.boot[4].vid);
  EXPECT_EQ(table.boot[3].pid, table.boot[4].pid);
  EXPECT_EQ(table.vender[0].usage_page, 0xffff);
}

TEST(DeviceTable, BadTablesNameTheirFault) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"support = [{ vid = 1, vid = 2, pid = 1, usage = 1, usage_page = 1, interface_number = 0 "
       "}]\n"
       "boot = []\nvender = []\n",
       "duplicate field"},
      {"support = [{ vid = 1, usage = 1, usage_page = 1, interface_number = 0 }]\nboot = []\n"
       "vender = []\n",
       "missing field `pid` in support row 1"},
      {"support = []\nboot = []\nvender = [{ usage = 1, usage_page = 1 }]\n",
       "missing field `interface_number` in vender row 1"},
      {"support = []\nboot = []\n", "missing field `vender`"},
      {"support = [{ vid = 0x10000, pid = 1, usage = 1, usage_page = 1, interface_number = 0 }]\n"
       "boot = []\nvender = []\n",
       "out of range"},
  };
  for (const auto& c : cases) {
    // The parser returns a variant: a std::string on failure, and each case only checks that the
    // message contains its fragment, so wording around the fragment may change.
    auto parsed = parse_support_dev_list(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
    EXPECT_NE(std::get<std::string>(parsed).find(c.error), std::string::npos)
        << std::get<std::string>(parsed);
  }
  // Unknown keys such as colour are ignored rather than rejected, while the optional report_id is
  // still read into the row.
  auto extra = parse_support_dev_list(
      "support = [{ vid = 1, pid = 2, usage = 3, usage_page = 4, interface_number = -1, "
      "report_id = 6, colour = \"red\" }]\nboot = []\nvender = []\n");
  ASSERT_TRUE(std::holds_alternative<SupportDevList>(extra));
  EXPECT_EQ(std::get<SupportDevList>(extra).support[0].report_id, 6);
}

// The scan's matching, over the built-in table.
TEST(DeviceScan, MatchesEachInterfaceAgainstTheThreeSections) {
  // Each case matches one interface alone. A support row needs usage, usage page and interface
  // number to agree: usage 1 on interface 2 yields nothing, and a BLE row wants interface -1, so
  // the same device on interface 0 is skipped. A boot row matches on any interface, here 7.
  const auto& t = SUPPORTDEVLIST();
  const auto& receiver = t.support[0];
  const auto& ble = t.support[2];
  const auto& boot = t.boot[0];
  struct Case {
    const char* name;
    HidEntry entry;
    std::vector<DevType> expected;
  };
  const Case cases[] = {
      {"receiver feature interface",
       {receiver.vid, receiver.pid, 2, 0xffff, 2, "/dev/hidraw1"},
       {DevType::Normal}},
      {"receiver vendor interface",
       {receiver.vid, receiver.pid, 1, 0xffff, 1, "/dev/hidraw2"},
       {DevType::Vender}},
      {"vendor usage on interface 2",
       {receiver.vid, receiver.pid, 1, 0xffff, 2, "/dev/hidraw3"},
       {}},
      {"ble keyboard", {ble.vid, ble.pid, 0x202, 0xff55, -1, "/dev/hidraw4"}, {DevType::Normal}},
      {"ble keyboard on interface 0", {ble.vid, ble.pid, 0x202, 0xff55, 0, "/dev/hidraw5"}, {}},
      {"boot loader, any interface",
       {boot.vid, boot.pid, 1, 0xff01, 7, "/dev/hidraw6"},
       {DevType::MoxBoot}},
      {"unlisted device", {0x1111, 0x2222, 1, 0xffff, 1, "/dev/hidraw7"}, {}},
  };
  for (const auto& c : cases) {
    auto found = match_support_devices(t, {c.entry});
    std::vector<DevType> kinds;
    for (const auto& info : found) kinds.push_back(info.dev_type);
    EXPECT_EQ(kinds, c.expected) << c.name;
  }
  // cases[3] is the BLE entry; the record it produces carries the row's ble flag, the node path
  // and the request type.
  auto ble_info = match_support_devices(t, {cases[3].entry}).at(0);
  EXPECT_EQ(ble_info.ble, true);
  EXPECT_EQ(ble_info.path, "/dev/hidraw4");
  EXPECT_EQ(ble_info.request_type, 0x0300);
  auto vendor_info = match_support_devices(t, {cases[1].entry}).at(0);
  EXPECT_FALSE(vendor_info.ble.has_value());  // a record without a row uses the USB transport
  EXPECT_FALSE(vendor_info.dangle_common.has_value());
}

TEST(DeviceScan, ScansTheInstalledLibraryAndSurvivesEnumerationFailure) {
  auto owned = std::make_unique<sim::SimHidLibrary>();
  sim::SimHidLibrary* library = owned.get();
  // HidApi takes ownership of the simulated library, so the raw pointer kept above is the only way
  // to plug devices and inject failures afterwards.
  HidApi api(std::move(owned));
  EXPECT_TRUE(get_support_dev(api).empty());

  const auto& receiver = SUPPORTDEVLIST().support[0];
  library->plug({receiver.vid, receiver.pid, 2, 0xffff, 2, "/dev/hidraw1"});
  library->plug({receiver.vid, receiver.pid, 1, 0xffff, 1, "/dev/hidraw2"});
  auto found = get_support_dev(api);
  ASSERT_EQ(found.size(), 2U);
  // Results come back in plug order, which the Normal-then-Vender expectations rely on.
  EXPECT_EQ(found[0].dev_type, DevType::Normal);
  EXPECT_EQ(found[1].dev_type, DevType::Vender);
  EXPECT_EQ(debug_string(found[0]).rfind("QdDeviceInfo { dev_type: Normal, vid: 0x3e01", 0), 0U)
      << debug_string(found[0]);

  // An enumeration failure yields an empty list, not an error, so callers treat it like having no
  // devices.
  library->fail_enumeration("no hidraw access");
  EXPECT_TRUE(get_support_dev(api).empty());
}

TEST(VenderType, DecodingTableFirstMatchWins) {
  struct Case {
    std::uint8_t a, b, c;
    const char* expected;
  };
  // Every case whose third byte is nonzero decodes to Unknown, even when the first two bytes would
  // otherwise give Start, Reset or SystemSwitch.
  const Case cases[] = {
      {0x0F, 0x01, 0x00, "Start"},
      {0x0F, 0x00, 0x00, "Stop"},
      {0x0D, 0x00, 0x00, "Reset"},
      {0x0D, 0x00, 0x01, "Unknown"},
      {0x0F, 0x01, 0x02, "Unknown"},
      {0x03, 0x02, 0x00, "SystemSwitch(Mac)"},
      {0x03, 0x00, 0x00, "SystemSwitch(Win)"},
      {0x03, 0x05, 0x00, "LightSwitch"},
      {0x01, 0x09, 0x00, "ProfileSwitch"},
      {0x03, 0x00, 0x01, "Unknown"},
      {0x02, 0x00, 0x00, "Unknown"},
      {0x0F, 0x04, 0x00, "LightSwitch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_string(decode_vender_type(c.a, c.b, c.c)), c.expected)
        << int(c.a) << " " << int(c.b) << " " << int(c.c);
  }
  EXPECT_EQ(VenderType::system_switch(SystemType::Win).byte(), 1);
  EXPECT_EQ(VenderType::unknown().byte(), 8);
  EXPECT_EQ(decode_vender_type(3, 2, 0), VenderType::system_switch(SystemType::Mac));
}

}  // namespace
}  // namespace qd
