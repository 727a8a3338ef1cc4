// The real hidapi backend against fake hidraw nodes: run under umockdev-wrapper.
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ioctl_loop.hpp"
#include "qd_hid_device/qd_hid/hid_ble.hpp"
#include "backends/hidapi_library.hpp"
#include "qd_hid_device/qd_hid/support_scan.hpp"
#include "unprivileged.hpp"

namespace qd {
namespace {

// Usage page 0xFF55, usage 0x0202: the feature collection of a Bluetooth LE keyboard.
const std::vector<std::uint8_t> kBleDescriptor = {0x06, 0x55, 0xFF, 0x0A, 0x02, 0x02, 0xA1, 0x01,
                                                  0x85, 0x06, 0x75, 0x08, 0x95, 0x41, 0x09, 0x01,
                                                  0x91, 0x02, 0x09, 0x02, 0x81, 0x02, 0xC0};

// Writes each byte as two uppercase hex digits, so {0x06, 0x55, 0xFF} becomes "0655FF"; buf holds
// two digits and the terminator that snprintf adds.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

// Answers the hidraw ioctls and records output reports; runs on its own GLib main loop.
struct FakeHidraw {
  // on_write runs on the IoctlLoop's thread while the test body reads written, so both sides take
  // this lock.
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> written;

  // Answers only the two descriptor requests; FALSE for any other request means this handler does
  // not complete it.
  static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    if (request == HIDIOCGRDESCSIZE) {
      UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), &error);
      // kBleDescriptor has 23 bytes (8 + 8 + 7 across its three rows), so the reported size is 23.
      int size = static_cast<int>(kBleDescriptor.size());
      std::memcpy(data->data, &size, sizeof size);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    if (request == HIDIOCGRDESC) {
      UMockdevIoctlData* data =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), &error);
      hidraw_report_descriptor descriptor{};
      descriptor.size = static_cast<__u32>(kBleDescriptor.size());
      std::copy(kBleDescriptor.begin(), kBleDescriptor.end(), descriptor.value);
      std::memcpy(data->data, &descriptor, sizeof descriptor);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    return FALSE;
  }

  // Each write on the node becomes one entry in written, and completing with the full length tells
  // the writer that every byte was accepted.
  static gboolean on_write(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* fake = static_cast<FakeHidraw*>(self);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    guint8* bytes = nullptr;
    gint length = 0;
    umockdev_ioctl_data_retrieve(arg, &bytes, &length);
    {
      std::lock_guard lock(fake->mutex);
      fake->written.emplace_back(bytes, bytes + length);
    }
    umockdev_ioctl_client_complete(client, length, 0);
    return TRUE;
  }
};

class HidrawFixture : public ::testing::Test {
 protected:
  // The testbed's /dev and /sys exist only for a process run with the umockdev preload library, so
  // without it the test is skipped instead of failing.
  void SetUp() override {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::strstr(preload, "umockdev-preload") == nullptr) {
      GTEST_SKIP() << "needs umockdev-wrapper";
    }
    testbed_ = umockdev_testbed_new();
    // Bus 0005 in HID_ID and the uhid path, with no USB interface above it, are what the scan
    // below reports as a Bluetooth LE device with interface number -1.
    std::string record =
        "P: /devices/virtual/misc/uhid/0005:3E02:2001.0001/hidraw/hidraw7\n"
        "N: hidraw7\n"
        "E: DEVNAME=/dev/hidraw7\n"
        "E: SUBSYSTEM=hidraw\n"
        "L: device=../..\n"
        "\n"
        "P: /devices/virtual/misc/uhid/0005:3E02:2001.0001\n"
        "E: DRIVER=hid-generic\n"
        "E: HID_ID=0005:00003E02:00002001\n"
        "E: HID_NAME=Test BLE keyboard\n"
        "E: HID_UNIQ=aa:bb:cc:dd:ee:ff\n"
        "E: SUBSYSTEM=hid\n"
        "H: report_descriptor=" +
        hex(kBleDescriptor) + "\n";
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, record.c_str(), &error))
        << (error ? error->message : "");

    // &fake_ reaches on_write as its user data; on_ioctl ignores it and reads only the constant
    // descriptor.
    loop_ = std::make_unique<test::IoctlLoop>(
        testbed_,
        std::vector<test::IoctlLoop::Node>{{"/dev/hidraw7",
                                            {{"handle-ioctl", G_CALLBACK(FakeHidraw::on_ioctl)},
                                             {"handle-write", G_CALLBACK(FakeHidraw::on_write)}}}},
        &fake_);
    hid_ = std::make_unique<HidApi>(std::make_unique<HidapiLibrary>());
  }

  // The loop is stopped first, while the testbed whose node it serves still exists.
  void TearDown() override {
    loop_.reset();
    if (testbed_) g_object_unref(testbed_);
  }

  // Delivers one input report as the keyboard would.
  void deliver(std::vector<std::uint8_t> report) {
    // Writing on the testbed's end of the node makes the bytes readable by whoever opened
    // /dev/hidraw7.
    int fd = umockdev_testbed_get_dev_fd(testbed_, "/dev/hidraw7");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  }

  UMockdevTestbed* testbed_ = nullptr;
  std::unique_ptr<test::IoctlLoop> loop_;
  std::unique_ptr<HidApi> hid_;
  FakeHidraw fake_;
};

TEST_F(HidrawFixture, ScanFindsTheBluetoothKeyboardThroughHidapi) {
  auto found = get_support_dev(*hid_);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].dev_type, DevType::Normal);
  EXPECT_EQ(found[0].vid, 0x3e02);
  EXPECT_EQ(found[0].usage_page, 0xff55);
  EXPECT_EQ(found[0].usage, 0x202);
  EXPECT_EQ(found[0].interface_number, -1);
  EXPECT_EQ(found[0].ble, true);
  EXPECT_EQ(found[0].path, "/dev/hidraw7");
}

TEST_F(HidrawFixture, BleTransportWritesReportSixAndReadsInputReports) {
  auto found = get_support_dev(*hid_);
  ASSERT_EQ(found.size(), 1U);
  auto transport = HidBLE::create(found[0], *hid_);
  ASSERT_TRUE(transport) << transport.error().message;

  // The transport sends report ID 0x06 ahead of the 66-byte frame, so the node sees 67 bytes and
  // frame[1] (0x8F) arrives at index 2.
  std::vector<std::uint8_t> frame(66, 0);
  frame[0] = 0x55;
  frame[1] = 0x8F;
  ASSERT_TRUE(transport.value()->send_feature(frame));
  {
    std::lock_guard lock(fake_.mutex);
    ASSERT_EQ(fake_.written.size(), 1U);
    EXPECT_EQ(fake_.written[0].size(), 67U);
    EXPECT_EQ(fake_.written[0][0], 0x06);
    EXPECT_EQ(fake_.written[0][2], 0x8F);
  }

  // Subscribing before the sender is attached means the Stop event delivered below is already
  // queued for this receiver.
  auto sender = std::make_shared<BroadcastSender<VenderMsg>>(8);
  auto events = sender->subscribe();
  transport.value()->set_sender(sender);
  std::vector<std::uint8_t> reply(66, 0);
  reply[0] = 0x06;
  reply[2] = 0x8F;
  reply[3] = 0x44;
  // The node is a byte stream here: one report at a time, each read before the next is written.
  deliver({0x06, 0x66, 0x0F, 0x00, 0x00});  // a vendor event: Stop
  // Gives the transport time to read the vendor event before the reply is written, since the
  // stream has no report boundaries.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  deliver(reply);
  auto got = transport.value()->get_feature();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got.value()[2], 0x8F);
  EXPECT_EQ(got.value()[3], 0x44);

  // io.run() returns once the recv coroutine finishes, so event.get() holds the first message
  // broadcast, the Stop event.
  asio::io_context io;
  auto event = asio::co_spawn(io, events.recv(), asio::use_future);
  io.run();
  auto received = event.get();
  ASSERT_TRUE(std::holds_alternative<VenderMsg>(received));
  EXPECT_EQ(std::get<VenderMsg>(received).msg, VenderType::stop());
}

TEST_F(HidrawFixture, ANodeTheUserMayNotOpenIsNamedInTheError) {
  auto found = get_support_dev(*hid_);
  ASSERT_EQ(found.size(), 1U);
  std::string node = std::string(umockdev_testbed_get_root_dir(testbed_)) + "/dev/hidraw7";
  // The mode is cleared on the file inside the testbed root, while the error must name the node as
  // the service sees it, /dev/hidraw7.
  ASSERT_EQ(::chmod(node.c_str(), 0), 0);
  // Starts as an error so that the checks below fail if the lambda never assigns a result.
  Result<std::unique_ptr<HidBLE>> transport = Error{"not run"};
  test::without_file_override([&] { transport = HidBLE::create(found[0], *hid_); });
  ASSERT_FALSE(transport);
  EXPECT_EQ(transport.error().denied_node, "/dev/hidraw7") << transport.error().message;
}

}  // namespace
}  // namespace qd
