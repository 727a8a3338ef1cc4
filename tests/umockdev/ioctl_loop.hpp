#pragma once

#include <umockdev.h>

#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qd::test {

// Runs umockdev ioctl handlers on a GLib main loop of their own thread: handlers run where their
// main context is iterated, and the code under test blocks in its ioctls meanwhile.
class IoctlLoop {
 public:
  struct Node {
    std::string devnode;
    std::vector<std::pair<const char*, GCallback>> signals;  // e.g. "handle-ioctl"
  };

  IoctlLoop(UMockdevTestbed* testbed, std::vector<Node> nodes, gpointer data) {
    std::promise<void> attached;
    auto ready = attached.get_future();
    thread_ = std::thread([this, testbed, nodes = std::move(nodes), data, &attached] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      for (const auto& node : nodes) {
        auto* handler = UMOCKDEV_IOCTL_BASE(g_object_new(UMOCKDEV_TYPE_IOCTL_BASE, nullptr));
        for (const auto& [signal, callback] : node.signals) {
          g_signal_connect(handler, signal, callback, data);
        }
        umockdev_testbed_attach_ioctl(testbed, node.devnode.c_str(), handler, nullptr);
        handlers_.push_back(handler);
      }
      loop_ = g_main_loop_new(context_, FALSE);
      attached.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    ready.wait();
  }

  ~IoctlLoop() {
    // Quit from inside the loop: a quit that comes before the loop runs would be lost.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    for (auto* handler : handlers_) g_object_unref(handler);
    g_main_context_unref(context_);
  }

  IoctlLoop(const IoctlLoop&) = delete;
  IoctlLoop& operator=(const IoctlLoop&) = delete;

 private:
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::vector<UMockdevIoctlBase*> handlers_;
};

}  // namespace qd::test
