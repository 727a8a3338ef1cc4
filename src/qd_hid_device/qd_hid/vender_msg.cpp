/*
 * Names vendor-event kinds for logs and decodes the three event bytes of a vendor input report
 * into a kind.
 */
#include "qd_hid_device/qd_hid/vender_msg.hpp"

namespace qd {

std::string debug_string(const VenderType& type) {
  switch (type.kind()) {
    case VenderType::Kind::Start:
      return "Start";
    case VenderType::Kind::Stop:
      return "Stop";
    case VenderType::Kind::LightSwitch:
      return "LightSwitch";
    case VenderType::Kind::ProfileSwitch:
      return "ProfileSwitch";
    case VenderType::Kind::Reset:
      return "Reset";
    case VenderType::Kind::SystemSwitch:
      return type.system() == SystemType::Mac ? "SystemSwitch(Mac)" : "SystemSwitch(Win)";
    case VenderType::Kind::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

// Order matters here. (0x0F, 5, 0) is LightSwitch because b=5 falls in 4..7 before any test of a,
// while (0x0D, 0, 1) is Unknown. For a=3, bit 1 of b picks the system: (3, 2, 0) is a Mac switch
// and (3, 1, 0) a Win one.
VenderType decode_vender_type(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  if (a == 0x0D && b == 0) return c != 0 ? VenderType::unknown() : VenderType::reset();
  if (a == 0x0F && b == 0) return c != 0 ? VenderType::unknown() : VenderType::stop();
  if (a == 0x0F && b == 1) return c != 0 ? VenderType::unknown() : VenderType::start();
  if (b >= 4 && b <= 7) return VenderType::light_switch();
  if (a == 1) return VenderType::profile_switch();
  if (a != 3) return VenderType::unknown();
  if (c != 0) return VenderType::unknown();
  return (b & 0x02) == 0 ? VenderType::system_switch(SystemType::Win)
                         : VenderType::system_switch(SystemType::Mac);
}

}  // namespace qd
