#include "backends/hidapi_library.hpp"

#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>

namespace qd {

namespace {

std::string hid_error_text(hid_device* device) {
  const wchar_t* text = hid_error(device);
  if (text == nullptr) return "unknown hidapi error";
  std::string out;
  std::mbstate_t state{};
  char buf[MB_LEN_MAX];
  for (; *text != L'\0'; ++text) {
    std::size_t n = std::wcrtomb(buf, *text, &state);
    if (n == static_cast<std::size_t>(-1)) {
      out.push_back('?');
    } else {
      out.append(buf, n);
    }
  }
  return out;
}

// Writes go through hidapi; reads use a descriptor of their own on the same hidraw node (the
// kernel hands each open file every input report), so a reader can block in poll() while
// another thread writes: hidapi's read and write share the device's error text and must not
// run at the same time. An eventfd ends a blocked read when the transport stops.
class HidapiDevice : public HidDevice {
 public:
  HidapiDevice(hid_device* device, int read_fd, int wake_fd)
      : device_(device), read_fd_(read_fd), wake_fd_(wake_fd) {}
  ~HidapiDevice() override {
    ::close(wake_fd_);
    ::close(read_fd_);
    hid_close(device_);
  }

  Result<int> write(const std::vector<std::uint8_t>& report) override {
    int n = hid_write(device_, report.data(), report.size());
    if (n < 0) return Error{hid_error_text(device_)};
    return n;
  }

  Result<int> read_timeout(std::vector<std::uint8_t>& buffer, int timeout_ms) override {
    std::array<pollfd, 2> fds{pollfd{read_fd_, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
    int ready = 0;
    do {
      ready = ::poll(fds.data(), fds.size(), timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return Error{std::string("hid read: poll: ") + std::strerror(errno)};
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto drained = ::read(wake_fd_, &count, sizeof count);
      return 0;
    }
    if (ready == 0) return 0;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return Error{"hid read: device disconnected"};
    }
    ssize_t n = ::read(read_fd_, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return 0;
      return Error{std::string("hid read: ") + std::strerror(errno)};
    }
    return static_cast<int>(n);
  }

  void interrupt_read() override {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  }

 private:
  hid_device* device_;
  int read_fd_;
  int wake_fd_;
};

}  // namespace

Result<std::unique_ptr<HidDevice>> HidapiLibrary::open_path(const std::string& raw_path) {
  if (!initialised_) return Error{"hidapi could not be initialised"};
  hid_device* device = hid_open_path(raw_path.c_str());
  if (device == nullptr) {
    Error error{"cannot open " + raw_path + ": " + hid_error_text(nullptr)};
    // hidapi keeps errno only in its text; access() asks the same question again.
    if (::access(raw_path.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM)) {
      error.denied_node = raw_path;
    }
    return error;
  }
  int read_fd = ::open(raw_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (read_fd < 0) {
    Error error{"cannot open " + raw_path + " for reading: " + std::strerror(errno)};
    if (errno == EACCES || errno == EPERM) error.denied_node = raw_path;
    hid_close(device);
    return error;
  }
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    Error error{std::string("eventfd: ") + std::strerror(errno)};
    ::close(read_fd);
    hid_close(device);
    return error;
  }
  return std::unique_ptr<HidDevice>(std::make_unique<HidapiDevice>(device, read_fd, wake_fd));
}

HidapiLibrary::HidapiLibrary() : initialised_(hid_init() == 0) {}

HidapiLibrary::~HidapiLibrary() {
  if (initialised_) hid_exit();
}

Result<std::vector<HidEntry>> HidapiLibrary::enumerate() {
  if (!initialised_) return Error{"hidapi could not be initialised"};
  hid_device_info* list = hid_enumerate(0, 0);
  if (list == nullptr) {
    // An empty host and a failed enumeration look alike here; hidapi tells them apart only by
    // its error text.
    std::string error = hid_error_text(nullptr);
    if (error != "Success" && error.find("No HID devices") == std::string::npos && !error.empty()) {
      return Error{error};
    }
    return std::vector<HidEntry>{};
  }
  std::vector<HidEntry> entries;
  for (hid_device_info* it = list; it != nullptr; it = it->next) {
    entries.push_back(HidEntry{it->vendor_id, it->product_id, it->usage, it->usage_page,
                               it->interface_number, it->path ? it->path : ""});
  }
  hid_free_enumeration(list);
  return entries;
}

}  // namespace qd
