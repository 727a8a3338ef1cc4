#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace qd::test {

// Runs `body` on a thread of its own that has lost root's power over file permissions, as the
// desktop user has none: tests run as root, and root opens a node whatever its mode. Capabilities
// belong to the thread, so the rest of the process keeps them.
inline void without_file_override(const std::function<void()>& body) {
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) == 0) {
      const unsigned dropped =
          (1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH) | (1U << CAP_FOWNER);
      // Also from the permitted set: access() checks a root caller against that set.
      data[0].effective &= ~dropped;
      data[0].permitted &= ~dropped;
      data[0].inheritable &= ~dropped;
      ::syscall(SYS_capset, &header, data);
    }
    body();
  }).join();
}

}  // namespace qd::test
