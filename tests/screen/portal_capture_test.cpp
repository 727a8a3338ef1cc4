// The desktop portal capture backend against a scripted ScreenCast portal (python3-dbusmock, on
// a private session bus) that hands out connections to a real PipeWire daemon, where small
// colour sources stand in for the compositor's monitors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/portal_screen_capture.hpp"
#include "qd_screen/scrap_screen.hpp"

// Declared so that Child can copy the test's own environment into each process it spawns before
// applying the overrides.
extern char** environ;

namespace qd {
namespace {

using namespace std::chrono_literals;
using Colour = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// SetUp uses this X_OK check to skip the test when a required tool is missing, instead of failing.
bool executable(const char* path) {
  return access(path, X_OK) == 0;
}

// A child process, with its standard input and output as pipes; ended on destruction.
class Child {
 public:
  // Both pipes are O_CLOEXEC, so the child keeps only the two ends dup2 installs as its stdin and
  // stdout. If pipe2 fails, the constructor returns early with pid_ at -1, so running() is false
  // and stop() does nothing.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    for (const auto& entry : env) {
      // The name keeps its '=' so that only that exact variable is replaced. For example,
      // "HOME=/tmp/qd-portal-x" yields "HOME=", which drops the inherited HOME but leaves HOMEDIR,
      // and then appends the override, so each variable appears once.
      const auto name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(environment, [&](const auto& e) { return e.rfind(name, 0) == 0; });
      environment.push_back(entry);
    }
    // The pointers refer to strings in args and environment, which live until after posix_spawn
    // has copied them.
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    // posix_spawn does not search PATH, so args[0] must be a full path. On failure pid_ is reset
    // to -1 so the object counts as not running.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends and keeps the write end of its stdin and the read end of
    // its stdout.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // The child is stopped before its pipes are closed, so it never sees its stdin close while it is
  // still being waited for.
  ~Child() {
    stop();
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // waitpid blocks until the child has exited after SIGTERM. Resetting pid_ makes a later stop(),
  // from TearDown or the destructor, a no-op.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // ASSERT_EQ in a void member records a fatal failure and returns from say only, not from the
  // calling test.
  void say(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Reads one byte at a time without blocking and sleeps 5 ms whenever nothing is waiting. It
  // returns the line without its newline, or nullopt at the deadline, and any bytes of an
  // unfinished line are then lost.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    fcntl(out_, F_SETFL, O_NONBLOCK);
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
      char c;
      const ssize_t got = read(out_, &c, 1);
      if (got == 1 && c == '\n') return line;
      if (got == 1) {
        line.push_back(c);
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return std::nullopt;
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// Polls every 10 ms and checks once more after the deadline, so a condition that turned true
// during the last sleep still counts.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// borrow_and_update marks the value as seen, so each call returns only a colour published after
// the previous one was taken, or nullopt after the timeout.
std::optional<Colour> next_colour(WatchReceiver<Colour>& watcher,
                                  std::chrono::milliseconds timeout = 5000ms) {
  std::optional<Colour> colour;
  wait_for(
      [&] {
        if (watcher.has_changed()) colour = watcher.borrow_and_update();
        return colour.has_value();
      },
      timeout);
  return colour;
}

// Returns only the first line, without its newline. It is empty when the file does not exist.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// A private session bus, PipeWire and WirePlumber, colour sources, and the portal mock.
class PortalStack : public ::testing::Test {
 protected:
  // Every process started by spawn gets env_, so PipeWire, WirePlumber and the portal mock all use
  // the temporary runtime directory, home and private bus.
  void SetUp() override {
    for (const char* tool : {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/dbus-daemon",
                             "/usr/bin/python3"}) {
      if (!executable(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    if (std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0) {
      GTEST_SKIP() << "python3-dbusmock is not installed";
    }
    char dir[] = "/tmp/qd-portal-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    fs::create_directories(dir_ / "run");
    // XDG runtime directories are expected to be readable by their owner only.
    chmod((dir_ / "run").c_str(), 0700);
    bus_ = "unix:path=" + (dir_ / "bus").string();
    env_ = {"XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
            "HOME=" + dir_.string(),
            "DBUS_SESSION_BUS_ADDRESS=" + bus_,
            "XDG_STATE_HOME=" + (dir_ / "wp").string(),
            "PIPEWIRE_DEBUG=0",
            "WIREPLUMBER_DEBUG=0"};
    // A bus of its own that starts no service: the machine's real portal must not answer here.
    std::ofstream(dir_ / "bus.conf")
        << "<busconfig><type>session</type><listen>" << bus_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    // Each daemon is started only once the socket of the one before it exists: the bus socket,
    // then PipeWire's pipewire-0 under the runtime directory.
    spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()});
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir_ / "bus"); }, 5000ms));
    spawn({"/usr/bin/pipewire"});
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir_ / "run/pipewire-0"); }, 5000ms));
    // Without a session manager nothing links a consumer to its source.
    spawn({"/usr/bin/wireplumber"});
    // This connection is opened only after the bus socket has appeared. start_portal, mock and
    // dialogs all use it.
    bus_connection_ = sdbus::createSessionBusConnectionWithAddress(bus_);
  }

  // The sampler goes first so the capture backend leaves the bus and PipeWire while they still
  // run. The children are then stopped in reverse start order, ending with the bus daemon.
  void TearDown() override {
    sampler_.reset();
    bus_connection_.reset();
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) (*it)->stop();
    children_.clear();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The children are held by unique_ptr, so the returned reference stays valid as the vector
  // grows.
  Child& spawn(const std::vector<std::string>& args) {
    children_.push_back(std::make_unique<Child>(args, env_));
    return *children_.back();
  }

  // A monitor of one colour; answers its PipeWire node.
  std::uint32_t source(const std::string& format, const std::string& colour,
                       Child** child = nullptr, unsigned width = 640, unsigned height = 360) {
    // Waits up to 5 s for the source's "node N" line, then tells it which colour to send. For
    // "node 42", substr(5) is "42" and the function returns 42. It returns 0 when no line came.
    Child& c = spawn({QD_PW_COLOUR_SOURCE, std::to_string(width), std::to_string(height), format});
    if (child != nullptr) *child = &c;
    auto line = c.read_line(5000ms);
    EXPECT_TRUE(line && line->rfind("node ", 0) == 0) << "the colour source did not start";
    // A bare "node " would leave nothing for stoul to parse, and stoul would throw.
    if (!line || line->size() < 6) return 0;
    c.say("colour " + colour);
    return static_cast<std::uint32_t>(std::stoul(line->substr(5)));
  }

  // `monitors` and `extra` are JSON fragments of the template's parameters.
  void start_portal(const std::string& monitors, const std::string& extra = "") {
    // The parameters become, for example, {"pipewire_socket": "…/run/pipewire-0", "monitors":
    // [{…}], "answer": "cancel"}. A non-empty extra must therefore start with a comma.
    const std::string socket = (dir_ / "run/pipewire-0").string();
    spawn({"/usr/bin/python3", "-m", "dbusmock", "--template", QD_PORTAL_TEMPLATE, "-p",
           "{\"pipewire_socket\": \"" + socket + "\", \"monitors\": [" + monitors + "]" + extra +
               "}"});
    // NameHasOwner is polled for up to 10 s until the mock has claimed the portal's bus name.
    auto bus =
        sdbus::createProxy(*bus_connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    ASSERT_TRUE(wait_for(
        [&] {
          bool owned = false;
          bus->callMethod("NameHasOwner")
              .onInterface("org.freedesktop.DBus")
              .withArguments(std::string("org.freedesktop.portal.Desktop"))
              .storeResultsTo(owned);
          return owned;
        },
        10000ms))
        << "the portal mock did not start";
  }

  // Calls a control method such as SetAnswer or CloseSessions on the mock's
  // org.freedesktop.DBus.Mock interface of the portal object.
  template <class... Args>
  void mock(const std::string& method, Args... args) {
    portal_proxy()
        ->callMethod(method)
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(args...);
  }
  // The tests read DialogCount to tell whether the user was asked again or a restore token was
  // accepted.
  std::uint32_t dialogs() {
    std::uint32_t count = 0;
    portal_proxy()
        ->callMethod("DialogCount")
        .onInterface("org.freedesktop.DBus.Mock")
        .storeResultsTo(count);
    return count;
  }

  // Created on first use, so a test can start the portal before the backend exists. The backend
  // keeps its token file under dir_/state and gives a stream 3 s to settle its format.
  ScrapScreen& sampler() {
    if (!sampler_) {
      PortalScreenCapture::Options options{dir_ / "state", bus_};
      options.format_timeout = 3s;
      sampler_ = std::make_unique<ScrapScreen>(std::make_unique<PortalScreenCapture>(options));
    }
    return *sampler_;
  }
  fs::path token_file() const { return dir_ / "state" / PortalScreenCapture::kTokenFile; }
  // Screen mode ends cleanly: the sampler stops by itself, without asking again.
  bool ends() {
    return wait_for([&] { return !sampler().running(); }, 10000ms);
  }

  // Builds one monitor's JSON; for example, monitor(42, 1920) gives {"node": 42, "x": 1920, "y":
  // 0}.
  static std::string monitor(std::uint32_t node, int x, int y = 0) {
    return "{\"node\": " + std::to_string(node) + ", \"x\": " + std::to_string(x) +
           ", \"y\": " + std::to_string(y) + "}";
  }

  fs::path dir_;
  std::string bus_;
  std::vector<std::string> env_;
  std::vector<std::unique_ptr<Child>> children_;
  std::unique_ptr<sdbus::IConnection> bus_connection_;
  std::unique_ptr<ScrapScreen> sampler_;

 private:
  // Each call builds a new proxy on the shared connection.
  std::unique_ptr<sdbus::IProxy> portal_proxy() {
    return sdbus::createProxy(*bus_connection_, "org.freedesktop.portal.Desktop",
                              "/org/freedesktop/portal/desktop");
  }
};

// Each pixel format we read, each on its own monitor: screen_id n is the n-th monitor from the
// left, whatever order the portal lists them in.
TEST_F(PortalStack, EachMonitorsColourInEachFormatByPosition) {
  struct Case {
    const char* format;
    const char* colour;
    int x;
    Colour expected;
  };
  // The monitors are listed out of left-to-right order. Sorted by x they are BGRx at 0, RGBx at
  // 1920, xRGB at 3840 and xBGR at 5760.
  const std::vector<Case> cases = {{"xRGB", "405060", 3840, {0x40, 0x50, 0x60}},
                                   {"BGRx", "102030", 0, {0x10, 0x20, 0x30}},
                                   {"xBGR", "708090", 5760, {0x70, 0x80, 0x90}},
                                   {"RGBx", "c0d0e0", 1920, {0xc0, 0xd0, 0xe0}}};
  std::string monitors;
  for (const auto& c : cases) {
    if (!monitors.empty()) monitors += ", ";
    monitors += monitor(source(c.format, c.colour), c.x);
  }
  start_portal(monitors);
  auto watcher = sampler().get_watcher();
  // Screen n expects the case at x = 1920·n; for example, index 2 finds x 3840, the xRGB source,
  // and expects 40 50 60.
  for (std::uint64_t index = 0; index < cases.size(); ++index) {
    const auto& expected = std::find_if(cases.begin(), cases.end(), [&](const Case& c) {
                             return c.x == static_cast<int>(1920 * index);
                           })->expected;
    sampler().capture_start(index);
    EXPECT_EQ(next_colour(watcher), expected) << "screen " << index;
  }
  // Only the first start asked the user.
  EXPECT_EQ(dialogs(), 1U);
  // Only screens 0 to 3 were shared, so index 4 matches no monitor.
  sampler().capture_start(4);
  EXPECT_TRUE(ends()) << "a screen the user did not share";
}

// One dialog, once: the token of each session opens the next one without asking, and is
// replaced by the token that session hands out.
TEST_F(PortalStack, RestoreTokenRoundTrip) {
  start_portal(monitor(source("BGRx", "336699"), 0));
  auto watcher = sampler().get_watcher();
  sampler().capture_start(0);
  ASSERT_EQ(next_colour(watcher), (Colour{0x33, 0x66, 0x99}));
  const std::string first = read_file(token_file());
  EXPECT_FALSE(first.empty());
  // The token file must be readable and writable by its owner only (0600).
  EXPECT_EQ(fs::status(token_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  sampler().capture_stop();
  sampler().capture_start(0);
  EXPECT_EQ(next_colour(watcher), (Colour{0x33, 0x66, 0x99}));
  EXPECT_EQ(dialogs(), 1U);
  EXPECT_NE(read_file(token_file()), first);
}

// A revoked permission: the refused token is dropped and the user asked again.
TEST_F(PortalStack, RefusedTokenAsksAgain) {
  start_portal(monitor(source("BGRx", "336699"), 0));
  // The state directory and a token are planted before the sampler exists, so the first session
  // starts from that token.
  fs::create_directories(token_file().parent_path());
  std::ofstream(token_file()) << "revoked-token\n";
  auto watcher = sampler().get_watcher();
  sampler().capture_start(0);
  EXPECT_EQ(next_colour(watcher), (Colour{0x33, 0x66, 0x99}));
  EXPECT_EQ(dialogs(), 1U);
  const std::string token = read_file(token_file());
  EXPECT_FALSE(token.empty());
  EXPECT_NE(token, "revoked-token");
}

// Cancelling the dialog ends screen mode; a later start asks again.
TEST_F(PortalStack, CancelledDialogEndsAndALaterStartAsksAgain) {
  start_portal(monitor(source("BGRx", "336699"), 0), ", \"answer\": \"cancel\"");
  auto watcher = sampler().get_watcher();
  sampler().capture_start(0);
  EXPECT_TRUE(ends());
  // A cancelled dialog publishes no colour and leaves no token behind.
  EXPECT_FALSE(watcher.has_changed());
  EXPECT_FALSE(fs::exists(token_file()));
  // The mock shares on the next dialog, so the second start should reach the stream after a second
  // dialog.
  mock("SetAnswer", std::string("share"));
  sampler().capture_start(0);
  EXPECT_EQ(next_colour(watcher), (Colour{0x33, 0x66, 0x99}));
  EXPECT_EQ(dialogs(), 2U);
}

// Whoever starts or stops capture never waits for the user.
TEST_F(PortalStack, UnansweredDialogBlocksNobody) {
  start_portal(monitor(source("BGRx", "336699"), 0), ", \"answer\": \"wait\"");
  auto watcher = sampler().get_watcher();
  auto started = std::chrono::steady_clock::now();
  sampler().capture_start(0);
  // capture_start must return within 500 ms even though the dialog is still waiting for an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_TRUE(wait_for([&] { return dialogs() == 1; }, 5000ms));
  started = std::chrono::steady_clock::now();
  sampler().capture_stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_FALSE(watcher.has_changed());
}

// A compositor sends nothing while the screen is still: the last colour keeps coming.
TEST_F(PortalStack, NoFramesKeepsTheLastColour) {
  Child* colour_source = nullptr;
  start_portal(monitor(source("BGRx", "336699", &colour_source), 0));
  auto watcher = sampler().get_watcher();
  sampler().capture_start(0);
  ASSERT_EQ(next_colour(watcher), (Colour{0x33, 0x66, 0x99}));
  // "still" makes the source stop queueing frames, as a compositor does while nothing on screen
  // changes.
  colour_source->say("still");
  // The pause lets frames already in flight arrive. borrow_and_update then discards them, so the
  // loop counts only colours published while no frames come.
  std::this_thread::sleep_for(200ms);
  watcher.borrow_and_update();
  int published = 0;
  for (auto until = std::chrono::steady_clock::now() + 600ms;
       std::chrono::steady_clock::now() < until;) {
    if (auto colour = next_colour(watcher, 200ms)) {
      EXPECT_EQ(*colour, (Colour{0x33, 0x66, 0x99}));
      ++published;
    }
  }
  // At least five republications of the last colour within roughly 600 ms while the source sends
  // nothing.
  EXPECT_GE(published, 5);
  EXPECT_TRUE(sampler().running());
}

// The desktop ends the sharing: through the session's Closed signal, or the stream's end.
TEST_F(PortalStack, StreamEndedByTheDesktopEndsScreenMode) {
  Child* colour_source = nullptr;
  start_portal(monitor(source("BGRx", "336699", &colour_source), 0));
  auto watcher = sampler().get_watcher();
  // Both endings run in turn in one fixture. Stopping the colour source ends its stream the way a
  // compositor's screen going away would.
  for (bool closed_signal : {true, false}) {
    SCOPED_TRACE(closed_signal ? "session Closed" : "stream ended");
    sampler().capture_start(0);
    ASSERT_EQ(next_colour(watcher), (Colour{0x33, 0x66, 0x99}));
    if (closed_signal) {
      mock("CloseSessions");
    } else {
      colour_source->stop();
    }
    EXPECT_TRUE(ends());
  }
}

// What a user without a usable desktop portal or PipeWire meets: screen mode ends.
TEST_F(PortalStack, MissingPiecesEndScreenMode) {
  {
    // No portal has been started yet, so nothing owns the portal's bus name.
    SCOPED_TRACE("no portal on the bus");
    sampler().capture_start(0);
    EXPECT_TRUE(ends());
  }
  {
    SCOPED_TRACE("a screen in a format we cannot read");
    // The YUY2 source offers only a format the backend does not read, so no colour may be
    // published.
    start_portal(monitor(source("YUY2", "336699"), 0));
    auto watcher = sampler().get_watcher();
    sampler().capture_start(0);
    EXPECT_TRUE(ends());
    EXPECT_FALSE(watcher.has_changed());
  }
  {
    SCOPED_TRACE("PipeWire not running");
    // The socket is moved rather than the daemon stopped, so connecting to pipewire-0 fails while
    // PipeWire itself keeps running.
    fs::rename(dir_ / "run/pipewire-0", dir_ / "run/pipewire-gone");
    sampler().capture_start(0);
    EXPECT_TRUE(ends());
  }
}

}  // namespace
}  // namespace qd
