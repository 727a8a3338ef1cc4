// Emulated kernel devices for the installed, unmodified qd-driver: a umockdev testbed with the
// sysfs and /dev nodes of a wired keyboard and a receiver (hidraw and usbfs), whose ioctls the
// firmware models of sim/ answer, and udev events when a device is added or removed.
//
//   qd-emulated-devices
//
// First prints {"root": DIR}: run qd-driver with UMOCKDEV_DIR=DIR and libumockdev-preload.so.0
// preloaded. Then reads commands on standard input, one per line, "remove NAME" or "add NAME"
// (NAME: keyboard, receiver), and answers each with {"ok":true,"event_ns":N}, N the
// CLOCK_MONOTONIC time just before the udev event went out, or {"ok":false,"error":TEXT}. Every
// feature report a model receives or sends is printed as
// {"report":{"device":NAME,"dir":"to_device"|"from_device","hex":HEX}}.
#include <fmt/format.h>
#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "firmware.hpp"
#include "ioctl_loop.hpp"

namespace {

using qd::sim::Bytes;

std::mutex output_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string hex(const Bytes& bytes) {
  std::string out;
  for (auto byte : bytes) out += fmt::format("{:02x}", byte);
  return out;
}

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Report descriptors: a boot keyboard (usage page 1, usage 6) and the receiver's vendor feature
// collection (usage page 0xFFFF, usage 2) that the device table lists.
const Bytes kKeyboardDescriptor = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07,
                                   0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
                                   0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xC0};
const Bytes kVendorDescriptor = {0x06, 0xFF, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF,
                                 0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0xB1, 0x02, 0xC0};

// One USB HID interface of an emulated device and its hidraw node.
struct Interface {
  int number;
  int hidraw;
  const Bytes* descriptor;
};

// A USB device of the emulated machine: its sysfs record, nodes and firmware model.
struct Device {
  std::string name;
  std::uint16_t vid;
  std::uint16_t pid;
  int address;  // on bus 1
  std::vector<Interface> interfaces;
  std::shared_ptr<qd::sim::UsbModel> model;
  bool present = false;

  std::string usb_path() const { return fmt::format("/sys/devices/pci0000:00/usb1/1-{}", address); }
  std::string usbfs_node() const { return fmt::format("/dev/bus/usb/001/{:03}", address); }
  std::string hidraw_path(const Interface& intf) const {
    return fmt::format("{}/1-{}:1.{}/0003:{:04X}:{:04X}.{:04X}/hidraw/hidraw{}", usb_path(),
                       address, intf.number, vid, pid, intf.hidraw + 1, intf.hidraw);
  }

  // The umockdev record of the device, its interfaces, their hid devices and hidraw nodes. The
  // descriptors are those of one configuration with one HID interface; libusb reads no more. A
  // hidraw node with contents is a plain file: umockdev would make it a terminal otherwise, and
  // cannot add such a node again once its device was removed. The service only sends it ioctls.
  std::string record() const {
    // Parents first, as the kernel adds them: umockdev sends each device's add event as it adds
    // the device, and a scan woken by the hidraw node's event must find its parents complete.
    std::string out = fmt::format(
        "P: /devices/pci0000:00/usb1/1-{0}\nN: bus/usb/001/{0:03}\nE: "
        "DEVNAME=/dev/bus/usb/001/{0:03}\n"
        "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM={0:03}\n"
        "E: PRODUCT={1:x}/{2:x}/100\nA: busnum=1\nA: devnum={0}\nA: idVendor={1:04x}\n"
        "A: idProduct={2:04x}\nA: bNumConfigurations=1\nA: bConfigurationValue=1\nA: speed=12\n"
        "A: manufacturer=Emulated\nA: product={3}\n"
        "H: descriptors=1201000200000040{4:02X}{5:02X}{6:02X}{7:02X}000101020301"
        "09022200010100A032090400000103010100092111010001224100"
        "0705810308000A\n\n",
        address, vid, pid, name, vid & 0xFF, vid >> 8, pid & 0xFF, pid >> 8);
    for (const Interface& intf : interfaces) {
      std::string intf_path =
          fmt::format("/devices/pci0000:00/usb1/1-{0}/1-{0}:1.{1}", address, intf.number);
      std::string hid_path =
          fmt::format("{}/0003:{:04X}:{:04X}.{:04X}", intf_path, vid, pid, intf.hidraw + 1);
      out += fmt::format(
          "P: {6}\nE: DEVTYPE=usb_interface\nE: DRIVER=usbhid\nE: SUBSYSTEM=usb\n"
          "A: bInterfaceNumber={7:02x}\nA: bInterfaceClass=03\n\n"
          "P: {0}\nE: DRIVER=hid-generic\nE: HID_ID=0003:0000{2:04X}:0000{3:04X}\n"
          "E: HID_NAME=Emulated {4}\nE: HID_UNIQ=\nE: SUBSYSTEM=hid\nH: report_descriptor={5}\n\n"
          "P: {0}/hidraw/hidraw{1}\nN: hidraw{1}=00\nE: DEVNAME=/dev/hidraw{1}\nE: "
          "SUBSYSTEM=hidraw\n"
          "L: device=../..\n\n",
          hid_path, intf.hidraw, vid, pid, name, hex(*intf.descriptor), intf_path, intf.number);
    }
    return out;
  }
};

class Machine {
 public:
  Machine() : testbed_(umockdev_testbed_new()) {
    auto keyboard = std::make_shared<qd::sim::WiredKeyboard>(0x01020304);
    auto receiver = std::make_shared<qd::sim::DualReceiver>();
    devices_.push_back({"keyboard", 0x3e03, 0x3001, 2, {{0, 0, &kKeyboardDescriptor}}, keyboard});
    devices_.push_back({"receiver",
                        0x3e01,
                        0x1001,
                        3,
                        {{0, 1, &kKeyboardDescriptor}, {2, 2, &kVendorDescriptor}},
                        receiver});
    std::vector<qd::test::IoctlLoop::Node> nodes;
    for (Device& device : devices_) {
      device.model->set_observer([name = device.name](const qd::sim::LoggedReport& report) {
        bool to_device = report.direction == qd::sim::LoggedReport::Direction::kHostToDevice;
        print_line(fmt::format(R"({{"report":{{"device":"{}","dir":"{}","hex":"{}"}}}})", name,
                               to_device ? "to_device" : "from_device", hex(report.bytes)));
      });
      // The handlers stay attached while devices come and go, so a node is answered from the
      // moment its add event goes out.
      nodes.push_back({device.usbfs_node(), {{"handle-ioctl", G_CALLBACK(&Machine::on_ioctl)}}});
      for (const Interface& intf : device.interfaces) {
        nodes.push_back({fmt::format("/dev/hidraw{}", intf.hidraw),
                         {{"handle-ioctl", G_CALLBACK(&Machine::on_ioctl)}}});
      }
    }
    loop_ = std::make_unique<qd::test::IoctlLoop>(testbed_, std::move(nodes), this);
  }

  ~Machine() {
    loop_.reset();
    g_object_unref(testbed_);
  }

  std::string root() const { return umockdev_testbed_get_root_dir(testbed_); }

  // Adds the device; umockdev sends the add events of its nodes.
  std::string add(const std::string& name, std::int64_t& event_ns) {
    Device* device = find(name);
    if (device == nullptr) return "no device " + name;
    std::lock_guard lock(mutex_);
    if (device->present) return name + " is present";
    event_ns = monotonic_ns();
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, device->record().c_str(), &error)) {
      return std::string("cannot add: ") + (error ? error->message : "?");
    }
    device->present = true;
    return {};
  }

  // Removes the device as the kernel and udev do: by the time the remove event of a hidraw node
  // is out, a scan no longer lists the node.
  std::string remove(const std::string& name, std::int64_t& event_ns) {
    Device* device = find(name);
    if (device == nullptr) return "no device " + name;
    std::lock_guard lock(mutex_);
    if (!device->present) return name + " is not present";
    device->present = false;
    for (const Interface& intf : device->interfaces) {
      ::unlink(fmt::format("{}/sys/class/hidraw/hidraw{}", root(), intf.hidraw).c_str());
    }
    event_ns = monotonic_ns();
    for (const Interface& intf : device->interfaces) {
      umockdev_testbed_uevent(testbed_, device->hidraw_path(intf).c_str(), "remove");
    }
    umockdev_testbed_uevent(testbed_, device->usb_path().c_str(), "remove");
    // Removing a device takes only its own node and links away, not its children's: deepest first.
    for (const Interface& intf : device->interfaces) {
      std::string hidraw = device->hidraw_path(intf);
      std::string hid = hidraw.substr(0, hidraw.rfind("/hidraw/"));
      for (const std::string& path : {hidraw, hid, hid.substr(0, hid.rfind('/'))}) {
        umockdev_testbed_remove_device(testbed_, path.c_str());
      }
    }
    umockdev_testbed_remove_device(testbed_, device->usb_path().c_str());
    return {};
  }

 private:
  Device* find(const std::string& name) {
    for (Device& device : devices_) {
      if (device.name == name) return &device;
    }
    return nullptr;
  }

  // The device a node belongs to while it is present.
  Device* owner(const std::string& node) {
    std::lock_guard lock(mutex_);
    for (Device& device : devices_) {
      if (!device.present) continue;
      if (device.usbfs_node() == node) return &device;
      for (const Interface& intf : device.interfaces) {
        if (fmt::format("/dev/hidraw{}", intf.hidraw) == node) return &device;
      }
    }
    return nullptr;
  }

  static const Bytes* descriptor_of(Device& device, const std::string& node) {
    for (const Interface& intf : device.interfaces) {
      if (fmt::format("/dev/hidraw{}", intf.hidraw) == node) return intf.descriptor;
    }
    return nullptr;
  }

  static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* machine = static_cast<Machine*>(self);
    std::string node = umockdev_ioctl_client_get_devnode(client);
    gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    Device* device = machine->owner(node);
    if (device == nullptr) {
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return TRUE;
    }
    unsigned type = _IOC_TYPE(request), nr = _IOC_NR(request), size = _IOC_SIZE(request);
    if (request == USBDEVFS_GETDRIVER) {
      // usbhid holds interface 0 of both devices, as on a desktop.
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
    const Bytes* descriptor = descriptor_of(*device, node);
    if (descriptor != nullptr && request == HIDIOCGRDESCSIZE) {
      auto* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), &error);
      int length = static_cast<int>(descriptor->size());
      std::memcpy(data->data, &length, sizeof length);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    if (descriptor != nullptr && request == HIDIOCGRDESC) {
      auto* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), &error);
      hidraw_report_descriptor out{};
      out.size = static_cast<__u32>(descriptor->size());
      std::copy(descriptor->begin(), descriptor->end(), out.value);
      std::memcpy(data->data, &out, sizeof out);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    if (descriptor != nullptr && type == 'H' && nr == 0x06 && size > 1) {  // HIDIOCSFEATURE
      auto* data = umockdev_ioctl_data_resolve(arg, 0, size, &error);
      auto failed = device->model->set_report(Bytes(data->data + 1, data->data + size));
      umockdev_ioctl_client_complete(client, failed ? -1 : static_cast<glong>(size),
                                     failed ? EIO : 0);
      return TRUE;
    }
    if (descriptor != nullptr && type == 'H' && nr == 0x07 && size > 1) {  // HIDIOCGFEATURE
      auto* data = umockdev_ioctl_data_resolve(arg, 0, size, &error);
      auto reply = device->model->get_report();
      if (auto* text = std::get_if<std::string>(&reply)) {
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
      }
      const Bytes& bytes = std::get<Bytes>(reply);
      std::size_t n = std::min<std::size_t>(size - 1, bytes.size());
      std::memcpy(data->data + 1, bytes.data(), n);
      umockdev_ioctl_client_complete(client, static_cast<glong>(n + 1), 0);
      return TRUE;
    }
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
  }

  UMockdevTestbed* testbed_;
  std::mutex mutex_;
  std::vector<Device> devices_;
  std::unique_ptr<qd::test::IoctlLoop> loop_;
};

}  // namespace

int main() {
  Machine machine;
  print_line(fmt::format(R"({{"root":"{}"}})", machine.root()));
  for (const char* name : {"keyboard", "receiver"}) {
    std::int64_t ignored = 0;
    if (auto error = machine.add(name, ignored); !error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    auto space = line.find(' ');
    std::string op = line.substr(0, space);
    std::string name = space == std::string::npos ? "" : line.substr(space + 1);
    std::int64_t event_ns = 0;
    std::string error = op == "add"      ? machine.add(name, event_ns)
                        : op == "remove" ? machine.remove(name, event_ns)
                                         : "unknown command: " + line;
    print_line(error.empty() ? fmt::format(R"({{"ok":true,"event_ns":{}}})", event_ns)
                             : fmt::format(R"({{"ok":false,"error":"{}"}})", error));
  }
  return 0;
}
