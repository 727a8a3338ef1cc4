#include "qd_hid_device/qd_hid/hidapi_library.hpp"

#include <hidapi/hidapi.h>

#include <climits>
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

}  // namespace

HidapiLibrary::HidapiLibrary() : initialised_(hid_init() == 0) {}

HidapiLibrary::~HidapiLibrary() {
  if (initialised_) hid_exit();
}

std::variant<std::vector<HidEntry>, std::string> HidapiLibrary::enumerate() {
  if (!initialised_) return std::string("hidapi could not be initialised");
  hid_device_info* list = hid_enumerate(0, 0);
  if (list == nullptr) {
    // An empty host and a failed enumeration look alike here; hidapi tells them apart only by
    // its error text.
    std::string error = hid_error_text(nullptr);
    if (error != "Success" && error.find("No HID devices") == std::string::npos && !error.empty()) {
      return error;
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
