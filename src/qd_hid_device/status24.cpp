/*
 * Formats receiver link statuses for logs and decides whether a new receiver poll changes what is
 * shown. option_text wraps a present value as Some(...) and an empty one as None.
 */
#include "qd_hid_device/status24.hpp"

#include <fmt/format.h>

namespace qd {

namespace {

template <class T, class F>
std::string option_text(const std::optional<T>& value, F text) {
  return value ? "Some(" + text(*value) + ")" : "None";
}

}  // namespace

std::string debug_string(const Status24& status) {
  return fmt::format(
      "Status24 {{ is_ready_read: {}, battery: {}, is_online: {}, is_write_finish: {} }}",
      status.is_ready_read, status.battery, status.is_online, status.is_write_finish);
}

std::string debug_string(const DangleCommonStatus& status) {
  auto side = [](const Status24& s) { return debug_string(s); };
  auto id = [](std::uint32_t v) { return fmt::format("{}", v); };
  return fmt::format(
      "DangleCommonStatus {{ keyboard_status: {}, mouse_status: {}, keyboard_id: {}, mouse_id: {} "
      "}}",
      option_text(status.keyboard_status, side), option_text(status.mouse_status, side),
      option_text(status.keyboard_id, id), option_text(status.mouse_id, id));
}

// Only what the user sees counts: the flow-control flags of either side are not compared.
bool status_differs(const std::optional<DangleCommonStatus>& a,
                    const std::optional<DangleCommonStatus>& b) {
  if (a.has_value() != b.has_value()) return true;
  if (!a) return false;
  // Both sides must be present or absent alike. When present, only battery and online count, so a
  // change in is_ready_read or is_write_finish alone gives false.
  auto side_differs = [](const std::optional<Status24>& x, const std::optional<Status24>& y) {
    if (x.has_value() != y.has_value()) return true;
    return x && (x->battery != y->battery || x->is_online != y->is_online);
  };
  // For example, the keyboard battery going from 80 to 79 gives true, while mouse_id staying empty
  // in both polls adds nothing.
  return side_differs(a->keyboard_status, b->keyboard_status) ||
         side_differs(a->mouse_status, b->mouse_status) || a->keyboard_id != b->keyboard_id ||
         a->mouse_id != b->mouse_id;
}

}  // namespace qd
