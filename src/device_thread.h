// Calls into a sound device, made on a thread of their own, so that a device or sound server that
// stops answering inside its library holds up only that thread: the caller stops waiting for it
// once its patience has run out and goes on without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class DeviceThread {
 public:
  // `after_abandoned` runs on the thread after a call that was given up on has returned, before
  // the thread takes another: it releases what that call left behind.
  explicit DeviceThread(std::function<void()> after_abandoned);
  ~DeviceThread();  // lets the thread end once it is free; never waits for it
  DeviceThread(const DeviceThread&) = delete;
  DeviceThread& operator=(const DeviceThread&) = delete;

  // Runs `call` on the device's thread and waits for it for `patience` of the time this process
  // runs: a process stopped meanwhile (Ctrl-Z, a debugger) has not waited. False if it has not
  // returned by then, and at once while a call given up on has not returned yet, or if the thread
  // cannot be started (why_not() says why). What `call` uses must outlive it, since a call given
  // up on may still finish one day.
  bool Run(std::function<void()> call, std::chrono::steady_clock::duration patience);

  // A call was given up on and has not returned yet.
  bool stuck() const;
  const std::string& why_not() const { return why_not_; }

 private:
  struct Shared;
  static void Serve(const std::shared_ptr<Shared>& shared);
  bool Start();

  std::shared_ptr<Shared> shared_;
  std::uint64_t calls_made_ = 0;
  bool started_ = false;  // on the first call, so that a program that plays nothing has no thread
  std::string why_not_;
};
