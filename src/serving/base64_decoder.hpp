#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace qd::serving {

// Decodes base64 that arrives in pieces, as gRPC-Web text bodies do: one or more padded segments
// back to back, whitespace ignored, both alphabets, an unpadded tail accepted when it names whole
// bytes. Thread-safety: none; one owner.
class Base64Decoder {
 public:
  // Appends the bytes that `text` completes to `out`. False on anything that is not base64; the
  // decoder is then unusable.
  bool feed(std::string_view text, std::string& out);
  // The input ended: appends what an unpadded tail names. False when the tail is not whole bytes.
  bool finish(std::string& out);

 private:
  std::array<int, 4> group_{};
  std::size_t filled_ = 0;
  std::size_t padding_ = 0;
};

}  // namespace qd::serving
