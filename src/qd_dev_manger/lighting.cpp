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

// A device removed meanwhile was retired before its removal took it out of the lists: checked
// under the list's lock, it never returns to the list after that removal.
bool add_unless_retired(InstanceList& list, const std::shared_ptr<QdDevInstance>& instance) {
  return list.modify([&](InstanceList::Items& items) {
    if (instance->retired()) return false;
    if (!has_path(items, instance->dev_info().path)) items.push_back(instance);
    return true;
  });
}

asio::awaitable<void> QdDeviceManger::music_add(std::shared_ptr<QdDevInstance> instance) {
  if (!add_unless_retired(*music_dev_list_, instance)) co_return;
  co_await switch_sampler(Mode::kMusic, SamplerChange::kStart);
}

asio::awaitable<void> QdDeviceManger::screen_add(std::shared_ptr<QdDevInstance> instance,
                                                 std::uint64_t display) {
  // One shared capture: the display of the latest device in screen mode applies to all.
  screen_display_ = display;
  if (!add_unless_retired(*screen_dev_list_, instance)) co_return;
  co_await switch_sampler(Mode::kScreen, SamplerChange::kStart);
}

bool QdDeviceManger::leave_mode(Mode mode, const QdDeviceInfo& info) {
  auto& list = mode == Mode::kScreen ? *screen_dev_list_ : *music_dev_list_;
  return list.modify([&](InstanceList::Items& items) {
    auto erased = std::erase_if(
        items, [&](const auto& instance) { return instance->dev_info().path == info.path; });
    return erased > 0 && items.empty();
  });
}

asio::awaitable<void> QdDeviceManger::stop_by_dev(Mode mode, const QdDeviceInfo& info) {
  if (leave_mode(mode, info)) co_await switch_sampler(mode, SamplerChange::kStop);
}

asio::awaitable<void> QdDeviceManger::switch_sampler(Mode mode, SamplerChange change) {
  auto turn = co_await (mode == Mode::kScreen ? screen_switch_ : music_switch_).lock();
  const bool listed = (mode == Mode::kScreen ? screen_dev_list_ : music_dev_list_)->size() > 0;
  if (listed != (change == SamplerChange::kStart)) co_return;  // the list changed meanwhile
  co_await run_blocking([this, mode, change] {
    if (mode == Mode::kScreen) {
      if (change == SamplerChange::kStart) {
        screen().capture_start(screen_display_.load());
      } else {
        screen().capture_stop();
      }
    } else if (change == SamplerChange::kStart) {
      sound().get_shared_input_sound();
    } else {
      sound().stop();
    }
    return true;
  });
}

asio::awaitable<void> QdDeviceManger::stop_screen_by_dev(const QdDeviceInfo& info) {
  co_await stop_by_dev(Mode::kScreen, info);
}

asio::awaitable<void> QdDeviceManger::stop_music2_by_dev(const QdDeviceInfo& info) {
  co_await stop_by_dev(Mode::kMusic, info);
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
        co_await stop_screen_by_dev(info);
        co_await music_add(instance);
        break;
      case LightType::Kind::Screen:
        co_await stop_music2_by_dev(info);
        co_await screen_add(instance, light.screen_index());
        break;
      case LightType::Kind::Other:
        co_await stop_music2_by_dev(info);
        co_await stop_screen_by_dev(info);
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
      co_await stop_music2_by_dev(info);
      co_await stop_screen_by_dev(info);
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
        // The sample loop calls in here and a new task may start on the calling thread: let the
        // loop go on with the other devices first.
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
    auto target = api->lighting_target(mode == Mode::kScreen ? LightType::Kind::Screen
                                                             : LightType::Kind::Music2);
    if (!target) {
      log_line(LogLevel::kWarning, mode == Mode::kScreen ? "shoud nerver happen !!!!!! screen loop"
                                                         : "shoud nerver happen !!!!!! music loop");
      co_await stop_by_dev(mode, info);
      co_return;
    }
    Status sent = mode == Mode::kScreen ? co_await api->set_screen(std::move(value), *target)
                                        : co_await api->set_music(std::move(value), *target);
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
    const InstanceList::Items items = screen_dev_list_->snapshot();
    if (items.empty()) {
      log_line(LogLevel::kDebug, "lenlenlen ========= 0");
      continue;
    }
    Bytes colour = watcher.borrow_and_update();
    for (const auto& instance : items) send_sample(Mode::kScreen, instance, colour);
  }
}

asio::awaitable<void> QdDeviceManger::handle_music() {
  auto watcher = sound().get_watcher();
  while (co_await watcher.changed()) {
    if (check_vender_bussy()) continue;
    Bytes levels = watcher.borrow_and_update();
    for (const auto& instance : music_dev_list_->snapshot()) {
      send_sample(Mode::kMusic, instance, levels);
    }
  }
}

}  // namespace qd
