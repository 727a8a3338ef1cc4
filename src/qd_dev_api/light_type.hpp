#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qd {

// The lighting mode of a keyboard. The host feeds data only in Music2 (audio levels) and
// Screen(n) (colours of screen n). A value type.
class LightType {
 public:
  enum class Kind : std::uint8_t { Music1 = 0, Music2 = 1, Screen = 2, Other = 3 };

  LightType() : LightType(Kind::Other, 0) {}
  static LightType music1() { return LightType(Kind::Music1, 0); }
  static LightType music2() { return LightType(Kind::Music2, 0); }
  static LightType screen(std::size_t index) { return LightType(Kind::Screen, index); }
  static LightType other() { return LightType(Kind::Other, 0); }

  Kind kind() const { return kind_; }
  std::size_t screen_index() const { return screen_; }
  bool operator==(const LightType& other) const {
    return kind_ == other.kind_ && (kind_ != Kind::Screen || screen_ == other.screen_);
  }

  // The mode a lighting-parameter reply reports in its byte 1: 0x14 Music1, 0x15 Screen(0),
  // 0x16 Music2, else Other. A reply too short to hold byte 1 reports Other.
  static LightType from_reply(const std::vector<std::uint8_t>& reply);

 private:
  LightType(Kind kind, std::size_t screen) : kind_(kind), screen_(screen) {}
  Kind kind_;
  std::size_t screen_;
};

// "Music1", "Music2", "Screen(n)", "Other".
std::string debug_string(const LightType& type);

}  // namespace qd
