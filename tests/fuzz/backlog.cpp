// Backlog blocks (a slot's bklg.qvf after unpacking): a refused block leaves the backlog
// empty; an accepted one is walked as the view shows it, serialised, restored again to the
// same bytes, and appended to.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/mem.h"
#include "core/system.h"
#include "platform/codepage.h"
#include "text/backlog.h"

namespace {

// The backlog record as start-up leaves it for a game without voice icons (no System.ini is
// read: the target never changes the working folder, whose paths libFuzzer uses).
bool start() {
  codepage_set(932);
  g_state.store(STATE_RUNNING);
  void* block = mem_alloc(sizeof(Backlog));
  if (!block) return false;
  g_backlog = new (block) Backlog;
  g_backlog->layout = BacklogLayout{17, 82, 120, 100, 24, 19, 32};
  g_backlog->initialised = 1;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = start();
  if (!started) std::abort();
  // An exact copy, so that a read past the input is a report.
  uint8_t* input = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(input, data, size);
  if (!backlog_restore(input, size)) {
    if (g_backlog->write != 0 || g_backlog->row_count != 0) std::abort();
  } else {
    g_backlog->open = 1;
    for (int back = 0; back < 3; back++) {
      g_backlog->view = -back * 7;
      BacklogShownRow rows[BACKLOG_MAX_ROWS];
      int n = backlog_window(rows, BACKLOG_MAX_ROWS);
      for (int r = 0; r < n; r++)
        if (rows[r].count > BACKLOG_CELLS) std::abort();
    }
    g_backlog->open = 0;
    g_backlog->view = 0;
    uint32_t first_size = 0;
    uint8_t* first = backlog_serialize(&first_size);
    if (!first || !backlog_restore(first, first_size)) std::abort();
    uint32_t second_size = 0;
    uint8_t* second = backlog_serialize(&second_size);
    if (!second || second_size != first_size || std::memcmp(first, second, first_size) != 0)
      std::abort();
    mem_free(first);
    mem_free(second);
    BacklogVoice voice{"A", "v.ogg"};
    if (!backlog_append_char('x', &voice)) std::abort();
  }
  std::free(input);
  return 0;
}
