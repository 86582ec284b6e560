// The program's texts, as tests expect them byte for byte.
#pragma once

#include <string>

inline const std::string kGreeting = "Hello!\nThank you for using my tool!\nlet's start\n";
inline const std::string kPrompt = "Note(pitch length):\n";
inline const std::string kMenu = "what do you want to do?\n 0.Next Note\n 1.Play\n 2.Over\n";

// What the program writes before it reads anything.
inline const std::string kStart = kGreeting + kPrompt;

inline std::string Echo(const std::string& pitch, const std::string& length) {
  return "pitch:" + pitch + " length:" + length + ", right?(RIGHT:0, NO:1)\n";
}

// The echo of the note most transcripts use.
inline const std::string kA440 = Echo("440.000000", "500");

inline std::string SongLength(int count) { return "SongLength:" + std::to_string(count) + "\n"; }

inline std::string Listed(int i, const std::string& pitch, const std::string& length) {
  return "Note:" + std::to_string(i) + ", pitch:" + pitch + ", length:" + length + "\n";
}
