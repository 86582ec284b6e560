#include "device_thread.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "running_time.h"

struct DeviceThread::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::function<void()> next_call;
  std::function<void()> after_abandoned;
  std::uint64_t calls_finished = 0;
  bool abandoned = false;
  bool stop = false;
};

DeviceThread::DeviceThread(std::function<void()> after_abandoned)
    : shared_(std::make_shared<Shared>()) {
  shared_->after_abandoned = std::move(after_abandoned);
}

DeviceThread::~DeviceThread() {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->stop = true;
  shared_->changed.notify_all();
}

// The thread takes no signals, nor do the threads that sound libraries start from it: Ctrl-C is
// the program's to handle, and would break off a call into the library halfway.
bool DeviceThread::Start() {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  try {
    // Detached, and sharing only what it owns with us, so that it may outlive us stuck in a call.
    std::thread([shared = shared_] { Serve(shared); }).detach();
    started_ = true;
  } catch (const std::system_error& error) {
    why_not_ = std::string("no thread for the audio device: ") + error.code().message();
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started_;
}

bool DeviceThread::Run(std::function<void()> call, std::chrono::steady_clock::duration patience) {
  if (!started_ && !Start()) return false;
  std::unique_lock<std::mutex> lock(shared_->mutex);
  if (shared_->calls_finished < calls_made_) return false;
  const std::uint64_t this_call = ++calls_made_;
  shared_->next_call = std::move(call);
  shared_->changed.notify_all();
  RunningTime waited;
  const auto finished = [&] { return shared_->calls_finished >= this_call; };
  while (!finished()) {
    const std::chrono::steady_clock::duration slice =
        std::min<std::chrono::steady_clock::duration>(patience - waited.total(), kRunningTimeSlice);
    if (slice <= std::chrono::steady_clock::duration::zero()) {
      shared_->abandoned = true;
      return false;
    }
    shared_->changed.wait_for(lock, slice, finished);
    waited.Look(slice);
  }
  return true;
}

bool DeviceThread::stuck() const {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->calls_finished < calls_made_;
}

void DeviceThread::Serve(const std::shared_ptr<Shared>& shared) {
  std::unique_lock<std::mutex> lock(shared->mutex);
  for (;;) {
    shared->changed.wait(lock, [&] { return shared->stop || shared->next_call; });
    if (!shared->next_call) return;
    const std::function<void()> call = std::move(shared->next_call);
    shared->next_call = nullptr;
    lock.unlock();
    call();
    lock.lock();
    if (shared->abandoned) {
      shared->abandoned = false;
      lock.unlock();
      shared->after_abandoned();
      lock.lock();
    }
    ++shared->calls_finished;
    shared->changed.notify_all();
  }
}
