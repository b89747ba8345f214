/*
 * Matrix and quaternion helpers used by the projection (doubles) and the cube objects (floats).
 * Matrices are flat 16-element row-major arrays. The float routines build a matrix from identity
 * and set only the entries they need. Rotations can be built from quaternions, which are
 * normalised, composed and then turned into matrices. Results go through a local temporary
 * wherever callers may pass the same array as input and output.
 */
#include "graphics/matrix.h"

#include <cmath>

void matrix4_copy(const double* source, double* destination) {
  for (int i = 0; i < 16; ++i) destination[i] = source[i];
}

void matrix4_multiply(const double* a, const double* b, double* out) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      double sum = 0.0;
      // Row r of b is combined with column c of a, so the product is b x a. Writing straight into
      // out is why out must not alias either input.
      for (int k = 0; k < 4; ++k) sum += b[r * 4 + k] * a[k * 4 + c];
      out[r * 4 + c] = sum;
    }
  }
}

void matrix4_rotation(double angle_x, double angle_y, double angle_z, double* out) {
  const double kRad = 3.141592653589793 / 180.0;
  // The angles arrive in degrees; std::sin and std::cos need radians.
  const double a = angle_x * kRad, b = angle_y * kRad, c = angle_z * kRad;
  const double sin_b = std::sin(b), cos_b = std::cos(b);
  const double sin_c = std::sin(c), cos_c = std::cos(c);
  // The four products of the x and z terms, from the sum and difference angles.
  const double sin_sum = std::sin(a + c), sin_diff = std::sin(a - c);
  const double cos_sum = std::cos(a + c), cos_diff = std::cos(a - c);
  // Product-to-sum identities turn the four sum and difference values into the cos/sin products of
  // a and c. Example: a = 0°, c = 90° gives (sin 90° − sin −90°) / 2 = 1, which is cos 0° · sin
  // 90°.
  const double cos_a_sin_c = (sin_sum - sin_diff) * 0.5;
  const double sin_a_cos_c = (sin_sum + sin_diff) * 0.5;
  const double cos_a_cos_c = (cos_diff + cos_sum) * 0.5;
  const double sin_a_sin_c = (cos_diff - cos_sum) * 0.5;
  const double sin_a = std::sin(a), cos_a = std::cos(a);
  // The matrix is filled into a local array first and then copied out as a whole.
  const double m[16] = {
      cos_b * cos_c, -cos_b * sin_c, sin_b, 0.0,
      cos_a_sin_c + sin_b * sin_a_cos_c, cos_a_cos_c - sin_b * sin_a_sin_c, -sin_a * cos_b, 0.0,
      sin_a_sin_c - sin_b * cos_a_cos_c, sin_a_cos_c + sin_b * cos_a_sin_c, cos_a * cos_b, 0.0,
      0.0, 0.0, 0.0, 1.0};
  matrix4_copy(m, out);
}

void matrixf_identity(float* out) {
  // Indices 0, 5, 10 and 15 are the only ones divisible by 5, so this sets exactly the diagonal.
  for (int i = 0; i < 16; ++i) out[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

void matrixf_scaling(float* out, float sx, float sy, float sz) {
  matrixf_identity(out);
  out[0] = sx;
  out[5] = sy;
  out[10] = sz;
}

void matrixf_translation(float* out, float x, float y, float z) {
  matrixf_identity(out);
  // Under the row-vector convention the translation sits in row 3, elements 12 to 14.
  out[12] = x;
  out[13] = y;
  out[14] = z;
}

void matrixf_multiply(float* out, const float* a, const float* b) {
  // The product is built in r and copied at the end, so out may be the same array as a or b.
  float r[16];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      r[i * 4 + j] = a[i * 4 + 0] * b[0 * 4 + j] + a[i * 4 + 1] * b[1 * 4 + j] +
                     a[i * 4 + 2] * b[2 * 4 + j] + a[i * 4 + 3] * b[3 * 4 + j];
    }
  }
  for (int i = 0; i < 16; ++i) out[i] = r[i];
}

int matrixf_inverse(float* out, const float* m) {
  // Cofactor expansion in double, rounded to float at the end.
  double a[16];
  // The input is widened to double before the cofactor products, so the many subtractions lose
  // less precision.
  for (int i = 0; i < 16; ++i) a[i] = m[i];
  double inv[16];
  // Each inv[i] is a cofactor of the transposed matrix, so inv holds the adjugate before it is
  // divided by the determinant.
  inv[0] = a[5] * a[10] * a[15] - a[5] * a[11] * a[14] - a[9] * a[6] * a[15] +
           a[9] * a[7] * a[14] + a[13] * a[6] * a[11] - a[13] * a[7] * a[10];
  inv[4] = -a[4] * a[10] * a[15] + a[4] * a[11] * a[14] + a[8] * a[6] * a[15] -
           a[8] * a[7] * a[14] - a[12] * a[6] * a[11] + a[12] * a[7] * a[10];
  inv[8] = a[4] * a[9] * a[15] - a[4] * a[11] * a[13] - a[8] * a[5] * a[15] +
           a[8] * a[7] * a[13] + a[12] * a[5] * a[11] - a[12] * a[7] * a[9];
  inv[12] = -a[4] * a[9] * a[14] + a[4] * a[10] * a[13] + a[8] * a[5] * a[14] -
            a[8] * a[6] * a[13] - a[12] * a[5] * a[10] + a[12] * a[6] * a[9];
  inv[1] = -a[1] * a[10] * a[15] + a[1] * a[11] * a[14] + a[9] * a[2] * a[15] -
           a[9] * a[3] * a[14] - a[13] * a[2] * a[11] + a[13] * a[3] * a[10];
  inv[5] = a[0] * a[10] * a[15] - a[0] * a[11] * a[14] - a[8] * a[2] * a[15] +
           a[8] * a[3] * a[14] + a[12] * a[2] * a[11] - a[12] * a[3] * a[10];
  inv[9] = -a[0] * a[9] * a[15] + a[0] * a[11] * a[13] + a[8] * a[1] * a[15] -
           a[8] * a[3] * a[13] - a[12] * a[1] * a[11] + a[12] * a[3] * a[9];
  inv[13] = a[0] * a[9] * a[14] - a[0] * a[10] * a[13] - a[8] * a[1] * a[14] +
            a[8] * a[2] * a[13] + a[12] * a[1] * a[10] - a[12] * a[2] * a[9];
  inv[2] = a[1] * a[6] * a[15] - a[1] * a[7] * a[14] - a[5] * a[2] * a[15] +
           a[5] * a[3] * a[14] + a[13] * a[2] * a[7] - a[13] * a[3] * a[6];
  inv[6] = -a[0] * a[6] * a[15] + a[0] * a[7] * a[14] + a[4] * a[2] * a[15] -
           a[4] * a[3] * a[14] - a[12] * a[2] * a[7] + a[12] * a[3] * a[6];
  inv[10] = a[0] * a[5] * a[15] - a[0] * a[7] * a[13] - a[4] * a[1] * a[15] +
            a[4] * a[3] * a[13] + a[12] * a[1] * a[7] - a[12] * a[3] * a[5];
  inv[14] = -a[0] * a[5] * a[14] + a[0] * a[6] * a[13] + a[4] * a[1] * a[14] -
            a[4] * a[2] * a[13] - a[12] * a[1] * a[6] + a[12] * a[2] * a[5];
  inv[3] = -a[1] * a[6] * a[11] + a[1] * a[7] * a[10] + a[5] * a[2] * a[11] -
           a[5] * a[3] * a[10] - a[9] * a[2] * a[7] + a[9] * a[3] * a[6];
  inv[7] = a[0] * a[6] * a[11] - a[0] * a[7] * a[10] - a[4] * a[2] * a[11] +
           a[4] * a[3] * a[10] + a[8] * a[2] * a[7] - a[8] * a[3] * a[6];
  inv[11] = -a[0] * a[5] * a[11] + a[0] * a[7] * a[9] + a[4] * a[1] * a[11] -
            a[4] * a[3] * a[9] - a[8] * a[1] * a[7] + a[8] * a[3] * a[5];
  inv[15] = a[0] * a[5] * a[10] - a[0] * a[6] * a[9] - a[4] * a[1] * a[10] +
            a[4] * a[2] * a[9] + a[8] * a[1] * a[6] - a[8] * a[2] * a[5];
  // The determinant is expanded along row 0, reusing the cofactors already stored in inv[0],
  // inv[4], inv[8] and inv[12].
  const double det = a[0] * inv[0] + a[1] * inv[4] + a[2] * inv[8] + a[3] * inv[12];
  // A zero or non-finite determinant returns before out is written, leaving the caller's matrix
  // intact.
  if (det == 0.0 || !std::isfinite(det)) return 0;
  for (int i = 0; i < 16; ++i) out[i] = static_cast<float>(inv[i] / det);
  return 1;
}

void matrixf_rotation_quaternion(float* out, const Quaternion* q) {
  const float x = q->x, y = q->y, z = q->z, w = q->w;
  matrixf_identity(out);
  // These are the standard entries for a unit quaternion. With x = y = z = 0 every off-diagonal
  // term is 0 and the diagonal is 1, which is the identity whatever w is.
  out[0] = 1.0f - 2.0f * (y * y + z * z);
  out[1] = 2.0f * (x * y + z * w);
  out[2] = 2.0f * (x * z - y * w);
  out[4] = 2.0f * (x * y - z * w);
  out[5] = 1.0f - 2.0f * (x * x + z * z);
  out[6] = 2.0f * (y * z + x * w);
  out[8] = 2.0f * (x * z + y * w);
  out[9] = 2.0f * (y * z - x * w);
  out[10] = 1.0f - 2.0f * (x * x + y * y);
}

void matrixf_perspective_fov_rh(float* out, float fov_y, float aspect, float near_z,
                                float far_z) {
  for (int i = 0; i < 16; ++i) out[i] = 0.0f;
  // The cotangent of half the vertical field of view scales y; dividing by aspect then scales x.
  const float y_scale = 1.0f / std::tan(fov_y / 2.0f);
  out[0] = y_scale / aspect;
  out[5] = y_scale;
  // Depth maps to 0 at z = −near and 1 at z = −far. At z = −far, −far·far/(n−f) + n·far/(n−f) =
  // far, and w = far, giving 1.
  out[10] = far_z / (near_z - far_z);
  // This entry copies −z into w, giving the divide-by-distance of a right-handed view looking down
  // −z.
  out[11] = -1.0f;
  out[14] = near_z * far_z / (near_z - far_z);
}

void quaternion_rotation_axis(Quaternion* out, float ax, float ay, float az, float angle) {
  const float length = std::sqrt(ax * ax + ay * ay + az * az);
  // A zero-length axis is left as it is, so x, y and z are 0 and the quaternion yields the
  // identity matrix.
  if (length > 0.0f) {
    ax /= length;
    ay /= length;
    az /= length;
  }
  const float s = std::sin(angle / 2.0f);
  out->x = ax * s;
  out->y = ay * s;
  out->z = az * s;
  out->w = std::cos(angle / 2.0f);
}

void quaternion_multiply(Quaternion* out, const Quaternion* a, const Quaternion* b) {
  // The result is built in a local and assigned last, so out may alias a or b.
  const Quaternion r = {
      b->w * a->x + b->x * a->w + b->y * a->z - b->z * a->y,
      b->w * a->y - b->x * a->z + b->y * a->w + b->z * a->x,
      b->w * a->z + b->x * a->y - b->y * a->x + b->z * a->w,
      b->w * a->w - b->x * a->x - b->y * a->y - b->z * a->z,
  };
  *out = r;
}
