// Linked into every program of a thread-sanitizer build (-DTUNE_SANITIZE_THREAD=ON), tests and
// tune alike, so that a program run by a test, with whatever environment, reports as they do.
//
// A report ends the program at once, with status 66, and goes to a file of its own in the folder
// that the tests check at their end (tests/CMakeLists.txt): a program that a test stops, or one
// that leaves with _exit, would otherwise take its report with it.
//
// The sanitizer's second at exit (atexit_sleep_ms), while any other thread lives, is not spent:
// the program leaves a player stuck in a call behind on purpose, and its thread may still be
// returning as the program ends; a second of the sanitizer's own is not a second of ours, and
// the tests time the end of the program. Neither thread touches anything at exit meanwhile.
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0:log_"
         "path=" TUNE_THREAD_SANITIZER_REPORTS;
}

// Reports the sanitizer cannot help making of libraries it did not build: they synchronise
// through atomics of their own, compiled without it, so it sees two threads touch the same memory
// with nothing between them. Only the call into the library that the sanitizer intercepted (a
// memcpy, a mutex) shows in such a report; none of our frames is between the two accesses.
extern "C" const char* __tsan_default_suppressions() {
  return
      // alsa-lib copying into the ring buffer of a sound server's plugin (our player's thread,
      // in snd_pcm_writei) while the plugin's own thread copies out of it (PipeWire's, in its
      // process callback): "data race ... in snd_pcm_area_copy", both accesses a memcpy.
      "race:snd_pcm_area_copy\n"
      // libpulse (the pulse plugin in tune, the monitor's recorder in the tests) hands a mutex
      // it has just made to its mainloop's thread through its own lock-free queue: "data race
      // ... in pa_mutex_lock", an atomic read in pthread_mutex_lock against the malloc that made
      // the mutex.
      "race:libpulsecommon\n"
      "race:libpulse.so\n"
      // PipeWire's ALSA plugin takes its thread loop's lock inside alsa-lib's lock of the device
      // in some calls, and alsa-lib's inside its own in others, all on our player's thread:
      // "lock-order-inversion (potential deadlock) ... in snd_pcm_sw_params_current", the other
      // lock taken in pw_thread_loop_lock.
      "deadlock:pw_thread_loop_lock\n";
}
