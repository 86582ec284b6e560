// The ALSA back end: tones through ALSA's default device, and so through PulseAudio or PipeWire
// where one runs. A player owns the device on a thread of its own and keeps it fed half a second
// ahead; the dialogue's side of it (sound/player_client.h) times each line by what is heard, and
// keeps the tune's time in silence where there is no device.
#include <stdlib.h>  // on_exit

#include "sound/player_client.h"
#include "tone.h"

namespace {

// Never destroyed: its player's thread may outlive the program's static objects.
PlayerClient& client = *new PlayerClient;

// At exit the device is closed once the tune has been played out, so that the end is heard whole
// and a file it writes is whole.
void AtExit(int status, void* /*unused*/) { client.AtExit(status); }

const bool at_exit_registered = on_exit(AtExit, nullptr) == 0;

}  // namespace

void BeginTune() { client.BeginTune(); }

bool AwaitToneStart(const ToneSource& tones) { return client.AwaitToneStart(tones); }

void AwaitTonesHeard() { client.AwaitTonesHeard(); }

void StopTones() { client.Stop(); }
