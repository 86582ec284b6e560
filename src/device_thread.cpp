#include "device_thread.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "running_time.h"

struct DeviceThread::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::function<void()> next_call;
  std::uint64_t calls_finished = 0;
  bool stop = false;
};

DeviceThread::DeviceThread() : shared_(std::make_shared<Shared>()) {}

DeviceThread::~DeviceThread() {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->stop = true;
  shared_->changed.notify_all();
}

bool DeviceThread::Start() {
  try {
    // Detached, and sharing only what it owns with us, so that it may outlive us stuck in a call.
    std::thread([shared = shared_] { Serve(shared); }).detach();
  } catch (const std::system_error&) {
    given_up_ = true;
    return false;
  }
  started_ = true;
  return true;
}

bool DeviceThread::Run(std::function<void()> call, std::chrono::steady_clock::duration patience) {
  if (given_up_ || (!started_ && !Start())) return false;
  std::unique_lock<std::mutex> lock(shared_->mutex);
  const std::uint64_t this_call = shared_->calls_finished + 1;
  shared_->next_call = std::move(call);
  shared_->changed.notify_all();
  RunningTime waited;
  const auto finished = [&] { return shared_->calls_finished >= this_call; };
  while (!finished()) {
    const std::chrono::steady_clock::duration slice =
        std::min<std::chrono::steady_clock::duration>(patience - waited.total(), kRunningTimeSlice);
    if (slice <= std::chrono::steady_clock::duration::zero()) {
      given_up_ = true;
      return false;
    }
    shared_->changed.wait_for(lock, slice, finished);
    waited.Look(slice);
  }
  return true;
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
    ++shared->calls_finished;
    shared->changed.notify_all();
  }
}
