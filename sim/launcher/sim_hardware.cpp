/*
 * Builds simulated devices from JSON device objects and scripts them later from one-line JSON
 * commands. plug checks a device object against its kind's field list, picks a free or requested
 * row of the supported-device table and creates the model. It then applies scripted faults,
 * attaches the model to the USB or HID library, plugs its HID entry and sends a hotplug event.
 * command parses a line and dispatches to plug, unplug, set, vendor_event or input_report. Devices
 * stay in devices_ in plug order, even once unplugged, so a device's index never changes. Device
 * calls hold mutex_, while log_report, reached through the models' observers, writes under its own
 * log_mutex_.
 */
#include "launcher/sim_hardware.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <set>

#include "qd_usb_detect/support_dev_list.hpp"

namespace qd::sim {

namespace json = boost::json;

namespace {

enum class Kind { kWired, kRelay, kDual, kBle, kBoot, kUpdateTarget };

struct KindInfo {
  const char* name;
  Kind kind;
  // The kind name itself is added to this list by plug. set removes vid and pid from it and adds
  // op and index.
  std::set<std::string> fields;  // accepted besides `kind`
};

// plug looks a kind up by name and set looks it up by Kind. The function-local static is built on
// the first call.
const std::vector<KindInfo>& kinds() {
  static const std::vector<KindInfo> table{
      {"wired_keyboard",
       Kind::kWired,
       {"vid", "pid", "id", "light_mode", "hang_ms", "fail_transfers"}},
      {"relay_receiver",
       Kind::kRelay,
       {"vid", "pid", "id", "light_mode", "online", "battery", "hang_ms", "fail_transfers"}},
      {"dual_receiver",
       Kind::kDual,
       {"vid", "pid", "keyboard", "mouse", "hang_ms", "fail_transfers", "zero_f7"}},
      {"ble_keyboard",
       Kind::kBle,
       {"vid", "pid", "id", "light_mode", "battery", "asleep", "hang_ms", "fail_transfers",
        "reply_delay_ms"}},
      {"boot_device", Kind::kBoot, {"vid", "pid", "hang_ms", "fail_transfers"}},
      {"ble_update_target", Kind::kUpdateTarget, {"block_size", "chunk_size", "verify_ok"}},
  };
  return table;
}

// These are the only fields a dual receiver's keyboard or mouse object may hold. asleep is read by
// read_side but is refused here.
const std::set<std::string> kSideFields{"id", "light_mode", "online", "battery"};

// Reads optional fields of a JSON object, keeping the first problem.
class Fields {
 public:
  Fields(const json::object& object, std::string where)
      : object_(object), where_(std::move(where)) {}

  // An absent field, or any call after the first problem, returns nothing and leaves error alone,
  // so error keeps the first problem. Non-integers, including 80.0, are refused. "battery": 300
  // with max 0xFF gives "`battery` of a relay_receiver is 300, at most 255". Each max matches the
  // type its caller casts to, so the casts never truncate.
  std::optional<std::uint64_t> uint(const char* name, std::uint64_t max) {
    const json::value* value = object_.if_contains(name);
    if (value == nullptr || !error.empty()) return std::nullopt;
    std::uint64_t number = 0;
    if (value->is_uint64()) {
      number = value->as_uint64();
    } else if (value->is_int64() && value->as_int64() >= 0) {
      number = static_cast<std::uint64_t>(value->as_int64());
    } else {
      error = fmt::format("`{}` of {} must be a non-negative integer", name, where_);
      return std::nullopt;
    }
    if (number > max) {
      error = fmt::format("`{}` of {} is {}, at most {}", name, where_, number, max);
      return std::nullopt;
    }
    return number;
  }

  std::optional<bool> boolean(const char* name) {
    const json::value* value = object_.if_contains(name);
    if (value == nullptr || !error.empty()) return std::nullopt;
    if (!value->is_bool()) {
      error = fmt::format("`{}` of {} must be true or false", name, where_);
      return std::nullopt;
    }
    return value->as_bool();
  }

  // Keys are checked in the object's order, and only the first unknown key is recorded.
  void only(const std::set<std::string>& allowed) {
    for (const auto& [key, value] : object_) {
      if (error.empty() && !allowed.contains(std::string(key))) {
        error = fmt::format("{} has no field `{}`", where_, std::string(key));
      }
    }
  }

  std::string error;

 private:
  const json::object& object_;
  std::string where_;
};

// What a keyboard behind a link (or a wired one) is scripted with.
struct SideScript {
  std::optional<std::uint32_t> id;
  std::optional<std::uint8_t> light_mode;
  std::optional<bool> online;
  std::optional<std::uint8_t> battery;
  std::optional<bool> asleep;
};

// Callers run only() first. A field the kind does not accept has therefore already set error, and
// every read here returns nothing.
SideScript read_side(Fields& fields) {
  SideScript side;
  if (auto v = fields.uint("id", 0xFFFFFFFFULL)) side.id = static_cast<std::uint32_t>(*v);
  if (auto v = fields.uint("light_mode", 0xFF)) side.light_mode = static_cast<std::uint8_t>(*v);
  side.online = fields.boolean("online");
  if (auto v = fields.uint("battery", 0xFF)) side.battery = static_cast<std::uint8_t>(*v);
  side.asleep = fields.boolean("asleep");
  return side;
}

// Faults of a device's transfers and answers; the kind's field list says which it accepts.
struct FaultScript {
  std::optional<std::chrono::milliseconds> hang;
  std::optional<unsigned> fail_transfers;
  std::optional<int> zero_f7;
  std::optional<std::chrono::milliseconds> reply_delay;
};

// A day: long enough for "never answers", short enough that deadlines cannot overflow.
constexpr std::uint64_t kMaxDelayMs = 86'400'000;
// Counts at most INT32_MAX fit both the int used for zero_f7 and the unsigned used for
// fail_transfers.
constexpr std::uint64_t kMaxCount = 0x7FFFFFFF;

FaultScript read_faults(Fields& fields) {
  FaultScript faults;
  if (auto v = fields.uint("hang_ms", kMaxDelayMs)) faults.hang = std::chrono::milliseconds(*v);
  if (auto v = fields.uint("fail_transfers", kMaxCount))
    faults.fail_transfers = static_cast<unsigned>(*v);
  if (auto v = fields.uint("zero_f7", kMaxCount)) faults.zero_f7 = static_cast<int>(*v);
  if (auto v = fields.uint("reply_delay_ms", kMaxDelayMs))
    faults.reply_delay = std::chrono::milliseconds(*v);
  return faults;
}

// The update-mode keyboard's fields, applied over `script`.
UpdateTargetScript read_update_script(Fields& fields, UpdateTargetScript script) {
  // Fields start from the given script. plug passes defaults, while set passes the current script,
  // so fields left out keep their values.
  if (auto v = fields.uint("block_size", 0xFFFF))
    script.block_size = static_cast<std::uint16_t>(*v);
  if (auto v = fields.uint("chunk_size", 0xFFFF))
    script.chunk_size = static_cast<std::uint16_t>(*v);
  if (auto v = fields.boolean("verify_ok")) script.verify_ok = *v;
  return script;
}

// The link is always marked present, so setting an absent dual-receiver side makes it present.
// online and battery change only when given; id and light mode belong to the keyboard, not to the
// link.
LinkScript apply(LinkScript link, const SideScript& side) {
  link.present = true;
  if (side.online) link.online = *side.online;
  if (side.battery) link.battery = *side.battery;
  return link;
}

bool row_fits(Kind kind, const SupportDev& row) {
  // A plain row is neither a BLE device nor a shared dongle. Boot devices fit any row because plug
  // draws them from the boot table.
  bool plain = !row.ble && !row.dangle_common;
  switch (kind) {
    case Kind::kWired:
      return plain;
    case Kind::kRelay:
      return plain && row.vid == 0x3e01;  // relay receivers are the receivers' vendor
    case Kind::kDual:
      return row.dangle_common.has_value();
    case Kind::kBle:
      return row.ble.has_value();
    case Kind::kBoot:
      return true;
    case Kind::kUpdateTarget:
      return false;  // not a HID device
  }
  return false;
}

// The bytes of a JSON array of `min` to `max` integers 0-255, or nothing.
std::optional<Bytes> byte_array(const json::value& value, std::size_t min, std::size_t max) {
  // Every element must be an integer from 0 to 255: [1, 2, 300] gives nothing, as does a list
  // outside the size range.
  if (!value.is_array()) return std::nullopt;
  const json::array& array = value.as_array();
  if (array.size() < min || array.size() > max) return std::nullopt;
  Bytes bytes;
  for (const json::value& byte : array) {
    if (!byte.is_int64() || byte.as_int64() < 0 || byte.as_int64() > 255) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(byte.as_int64()));
  }
  return bytes;
}

std::string hex(const Bytes& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Lowercase, two digits per byte: 8F 05 becomes "8f05".
  for (std::uint8_t byte : bytes) out += fmt::format("{:02x}", byte);
  return out;
}

}  // namespace

// Wired, relay and dual devices set both their own pointer and usb. Boot devices set only usb, BLE
// keyboards only ble, and update targets only update_target. entry is filled only for HID devices.
struct SimHardware::Device {
  Kind kind;
  HidEntry entry;
  std::shared_ptr<UsbModel> usb;
  std::shared_ptr<WiredKeyboard> wired;
  std::shared_ptr<RelayReceiver> relay;
  std::shared_ptr<DualReceiver> dual;
  std::shared_ptr<BleKeyboard> ble;
  std::shared_ptr<UpdateTarget> update_target;
  bool plugged = true;

  // Only fields of the device's kind reach here: the field check refused the others.
  void apply(const FaultScript& script) {
    // USB models and BLE keyboards carry their own TransferFaults. An update target has none, and
    // its kind refuses hang_ms and fail_transfers anyway.
    TransferFaults* faults = usb ? &usb->faults() : ble ? &ble->faults() : nullptr;
    if (faults != nullptr && script.hang) faults->set_hang(*script.hang);
    if (faults != nullptr && script.fail_transfers) faults->fail_next(*script.fail_transfers);
    if (dual && script.zero_f7) dual->all_zero_replies(*script.zero_f7);
    if (ble && script.reply_delay) ble->set_reply_delay(*script.reply_delay);
  }
};

SimHardware::SimHardware(SimHidLibrary& hid, SimUsbLibrary& usb,
                         std::shared_ptr<SimBleCentral> central,
                         std::shared_ptr<SimHotplugMonitor> hotplug,
                         const std::string& transfer_log)
    : hid_(hid), usb_(usb), central_(std::move(central)), hotplug_(std::move(hotplug)) {
  // The log is emptied at each start. With no path, or when opening fails, log_report writes
  // nothing.
  if (!transfer_log.empty()) log_.open(transfer_log, std::ios::out | std::ios::trunc);
}

void SimHardware::log_report(std::size_t index, const LoggedReport& report, bool hid_reports) {
  std::lock_guard lock(log_mutex_);
  if (!log_.is_open()) return;
  bool to_device = report.direction == LoggedReport::Direction::kHostToDevice;
  // USB models' reports are all feature reports. A BLE keyboard's host-to-device reports are
  // output reports and the rest are input reports. A logged line reads
  // {"index":0,"dir":"to_device","report":"feature","hex":"8f00…"}.
  const char* type = !hid_reports ? "feature" : to_device ? "output" : "input";
  log_ << fmt::format(R"({{"index":{},"dir":"{}","report":"{}","hex":"{}"}})", index,
                      to_device ? "to_device" : "from_device", type, hex(report.bytes))
       << std::endl;
}

std::optional<std::string> SimHardware::plug(const json::value& value) {
  if (!value.is_object()) return std::string("a device must be a JSON object");
  const json::object& object = value.as_object();
  const json::value* kind_value = object.if_contains("kind");
  if (kind_value == nullptr || !kind_value->is_string()) {
    return std::string("a device needs a `kind` string");
  }
  std::string kind_name(kind_value->as_string());
  const KindInfo* info = nullptr;
  for (const auto& k : kinds()) {
    if (kind_name == k.name) info = &k;
  }
  if (info == nullptr) return fmt::format("unknown device kind `{}`", kind_name);

  // All top-level fields are read whatever the kind. only() has already refused those the kind
  // does not accept, so they stay empty.
  Fields fields(object, fmt::format("a {}", kind_name));
  auto allowed = info->fields;
  allowed.insert("kind");
  fields.only(allowed);
  auto vid = fields.uint("vid", 0xFFFF);
  auto pid = fields.uint("pid", 0xFFFF);
  SideScript main = read_side(fields);
  FaultScript faults = read_faults(fields);
  SideScript keyboard_side;
  SideScript mouse_side;
  bool has_keyboard = false;
  bool has_mouse = false;
  // The keyboard and mouse objects are read only while the top-level fields are valid, and only a
  // dual receiver accepts them. A problem in either object returns at once.
  for (const char* side_name : {"keyboard", "mouse"}) {
    const json::value* side = object.if_contains(side_name);
    if (side == nullptr || !fields.error.empty()) continue;
    if (!side->is_object())
      return fmt::format("`{}` of a {} must be an object", side_name, kind_name);
    Fields side_fields(side->as_object(), fmt::format("the {} of a {}", side_name, kind_name));
    side_fields.only(kSideFields);
    SideScript read = read_side(side_fields);
    if (!side_fields.error.empty()) return side_fields.error;
    if (std::string_view(side_name) == "keyboard") {
      keyboard_side = read;
      has_keyboard = true;
    } else {
      mouse_side = read;
      has_mouse = true;
    }
  }
  if (!fields.error.empty()) return fields.error;

  // The lock is taken only after every check, so a rejected device changes nothing.
  std::lock_guard lock(mutex_);
  // An update target gets a place in devices_, and so an index, but no table row, HID entry or
  // hotplug event.
  if (info->kind == Kind::kUpdateTarget) {
    // Not a HID device: the central finds it when it scans.
    UpdateTargetScript script = read_update_script(fields, {});
    if (!fields.error.empty()) return fields.error;
    auto device = std::make_unique<Device>();
    device->kind = Kind::kUpdateTarget;
    device->update_target = std::make_shared<UpdateTarget>(script);
    central_->add(device->update_target);
    devices_.push_back(std::move(device));
    return std::nullopt;
  }
  // Only plugged devices occupy a row, so unplugging a device frees its row for a later plug.
  std::set<std::pair<std::uint16_t, std::uint16_t>> in_use;
  for (const auto& device : devices_) {
    if (device->plugged) in_use.insert({device->entry.vid, device->entry.pid});
  }
  const auto& table = SUPPORTDEVLIST();
  // Boot devices are drawn from the boot table and every other kind from the support table. The
  // first row in table order wins if it fits the kind, matches the vid and pid given, and is free
  // when neither is given. A second wired keyboard with neither therefore takes the next plain
  // row.
  const auto& rows = info->kind == Kind::kBoot ? table.boot : table.support;
  const SupportDev* row = nullptr;
  for (const auto& candidate : rows) {
    if (!row_fits(info->kind, candidate)) continue;
    if (vid && candidate.vid != *vid) continue;
    if (pid && candidate.pid != *pid) continue;
    // Only a chosen row must be free: explicit IDs may repeat another device's, as two keyboards
    // of one model do.
    if (!vid && !pid && in_use.contains({candidate.vid, candidate.pid})) continue;
    row = &candidate;
    break;
  }
  if (row == nullptr) {
    // IDs print with {:#06x}: 15873 prints as 0x3e01.
    return vid || pid ? fmt::format("no row of the device table fits a {} with vid {} pid {}",
                                    kind_name, vid ? fmt::format("{:#06x}", *vid) : "any",
                                    pid ? fmt::format("{:#06x}", *pid) : "any")
                      : fmt::format("every table row for a {} is in use", kind_name);
  }

  // The path follows the device's index, not the count of plugged devices. The third device
  // plugged gets /sim/hidraw2 even if the first two were unplugged.
  std::size_t index = devices_.size();
  auto device = std::make_unique<Device>();
  device->kind = info->kind;
  device->entry = HidEntry{row->vid,
                           row->pid,
                           row->usage,
                           row->usage_page,
                           row->interface_number,
                           fmt::format("/sim/hidraw{}", index)};
  // Default ids repeat the model constructors' defaults. A dual receiver's side without an object
  // is absent (not present, offline, battery 0). Its mouse otherwise starts from battery 60, as in
  // DualReceiver.
  switch (info->kind) {
    case Kind::kWired:
      device->wired = std::make_shared<WiredKeyboard>(main.id.value_or(0x12345678),
                                                      main.light_mode.value_or(0));
      device->usb = device->wired;
      break;
    case Kind::kRelay:
      device->relay = std::make_shared<RelayReceiver>(main.id.value_or(0x00a1b2c3),
                                                      main.light_mode.value_or(0));
      device->relay->set_link(apply(LinkScript{}, main));
      device->usb = device->relay;
      break;
    case Kind::kDual: {
      device->dual = std::make_shared<DualReceiver>(keyboard_side.id.value_or(0x00111111),
                                                    mouse_side.id.value_or(0x00222222));
      device->dual->set_light_modes(keyboard_side.light_mode.value_or(0),
                                    mouse_side.light_mode.value_or(0));
      LinkScript absent{false, false, 0};
      device->dual->set_keyboard(has_keyboard ? apply(LinkScript{}, keyboard_side) : absent);
      device->dual->set_mouse(has_mouse ? apply(LinkScript{true, true, 60}, mouse_side) : absent);
      device->usb = device->dual;
      break;
    }
    case Kind::kBle:
      device->ble =
          std::make_shared<BleKeyboard>(main.id.value_or(0x0badcafe), main.light_mode.value_or(0));
      if (main.battery) device->ble->set_battery(*main.battery);
      if (main.asleep) device->ble->set_asleep(*main.asleep);
      break;
    case Kind::kBoot:
    // An update target never reaches here, since it returned earlier; the label only completes the
    // switch.
    case Kind::kUpdateTarget:  // handled above
      device->usb = std::make_shared<BootDevice>();
      break;
  }
  // Faults are applied before the model is attached, so the first transfer of any host already
  // meets them.
  device->apply(faults);
  if (device->usb) {
    device->usb->set_observer(
        [this, index](const LoggedReport& report) { log_report(index, report, false); });
    // Bus and address come from the index. Index 0 is bus 1 address 2, index 199 is bus 1 address
    // 201, and index 200 is bus 2 address 2.
    usb_.attach(UsbDeviceEntry{row->vid, row->pid, static_cast<std::uint8_t>(1 + index / 200),
                               static_cast<std::uint8_t>(2 + index % 200)},
                device->entry.path, device->usb);
  } else {
    // A BLE keyboard has no USB side. The HID library reaches it at its path, and its reports are
    // logged as output or input reports.
    device->ble->set_observer(
        [this, index](const LoggedReport& report) { log_report(index, report, true); });
    hid_.attach_ble(device->entry.path, device->ble);
  }
  // The HID entry is plugged and the added event sent only after the model is attached, so a host
  // reacting to the event can open the path.
  hid_.plug(device->entry);
  hotplug_->notify({HotplugEvent::Action::kAdded, device->entry.path});
  devices_.push_back(std::move(device));
  return std::nullopt;
}

// Callers hold mutex_. Unplugged devices are refused, so a device is unplugged once and cannot be
// scripted afterwards.
SimHardware::Device* SimHardware::find(std::int64_t index, std::string& error) {
  if (index < 0 || static_cast<std::size_t>(index) >= devices_.size()) {
    error = fmt::format("no device {} (devices attached so far: {})", index, devices_.size());
    return nullptr;
  }
  Device* device = devices_[static_cast<std::size_t>(index)].get();
  if (!device->plugged) {
    error = fmt::format("device {} is unplugged", index);
    return nullptr;
  }
  return device;
}

// An update target is removed from the central and unplugged, with no HID path or hotplug event.
// Other devices leave the HID library first; a USB model then fails its transfers and leaves the
// USB library's list, and a BLE keyboard is unplugged. The removed event goes out last.
std::optional<std::string> SimHardware::unplug(std::int64_t index) {
  std::lock_guard lock(mutex_);
  std::string error;
  Device* device = find(index, error);
  if (device == nullptr) return error;
  device->plugged = false;
  if (device->update_target) {
    central_->remove(device->update_target);
    // An upgrade connected to it meets a vanished keyboard, not one that keeps answering.
    device->update_target->unplug();
    return std::nullopt;
  }
  hid_.unplug(device->entry.path);
  if (device->usb) {
    device->usb->unplug();
    usb_.detach(device->usb);
  } else {
    device->ble->unplug();
  }
  hotplug_->notify({HotplugEvent::Action::kRemoved, device->entry.path});
  return std::nullopt;
}

std::optional<std::string> SimHardware::set(std::int64_t index, const json::object& object) {
  std::lock_guard lock(mutex_);
  std::string error;
  Device* device = find(index, error);
  if (device == nullptr) return error;
  const KindInfo* info = nullptr;
  for (const auto& k : kinds()) {
    if (k.kind == device->kind) info = &k;
  }
  // find succeeded, so the device's kind is in the table and info is set.
  auto allowed = info->fields;
  allowed.erase("vid");
  allowed.erase("pid");
  allowed.insert({"op", "index"});
  Fields fields(object, fmt::format("a set of device {} ({})", index, info->name));
  fields.only(allowed);
  SideScript main = read_side(fields);
  FaultScript faults = read_faults(fields);
  if (!fields.error.empty()) return fields.error;
  switch (device->kind) {
    case Kind::kWired:
      if (main.id) device->wired->set_id(*main.id);
      if (main.light_mode) device->wired->set_light_mode(*main.light_mode);
      break;
    case Kind::kRelay:
      if (main.id) device->relay->set_id(*main.id);
      if (main.light_mode) device->relay->set_light_mode(*main.light_mode);
      // The link is reapplied even when neither online nor battery is given, which still marks it
      // present.
      device->relay->set_link(apply(device->relay->link(), main));
      break;
    case Kind::kDual:
      // For a dual receiver the top-level side fields are not allowed, so only the keyboard and
      // mouse objects carry changes. The side not being read is passed nullopt for its id and
      // light mode. A problem in the mouse object returns after the keyboard's changes were
      // already made.
      for (const char* side_name : {"keyboard", "mouse"}) {
        const json::value* side = object.if_contains(side_name);
        if (side == nullptr) continue;
        if (!side->is_object()) return fmt::format("`{}` must be an object", side_name);
        Fields side_fields(side->as_object(), fmt::format("the {} of device {}", side_name, index));
        side_fields.only(kSideFields);
        SideScript read = read_side(side_fields);
        if (!side_fields.error.empty()) return side_fields.error;
        bool keyboard = std::string_view(side_name) == "keyboard";
        device->dual->set_ids(keyboard ? read.id : std::nullopt, keyboard ? std::nullopt : read.id);
        device->dual->set_light_modes(keyboard ? read.light_mode : std::nullopt,
                                      keyboard ? std::nullopt : read.light_mode);
        if (keyboard) {
          device->dual->set_keyboard(apply(device->dual->keyboard_link(), read));
        } else {
          device->dual->set_mouse(apply(device->dual->mouse_link(), read));
        }
      }
      break;
    case Kind::kBle:
      if (main.id) device->ble->set_id(*main.id);
      if (main.light_mode) device->ble->set_light_mode(*main.light_mode);
      if (main.battery) device->ble->set_battery(*main.battery);
      if (main.asleep) device->ble->set_asleep(*main.asleep);
      break;
    case Kind::kBoot:
      break;
    case Kind::kUpdateTarget: {
      // The update fields are read over the current script, so fields left out keep their values.
      UpdateTargetScript script = read_update_script(fields, device->update_target->script());
      if (!fields.error.empty()) return fields.error;
      device->update_target->set_script(script);
      break;
    }
  }
  // Faults are applied after the kind-specific changes and only when no problem was found.
  device->apply(faults);
  return std::nullopt;
}

std::optional<std::string> SimHardware::vendor_event(std::int64_t index, const json::value& bytes) {
  std::lock_guard lock(mutex_);
  std::string error;
  Device* device = find(index, error);
  if (device == nullptr) return error;
  if (device->kind != Kind::kBle) {
    return fmt::format("device {} is not a ble_keyboard: only those raise vendor events", index);
  }
  // A vendor event takes exactly three bytes.
  auto values = byte_array(bytes, 3, 3);
  if (!values) return std::string("`bytes` must be an array of three bytes");
  device->ble->raise_vendor_event((*values)[0], (*values)[1], (*values)[2]);
  return std::nullopt;
}

std::optional<std::string> SimHardware::input_report(std::int64_t index, const json::value& bytes,
                                                     std::uint8_t report_id) {
  std::lock_guard lock(mutex_);
  std::string error;
  Device* device = find(index, error);
  if (device == nullptr) return error;
  if (device->kind != Kind::kBle) {
    return fmt::format("device {} is not a ble_keyboard: only those send input reports", index);
  }
  // Byte 0 is the report ID the keyboard adds; 65 more fill the 66-byte report.
  auto values = byte_array(bytes, 1, 65);
  if (!values) return std::string("`bytes` must be an array of 1 to 65 bytes (0-255)");
  // The report ID defaults to kReportId when the command gives none.
  device->ble->input_report(*values, report_id);
  return std::nullopt;
}

// The line must be a JSON object with an op string. Its fields are checked against the op's list
// before dispatch. plug passes its device object straight to plug. Every other op needs an integer
// index, so 1.0 is refused. vendor_event and input_report also need bytes.
std::optional<std::string> SimHardware::command(const std::string& line) {
  boost::system::error_code ec;
  json::value value = json::parse(line, ec);
  if (ec) return "not JSON: " + ec.message();
  if (!value.is_object()) return std::string("a command must be a JSON object");
  const json::object& object = value.as_object();
  const json::value* op = object.if_contains("op");
  if (op == nullptr || !op->is_string()) return std::string("a command needs an `op` string");
  std::string name(op->as_string());
  // Each op's fields; `set` checks its own against the device's kind.
  static const std::map<std::string, std::set<std::string>> ops{
      {"plug", {"op", "device"}},
      {"unplug", {"op", "index"}},
      {"set", {}},
      {"vendor_event", {"op", "index", "bytes"}},
      {"input_report", {"op", "index", "bytes", "report_id"}},
  };
  auto known = ops.find(name);
  if (known == ops.end()) return fmt::format("unknown op `{}`", name);
  // set has an empty list here because it checks fields against the device's kind itself.
  if (!known->second.empty()) {
    Fields fields(object, fmt::format("the {} command", name));
    fields.only(known->second);
    if (!fields.error.empty()) return fields.error;
  }
  if (name == "plug") {
    const json::value* device = object.if_contains("device");
    if (device == nullptr) return std::string("plug needs a `device`");
    return plug(*device);
  }
  const json::value* index = object.if_contains("index");
  if (index == nullptr || !index->is_int64()) {
    return fmt::format("{} needs an integer `index`", name);
  }
  if (name == "unplug") return unplug(index->as_int64());
  if (name == "set") return set(index->as_int64(), object);
  const json::value* bytes = object.if_contains("bytes");
  if (bytes == nullptr) return fmt::format("{} needs `bytes`", name);
  if (name == "vendor_event") return vendor_event(index->as_int64(), *bytes);
  Fields fields(object, "the input_report command");
  // report_id was already allowed by the op's field list; here only its range from 0 to 255 is
  // checked.
  auto report_id = fields.uint("report_id", 0xFF);
  if (!fields.error.empty()) return fields.error;
  return input_report(index->as_int64(), *bytes,
                      static_cast<std::uint8_t>(report_id.value_or(BleKeyboard::kReportId)));
}

}  // namespace qd::sim
