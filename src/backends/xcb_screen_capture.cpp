/*
 * Captures X11 displays into a frame buffer. XcbScreenCapture::displays lists the active RandR
 * monitors, or the whole screen. open gives each capturer its own connection, builds an
 * XcbCapturer and attaches a shared memory segment to the server. Each frame asks the server to
 * write the wanted rectangles into that segment at consecutive offsets, then copies them row by
 * row into place in the frame. In sampled mode with DAMAGE available, frame first drains damage
 * events and skips the fetch when none touched the rectangles.
 */
#include "backends/xcb_screen_capture.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qd {

namespace {

struct Connection {
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  // xcb_connect returns a connection object even when it fails, so it is disconnected in either
  // case.
  ~Connection() {
    if (conn) xcb_disconnect(conn);
  }
};

Result<std::unique_ptr<Connection>> connect_x() {
  auto c = std::make_unique<Connection>();
  int screen_number = 0;
  c->conn = xcb_connect(nullptr, &screen_number);
  if (int error = xcb_connection_has_error(c->conn)) {
    return Error{"cannot connect to the X display (xcb error " + std::to_string(error) + ")"};
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c->conn));
  // Walks to the screen number that the display name chose. A number past the last screen leaves
  // data null.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  c->screen = it.data;
  if (c->screen == nullptr) return Error{"the X display has no screen"};
  return c;
}

// The most pixels one fetch request asks for: small squares follow the diagonal closely, and
// their number (one request each) stays in the tens on common displays.
constexpr std::size_t kMaxRectPixels = 1024;

class XcbCapturer : public ScreenCapturer {
 public:
  XcbCapturer(std::unique_ptr<Connection> connection, DisplayInfo display, bool whole_frame)
      : x_(std::move(connection)),
        display_(std::move(display)),
        frame_(static_cast<std::size_t>(display_.width) * display_.height * 4, 0),
        whole_frame_(whole_frame) {
    if (!whole_frame_) rects_ = sampled_rects(display_.width, display_.height, kMaxRectPixels);
  }

  // The body runs before the members are destroyed, so the connection is still open for these
  // requests.
  ~XcbCapturer() override {
    if (damage_ != 0) xcb_damage_destroy(x_->conn, damage_);
    if (attached_) xcb_shm_detach(x_->conn, segment_);
    if (shm_ != nullptr) shmdt(shm_);
  }

  Status attach() {
    std::size_t pixels = 0;
    for (const auto& r : rects_) pixels += static_cast<std::size_t>(r.width) * r.height;
    // At least 4 bytes, so a display with no rectangles still gets a valid segment.
    shm_size_ = std::max<std::size_t>(whole_frame_ ? frame_.size() : pixels * 4, 4);
    int id = shmget(IPC_PRIVATE, shm_size_, IPC_CREAT | 0600);
    if (id < 0) return Error{std::string("shmget: ") + std::strerror(errno)};
    shm_ = static_cast<std::uint8_t*>(shmat(id, nullptr, 0));
    // If shmat fails below, this has still removed the new id.
    shmctl(id, IPC_RMID, nullptr);  // freed once both sides detach
    if (shm_ == reinterpret_cast<std::uint8_t*>(-1)) {
      shm_ = nullptr;
      return Error{std::string("shmat: ") + std::strerror(errno)};
    }
    segment_ = xcb_generate_id(x_->conn);
    xcb_generic_error_t* error =
        xcb_request_check(x_->conn, xcb_shm_attach_checked(x_->conn, segment_, id, 0));
    if (error) {
      std::string text =
          "MIT-SHM attach failed (X error " + std::to_string(error->error_code) + ")";
      std::free(error);
      return Error{std::move(text)};
    }
    attached_ = true;
    // Damage is watched only in sampled mode, because whole-frame capture fetches every time
    // anyway.
    if (!whole_frame_) watch_damage();
    return Status{};
  }

  unsigned width() const override { return display_.width; }
  unsigned height() const override { return display_.height; }

  FrameResult frame() override {
    const FrameView view{frame_.data(), frame_.size()};
    if (whole_frame_) {
      if (Status fetched = fetch({PixelRect{0, 0, display_.width, display_.height}}); !fetched)
        return fetched.error();
      return FrameResult(view);
    }
    if (rects_.empty()) return FrameResult(view);  // nothing is sampled on a display this small
    // The fetch is skipped only after a first fetch has filled the buffer. The view returned then
    // carries true as its third field, with the pixels of that last fetch.
    if (fetched_ && damage_ != 0 && !sampled_pixels_damaged()) {
      return FrameResult(FrameView{view.data, view.len, true});
    }
    // Cleared before fetching: whatever is drawn after this is reported again.
    if (damage_ != 0) xcb_damage_subtract(x_->conn, damage_, XCB_NONE, XCB_NONE);
    if (Status fetched = fetch(rects_); !fetched) return fetched.error();
    fetched_ = true;
    return FrameResult(view);
  }

 private:
  // Without DAMAGE every frame is fetched. The damage object reports the bounding box of what
  // was drawn since it was last cleared, each time that box grows, which the sampler can test
  // against its rectangles: drawing elsewhere on the screen costs no fetch.
  void watch_damage() {
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x_->conn, &xcb_damage_id);
    // On any failure below, damage_ stays 0 and every frame is fetched.
    if (extension == nullptr || !extension->present) return;
    // The server takes no other DAMAGE request before the version is agreed.
    auto* version = xcb_damage_query_version_reply(
        x_->conn,
        xcb_damage_query_version(x_->conn, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
        nullptr);
    if (version == nullptr) return;
    std::free(version);
    xcb_damage_damage_t damage = xcb_generate_id(x_->conn);
    if (auto* error = xcb_request_check(
            x_->conn, xcb_damage_create_checked(x_->conn, damage, x_->screen->root,
                                                XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX))) {
      std::free(error);
      return;
    }
    damage_ = damage;
    // The extension's events are numbered from its first event code.
    damage_notify_ = static_cast<std::uint8_t>(extension->first_event + XCB_DAMAGE_NOTIFY);
  }

  // Drains the damage reports that arrived since the last frame.
  bool sampled_pixels_damaged() {
    bool damaged = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(x_->conn)) {
      // The mask drops the bit X sets on events sent by another client. Every event is read and
      // freed, even after a hit, so none piles up for the next frame.
      if ((event->response_type & 0x7F) == damage_notify_) {
        const auto& area = reinterpret_cast<xcb_damage_notify_event_t*>(event)->area;
        damaged = damaged || std::any_of(rects_.begin(), rects_.end(),
                                         [&](const PixelRect& r) { return overlaps(area, r); });
      }
      std::free(event);
    }
    // A broken connection fails the fetch, which reports it.
    return damaged || xcb_connection_has_error(x_->conn) != 0;
  }

  // `area` is in root window coordinates, `r` in the display's.
  bool overlaps(const xcb_rectangle_t& area, const PixelRect& r) const {
    // Intervals are half-open. With the display at x 1920 and damage at x 2000 of width 10, ax is
    // 80, so the damage spans 80 to 90. That overlaps a rectangle at x 64 of width 32, but not one
    // at x 96. Edges that only touch do not count.
    const long ax = area.x - static_cast<long>(display_.x);
    const long ay = area.y - static_cast<long>(display_.y);
    return ax < static_cast<long>(r.x + r.width) && ax + area.width > static_cast<long>(r.x) &&
           ay < static_cast<long>(r.y + r.height) && ay + area.height > static_cast<long>(r.y);
  }

  // Asks for all rectangles at once, each into its own part of the shared segment, so the
  // round trips overlap; then copies them into the frame buffer.
  Status fetch(const std::vector<PixelRect>& rects) {
    std::vector<xcb_shm_get_image_cookie_t> cookies;
    cookies.reserve(rects.size());
    // Each rectangle's pixels land right after the previous one's: two 32 by 32 rectangles sit at
    // offsets 0 and 4096.
    std::size_t offset = 0;
    for (const auto& r : rects) {
      cookies.push_back(xcb_shm_get_image(
          x_->conn, x_->screen->root, static_cast<std::int16_t>(display_.x + static_cast<int>(r.x)),
          static_cast<std::int16_t>(display_.y + static_cast<int>(r.y)),
          static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height), ~0U,
          XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, static_cast<std::uint32_t>(offset)));
      offset += static_cast<std::size_t>(r.width) * r.height * 4;
    }
    std::string failure;
    for (auto cookie : cookies) {  // every reply is read, so none is left queued
      xcb_generic_error_t* error = nullptr;
      auto* reply = xcb_shm_get_image_reply(x_->conn, cookie, &error);
      // Only the first failure is described; the rest are still read and freed.
      if (reply == nullptr && failure.empty()) {
        failure = "xcb shm get image failed";
        if (error) failure += " (X error " + std::to_string(error->error_code) + ")";
        if (int e = xcb_connection_has_error(x_->conn))
          failure += " (connection error " + std::to_string(e) + ")";
      }
      std::free(reply);
      std::free(error);
    }
    if (!failure.empty()) return Error{std::move(failure)};
    offset = 0;
    for (const auto& r : rects) {
      for (unsigned row = 0; row < r.height; ++row) {
        // Rows are packed in the segment but strided by the display width in the frame. At width
        // 1920, row 0 of a rectangle at (64, 10) lands at byte (10 × 1920 + 64) × 4 = 77,056.
        std::memcpy(
            frame_.data() + ((static_cast<std::size_t>(r.y) + row) * display_.width + r.x) * 4,
            shm_ + offset, static_cast<std::size_t>(r.width) * 4);
        offset += static_cast<std::size_t>(r.width) * 4;
      }
    }
    return Status{};
  }

  std::unique_ptr<Connection> x_;
  DisplayInfo display_;
  std::vector<std::uint8_t> frame_;
  std::vector<PixelRect> rects_;
  bool whole_frame_;
  std::uint8_t* shm_ = nullptr;
  std::size_t shm_size_ = 0;
  xcb_shm_seg_t segment_ = 0;
  bool attached_ = false;
  xcb_damage_damage_t damage_ = 0;
  std::uint8_t damage_notify_ = 0;
  bool fetched_ = false;
};

}  // namespace

// Recognizes only errors whose text carries the "(X error N)" form that attach and fetch write,
// with N the BadMatch code.
bool is_bad_match(const Error& error) {
  return error.message.find("(X error " + std::to_string(XCB_MATCH) + ")") != std::string::npos;
}

Result<std::vector<DisplayInfo>> XcbScreenCapture::displays() {
  auto connected = connect_x();
  if (!connected) return connected.error();
  auto& x = *connected.value();
  std::vector<DisplayInfo> displays;
  // The final argument asks for active monitors only.
  auto cookie = xcb_randr_get_monitors(x.conn, x.screen->root, 1);
  if (auto* reply = xcb_randr_get_monitors_reply(x.conn, cookie, nullptr)) {
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem;
         xcb_randr_monitor_info_next(&it)) {
      displays.push_back(
          DisplayInfo{"monitor", it.data->x, it.data->y, it.data->width, it.data->height});
    }
    std::free(reply);
  }
  // Without RandR, or when no monitor is reported, the root screen is the one display.
  if (displays.empty()) {
    displays.push_back(
        DisplayInfo{"screen", 0, 0, x.screen->width_in_pixels, x.screen->height_in_pixels});
  }
  // Sorts left to right, then top to bottom: monitors at (1920, 0) and (0, 0) come out with (0, 0)
  // first. The stable sort keeps equal positions in the server's order.
  std::stable_sort(displays.begin(), displays.end(),
                   [](const auto& a, const auto& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
  return displays;
}

// Each capturer owns a fresh connection. When attach fails, the capturer is destroyed here and
// releases what attach had made.
Result<std::unique_ptr<ScreenCapturer>> XcbScreenCapture::open(const DisplayInfo& display) {
  auto connected = connect_x();
  if (!connected) return connected.error();
  auto capturer =
      std::make_unique<XcbCapturer>(std::move(connected.value()), display, whole_frame_);
  if (Status attached = capturer->attach(); !attached) return attached.error();
  return std::unique_ptr<ScreenCapturer>(std::move(capturer));
}

}  // namespace qd
