// The tone service (tone.h) through a player: playback gives the player the tune's tones ahead of
// their lines, and each line is written as the player says its tone is about to be heard
// (player_client.h). Each back end that plays so says how its player is started, in a file of its
// own: tone_alsa.cpp (through ALSA's default device), tone_silent.cpp (in silence).
#pragma once

#include <memory>
#include <string>

#include "monotonic_clock.h"
#include "player.h"

// A player for the next tune; none, with the reason in `why_not`, if it cannot be started.
std::shared_ptr<PlayerLink> StartTonePlayer(std::string& why_not, const MonotonicClock& clock,
                                            const Player::DialogueWake& wake);
