// The udev rules file the build generated, read on its own terms and checked against the built-in
// device table: a table row without rules would leave its device unusable without root.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qd_usb_detect/support_dev_list.hpp"

namespace qd {
namespace {

// One rule line: its match clauses (KEY=="value") and its assignments (KEY+="value", KEY="value").
struct Rule {
  // Keyed by match name, so a second clause with the same key replaces the first.
  std::map<std::string, std::string> match;
  // A multimap, since one rule may assign the same key, such as TAG, more than once.
  std::multimap<std::string, std::string> assign;
  // The whole rule text, kept for failure messages.
  std::string line;
};

// Splits a rule line at the commas between clauses and reads each as KEY OP "VALUE".
std::vector<Rule> parse_rules(const std::string& text, std::string& error) {
  // Returns an empty list and sets `error` at the first clause it cannot read; clauses need no
  // comma between them, since the scan skips any run of spaces and commas.
  std::vector<Rule> rules;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Only lines starting with '#' in the first column count as comments.
    if (line.empty() || line[0] == '#') continue;
    Rule rule;
    rule.line = line;
    std::size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && (line[at] == ' ' || line[at] == ',')) ++at;
      // The operator starts at the first '=', '+' or '!' after the key, so a key containing one of
      // them would be cut short there.
      std::size_t op = line.find_first_of("=+!", at);
      std::size_t quote = line.find('"', op);
      // The value runs to the next double quote, so for SUBSYSTEM=="hidraw" op points at the first
      // '=', the operator is "==" and the value is hidraw.
      std::size_t end = quote == std::string::npos ? quote : line.find('"', quote + 1);
      if (op == std::string::npos || end == std::string::npos) {
        error = "unreadable rule: " + line;
        return {};
      }
      std::string key = line.substr(at, op - at);
      std::string oper = line.substr(op, quote - op);
      std::string value = line.substr(quote + 1, end - quote - 1);
      if (oper == "==") {
        rule.match[key] = value;
      } else if (oper == "+=" || oper == "=") {
        rule.assign.emplace(key, value);
      } else {
        // Any operator other than ==, += or =, such as != or :=, fails the whole parse.
        error = "unexpected operator " + oper + " in: " + line;
        return {};
      }
      // Reading resumes just past the closing quote.
      at = end + 1;
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

// True when any TAG assignment, whether made with += or =, names uaccess.
bool tags_uaccess(const Rule& rule) {
  auto [first, last] = rule.assign.equal_range("TAG");
  for (auto it = first; it != last; ++it) {
    if (it->second == "uaccess") return true;
  }
  return false;
}

class UdevRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // QD_UDEV_RULES_FILE is a path the build supplies; an ASSERT failing in SetUp ends the test
    // before its body runs.
    std::ifstream file(QD_UDEV_RULES_FILE);
    ASSERT_TRUE(file) << "the build did not generate " << QD_UDEV_RULES_FILE;
    std::stringstream text;
    text << file.rdbuf();
    std::string error;
    rules_ = parse_rules(text.str(), error);
    ASSERT_TRUE(error.empty()) << error;
  }

  // Whether a rule with exactly these matches (and perhaps more) tags its device uaccess.
  bool granted(const std::map<std::string, std::string>& wanted) const {
    // A rule matches when every wanted key is present with an equal value; extra match clauses in
    // the rule do not stop it matching.
    for (const Rule& rule : rules_) {
      bool all = true;
      for (const auto& [key, value] : wanted) {
        auto it = rule.match.find(key);
        all = all && it != rule.match.end() && it->second == value;
      }
      if (all && tags_uaccess(rule)) return true;
    }
    return false;
  }

  std::vector<Rule> rules_;
};

TEST_F(UdevRules, EveryTableRowGrantsItsNodesAndNothingElse) {
  const SupportDevList& table = SUPPORTDEVLIST();
  std::vector<std::pair<const char*, const SupportDev*>> rows;
  for (const auto& row : table.support) rows.emplace_back("support", &row);
  for (const auto& row : table.boot) rows.emplace_back("boot", &row);

  std::set<std::string> granted_ids;
  for (const auto& [section, row] : rows) {
    std::string name = fmt::format("{} row {:04x}:{:04x}", section, row->vid, row->pid);
    // Bluetooth LE rows are matched by KERNELS with upper-case hex, so vid 0x1a2b and pid 0x0c3d
    // give 0005:1A2B:0C3D.*; other rows use lower-case 1a2b and 0c3d.
    if (row->ble.value_or(false)) {
      std::string kernels = fmt::format("0005:{:04X}:{:04X}.*", row->vid, row->pid);
      EXPECT_TRUE(granted({{"SUBSYSTEM", "hidraw"}, {"KERNELS", kernels}})) << name;
      granted_ids.insert(kernels);
      continue;
    }
    std::string vid = fmt::format("{:04x}", row->vid);
    std::string pid = fmt::format("{:04x}", row->pid);
    // A USB row needs two rules, one for its hidraw nodes matched through the parent's ATTRS and
    // one for the usb_device node matched through its own ATTR.
    EXPECT_TRUE(
        granted({{"SUBSYSTEM", "hidraw"}, {"ATTRS{idVendor}", vid}, {"ATTRS{idProduct}", pid}}))
        << name << ": its hidraw nodes";
    EXPECT_TRUE(granted({{"SUBSYSTEM", "usb"},
                         {"ENV{DEVTYPE}", "usb_device"},
                         {"ATTR{idVendor}", vid},
                         {"ATTR{idProduct}", pid}}))
        << name << ": its USB device node";
    // Stored as vid:pid, the same form the id below builds from ATTRS or ATTR pairs.
    granted_ids.insert(vid + ":" + pid);
  }

  // No rule grants a device the table does not list.
  for (const Rule& rule : rules_) {
    // Every rule in the file must tag uaccess, not just the ones the table needs.
    EXPECT_TRUE(tags_uaccess(rule)) << rule.line;
    auto get = [&](const char* key) {
      auto it = rule.match.find(key);
      return it == rule.match.end() ? std::string() : it->second;
    };
    // The id comes from KERNELS first, then the ATTRS pair, then the ATTR pair; a rule with none
    // of them yields ":", which no row adds.
    std::string id = !get("KERNELS").empty() ? get("KERNELS")
                     : !get("ATTRS{idVendor}").empty()
                         ? get("ATTRS{idVendor}") + ":" + get("ATTRS{idProduct}")
                         : get("ATTR{idVendor}") + ":" + get("ATTR{idProduct}");
    EXPECT_TRUE(granted_ids.contains(id)) << "not in the table: " << rule.line;
  }
}

TEST_F(UdevRules, FileSortsBeforeTheSeatRulesThatApplyUaccess) {
  // udev reads rules files in the lexical order of their names, so a two-digit prefix below 73,
  // such as 70-, makes this file's tags land before the seat rules turn them into access.
  std::string name = std::filesystem::path(QD_UDEV_RULES_FILE).filename();
  ASSERT_GE(name.size(), 3U);
  ASSERT_TRUE(std::isdigit(name[0]) && std::isdigit(name[1]) && name[2] == '-') << name;
  EXPECT_LT(std::stoi(name.substr(0, 2)), 73) << name;
}

}  // namespace
}  // namespace qd
