// Plays a WAV file on ALSA's default device as a plain client does, and says when the device's own
// delay (snd_pcm_delay) promises each tone's first sound will be heard: "line NS Note:K" for the
// K-th tone, in the stamps' format of bench/timed_session.cpp. Set against when the capture heard
// the tones (bench/heard_timing.cpp), it tells how far the capture's clock and the device's delay
// agree.
//
//   delay_probe SAMPLES.wav
#include <alsa/asoundlib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "sound_analysis.h"

namespace {

constexpr unsigned kRate = 48000;
constexpr snd_pcm_uframes_t kChunk = 240;  // 5 ms: a stamp is taken just before its chunk goes

long long NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

snd_pcm_t* OpenDefault() {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) return nullptr;
  // 200 ms of buffer in 20 ms periods, as a media player might ask.
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 1,
                         200000) < 0) {
    snd_pcm_close(pcm);
    return nullptr;
  }
  return pcm;
}

// Where tones begin: a sound after two zeros or more (tones fade in from zero).
std::vector<std::size_t> Onsets(const std::vector<std::int16_t>& samples) {
  std::vector<std::size_t> onsets;
  std::size_t zeros = 2;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] != 0 && zeros >= 2) onsets.push_back(i);
    zeros = samples[i] == 0 ? zeros + 1 : 0;
  }
  return onsets;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: delay_probe SAMPLES.wav\n");
    return 2;
  }
  // Silence first, so that the device runs, and its delay means something, before the first tone.
  std::vector<std::int16_t> samples(kRate / 2);
  const std::vector<std::int16_t> tune = ReadWav(argv[1]).samples;
  samples.insert(samples.end(), tune.begin(), tune.end());
  const std::vector<std::size_t> onsets = Onsets(samples);
  snd_pcm_t* pcm = OpenDefault();
  if (pcm == nullptr) return 1;
  std::printf("start %lld\n", NowNs());
  std::size_t next_onset = 0;
  for (std::size_t at = 0; at < samples.size();) {
    const snd_pcm_uframes_t count = std::min<std::size_t>(kChunk, samples.size() - at);
    // Waits for room first, so that the delay is read just before the chunk goes.
    const bool running = snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING;
    if (running && snd_pcm_avail_update(pcm) < static_cast<snd_pcm_sframes_t>(count)) {
      snd_pcm_wait(pcm, 1000);
    }
    snd_pcm_sframes_t delay = 0;
    const bool known =
        snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING && snd_pcm_delay(pcm, &delay) == 0;
    const long long now = NowNs();
    while (next_onset < onsets.size() && onsets[next_onset] < at + count) {
      if (known) {
        const long long heard = now + (static_cast<long long>(delay) +
                                       static_cast<long long>(onsets[next_onset] - at)) *
                                          1000000000 / kRate;
        std::printf("line %lld Note:%zu\n", heard, next_onset);
      }
      ++next_onset;
    }
    const snd_pcm_sframes_t wrote = snd_pcm_writei(pcm, samples.data() + at, count);
    if (wrote < 0) {
      snd_pcm_recover(pcm, static_cast<int>(wrote), 1);
      continue;
    }
    at += static_cast<std::size_t>(wrote);
  }
  snd_pcm_drain(pcm);
  snd_pcm_close(pcm);
  std::printf("exit %lld 0\n", NowNs());
  return 0;
}
