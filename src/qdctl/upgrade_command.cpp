// qdctl upgrade: a firmware file into a Bluetooth LE keyboard, with its progress.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "command_error.hpp"
#include "commands.hpp"
#include "json.hpp"
#include "upgrade_progress.hpp"

namespace qdctl {

namespace {

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw CommandError(kUsageError, fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  }
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return std::move(bytes).str();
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
  auto show = [&] {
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
  std::optional<std::string> failure;
  driver::Progress item;
  while (reader->Read(&item)) {
    if (item.progress() < 0) {
      failure = item.err();
      continue;
    }
    progress.update(item.progress(), UpgradeProgress::Clock::now());
    show();
  }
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
    throw CommandError::from_service(*failure);
  }
  if (progress.stage() != UpgradeProgress::Stage::kDone) {
    throw CommandError(kDeviceError, "the service ended the upgrade without a result");
  }
  return kOk;
}

}  // namespace qdctl
