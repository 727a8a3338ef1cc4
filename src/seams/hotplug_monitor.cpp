/*
 * Writes a hotplug event as its action word followed by the node.
 */
#include "seams/hotplug_monitor.hpp"

namespace qd {

std::string describe(const HotplugEvent& event) {
  return (event.action == HotplugEvent::Action::kAdded ? "add " : "remove ") + event.node;
}

}  // namespace qd
