// The dialogue at its plainest, to measure tune against: the same printf and scanf formats, no
// checks and no flushing of its own. It stops at the first read that finds no number.
#include <cstdio>
#include <vector>

struct Note {
  int length;
  float pitch;
};

int main() {
  std::vector<Note> notes;
  Note note{};
  std::printf("Hello!\nThank you for using my tool!\n");
  std::printf("let's start\n");
  for (;;) {
    std::printf("Note(pitch length):\n");
    if (std::scanf("%f %d", &note.pitch, &note.length) != 2) return 0;
    std::printf("pitch:%f length:%d, right?(RIGHT:0, NO:1)\n", static_cast<double>(note.pitch),
                note.length);
    int right = 0;
    if (std::scanf("%d", &right) != 1) return 0;
    if (right == 1) continue;
    notes.push_back(note);
    std::printf("what do you want to do?\n 0.Next Note\n 1.Play\n 2.Over\n");
    int choose = 0;
    if (std::scanf("%d", &choose) != 1) return 0;
    if (choose == 2) return 0;
  }
}
