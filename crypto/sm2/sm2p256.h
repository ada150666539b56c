// Scalar multiplication on sm2p256v1 with fixed-size field arithmetic: much faster than the
// generic prime-field code, and free of branches and table look-ups that depend on the
// scalar (but for the sum of verification below). Scalars are 32 bytes big-endian below
// the order; points are 04 || X || Y.
#pragma once

// The point lies on the curve (and is not the point at infinity).
bool Sm2p256IsPoint(const unsigned char pt[65]);
// k * G. False when the result is the point at infinity.
bool Sm2p256MulG(const unsigned char k[32], unsigned char out[65]);
// k * P for a point of the curve. False when P is not one or the result is infinity.
bool Sm2p256Mul(const unsigned char k[32], const unsigned char pt[65], unsigned char out[65]);
// s * G + t * P, for verification only: the scalars are public there, and this one takes a
// time that depends on them. False when P is not a point or the sum is infinity.
bool Sm2p256MulGAdd(const unsigned char s[32], const unsigned char t[32],
                    const unsigned char pt[65], unsigned char out[65]);
