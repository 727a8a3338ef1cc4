#include "backends/portal_screen_capture.hpp"

#include <pthread.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

#include "backends/pipewire_stream.hpp"
#include "runtime/log.hpp"
#include "runtime/xdg_dirs.hpp"

namespace qd {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
// A method call answers at once; its outcome comes later as the Request's Response.
constexpr auto kCallTimeout = std::chrono::seconds(10);
// The steps that show nothing to the user.
constexpr auto kQuietStepTimeout = std::chrono::seconds(30);
// ScreenCast types: monitors. Persist mode: until the user revokes it.
constexpr std::uint32_t kMonitors = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;
// Response codes of a Request.
constexpr std::uint32_t kCancelled = 1;

using Vardict = std::map<std::string, sdbus::Variant>;
using Streams = std::vector<sdbus::Struct<std::uint32_t, Vardict>>;

template <class T>
std::optional<T> entry(const Vardict& dict, const std::string& key) {
  auto it = dict.find(key);
  if (it == dict.end()) return std::nullopt;
  try {
    return it->second.get<T>();
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_token(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string token;
  if (!in || !std::getline(in, token) || token.empty()) return std::nullopt;
  return token;
}

// The token lets a later session share the screen without asking: only the user reads it.
void write_token(const std::filesystem::path& file, const std::string& token) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  chmod(file.parent_path().c_str(), 0700);
  const std::filesystem::path partial = file.string() + ".new";
  {
    const mode_t before = umask(077);
    std::ofstream out(partial, std::ios::trunc);
    umask(before);
    out << token << '\n';
    if (!out.flush()) {
      log_line("cannot keep the screen-sharing permission in " + file.string());
      return;
    }
  }
  std::filesystem::rename(partial, file, error);
  if (error) log_line("cannot keep the screen-sharing permission in " + file.string());
}

// One monitor the user shared: its PipeWire node and where it lies on the desktop.
struct SharedMonitor {
  std::uint32_t node = 0;
  int x = 0, y = 0;
};

// Ordered by position, as the X11 backend orders its monitors.
std::vector<SharedMonitor> shared_monitors(const Streams& streams) {
  std::vector<SharedMonitor> monitors;
  for (const auto& stream : streams) {
    SharedMonitor monitor{std::get<0>(stream)};
    if (auto position =
            entry<sdbus::Struct<std::int32_t, std::int32_t>>(std::get<1>(stream), "position")) {
      monitor.x = std::get<0>(*position);
      monitor.y = std::get<1>(*position);
    }
    monitors.push_back(monitor);
  }
  std::stable_sort(monitors.begin(), monitors.end(),
                   [](const auto& a, const auto& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
  return monitors;
}

// What one session's thread, its D-Bus handlers and its capturer share.
struct SessionState {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  std::optional<std::string> failure;  // the session has ended for good, and why
  std::shared_ptr<PipeWireStream> stream;
  std::chrono::steady_clock::time_point connected_at;
  // The Request whose Response is awaited, and that Response.
  std::string awaited;
  std::optional<std::pair<std::uint32_t, Vardict>> response;

  void fail(std::string why) {
    {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::move(why);
    }
    changed.notify_all();
  }
};

// An answer the session cannot go on from, and whether a refused restore token caused it.
struct StepError {
  std::string message;
  bool token_refused = false;
};

// The portal handshake of one session and its life until stopped; runs on its own thread.
class PortalSession {
 public:
  PortalSession(std::shared_ptr<SessionState> state, PortalScreenCapture::Options options,
                std::uint64_t index)
      : state_(std::move(state)), options_(std::move(options)), index_(index) {}

  void run() {
    try {
      run_checked();
    } catch (const std::exception& error) {  // sdbus-c++ throws where it cannot go on
      state_->fail(std::string("screen sharing failed: ") + error.what());
    }
    close();
  }

 private:
  void run_checked() {
    try {
      connection_ = options_.bus_address.empty()
                        ? sdbus::createSessionBusConnection()
                        : sdbus::createSessionBusConnectionWithAddress(options_.bus_address);
      connection_->enterEventLoopAsync();
    } catch (const sdbus::Error& error) {
      state_->fail("cannot reach the session bus for screen sharing: " + error.getMessage());
      return;
    }
    portal_ = sdbus::createProxy(*connection_, kPortal, kPortalPath);
    sdbus::Variant version;
    try {
      portal_->callMethod("Get")
          .onInterface("org.freedesktop.DBus.Properties")
          .withTimeout(kCallTimeout)
          .withArguments(std::string(kScreenCast), std::string("version"))
          .storeResultsTo(version);
      version_ = version.get<std::uint32_t>();
    } catch (const sdbus::Error& error) {
      state_->fail("no desktop portal for screen sharing on the session bus (" +
                   error.getMessage() + ")");
      return;
    }
    // The request paths the portal will use: the sender's unique name without ':', '.' -> '_'.
    sender_ = connection_->getUniqueName();
    if (!sender_.empty() && sender_[0] == ':') sender_.erase(0, 1);
    std::replace(sender_.begin(), sender_.end(), '.', '_');

    const std::filesystem::path token_file = options_.state_dir / PortalScreenCapture::kTokenFile;
    std::optional<std::string> token = read_token(token_file);
    auto streamed = start(token);
    if (!streamed && streamed.error().token_refused) {
      log_line("the desktop refused the saved screen-sharing permission; asking the user again");
      std::error_code ignored;
      std::filesystem::remove(token_file, ignored);
      close_session();
      streamed = start(std::nullopt);
    }
    if (!streamed) {
      state_->fail(streamed.error().message);
      return;
    }
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->stop || state_->failure.has_value(); });
  }

  // A start's outcome; a refused token travels with the error.
  struct Started {
    bool ok = false;
    StepError failure;
    explicit operator bool() const { return ok; }
    const StepError& error() const { return failure; }
  };
  Started start(const std::optional<std::string>& token) {
    Started started;
    started.ok = run_steps(token, started.failure);
    return started;
  }

  // CreateSession, SelectSources, Start, OpenPipeWireRemote, then the PipeWire stream.
  bool run_steps(const std::optional<std::string>& token, StepError& failed) {
    const std::string session_token = "qd_driver_session" + std::to_string(++counter_);
    auto created = request("CreateSession", kQuietStepTimeout,
                           {{"session_handle_token", sdbus::Variant(session_token)}},
                           [&](const Vardict& options) {
                             sdbus::ObjectPath handle;
                             portal_->callMethod("CreateSession")
                                 .onInterface(kScreenCast)
                                 .withTimeout(kCallTimeout)
                                 .withArguments(options)
                                 .storeResultsTo(handle);
                             return handle;
                           });
    if (!created) return step_failed(failed, created.error().message);
    auto session = entry<std::string>(created.value().second, "session_handle");
    if (created.value().first != 0 || !session) {
      return step_failed(failed, "the desktop portal refused to open a screen-sharing session");
    }
    session_handle_ = *session;
    watch_session();

    Vardict select{{"types", sdbus::Variant(kMonitors)}, {"multiple", sdbus::Variant(true)}};
    // Permissions that outlive the session came with version 4 of the interface.
    if (version_ >= 4) {
      select.emplace("persist_mode", sdbus::Variant(kPersistUntilRevoked));
      if (token) select.emplace("restore_token", sdbus::Variant(*token));
    }
    auto selected =
        request("SelectSources", kQuietStepTimeout, std::move(select), [&](const Vardict& options) {
          sdbus::ObjectPath handle;
          portal_->callMethod("SelectSources")
              .onInterface(kScreenCast)
              .withTimeout(kCallTimeout)
              .withArguments(sdbus::ObjectPath(session_handle_), options)
              .storeResultsTo(handle);
          return handle;
        });
    if (!selected) return step_failed(failed, selected.error().message);
    if (refusal(selected.value().first, token, failed)) return false;

    // The user's answer to the share-screen dialog, unless the token answered for them.
    auto started = request("Start", options_.dialog_timeout, {}, [&](const Vardict& options) {
      sdbus::ObjectPath handle;
      portal_->callMethod("Start")
          .onInterface(kScreenCast)
          .withTimeout(kCallTimeout)
          .withArguments(sdbus::ObjectPath(session_handle_), std::string(), options)
          .storeResultsTo(handle);
      return handle;
    });
    if (!started) return step_failed(failed, started.error().message);
    if (refusal(started.value().first, token, failed)) return false;
    const Vardict& results = started.value().second;
    if (auto new_token = entry<std::string>(results, "restore_token")) {
      write_token(options_.state_dir / PortalScreenCapture::kTokenFile, *new_token);
    }
    const auto monitors = shared_monitors(entry<Streams>(results, "streams").value_or(Streams{}));
    if (index_ >= monitors.size()) {
      return step_failed(failed, "screen " + std::to_string(index_) +
                                     " is not shared: the user shared " +
                                     std::to_string(monitors.size()) + " monitor(s)");
    }

    sdbus::UnixFd remote;
    try {
      portal_->callMethod("OpenPipeWireRemote")
          .onInterface(kScreenCast)
          .withTimeout(kCallTimeout)
          .withArguments(sdbus::ObjectPath(session_handle_), Vardict{})
          .storeResultsTo(remote);
    } catch (const sdbus::Error& error) {
      return step_failed(failed, "the desktop portal cannot reach PipeWire (is it running?): " +
                                     error.getMessage());
    }
    auto stream = PipeWireStream::connect(remote.release(), monitors[index_].node);
    if (!stream) return step_failed(failed, stream.error().message + " (is PipeWire running?)");
    std::lock_guard lock(state_->mutex);
    state_->stream = std::move(stream.value());
    state_->connected_at = std::chrono::steady_clock::now();
    return true;
  }

  static bool step_failed(StepError& failed, std::string message) {
    failed.message = std::move(message);
    return false;
  }

  // A Response other than success ends the start; with a token given, the portal may be
  // refusing the token rather than the request.
  static bool refusal(std::uint32_t code, const std::optional<std::string>& token,
                      StepError& failed) {
    if (code == 0) return false;
    if (code == kCancelled) {
      failed.message = "the user cancelled the share-screen dialog";
    } else {
      failed.message =
          "the desktop portal refused to share the screen (response " + std::to_string(code) + ")";
      failed.token_refused = token.has_value();
    }
    return true;
  }

  // Calls `call` with options naming the request, and waits for that request's Response. The
  // Response signal is subscribed to on the predicted path before the call, so a fast answer
  // cannot slip by.
  Result<std::pair<std::uint32_t, Vardict>> request(
      const std::string& method, std::chrono::seconds timeout, Vardict options,
      const std::function<sdbus::ObjectPath(const Vardict&)>& call) {
    const std::string token = "qd_driver_" + std::to_string(++counter_);
    const std::string predicted = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
    options["handle_token"] = sdbus::Variant(token);
    auto watcher = watch_request(predicted);
    std::string handle;
    try {
      handle = call(options);
    } catch (const sdbus::Error& error) {
      return Error{"the desktop portal's " + method + " failed: " + error.getMessage()};
    }
    if (handle != predicted) watcher = watch_request(handle);  // a portal older than 0.9
    std::unique_lock lock(state_->mutex);
    const bool answered = state_->changed.wait_for(
        lock, timeout, [&] { return state_->stop || state_->failure || state_->response; });
    if (state_->response && !state_->stop) {
      auto response = std::move(*state_->response);
      state_->response.reset();
      state_->awaited.clear();
      return response;
    }
    state_->awaited.clear();
    lock.unlock();
    // Nobody waits for the answer any more: take the dialog off the screen.
    try {
      auto request = sdbus::createProxy(*connection_, kPortal, handle);
      request->callMethod("Close").onInterface(kRequest).dontExpectReply();
    } catch (const sdbus::Error&) {
    }
    if (!answered) {
      return Error{"the desktop portal did not answer " + method + " within " +
                   std::to_string(timeout.count()) + " s"};
    }
    return Error{"screen sharing stopped before the desktop portal answered " + method};
  }

  std::unique_ptr<sdbus::IProxy> watch_request(const std::string& path) {
    {
      std::lock_guard lock(state_->mutex);
      state_->awaited = path;
      state_->response.reset();
    }
    auto proxy = sdbus::createProxy(*connection_, kPortal, path);
    std::weak_ptr<SessionState> weak = state_;
    proxy->uponSignal("Response")
        .onInterface(kRequest)
        .call([weak, path](std::uint32_t code, const Vardict& results) {
          auto state = weak.lock();
          if (!state) return;
          {
            std::lock_guard lock(state->mutex);
            if (state->awaited != path) return;
            state->response.emplace(code, results);
          }
          state->changed.notify_all();
        });
    proxy->finishRegistration();
    return proxy;
  }

  // The desktop's "stop sharing" ends the session with Closed.
  void watch_session() {
    session_proxy_ = sdbus::createProxy(*connection_, kPortal, session_handle_);
    std::weak_ptr<SessionState> weak = state_;
    session_proxy_->uponSignal("Closed").onInterface(kSession).call([weak](const Vardict&) {
      if (auto state = weak.lock()) state->fail("the desktop stopped sharing the screen");
    });
    session_proxy_->finishRegistration();
  }

  void close_session() {
    if (!session_proxy_) return;
    try {
      session_proxy_->unregister();
      session_proxy_->callMethod("Close").onInterface(kSession).dontExpectReply();
    } catch (const sdbus::Error&) {
    }
    session_proxy_.reset();
    session_handle_.clear();
  }

  void close() {
    std::shared_ptr<PipeWireStream> stream;
    {
      std::lock_guard lock(state_->mutex);
      stream = std::move(state_->stream);
    }
    stream.reset();
    close_session();
    portal_.reset();
    connection_.reset();
  }

  std::shared_ptr<SessionState> state_;
  PortalScreenCapture::Options options_;
  std::uint64_t index_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> portal_;
  std::unique_ptr<sdbus::IProxy> session_proxy_;
  std::uint32_t version_ = 0;
  std::string sender_;
  std::string session_handle_;
  unsigned counter_ = 0;
};

// The sampler's side of one session: no frame until it streams; the sampled pixels of each
// new frame scattered into a frame-sized buffer, whose other pixels stay zero.
class PortalCapturer : public ScreenCapturer {
 public:
  PortalCapturer(std::shared_ptr<SessionState> state, std::chrono::seconds format_timeout)
      : state_(std::move(state)), format_timeout_(format_timeout) {}

  ~PortalCapturer() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->stop = true;
    }
    state_->changed.notify_all();
  }

  // The size of the newest frame, fixed here until the next call so it matches the frame.
  unsigned width() const override {
    if (auto stream = current_stream()) stream->size(width_, height_);
    return width_;
  }
  unsigned height() const override { return height_; }

  FrameResult frame() override {
    std::shared_ptr<PipeWireStream> stream;
    std::chrono::steady_clock::time_point connected_at;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->failure) {
        ended_ = true;
        return Error{*state_->failure};
      }
      stream = state_->stream;
      connected_at = state_->connected_at;
    }
    if (!stream) return FrameResult(std::nullopt);  // the user has not answered yet
    if (auto failure = stream->failure()) {
      ended_ = true;
      return Error{*failure};
    }
    if (!stream->negotiated() &&
        std::chrono::steady_clock::now() - connected_at > format_timeout_) {
      ended_ = true;
      return Error{"the desktop agreed no picture format within " +
                   std::to_string(format_timeout_.count()) +
                   " s: it offers none that can be read here (BGRx, RGBx, xRGB or xBGR in shared "
                   "memory), or no session manager links the stream"};
    }
    if (width_ == 0 || height_ == 0) return FrameResult(std::nullopt);
    const std::size_t len = std::size_t{4} * width_ * height_;
    if (frame_.size() != len) {
      frame_.assign(len, 0);
      serial_ = 0;
    }
    if (stream->take(width_, height_, frame_, serial_)) {
      return FrameResult(FrameView{frame_.data(), frame_.size()});
    }
    // No new frame: a still screen, or one frame of a new size not yet asked for.
    if (serial_ == 0) return FrameResult(std::nullopt);
    return FrameResult(FrameView{frame_.data(), frame_.size(), true});
  }

  bool ended() const override { return ended_; }

 private:
  std::shared_ptr<PipeWireStream> current_stream() const {
    std::lock_guard lock(state_->mutex);
    return state_->stream;
  }

  std::shared_ptr<SessionState> state_;
  std::chrono::seconds format_timeout_;
  mutable unsigned width_ = 0;
  mutable unsigned height_ = 0;
  std::vector<std::uint8_t> frame_;
  std::uint64_t serial_ = 0;
  bool ended_ = false;
};

}  // namespace

PortalScreenCapture::PortalScreenCapture(Options options) : options_(std::move(options)) {}

PortalScreenCapture::~PortalScreenCapture() {
  std::unique_lock lock(sessions_->mutex);
  sessions_->idle.wait_for(lock, std::chrono::seconds(5), [&] { return sessions_->running == 0; });
}

std::filesystem::path PortalScreenCapture::default_state_dir() {
  return state_dir();
}

Result<std::vector<DisplayInfo>> PortalScreenCapture::displays() {
  return Error{"the desktop portal names the monitors only once the user has shared them"};
}

Result<std::unique_ptr<ScreenCapturer>> PortalScreenCapture::open(const DisplayInfo&) {
  return Error{"the desktop portal names the monitors only once the user has shared them"};
}

Result<std::unique_ptr<ScreenCapturer>> PortalScreenCapture::open_index(std::uint64_t index) {
  auto state = std::make_shared<SessionState>();
  {
    std::lock_guard lock(sessions_->mutex);
    ++sessions_->running;
  }
  // Detached: stopping capture must not wait for the portal; the thread owns what it uses and
  // the count lets this object's destructor wait for it.
  std::thread([state, options = options_, index, sessions = sessions_] {
    pthread_setname_np(pthread_self(), "qd-portal");
    PortalSession(state, options, index).run();
    {
      std::lock_guard lock(sessions->mutex);
      --sessions->running;
    }
    sessions->idle.notify_all();
  }).detach();
  return std::unique_ptr<ScreenCapturer>(
      std::make_unique<PortalCapturer>(std::move(state), options_.format_timeout));
}

}  // namespace qd
