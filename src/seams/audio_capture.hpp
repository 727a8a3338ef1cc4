#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace qd {

// One supported input configuration range of a capture device.
struct AudioConfigRange {
  unsigned channels = 0;
  unsigned min_rate = 0;
  unsigned max_rate = 0;
};

// An open input stream; dropping it closes it.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
};

// Interleaved float samples of one block, on the platform's audio thread.
using AudioDataHandler = std::function<void(const float* samples, std::size_t count)>;
// A stream failure, on a thread where the handler may close and reopen streams.
using AudioErrorHandler = std::function<void(const std::string& error)>;

// The default input device of the audio capture facility.
class AudioInput {
 public:
  virtual ~AudioInput() = default;
  virtual Result<std::vector<AudioConfigRange>> configs() = 0;
  virtual Result<std::unique_ptr<AudioStream>> open(unsigned channels, unsigned rate,
                                                    AudioDataHandler on_data,
                                                    AudioErrorHandler on_error) = 0;
};

// The audio capture seam: libpulse in the service, a synthetic signal in tests.
class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The default input device, or nullptr when there is none.
  virtual std::unique_ptr<AudioInput> default_input() = 0;
};

}  // namespace qd
