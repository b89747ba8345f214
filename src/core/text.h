// Text, colour, number and geometry helpers shared by every subsystem.
#pragma once
#include <cstddef>
#include <cstdint>

// 1 when both are non-null, non-empty and equal byte for byte.
int str_equal(const char* a, const char* b);
// 1 when both are equal but for the case of ASCII letters, stepping whole characters of
// the code page (both empty: 1).
int str_equal_fold(const char* a, const char* b);
// Copies whole characters of src (null: none) so that at most size - 1 bytes and the NUL
// fit; returns the bytes copied. Writes nothing when size is 0.
size_t str_copy_chars(char* dst, size_t size, const char* src);
// 1 when non-empty and made only of digits, '+' and '-'.
int str_is_integer(const char* text);
// 1 when the text is "TRUE" in any letter case and nothing more (null: 0).
int str_is_true(const char* text);
// The text after a leading `prefix`, compared regardless of ASCII case in whole characters
// (two-byte characters compared whole); null when either is null, the prefix empty or not a prefix.
const char* str_after_prefix_fold(const char* text, const char* prefix);
// ASCII case folding in place; every byte from 0x81 up starts a two-byte character that is
// left as it is. 0 for null or empty text.
int str_upper_sjis(char* text);
int str_lower_sjis(char* text);
// atoi that saturates at INT_MIN and INT_MAX instead of overflowing; 0 for null text.
int to_int(const char* text);
// A double to int, saturating; NaN gives 0.
int to_int(double value);
// x86 conversion of a double to int: truncation, 0x80000000 when out of range or NaN.
int32_t trunc_to_int(double value);
// Sum of the unsigned byte values.
uint32_t str_byte_sum(const char* text);
// Formats a picture-name pattern that holds at most one integer conversion (d, i, u, x or X,
// with flags "-+ #0" and a width of at most three digits) and any number of "%%"; a pattern
// without a conversion names the same picture for every value. 0, with out empty, for any
// other pattern or when the result does not fit. The one formatter of every frame-list name.
int str_format_int(char* out, size_t size, const char* pattern, int value);
// Copies the text after the last '/' or '\' into the cleared buffer.
int path_last_component(const char* path, size_t buffer_size, char* buffer);
// 1 when a path from the game's data stays inside the folder it is relative to: not empty,
// not absolute, no drive colon, and no ".." that climbs above its start (whole characters
// of the code page are stepped, so a trail byte is never read as a separator).
int path_stays_inside(const char* path);
// "#RGB", "#RGBA", "#RRGGBB", "#RRGGBBAA", "RGB(...)", "RGBA(...)" or a colour name;
// 0 only for null or empty text. Either output may be null.
int colour_parse(const char* text, uint32_t* colour, uint32_t* alpha);
uint32_t colour_from_name(const char* text);
// The drive letter of a CD-ROM with this volume label; always 0 (there are no drive letters).
int find_cd_drive(const char* volume_label);

// Product of two 16.16 fixed-point values.
int32_t fixed_mul16(int32_t a, int32_t b);
// Reseeds the C runtime generator with the time in seconds plus `add`, then draws once.
int random_next(int add);
// 3x3 mean blur in place; 0 unless width and height both exceed 4.
int box_blur3x3(uint32_t* pixels, int width, int height);

struct Point3 {
  int32_t x, y, z;
};
// Both write at most `capacity` points and return the number written. line3d_walk with a null
// array writes nothing and returns the length of the whole line. bezier_sample leaves z alone.
int line3d_walk(Point3* points, int capacity, int x0, int y0, int z0, int x1, int y1, int z1);
int bezier_sample(Point3* points, int capacity, int x0, int y0, int x1, int y1, int x2, int y2,
                  int x3, int y3, int n);
// Writes the eight octant runs; returns the number of points written (at most capacity).
// z is left alone.
int circle_points(int diameter, Point3* points, int capacity);
