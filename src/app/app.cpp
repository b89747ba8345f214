// The spine of the engine: start-up chain, main loop, restart and shutdown.
#include "app/app.h"

#include <cpuid.h>

#include <cstdlib>
#include <string>

#include "core/archive.h"
#include "core/cursor.h"
#include "core/file.h"
#include "core/settings.h"
#include "core/strings.h"
#include "core/system.h"
#include "core/thread.h"
#include "core/window.h"
#include "core/wndproc.h"
#include "graphics/blend.h"
#include "graphics/control_bar.h"
#include "graphics/display.h"
#include "graphics/image.h"
#include "graphics/present.h"
#include "platform/codepage.h"
#include "platform/instance.h"
#include "platform/message.h"
#include "platform/msgbox.h"
#include "platform/sysinfo.h"
#include "platform/window.h"
#include "scene/scene.h"
#include "script/mode.h"
#include "script/save.h"
#include "script/script.h"
#include "sound/movie.h"
#include "sound/sound.h"
#include "text/backlog.h"
#include "text/font.h"
#include "text/text.h"
#include "text/wait_icon.h"

namespace {

// The engine's own destination for requests that reach the process rather than a window
// (a second start asking the running one to come to the front).
constexpr WindowId APP_WINDOW = 0xFFFF0001u;
constexpr uint32_t UM_RAISE = WM_USER + 100;

void raise_main_window() {
  if (g_app_raise) {
    g_app_raise();
  } else if (g_window.main) {
    wnd_raise(g_window.main);
  }
}

intptr_t app_proc(WindowId window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (message == UM_RAISE) {
    raise_main_window();
    return 0;
  }
  return msg_default(window, message, wparam, lparam);
}

void on_raise_request(void*) { msg_post(APP_WINDOW, UM_RAISE, 0, 0); }

int quit_requested() { return g_quit.load(); }

uint32_t cpu_features_cpuid() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  return d;
}

// The window procedures reach the scene, the play modes and the system scripts through
// their hooks.
void connect_window_procedures() {
  WndProcHooks& h = g_wndproc_hooks;
  h.scene_live = scene_is_live;
  h.scene_resume_media = scene_resume_media;
  h.run_system_script = script_run_system_script;
  h.set_text_erase = [](int on) { mode_set_text_erase(on); };
  h.cancel_text_auto = [] { mode_cancel_text_auto(); };
  h.set_skip = [](int on) { mode_set_skip(on); };
  h.menu_allowed = mode_menu_allowed;
}

// Runs the steps in order up to the first that fails. A failed step that did not say why
// (on standard error or in a box shown there) is named in one line there, so a start never
// fails without a word.
int run_chain(const AppStep* steps) {
  for (int i = 0; i < APP_MAX_STEPS && steps[i].run; i++) {
    const unsigned reported = msgbox_print_count();
    if (steps[i].run()) continue;
    if (msgbox_print_count() == reported) {
      const std::string line = std::string("cannot start: ") + (steps[i].name ? steps[i].name : "a step") + " failed";
      msgbox_print_line(line.c_str());
    }
    return 0;
  }
  return 1;
}

void run_all(const AppStep* steps) {
  for (int i = 0; i < APP_MAX_STEPS && steps[i].run; i++) steps[i].run();
}

}  // namespace

uint32_t (*g_cpu_features)() = cpu_features_cpuid;
void (*g_app_raise)() = nullptr;

// Each subsystem's step joins its chain here once the subsystem exists.
AppStep g_app_init_steps[APP_MAX_STEPS] = {
    {"image_init_luma_tables", image_init_luma_tables},
    {"control_bar_init", control_bar_init},
    {"wndproc_init", wndproc_init},
    {"movie_init", movie_init},
    {"window_init", window_init},
    {"d3d_create", d3d_create},
    {"display_init", display_init},
    {"system_read_dxdiag", system_read_dxdiag},
    {"glyph_cache_init", glyph_cache_init},
    {"backlog_init", backlog_init},
};

AppStep g_app_reset_steps[APP_MAX_STEPS] = {
    {"settings_load", settings_load},
    {"threads_init", threads_init},
    {"render_start", render_start},
    {"sound_init", sound_init},
    {"text_settings_load", text_settings_load},
    {"scene_init", scene_init},
    {"script_start", script_start},
};

AppStep g_app_stop_steps[APP_MAX_STEPS] = {
    {"scene_shutdown", scene_shutdown},
    {"script_stop_all", script_stop_all},
    {"scene_close_events", scene_close_events},
    {"backlog_stop_voice", backlog_stop_voice},
    {"sound_shutdown", sound_shutdown},
    {"render_stop", render_stop},
    {"threads_shutdown", threads_shutdown},
};

AppStep g_app_shutdown_steps[APP_MAX_STEPS] = {
    {"display_shutdown", display_shutdown},
    {"d3d_shutdown", d3d_shutdown},
    {"window_shutdown", window_shutdown},
    {"control_bar_free", control_bar_free},
    {"backlog_free", backlog_free},
};

int win_main(void* instance, void* prev_instance, char** command_line, int show_command) {
  if (app_init(instance, prev_instance, command_line, show_command) == 0 && g_system.initialised.load()) {
    if (app_main_loop() == 0) {
      app_shutdown();
      return 0;
    }
  }
  app_shutdown();
  return 1;
}

int app_init(void* instance, void* prev_instance, char** command_line, int show_command) {
  connect_window_procedures();
  const unsigned reported = msgbox_print_count();
  if (!system_init(instance, prev_instance, command_line, show_command)) {
    if (msgbox_print_count() == reported) msgbox_print_line("cannot start: system_init failed");
    return 1;
  }
  if (!run_chain(g_app_init_steps)) return 1;
  engine_set_state(STATE_RESET);
  return 0;
}

int (*g_app_load_request)() = save_handle_load_request;

int app_main_loop() {
  while (!g_quit.load()) {
    int state = g_state.load();
    if (state == STATE_RESET) {
      if (!app_reset()) return 1;
    }
    // A load that failed asked for the end (it said why): the program ends with 1.
    if (state == STATE_LOAD_REQUEST && g_app_load_request && !g_app_load_request() && g_quit.load())
      return 1;
    app_pump_message();
    d3d_check_device();
  }
  return 0;
}

int app_reset() {
  int prev = g_prev_state.load();
  if (prev == STATE_RUNNING || prev == STATE_SYSTEM_SCRIPT) run_all(g_app_stop_steps);
  if (!run_chain(g_app_reset_steps)) return 0;
  engine_set_state(STATE_RUNNING);
  return 1;
}

int app_shutdown() {
  // A shutdown is a quit: the threads the stop steps join are woken out of their waits
  // first (a script parked in a select or a long Wait would otherwise outlive its stop).
  engine_request_quit();
  run_all(g_app_stop_steps);
  run_all(g_app_shutdown_steps);
  system_shutdown();
  return 0;
}

int system_init(void* instance, void* prev_instance, char** command_line, int show_command) {
  if (g_system.initialised.load()) return 1;
  system_block_clear();
  msg_init();
  msg_set_quit_check(quit_requested);
  msg_set_proc(APP_WINDOW, app_proc);
  if (!system_check_cpu()) return 0;
  file_unload(nullptr);  // an empty preload cache
  if (!archive_init()) return 0;
  if (!system_single_instance(&g_system)) return 0;
  if (!threads_init()) return 0;
  g_system.os_code = system_os_code();
  g_system.instance = instance;
  g_system.prev_instance = prev_instance;
  g_system.command_line = command_line;
  g_system.show_command = show_command;
  g_quit.store(0);
  if (!system_events_create()) return 0;
  if (!wait_icon_load(&g_wait_icon_frames)) return 0;
  system_block_defaults();
  if (!cursor_init(&g_system.cursor)) return 0;
  g_system.initialised.store(1);
  return 1;
}

int system_shutdown() {
  if (!g_system.initialised.load()) return 1;
  engine_request_quit();
  g_system.initialised.store(0);
  system_events_close();
  wait_icon_free(&g_wait_icon_frames);
  if (g_system.cursor.idle_event) handle_close(g_system.cursor.idle_event);
  g_system.cursor.idle_event = 0;
  g_cursor = nullptr;
  cursor_shutdown();
  if (g_system.instance_mutex) instance_release();
  g_system.instance_mutex = 0;
  file_unload(nullptr);
  archive_shutdown();
  msg_shutdown();
  return 1;
}

int system_single_instance(SystemBlock* block) {
  const char* name = std::getenv("OSTREVAN_INSTANCE_NAME");
  if (!name || !*name) name = INSTANCE_DEFAULT_NAME;
  // A second start asks the running instance to come to the front and ends.
  const int acquired = instance_acquire(name, on_raise_request, nullptr);
  if (acquired == 0)
    msgbox_print_line("cannot start: the game is already running (its window was asked to come to the front)");
  if (acquired != 1) return 0;
  block->instance_mutex = 1;
  return 1;
}

int system_check_cpu() {
  constexpr uint32_t kMmxAndSse = 0x2800000;
  if ((g_cpu_features() & kMmxAndSse) == kMmxAndSse) return 1;
  return show_message_box(nullptr, STR_CPU_WARNING, MB_YESNO | MB_ICONWARNING) == IDYES ? 0 : 1;
}

int system_os_code() {
  int platform_id = 0, major = 0, minor = 0;
  if (!os_version_query(&platform_id, &major, &minor)) return 0;
  return os_code_from_version(platform_id, major, minor);
}

namespace {
// Converts a UTF-8 text into the code page, into a fixed buffer; '?' marks characters the
// code page lacks and is removed where asked, closing the gap.
void store_info(const std::string& utf8, char* out, size_t size, bool drop_unknown) {
  std::string text;
  if (!utf8_to_cp(utf8.data(), utf8.size(), text)) text.clear();
  size_t n = 0;
  for (char c : text) {
    if (drop_unknown && c == '?') continue;
    if (n + 1 >= size) break;
    out[n++] = c;
  }
  out[n] = '\0';
}
}  // namespace

int system_read_dxdiag() {
  store_info(sysinfo_os(), g_system.os_name, sizeof g_system.os_name, true);
  store_info(sysinfo_processor(), g_system.processor, sizeof g_system.processor, true);
  store_info(sysinfo_memory(), g_system.memory, sizeof g_system.memory, false);
  store_info(sysinfo_display(), g_system.display_device, sizeof g_system.display_device, true);
  g_system.directx_version[0] = '\0';  // there is no DirectX to report
  return 1;
}

void app_pump_message() {
  Message msg;
  if (!msg_get(&msg)) return;
  LockGuard guard(LOCK_MESSAGE);
  msg_dispatch(&msg);
}
