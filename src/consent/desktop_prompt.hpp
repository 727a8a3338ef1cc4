#pragma once

#include <memory>

#include "consent/consent_prompt.hpp"

namespace qd {

// Asks through the desktop's notification server (org.freedesktop.Notifications on the session
// bus) with "Allow" and "Deny" actions. The bus is reached on the first question, so a service
// started before the desktop still asks once it is there.
std::shared_ptr<ConsentPrompt> make_desktop_prompt();

}  // namespace qd
