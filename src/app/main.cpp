// The ostrevan program: runs the game in the working folder, or in the folder given as
// the one argument.
#include <cstdio>

#include "app/app.h"
#include "core/system.h"
#include "platform/codepage.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc > 1 && !process_set_working_folder(argv[1])) {
    std::fprintf(stderr, "ostrevan: cannot open the game folder %s\n", argv[1]);
    return 1;
  }
  codepage_init_from_environment();
  process_on_terminate(engine_request_quit);
  static char empty[] = "";
  char* command_line = empty;
  return win_main(nullptr, nullptr, &command_line, 1);
}
