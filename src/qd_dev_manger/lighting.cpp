// The host-driven lighting modes of the device manager: the screen and music lists, their
// samplers, and the loops that feed every sample to the devices in each mode.
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qd_dev_manger/qd_device_manger.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace qd {

namespace {

bool has_path(const InstanceList::Items& items, const std::string& path) {
  return std::any_of(items.begin(), items.end(),
                     [&](const auto& instance) { return instance->dev_info().path == path; });
}

bool is_active(const std::optional<LightType>& side, LightType::Kind kind) {
  return side && side->kind() == kind;
}

std::string result_text(const Status& status) {
  return status ? "Ok(())" : debug_string(status.error());
}

}  // namespace

ScrapScreen& QdDeviceManger::screen() {
  return platform_.lights.screen();
}

InputSound& QdDeviceManger::sound() {
  return platform_.lights.sound();
}

asio::awaitable<LightType> QdDeviceManger::handle_light(QdDevApi& dev) {
  auto reply = co_await dev.get_light();
  if (!reply) {
    log_line(LogLevel::kWarning, "handle_light err " + reply.error().message + "  " +
                                     debug_string(dev.get_dev().dev_info()));
    co_return LightType::other();
  }
  co_return dev.check_light_type(reply.value());
}

// Starting a sampler connects to the sound or X server and may wait for it: that runs on the
// blocking pool, never on an I/O thread.
asio::awaitable<void> QdDeviceManger::music_add(std::shared_ptr<QdDevInstance> instance) {
  co_await run_blocking([this] {
    sound().get_shared_input_sound();
    return true;
  });
  std::lock_guard manger(manger_lock_);
  music_dev_list_->modify([&](InstanceList::Items& items) {
    // A device removed while this ran has been taken out of the list already; it must not
    // return, nor leave the sampler it started running for nobody.
    if (instance->retired()) {
      if (items.empty()) sound().stop();
      return;
    }
    if (!has_path(items, instance->dev_info().path)) items.push_back(instance);
  });
}

asio::awaitable<void> QdDeviceManger::screen_add(std::shared_ptr<QdDevInstance> instance,
                                                 std::uint64_t display) {
  // One shared capture: the display of the latest device in screen mode applies to all.
  co_await run_blocking([this, display] {
    screen().capture_start(display);
    return true;
  });
  std::lock_guard manger(manger_lock_);
  screen_dev_list_->modify([&](InstanceList::Items& items) {
    if (instance->retired()) {  // as in music_add
      if (items.empty()) screen().capture_stop();
      return;
    }
    if (!has_path(items, instance->dev_info().path)) items.push_back(instance);
  });
}

void QdDeviceManger::stop_by_dev(Mode mode, const QdDeviceInfo& info) {
  auto& list = mode == Mode::kScreen ? *screen_dev_list_ : *music_dev_list_;
  std::lock_guard manger(manger_lock_);
  list.modify([&](InstanceList::Items& items) {
    if (!has_path(items, info.path)) return;
    std::erase_if(items,
                  [&](const auto& instance) { return instance->dev_info().path == info.path; });
    if (!items.empty()) return;
    if (mode == Mode::kScreen) {
      screen().capture_stop();
    } else {
      sound().stop();
    }
  });
}

void QdDeviceManger::stop_screen_by_dev(const QdDeviceInfo& info) {
  stop_by_dev(Mode::kScreen, info);
}

void QdDeviceManger::stop_music2_by_dev(const QdDeviceInfo& info) {
  stop_by_dev(Mode::kMusic, info);
}

asio::awaitable<void> QdDeviceManger::check_light_type(std::shared_ptr<QdDevInstance> instance,
                                                       LightType light) {
  const QdDeviceInfo info = instance->dev_info();
  if (std::holds_alternative<QdDevInstance::MoxKeyboard>(instance->role)) {
    log_line("LIGHT TYPE  == " + debug_string(light) + " (" + info.path + ")");
    switch (light.kind()) {
      case LightType::Kind::Music1:
        break;
      case LightType::Kind::Music2:
        stop_screen_by_dev(info);
        co_await music_add(instance);
        break;
      case LightType::Kind::Screen:
        stop_music2_by_dev(info);
        co_await screen_add(instance, light.screen_index());
        break;
      case LightType::Kind::Other:
        stop_music2_by_dev(info);
        stop_screen_by_dev(info);
        break;
    }
  } else if (auto* receiver = std::get_if<QdDevInstance::MoxDangleCommon>(&instance->role)) {
    auto [keyboard, mouse] = receiver->api->get_light_type();
    if (is_active(keyboard, LightType::Kind::Music2) || is_active(mouse, LightType::Kind::Music2)) {
      co_await music_add(instance);
    } else if (is_active(keyboard, LightType::Kind::Screen)) {
      co_await screen_add(instance, keyboard->screen_index());
    } else if (is_active(mouse, LightType::Kind::Screen)) {
      co_await screen_add(instance, mouse->screen_index());
    } else {
      stop_music2_by_dev(info);
      stop_screen_by_dev(info);
    }
  }
  // Boot-loader and vendor interfaces have no lighting: the request is ignored.
}

// A device that stops answering holds each transfer for the kernel's time-out while samples keep
// coming ~33 times a second: one send per sample would fill the blocking pool within seconds and
// stall every other device. So each device and mode has at most one send in flight, and a newer
// sample replaces the one waiting behind it.
void QdDeviceManger::send_sample(Mode mode, const std::shared_ptr<QdDevInstance>& instance,
                                 Bytes value) {
  LightingKey key{instance->dev_info().path, mode};
  {
    std::lock_guard lock(lighting_mutex_);
    auto [slot, fresh] = lighting_slots_.try_emplace(key);
    if (!fresh) {
      slot->second = std::move(value);
      return;
    }
  }
  spawn(
      executor_,
      [](std::shared_ptr<QdDeviceManger> manger, std::shared_ptr<QdDevInstance> instance,
         LightingKey key, Bytes value) -> asio::awaitable<void> {
        // Frees the slot on every way out, an escaped exception included. Once freed here, a
        // new sample starts a new sender whose slot this one must not touch.
        struct SlotRelease {
          QdDeviceManger& manger;
          const LightingKey& key;
          bool freed = false;
          void free_locked() {
            manger.lighting_slots_.erase(key);
            freed = true;
          }
          ~SlotRelease() {
            std::lock_guard lock(manger.lighting_mutex_);
            if (!freed) manger.lighting_slots_.erase(key);
          }
        } release{*manger, key};
        // The loops call in here holding the manager lock, and a new task may start on the
        // calling thread: leave it before anything can take that lock again.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        while (!instance->retired()) {
          co_await manger->send_one_sample(key.second, instance, std::move(value));
          std::lock_guard lock(manger->lighting_mutex_);
          auto& waiting = manger->lighting_slots_[key];
          if (!waiting) {
            release.free_locked();
            co_return;
          }
          value = std::move(*waiting);
          waiting.reset();
        }
      }(shared_from_this(), instance, key, std::move(value)),
      "lighting send");
}

asio::awaitable<void> QdDeviceManger::send_one_sample(Mode mode,
                                                      std::shared_ptr<QdDevInstance> instance,
                                                      Bytes value) {
  const char* failed = mode == Mode::kScreen ? "screen send err " : "music send err ";
  const QdDeviceInfo info = instance->dev_info();
  if (auto* keyboard = std::get_if<QdDevInstance::MoxKeyboard>(&instance->role)) {
    auto api = keyboard->api;
    Status sent = mode == Mode::kScreen ? co_await api->set_screen(std::move(value))
                                        : co_await api->set_music(std::move(value));
    if (sent || api->get_dev().retired()) co_return;
    co_await clean_dev(info);
    log_line(LogLevel::kWarning, failed + result_text(sent) + " (" + info.path + ")");
  } else if (auto* receiver = std::get_if<QdDevInstance::MoxDangleCommon>(&instance->role)) {
    auto api = receiver->api;
    auto kind = mode == Mode::kScreen ? LightType::Kind::Screen : LightType::Kind::Music2;
    auto [keyboard_side, mouse_side] = api->get_light_type();
    bool keyboard_on = is_active(keyboard_side, kind);
    bool mouse_on = is_active(mouse_side, kind);
    if (!keyboard_on && !mouse_on) {
      log_line(LogLevel::kWarning, mode == Mode::kScreen ? "shoud nerver happen !!!!!! screen loop"
                                                         : "shoud nerver happen !!!!!! music loop");
      stop_by_dev(mode, info);
      co_return;
    }
    std::uint8_t target = !keyboard_side ? 1 : mouse_on ? (keyboard_on ? 2 : 1) : 0;
    Status sent = mode == Mode::kScreen ? co_await api->set_screen(std::move(value), target)
                                        : co_await api->set_music(std::move(value), target);
    if (sent || api->get_dev().retired()) co_return;
    log_line(LogLevel::kWarning, failed + result_text(sent) + " (" + info.path + ")");
    co_await clean_dev(info);
  }
}

asio::awaitable<void> QdDeviceManger::handle_screen() {
  auto watcher = screen().get_watcher();
  while (co_await watcher.changed()) {
    if (check_vender_bussy()) {
      log_line(LogLevel::kDebug, "BUSSSSSSSSYYYYYYYYY");
      continue;
    }
    std::lock_guard manger(manger_lock_);
    screen_dev_list_->modify([&](InstanceList::Items& items) {
      if (items.empty()) {
        log_line(LogLevel::kDebug, "lenlenlen ========= 0");
        return;
      }
      Bytes colour = watcher.borrow_and_update();
      for (const auto& instance : items) send_sample(Mode::kScreen, instance, colour);
    });
  }
}

asio::awaitable<void> QdDeviceManger::handle_music() {
  auto watcher = sound().get_watcher();
  while (co_await watcher.changed()) {
    if (check_vender_bussy()) continue;
    Bytes levels = watcher.borrow_and_update();
    std::lock_guard manger(manger_lock_);
    music_dev_list_->modify([&](InstanceList::Items& items) {
      for (const auto& instance : items) send_sample(Mode::kMusic, instance, levels);
    });
  }
}

}  // namespace qd
