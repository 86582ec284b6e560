// Calls into a sound device, made on a thread of their own, so that a device or sound server that
// stops answering inside its library holds up only that thread: the caller stops waiting for it
// once its patience has run out and leaves it behind.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

class DeviceThread {
 public:
  DeviceThread();
  ~DeviceThread();  // lets the thread end once it is free; never waits for it
  DeviceThread(const DeviceThread&) = delete;
  DeviceThread& operator=(const DeviceThread&) = delete;

  // Runs `call` on the device's thread and waits for it for `patience` of the time this process
  // runs: a process stopped meanwhile (Ctrl-Z, a debugger) has not waited. False if it has not
  // returned by then: the thread is given up on, and no later call runs. What `call` uses must
  // outlive it, since a call given up on may still finish one day. False too if the thread
  // cannot be started.
  bool Run(std::function<void()> call, std::chrono::steady_clock::duration patience);

  bool given_up() const { return given_up_; }

 private:
  struct Shared;
  static void Serve(const std::shared_ptr<Shared>& shared);
  bool Start();

  std::shared_ptr<Shared> shared_;
  bool started_ = false;  // on the first call, so that a program that plays nothing has no thread
  bool given_up_ = false;
};
