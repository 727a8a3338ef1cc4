#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "qd_dev_manger/qd_device_manger.hpp"

namespace qd {

// One device family as discovery registers it: which devices it claims and how an opened session
// becomes the registry's instance. The family's code lives in src/families/<family>/.
struct DeviceFamily {
  using RegisterSession = asio::awaitable<std::shared_ptr<QdDevInstance>> (QdDeviceManger::*)(
      std::shared_ptr<QdDevice> session, VenderSender vendor);

  std::string_view name;
  bool (*claims)(const QdDeviceInfo& info);
  RegisterSession register_session;
  // Whether a session that cannot be opened for another reason than permissions is logged.
  bool log_open_failure = true;
  // Whether the outcome of the registration (nobody heard the Add, the device left meanwhile) is
  // logged.
  bool log_registration = true;
};

// The family that claims `info`, or none for an interface no family registers on its own (a
// Bluetooth LE keyboard's vendor interface comes with its keyboard).
const DeviceFamily* family_of(const QdDeviceInfo& info);

}  // namespace qd
