#include "consent/desktop_prompt.hpp"

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace qd {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr std::chrono::seconds kCallTimeout{5};
// NotificationClosed's reason when the sender closed it (CloseNotification).
constexpr std::uint32_t kClosedByCall = 3;

class DesktopPrompt : public ConsentPrompt, public std::enable_shared_from_this<DesktopPrompt> {
 public:
  Result<std::uint32_t> show(const std::string& origin, const std::string& method,
                             Replied replied) override {
    std::optional<Reply> early;
    Result<std::uint32_t> shown = put_question(origin, method, replied, early);
    // An answer that came before Notify's reply is passed on with no lock of ours held.
    if (early) replied(*early);
    return shown;
  }

  void withdraw(std::uint32_t id) override {
    {
      std::lock_guard lock(mutex_);
      waiting_.erase(id);
    }
    std::lock_guard calls(call_mutex_);
    if (!calls_) return;
    try {
      calls_->callMethod("CloseNotification")
          .onInterface(kInterface)
          .withTimeout(kCallTimeout)
          .withArguments(id);
    } catch (const sdbus::Error&) {
      // Already gone from the screen: nothing left to take off.
    }
  }

 private:
  Result<std::uint32_t> put_question(const std::string& origin, const std::string& method,
                                     Replied& replied, std::optional<Reply>& early_reply) {
    std::lock_guard calls(call_mutex_);
    if (auto connected = connect(); !connected) return connected.error();
    try {
      std::vector<std::string> capabilities;
      calls_->callMethod("GetCapabilities")
          .onInterface(kInterface)
          .withTimeout(kCallTimeout)
          .storeResultsTo(capabilities);
      if (std::find(capabilities.begin(), capabilities.end(), "actions") == capabilities.end()) {
        return Error{
            "the desktop's notification server shows no buttons (no \"actions\" "
            "capability)"};
      }
      std::map<std::string, sdbus::Variant> hints{
          {"urgency", sdbus::Variant(std::uint8_t{2})},
          {"desktop-entry", sdbus::Variant(std::string("qd-driver"))},
      };
      std::vector<std::string> actions{"allow", "Allow", "deny", "Deny"};
      std::string body = fmt::format(
          "{} wants to use your keyboards through qd-driver ({}). A site you allow can read "
          "and change their settings and write their firmware. Allow it only if it is the "
          "keyboard app you use.",
          origin, method);
      std::uint32_t id = 0;
      calls_->callMethod("Notify")
          .onInterface(kInterface)
          .withTimeout(kCallTimeout)
          .withArguments(std::string("qd-driver"), std::uint32_t{0}, std::string("input-keyboard"),
                         std::string("Allow a web site to use your keyboards?"), body, actions,
                         hints, std::int32_t{0})
          .storeResultsTo(id);
      std::lock_guard lock(mutex_);
      // The answer may have come before Notify's reply did.
      if (auto early = early_.find(id); early != early_.end()) {
        early_reply = early->second;
        early_.erase(early);
      } else {
        waiting_[id] = std::move(replied);
      }
      return id;
    } catch (const sdbus::Error& error) {
      return Error{fmt::format("the desktop's notification server cannot be asked: {}: {}",
                               error.getName(), error.getMessage())};
    }
  }

  // Two connections: one whose own thread delivers the answers (signals), one for the calls,
  // which sd-bus does not allow from a second thread on a connection with a running loop.
  Status connect() {
    if (calls_) return {};
    try {
      auto signals = sdbus::createProxy(sdbus::createSessionBusConnection(), kService, kPath);
      std::weak_ptr<DesktopPrompt> weak = weak_from_this();
      signals->uponSignal("ActionInvoked")
          .onInterface(kInterface)
          .call([weak](std::uint32_t id, const std::string& action) {
            if (auto self = weak.lock()) {
              self->answer(id, action == "allow" ? Reply::kAllow : Reply::kDeny, action);
            }
          });
      signals->uponSignal("NotificationClosed")
          .onInterface(kInterface)
          .call([weak](std::uint32_t id, std::uint32_t reason) {
            if (auto self = weak.lock(); self && reason != kClosedByCall) {
              self->answer(id, Reply::kClosed, {});
            }
          });
      signals->finishRegistration();
      call_connection_ = sdbus::createSessionBusConnection();
      calls_ = sdbus::createProxy(*call_connection_, kService, kPath);
      signals_ = std::move(signals);
      return {};
    } catch (const sdbus::Error& error) {
      return Error{fmt::format("no desktop session bus to ask on: {}: {}", error.getName(),
                               error.getMessage())};
    }
  }

  void answer(std::uint32_t id, Reply reply, const std::string& action) {
    // Only our own two actions answer; the default action (a click on the body) is no answer.
    if (!action.empty() && action != "allow" && action != "deny") return;
    Replied replied;
    {
      std::lock_guard lock(mutex_);
      auto it = waiting_.find(id);
      if (it == waiting_.end()) {
        // Notify has not returned yet, or the question is not ours; at most a few are kept.
        if (early_.size() < 64) early_.emplace(id, reply);
        return;
      }
      replied = std::move(it->second);
      waiting_.erase(it);
    }
    replied(reply);
  }

  std::mutex call_mutex_;  // serialises the calls, and guards the two proxies
  std::unique_ptr<sdbus::IProxy> signals_;
  std::unique_ptr<sdbus::IConnection> call_connection_;  // no loop of its own: calls only
  std::unique_ptr<sdbus::IProxy> calls_;
  std::mutex mutex_;  // guards the two maps; never held while calling out
  std::map<std::uint32_t, Replied> waiting_;
  std::map<std::uint32_t, Reply> early_;
};

}  // namespace

std::shared_ptr<ConsentPrompt> make_desktop_prompt() {
  return std::make_shared<DesktopPrompt>();
}

}  // namespace qd
