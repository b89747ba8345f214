// Number and geometry helpers: fixed-point product, seeded random draw, 3x3 blur and the point
// generators for lines, Bezier curves and circles.
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "core/text.h"
#include "platform/clock.h"

int32_t fixed_mul16(int32_t a, int32_t b) {
  return static_cast<int32_t>((static_cast<int64_t>(a) * b) >> 16);
}

int random_next(int add) {
  crt_srand(static_cast<uint32_t>(clock_unix_seconds() + add));
  return crt_rand();
}

// Blurs in place, top row first, left to right: the neighbours to the left and above have
// already been blurred when a pixel is computed, as the effects that use it expect.
int box_blur3x3(uint32_t* pixels, int width, int height) {
  if (!pixels || width <= 4 || height <= 4) return 0;
  const size_t stride = size_t(width);
  for (int y = 0; y < height; ++y) {
    const int y_first = y > 0 ? y - 1 : 0;
    const int y_last = y < height - 1 ? y + 1 : height - 1;
    for (int x = 0; x < width; ++x) {
      const int x_first = x > 0 ? x - 1 : 0;
      const int x_last = x < width - 1 ? x + 1 : width - 1;
      uint32_t sum[4] = {0, 0, 0, 0};
      uint32_t count = 0;
      for (int ny = y_first; ny <= y_last; ++ny) {
        const uint32_t* row = pixels + size_t(ny) * stride;
        for (int nx = x_first; nx <= x_last; ++nx) {
          const uint32_t p = row[nx];
          sum[0] += p & 0xFF;
          sum[1] += (p >> 8) & 0xFF;
          sum[2] += (p >> 16) & 0xFF;
          sum[3] += p >> 24;
          ++count;
        }
      }
      pixels[size_t(y) * stride + size_t(x)] = (sum[0] / count) | ((sum[1] / count) << 8) |
                                               ((sum[2] / count) << 16) | ((sum[3] / count) << 24);
    }
  }
  return 1;
}

namespace {
int64_t sign_of(int64_t v) { return (v > 0) - (v < 0); }
}  // namespace

int line3d_walk(Point3* points, int capacity, int x0, int y0, int z0, int x1, int y1, int z1) {
  int64_t pos[3] = {x0, y0, z0};
  const int64_t delta[3] = {int64_t(x1) - x0, int64_t(y1) - y0, int64_t(z1) - z0};
  const int64_t length[3] = {std::llabs(delta[0]), std::llabs(delta[1]), std::llabs(delta[2])};
  int drive = 2;
  if (length[0] >= length[1] && length[0] >= length[2]) {
    drive = 0;
  } else if (length[1] >= length[2]) {
    drive = 1;
  }
  const int64_t steps = length[drive];
  // Without an array the walk only counts its points.
  if (!points) return steps > INT_MAX ? INT_MAX : int(steps);

  int64_t error[3] = {-steps, -steps, -steps};
  const int64_t limit = capacity > 0 ? (steps < capacity ? steps : capacity) : 0;
  for (int64_t i = 0; i < limit; ++i) {
    points[i].x = int32_t(pos[0]);
    points[i].y = int32_t(pos[1]);
    points[i].z = int32_t(pos[2]);
    pos[drive] += sign_of(delta[drive]);
    for (int axis = 0; axis < 3; ++axis) {
      if (axis == drive) continue;
      error[axis] += 2 * length[axis];
      if (error[axis] >= 0) {
        pos[axis] += sign_of(delta[axis]);
        error[axis] -= 2 * steps;
      }
    }
  }
  return int(limit);
}

int bezier_sample(Point3* points, int capacity, int x0, int y0, int x1, int y1, int x2, int y2,
                  int x3, int y3, int n) {
  if (!points || n <= 0 || capacity <= 0) return 0;
  const int count = n < capacity ? n : capacity;
  for (int i = 0; i < count; ++i) {
    const double t = double(i) / double(n);
    const double s = 1.0 - t;
    const double x = x0 * s * s * s + 3.0 * x1 * s * s * t + 3.0 * x2 * s * t * t + x3 * t * t * t;
    const double y = y0 * s * s * s + 3.0 * y1 * s * s * t + 3.0 * y2 * s * t * t + y3 * t * t * t;
    points[i].x = int32_t(x);
    points[i].y = int32_t(y);
  }
  return count;
}

// Midpoint circle in a field 1024 pixels wide, written as eight octant runs that each start at
// an axis point and end at the 45-degree point; y grows downwards.
int circle_points(int diameter, Point3* points, int capacity) {
  // A negative diameter has a negative radius and so no outline.
  if (!points || capacity <= 0 || diameter < 0) return 0;
  const int r = diameter <= 1024 ? (diameter - 1) / 2 : 511;
  const int left = diameter < 1024 ? (1024 - diameter) / 2 : 0;
  const int top = diameter > 1024 ? (diameter - 1024) / 2 : 0;
  const int cx = r + left;
  const int cy = r + top;

  // One octant as (i, n) pairs: i steps by 1, n is the other coordinate.
  int octant_i[1024];
  int octant_n[1024];
  int run = 0;
  int i = 0;
  int n = r;
  int d = 3 - 2 * r;
  while (i <= n) {
    octant_i[run] = i;
    octant_n[run] = n;
    ++run;
    if (d < 0) {
      d += 4 * i + 6;
    } else {
      d += 4 * (i - n) + 10;
      --n;
    }
    ++i;
  }

  // Each run maps (i, n) to a point: along_x steps x by i and puts y at n, else the reverse.
  struct Run {
    int sx, sy;
    bool along_x;
  };
  static const Run kRuns[8] = {
      {-1, +1, false},  // leftmost point, downwards
      {-1, +1, true},   // bottom point, leftwards
      {+1, +1, true},   // bottom point, rightwards
      {+1, +1, false},  // rightmost point, downwards
      {+1, -1, false},  // rightmost point, upwards
      {+1, -1, true},   // top point, rightwards
      {-1, -1, true},   // top point, leftwards
      {-1, -1, false},  // leftmost point, upwards
  };
  int written = 0;
  for (const Run& r8 : kRuns) {
    for (int k = 0; k < run; ++k) {
      if (written == capacity) return written;
      const int along = octant_i[k];
      const int across = octant_n[k];
      points[written].x = cx + r8.sx * (r8.along_x ? along : across);
      points[written].y = cy + r8.sy * (r8.along_x ? across : along);
      ++written;
    }
  }
  return written;
}
