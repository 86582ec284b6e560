// Preloaded into the tests' private PulseAudio only (LD_PRELOAD, tests/sound_servers.sh), so that
// it drives the test sound card (tests/card_alsa_device.cpp, the PCM "tune_card") as a desktop's
// PulseAudio drives a real card: with timer-based scheduling and rewinds. Without it, PulseAudio
// 16.1 turns both off, for two reasons that have nothing to do with how the card plays:
//
// - The card is an ALSA plugin, and alsa-lib gives every plugin the card number -1. alsa-util.c:
//       bool pa_alsa_pcm_is_hw(snd_pcm_t *pcm) { ... return snd_pcm_info_get_card(info) >= 0; }
//   and in pa_alsa_set_hw_params:
//       if (!pa_alsa_pcm_is_hw(pcm_handle))
//           _use_tsched = false;
//   and alsa-sink.c, when it sets the sink up:
//       if (pa_alsa_pcm_is_hw(u->pcm_handle))
//           pa_sink_set_max_rewind(u->sink, u->hwbuf_size);
//       else {
//           pa_log_info("Disabling rewind for device %s", u->device_name);
//           pa_sink_set_max_rewind(u->sink, 0);
//       }
//   So snd_pcm_info_get_card says 31 for "tune_card", and what alsa-lib says for any other PCM.
//
// - The machine may be virtual (CI's is). alsa-util.c, pa_alsa_may_tsched:
//       if (pa_running_in_vm()) {
//           pa_log_notice("Disabling timer-based scheduling because running inside a VM.");
//           return false;
//       }
//   So pa_running_in_vm says no.
//
// With TUNE_CARD_REWINDS=refused in its environment, the server's rewinds of the card do nothing
// (snd_pcm_rewind rewinds no frame), as if the card refused them: alsa-lib's ioplug moves the
// client's pointer back by itself, so the card cannot. PulseAudio then says "Tried rewind, but was
// apparently not possible." and plays a new stream only after what it had mixed ahead. The tests
// show with it that they need the rewinds.
#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr char kCardPcm[] = "tune_card";
constexpr int kCardNumber = 31;  // alsa-lib's last; no card of this machine's

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool IsTheCard(snd_pcm_t* pcm) { return std::strcmp(snd_pcm_name(pcm), kCardPcm) == 0; }

bool RewindsRefused() {
  const char* setting = std::getenv("TUNE_CARD_REWINDS");
  return setting != nullptr && std::strcmp(setting, "refused") == 0;
}

}  // namespace

extern "C" {

int snd_pcm_info_get_card(const snd_pcm_info_t* info) {
  static const auto next = Next<int (*)(const snd_pcm_info_t*)>("snd_pcm_info_get_card");
  const int card = next(info);
  if (card < 0 && std::strcmp(snd_pcm_info_get_id(info), kCardPcm) == 0) return kCardNumber;
  return card;
}

bool pa_running_in_vm() { return false; }

snd_pcm_sframes_t snd_pcm_rewind(snd_pcm_t* pcm, snd_pcm_uframes_t frames) {
  static const auto next =
      Next<snd_pcm_sframes_t (*)(snd_pcm_t*, snd_pcm_uframes_t)>("snd_pcm_rewind");
  if (RewindsRefused() && IsTheCard(pcm)) return 0;
  return next(pcm, frames);
}

}  // extern "C"
