// qdctl's parsing of typed bytes and addresses, its upgrade time estimate, its device table and
// what it says for the service's texts; the commands themselves are tested against the service
// in tests/system/test_qdctl.py.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "qdctl/device_table.hpp"
#include "qdctl/hex.hpp"
#include "qdctl/service_text.hpp"
#include "qdctl/upgrade_progress.hpp"

namespace {

using namespace std::chrono_literals;
using qdctl::UpgradeProgress;

// parse_hex accepts two-digit hex bytes, each optionally prefixed 0x or 0X and separated by
// spaces, colons, commas or dashes; a byte written with one digit, a bare prefix, a non-hex digit
// or another separator rejects the whole text, while empty or blank text gives an empty string
// rather than nullopt.
TEST(QdctlHex, ParsesTheFormsPeopleType) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"0b010203", std::string("\x0b\x01\x02\x03", 4)},
      {"0b 01:02,03-ff", std::string("\x0b\x01\x02\x03\xff", 5)},
      {"0x0B 0X01 0xa0", std::string("\x0b\x01\xa0", 3)},
      {"  00  ", std::string("\x00", 1)},
      {"", std::string()},
      {"123", std::nullopt},  // an odd digit count is a typing error, not 0x12 0x03
      {"0b 1 02", std::nullopt},
      {"0g", std::nullopt},
      {"0x", std::nullopt},
      {"0b;01", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(qdctl::parse_hex(c.text), c.bytes) << c.text;
  // By default bytes are joined with single spaces; passing false joins them with nothing.
  EXPECT_EQ(qdctl::format_hex(std::string("\x0b\x00\xff", 3)), "0b 00 ff");
  EXPECT_EQ(qdctl::format_hex(std::string("\x0b\x00\xff", 3), false), "0b00ff");
}

TEST(QdctlUpgradeProgress, EstimatesTheTimeLeftFromThePaceOfTheBlocks) {
  UpgradeProgress progress;
  // The clock is an arbitrary fixed point, so the pace depends only on the offsets passed to
  // update.
  const auto start = UpgradeProgress::Clock::time_point{} + 100s;
  EXPECT_EQ(progress.stage(), UpgradeProgress::Stage::kSearching);
  EXPECT_EQ(progress.line(), "switching the keyboard to update mode and looking for it");

  // Nine blocks of 0.1 at one per second; the first item arrives after the search.
  progress.update(0.0F, start);
  EXPECT_EQ(progress.remaining_seconds(), std::nullopt) << "no pace from one item";
  EXPECT_EQ(progress.line(), "0% transferring");
  // In float, 0.9F / 9 is 0.099999994, so the percent must round to nearest rather than truncate.
  progress.update(0.9F / 9, start + 1s);
  EXPECT_EQ(progress.percent(), 10) << "0.099999994 is 10%, not 9%";
  progress.update(0.2F, start + 2s);
  ASSERT_TRUE(progress.remaining_seconds());
  // Seven blocks to 0.9, then one block's time for the last partial block and the verification.
  EXPECT_NEAR(*progress.remaining_seconds(), 8.0, 0.01);
  EXPECT_EQ(progress.line(), "20% transferring, about 8 s left");
  // The bar is 30 cells wide, so 20% fills 6 with '#' and leaves 24 dots, and the percent is
  // right-aligned in three characters.
  EXPECT_EQ(progress.bar(), "[######........................]  20%  transferring  about 8 s left");

  progress.update(0.999F, start + 9s);
  EXPECT_EQ(progress.percent(), 99) << "100% only once the keyboard verified the image";
  // Only a fraction of 1.0 moves the stage to kDone, with zero seconds left.
  progress.update(1.0F, start + 10s);
  EXPECT_EQ(progress.stage(), UpgradeProgress::Stage::kDone);
  EXPECT_EQ(progress.remaining_seconds(), 0.0);
  EXPECT_EQ(progress.line(), "100% done");
}

TEST(QdctlUpgradeProgress, PlainOutputGetsALineOnlyForANewPercentOrStage) {
  UpgradeProgress progress;
  const auto start = UpgradeProgress::Clock::time_point{};
  // The first call reports the opening line as new; asking again without an update reports no
  // change.
  EXPECT_TRUE(progress.line_changed());
  EXPECT_FALSE(progress.line_changed());
  progress.update(0.0F, start);
  EXPECT_TRUE(progress.line_changed()) << "searching to transferring, both at 0%";
  progress.update(0.001F, start + 1s);
  EXPECT_FALSE(progress.line_changed()) << "still 0%";
  // Going from 0.001 to 0.015 moves the shown percent past 0%, which counts as a change.
  progress.update(0.015F, start + 2s);
  EXPECT_TRUE(progress.line_changed());
  progress.update(1.0F, start + 3s);
  EXPECT_TRUE(progress.line_changed());
}

TEST(QdctlUpgradeProgress, TheSearchCountsDownTheServicesSixtySeconds) {
  UpgradeProgress progress;
  const auto start = UpgradeProgress::Clock::time_point{} + 100s;
  // The search counts down from the service's 60 s: 2.5 s in leaves 57.5 s, shown as 57, with an
  // empty 30-cell bar at 0%.
  EXPECT_EQ(progress.search_bar(start, start + 2500ms),
            "[..............................]   0%  switching the keyboard to update mode and "
            "looking for it, 57 s left to find it");
  // Long after 60 s the countdown holds at 1 s instead of reaching zero or going negative.
  EXPECT_TRUE(
      progress.search_bar(start, start + 75s).ends_with("looking for it, 1 s left to find it"))
      << "never a search that is already over";
}

TEST(QdctlServiceText, UpgradeFailuresAreShownAsTheirCause) {
  const std::string windows = "if you use windows , please connect 'RI ZE RUD' to computer first  ";
  // The fixed leading text is dropped along with the quotes around the cause, an escaped quote
  // inside is unescaped, "already started" is reworded, and a text without that leading part
  // passes through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {windows + "\"firmware file too short: 100 bytes, the image starts at byte 130560\"",
       "firmware file too short: 100 bytes, the image starts at byte 130560"},
      {windows + "\"already started\"", "an upgrade is already running: already started"},
      {windows + "\"no keyboard named \\\"RI ZE RUD\\\" found within 60 s\"",
       "no keyboard named \"RI ZE RUD\" found within 60 s"},
      {"checksum err!,please upgrade again", "checksum err!,please upgrade again"},
  };
  for (const auto& [err, cause] : cases) EXPECT_EQ(qdctl::upgrade_failure_cause(err), cause) << err;

  // Only the two "cant find path" texts are reworded, each naming the path it was given; any other
  // error text comes back as it is.
  EXPECT_EQ(qdctl::device_error_message("/dev/hidraw9", "cant find path "),
            "no device has the path /dev/hidraw9 (qdctl devices lists them): cant find path ");
  EXPECT_EQ(qdctl::device_error_message("/dev/hidraw2", "cant find path 2 "),
            "the keyboard at /dev/hidraw2 is still being set up (only its vendor interface is "
            "listed yet); try again in a moment: cant find path 2 ");
  EXPECT_EQ(qdctl::device_error_message("/dev/hidraw1", "device busy"), "device busy");
}

// A bare port, HOST:PORT, a bracketed IPv6 host with a port, and unix: followed by a path are all
// accepted; ports must be numbers from 1 to 65535, and an unbracketed IPv6 address or a host
// without a port is rejected.
TEST(QdctlServiceText, AddressesQdctlCanReachAndWhatIsWrongWithOthers) {
  const std::pair<const char*, const char*> cases[] = {
      {"3814", nullptr},
      {"127.0.0.1:3814", nullptr},
      {"localhost:3900", nullptr},
      {"[::1]:3814", nullptr},
      {"unix:/run/user/1000/qd.sock", nullptr},
      {"0", "\"0\" is not a port"},
      {"70000", "\"70000\" is not a port"},
      {"127.0.0.1:", "\"\" is not a port"},
      {"127.0.0.1:http", "\"http\" is not a port"},
      {"::1:3814", "write HOST:PORT"},
      {"[::1]3814", "write HOST:PORT"},
      {"localhost", "write HOST:PORT"},
      {"unix:", "unix: needs a path"},
      {"no-such-host.invalid:3814", "host \"no-such-host.invalid\""},
  };
  for (const auto& [address, problem] : cases) {
    auto found = qdctl::address_problem(address);
    if (problem == nullptr) {
      EXPECT_EQ(found, std::nullopt) << address;
    } else {
      ASSERT_TRUE(found) << address;
      // Only checks that the expected phrase appears somewhere in the message, so the wording
      // around it can change.
      EXPECT_NE(found->find(problem), std::string::npos) << *found;
    }
  }
  // A firmware file of exactly 130560 bytes is reported as a problem and one byte more is not,
  // which agrees with the failure text above saying the image starts at byte 130560.
  EXPECT_TRUE(qdctl::firmware_size_problem(130560));
  EXPECT_FALSE(qdctl::firmware_size_problem(130561));
}

TEST(QdctlDeviceTable, SortedByPathWithReadingsThatDoNotExistAsNull) {
  driver::DeviceList list;
  auto add = [&](const std::string& path, driver::DeviceType type, std::uint32_t pid,
                 std::uint32_t battery) {
    driver::Device* dev = list.add_dev_list()->mutable_dev();
    dev->set_path(path);
    dev->set_dev_type(type);
    dev->set_vid(0x3e02);
    dev->set_pid(pid);
    dev->set_battery(battery);
    dev->set_is_online(true);
  };
  add("/dev/hidraw10", driver::MoxKeyboard, 0x3001, 0);  // wired: no battery reading
  add("/dev/hidraw2", driver::MoxKeyboard, 0x2001, 90);  // Bluetooth LE: keyboard and vendor
  add("/dev/hidraw2", driver::MoxVender, 0x2001, 0);
  add("/dev/hidraw9", driver::MoxVender, 0x3001, 0);  // the wired keyboard's vendor interface
  driver::DangleCommon* receiver = list.add_dev_list()->mutable_dangle_common_dev();
  receiver->set_path("/dev/hidraw1");
  receiver->set_vid(0x3e01);
  receiver->set_pid(0x1001);
  receiver->mutable_keyboard()->mutable_status()->set_battery(0);

  qdctl::DeviceTable table(list);
  std::vector<std::string> order;
  // The expected order sorts hidraw10 after hidraw9, so paths compare by their number, not as
  // plain strings.
  for (const auto& row : table.rows()) order.push_back(row.path + " " + row.kind);
  // The receiver entry expands into three rows at its path: the receiver, its keyboard and its
  // mouse.
  EXPECT_EQ(order, (std::vector<std::string>{"/dev/hidraw1 receiver", "/dev/hidraw1 keyboard",
                                             "/dev/hidraw1 mouse", "/dev/hidraw2 keyboard",
                                             "/dev/hidraw2 vendor", "/dev/hidraw9 vendor",
                                             "/dev/hidraw10 keyboard"}));
  // vid and pid appear both in decimal (0x3e02 is 15874, 0x2001 is 8193) and as four hex digits; a
  // battery of 0 becomes null, and vendor rows have online as null.
  EXPECT_EQ(boost::json::serialize(table.json()),
            R"([{"path":"/dev/hidraw1","kind":"receiver","vid":15873,"pid":4097,)"
            R"("vid_hex":"3e01","pid_hex":"1001","keyboard":{"identifier":null,"status":"paired",)"
            R"("online":false,"battery":null},"mouse":{"identifier":null,"status":"unknown"}},)"
            R"({"path":"/dev/hidraw2","kind":"keyboard","vid":15874,"pid":8193,"vid_hex":"3e02",)"
            R"("pid_hex":"2001","identifier":null,"online":true,"battery":90,"relay":false},)"
            R"({"path":"/dev/hidraw2","kind":"vendor","vid":15874,"pid":8193,"vid_hex":"3e02",)"
            R"("pid_hex":"2001","identifier":null,"online":null,"battery":null,"relay":false},)"
            R"({"path":"/dev/hidraw9","kind":"vendor","vid":15874,"pid":12289,"vid_hex":"3e02",)"
            R"("pid_hex":"3001","identifier":null,"online":null,"battery":null,"relay":false},)"
            R"({"path":"/dev/hidraw10","kind":"keyboard","vid":15874,"pid":12289,"vid_hex":"3e02",)"
            R"("pid_hex":"3001","identifier":null,"online":true,"battery":null,"relay":false}])");
  // Notes explain both ways one keyboard shows up: twice at one path, or at two paths sharing one
  // vid:pid, where the keyboard path is the one named for commands.
  EXPECT_EQ(table.notes(),
            (std::vector<std::string>{
                "/dev/hidraw2 is listed twice, as one keyboard's two roles: send, read, light and "
                "upgrade take it as the keyboard; its vendor row raises the vendor events qdctl "
                "watch shows",
                "/dev/hidraw10 and /dev/hidraw9 are one device (3e02:3001): use /dev/hidraw10 for "
                "send, read, light and upgrade; /dev/hidraw9 raises its vendor events"}));
}

}  // namespace
