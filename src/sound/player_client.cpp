#include "player_client.h"

#include <algorithm>

#include "player_core.h"
#include "silent_player.h"
#include "timing.h"

namespace {

using namespace timing;

// Notes of no length add no time; the tones taken ahead are counted too.
constexpr std::size_t kMostTonesAhead = 4096;

const char* const kDidNotAnswer = "the audio device did not answer";

}  // namespace

PlayerClient::PlayerClient(PlayerMaker make_player, Waiter& waiter, Say say)
    : make_player_(std::move(make_player)), waiter_(waiter), say_(std::move(say)) {}

void PlayerClient::BeginTune() {
  ++serial_;
  unlisted_.clear();
  listed_.clear();
  taken_end_ = {};
  all_taken_ = false;
  StartPlayer();
  Open();
  player_->BeginTune(serial_, {});
}

// A player that plays through the device, unless one given up on is still stuck in its call, or
// none can be started: the tune then plays in silence.
void PlayerClient::StartPlayer() {
  const bool one_stuck = std::any_of(given_up_.begin(), given_up_.end(),
                                     [](const auto& player) { return !player->Snapshot().ended; });
  if (!one_stuck) given_up_.clear();
  if (player_ && !stand_in_) return;
  std::shared_ptr<PlayerLink> started;
  std::string why_not;
  if (!one_stuck) started = make_player_(why_not);
  if (started) {
    if (player_) player_->Quit();
    player_ = started;
    stand_in_ = false;
  } else if (!player_) {
    if (!one_stuck) SaySilent(why_not);
    player_ = std::make_shared<SilentPlayer>(waiter_);
    stand_in_ = true;
  }
  opens_asked_ = 0;  // a new player counts its answers, its work and its notices from none
  watched_work_ = 0;
  notices_said_ = 0;
}

// Opens the device, unless it is open; each play tries again a device that was not there.
void PlayerClient::Open() {
  player_->Open();
  ++opens_asked_;
  for (;;) {
    const PlayerSnapshot snapshot = ReadSnapshot();
    if (snapshot.opens_answered >= opens_asked_) {
      if (snapshot.sound == PlayerSnapshot::Sound::kOn && said_silent_ && !stand_in_) {
        say_("tune: sound is on again");
        said_silent_ = false;
      }
      return;
    }
    if (!Wait(Clock::time_point::max(), snapshot)) return;
  }
}

bool PlayerClient::AwaitToneStart(const ToneSource& tones) {
  if (waiter_.interrupted()) return false;
  TakeTones(tones, ReadSnapshot());
  if (unlisted_.empty()) return false;
  const Clock::duration due = unlisted_.front().start - kLineLead;
  for (;;) {
    const PlayerSnapshot snapshot = ReadSnapshot();  // with the tones just taken
    const std::optional<Clock::duration> heard = snapshot.tune.Heard(serial_, waiter_.Now());
    if (AllHeard(snapshot) || (heard && *heard >= due)) break;
    // The player's notification ends the wait: the tune's first reading, a line due by its clock;
    // or more tones are to be taken.
    Clock::time_point until = Clock::time_point::max();
    if (heard) until = std::min(WhenHeard(due, *heard), WhenToTakeTones(*heard));
    if (!Wait(until, snapshot)) return false;
    TakeTones(tones, ReadSnapshot());
  }
  listed_.push_back(unlisted_.front());
  unlisted_.pop_front();
  // Heard to their end by now: the tune will not go on from them.
  while (listed_.size() > 1 && listed_.front().start + Length(listed_.front()) <= due) {
    listed_.pop_front();
  }
  return true;
}

// Gives the player the tones up to kTonesAhead beyond what is heard, and at least the next one; so
// that it also learns there are no more by the time the tune's end is that near.
void PlayerClient::TakeTones(const ToneSource& tones, const PlayerSnapshot& snapshot) {
  const Clock::duration heard =
      snapshot.tune.Heard(serial_, waiter_.Now()).value_or(Clock::duration::zero());
  const Clock::duration horizon = heard + kTonesAhead;
  std::vector<Tone> batch;
  const bool all_taken_before = all_taken_;
  while (!all_taken_ && unlisted_.size() < kMostTonesAhead &&
         (unlisted_.empty() || taken_end_ <= horizon)) {
    Tone tone{};
    if (!tones(tone)) {
      all_taken_ = true;
      break;
    }
    unlisted_.push_back({taken_end_, tone});
    batch.push_back(tone);
    taken_end_ += milliseconds(tone.duration_ms);
  }
  if (!batch.empty() || all_taken_ != all_taken_before)
    player_->Queue(std::move(batch), all_taken_);
}

void PlayerClient::AwaitTonesHeard() {
  all_taken_ = true;  // the listing is over: no tone is taken after it
  player_->Queue({}, true);
  for (PlayerSnapshot snapshot = ReadSnapshot(); !AllHeard(snapshot); snapshot = ReadSnapshot()) {
    // By its clock, or else by its notification: a player with a thread says so from fresher
    // readings.
    const Clock::time_point now = waiter_.Now();
    const std::optional<Clock::time_point> by = snapshot.tune.AllHeardBy(serial_, now);
    if (!Wait(by && *by > now ? *by : Clock::time_point::max(), snapshot)) {
      Stop();
      return;
    }
  }
  unlisted_.clear();
  listed_.clear();
}

void PlayerClient::Stop() {
  player_->Stop();
  unlisted_.clear();
  listed_.clear();
}

// A tune of no length has nothing to play, and is heard at once; the player says when another
// has been.
bool PlayerClient::AllHeard(const PlayerSnapshot& snapshot) const {
  if (all_taken_ && taken_end_ == Clock::duration::zero()) return true;
  return snapshot.tune.AllHeard(serial_);
}

// When what is heard comes within kTonesAhead of where the tones taken end, if more may come and
// there is room for them.
PlayerClient::Clock::time_point PlayerClient::WhenToTakeTones(Clock::duration heard) const {
  if (all_taken_ || unlisted_.size() >= kMostTonesAhead) return Clock::time_point::max();
  return std::max(WhenHeard(taken_end_ - kTonesAhead, heard), waiter_.Now() + kShortestWait);
}

PlayerClient::Clock::time_point PlayerClient::WhenHeard(Clock::duration at,
                                                        Clock::duration heard) const {
  return waiter_.Now() + std::max(at - heard, Clock::duration::zero());
}

// The player's snapshot, seen to: what it has to say is said, and a player stuck in its work too
// long is given up.
PlayerSnapshot PlayerClient::ReadSnapshot() {
  PlayerSnapshot snapshot = player_->Snapshot();
  if (snapshot.notices != notices_said_) {
    notices_said_ = snapshot.notices;
    say_("tune: " + snapshot.notice);
  }
  if (snapshot.sound == PlayerSnapshot::Sound::kSilent) SaySilent(snapshot.why_silent);
  if (!snapshot.work.under_way) return snapshot;
  const Clock::time_point now = waiter_.Now();
  if (snapshot.work.number != watched_work_) {
    watched_work_ = snapshot.work.number;
    work_time_.Restart(snapshot.work.since);
  }
  work_time_.Count(meant_wait_, now);
  if (work_time_.total() < CallTimeout(snapshot.work.opens)) return snapshot;
  GiveUp(snapshot, snapshot.work.opens ? kDidNotAnswer : PlayerCore::kStoppedPlaying);
  return player_->Snapshot();
}

// The player's thread stays stuck in its call; once it returns, it closes the device and ends.
// The tune goes on in silence from what was last heard, on the same time line.
void PlayerClient::GiveUp(const PlayerSnapshot& stuck, const char* why) {
  const Clock::duration from =
      stuck.tune.Heard(serial_, waiter_.Now()).value_or(Clock::duration::zero());
  player_->Abandon();
  given_up_.push_back(player_);
  SaySilent(why);
  player_ = std::make_shared<SilentPlayer>(waiter_);
  stand_in_ = true;
  opens_asked_ = 1;
  player_->Open();
  player_->BeginTune(serial_, std::chrono::floor<milliseconds>(from));
  std::vector<Tone> left;
  for (const std::deque<Taken>* taken : {&listed_, &unlisted_}) {
    for (const Taken& tone : *taken) {
      const Clock::duration end = tone.start + Length(tone);
      if (end <= from) continue;
      Tone rest = tone.tone;  // cut where the tune goes on
      rest.duration_ms = static_cast<std::uint32_t>(
          std::chrono::ceil<milliseconds>(end - std::max(tone.start, from)).count());
      left.push_back(rest);
    }
  }
  player_->Queue(std::move(left), all_taken_);
}

// Says so, the first time since sound was last on.
void PlayerClient::SaySilent(const std::string& why) {
  if (!said_silent_) say_("tune: sound is off (" + why + "); the notes keep their time in silence");
  said_silent_ = true;
}

// Waits until `until`, or until the player notifies it; a stop (Ctrl-Z) silences the tune and stops
// the program meanwhile, and the tune goes on from where it was heard once the program is
// continued. False once the tune has been interrupted. Work of the player's seen in two snapshots
// in a row is watched by the dialogue itself, and so is all its work where its thread cannot wake
// the dialogue should it get stuck.
bool PlayerClient::Wait(Clock::time_point until, const PlayerSnapshot& snapshot) {
  const Clock::time_point now = waiter_.Now();
  until = std::min(until, snapshot.read_by);
  if (snapshot.work.under_way &&
      (work_time_.total() > Clock::duration::zero() || !snapshot.wakes_if_stuck)) {
    // In steps, each ended early by the notification once the call returns: a step that ends
    // much later than meant was a stop of the program (SIGSTOP, a debugger), and counts only what
    // was meant, so that a stop during a slow open is not taken for its time.
    const Clock::duration left = CallTimeout(snapshot.work.opens) - work_time_.total();
    until =
        std::min(until, now + std::clamp<Clock::duration>(left, kShortestWait, kNotificationWait));
  } else if (!snapshot.wakes_if_stuck && !snapshot.ended) {
    until = std::min(until, now + CallTimeout(false));
  }
  // A wait for the player's notification alone has an end all the same, so that a stop is told
  // from it too.
  if (until == Clock::time_point::max()) until = now + kNotificationWait;
  meant_wait_ = until - now;
  switch (waiter_.Until(until)) {
    case Waiter::WaitEnd::kInTime:
      return true;
    case Waiter::WaitEnd::kToStop:
      Suspend();
      return !waiter_.interrupted();
    case Waiter::WaitEnd::kInterrupted:
      return false;
  }
  return false;
}

// The player falls silent within a few milliseconds, and says so; one stuck in its work is not
// waited for.
void PlayerClient::Suspend() {
  player_->Pause();
  const Clock::time_point give_up = waiter_.Now() + CallTimeout(false);
  while (!player_->Snapshot().quiet && waiter_.Now() < give_up) {
    if (waiter_.Until(give_up) == Waiter::WaitEnd::kInterrupted) break;
  }
  waiter_.StopProgram();
  player_->Resume();
}

bool PlayerClient::AtExit() {
  bool stuck = std::any_of(given_up_.begin(), given_up_.end(),
                           [](const auto& player) { return !player->Snapshot().ended; });
  if (player_) {
    player_->Quit();
    // The thread's end wakes the wait.
    const Clock::time_point give_up = waiter_.Now() + kCloseTimeout;
    while (!player_->Snapshot().ended && waiter_.Now() < give_up) {
      if (waiter_.Until(give_up) != Waiter::WaitEnd::kInTime) break;
    }
    stuck = stuck || !player_->Snapshot().ended;
  }
  return !stuck;
}
