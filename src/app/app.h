// Start-up, main loop, restart and shutdown of the engine, and the process-level services
// that start-up needs.
#pragma once
#include <cstdint>

struct SystemBlock;

// The program entry: runs the start-up chain, the main loop and the shutdown chain;
// returns the exit code, 0 or 1.
int win_main(void* instance, void* prev_instance, char** command_line, int show_command);

// Returns 0 on success and 1 on failure (the one function that reports success as 0).
int app_init(void* instance, void* prev_instance, char** command_line, int show_command);
// 0 when the loop ended through g_quit, 1 when app_reset failed.
int app_main_loop();
// The handler of STATE_LOAD_REQUEST: the save module's load (tests count through it).
extern int (*g_app_load_request)();
int app_reset();
int app_shutdown();
int system_init(void* instance, void* prev_instance, char** command_line, int show_command);
int system_shutdown();

void app_pump_message();

int system_single_instance(SystemBlock* block);
int system_check_cpu();
int system_os_code();
int system_read_dxdiag();


// The chains, as tables of steps so that each subsystem's step is visible in one place.
// A step returns non-zero on success.
struct AppStep {
  const char* name;
  int (*run)();
};
constexpr int APP_MAX_STEPS = 16;
extern AppStep g_app_init_steps[APP_MAX_STEPS];      // after system_init; null-terminated
extern AppStep g_app_reset_steps[APP_MAX_STEPS];     // run by app_reset in order
extern AppStep g_app_stop_steps[APP_MAX_STEPS];      // the stop sequence of app_reset
extern AppStep g_app_shutdown_steps[APP_MAX_STEPS];  // after the stop sequence

// The processor features (CPUID leaf 1, EDX) that system_check_cpu reads; tests replace it.
extern uint32_t (*g_cpu_features)();
// Brings the main window to the front when a second start asks for it (the window module
// installs it).
extern void (*g_app_raise)();
