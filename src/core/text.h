// Text, colour, number and geometry helpers shared by every subsystem.
#pragma once
#include <cstddef>
#include <cstdint>

int str_equal(const char* a, const char* b);
int str_is_integer(const char* text);
int str_upper_sjis(char* text);
int str_lower_sjis(char* text);
uint32_t str_byte_sum(const char* text);
int path_last_component(const char* path, size_t buffer_size, char* buffer);
int colour_parse(const char* text, uint32_t* colour, uint32_t* alpha);
uint32_t colour_from_name(const char* text);
int find_cd_drive(const char* volume_label);

int32_t fixed_mul16(int32_t a, int32_t b);
int random_next(int add);
int box_blur3x3(uint32_t* pixels, int width, int height);

struct Point3 {
  int32_t x, y, z;
};
// Both write at most `capacity` points and return the number written.
int line3d_walk(Point3* points, int capacity, int x0, int y0, int z0, int x1, int y1, int z1);
int bezier_sample(Point3* points, int capacity, int x0, int y0, int x1, int y1, int x2, int y2,
                  int x3, int y3, int n);
// Writes the eight octant runs; returns the number of points written (at most capacity).
int circle_points(int diameter, Point3* points, int capacity);
