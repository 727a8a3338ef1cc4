// qdctl upgrade: a firmware file into a Bluetooth LE keyboard, with its progress.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "command_error.hpp"
#include "commands.hpp"
#include "json.hpp"
#include "service_text.hpp"
#include "upgrade_progress.hpp"

namespace qdctl {

namespace {

// The firmware file, checked before the service is asked anything: the service would only find
// a wrong file after switching the keyboard into update mode.
std::string read_file(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw CommandError(kUsageError, fmt::format("{} is a directory, not a firmware file", path));
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw CommandError(kUsageError, fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  }
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (file.bad()) {
    throw CommandError(kUsageError, fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  }
  std::string content = std::move(bytes).str();
  if (auto problem = firmware_size_problem(content.size())) {
    throw CommandError(kUsageError, fmt::format("{}: {}", path, *problem));
  }
  return content;
}

void print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

std::string json_line(const UpgradeProgress& progress) {
  boost::json::object item{
      {"stage", progress.stage() == UpgradeProgress::Stage::kSearching ? "searching"
                : progress.stage() == UpgradeProgress::Stage::kDone    ? "done"
                                                                       : "transferring"},
      {"progress", json_number(progress.fraction())}};
  if (auto left = progress.remaining_seconds()) item["remaining_s"] = std::round(*left * 10) / 10;
  return json_text(item) + "\n";
}

}  // namespace

int run_upgrade(DriverClient& client, const std::string& path, const std::string& file, bool json) {
  driver::OtaUpgrade request;
  request.set_dev_path(path);
  request.set_file_buf(read_file(file));

  // Only a listed keyboard is switched into update mode by the service; for any other path it
  // looks for a keyboard that is in update mode already (one whose earlier upgrade was cut off),
  // which is worth allowing but not without saying so.
  driver::DeviceList list = client.device_list();
  bool keyboard = std::any_of(list.dev_list().begin(), list.dev_list().end(), [&](const auto& d) {
    return d.has_dev() && d.dev().path() == path && d.dev().dev_type() == driver::MoxKeyboard;
  });
  if (!keyboard) {
    std::fprintf(stderr,
                 "qdctl: %s is not a listed keyboard; the service only looks for a keyboard "
                 "already in update mode\n",
                 path.c_str());
  }

  const bool terminal = !json && output_is_terminal();
  UpgradeProgress progress;
  // The drawing thread below and this one both draw; progress is read under the same lock.
  std::mutex drawing;
  auto show = [&] {
    std::lock_guard lock(drawing);
    if (json) {
      print(json_line(progress));
    } else if (terminal) {
      print("\r" + progress.bar() + "\x1b[K");
    } else if (progress.line_changed()) {
      print(progress.line() + "\n");
    }
  };
  auto end_line = [&] {
    if (terminal) print("\n");
  };

  DriverClient::Call call(client.interrupt(), std::nullopt);
  auto reader = client.stub().upgradeOTAGATT(&call.context(), request);
  show();
  // On a terminal, the seconds left of the service's search count down until the first block.
  std::condition_variable searched;
  bool search_over = false;
  std::thread countdown;
  if (terminal) {
    countdown = std::thread([&, started = UpgradeProgress::Clock::now()] {
      std::unique_lock lock(drawing);
      while (!search_over && progress.stage() == UpgradeProgress::Stage::kSearching) {
        print("\r" + progress.search_bar(started, UpgradeProgress::Clock::now()) + "\x1b[K");
        searched.wait_for(lock, std::chrono::seconds(1));
      }
    });
  }
  auto end_countdown = [&] {
    if (!countdown.joinable()) return;
    {
      std::lock_guard lock(drawing);
      search_over = true;
    }
    searched.notify_all();
    countdown.join();
  };
  std::optional<std::string> failure;
  driver::Progress item;
  while (reader->Read(&item)) {
    end_countdown();
    if (item.progress() < 0) {
      failure = item.err();
      continue;
    }
    {
      std::lock_guard lock(drawing);
      progress.update(item.progress(), UpgradeProgress::Clock::now());
    }
    show();
  }
  end_countdown();
  grpc::Status status = reader->Finish();
  end_line();
  if (client.interrupt().interrupted()) {
    // Closing the stream is what makes the service give the upgrade up and accept a new one.
    throw CommandError(kInterrupted,
                       "upgrade abandoned: the service stops it now that the stream is closed; "
                       "run the upgrade again to finish it");
  }
  client.check("upgradeOTAGATT", status);
  if (failure) {
    if (json) {
      print(json_text(
                boost::json::object{{"stage", "failed"}, {"progress", -1.0}, {"error", *failure}}) +
            "\n");
    }
    throw CommandError(kDeviceError, "upgrade failed: " + upgrade_failure_cause(*failure));
  }
  if (progress.stage() != UpgradeProgress::Stage::kDone) {
    throw CommandError(kDeviceError, "the service ended the upgrade without a result");
  }
  return kOk;
}

}  // namespace qdctl
