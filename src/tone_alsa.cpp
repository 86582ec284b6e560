// The ALSA back end: tones through ALSA's default device, and so through PulseAudio or PipeWire
// where one runs. A player owns the device on a thread of its own and keeps it fed half a second
// ahead; where there is no device, or it fails for good, the tune keeps its time in silence.
#include "sound/alsa_device.h"
#include "sound/player_tones.h"

std::shared_ptr<PlayerLink> StartTonePlayer(std::string& why_not, const MonotonicClock& /*clock*/,
                                            const Player::DialogueWake& wake) {
  return Player::Start(why_not, std::make_unique<AlsaDevice>(), wake);
}
