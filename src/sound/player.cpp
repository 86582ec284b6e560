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

#include "player_loop.h"
#include "timing.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the dialogue has asked since the thread last took it: taken whole, in one swap.
struct Requests {
  bool open = false;
  struct Begin {
    std::uint64_t serial;
    Clock::duration from;
  };
  std::optional<Begin> begin;
  std::vector<Tone> tones;
  bool last = false;
  bool stop = false;
  bool pause = false;
  bool resume = false;

  bool Any() const { return open || begin || !tones.empty() || last || stop || pause || resume; }
};

// What wakes the player's thread, which may be waiting on the device as well: a ring between its
// check of what was asked and its wait is kept until the wait.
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

// --- The dialogue's side ------------------------------------------------------------------------

struct Player::Shared {
  std::mutex mutex;
  Doorbell doorbell;  // rung when something is asked of the player's thread

  Requests asked;
  bool quit = false;  // once the tune being played has been heard
  bool abandoned = false;

  PlayerSnapshot snapshot;  // what the thread publishes
};

// The thread's own: only the thread touches it.
class Player::Thread {
 public:
  Thread(std::shared_ptr<Shared> shared, std::unique_ptr<SoundDevice> device, DialogueWake wake)
      : s_(std::move(shared)),
        wake_(std::move(wake)),
        loop_(std::move(device), MonotonicClock::System()) {
    // The tune is over, and the dialogue hears so now: a device may never come back from its
    // close (a server that stopped answering), and the dialogue watches the call as any other.
    loop_.set_before_close([this] { Publish(/*working=*/true); });
  }
  void Run();

 private:
  template <typename Asked>
  void Sleep(std::unique_lock<std::mutex>& lock, Asked asked_something);
  bool Wait(Clock::time_point now);
  void Apply(const Requests& asked);
  void Publish(bool working);

  // What the dialogue waits for; it is woken when any of it changes.
  struct Notifiable {
    std::uint64_t opens_answered = 0;
    std::uint64_t serial = 0;
    bool heard_known = false;
    std::optional<std::int64_t> last_line_due;
    bool tune_heard = false;
    bool quiet = false;
    PlayerSnapshot::Sound sound = PlayerSnapshot::Sound::kNotOpened;
    std::uint64_t notices = 0;
    bool operator==(const Notifiable& other) const {
      return opens_answered == other.opens_answered && serial == other.serial &&
             heard_known == other.heard_known && last_line_due == other.last_line_due &&
             tune_heard == other.tune_heard && quiet == other.quiet && sound == other.sound &&
             notices == other.notices;
    }
  };

  std::shared_ptr<Shared> s_;
  DialogueWake wake_;
  bool wakes_if_stuck_ = false;
  PlayerLoop loop_;
  Action wait_;  // the loop's last answer: until when, and whether the device may cut it short
  std::uint64_t opens_answered_ = 0;
  Notifiable notified_;  // as the dialogue was last notified of it
};

Player::Player(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Player::~Player() { Quit(); }

// The thread takes no signals, nor do the threads that sound libraries start from it: Ctrl-C and
// Ctrl-Z are the dialogue's to handle, and would break off a call into the library halfway.
std::shared_ptr<Player> Player::Start(std::string& why_not, std::unique_ptr<SoundDevice> device,
                                      DialogueWake wake) {
  auto shared = std::make_shared<Shared>();
  if (!shared->doorbell.works()) {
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
    std::thread([shared, device = std::move(device), wake]() mutable {
      Thread(shared, std::move(device), wake).Run();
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
  shared_->doorbell.Ring();
}

void Player::Open() {
  Ask([](Shared& s) { s.asked.open = true; });
}

void Player::BeginTune(std::uint64_t serial, Clock::duration from) {
  Ask([serial, from](Shared& s) {
    Requests fresh;  // what was asked of the last tune is dropped with it
    fresh.open = s.asked.open;
    fresh.begin = Requests::Begin{serial, from};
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

PlayerSnapshot Player::Snapshot() const {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->snapshot;
}

// --- The player's thread ------------------------------------------------------------------------

void Player::Thread::Run() {
  for (;;) {
    Requests asked;
    PlayerSnapshot::Work work;
    {
      std::unique_lock<std::mutex> lock(s_->mutex);
      // A tune being played out is seen to before quitting.
      const auto done = [this] {
        return (s_->quit && !loop_.core().tune_under_way()) || s_->abandoned;
      };
      Sleep(lock, [&] { return s_->asked.Any() || done(); });
      if (done()) break;
      std::swap(asked, s_->asked);
      asked.last = asked.last || s_->quit;
      work = {true, asked.open && !loop_.device().is_open(), Clock::now(),
              s_->snapshot.work.number + 1};
      s_->snapshot.work = work;
    }
    // Outside the lock: it is a system call.
    wakes_if_stuck_ = wake_.at && wake_.at(work.since + timing::CallTimeout(work.opens));
    Apply(asked);
    wait_ = loop_.Run();
    Publish(/*working=*/false);
  }
  loop_.Close();
  {
    const std::lock_guard<std::mutex> lock(s_->mutex);
    s_->snapshot.ended = true;
    s_->snapshot.work.under_way = false;
  }
  if (wake_.now) wake_.now();  // the dialogue may wait for it, at exit
}

// Until asked something, until the loop's wait is over, or, when the core said so, until the
// device says it has room.
template <typename Asked>
void Player::Thread::Sleep(std::unique_lock<std::mutex>& lock, Asked asked_something) {
  while (!asked_something()) {
    const Clock::time_point now = Clock::now();
    if (now >= wait_.until) return;
    lock.unlock();
    const bool room = Wait(now);
    lock.lock();
    if (room) return;
  }
}

// One wait, outside the lock; true if the device said it has room.
bool Player::Thread::Wait(Clock::time_point now) {
  SoundDevice& device = loop_.device();
  pollfd fds[SoundDevice::kMostDescriptors + 1];
  const unsigned device_count = wait_.or_room && device.is_open() ? device.RoomDescriptors(fds) : 0;
  pollfd& doorbell = fds[device_count];
  doorbell = {s_->doorbell.fd(), POLLIN, 0};
  timespec timeout{};
  const bool forever = wait_.until == Clock::time_point::max();
  if (!forever) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wait_.until - now);
    timeout.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    timeout.tv_nsec = static_cast<long>(left.count() % 1000000000);
  }
  if (ppoll(fds, device_count + 1, forever ? nullptr : &timeout, nullptr) <= 0) return false;
  if (doorbell.revents != 0) s_->doorbell.Answer();
  const bool device_woke =
      std::any_of(fds, fds + device_count, [](const pollfd& fd) { return fd.revents != 0; });
  return device_woke && device.SaysRoom(fds, device_count);
}

void Player::Thread::Apply(const Requests& asked) {
  PlayerCore& core = loop_.core();
  if (asked.open) {
    loop_.Open();
    ++opens_answered_;  // the dialogue waits for it, whether the device was open or not
  }
  const Clock::time_point now = Clock::now();
  if (asked.begin) core.BeginTune(asked.begin->serial, now, asked.begin->from);
  if (!asked.tones.empty() || asked.last) core.Queue(asked.tones, asked.last);
  if (asked.stop) core.Stop();
  if (asked.pause) core.Pause();
  if (asked.resume) core.Resume();
}

// Publishes the snapshot, and wakes the dialogue if anything it waits for has changed. While it
// is still at work, the dialogue is to watch it.
void Player::Thread::Publish(bool working) {
  const PlayerCore& core = loop_.core();
  const Clock::time_point now = Clock::now();
  Notifiable notifiable;
  notifiable.opens_answered = opens_answered_;
  notifiable.serial = core.serial();
  notifiable.heard_known = core.clock().Heard(now).has_value();
  notifiable.last_line_due = core.LastLineDue(now);
  notifiable.tune_heard = core.tune_heard();
  notifiable.quiet = core.paused(now) || !core.tune_under_way();
  if (opens_answered_ > 0) {
    const bool silent = !loop_.why_silent().empty() || !core.sound_on();
    notifiable.sound = silent ? PlayerSnapshot::Sound::kSilent : PlayerSnapshot::Sound::kOn;
  }
  notifiable.notices = core.notices();
  {
    const std::lock_guard<std::mutex> lock(s_->mutex);
    PlayerSnapshot& snapshot = s_->snapshot;
    snapshot.sound = notifiable.sound;
    snapshot.why_silent = loop_.why_silent().empty() ? core.why_off() : loop_.why_silent();
    snapshot.opens_answered = opens_answered_;
    snapshot.tune = TuneClock(core.serial(), core.clock(), core.tune_frames(),
                              core.heard_at_frame(), core.tune_heard());
    snapshot.quiet = notifiable.quiet;
    snapshot.notice = core.notice();
    snapshot.notices = core.notices();
    snapshot.work.under_way = working;
    snapshot.wakes_if_stuck = wakes_if_stuck_;
  }
  if (notifiable == notified_) return;
  notified_ = notifiable;
  if (wake_.now) wake_.now();
}
