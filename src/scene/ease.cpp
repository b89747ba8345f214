/*
 * Builds the easing tables behind the EaseCurve type and picks a builder from a script name. Every
 * builder goes through fill, which (re)allocates the slot with ease_table_alloc and then writes
 * steps + 1 entries, amplitude times the curve at t. Each curve is 0 at t = 0 and 1 at t = 1, so
 * entry 0 is 0 and the last entry is about the amplitude. ease_select only sums bytes, so it never
 * fails: a sum it doesn't know yields ease_linear.
 */
#include "scene/ease.h"

#include <cmath>
#include <cstddef>

#include "core/mem.h"

namespace {

// Larger tables than this are refused; the tweens never ask for more than 65,535 steps.
constexpr int kMaxSteps = 1 << 24;

template <typename F>
int fill(double** slot, int steps, int amplitude, F curve) {
  if (!ease_table_alloc(slot, steps)) return 0;
  double* table = *slot;
  double a = amplitude;
  double dt = 1.0 / steps;
  double t = 0.0;
  // i runs to steps inclusive: steps = 4 writes t = 0, 0.25, 0.5, 0.75, 1.0, five entries, all
  // inside the table ease_table_alloc sized.
  for (int i = 0; i <= steps; i++) {
    table[i] = a * curve(t);
    t += dt;
  }
  return 1;
}

}  // namespace

int ease_table_alloc(double** slot, int steps) {
  if (!slot) return 0;
  // The old table is freed before the range check, so a refused size still leaves the slot null.
  mem_free(*slot);
  *slot = nullptr;
  if (steps < 1 || steps > kMaxSteps) return 0;
  // Worked: steps = 10 gives 160 + 63 = 223, rounded down to 192, plus 64: 256 bytes, room for 32
  // doubles, more than the 11 that fill writes.
  size_t bytes = ((size_t(steps) * 16 + 63) & ~size_t(63)) + 64;
  double* table = static_cast<double*>(mem_alloc(bytes));
  if (!table) return 0;
  for (int i = 0; i < 2 * steps; i++) table[i] = -1.0;
  *slot = table;
  return 1;
}

int ease_linear(double** s, int n, int a) {
  return fill(s, n, a, [](double t) { return t; });
}
int ease_quad_in(double** s, int n, int a) {
  return fill(s, n, a, [](double t) { return t * t; });
}
int ease_cubic_in(double** s, int n, int a) {
  return fill(s, n, a, [](double t) { return t * t * t; });
}
int ease_quart_in(double** s, int n, int a) {
  return fill(s, n, a, [](double t) { return t * t * t * t; });
}
int ease_quad_out(double** s, int n, int a) {
  return fill(s, n, a, [](double t) { return 1.0 - (1.0 - t) * (1.0 - t); });
}
int ease_cubic_out(double** s, int n, int a) {
  return fill(s, n, a, [](double t) {
    double u = 1.0 - t;
    return 1.0 - u * u * u;
  });
}
int ease_quart_out(double** s, int n, int a) {
  return fill(s, n, a, [](double t) {
    double u = 1.0 - t;
    return 1.0 - u * u * u * u;
  });
}
int ease_sine_in(double** s, int n, int a) {
  return fill(s, n, a, [](double t) { return 1.0 - std::cos(M_PI * t / 2.0); });
}
int ease_sine_out(double** s, int n, int a) {
  return fill(s, n, a, [](double t) { return std::sin(M_PI * t / 2.0); });
}
int ease_sine_in_out(double** s, int n, int a) {
  return fill(s, n, a, [](double t) { return 0.5 - 0.5 * std::cos(M_PI * t); });
}
// t accumulated in steps of 1/steps can end a hair above 1; acos of an argument below -1 is
// NaN, so the argument is held to [-1, 1].
int ease_arc(double** s, int n, int a) {
  return fill(s, n, a, [](double t) {
    double x = 1.0 - 2.0 * t;
    if (x < -1.0) x = -1.0;
    if (x > 1.0) x = 1.0;
    return std::acos(x) / M_PI;
  });
}

EaseCurve ease_select(const char* name) {
  if (!name) return ease_linear;
  auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : int(c); };
  if (upper(name[0]) == 'N' && upper(name[1]) == 'U' && upper(name[2]) == 'L' &&
      upper(name[3]) == 'L')
    return ease_linear;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
  // The first byte, or the one after an opening quote, is added here and again in the loop; the
  // two quote bytes (34 each) put each case's second value 68 above its first.
  unsigned sum = p[0] == '"' ? p[1] : p[0];
  for (; *p; p++) sum += *p;
  switch (sum) {
    case 407: case 475: return ease_quad_in;
    case 408: case 476: return ease_cubic_in;
    case 409: case 477: return ease_quart_in;
    case 413: case 481: return ease_quad_out;
    case 414: case 482: return ease_cubic_out;
    case 415: case 483: return ease_quart_out;
    case 654: case 722: return ease_sine_in_out;
    case 657: case 725: return ease_arc;
    case 767: case 835: return ease_sine_in;
    case 773: case 841: return ease_sine_out;
    default: return ease_linear;
  }
}
