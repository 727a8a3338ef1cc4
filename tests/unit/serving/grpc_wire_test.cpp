/*
 * Tests the gRPC wire helpers: grpc-timeout header parsing, percent-encoding of status messages,
 * Base64 encoding with a decoder fed in pieces, and the gRPC-Web trailer frame. A timeout is at
 * most eight digits followed by a unit letter and becomes nanoseconds; values the nanosecond count
 * cannot hold, and those from 876000 hours up, are clamped to kMaxGrpcTimeout. The decoder is fed
 * in pieces of 1, 3 and 100 bytes, so four-character groups are split at every position and also
 * arrive whole.
 */
#include "serving/grpc_wire.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "serving/base64_decoder.hpp"

namespace qd::serving {
namespace {

using namespace std::chrono_literals;

TEST(GrpcTimeout, ParsesEveryUnitAndRejectsMalformedValues) {
  // H, M and S are hours, minutes and seconds; m, u and n are milli-, micro- and nanoseconds.
  EXPECT_EQ(parse_grpc_timeout("2H"), std::chrono::nanoseconds(2h));
  EXPECT_EQ(parse_grpc_timeout("3M"), std::chrono::nanoseconds(3min));
  EXPECT_EQ(parse_grpc_timeout("1S"), std::chrono::nanoseconds(1s));
  EXPECT_EQ(parse_grpc_timeout("250m"), std::chrono::nanoseconds(250ms));
  EXPECT_EQ(parse_grpc_timeout("7u"), std::chrono::nanoseconds(7us));
  EXPECT_EQ(parse_grpc_timeout("99999999n"), std::chrono::nanoseconds(99999999));
  // Rejected: no digits, no unit, an unknown unit, a sign, nine digits and a fraction.
  for (const char* bad : {"", "S", "10", "1x", "-1S", "123456789S", "1.5S"}) {
    EXPECT_EQ(parse_grpc_timeout(bad), std::nullopt) << bad;
  }
}

TEST(GrpcTimeout, ValuesBeyondTheNanosecondRangeAreClamped) {
  // 2562048 hours is the first whole number of hours a signed nanosecond count cannot hold.
  for (const char* huge : {"2562048H", "99999999H", "99999999M", "9999999H"}) {
    EXPECT_EQ(parse_grpc_timeout(huge), kMaxGrpcTimeout) << huge;
  }
  // 876000 hours is clamped though it fits in nanoseconds, while 875999 hours and 99999999 seconds
  // stay exact, so the cap lies between those hour counts.
  EXPECT_EQ(parse_grpc_timeout("876000H"), kMaxGrpcTimeout);
  EXPECT_EQ(parse_grpc_timeout("875999H"), std::chrono::nanoseconds(875999h));
  EXPECT_EQ(parse_grpc_timeout("99999999S"), std::chrono::nanoseconds(99999999s));
}

TEST(PercentEncoding, RoundTripsNonAsciiAndPercent) {
  std::string text = "100% sure: caf\xC3\xA9\n";
  std::string encoded = percent_encode(text);
  EXPECT_EQ(encoded, "100%25 sure: caf%C3%A9%0A");
  EXPECT_EQ(percent_decode(encoded), text);
  // The leading and trailing spaces are encoded while the inner one is kept.
  EXPECT_EQ(percent_encode(" a b "), "%20a b%20");
}

// Decodes `text` fed in pieces of `piece` bytes, as a body arrives.
std::optional<std::string> decode_in_pieces(std::string_view text, std::size_t piece) {
  Base64Decoder decoder;
  std::string out;
  // The last piece may be shorter than piece, since substr stops at the end of the text.
  for (std::size_t i = 0; i < text.size(); i += piece) {
    if (!decoder.feed(text.substr(i, piece), out)) return std::nullopt;
  }
  // finish deals with a trailing partial group: "Zm8" without padding is accepted as "fo", while a
  // lone "Z" is rejected.
  if (!decoder.finish(out)) return std::nullopt;
  return out;
}

TEST(Base64, EncodesAndDecodesConcatenatedPaddedSegmentsInAnyPieces) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  std::string binary("\x00\xFF\x10\x80", 4);
  for (std::size_t piece : {1, 3, 100}) {
    EXPECT_EQ(decode_in_pieces(base64_encode(binary), piece), binary) << piece;
    // gRPC-Web text bodies may be several padded segments back to back.
    EXPECT_EQ(decode_in_pieces("Zg==Zm8=\r\nZm9v", piece), "ffofoo") << piece;
    EXPECT_EQ(decode_in_pieces("Zm8", piece), "fo") << piece;
    // A single leftover character, data after padding, three padding characters, characters
    // outside the alphabet, and padding at the start of a group.
    for (const char* bad : {"Z", "Zg=a", "Z===", "****", "=AAA"}) {
      EXPECT_EQ(decode_in_pieces(bad, piece), std::nullopt) << bad << " in pieces of " << piece;
    }
  }
}

TEST(WebTrailers, FrameCarriesLowerCaseLines) {
  // kInternal is status 13, and the message's % becomes %25 in the trailer block; the frame must
  // equal the block framed with flag byte 0x80.
  std::string frame = web_trailer_frame(status_headers(RpcStatus::Error(Code::kInternal, "bad 100%")));
  std::string block = "grpc-status: 13\r\ngrpc-message: bad 100%25\r\n";
  EXPECT_EQ(frame, frame_message(block, 0x80));
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x80);
}

}  // namespace
}  // namespace qd::serving
