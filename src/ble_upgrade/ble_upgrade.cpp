/*
 * Upgrades the keyboard's firmware over Bluetooth LE. upgrade takes the single upgrade slot, so
 * only one upgrade runs at a time. _upgrade then checks the file, creates a central from the
 * factory, scans on the first adapter and waits in find_keyboard for a peripheral with the
 * expected name, service and characteristics. try_peripheral connects and subscribes, pushing each
 * notification into an AnswerQueue that await_rec reads. transfer writes each request and waits
 * for its answer in turn, sends the image in blocks of chunks, and ends with a checksum that the
 * keyboard echoes.
 */
#include "ble_upgrade/ble_upgrade.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <span>

#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/sleep.hpp"

namespace qd::ble_upgrade {

namespace {

std::mutex is_start_mutex;
// Whether an upgrade holds the slot. It is only read or written under is_start_mutex.
bool IS_START = false;
std::mutex test_mutex;
// Counts upgrades whose verify answer matched; it is read through test_count.
std::uint64_t TEST = 0;

std::string duration_text(std::uint64_t ms) {
  // Whole seconds print as seconds: 5000 gives "5 s", and 1500 gives "1500 ms".
  return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

std::string byte_list(const Bytes& bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

// Little-endian: 0x1234 appends 0x34, then 0x12.
void put_u16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Little-endian, lowest byte first, four bytes in all.
void put_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A data chunk (0x16) or a block end (0x17): sequence number, length byte, data.
Bytes data_packet(std::uint8_t kind, std::uint16_t sequence, std::span<const std::uint8_t> image,
                  std::size_t offset, std::size_t count) {
  // The two header bytes come first, then a two-byte little-endian sequence number and one count
  // byte. The caller keeps offset + count within the image.
  Bytes packet{0xBA, kind};
  put_u16(packet, sequence);
  packet.push_back(static_cast<std::uint8_t>(count));
  packet.insert(packet.end(), image.begin() + static_cast<std::ptrdiff_t>(offset),
                image.begin() + static_cast<std::ptrdiff_t>(offset + count));
  return packet;
}

// Builds the text of the debug line below, with "None" when the service was not found.
std::string service_text(const GattService* service) {
  if (service == nullptr) return "None";
  return fmt::format("Some(Service {{ uuid: {}, characteristics: [{}] }})", service->uuid,
                     fmt::join(service->characteristics, ", "));
}

// The keyboard, connected, with its answers flowing into the queue.
struct Connected {
  std::shared_ptr<BlePeripheral> peripheral;
  std::shared_ptr<AnswerQueue> queue;
};

asio::awaitable<Status> stop_scan(std::shared_ptr<BleAdapter> adapter) {
  co_return co_await run_blocking([adapter] { return adapter->stop_scan(); });
}

// Connects to the peripheral if it is the keyboard in update mode with the update service;
// nothing (and no error) when it is another one.
asio::awaitable<Result<std::optional<Connected>>> try_peripheral(
    std::shared_ptr<BlePeripheral> peripheral) {
  using Found = std::optional<Connected>;
  // The name is read before connecting, so peripherals with another name are never connected.
  auto name = co_await run_blocking([peripheral] { return peripheral->local_name(); });
  if (!name) co_return name.error();
  std::string shown = name.value().value_or("(peripheral name unknown)");
  // A peripheral with no name is skipped like one with another name. An error while reading the
  // name, connecting or discovering ends the whole search.
  if (!name.value() || shown != kPeripheralName) co_return Found{};

  log_line("Connecting to peripheral " + debug_quoted(shown) + "...");
  Status connected = co_await run_blocking([peripheral] { return peripheral->connect(); });
  if (!connected) co_return connected.error();
  Status discovered =
      co_await run_blocking([peripheral] { return peripheral->discover_services(); });
  if (!discovered) co_return discovered.error();
  log_line("Discover peripheral " + debug_quoted(shown) + " services...");
  auto services = co_await run_blocking([peripheral] { return peripheral->services(); });
  if (!services) co_return services.error();
  const auto& list = services.value();
  auto service = std::find_if(list.begin(), list.end(),
                              [](const GattService& s) { return s.uuid == kServiceUuid; });
  log_line(LogLevel::kDebug,
           "SSS res ==> " + service_text(service == list.end() ? nullptr : &*service));
  if (service == list.end()) co_return Found{};
  auto has = [&](std::string_view uuid) {
    return std::find(service->characteristics.begin(), service->characteristics.end(), uuid) !=
           service->characteristics.end();
  };
  // The service must carry both the write and the notify characteristic, or this peripheral is
  // passed over.
  if (!has(kWriteUuid) || !has(kNotifyUuid)) co_return Found{};

  // Subscribes before installing the handler. The queue is created here and shared between the
  // handler and the caller.
  Status subscribed = co_await run_blocking(
      [peripheral] { return peripheral->subscribe(std::string(kNotifyUuid)); });
  if (!subscribed) co_return subscribed.error();
  auto queue = std::make_shared<AnswerQueue>();
  Status listening = co_await run_blocking([peripheral, queue, shown] {
    return peripheral->on_notification([queue, shown](const std::string& uuid, const Bytes& value) {
      log_line(LogLevel::kDebug, "Received data from " + debug_quoted(shown) + " [" + uuid +
                                     "]: " + byte_list(value));
      queue->push(value);
    });
  });
  if (!listening) co_return listening.error();
  co_return Found{Connected{peripheral, queue}};
}

asio::awaitable<Result<Connected>> find_keyboard(std::shared_ptr<BleAdapter> adapter,
                                                 const ProgressSender& progress,
                                                 UpgradeLimits limits) {
  // Time is measured from the start of the search and checked only after a full round, so every
  // listed peripheral is tried at least once.
  const auto started = Clock::now();
  for (;;) {
    co_await sleep(kScanPeriodMs);
    // Checked after each sleep, so a client that has left stops the scan within one scan period.
    if (progress.is_closed()) {
      // The reason to give is the closed stream, not a failed stop.
      static_cast<void>(co_await stop_scan(adapter));
      co_return Error{"the progress stream was closed: upgrade abandoned"};
    }
    auto peripherals = co_await run_blocking([adapter] { return adapter->peripherals(); });
    if (!peripherals) co_return peripherals.error();
    for (const auto& peripheral : peripherals.value()) {
      auto found = co_await try_peripheral(peripheral);
      if (!found) co_return found.error();
      // The first peripheral that qualifies wins; the rest of the list is not tried.
      if (found.value()) co_return std::move(*found.value());
    }
    auto waited = Clock::now() - started;
    if (waited >= std::chrono::milliseconds(limits.scan_ms)) {
      static_cast<void>(co_await stop_scan(adapter));
      co_return Error{fmt::format("no keyboard named {} found within {}",
                                  debug_quoted(kPeripheralName), duration_text(limits.scan_ms))};
    }
  }
}

asio::awaitable<Status> report(ProgressSender& progress, Progress item) {
  // send gives false once the receiving side has closed.
  if (!co_await progress.send(std::move(item))) {
    co_return Error{"the progress stream was closed: upgrade abandoned"};
  }
  co_return Status{};
}

// Hello to verify, over a connected keyboard. The log lines are byte for byte the ones users'
// logs of the app have always shown (support matches them), odd as they read.
asio::awaitable<Status> transfer(const Bytes& file_buf, ProgressSender& progress,
                                 std::shared_ptr<BleAdapter> adapter, Connected keyboard,
                                 UpgradeLimits limits) {
  auto peripheral = keyboard.peripheral;
  auto write = [peripheral](Bytes packet) {
    return send_msg(peripheral, std::string(kWriteUuid), std::move(packet));
  };
  // Each answer gets its own limits.answer_ms deadline, counted from the moment it is awaited.
  auto answer = [&keyboard, limits](std::string_view awaited) {
    return await_rec(keyboard.queue, limits.answer_ms, awaited);
  };

  // Requests and answers alternate: each write is followed by the answer awaited under that label
  // before the next request is sent.
  if (Status s = co_await write({0xBA, 0x10}); !s) co_return s;
  if (auto a = co_await answer("hello"); !a) co_return a.error();
  if (Status s = co_await write({0xBA, 0x11}); !s) co_return s;
  auto parameters = co_await answer("parameters");
  if (!parameters) co_return parameters.error();
  const Bytes& a = parameters.value();
  if (a.size() < 7) {
    co_return Error{fmt::format("parameters answer too short: {} bytes, need 7", a.size())};
  }
  // The block and chunk sizes are little-endian 16-bit values at bytes 3–4 and 5–6 of the
  // parameters answer. For example, 0x00 then 0x01 at bytes 3–4 gives a block size of 256.
  const std::size_t block_size = a[3] | (a[4] << 8);
  const std::size_t chunk_size = a[5] | (a[6] << 8);
  if (block_size == 0 || chunk_size == 0) {
    co_return Error{
        fmt::format("the keyboard announced block size {} and chunk size {}; neither may be 0",
                    block_size, chunk_size)};
  }
  if (Status s = co_await write({0xBA, 0x15}); !s) co_return s;
  if (auto b = co_await answer("begin"); !b) co_return b.error();
  log_line(LogLevel::kDebug, "+++++++++++++++++++++++!!!!!!!!!!!!!!!!!!!!!!!!!!!");

  // A view: the file is held for the whole upgrade already, a copy of its image would double it.
  const std::span<const std::uint8_t> image(file_buf.data() + kImageOffset,
                                            file_buf.size() - kImageOffset);
  log_line(LogLevel::kDebug, fmt::format("aaa ===> len ===> {}", image.size()));
  std::uint16_t sequence = 0;
  std::size_t offset = 0;
  // Counts full blocks only; what is left goes out after the loop. For example, a 350-byte image
  // with block size 100 and chunk size 30 gives 3 blocks. Each block is three 30-byte chunks and a
  // 10-byte block end, which leaves offset at 300.
  const std::size_t blocks = image.size() / block_size;
  auto send_chunks = [&](std::size_t count) -> asio::awaitable<Status> {
    for (std::size_t c = 0; c < count; ++c) {
      if (Status s = co_await write(data_packet(0x16, sequence, image, offset, chunk_size)); !s) {
        co_return s;
      }
      offset += chunk_size;
      ++sequence;
    }
    co_return Status{};
  };

  for (std::size_t i = 0; i < blocks; ++i) {
    // Each block end takes the sequence number after its block's chunks. The sequence moves past
    // it once the keyboard has answered.
    if (Status s = co_await send_chunks(block_size / chunk_size); !s) co_return s;
    // A block that chunks divide exactly ends with a block end of 0 bytes.
    const std::size_t r = block_size % chunk_size;
    if (Status s = co_await write(data_packet(0x17, sequence, image, offset, r)); !s) co_return s;
    offset += r;
    if (auto e = co_await answer("block end"); !e) co_return e.error();
    ++sequence;
    // Blocks fill the range 0 to 0.9, reported after each answer: with 3 blocks the values are 0,
    // 0.3 and 0.6. The value 1.0 comes only with a matching verify.
    float fraction = static_cast<float>(i) * 0.9F / static_cast<float>(blocks);
    if (Status s = co_await report(progress, Progress{fraction, {}}); !s) co_return s;
  }

  const std::size_t rem = image.size() % block_size;
  // "More than one chunk", not "at least one": a remainder of exactly one chunk goes out as the
  // final block end, never as a chunk followed by an empty block end.
  if (static_cast<float>(rem) / static_cast<float>(chunk_size) > 1.0F) {
    // Continuing the example: 50 bytes remain, and 50 / 30 is above 1, so one 30-byte chunk goes
    // out and the final block end carries the last 20.
    if (Status s = co_await send_chunks(rem / chunk_size); !s) co_return s;
  }
  // Covers everything not yet sent, whether or not the chunks above ran.
  const std::size_t last = image.size() - offset;
  if (Status s = co_await write(data_packet(0x17, sequence, image, offset, last)); !s) co_return s;
  if (auto e = co_await answer("final block end"); !e) co_return e.error();
  offset = image.size();
  log_line(LogLevel::kDebug, fmt::format("prt===> {} , ", offset));

  // A sum of the image's bytes that wraps modulo 2^32.
  std::uint32_t sum = 0;
  for (std::uint8_t byte : image) sum += byte;
  // Eleven bytes in all: the two header bytes, a zero byte, then the image length and the byte
  // sum, each four bytes little-endian.
  Bytes verify{0xBA, 0x18, 0x00};
  put_u32(verify, static_cast<std::uint32_t>(offset));
  put_u32(verify, sum);
  if (Status s = co_await write(verify); !s) co_return s;
  log_line(LogLevel::kDebug, "FINISH!!!!!!! " + byte_list(verify));
  auto checked = co_await answer("verify");
  if (!checked) co_return checked.error();
  const Bytes& v = checked.value();
  if (v.size() < 9)
    co_return Error{fmt::format("verify answer too short: {} bytes, need 9", v.size())};

  // Compares the answer's last nine bytes with the verify packet's last nine, which are the zero
  // byte, the length and the sum. Any leading bytes of the answer are ignored.
  if (std::equal(v.end() - 9, v.end(), verify.end() - 9)) {
    if (Status s = co_await report(progress, Progress{1.0F, {}}); !s) co_return s;
    if (Status s = co_await stop_scan(adapter); !s) co_return s;
    std::lock_guard lock(test_mutex);
    ++TEST;
    log_line(fmt::format("UPGRADE SSSSSUUUUUCCCCEEESSSS!!!!!!!!!!!!!    {} TIMES!!!!!!", TEST));
    co_return Status{};
  }
  if (Status s = co_await stop_scan(adapter); !s) co_return s;
  // A mismatch ends the upgrade with OK and the failure in the last progress item: the app reads
  // that item, not the status. A client that left misses the mismatch; the upgrade itself has
  // ended.
  static_cast<void>(
      co_await report(progress, Progress{-1.0F, "checksum err!,please upgrade again"}));
  co_return Status{};
}

}  // namespace

bool is_started() {
  std::lock_guard lock(is_start_mutex);
  return IS_START;
}

std::uint64_t test_count() {
  std::lock_guard lock(test_mutex);
  return TEST;
}

std::optional<UpgradeSlot> UpgradeSlot::take() {
  std::lock_guard lock(is_start_mutex);
  // A second caller gets nothing while the flag is set. The test and the set share one lock, so
  // two callers cannot both take the slot.
  if (IS_START) return std::nullopt;
  IS_START = true;
  return UpgradeSlot();
}

// However the upgrade ends, including a destroyed task.
UpgradeSlot::~UpgradeSlot() {
  // A slot that does not hold the flag leaves it alone.
  if (!held_) return;
  std::lock_guard lock(is_start_mutex);
  IS_START = false;
}

asio::awaitable<Status> upgrade(BleCentralFactory central, Bytes file_buf, ProgressSender progress,
                                UpgradeLimits limits) {
  auto slot = UpgradeSlot::take();
  // kAlreadyStarted is the error text when another upgrade is running.
  if (!slot) co_return Error{std::string(kAlreadyStarted)};
  co_return co_await upgrade(std::move(*slot), std::move(central), std::move(file_buf),
                             std::move(progress), limits);
}

asio::awaitable<Status> upgrade(UpgradeSlot slot, BleCentralFactory central, Bytes file_buf,
                                ProgressSender progress, UpgradeLimits limits) {
  // Moved into this coroutine's frame, so the slot is released when the coroutine finishes or is
  // destroyed.
  UpgradeSlot held = std::move(slot);
  co_return co_await _upgrade(std::move(central), std::move(file_buf), std::move(progress), limits);
}

Status check_image(const Bytes& file_buf) {
  // The file must be strictly longer than kImageOffset, so the image span in transfer is never
  // empty.
  if (file_buf.size() > kImageOffset) return {};
  return Error{fmt::format("firmware file too short: {} bytes, the image starts at byte {}",
                           file_buf.size(), kImageOffset)};
}

asio::awaitable<Status> _upgrade(BleCentralFactory create_central, Bytes file_buf,
                                 ProgressSender progress, UpgradeLimits limits) {
  // The file is checked before any Bluetooth work starts.
  if (Status image = check_image(file_buf); !image) co_return image;
  auto central = co_await run_blocking([create_central] { return create_central(); });
  if (!central) co_return central.error();
  auto adapters = co_await run_blocking([c = central.value()] { return c->adapters(); });
  if (!adapters) co_return adapters.error();
  if (adapters.value().empty()) co_return Error{"No Bluetooth adapters found"};
  // Only the first adapter is used.
  std::shared_ptr<BleAdapter> adapter = adapters.value().front();
  Status scanning = co_await run_blocking([adapter] { return adapter->start_scan(); });
  if (!scanning) co_return scanning;
  auto keyboard = co_await find_keyboard(adapter, progress, limits);
  if (!keyboard) co_return keyboard.error();
  co_return co_await transfer(file_buf, progress, adapter, std::move(keyboard.value()), limits);
}

asio::awaitable<Status> send_msg(std::shared_ptr<BlePeripheral> peripheral,
                                 std::string characteristic, Bytes data) {
  log_line(LogLevel::kDebug, "data ===>" + byte_list(data));
  // characteristic and data are copied into the task, so they live until the write returns.
  co_return co_await run_blocking([peripheral, characteristic, data] {
    return peripheral->write_without_response(characteristic, data);
  });
}

asio::awaitable<Result<Bytes>> await_rec(std::shared_ptr<AnswerQueue> queue, std::uint64_t limit_ms,
                                         std::string_view awaited) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    // The queue is checked before the deadline, so an answer already waiting is taken even when
    // the limit is 0.
    if (auto value = queue->pop()) co_return std::move(*value);
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      co_return Error{fmt::format("the keyboard did not answer the {} packet within {}", awaited,
                                  duration_text(limit_ms))};
    }
    // Waits at most the time left, then checks the queue and the deadline again.
    co_await queue->wait_for(left);
  }
}

}  // namespace qd::ble_upgrade
