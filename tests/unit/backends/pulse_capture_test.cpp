// The PulseAudio backend against a real server with a mono float32 null sink whose monitor is the
// default source, fed a constant signal with pacat.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "qd_sound/input_sound.hpp"
#include "backends/pulse_audio_capture.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using Levels = std::vector<std::uint8_t>;

pid_t spawn(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

class PulseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v pulseaudio pacat pactl > /dev/null") != 0) {
      GTEST_SKIP() << "pulseaudio, pacat or pactl is not installed";
    }
    dir_ = fs::temp_directory_path() / ("qd-pulse-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    unsetenv("PULSE_SERVER");
    server_ = spawn({"pulseaudio", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "-n",
                     "--log-target=stderr", "--log-level=error",
                     "--load=module-null-sink sink_name=f format=float32le rate=48000 channels=1",
                     "--load=module-native-protocol-unix"});
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      up = std::system("pactl info > /dev/null 2>&1") == 0;
    }
    ASSERT_TRUE(up) << "pulseaudio did not come up";
    ASSERT_EQ(std::system("pactl set-default-source f.monitor"), 0);
  }

  void TearDown() override {
    stop(player_);
    stop(server_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Plays a constant mono float32 signal into the sink for 20 s.
  void play(float value) {
    stop(player_);
    fs::path file = dir_ / "signal.raw";
    std::vector<float> samples(48000 * 20, value);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
    player_ = spawn({"pacat", "--playback", "--device=f", "--format=float32le", "--channels=1",
                     "--rate=48000", file.string()});
  }

  // Waits (up to 10 s: data arrives up to a second after the stream starts) for levels that
  // satisfy `done`; returns the last levels seen.
  template <class Done>
  static Levels wait_for(WatchReceiver<Levels>& watcher, Done done) {
    Levels last;
    for (int i = 0; i < 1000; ++i) {
      if (watcher.has_changed()) {
        last = watcher.borrow_and_update();
        if (done(last)) return last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return last;
  }

  // The record streams open on the server, one line each with its sample format, as pactl lists
  // them ("... float32le 1ch 48000Hz").
  static std::string record_streams() {
    std::string listed;
    if (FILE* pactl = popen("pactl list short source-outputs", "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, pactl) != nullptr) listed += line;
      pclose(pactl);
    }
    return listed;
  }

  fs::path dir_;
  pid_t server_ = -1;
  pid_t player_ = -1;
};

TEST_F(PulseFixture, ConstantSignalGivesItsLevelsAndNegativeInputGivesZero) {
  InputSound sound(std::make_unique<PulseAudioHost>());
  auto watcher = sound.get_watcher();
  sound.get_shared_input_sound();
  ASSERT_TRUE(sound.running());
  // The stream records at the source's rate.
  const std::string streams = record_streams();
  EXPECT_NE(streams.find(" 1ch 48000Hz"), std::string::npos) << streams;

  play(0.05F);
  auto nonzero = [](const Levels& l) { return l.size() == 32 && l[0] != 0 && l[31] != 0; };
  Levels levels =
      wait_for(watcher, [&](const Levels& l) { return nonzero(l) && l == Levels(32, l[0]); });
  EXPECT_EQ(levels, Levels(32, 2));

  play(-0.5F);
  levels = wait_for(watcher, [](const Levels& l) { return l == Levels(32, 0); });
  EXPECT_EQ(levels, Levels(32, 0));
  sound.stop();
}

}  // namespace
}  // namespace qd
