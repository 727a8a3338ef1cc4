/*
 * Checks the built-in command table and its text parser. `MOX_CMD_LIST()` hands back the same
 * object on each call, with the byte values asserted here. `parse_cmd_list` yields either a
 * `CMDList` or an error string: a missing key is an error that names the field, an unknown key is
 * skipped, and a value above one byte is refused.
 */
#include "qd_dev_api/cmd_list.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qd {
namespace {

TEST(CmdList, BuiltInListIsOneSharedObjectWithTheFirmwareBytes) {
  EXPECT_EQ(&MOX_CMD_LIST(), &MOX_CMD_LIST());
  EXPECT_EQ(MOX_CMD_LIST().FEA_CMD_GET_LEDPARAM, 0x87);
  EXPECT_EQ(MOX_CMD_LIST().FEA_CMD_SET_AUDIO, 0x0D);
  EXPECT_EQ(MOX_CMD_LIST().FEA_CMD_SET_WINDOS, 0x0E);
  EXPECT_EQ(MOX_CMD_LIST().FEA_CMD_GET_INFOR, 0x8F);
  // Pins the length of the embedded text, so any change to that text fails here.
  EXPECT_EQ(kCmdListText.size(), 671U);
}

TEST(CmdList, MissingLineFailsAndUnknownKeyIsIgnored) {
  std::string text(kCmdListText);
  std::string without_audio = text;
  // Erases the whole key line, newline included, so no other line is touched.
  without_audio.erase(without_audio.find("FEA_CMD_SET_AUDIO"),
                      std::string("FEA_CMD_SET_AUDIO = 0x0D\n").size());
  auto missing = parse_cmd_list(without_audio);
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing), "missing field `FEA_CMD_SET_AUDIO`");

  auto extra = parse_cmd_list(text + "FEA_CMD_SOMETHING_NEW = 0x42\n");
  ASSERT_TRUE(std::holds_alternative<CMDList>(extra));
  EXPECT_EQ(std::get<CMDList>(extra).FEA_CMD_SET_WINDOS, 0x0E);

  std::string too_big = text;
  // Replaces the first "0x0E" with 0x100 (256), which does not fit in a byte.
  too_big.replace(too_big.find("0x0E"), 4, "0x100");
  EXPECT_TRUE(std::holds_alternative<std::string>(parse_cmd_list(too_big)));
}

}  // namespace
}  // namespace qd
