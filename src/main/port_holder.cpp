/*
 * Finds what holds a TCP port using only /proc. The listening socket inodes come from the IPv4 and
 * IPv6 tables, and then the fd links of each numeric process directory are searched for a matching
 * socket:[inode] target. advice turns the result into a line for the log.
 */
#include "main/port_holder.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace qd {

namespace {

// The socket inodes of the listeners on `port` in one /proc/net/tcp* table.
void listening_inodes(const std::string& table, unsigned short port, std::set<std::string>& out) {
  std::ifstream file(table);
  std::string line;
  std::getline(file, line);  // the heading
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    auto colon = local.rfind(':');
    if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
    // The local address field ends in the port in hex, so for port 3814 it ends in :0EE6.
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    out.insert(inode);
  }
}

}  // namespace

PortHolder PortHolder::find(unsigned short port, const std::string& proc) {
  PortHolder holder;
  std::set<std::string> inodes;
  listening_inodes(proc + "/net/tcp", port, inodes);
  listening_inodes(proc + "/net/tcp6", port, inodes);
  holder.listening = !inodes.empty();
  if (!holder.listening) return holder;
  std::set<std::string> targets;
  // A descriptor link to a socket reads socket:[INODE], so the inodes are put in that form and
  // compared as plain strings.
  for (const auto& inode : inodes) targets.insert("socket:[" + inode + "]");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc, ec)) {
    const std::string name = entry.path().filename().string();
    // Only directories whose names are all digits are processes; entries such as net or self are
    // skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      auto target = std::filesystem::read_symlink(fd.path(), link_ec);
      // Descriptors that cannot be read, such as those of another user's process, are passed over,
      // so pid stays unset.
      if (link_ec || targets.count(target.string()) == 0) continue;
      holder.pid = std::stoi(name);
      std::ifstream comm(entry.path() / "comm");
      std::getline(comm, holder.command);
      // The first matching descriptor ends the search, so when several processes hold the port
      // only one is named.
      return holder;
    }
  }
  return holder;
}

std::optional<std::string> PortHolder::advice(unsigned short port) const {
  if (!listening) return std::nullopt;
  std::string who = pid ? fmt::format("process {} ({})", *pid, command)
                        : std::string("another process (of another user, or hidden from us)");
  return fmt::format(
      "port {} is held by {}; if that is qd-driver started with the session, stop it with "
      "`systemctl --user stop qd-driver`",
      port, who);
}

}  // namespace qd
