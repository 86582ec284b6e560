// The silent back end: every tone is a rest that keeps its time exactly, on the monotonic clock, so
// that errors do not add up: the player's loop on the silent device, on the dialogue's thread.
#include "sound/player_tones.h"
#include "sound/silent_player.h"

std::shared_ptr<PlayerLink> StartTonePlayer(std::string& /*why_not*/, const MonotonicClock& clock,
                                            const Player::DialogueWake& /*wake*/) {
  return std::make_shared<SilentPlayer>(clock);
}
