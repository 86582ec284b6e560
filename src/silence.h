// Time kept without sound, for the silent back end and for back ends that cannot sound a tone.
#pragma once

#include <cstdint>

// Returns once `duration_ms` has passed on the monotonic clock. A silence asked for right after
// the previous one ended (within a few milliseconds) is timed from that end rather than from now,
// so that the time taken between notes does not add up over a tune.
void KeepSilence(std::uint32_t duration_ms);
