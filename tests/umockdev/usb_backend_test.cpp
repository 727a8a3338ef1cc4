// The real libusb backend against fake USB keyboards (umockdev): each hidraw node opens the USB
// device it belongs to, and while usbhid holds interface 0, feature reports go through that
// interface's hidraw node. Run under umockdev-wrapper.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <umockdev.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ioctl_loop.hpp"
#include "qd_hid_device/qd_hid/hid_libusb.hpp"
#include "backends/libusb_library.hpp"
#include "unprivileged.hpp"

namespace qd {
namespace {

// A USB keyboard 3e03:3001 at bus 1 address `address`: device, interface 0 (bound to usbhid), its
// hid device and hidraw node. Descriptors: one configuration with one HID interface.
std::string keyboard_record(int hidraw, int address) {
  // Argument {0} is the hidraw number and {1} is the USB address, and {1:03} pads the address to
  // three digits. For example, keyboard_record(3, 2) gives /dev/hidraw3 under the hid device
  // 0003:3E03:3001.0003, inside 1-2:1.0, with the usbfs node /dev/bus/usb/001/002 and DEVNUM=002.
  // Distinct pairs therefore give distinct sysfs paths and device nodes.
  return fmt::format(
      "P: /devices/pci0000:00/usb1/1-{1}/1-{1}:1.0/0003:3E03:3001.000{0}/hidraw/hidraw{0}\n"
      "N: hidraw{0}\n"
      "E: DEVNAME=/dev/hidraw{0}\n"
      "E: SUBSYSTEM=hidraw\n"
      "L: device=../..\n"
      "\n"
      "P: /devices/pci0000:00/usb1/1-{1}/1-{1}:1.0/0003:3E03:3001.000{0}\n"
      "E: SUBSYSTEM=hid\n"
      "E: HID_ID=0003:00003E03:00003001\n"
      "E: HID_NAME=Test keyboard\n"
      "E: HID_UNIQ=\n"
      "\n"
      "P: /devices/pci0000:00/usb1/1-{1}/1-{1}:1.0\n"
      "E: DEVTYPE=usb_interface\n"
      "E: DRIVER=usbhid\n"
      "E: SUBSYSTEM=usb\n"
      "A: bInterfaceNumber=00\n"
      "A: bInterfaceClass=03\n"
      "\n"
      "P: /devices/pci0000:00/usb1/1-{1}\n"
      "N: bus/usb/001/{1:03}\n"
      "E: DEVNAME=/dev/bus/usb/001/{1:03}\n"
      "E: DEVTYPE=usb_device\n"
      "E: SUBSYSTEM=usb\n"
      "E: BUSNUM=001\n"
      "E: DEVNUM={1:03}\n"
      "E: PRODUCT=3e03/3001/100\n"
      "A: busnum=1\n"
      "A: devnum={1}\n"
      "A: idVendor=3e03\n"
      "A: idProduct=3001\n"
      "A: bNumConfigurations=1\n"
      "A: bConfigurationValue=1\n"
      "A: speed=12\n"
      "H: descriptors=120100020000004003"
      "3E0130000101020301"
      "09022200010100A032"
      "090400000103010100"
      "092111010001224100"
      "0705810308000A\n",
      hidraw, address);
}

// A Bluetooth LE keyboard's hidraw node: no USB device above it.
const char* kBluetoothRecord =
    "P: /devices/virtual/misc/uhid/0005:3E02:2001.0006/hidraw/hidraw6\n"
    "N: hidraw6\n"
    "E: DEVNAME=/dev/hidraw6\n"
    "E: SUBSYSTEM=hidraw\n"
    "L: device=../..\n"
    "\n"
    "P: /devices/virtual/misc/uhid/0005:3E02:2001.0006\n"
    "E: SUBSYSTEM=hid\n"
    "E: HID_ID=0005:00003E02:00002001\n";

// Sets both path and hid_raw_path to the node, so the backend gets only a hidraw path and must
// find the USB device from it. The defaults match the IDs in keyboard_record; passing other IDs
// makes the request disagree with the node.
QdDeviceInfo keyboard_info(const char* path, std::uint16_t vid = 0x3e03,
                           std::uint16_t pid = 0x3001) {
  QdDeviceInfo info;
  info.vid = vid;
  info.pid = pid;
  info.usage = 6;
  info.usage_page = 1;
  info.interface_number = 0;
  info.path = info.hid_raw_path = path;
  return info;
}

// Shared between the ioctl loop's thread, which runs on_ioctl, and the test thread, which reads
// features_set and sets reply. Each access to either field holds mutex.
struct FakeKeyboard {
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> features_set;
  std::vector<std::uint8_t> reply = std::vector<std::uint8_t>(64, 0);

  // Runs on the IoctlLoop thread for both the usbfs and the hidraw node of one keyboard, and
  // answers every request itself. Returning TRUE marks the ioctl handled, and the result passed to
  // umockdev_ioctl_client_complete becomes the caller's return value and errno.
  static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* fake = static_cast<FakeKeyboard*>(self);
    gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    // The HID feature requests carry the buffer length in their size field, so they are matched by
    // type and number and not by the whole request code; size gives the length of each call.
    unsigned type = _IOC_TYPE(request), nr = _IOC_NR(request), size = _IOC_SIZE(request);
    // Reports usbhid as the driver only for interface 0, and answers ENODATA for any other
    // interface. The backend therefore sees interface 0 taken by the kernel, which is the case
    // that sends feature reports through hidraw.
    if (request == USBDEVFS_GETDRIVER) {
      auto* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), &error);
      usbdevfs_getdriver driver{};
      std::memcpy(&driver, data->data, sizeof driver);
      if (driver.interface != 0) {
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        return TRUE;
      }
      std::strcpy(driver.driver, "usbhid");
      std::memcpy(data->data, &driver, sizeof driver);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    // Stores the whole buffer, report number byte included, and reports all size bytes as written.
    if (type == 'H' && nr == 0x06) {  // HIDIOCSFEATURE(len)
      auto* data = umockdev_ioctl_data_resolve(arg, 0, size, &error);
      std::lock_guard lock(fake->mutex);
      fake->features_set.emplace_back(data->data, data->data + size);
      umockdev_ioctl_client_complete(client, size, 0);
      return TRUE;
    }
    // Leaves byte 0, the caller's report number, untouched and copies at most size - 1 reply bytes
    // after it. With the default 64-byte reply and a 65-byte buffer, n is 64 and the call returns
    // 65.
    if (type == 'H' && nr == 0x07) {  // HIDIOCGFEATURE(len): report number, then the report
      auto* data = umockdev_ioctl_data_resolve(arg, 0, size, &error);
      std::lock_guard lock(fake->mutex);
      std::size_t n = std::min<std::size_t>(size - 1, fake->reply.size());
      std::memcpy(data->data + 1, fake->reply.data(), n);
      umockdev_ioctl_client_complete(client, static_cast<glong>(n + 1), 0);
      return TRUE;
    }
    // Any other request fails with ENOTTY, as an unsupported ioctl does.
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
  }
};

// Two keyboards of one model, /dev/hidraw3 at bus 1 address 2 and /dev/hidraw4 at address 5, each
// answered by its own fake, and a Bluetooth LE node.
class UsbFixture : public ::testing::Test {
 protected:
  // Skips unless the umockdev preload library is loaded, since the testbed's devices are only seen
  // through it. Each fake is attached to its keyboard's usbfs and hidraw nodes, so either path
  // reaches the same fake. The libusb library is created only after the devices and handlers
  // exist.
  void SetUp() override {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "umockdev-preload") == nullptr) {
      GTEST_SKIP() << "needs umockdev-wrapper";
    }
    testbed_ = umockdev_testbed_new();
    GError* error = nullptr;
    for (const std::string& record :
         {keyboard_record(3, 2), keyboard_record(4, 5), std::string(kBluetoothRecord)}) {
      ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, record.c_str(), &error))
          << (error ? error->message : "");
    }
    loops_.push_back(attach(first_, {"/dev/bus/usb/001/002", "/dev/hidraw3"}));
    loops_.push_back(attach(second_, {"/dev/bus/usb/001/005", "/dev/hidraw4"}));
    usb_ = std::make_unique<LibusbLibrary>();
  }

  // An empty loops_ means SetUp stopped before attaching, so nothing is torn down. Otherwise the
  // library goes first while the handlers still answer, then the loops stop and release their
  // handlers, and the testbed goes last.
  void TearDown() override {
    if (loops_.empty()) return;
    usb_.reset();
    loops_.clear();
    g_object_unref(testbed_);
  }

  // Every node gets the same handle-ioctl callback with &fake as its data. The fake must outlive
  // the loop, which holds because first_ and second_ are declared before loops_ and so are
  // destroyed after it.
  std::unique_ptr<test::IoctlLoop> attach(FakeKeyboard& fake,
                                          std::initializer_list<const char*> devnodes) {
    std::vector<test::IoctlLoop::Node> nodes;
    for (const char* node : devnodes) {
      nodes.push_back({node, {{"handle-ioctl", G_CALLBACK(FakeKeyboard::on_ioctl)}}});
    }
    return std::make_unique<test::IoctlLoop>(testbed_, std::move(nodes), &fake);
  }

  UMockdevTestbed* testbed_ = nullptr;
  FakeKeyboard first_;
  FakeKeyboard second_;
  std::vector<std::unique_ptr<test::IoctlLoop>> loops_;
  std::unique_ptr<LibusbLibrary> usb_;
};

// The 66-byte frame should arrive as 65 bytes: report number 0 followed by the frame's first 64
// bytes. So frame[0] shows at index 1 and frame[7] at index 8.
TEST_F(UsbFixture, FeatureReportsGoThroughTheInterfaceZeroHidrawNode) {
  auto transport = HidLibusb::create(keyboard_info("/dev/hidraw3"), *usb_);
  ASSERT_TRUE(transport) << transport.error().message;

  std::vector<std::uint8_t> frame(66, 0);
  frame[0] = 0x8F;
  frame[7] = 0x70;
  ASSERT_TRUE(transport.value()->send_feature(frame));
  {
    std::lock_guard lock(first_.mutex);
    ASSERT_EQ(first_.features_set.size(), 1U);
    ASSERT_EQ(first_.features_set[0].size(), 65U);  // report number 0, then 64 bytes
    EXPECT_EQ(first_.features_set[0][0], 0x00);
    EXPECT_EQ(first_.features_set[0][1], 0x8F);
    EXPECT_EQ(first_.features_set[0][8], 0x70);
    // Set under the lock because on_ioctl reads reply on the loop thread.
    first_.reply = {0x8F, 0x78, 0x56, 0x34, 0x12};  // a short report: the rest reads as zero
  }
  // The reply comes back without its report number byte: the fake's bytes start at index 0, so
  // 0x12, its fifth byte, is at index 4.
  auto reply = transport.value()->get_feature();
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_EQ(reply.value().size(), 64U);
  EXPECT_EQ(reply.value()[0], 0x8F);
  EXPECT_EQ(reply.value()[4], 0x12);
  EXPECT_EQ(reply.value()[5], 0x00);
}

// path[11] is the node's digit character ('4' or '3'). The marker sits after report number 0 and
// 0x09, so it is read from index 2 of each stored report.
TEST_F(UsbFixture, EachHidrawNodeOpensTheKeyboardItBelongsTo) {
  // The second keyboard first, each message marked with its node's number: whichever device with
  // these IDs comes first in the list, it is the wrong one for one of the nodes.
  for (const char* path : {"/dev/hidraw4", "/dev/hidraw3"}) {
    auto transport = HidLibusb::create(keyboard_info(path), *usb_);
    ASSERT_TRUE(transport) << path << ": " << transport.error().message;
    ASSERT_TRUE(transport.value()->send_feature({0x09, static_cast<std::uint8_t>(path[11])}));
  }
  auto markers = [](FakeKeyboard& fake) {
    std::lock_guard lock(fake.mutex);
    std::string marks;
    for (const auto& report : fake.features_set) marks += static_cast<char>(report[2]);
    return marks;
  };
  EXPECT_EQ(markers(first_), "3");
  EXPECT_EQ(markers(second_), "4");
}

// Covers three cases: an unknown node, a node with no USB device above it, and a node whose USB
// IDs differ from the request. Each message must match exactly.
TEST_F(UsbFixture, ANodeWithoutItsUsbDeviceIsAnErrorThatSaysWhy) {
  struct Case {
    QdDeviceInfo info;
    const char* error;
  };
  const Case cases[] = {
      {keyboard_info("/dev/hidraw9"),
       "no USB device with ID 3e03:3001 for /dev/hidraw9: no such hidraw node"},
      {keyboard_info("/dev/hidraw6"),
       "no USB device with ID 3e03:3001 for /dev/hidraw6: the node is not on USB"},
      {keyboard_info("/dev/hidraw3", 0x3e04, 0x4001),
       "no USB device with ID 3e04:4001 for /dev/hidraw3: the node belongs to 3e03:3001"},
  };
  for (const auto& c : cases) {
    auto transport = HidLibusb::create(c.info, *usb_);
    ASSERT_FALSE(transport) << c.error;
    EXPECT_EQ(transport.error().message, c.error);
  }
}

// chmod 0 removes access to the testbed's copy of the node. The create call runs without the
// file-permission capabilities, or root would open the node anyway. The first chmod stays in
// place, but the second case uses the other keyboard.
TEST_F(UsbFixture, ANodeTheUserMayNotOpenIsNamedInTheError) {
  // The keyboard's usbfs node, then the other keyboard's hidraw node behind an open usbfs node.
  struct Case {
    const char* path;
    const char* denied;
  };
  const Case cases[] = {{"/dev/hidraw3", "/dev/bus/usb/001/002"}, {"/dev/hidraw4", "/dev/hidraw4"}};
  std::string root = umockdev_testbed_get_root_dir(testbed_);
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod((root + c.denied).c_str(), 0), 0) << c.denied;
    // Starts as an error, so a create that never assigns it still fails the checks below.
    Result<std::unique_ptr<HidLibusb>> transport = Error{"not run"};
    test::without_file_override(
        [&] { transport = HidLibusb::create(keyboard_info(c.path), *usb_); });
    ASSERT_FALSE(transport) << c.path;
    EXPECT_EQ(transport.error().denied_node, c.denied) << transport.error().message;
  }
  // Other failures name no node: the fix is not a rule.
  auto missing = HidLibusb::create(keyboard_info("/dev/hidraw9"), *usb_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().denied_node, "");
}

}  // namespace
}  // namespace qd
