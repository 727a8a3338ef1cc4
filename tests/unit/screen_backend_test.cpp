/*
 * Checks how choose_screen_backend picks between the portal and X11 backends from a table of
 * sessions. Each case supplies environment variables through a lookup that returns nullptr for
 * unset names, a logind session type through a second callback, and whether X11 capture already
 * failed with BadMatch. Both the chosen backend and its reason string are compared.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "qd_screen/auto_screen_capture.hpp"

namespace qd {
namespace {

TEST(ScreenBackend, ChoiceFollowsTheSession) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> logind;
    bool bad_match;
    ScreenBackend expected;
    const char* reason;
  };
  const auto portal = ScreenBackend::kPortal;
  const auto x11 = ScreenBackend::kX11;
  // An empty WAYLAND_DISPLAY counts as unset, and a BadMatch wins over XDG_SESSION_TYPE=x11.
  const Case cases[] = {
      {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}},
       "x11",
       false,
       portal,
       "XDG_SESSION_TYPE is wayland"},
      // XWayland sets DISPLAY too.
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
       std::nullopt,
       false,
       portal,
       "WAYLAND_DISPLAY is set"},
      {{{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}},
       "wayland",
       false,
       x11,
       "XDG_SESSION_TYPE is x11"},
      {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}},
       "x11",
       false,
       x11,
       "logind reports a x11 session"},
      // A user unit without the session's variables.
      {{}, "wayland", false, portal, "logind reports a wayland session"},
      {{}, std::nullopt, false, x11, "no sign of a Wayland session"},
      {{{"XDG_SESSION_TYPE", "x11"}},
       "x11",
       true,
       portal,
       "the X server refused to read the screen (BadMatch): Wayland windows are on it"},
  };
  for (const auto& c : cases) {
    bool asked = false;
    auto choice = choose_screen_backend(
        [&](const char* name) -> const char* {
          auto it = c.env.find(name);
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        [&] {
          // Records the call so the expectation below can tell whether logind was consulted for
          // this case.
          asked = true;
          return c.logind;
        },
        c.bad_match);
    EXPECT_EQ(choice.backend, c.expected) << c.reason;
    EXPECT_EQ(choice.reason, c.reason);
    // logind is asked only when the variables cannot tell.
    EXPECT_EQ(asked,
              c.env.count("XDG_SESSION_TYPE") == 0 && !c.bad_match &&
                  (c.env.count("WAYLAND_DISPLAY") == 0 || c.env.at("WAYLAND_DISPLAY").empty()))
        << c.reason;
  }
}

}  // namespace
}  // namespace qd
