#include "player.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "alsa_device.h"
#include "audio_clock.h"
#include "player_core.h"
#include "timing.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the dialogue has asked since the thread last looked: taken whole, in one swap.
struct Requests {
  bool open = false;
  bool new_tune = false;
  std::vector<Tone> tones;
  bool last = false;
  bool stop = false;
  bool pause = false;
  bool resume = false;

  bool Any() const { return open || new_tune || !tones.empty() || last || stop || pause || resume; }
};

// What wakes the player's thread, which may be waiting on the device as well: a ring between its
// look at what was asked and its wait is kept until the wait.
class Doorbell {
 public:
  Doorbell() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Doorbell() {
    if (fd_ >= 0) close(fd_);
  }
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  bool works() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Ring() {
    const std::uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }
  void Answer() {
    std::uint64_t rings = 0;
    (void)!read(fd_, &rings, sizeof rings);
  }

 private:
  int fd_;
};

}  // namespace

struct Player::Shared {
  std::mutex mutex;
  Doorbell wake;  // rung when something is asked of the player's thread

  Requests asked;
  std::uint64_t serial = 0;  // BeginTune calls so far
  bool quit = false;         // once the tune being played has been heard
  bool abandoned = false;

  // What the thread publishes: its report, and the audio clock of the tune `clock_serial`.
  Report report;
  AudioClock clock{48000};
  std::uint64_t clock_serial = 0;
  std::int64_t tune_frames = 0;
  std::optional<std::int64_t> heard_at_frame;
  Clock::time_point call_since;
};

// The thread's own: only the thread touches it.
class Player::Thread {
 public:
  Thread(std::shared_ptr<Shared> shared, std::function<void()> on_word,
         std::function<bool(Clock::time_point)> wake_dialogue_at)
      : s_(std::move(shared)),
        on_word_(std::move(on_word)),
        wake_dialogue_at_(std::move(wake_dialogue_at)) {}
  void Run();

 private:
  void WakeDialogueIfStuck(Clock::time_point call_since, bool in_open);
  void Apply(Requests& asked, std::uint64_t serial);
  void Open();
  template <typename Asked>
  void Sleep(std::unique_lock<std::mutex>& lock, Asked asked_something);
  bool Wait(Clock::time_point now);
  void Play();
  void Perform(const Action& action);
  void WriteUpTo(std::int64_t frames);
  void Publish(bool calling = false);
  void Share(bool calling);  // under the lock

  // What the dialogue waits for; it is woken when any of it changes.
  struct Word {
    std::uint64_t open_answers = 0;
    std::uint64_t serial = 0;
    bool heard_known = false;
    bool tune_heard = false;
    bool paused = false;
    bool sound_on = false;
    std::uint64_t notices = 0;
    bool operator==(const Word& other) const {
      return open_answers == other.open_answers && serial == other.serial &&
             heard_known == other.heard_known && tune_heard == other.tune_heard &&
             paused == other.paused && sound_on == other.sound_on && notices == other.notices;
    }
  };

  std::shared_ptr<Shared> s_;
  std::function<void()> on_word_;
  std::function<bool(Clock::time_point)> wake_dialogue_at_;
  bool wakes_if_stuck_ = false;
  AlsaDevice device_;
  PlayerCore core_;
  Clock::time_point wake_at_ = Clock::time_point::max();
  bool wake_on_room_ = false;
  Clock::duration meant_sleep_{};
  std::uint64_t open_answers_ = 0;
  Word said_;
};

// --- The dialogue's side ------------------------------------------------------------------------

Player::Player(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Player::~Player() { Quit(); }

// The thread takes no signals, nor do the threads that sound libraries start from it: Ctrl-C and
// Ctrl-Z are the dialogue's to handle, and would break off a call into the library halfway.
std::shared_ptr<Player> Player::Start(std::string& why_not, std::function<void()> on_word,
                                      std::function<bool(Clock::time_point)> wake_dialogue_at) {
  auto shared = std::make_shared<Shared>();
  if (!shared->wake.works()) {
    why_not = std::string("no way to wake the audio thread: ") + std::strerror(errno);
    return nullptr;
  }
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  std::shared_ptr<Player> player;
  try {
    // Detached, sharing only what it owns with us, so that it may outlive us stuck in a call.
    std::thread([shared, on_word, wake_dialogue_at] {
      Thread(shared, on_word, wake_dialogue_at).Run();
    }).detach();
    player.reset(new Player(shared));
  } catch (const std::system_error& error) {
    why_not = std::string("no thread for the audio device: ") + error.code().message();
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return player;
}

// Changes what is asked of the player's thread, and wakes it: once the lock is free, so that the
// thread need not wait for it as it wakes.
template <typename Change>
void Player::Ask(Change change) {
  {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    change(*shared_);
  }
  shared_->wake.Ring();
}

void Player::Open() {
  Ask([](Shared& s) { s.asked.open = true; });
}

void Player::BeginTune() {
  Ask([](Shared& s) {
    ++s.serial;
    Requests fresh;  // what was asked of the last tune is dropped with it
    fresh.open = s.asked.open;
    fresh.new_tune = true;
    s.asked = std::move(fresh);
  });
}

void Player::Queue(std::vector<Tone> tones, bool last) {
  Ask([&](Shared& s) {
    s.asked.tones.insert(s.asked.tones.end(), tones.begin(), tones.end());
    s.asked.last = s.asked.last || last;
  });
}

void Player::Stop() {
  Ask([](Shared& s) {
    s.asked.stop = true;
    s.asked.tones.clear();
  });
}

void Player::Pause() {
  Ask([](Shared& s) {
    s.asked.pause = true;
    s.asked.resume = false;
  });
}

void Player::Resume() {
  Ask([](Shared& s) {
    s.asked.resume = true;
    s.asked.pause = false;
  });
}

void Player::Quit() {
  Ask([](Shared& s) { s.quit = true; });
}

void Player::Abandon() {
  Ask([](Shared& s) { s.abandoned = true; });
}

Player::Report Player::Published() const {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  // Read under the lock: read before it, a call that began meanwhile would seem to begin later.
  const Clock::time_point now = Clock::now();
  Report report = shared_->report;
  report.opening = shared_->asked.open;
  const bool this_tune = shared_->clock_serial == shared_->serial && !shared_->asked.new_tune;
  if (!this_tune) {
    report.heard.reset();
    report.tune_heard = false;
  } else if (report.tune_heard) {
    report.heard = timing::Duration(shared_->tune_frames, shared_->clock.sample_rate());
  } else if (const std::optional<std::int64_t> frame = shared_->clock.Heard(now)) {
    report.heard = timing::Duration(*frame, shared_->clock.sample_rate());
    if (shared_->heard_at_frame) {
      report.tune_heard_by = shared_->clock.WhenHeard(*shared_->heard_at_frame, now);
    }
  }
  if (report.calling) {
    report.in_call = std::max(now - shared_->call_since, Clock::duration::zero());
  }
  return report;
}

// --- The player's thread ------------------------------------------------------------------------

void Player::Thread::Run() {
  for (;;) {
    Requests asked;
    std::uint64_t serial = 0;
    Clock::time_point call_since;
    bool in_open = false;
    {
      std::unique_lock<std::mutex> lock(s_->mutex);
      // A tune being played out is seen to before quitting.
      const auto asked_something = [this] {
        return s_->asked.Any() || (s_->quit && !core_.tune_under_way()) || s_->abandoned;
      };
      Sleep(lock, asked_something);
      if ((s_->quit && !core_.tune_under_way()) || s_->abandoned) break;
      std::swap(asked, s_->asked);
      asked.last = asked.last || s_->quit;
      serial = s_->serial;
      s_->report.calling = true;
      s_->call_since = call_since = Clock::now();
      s_->report.in_open = in_open = asked.open && !device_.open();
      ++s_->report.call;
    }
    WakeDialogueIfStuck(call_since, in_open);
    Apply(asked, serial);
    Play();
    Publish();
  }
  device_.Close();
  {
    const std::lock_guard<std::mutex> lock(s_->mutex);
    s_->report.ended = true;
    s_->report.calling = false;
  }
  if (on_word_) on_word_();  // the dialogue may wait for it, at exit
}

// Until asked something, until wake_at_, or, when the core said so, until the device says it has
// room.
template <typename Asked>
void Player::Thread::Sleep(std::unique_lock<std::mutex>& lock, Asked asked_something) {
  while (!asked_something()) {
    const Clock::time_point now = Clock::now();
    if (now >= wake_at_) return;
    lock.unlock();
    const bool room = Wait(now);
    lock.lock();
    if (room) return;
  }
}

// One wait, outside the lock; true if the device said it has room.
bool Player::Thread::Wait(Clock::time_point now) {
  pollfd fds[AlsaDevice::kMostDescriptors + 1];
  const unsigned device_count = wake_on_room_ && device_.open() ? device_.RoomDescriptors(fds) : 0;
  pollfd& doorbell = fds[device_count];
  doorbell = {s_->wake.fd(), POLLIN, 0};
  timespec timeout{};
  const bool forever = wake_at_ == Clock::time_point::max();
  if (!forever) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wake_at_ - now);
    timeout.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    timeout.tv_nsec = static_cast<long>(left.count() % 1000000000);
  }
  if (ppoll(fds, device_count + 1, forever ? nullptr : &timeout, nullptr) <= 0) return false;
  if (doorbell.revents != 0) s_->wake.Answer();
  const bool device_woke =
      std::any_of(fds, fds + device_count, [](const pollfd& fd) { return fd.revents != 0; });
  return device_woke && device_.SaysRoom(fds, device_count);
}

// Outside the lock: it is a system call.
void Player::Thread::WakeDialogueIfStuck(Clock::time_point call_since, bool in_open) {
  wakes_if_stuck_ = wake_dialogue_at_ && wake_dialogue_at_(call_since + timing::Patience(in_open));
}

void Player::Thread::Apply(Requests& asked, std::uint64_t serial) {
  if (asked.open) {
    if (!device_.open()) Open();
    ++open_answers_;  // the dialogue waits for it, whether the device was open or not
  }
  const Clock::time_point now = Clock::now();
  if (asked.new_tune) core_.BeginTune(serial, now);
  if (!asked.tones.empty() || asked.last) core_.Queue(asked.tones, asked.last);
  if (asked.stop) core_.Stop();
  if (asked.pause) core_.Pause();
  if (asked.resume) core_.Resume();
}

void Player::Thread::Open() {
  std::string why_not;
  if (device_.Open(why_not)) {
    core_.OnOpen(device_.traits());
  } else {
    core_.OnSoundOff(why_not);
  }
}

// Looks at the device, asks the core, and does what it says, until the core says to sleep. A write
// needs no look after it, unless it failed.
void Player::Thread::Play() {
  if (wake_at_ != Clock::time_point::max()) core_.OnWake(meant_sleep_);
  Action action = core_.Next(device_.Read(), Clock::now());
  while (action.kind != Action::Kind::kWait) {
    Perform(action);
    std::optional<Action> next;
    if (action.kind == Action::Kind::kWrite) next = core_.AfterWrite(Clock::now());
    action = next ? *std::move(next) : core_.Next(device_.Read(), Clock::now());
  }
  wake_at_ = action.until;
  wake_on_room_ = action.or_room;
  meant_sleep_ = action.until == Clock::time_point::max() ? Clock::duration::zero()
                                                          : action.until - Clock::now();
}

void Player::Thread::Perform(const Action& action) {
  using Kind = Action::Kind;
  switch (action.kind) {
    case Kind::kWrite:
      WriteUpTo(action.frames);
      return;
    case Kind::kPrepare:
      core_.OnDone(action.kind, Clock::now(), AlsaDevice::Answer(device_.Prepare()));
      return;
    case Kind::kStart:
      core_.OnDone(action.kind, Clock::now(), AlsaDevice::Answer(device_.Start()));
      return;
    case Kind::kPause: {
      const int result = device_.Pause(true);
      if (result == 0) std::this_thread::sleep_for(timing::kPauseSent);
      core_.OnDone(action.kind, Clock::now(), AlsaDevice::Answer(result));
      return;
    }
    case Kind::kResume:
      core_.OnDone(action.kind, Clock::now(), AlsaDevice::Answer(device_.Pause(false)));
      return;
    case Kind::kDrop: {
      Clock::time_point silent_at;
      const int result = device_.Drop(silent_at);
      core_.OnDone(action.kind, silent_at, AlsaDevice::Answer(result));
      return;
    }
    case Kind::kReopen: {
      const unsigned rate = device_.traits().rate;
      device_.Close();
      std::string why_not;
      if (!device_.Open(why_not, rate)) {
        core_.OnSoundOff(PlayerCore::kStoppedPlaying);
        return;
      }
      core_.OnOpen(device_.traits());
      core_.OnDone(action.kind, Clock::now());
      return;
    }
    case Kind::kClose:
      // The tune is over, and the dialogue hears so now: a device may never come back from its
      // close (a server that stopped answering), and the dialogue watches the call as any other.
      Publish(/*calling=*/true);
      device_.Close();
      core_.OnDone(action.kind, Clock::now());
      return;
    case Kind::kTurnOff:
      device_.Close();
      core_.OnSoundOff(action.why);
      return;
    case Kind::kWait:
      return;
  }
}

// Writes up to `frames` of what the core makes, until the device is full or there is nothing more.
void Player::Thread::WriteUpTo(std::int64_t frames) {
  while (frames > 0) {
    const PlayerCore::Block block = core_.NextBlock(static_cast<std::size_t>(frames), Clock::now());
    if (block.frames == 0) return;
    const std::int64_t wrote = device_.Write(block.samples, block.frames);
    if (wrote < 0) {
      core_.OnWriteFailed(AlsaDevice::Answer(static_cast<int>(wrote)));
      return;
    }
    core_.OnWritten(static_cast<std::size_t>(wrote), Clock::now());
    if (static_cast<std::size_t>(wrote) < block.frames) return;  // full
    frames -= wrote;
  }
}

void Player::Thread::Publish(bool calling) {
  Word word;
  word.open_answers = open_answers_;
  word.serial = core_.serial();
  word.heard_known = core_.clock().Heard(Clock::now()).has_value();
  word.tune_heard = core_.tune_heard();
  word.paused = core_.paused();
  word.sound_on = core_.sound_on();
  word.notices = core_.notices();
  {
    const std::lock_guard<std::mutex> lock(s_->mutex);
    Share(calling);
  }
  if (word == said_) return;
  said_ = word;
  if (on_word_) on_word_();
}

void Player::Thread::Share(bool calling) {
  Report& report = s_->report;
  report.sound = core_.sound_on() ? Sound::kOn : Sound::kOff;
  report.why_off = core_.why_off();
  report.tune_heard = core_.tune_heard();
  report.paused = core_.paused();
  report.notice = core_.notice();
  report.notices = core_.notices();
  report.calling = calling;
  report.wakes_if_stuck = wakes_if_stuck_;
  s_->clock = core_.clock();
  s_->clock_serial = core_.serial();
  s_->tune_frames = core_.tune_frames();
  s_->heard_at_frame = core_.heard_at_frame();
}
