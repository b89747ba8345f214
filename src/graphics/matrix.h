// Matrix work of the projection (4x4 doubles) and of cube objects (4x4 floats and
// quaternions). Both use row vectors: a point p becomes p x M, translation in row 3.
#pragma once

// Doubles, row-major.
void matrix4_copy(const double* source, double* destination);
// out = b x a; out may not alias a or b.
void matrix4_multiply(const double* a, const double* b, double* out);
// Rotation about x, then y, then z by the angles in degrees.
void matrix4_rotation(double angle_x, double angle_y, double angle_z, double* out);

struct Quaternion {
  float x, y, z, w;
};

// Floats, row-major, with the well-known Direct3D extension semantics.
void matrixf_identity(float* out);
void matrixf_scaling(float* out, float sx, float sy, float sz);
void matrixf_translation(float* out, float x, float y, float z);
// out = a x b; out may alias a or b.
void matrixf_multiply(float* out, const float* a, const float* b);
// 0 when the matrix is singular (out unchanged).
int matrixf_inverse(float* out, const float* m);
void matrixf_rotation_quaternion(float* out, const Quaternion* q);
void matrixf_perspective_fov_rh(float* out, float fov_y, float aspect, float near_z, float far_z);
// Rotation by angle (radians) about the axis, which is normalised first.
void quaternion_rotation_axis(Quaternion* out, float ax, float ay, float az, float angle);
// The rotation a followed by the rotation b (the product b * a).
void quaternion_multiply(Quaternion* out, const Quaternion* a, const Quaternion* b);
