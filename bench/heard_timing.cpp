// Finds each note of a tune in a recording of what was heard, places it on the monotonic clock,
// and sets it against the moments a timed session (bench/timed_session.cpp) stamped: when each
// listing line came, when the play was asked for, when the note prompt came back.
//
//   heard_timing REFERENCE.wav NOTES HEARD [options]
//     REFERENCE.wav  the program's own samples of the tune (ALSA's file plugin), to be found again
//     NOTES          the tune, a note a line: "pitch length"
//     HEARD          the test device's WAV (frame k heard at its first start + latency + k/rate),
//                    or raw 16-bit mono samples with --timeline
//   --latency-ms MS     the test device's latency
//   --timeline FILE     lines "FRAME NS": the monotonic time at which that frame of HEARD was heard
//   --session FILE      the timed session's stamps
//   --plays N           the tune was played N times, one after another (joins between plays are
//                       not counted)
//   --brief             only the join and whole columns, to stand beside another table
//   --summary FILE      key=value figures for the bench's summary
//
// A note's onset is its first sample that is not zero (notes fade in from zero); a note is whole
// when every sample from its first to its last sound is heard, in a row, as it was made.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sound_analysis.h"
#include "synth.h"

namespace {

using Samples = std::vector<std::int16_t>;
using Nanoseconds = std::int64_t;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr unsigned kRate = 48000;

struct Note {
  double pitch = 0;
  long ms = 0;
  bool audible = false;  // as the program sounds it: a tone it can make, long enough to fade
};

std::vector<Note> ReadNotes(const std::string& path) {
  std::ifstream file(path);
  std::vector<Note> notes;
  Note note;
  while (file >> note.pitch >> note.ms) {
    const auto hz = static_cast<std::uint64_t>(note.pitch);
    const std::uint64_t frames = ToneFrames(static_cast<std::uint32_t>(note.ms), kRate);
    note.audible = note.pitch >= 1 && hz * 2 < kRate && frames >= 2;
    notes.push_back(note);
  }
  return notes;
}

struct Span {
  std::size_t begin = kNone;  // the first sample not zero
  std::size_t end = kNone;    // after the last
  std::size_t size() const { return end - begin; }
};

// The tones of a recording, from the first sound to the last: a tone's fades end in zeros, at least
// one at each end, so two zeros in a row part two tones; inside a tone a sine meets at most one.
std::vector<Span> Tones(const Samples& samples) {
  std::vector<Span> tones;
  std::size_t zeros = 2;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] == 0) {
      ++zeros;
      continue;
    }
    if (zeros >= 2) tones.push_back({i, i});
    tones.back().end = i + 1;
    zeros = 0;
  }
  return tones;
}

// The heard sample stands for the made one: a server may take samples through floating point.
bool Same(std::int16_t heard, std::int16_t made) { return std::abs(heard - made) <= 2; }

bool MatchesAt(const Samples& heard, std::size_t at, const std::int16_t* made, std::size_t count) {
  if (at + count > heard.size()) return false;
  for (std::size_t k = 0; k < count; ++k) {
    if (!Same(heard[at + k], made[k])) return false;
  }
  return true;
}

std::size_t Find(const Samples& heard, std::size_t from, const std::int16_t* made,
                 std::size_t count) {
  for (std::size_t at = from; at + count <= heard.size(); ++at) {
    if (heard[at] != 0 && MatchesAt(heard, at, made, count)) return at;
  }
  return kNone;
}

struct Found {
  Span span;           // in the heard recording; begin kNone if not heard
  bool whole = false;  // every sample, in a row
  long missing = 0;    // frames it came short (lost) or, if negative, longer (silence inside)
};

// Looks for a tone made as `made` in what was heard, from `from` on: its start, and its end, which
// is sought on its own if the tone did not come whole.
Found FindTone(const Samples& heard, std::size_t from, const std::int16_t* made,
               std::size_t length) {
  const std::size_t window = std::min<std::size_t>(64, length);
  Found found;
  const std::size_t start = Find(heard, from, made, window);
  if (start == kNone) return found;
  found.span = {start, start + length};
  found.whole = MatchesAt(heard, start, made, length);
  if (found.whole) return found;
  const std::size_t tail = Find(heard, start + 1, made + length - window, window);
  found.span.end = tail == kNone ? std::min(heard.size(), start + length) : tail + window;
  found.missing = static_cast<long>(length) - static_cast<long>(found.span.size());
  return found;
}

// Where each frame of the recording was heard on the monotonic clock: stamps of frames, each
// good to its own error; a frame takes the median placing of the stamps around it.
class Timeline {
 public:
  void Add(std::size_t frame, Nanoseconds at) { offsets_.push_back({frame, at - FrameNs(frame)}); }
  bool empty() const { return offsets_.empty(); }

  Nanoseconds At(double frame) const {
    constexpr double kAround = kRate;  // a second either side
    std::vector<Nanoseconds> near;
    for (const auto& [stamped, offset] : offsets_) {
      if (std::abs(static_cast<double>(stamped) - frame) <= kAround) near.push_back(offset);
    }
    if (near.empty()) near.push_back(Nearest(frame));
    std::nth_element(near.begin(), near.begin() + near.size() / 2, near.end());
    return static_cast<Nanoseconds>(frame * 1e9 / kRate) + near[near.size() / 2];
  }

  // How far the stamps of frames in [from, to) stray from the placing the others give their
  // frames, in ms.
  void Spread(double from, double to, double& largest, double& typical) const {
    std::vector<double> straying;
    for (const auto& [frame, offset] : offsets_) {
      if (static_cast<double>(frame) < from || static_cast<double>(frame) >= to) continue;
      straying.push_back(std::abs(static_cast<double>(offset + FrameNs(frame) - At(frame))) / 1e6);
    }
    std::sort(straying.begin(), straying.end());
    largest = straying.empty() ? 0 : straying.back();
    typical = straying.empty() ? 0 : straying[straying.size() / 2];
  }
  std::size_t stamps() const { return offsets_.size(); }

 private:
  static Nanoseconds FrameNs(std::size_t frame) {
    return static_cast<Nanoseconds>(static_cast<double>(frame) * 1e9 / kRate);
  }
  Nanoseconds Nearest(double frame) const {
    const auto nearest =
        std::min_element(offsets_.begin(), offsets_.end(), [frame](const auto& a, const auto& b) {
          return std::abs(static_cast<double>(a.first) - frame) <
                 std::abs(static_cast<double>(b.first) - frame);
        });
    return nearest->second;
  }
  std::vector<std::pair<std::size_t, Nanoseconds>> offsets_;
};

// The test device's placing, from its WAV's "rtdv" chunk: its first start.
Nanoseconds FirstStartNs(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  unsigned char bytes[64] = {};
  file.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  if (std::memcmp(bytes + 36, "rtdv", 4) != 0) return 0;
  std::uint64_t at = 0;
  for (int i = 7; i >= 0; --i) at = at << 8 | bytes[56 + i];
  return static_cast<Nanoseconds>(at);
}

Samples ReadRaw(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
  Samples samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

struct Session {
  Nanoseconds start = 0;
  Nanoseconds play = 0;
  Nanoseconds prompt = 0;
  Nanoseconds exit = 0;
  std::map<long, Nanoseconds> lines;  // by the note's place in the listing
};

Session ReadSession(const std::string& path) {
  Session session;
  std::ifstream file(path);
  std::string kind;
  long long at = 0;
  while (file >> kind >> at) {
    std::string rest;
    std::getline(file, rest);
    if (kind == "start") session.start = at;
    if (kind == "play") session.play = at;
    if (kind == "prompt") session.prompt = at;
    if (kind == "exit") session.exit = at;
    if (kind == "line" && rest.rfind(" Note:", 0) == 0) {
      session.lines[std::atol(rest.c_str() + 6)] = at;
    }
  }
  return session;
}

struct Options {
  std::string reference;
  std::string notes;
  std::string heard;
  std::string timeline;
  std::string session;
  std::string summary;
  double latency_ms = -1;
  int plays = 1;
  bool brief = false;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--latency-ms" && has_value) {
      options.latency_ms = std::atof(argv[++i]);
    } else if (arg == "--timeline" && has_value) {
      options.timeline = argv[++i];
    } else if (arg == "--session" && has_value) {
      options.session = argv[++i];
    } else if (arg == "--summary" && has_value) {
      options.summary = argv[++i];
    } else if (arg == "--plays" && has_value) {
      options.plays = std::atoi(argv[++i]);
    } else if (arg == "--brief") {
      options.brief = true;
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 3) {
    std::fprintf(stderr, "usage: heard_timing REFERENCE.wav NOTES HEARD [options]\n");
    std::exit(2);
  }
  options.reference = files[0];
  options.notes = files[1];
  options.heard = files[2];
  return options;
}

struct HeardNote {
  const Note* note = nullptr;
  int play = 0;
  long index = 0;      // in the listing
  Span made;           // in the reference
  Found found;         // in the recording; rests have none
  double join_ms = 0;  // silence beyond the made one before this tone, since the tone before it
  bool has_join = false;
};

class Analysis {
 public:
  explicit Analysis(const Options& options) : options_(options) {}

  bool Load() {
    reference_ = ReadWav(options_.reference).samples;
    notes_ = ReadNotes(options_.notes);
    made_ = Tones(reference_);
    const auto audible =
        std::count_if(notes_.begin(), notes_.end(), [](const Note& n) { return n.audible; });
    if (made_.size() != static_cast<std::size_t>(audible)) {
      std::fprintf(stderr, "heard_timing: %zu tones in the reference, %ld in the tune\n",
                   made_.size(), static_cast<long>(audible));
      return false;
    }
    return LoadHeard();
  }

  void Match() {
    std::size_t from = 0;
    for (int play = 0; play < options_.plays; ++play) {
      std::size_t tone = 0;
      std::size_t last_tone = kNone;  // in heard_notes_
      for (std::size_t i = 0; i < notes_.size(); ++i) {
        HeardNote note;
        note.note = &notes_[i];
        note.play = play;
        note.index = static_cast<long>(i);
        if (notes_[i].audible) {
          note.made = made_[tone++];
          note.found =
              FindTone(heard_, from, reference_.data() + note.made.begin, note.made.size());
          if (note.found.span.begin != kNone) from = note.found.span.end;
          if (last_tone != kNone) Join(heard_notes_[last_tone], note);
        }
        heard_notes_.push_back(note);
        if (notes_[i].audible) last_tone = heard_notes_.size() - 1;
      }
    }
  }

  void Print() const {
    if (!options_.brief) {
      std::printf("%5s %8s %6s %9s %8s %s\n", "note", "Hz", "ms", "line ms", "join ms", "whole");
    } else {
      std::printf("%8s %s\n", "join ms", "whole");
    }
    for (const HeardNote& note : heard_notes_) {
      if (note.play > 0) continue;  // the table is the first play's
      if (!options_.brief) {
        std::printf("%5ld %8.2f %6ld %9s ", note.index, note.note->pitch, note.note->ms,
                    LineText(note).c_str());
      }
      std::printf("%8s %s\n", JoinText(note).c_str(), WholeText(note).c_str());
    }
  }

  void Summarize() const {
    std::ostringstream summary;
    summary << "tones=" << TonesOfPlays() << " whole=" << WholeTones() << " heard=" << HeardTones()
            << " gaps=" << Gaps() << " longest_gap_ms=" << Fixed(LongestGap())
            << " whole_plays=" << WholePlays() << " longest_break_ms=" << Fixed(LongestBreak())
            << " most_lost_ms=" << Fixed(MostLost());
    if (!session_.lines.empty()) SummarizeLines(summary);
    if (session_.play != 0) SummarizePlay(summary);
    if (session_.play == 0 && session_.start != 0) SummarizePlain(summary);
    if (!timeline_.empty()) {
      double largest = 0;
      double typical = 0;
      timeline_.Spread(FirstHeardFrame() - kRate, LastHeardFrame() + kRate, largest, typical);
      summary << " stamps=" << timeline_.stamps() << " stamp_stray_ms=" << Fixed(largest)
              << " stamp_typical_ms=" << Fixed(typical);
    }
    if (!options_.summary.empty()) std::ofstream(options_.summary) << summary.str() << "\n";
  }

 private:
  bool LoadHeard() {
    if (!options_.session.empty()) session_ = ReadSession(options_.session);
    if (!options_.timeline.empty()) {
      heard_ = ReadRaw(options_.heard);
      std::ifstream file(options_.timeline);
      std::size_t frame = 0;
      long long at = 0;
      while (file >> frame >> at) timeline_.Add(frame, at);
      return true;
    }
    heard_ = ReadWav(options_.heard).samples;
    const Nanoseconds first_start = FirstStartNs(options_.heard);
    if (first_start != 0 && options_.latency_ms >= 0) {
      timeline_.Add(0, first_start + static_cast<Nanoseconds>(options_.latency_ms * 1e6));
    }
    return true;
  }

  void Join(const HeardNote& before, HeardNote& note) {
    if (before.found.span.begin == kNone || note.found.span.begin == kNone) return;
    const auto made_gap = static_cast<double>(note.made.begin) - before.made.end;
    const auto heard_gap = static_cast<double>(note.found.span.begin) - before.found.span.end;
    note.join_ms = (heard_gap - made_gap) * 1000 / kRate;
    note.has_join = true;
  }

  // When a note begins to be heard: a tone at its first sound, a rest when the sound before it
  // ends.
  bool HeardAt(const HeardNote& note, Nanoseconds& at) const {
    if (timeline_.empty()) return false;
    if (note.note->audible) {
      if (note.found.span.begin == kNone) return false;
      at = timeline_.At(static_cast<double>(note.found.span.begin));
      return true;
    }
    for (auto it = heard_notes_.begin(); &*it != &note; ++it) {
      if (it->note->audible && it->found.span.begin != kNone && it->play == note.play) {
        at = timeline_.At(static_cast<double>(it->found.span.end));
      }
    }
    return at != 0;
  }

  bool LineOffsetMs(const HeardNote& note, double& offset) const {
    const auto line = session_.lines.find(note.index);
    Nanoseconds heard = 0;
    if (line == session_.lines.end() || note.play > 0 || !HeardAt(note, heard)) return false;
    offset = static_cast<double>(line->second - heard) / 1e6;
    return true;
  }

  std::string LineText(const HeardNote& note) const {
    double offset = 0;
    if (!LineOffsetMs(note, offset)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f%s", offset, note.note->audible ? "" : "r");
    return text;
  }

  static std::string JoinText(const HeardNote& note) {
    if (!note.has_join) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", note.join_ms);
    return text;
  }

  static std::string WholeText(const HeardNote& note) {
    if (!note.note->audible) return "rest";
    if (note.found.span.begin == kNone) return "NOT HEARD";
    if (note.found.whole) return "yes";
    char text[64];
    std::snprintf(text, sizeof text, "NO: %+.1f ms", -note.found.missing * 1000.0 / kRate);
    return text;
  }

  double FirstHeardFrame() const {
    for (const HeardNote& n : heard_notes_) {
      if (n.found.span.begin != kNone) return static_cast<double>(n.found.span.begin);
    }
    return 0;
  }
  double LastHeardFrame() const {
    double last = 0;
    for (const HeardNote& n : heard_notes_) {
      if (n.found.span.begin != kNone) last = static_cast<double>(n.found.span.end);
    }
    return last;
  }

  long TonesOfPlays() const {
    return std::count_if(heard_notes_.begin(), heard_notes_.end(),
                         [](const HeardNote& n) { return n.note->audible; });
  }
  long WholeTones() const {
    return std::count_if(heard_notes_.begin(), heard_notes_.end(),
                         [](const HeardNote& n) { return n.note->audible && n.found.whole; });
  }
  long HeardTones() const {
    return std::count_if(heard_notes_.begin(), heard_notes_.end(), [](const HeardNote& n) {
      return n.note->audible && n.found.span.begin != kNone;
    });
  }
  // Joins with more than a millisecond of silence beyond what was made.
  long Gaps() const {
    return std::count_if(heard_notes_.begin(), heard_notes_.end(),
                         [](const HeardNote& n) { return n.has_join && n.join_ms > 1.0; });
  }
  double LongestGap() const {
    double longest = 0;
    for (const HeardNote& n : heard_notes_) {
      if (n.has_join) longest = std::max(longest, n.join_ms);
    }
    return longest;
  }
  // The most a note heard in pieces was drawn out by silence inside it.
  double LongestBreak() const {
    double longest = 0;
    for (const HeardNote& n : heard_notes_) {
      longest = std::max(longest, -n.found.missing * 1000.0 / kRate);
    }
    return longest;
  }
  // The most a note heard in pieces came short by: frames lost, or heard over one another.
  double MostLost() const {
    double most = 0;
    for (const HeardNote& n : heard_notes_) most = std::max(most, n.found.missing * 1000.0 / kRate);
    return most;
  }
  int WholePlays() const {
    int whole = 0;
    for (int play = 0; play < options_.plays; ++play) {
      whole += std::all_of(heard_notes_.begin(), heard_notes_.end(), [play](const HeardNote& n) {
        return n.play != play || !n.note->audible || n.found.whole;
      });
    }
    return whole;
  }

  void SummarizeLines(std::ostringstream& summary) const {
    std::vector<double> offsets;
    std::vector<double> others;  // the lines after the first
    for (const HeardNote& note : heard_notes_) {
      double offset = 0;
      if (!LineOffsetMs(note, offset)) continue;
      offsets.push_back(offset);
      if (note.index == 0) {
        summary << " first_line_ms=" << Fixed(offset);
      } else {
        others.push_back(offset);
      }
    }
    if (!others.empty()) {
      summary << " other_lines_earliest_ms="
              << Fixed(*std::min_element(others.begin(), others.end())) << " other_lines_latest_ms="
              << Fixed(*std::max_element(others.begin(), others.end()));
    }
    if (offsets.empty()) return;
    const long on_time =
        std::count_if(offsets.begin(), offsets.end(), [](double o) { return o >= -30 && o <= 0; });
    const long late = std::count_if(offsets.begin(), offsets.end(), [](double o) { return o > 0; });
    summary << " lines=" << offsets.size() << " lines_on_time=" << on_time << " lines_late=" << late
            << " line_earliest_ms=" << Fixed(*std::min_element(offsets.begin(), offsets.end()))
            << " line_latest_ms=" << Fixed(*std::max_element(offsets.begin(), offsets.end()));
  }

  // First sound after the "1" and the prompt after the last sound.
  void SummarizePlay(std::ostringstream& summary) const {
    Nanoseconds first = 0;
    Nanoseconds last_end = 0;
    for (const HeardNote& note : heard_notes_) {
      if (note.play != 0 || !note.note->audible || note.found.span.begin == kNone) continue;
      if (timeline_.empty()) continue;
      if (first == 0) first = timeline_.At(static_cast<double>(note.found.span.begin));
      last_end = timeline_.At(static_cast<double>(note.found.span.end));
    }
    if (first != 0) summary << " first_sound_ms=" << Fixed((first - session_.play) / 1e6);
    if (first != 0 && options_.latency_ms >= 0) {
      summary << " beyond_latency_ms="
              << Fixed((first - session_.play) / 1e6 - options_.latency_ms);
    }
    if (last_end != 0 && session_.prompt != 0) {
      summary << " prompt_after_end_ms=" << Fixed((session_.prompt - last_end) / 1e6);
    }
    if (session_.prompt != 0)
      summary << " play_wall_ms=" << Fixed((session_.prompt - session_.play) / 1e6);
  }

  // A program given the samples at its start: its first sound after it started, its wall time.
  void SummarizePlain(std::ostringstream& summary) const {
    for (const HeardNote& note : heard_notes_) {
      if (!note.note->audible || note.found.span.begin == kNone || timeline_.empty()) continue;
      const Nanoseconds first = timeline_.At(static_cast<double>(note.found.span.begin));
      summary << " first_sound_ms=" << Fixed((first - session_.start) / 1e6);
      if (options_.latency_ms >= 0) {
        summary << " beyond_latency_ms="
                << Fixed((first - session_.start) / 1e6 - options_.latency_ms);
      }
      break;
    }
    if (session_.exit != 0) summary << " wall_ms=" << Fixed((session_.exit - session_.start) / 1e6);
  }

  static std::string Fixed(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
  }

  const Options& options_;
  Samples reference_;
  Samples heard_;
  std::vector<Note> notes_;
  std::vector<Span> made_;
  Timeline timeline_;
  Session session_;
  std::vector<HeardNote> heard_notes_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  Analysis analysis(options);
  try {
    if (!analysis.Load()) return 1;
  } catch (const std::exception& e) {  // a recording that is missing or is no WAV
    std::fprintf(stderr, "heard_timing: %s\n", e.what());
    return 1;
  }
  analysis.Match();
  analysis.Print();
  analysis.Summarize();
  return 0;
}
