/*
 * Adapts hidapi to the HidLibrary seam. The library object owns hid_init and hid_exit, opens
 * devices by path and enumerates every interface. Each opened device wraps one hid_device handle.
 * Every hidapi failure becomes an Error carrying hidapi's wide error text, converted to a narrow
 * string. Opening and enumerating both refuse to run when hid_init failed.
 */
#include "qd_hid_device/qd_hid/hidapi_library.hpp"

#include <hidapi/hidapi.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cwchar>

namespace qd {

namespace {

// Converts through wcrtomb with the current locale. A character it cannot encode becomes '?'
// rather than ending the text, and a null text from hidapi gives a fixed message.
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

class HidapiDevice : public HidDevice {
 public:
  explicit HidapiDevice(hid_device* device) : device_(device) {}
  // Owns the handle from hid_open_path and closes it when the wrapper is destroyed.
  ~HidapiDevice() override { hid_close(device_); }

  Result<int> write(const std::vector<std::uint8_t>& report) override {
    int n = hid_write(device_, report.data(), report.size());
    if (n < 0) return Error{hid_error_text(device_)};
    return n;
  }

  Result<int> read_timeout(std::vector<std::uint8_t>& buffer, int timeout_ms) override {
    // buffer.size() caps the bytes read, so the caller sizes the buffer first; a timeout gives 0
    // bytes, not an error.
    int n = hid_read_timeout(device_, buffer.data(), buffer.size(), timeout_ms);
    if (n < 0) return Error{hid_error_text(device_)};
    return n;
  }

 private:
  hid_device* device_;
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
  return std::unique_ptr<HidDevice>(std::make_unique<HidapiDevice>(device));
}

// The result of hid_init is kept so that hid_exit runs only after a successful init.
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
  // A null path becomes an empty string, because building a std::string from nullptr is undefined.
  for (hid_device_info* it = list; it != nullptr; it = it->next) {
    entries.push_back(HidEntry{it->vendor_id, it->product_id, it->usage, it->usage_page,
                               it->interface_number, it->path ? it->path : ""});
  }
  hid_free_enumeration(list);
  return entries;
}

}  // namespace qd
