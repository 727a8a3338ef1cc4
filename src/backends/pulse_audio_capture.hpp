#pragma once

#include "seams/audio_capture.hpp"

namespace qd {

// Audio capture on a PulseAudio server (or PipeWire's pulse server): the default input device is
// the server's default source, and its native sample spec is its one configuration; samples are
// delivered as float32.
class PulseAudioHost : public AudioHost {
 public:
  std::unique_ptr<AudioInput> default_input() override;
};

}  // namespace qd
