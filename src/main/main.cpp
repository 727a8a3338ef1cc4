#include <memory>

#include "main/service_main.hpp"
#include "qd_hid_device/qd_hid/udev_hotplug_monitor.hpp"

int main() {
  qd::run_service(std::make_shared<qd::UdevHotplugMonitor>());
}
