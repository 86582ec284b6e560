#include "player.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "alsa_device.h"
#include "audio_clock.h"
#include "progress_watch.h"
#include "synth.h"
#include "timing.h"

namespace {

using Clock = std::chrono::steady_clock;

using namespace timing;

constexpr std::size_t kBlockFrames = 1024;
// The most a sound server takes of a client in one cycle (PipeWire's largest default quantum).
constexpr std::int64_t kLargestCycleFrames = 2048;
// How much faster than its rate a device's clock may run.
constexpr std::int64_t kFastestClockPercent = 2;

}  // namespace

struct Player::Shared {
  std::mutex mutex;
  std::condition_variable wake;  // the player's thread waits on it

  // What is asked of the player.
  bool open = false;
  std::uint64_t tune = 0;  // BeginTune calls so far
  std::vector<QueuedTone> inbox;
  std::int64_t next_line = 0;
  bool last = false;
  bool stop = false;
  bool pause = false;
  bool resume = false;
  bool quit = false;
  bool abandoned = false;

  // What the player answers.
  Sound sound = Sound::kUnopened;
  std::string why_off;
  unsigned rate = 0;
  AudioClock clock{48000};
  std::uint64_t clock_tune = 0;  // the tune the clock is of
  bool tune_heard = false;       // that tune has been heard to its end
  bool latency_known = true;
  bool keeps_sound = false;
  std::int64_t written = 0;
  bool paused = false;
  std::string notice;
  std::uint64_t notices = 0;
  bool ended = false;
  bool calling = false;
  Clock::time_point call_since{};
  bool in_open = false;
  std::uint64_t call = 0;

  // Something to see to: a tune being played out is seen to before quitting.
  bool Asked(bool playing) const {
    return open || !inbox.empty() || last || stop || pause || resume || (quit && !playing) ||
           abandoned;
  }
};

// The thread's own state: only the thread touches it.
class Player::Thread {
 public:
  explicit Thread(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}
  void Run();

 private:
  struct Asked {
    bool open = false;
    bool new_tune = false;
    std::vector<QueuedTone> tones;
    bool last = false;
    bool stop = false;
    bool pause = false;
    bool resume = false;
  };

  Asked Take();
  void Do(Asked& asked);
  void Publish();

  void Open();
  void BeginTune();
  void StopTune();
  void Pause();
  void Resume();
  void Feed(bool just_started = false);
  bool Learn(const AlsaDevice::Look& look, Clock::time_point now);
  std::int64_t Position(const AlsaDevice::Look& look, Clock::time_point now) const;
  bool RanDry(const AlsaDevice::Look& look, Clock::time_point now) const;
  bool LosingSound(const AlsaDevice::Look& look, Clock::time_point now) const;
  bool Reopen();
  bool Underran(int error, Clock::time_point now) const;
  bool WriteAhead(std::int64_t room);
  std::size_t Render(std::int16_t* samples, std::size_t count);
  const QueuedTone* ToneAt(std::int64_t frame);
  bool Restart(std::int64_t frame);
  void Recover();
  void TurnOff(const std::string& why);
  void Unstarted();
  void GoOnFrom(std::int64_t frame);
  std::int64_t HeardNow() const;
  void EndTuneOnceHeard(Clock::time_point now);
  void EndTune();
  bool Halt();
  Clock::duration NextSleep(std::int64_t queued, Clock::time_point now) const;
  std::int64_t dry_frames() const { return rate_ / 1000 * kDry.count(); }

  std::shared_ptr<Shared> s_;
  AlsaDevice device_;
  Sound sound_ = Sound::kUnopened;
  std::string why_off_;
  unsigned rate_ = 48000;
  AudioClock clock_{48000};
  ProgressWatch watch_;

  std::uint64_t tune_ = 0;
  bool playing_ = false;  // a tune is under way: being fed, or played out
  bool tune_heard_ = false;
  bool paused_ = false;
  bool device_paused_ = false;  // held by the device itself, what it holds kept
  bool last_ = false;           // no more tones will come
  std::deque<QueuedTone> tones_;
  std::int64_t tune_end_ = 0;

  // Where writing is: the tune's frame `written_` is next, and `pending_` holds the frames from
  // there that were made but found no room yet.
  std::int64_t written_ = 0;
  std::vector<std::int16_t> pending_ = std::vector<std::int16_t>(kBlockFrames);
  std::size_t pending_begin_ = 0;
  std::size_t pending_end_ = 0;
  std::optional<ToneSynth> synth_;
  std::int64_t synth_start_ = 0;  // the tone it makes
  std::int64_t synth_next_ = 0;   // the tune's frame it makes next

  // The device since it was last prepared: started or not, when, from which frame of the tune,
  // and how much it was given.
  bool started_ = false;
  Clock::time_point started_at_;
  Clock::time_point dropped_at_;
  std::int64_t start_frame_ = 0;
  std::int64_t device_written_ = 0;
  // Whether it keeps what it is given until it is heard, as a device playing in real time does;
  // one that takes samples at once (null, file) is paced by the monotonic clock instead.
  bool keeps_sound_ = false;
  bool kept_sound_before_start_ = false;
  bool timing_known_ = false;  // whether it keeps sound has been seen, since it was opened
  bool delay_known_ = false;
  Clock::time_point played_out_by_;
  std::uint64_t taken_before_ = 0;  // by the device, before it was last prepared
  std::uint64_t taken_ = 0;
  std::uint64_t taken_at_recovery_ = 0;
  bool may_recover_ = true;
  Clock::duration meant_sleep_{};
  Clock::duration sleep_{};  // how long to sleep next; zero: until asked
  bool starved_ = false;     // had room, and nothing to fill it with
  std::int64_t next_line_ = 0;
  // Whether the device has been found to lose what is written after a prepare: it is opened
  // afresh instead.
  bool prepare_loses_sound_ = false;
  std::string notice_;  // for the user, not yet published
};

// --- The dialogue's side ------------------------------------------------------------------------

Player::Player(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Player::~Player() { Quit(); }

// The thread takes no signals, nor do the threads that sound libraries start from it: Ctrl-C and
// Ctrl-Z are the dialogue's to handle, and would break off a call into the library halfway.
std::shared_ptr<Player> Player::Start(std::string& why_not) {
  auto shared = std::make_shared<Shared>();
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  std::shared_ptr<Player> player;
  try {
    // Detached, sharing only what it owns with us, so that it may outlive us stuck in a call.
    std::thread([shared] { Thread(shared).Run(); }).detach();
    player.reset(new Player(shared));
  } catch (const std::system_error& error) {
    why_not = std::string("no thread for the audio device: ") + error.code().message();
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return player;
}

// Changes what is asked of the player's thread, and wakes it.
template <typename Change>
void Player::Ask(Change change) {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  change(*shared_);
  shared_->wake.notify_all();
}

void Player::Open() {
  Ask([](Shared& s) { s.open = true; });
}

void Player::BeginTune() {
  Ask([](Shared& s) {
    ++s.tune;
    s.inbox.clear();
    s.next_line = 0;
    s.last = s.stop = s.pause = s.resume = s.paused = false;
    s.clock.Forget();
  });
}

void Player::Queue(std::vector<QueuedTone> tones, bool last) {
  Ask([&](Shared& s) {
    s.inbox.insert(s.inbox.end(), tones.begin(), tones.end());
    s.last = s.last || last;
  });
}

// Not worth waking the thread for: it looks at it when it next wakes, which is soon enough while
// the line is far, and every period once it is near.
void Player::ExpectLineAt(std::int64_t frame) {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->next_line = frame;
}

void Player::Stop() {
  Ask([](Shared& s) {
    s.stop = true;
    s.inbox.clear();
    s.clock.Forget();
  });
}

void Player::Pause() {
  Ask([](Shared& s) {
    s.pause = true;
    s.resume = false;
  });
}

void Player::Resume() {
  Ask([](Shared& s) {
    s.resume = true;
    s.pause = false;
  });
}

void Player::Quit() {
  Ask([](Shared& s) { s.quit = true; });
}

void Player::Abandon() {
  Ask([](Shared& s) { s.abandoned = true; });
}

Player::Report Player::Look() const {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  // Read under the lock: read before it, a call that began meanwhile would seem to begin later.
  const Clock::time_point now = Clock::now();
  Report report;
  report.sound = shared_->sound;
  report.why_off = shared_->why_off;
  report.opening = shared_->open;
  report.sample_rate = shared_->rate;
  if (shared_->clock_tune == shared_->tune) {
    report.heard = shared_->clock.Heard(now);
    report.tune_heard = shared_->tune_heard;
  }
  report.latency_known = shared_->latency_known;
  report.keeps_sound = shared_->keeps_sound;
  report.written = shared_->clock_tune == shared_->tune ? shared_->written : 0;
  report.paused = shared_->paused;
  report.notice = shared_->notice;
  report.notices = shared_->notices;
  report.ended = shared_->ended;
  report.calling = shared_->calling;
  if (shared_->calling) {
    report.in_call = std::max(now - shared_->call_since, Clock::duration::zero());
    report.in_open = shared_->in_open;
  }
  report.call = shared_->call;
  return report;
}

// --- The player's thread ------------------------------------------------------------------------

void Player::Thread::Run() {
  for (;;) {
    Asked asked;
    {
      std::unique_lock<std::mutex> lock(s_->mutex);
      const auto asked_something = [this] { return s_->Asked(playing_); };
      if (sleep_ == Clock::duration::zero()) {
        s_->wake.wait(lock, asked_something);
      } else {
        s_->wake.wait_for(lock, sleep_, asked_something);
      }
      meant_sleep_ = sleep_;
      if ((s_->quit && !playing_) || s_->abandoned) break;
      next_line_ = s_->next_line;
      asked = Take();
      asked.last = asked.last || s_->quit;
      s_->calling = true;
      s_->call_since = Clock::now();
      s_->in_open = asked.open && !device_.open();
      ++s_->call;
    }
    Do(asked);
    Publish();
  }
  device_.Close();
  const std::lock_guard<std::mutex> lock(s_->mutex);
  s_->ended = true;
  s_->calling = false;
}

Player::Thread::Asked Player::Thread::Take() {
  Asked asked;
  asked.open = s_->open;
  asked.new_tune = s_->tune != tune_;
  tune_ = s_->tune;
  asked.tones.swap(s_->inbox);
  asked.last = s_->last;
  asked.stop = s_->stop;
  asked.pause = s_->pause;
  asked.resume = s_->resume;
  s_->open = s_->stop = s_->pause = s_->resume = false;
  s_->last = false;
  return asked;
}

void Player::Thread::Do(Asked& asked) {
  if (asked.open && !device_.open()) Open();
  if (asked.new_tune) BeginTune();
  if (sound_ == Sound::kOn && playing_) {
    for (const QueuedTone& tone : asked.tones) {
      tones_.push_back(tone);
      tune_end_ = tone.start + tone.frames;
    }
    last_ = last_ || asked.last;
  }
  if (asked.stop) StopTune();
  if (asked.pause) Pause();
  if (asked.resume && paused_) Resume();
  if (sound_ == Sound::kOn && playing_ && !paused_) Feed();
  if (!playing_ || paused_) sleep_ = {};
}

void Player::Thread::Publish() {
  const std::lock_guard<std::mutex> lock(s_->mutex);
  s_->sound = sound_;
  s_->why_off = why_off_;
  s_->rate = rate_;
  s_->clock = clock_;
  s_->clock_tune = tune_;
  s_->tune_heard = tune_heard_;
  s_->latency_known = !keeps_sound_ || delay_known_;
  s_->keeps_sound = keeps_sound_;
  s_->written = written_;
  s_->paused = paused_;
  if (!notice_.empty()) {
    s_->notice = notice_;
    ++s_->notices;
    notice_.clear();
  }
  s_->calling = false;
}

void Player::Thread::Open() {
  std::string why_not;
  if (!device_.Open(why_not)) {
    TurnOff(why_not);
    return;
  }
  sound_ = Sound::kOn;
  why_off_.clear();
  rate_ = device_.sample_rate();
  clock_ = AudioClock(rate_);
  may_recover_ = true;
  started_ = false;
  keeps_sound_ = false;
  timing_known_ = false;
  delay_known_ = false;
  device_written_ = 0;
}

void Player::Thread::BeginTune() {
  playing_ = sound_ == Sound::kOn;
  tune_heard_ = false;
  paused_ = false;
  last_ = false;
  tones_.clear();
  tune_end_ = 0;
  clock_.Forget();
  if (!playing_) return;
  if (started_ && !keeps_sound_) {
    // A device that takes samples at once has nothing left to drop: the file plugin's file goes
    // on without a gap. The tune's time starts now.
    started_at_ = Clock::now();
    GoOnFrom(0);
    return;
  }
  Restart(0);
}

void Player::Thread::StopTune() {
  if (playing_ && (started_ || device_written_ > 0)) Restart(0);
  playing_ = false;
  paused_ = false;
  tones_.clear();
  clock_.Forget();
}

// Pauses the device where it can: a sound server then holds the stream where it fell silent and
// goes on from exactly there, which no reading of its delay tells as well (dropped, PipeWire's
// plugin still plays what its graph has taken, up to a cycle). Otherwise drops what the device
// holds and keeps the frame heard when it fell silent, to go on from it.
void Player::Thread::Pause() {
  if (!playing_ || paused_) return;
  if (started_) {
    const AlsaDevice::Look look = device_.LookAt();
    if (look.error == 0) Learn(look, look.at);
    if (look.error == 0 && look.state == SND_PCM_STATE_RUNNING && device_.can_pause() &&
        device_.Pause(true) == 0) {
      clock_.Hold(std::clamp(HeardNow(), start_frame_, written_));
      std::this_thread::sleep_for(kPauseSent);
      device_paused_ = true;
      paused_ = true;
      return;
    }
  }
  const bool was_started = started_;
  if (!Halt()) return;
  // As it fell silent, from a reading just before.
  const std::int64_t heard =
      was_started
          ? std::clamp(clock_.Heard(dropped_at_).value_or(start_frame_), start_frame_, written_)
          : start_frame_;
  GoOnFrom(heard);
  paused_ = true;
}

void Player::Thread::Resume() {
  paused_ = false;
  if (device_paused_) {
    device_paused_ = false;
    if (device_.Pause(false) < 0) {
      Recover();
      return;
    }
  }
  watch_.Restart(taken_);
}

// Feeds the device: fills its buffer, starts it, reads the clock, and judges it.
void Player::Thread::Feed(bool just_started) {
  sleep_ = kShortestSleep;  // unless all goes well
  starved_ = false;
  AlsaDevice::Look look = device_.LookAt();
  if (RanDry(look, look.at)) {
    // It played all it was given: the tune goes on from there.
    if (!Restart(written_)) return;
    look = device_.LookAt();
  }
  // Halted where the tune ends (it ran dry there, shorter than a server's cycle): all was heard.
  if (!started_ && last_ && written_ >= tune_end_) {
    EndTune();
    return;
  }
  const Clock::time_point now = look.at;
  if (look.error < 0 || !Learn(look, now)) {
    Recover();
    return;
  }
  std::int64_t room = device_.buffer_frames() - look.queued;
  if (started_ && !keeps_sound_) {
    room = std::min(room, Position(look, now) + device_.buffer_frames() - written_);
  }
  const std::int64_t written_before = device_written_;
  if (!WriteAhead(room)) return;
  const std::int64_t queued = look.queued + device_written_ - written_before;
  if (!started_ && device_written_ > 0) {
    if (device_.Start() < 0) {
      Recover();
      return;
    }
    started_ = true;
    started_at_ = Clock::now();
    kept_sound_before_start_ = keeps_sound_;
    played_out_by_ = started_at_ + Duration(device_written_, rate_);
    watch_.Restart(taken_);
    // Look again at once: whether it keeps what it was given decides how it is paced.
    if (!just_started) Feed(true);
    return;
  }
  EndTuneOnceHeard(now);
  sleep_ = NextSleep(queued, now);
}

// Learns from a look at the device; false if it has stalled.
bool Player::Thread::Learn(const AlsaDevice::Look& look, Clock::time_point now) {
  if (started_ && look.state == SND_PCM_STATE_RUNNING && look.queued > 1) keeps_sound_ = true;
  if (started_) timing_known_ = true;
  if (look.queued > dry_frames()) played_out_by_ = now + Duration(look.queued, rate_);
  if (look.delay && *look.delay >= 0) delay_known_ = true;
  taken_ = taken_before_ +
           static_cast<std::uint64_t>(std::max<std::int64_t>(0, device_written_ - look.queued));
  if (taken_ >= taken_at_recovery_ + kPlayedBeforeNextRecovery.count() * std::uint64_t{rate_}) {
    may_recover_ = true;
  }
  if (!started_) return true;
  if (LosingSound(look, now)) {
    if (!prepare_loses_sound_) {
      notice_ = "the audio device (" + device_.name() +
                ") lost sound it was given; it is opened afresh for each play from now on";
    }
    prepare_loses_sound_ = true;
    return false;
  }
  clock_.Read(Position(look, now), now);
  return watch_.Moving(taken_, keeps_sound_ && look.queued > dry_frames(), meant_sleep_, now);
}

// A device seen to keep what it is given before it was started that now takes it faster than it
// can play it is not playing it: the pulse plugin's stream that plays from its prepare on says it
// holds nothing, for what is written lands behind its read index and is lost. A server takes at
// most a cycle at once, and a card a period.
bool Player::Thread::LosingSound(const AlsaDevice::Look& look, Clock::time_point now) const {
  if (!kept_sound_before_start_ || look.state != SND_PCM_STATE_RUNNING) return false;
  const std::int64_t most_played =
      Frames(now - started_at_, rate_) * (100 + kFastestClockPercent) / 100 + kLargestCycleFrames;
  return device_written_ - look.queued > most_played + device_.buffer_frames() / 2;
}

// The tune's frame heard at `now`: what was written less the device's delay; on a device that
// takes samples at once, the time since it started. What the device still holds has not been
// heard, whatever its delay says: the pulse plugin's says 0 while an idle server starts.
std::int64_t Player::Thread::Position(const AlsaDevice::Look& look, Clock::time_point now) const {
  if (!keeps_sound_) return start_frame_ + Frames(now - started_at_, rate_);
  const std::int64_t delay = std::max(look.delay.value_or(0), look.queued);
  return start_frame_ + device_written_ - delay;
}

// Its state does not tell a device that ran dry (the pulse plugin says it is running); what it
// holds does, once it has had the time to play it. Writing on into one that ran dry loses the
// first frames written.
bool Player::Thread::RanDry(const AlsaDevice::Look& look, Clock::time_point now) const {
  if (look.error < 0) return Underran(look.error, now);
  return started_ && keeps_sound_ && look.state == SND_PCM_STATE_RUNNING &&
         look.queued <= dry_frames() && now + kPlayedOutEarly >= played_out_by_;
}

// Whether an error says that the device played all it was given, or was stopped (the machine
// was suspended), rather than that it failed: a device that says it ran dry while it still held
// sound has failed (ALSA's plugins say so of a device whose position cannot be read).
bool Player::Thread::Underran(int error, Clock::time_point now) const {
  if (error == -ESTRPIPE || error == -EBADFD) return true;
  return error == -EPIPE && now + kPlayedOutEarly >= played_out_by_;
}

// Writes up to `room` frames of the tune; false if the device failed or was started afresh.
bool Player::Thread::WriteAhead(std::int64_t room) {
  while (room > 0) {
    if (pending_begin_ == pending_end_) {
      pending_begin_ = 0;
      pending_end_ = Render(pending_.data(),
                            static_cast<std::size_t>(std::min<std::int64_t>(room, kBlockFrames)));
      if (pending_end_ == 0) {
        starved_ = true;  // nothing more to play yet
        return true;
      }
    }
    const snd_pcm_sframes_t wrote =
        device_.Write(pending_.data() + pending_begin_, pending_end_ - pending_begin_);
    if (wrote == 0) return true;  // full
    if (wrote < 0) {
      if (Underran(static_cast<int>(wrote), Clock::now())) {
        Restart(written_);
      } else {
        Recover();
      }
      return false;
    }
    pending_begin_ += static_cast<std::size_t>(wrote);
    written_ += wrote;
    device_written_ += wrote;
    played_out_by_ = std::max(played_out_by_, Clock::now()) + Duration(wrote, rate_);
    room -= wrote;
  }
  return true;
}

// Makes the tune's next frames from the tones queued, silence after the last tone once the tune
// has no more (so that a server never holds back the end for want of a whole cycle); none while
// the next tone has yet to come, or on a device that takes samples at once. Until the player has
// seen which the device is, a server's largest cycle of silence: a tune shorter than that would
// leave the device to run dry before the player's first look, and be cut.
std::size_t Player::Thread::Render(std::int16_t* samples, std::size_t count) {
  const QueuedTone* tone = ToneAt(synth_next_);
  if (tone == nullptr) {
    if (!last_ || (timing_known_ && !keeps_sound_)) return 0;
    if (!timing_known_) {
      const std::int64_t padded = synth_next_ - tune_end_;
      count = static_cast<std::size_t>(std::clamp<std::int64_t>(kLargestCycleFrames - padded, 0,
                                                                static_cast<std::int64_t>(count)));
      if (count == 0) return 0;
    }
    std::fill_n(samples, count, std::int16_t{0});
    synth_next_ += static_cast<std::int64_t>(count);
    return count;
  }
  if (!synth_ || synth_start_ != tone->start) {
    synth_.emplace(tone->frequency_hz, static_cast<std::uint64_t>(tone->frames), rate_);
    synth_start_ = tone->start;
    // Cut off inside the tone: it is heard again from there, fading in.
    if (synth_next_ > tone->start) {
      synth_->ResumeAt(static_cast<std::uint64_t>(synth_next_ - tone->start));
    }
  }
  const std::size_t made = synth_->Render(samples, count);
  synth_next_ += static_cast<std::int64_t>(made);
  return made;
}

// The tone that frame `frame` is in; tones heard and written are forgotten on the way.
const QueuedTone* Player::Thread::ToneAt(std::int64_t frame) {
  const std::int64_t done = std::min(written_, HeardNow());
  while (!tones_.empty() && tones_.front().start + tones_.front().frames <= done) {
    tones_.pop_front();
  }
  for (const QueuedTone& tone : tones_) {
    if (tone.start + tone.frames > frame) return &tone;
  }
  return nullptr;
}

// Drops what the device holds and makes it ready to play the tune from `frame`; false, with the
// device recovered or sound off, if it failed.
bool Player::Thread::Restart(std::int64_t frame) {
  if (!Halt()) return false;
  GoOnFrom(frame);
  return true;
}

// Drops what the device holds, keeping the clock; false, with the device recovered or sound
// off, if it failed.
bool Player::Thread::Halt() {
  // Preparing again is slow on some devices (the pulse plugin makes a new stream).
  if (!started_ && device_written_ == 0) return true;
  if (prepare_loses_sound_) return Reopen();
  if (device_.DropAndPrepare(dropped_at_) < 0) {
    Recover();
    return false;
  }
  Unstarted();
  return true;
}

// Closes the device, which falls silent at once, and opens it again as it was.
bool Player::Thread::Reopen() {
  dropped_at_ = Clock::now();
  device_.Close();
  std::string why_not;
  if (!device_.Open(why_not, rate_)) {
    TurnOff(kStoppedPlaying);
    return false;
  }
  Unstarted();
  return true;
}

// The device holds nothing, and has not been started since.
void Player::Thread::Unstarted() {
  taken_before_ = taken_;
  started_ = false;
  device_paused_ = false;
  device_written_ = 0;
}

// The device is to play the tune from its frame `frame` on: what it will say is heard then is
// not known yet.
void Player::Thread::GoOnFrom(std::int64_t frame) {
  start_frame_ = frame;
  written_ = frame;
  synth_next_ = frame;
  synth_.reset();
  pending_begin_ = pending_end_ = 0;
  clock_.Forget();
}

// A device that failed or stalled is opened again once, and the tune goes on from what was heard;
// if that fails, or it fails again before it has played a while, sound goes off.
void Player::Thread::Recover() {
  if (!may_recover_) {
    TurnOff(kStoppedPlaying);
    return;
  }
  may_recover_ = false;
  taken_at_recovery_ = taken_;
  const std::int64_t heard = std::clamp(HeardNow(), start_frame_, written_);
  device_.Close();
  std::string why_not;
  if (!device_.Open(why_not, rate_)) {
    TurnOff(kStoppedPlaying);
    return;
  }
  keeps_sound_ = false;
  timing_known_ = false;
  Unstarted();
  GoOnFrom(heard);
}

void Player::Thread::TurnOff(const std::string& why) {
  device_.Close();
  sound_ = Sound::kOff;
  why_off_ = why;
  playing_ = false;
  paused_ = false;
  device_paused_ = false;
  started_ = false;
  tones_.clear();
}

std::int64_t Player::Thread::HeardNow() const {
  return clock_.Heard(Clock::now()).value_or(start_frame_);
}

// Once the tune's end has been heard, the device is stopped; the silence after it is dropped.
void Player::Thread::EndTuneOnceHeard(Clock::time_point now) {
  if (!last_ || !started_ || written_ < tune_end_) return;
  // A device that takes samples at once has played them: there is nothing to wait for.
  Clock::duration margin{};
  if (keeps_sound_) margin = delay_known_ ? kPlayOutMargin : kPlayOutMargin + kUnknownLatency;
  const std::optional<std::int64_t> heard = clock_.Heard(now);
  if (!heard || *heard < tune_end_ + Frames(margin, rate_)) return;
  if (keeps_sound_ && !Halt()) return;
  EndTune();
}

void Player::Thread::EndTune() {
  playing_ = false;
  tune_heard_ = true;
}

// Until the device has room for a period (less on a small buffer), or the next look is due.
Clock::duration Player::Thread::NextSleep(std::int64_t queued, Clock::time_point now) const {
  if (!playing_) return {};
  const bool line_near = HeardNow() + Frames(kLineNear, rate_) >= next_line_;
  const Clock::duration longest = line_near ? kLongestSleep : kCalmSleep;
  if (starved_) return longest;  // more tones wake it; else it looks at the clock
  // A device with a small buffer is topped up more often, to keep most of it.
  const std::int64_t refill = line_near
                                  ? std::min(device_.period_frames(), device_.buffer_frames() / 8)
                                  : device_.buffer_frames() / 4;
  std::int64_t to_wait = queued + refill - device_.buffer_frames();
  if (!keeps_sound_) {
    const std::int64_t ahead = written_ - (start_frame_ + Frames(now - started_at_, rate_));
    to_wait = ahead + refill - device_.buffer_frames();
  }
  return std::clamp<Clock::duration>(Duration(to_wait, rate_), kShortestSleep, longest);
}
