/*
 * Implements the USB library seam on libusb, using libudev to map between a USB bus/address pair
 * and hidraw nodes. A HID class control request to interface 0 goes through that interface's
 * hidraw node as a feature-report ioctl while a kernel driver holds the interface, and through a
 * libusb control transfer otherwise. open() opens that hidraw node at once, so a permission
 * failure comes back naming the node. device_of_hid_path works the other way, from a hidraw path
 * to the USB IDs and bus address.
 */
#include "backends/libusb_library.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <libudev.h>
#include <libusb-1.0/libusb.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace qd {

namespace {

std::string usb_error(int code) {
  // libusb reports failures as negative codes. The cast lets them index libusb_strerror's
  // messages.
  return libusb_strerror(static_cast<libusb_error>(code));
}

// Calls `visit` with each hidraw node of the host until it returns true; false when libudev
// cannot be used.
template <class Visit>
bool for_each_hidraw(Visit visit) {
  // The context and the enumeration are freed on every path after they are made. Each device is
  // unreferenced before `visit`'s answer can stop the loop.
  udev* context = udev_new();
  if (context == nullptr) return false;
  udev_enumerate* enumerate = udev_enumerate_new(context);
  udev_enumerate_add_match_subsystem(enumerate, "hidraw");
  udev_enumerate_scan_devices(enumerate);
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
    udev_device* hidraw = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
    if (hidraw == nullptr) continue;
    bool done = visit(hidraw);
    udev_device_unref(hidraw);
    if (done) break;
  }
  udev_enumerate_unref(enumerate);
  udev_unref(context);
  return true;
}

// A sysfs attribute read as a number in `base`, or -1 when it is absent.
long attribute(udev_device* device, const char* name, int base) {
  // A null device also gives -1, so callers can pass a parent lookup that found nothing. For
  // example, idVendor "1a2b" in base 16 gives 6699, and busnum "003" in base 10 gives 3.
  const char* value = device ? udev_device_get_sysattr_value(device, name) : nullptr;
  return value ? std::strtol(value, nullptr, base) : -1;
}

udev_device* usb_device_of(udev_device* hidraw) {
  // The parent belongs to `hidraw` and is not unreferenced here. It is valid only while `hidraw`
  // is.
  return udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_device");
}

// The hidraw node of interface 0 of the USB device at bus/address, or empty.
std::string find_interface0_hidraw(std::uint8_t bus, std::uint8_t address) {
  std::string node;
  // Stops at the first match. Nodes without a devnode or on other interfaces are skipped, and the
  // result is also empty when libudev cannot be used.
  for_each_hidraw([&](udev_device* hidraw) {
    udev_device* intf =
        udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_interface");
    udev_device* usb = usb_device_of(hidraw);
    const char* devnode = udev_device_get_devnode(hidraw);
    if (devnode && attribute(intf, "bInterfaceNumber", 16) == 0 &&
        attribute(usb, "busnum", 10) == bus && attribute(usb, "devnum", 10) == address) {
      node = devnode;
    }
    return !node.empty();
  });
  return node;
}

// Owns both the libusb handle and the hidraw descriptor. The entry is kept so the node can be
// looked up later by bus and address.
class LibusbHandle : public UsbHandle {
 public:
  // `hidraw_fd`: the interface-0 hidraw node opened already, or -1 to look for it when needed.
  LibusbHandle(libusb_device_handle* handle, UsbDeviceEntry entry, int hidraw_fd)
      : handle_(handle), entry_(entry), hidraw_fd_(hidraw_fd) {}
  ~LibusbHandle() override {
    if (hidraw_fd_ >= 0) ::close(hidraw_fd_);
    libusb_close(handle_);
  }

  Result<int> control_out(const ControlTransfer& setup,
                          const std::vector<std::uint8_t>& data) override {
    if (int fd = hidraw_for(setup); fd >= 0) {
      // Report number first, then the report: the request the kernel sends is the same.
      std::vector<std::uint8_t> report(data.size() + 1, 0);
      // Byte 0 is the report number, the low byte of wValue. For value 0x0305 and 8 data bytes,
      // the ioctl gets a 9-byte buffer starting with 5.
      report[0] = static_cast<std::uint8_t>(setup.value & 0xff);
      std::memcpy(report.data() + 1, data.data(), data.size());
      int rv = ::ioctl(fd, HIDIOCSFEATURE(report.size()), report.data());
      if (rv < 0) return Error{std::string("hidraw set feature: ") + std::strerror(errno)};
      // Counts only the caller's bytes, leaving out the report number, so the count matches what a
      // libusb transfer would return.
      return static_cast<int>(data.size());
    }
    // libusb takes a non-const buffer in both directions; an OUT transfer only reads it.
    int rv = libusb_control_transfer(handle_, setup.request_type, setup.request, setup.value,
                                     setup.index, const_cast<std::uint8_t*>(data.data()),
                                     static_cast<std::uint16_t>(data.size()), setup.timeout_ms);
    if (rv < 0) return Error{usb_error(rv)};
    return rv;
  }

  Result<int> control_in(const ControlTransfer& setup, std::vector<std::uint8_t>& data) override {
    if (int fd = hidraw_for(setup); fd >= 0) {
      std::vector<std::uint8_t> report(data.size() + 1, 0);
      report[0] = static_cast<std::uint8_t>(setup.value & 0xff);
      int rv = ::ioctl(fd, HIDIOCGFEATURE(report.size()), report.data());
      if (rv < 0) return Error{std::string("hidraw get feature: ") + std::strerror(errno)};
      // The kernel puts the report number in byte 0 for devices without numbered reports too.
      int delivered = std::max(0, std::min<int>(rv - 1, static_cast<int>(data.size())));
      std::memcpy(data.data(), report.data() + 1, static_cast<std::size_t>(delivered));
      return delivered;
    }
    int rv = libusb_control_transfer(handle_, setup.request_type, setup.request, setup.value,
                                     setup.index, data.data(),
                                     static_cast<std::uint16_t>(data.size()), setup.timeout_ms);
    if (rv < 0) return Error{usb_error(rv)};
    return rv;
  }

 private:
  // The hidraw node to use for a HID class request to interface 0 while a kernel driver holds it.
  int hidraw_for(const ControlTransfer& setup) {
    // Bits 5–6 of bmRequestType give the request type, and 0x20 is class. For example 0xA1
    // qualifies, while 0x80 (a standard request) goes to libusb. wIndex 0 addresses interface 0.
    if (setup.index != 0 || (setup.request_type & 0x60) != 0x20) return -1;
    // Only a definite 1 means a kernel driver is bound. A 0 or an error code keeps the libusb
    // path.
    if (libusb_kernel_driver_active(handle_, 0) != 1) return -1;
    // Opened on first need. A failed open leaves -1, so this request falls back to libusb and the
    // next one tries the node again.
    if (hidraw_fd_ < 0) {
      std::string node = find_interface0_hidraw(entry_.bus, entry_.address);
      if (!node.empty()) hidraw_fd_ = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    }
    return hidraw_fd_;
  }

  libusb_device_handle* handle_;
  UsbDeviceEntry entry_;
  int hidraw_fd_;
};

std::string usbfs_node(const UsbDeviceEntry& device) {
  // Bus and address are zero-padded to three digits. For example, bus 1 address 7 gives
  // /dev/bus/usb/001/007.
  return fmt::format("/dev/bus/usb/{:03}/{:03}", device.bus, device.address);
}

}  // namespace

LibusbLibrary::LibusbLibrary() {
  // On failure the context is nulled and the text kept, so every later call reports why libusb is
  // unusable.
  int rv = libusb_init(&context_);
  if (rv < 0) {
    init_error_ = usb_error(rv);
    context_ = nullptr;
  }
}

LibusbLibrary::~LibusbLibrary() {
  if (context_) libusb_exit(context_);
}

Result<std::vector<UsbDeviceEntry>> LibusbLibrary::list_devices() {
  if (!context_) return Error{"libusb could not be initialised: " + init_error_};
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context_, &list);
  if (count < 0) return Error{usb_error(static_cast<int>(count))};
  std::vector<UsbDeviceEntry> devices;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    // A device whose descriptor cannot be read is left out, not reported as an error.
    if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
    devices.push_back({descriptor.idVendor, descriptor.idProduct, libusb_get_bus_number(list[i]),
                       libusb_get_device_address(list[i])});
  }
  // Unreferencing the devices is allowed because the entries keep only numbers.
  libusb_free_device_list(list, 1);
  return devices;
}

Result<std::unique_ptr<UsbHandle>> LibusbLibrary::open(const UsbDeviceEntry& device) {
  if (!context_) return Error{"libusb could not be initialised: " + init_error_};
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context_, &list);
  if (count < 0) return Error{usb_error(static_cast<int>(count))};
  libusb_device_handle* handle = nullptr;
  // Starts as NO_DEVICE so that a device gone since it was listed is reported as such.
  int rv = LIBUSB_ERROR_NO_DEVICE;
  for (ssize_t i = 0; i < count; ++i) {
    if (libusb_get_bus_number(list[i]) == device.bus &&
        libusb_get_device_address(list[i]) == device.address) {
      rv = libusb_open(list[i], &handle);
      break;
    }
  }
  libusb_free_device_list(list, 1);
  // A permission failure carries the usbfs node as the denied node, so the caller can name the
  // path that needs access.
  if (rv == LIBUSB_ERROR_ACCESS) return Error{usb_error(rv), usbfs_node(device)};
  if (rv < 0) return Error{usb_error(rv)};
  if (handle == nullptr) return Error{usb_error(LIBUSB_ERROR_NO_DEVICE)};
  // The HID class requests will go through interface 0's hidraw node while usbhid holds it; a
  // node the user may not open is reported now, while the fix can still be named.
  int hidraw_fd = -1;
  // Only a permission failure on the hidraw node ends the open. Any other failure leaves -1, and
  // hidraw_for looks again on the first HID class request.
  if (libusb_kernel_driver_active(handle, 0) == 1) {
    std::string node = find_interface0_hidraw(device.bus, device.address);
    if (!node.empty()) {
      hidraw_fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
      if (hidraw_fd < 0 && (errno == EACCES || errno == EPERM)) {
        Error denied{"cannot open " + node + ": " + std::strerror(errno), node};
        libusb_close(handle);
        return denied;
      }
    }
  }
  return std::unique_ptr<UsbHandle>(std::make_unique<LibusbHandle>(handle, device, hidraw_fd));
}

Result<UsbDeviceEntry> LibusbLibrary::device_of_hid_path(const std::string& hid_path) {
  // Empty while no node matches, so "no such node" stays distinct from a matching node that has no
  // usable USB parent.
  std::optional<Result<UsbDeviceEntry>> found;
  bool usable = for_each_hidraw([&](udev_device* hidraw) {
    const char* devnode = udev_device_get_devnode(hidraw);
    // Exact string comparison with the devnode, for example "/dev/hidraw3". A path spelled any
    // other way matches nothing.
    if (devnode == nullptr || hid_path != devnode) return false;
    udev_device* usb = usb_device_of(hidraw);
    // A hidraw node with no USB device among its ancestors, such as one on Bluetooth, ends the
    // search with an error.
    if (usb == nullptr) {
      found = Error{"the node is not on USB"};
      return true;
    }
    long vid = attribute(usb, "idVendor", 16);
    long pid = attribute(usb, "idProduct", 16);
    long bus = attribute(usb, "busnum", 10);
    long address = attribute(usb, "devnum", 10);
    if (vid < 0 || pid < 0 || bus < 0 || address < 0) {
      found = Error{"sysfs gives its USB device no IDs or bus address"};
      return true;
    }
    found = UsbDeviceEntry{static_cast<std::uint16_t>(vid), static_cast<std::uint16_t>(pid),
                           static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(address)};
    return true;
  });
  // Reported before `found` is consulted, because a false return means no node was visited at all.
  if (!usable) return Error{"libudev is not available"};
  if (!found) return Error{"no such hidraw node"};
  return *found;
}

}  // namespace qd
