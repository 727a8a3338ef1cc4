#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "qd_hid_device/qd_hid/qd_device_info.hpp"

namespace qd {

// Payload of a system switch.
enum class SystemType : std::uint8_t { Mac = 0, Win = 1 };

// Kind of a vendor event; fits one byte: SystemSwitch carries its payload's value (0, 1).
class VenderType {
 public:
  enum class Kind : std::uint8_t {
    SystemSwitch = 0,
    Start = 2,
    Stop = 3,
    LightSwitch = 4,
    ProfileSwitch = 5,
    Reset = 6,
    Unknown = 8,
  };

  VenderType() : kind_(Kind::Unknown) {}
  static VenderType start() { return VenderType(Kind::Start); }
  static VenderType stop() { return VenderType(Kind::Stop); }
  static VenderType light_switch() { return VenderType(Kind::LightSwitch); }
  static VenderType profile_switch() { return VenderType(Kind::ProfileSwitch); }
  static VenderType reset() { return VenderType(Kind::Reset); }
  static VenderType unknown() { return VenderType(Kind::Unknown); }
  static VenderType system_switch(SystemType system) {
    VenderType type(Kind::SystemSwitch);
    type.system_ = system;
    return type;
  }

  Kind kind() const { return kind_; }
  SystemType system() const { return system_; }
  // The one-byte form: 0 Mac switch, 1 Win switch, 2 Start ... 8 Unknown.
  std::uint8_t byte() const {
    return kind_ == Kind::SystemSwitch ? static_cast<std::uint8_t>(system_)
                                       : static_cast<std::uint8_t>(kind_);
  }
  bool operator==(const VenderType& other) const { return byte() == other.byte(); }

 private:
  explicit VenderType(Kind kind) : kind_(kind) {}
  Kind kind_;
  SystemType system_ = SystemType::Mac;
};

// "Start", "SystemSwitch(Mac)", ...
std::string debug_string(const VenderType& type);

// Decodes bytes 2, 3 and 4 of a vendor-event input report; the first matching rule wins.
VenderType decode_vender_type(std::uint8_t a, std::uint8_t b, std::uint8_t c);

// One vendor event of a device.
struct VenderMsg {
  QdDeviceInfo dev_info;  // the interface that raised the event
  VenderType msg;
  std::shared_ptr<const std::array<std::uint8_t, 4>> raw;  // 0x05 and report bytes 2..4
};

}  // namespace qd
