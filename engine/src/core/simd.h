// The engine's 4-wide float vector. SSE2 on x86-64, NEON on arm64, plain floats elsewhere and
// whenever KV_SIMD_SCALAR is defined. kvFloatW is the form the engine uses; the scalar form
// kvScalarW is always present so that tests can run both and compare them lane by lane.
//
// Every operation gives bit-identical lanes in all forms: min and max follow the x86 rule
// (a < b ? a : b, so equal or unordered lanes return b), and no multiply is fused with an add.
#pragma once

#include <stdint.h>
#include <string.h>

#if !defined(KV_SIMD_SCALAR)
#if defined(__SSE2__) || defined(_M_X64)
#define KV_SIMD_SSE2 1
#include <emmintrin.h>
#elif defined(__ARM_NEON) || defined(__aarch64__)
#define KV_SIMD_NEON 1
#include <arm_neon.h>
#endif
#endif

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#include <emmintrin.h>
#endif

// Scalar form

typedef struct kvScalarW
{
	float v[4];
} kvScalarW;

static inline uint32_t kvFloatBits(float a)
{
	uint32_t u;
	memcpy(&u, &a, sizeof(u));
	return u;
}

static inline float kvBitsFloat(uint32_t u)
{
	float a;
	memcpy(&a, &u, sizeof(a));
	return a;
}

static inline kvScalarW kvMakeScalarW(float a, float b, float c, float d) { return kvScalarW{ { a, b, c, d } }; }

// Operations are overloaded on the tag so that generic code names the form once.
struct kvScalarTag
{
	typedef kvScalarW type;
};

static inline kvScalarW kvZeroW(kvScalarTag) { return kvScalarW{ { 0.0f, 0.0f, 0.0f, 0.0f } }; }
static inline kvScalarW kvSplatW(kvScalarTag, float a) { return kvScalarW{ { a, a, a, a } }; }
static inline kvScalarW kvSplatBitsW(kvScalarTag, uint32_t u) { float a = kvBitsFloat(u); return kvScalarW{ { a, a, a, a } }; }
static inline kvScalarW kvMakeW(kvScalarTag, float a, float b, float c, float d) { return kvScalarW{ { a, b, c, d } }; }
static inline kvScalarW kvMakeBitsW(kvScalarTag, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
	return kvScalarW{ { kvBitsFloat(a), kvBitsFloat(b), kvBitsFloat(c), kvBitsFloat(d) } };
}
// Unaligned.
static inline kvScalarW kvLoadW(kvScalarTag, const float* p) { return kvScalarW{ { p[0], p[1], p[2], p[3] } }; }
static inline void kvStoreW(float* p, kvScalarW a) { p[0] = a.v[0]; p[1] = a.v[1]; p[2] = a.v[2]; p[3] = a.v[3]; }
static inline float kvGetLaneW(kvScalarW a, int32_t lane) { return a.v[lane & 3]; }
// Rows become columns: r[i] lane j <- r[j] lane i.
static inline void kvTransposeW(kvScalarW r[4])
{
	for (int32_t i = 0; i < 4; ++i)
	{
		for (int32_t j = i + 1; j < 4; ++j)
		{
			float t = r[i].v[j];
			r[i].v[j] = r[j].v[i];
			r[j].v[i] = t;
		}
	}
}

#define KV_SCALAR_W_BINARY(name, expression) \
	static inline kvScalarW name(kvScalarW a, kvScalarW b) \
	{ \
		kvScalarW r; \
		for (int32_t i = 0; i < 4; ++i) \
		{ \
			float x = a.v[i], y = b.v[i]; \
			r.v[i] = (expression); \
		} \
		return r; \
	}

#define KV_SCALAR_W_BITWISE(name, expression) \
	static inline kvScalarW name(kvScalarW a, kvScalarW b) \
	{ \
		kvScalarW r; \
		for (int32_t i = 0; i < 4; ++i) \
		{ \
			uint32_t x = kvFloatBits(a.v[i]), y = kvFloatBits(b.v[i]); \
			r.v[i] = kvBitsFloat(expression); \
		} \
		return r; \
	}

KV_SCALAR_W_BINARY(kvAddW, x + y)
KV_SCALAR_W_BINARY(kvSubW, x - y)
KV_SCALAR_W_BINARY(kvMulW, x * y)
KV_SCALAR_W_BINARY(kvDivW, x / y)
KV_SCALAR_W_BINARY(kvMinW, x < y ? x : y)
KV_SCALAR_W_BINARY(kvMaxW, x > y ? x : y)
// Comparisons give all-ones lanes where true.
KV_SCALAR_W_BINARY(kvGreaterW, kvBitsFloat(x > y ? 0xFFFFFFFFu : 0u))
KV_SCALAR_W_BINARY(kvGreaterEqualW, kvBitsFloat(x >= y ? 0xFFFFFFFFu : 0u))
KV_SCALAR_W_BINARY(kvLessW, kvBitsFloat(x < y ? 0xFFFFFFFFu : 0u))
KV_SCALAR_W_BINARY(kvEqualW, kvBitsFloat(x == y ? 0xFFFFFFFFu : 0u))
KV_SCALAR_W_BITWISE(kvAndW, x & y)
KV_SCALAR_W_BITWISE(kvOrW, x | y)
KV_SCALAR_W_BITWISE(kvXorW, x ^ y)
// b & ~a
KV_SCALAR_W_BITWISE(kvAndNotW, y & ~x)

#undef KV_SCALAR_W_BINARY
#undef KV_SCALAR_W_BITWISE

static inline kvScalarW kvSqrtW(kvScalarW a)
{
	kvScalarW r;
	for (int32_t i = 0; i < 4; ++i)
	{
		r.v[i] = __builtin_sqrtf(a.v[i]);
	}
	return r;
}

// mask ? b : a, lane by lane on the bits.
static inline kvScalarW kvBlendW(kvScalarW a, kvScalarW b, kvScalarW mask)
{
	return kvOrW(kvAndNotW(mask, a), kvAndW(mask, b));
}

// Lanes x, y, z turned for cross products: (y, z, x, w) and (z, x, y, w).
static inline kvScalarW kvRotateYZXW(kvScalarW a) { return kvScalarW{ { a.v[1], a.v[2], a.v[0], a.v[3] } }; }
static inline kvScalarW kvRotateZXYW(kvScalarW a) { return kvScalarW{ { a.v[2], a.v[0], a.v[1], a.v[3] } }; }

// Bit i set when lane i's sign bit is set (a comparison mask reads as true).
static inline int32_t kvMoveMaskW(kvScalarW a)
{
	int32_t m = 0;
	for (int32_t i = 0; i < 4; ++i)
	{
		m |= (int32_t)(kvFloatBits(a.v[i]) >> 31) << i;
	}
	return m;
}

// Vector forms

#if defined(KV_SIMD_SSE2)

typedef struct kvVectorW
{
	__m128 m;
} kvVectorW;

struct kvVectorTag
{
	typedef kvVectorW type;
};

static inline kvVectorW kvZeroW(kvVectorTag) { return kvVectorW{ _mm_setzero_ps() }; }
static inline kvVectorW kvSplatW(kvVectorTag, float a) { return kvVectorW{ _mm_set1_ps(a) }; }
static inline kvVectorW kvSplatBitsW(kvVectorTag, uint32_t u) { return kvVectorW{ _mm_castsi128_ps(_mm_set1_epi32((int32_t)u)) }; }
static inline kvVectorW kvMakeW(kvVectorTag, float a, float b, float c, float d) { return kvVectorW{ _mm_setr_ps(a, b, c, d) }; }
static inline kvVectorW kvMakeBitsW(kvVectorTag, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
	return kvVectorW{ _mm_castsi128_ps(_mm_setr_epi32((int32_t)a, (int32_t)b, (int32_t)c, (int32_t)d)) };
}
static inline kvVectorW kvLoadW(kvVectorTag, const float* p) { return kvVectorW{ _mm_loadu_ps(p) }; }
static inline void kvStoreW(float* p, kvVectorW a) { _mm_storeu_ps(p, a.m); }
static inline float kvGetLaneW(kvVectorW a, int32_t lane)
{
	float v[4];
	_mm_storeu_ps(v, a.m);
	return v[lane & 3];
}
static inline kvVectorW kvAddW(kvVectorW a, kvVectorW b) { return kvVectorW{ _mm_add_ps(a.m, b.m) }; }
static inline kvVectorW kvSubW(kvVectorW a, kvVectorW b) { return kvVectorW{ _mm_sub_ps(a.m, b.m) }; }
static inline kvVectorW kvMulW(kvVectorW a, kvVectorW b) { return kvVectorW{ _mm_mul_ps(a.m, b.m) }; }
static inline kvVectorW kvDivW(kvVectorW a, kvVectorW b) { return kvVectorW{ _mm_div_ps(a.m, b.m) }; }
static inline kvVectorW kvMinW(kvVectorW a, kvVectorW b) { return kvVectorW{ _mm_min_ps(a.m, b.m) }; }
static inline kvVectorW kvMaxW(kvVectorW a, kvVectorW b) { return kvVectorW{ _mm_max_ps(a.m, b.m) }; }
static inline kvVectorW kvGreaterW(kvVectorW a, kvVectorW b) { return kvVectorW{ _mm_cmpgt_ps(a.m, b.m) }; }
static inline kvVectorW kvGreaterEqualW(kvVectorW a, kvVectorW b) { return kvVectorW{ _mm_cmpge_ps(a.m, b.m) }; }
static inline kvVectorW kvLessW(kvVectorW a, kvVectorW b) { return kvVectorW{ _mm_cmplt_ps(a.m, b.m) }; }
static inline kvVectorW kvEqualW(kvVectorW a, kvVectorW b) { return kvVectorW{ _mm_cmpeq_ps(a.m, b.m) }; }
static inline kvVectorW kvAndW(kvVectorW a, kvVectorW b) { return kvVectorW{ _mm_and_ps(a.m, b.m) }; }
static inline kvVectorW kvOrW(kvVectorW a, kvVectorW b) { return kvVectorW{ _mm_or_ps(a.m, b.m) }; }
static inline kvVectorW kvXorW(kvVectorW a, kvVectorW b) { return kvVectorW{ _mm_xor_ps(a.m, b.m) }; }
static inline kvVectorW kvAndNotW(kvVectorW a, kvVectorW b) { return kvVectorW{ _mm_andnot_ps(a.m, b.m) }; }
static inline kvVectorW kvSqrtW(kvVectorW a) { return kvVectorW{ _mm_sqrt_ps(a.m) }; }
static inline kvVectorW kvBlendW(kvVectorW a, kvVectorW b, kvVectorW mask)
{
	return kvVectorW{ _mm_or_ps(_mm_andnot_ps(mask.m, a.m), _mm_and_ps(mask.m, b.m)) };
}
static inline int32_t kvMoveMaskW(kvVectorW a) { return _mm_movemask_ps(a.m); }
static inline kvVectorW kvRotateYZXW(kvVectorW a) { return kvVectorW{ _mm_shuffle_ps(a.m, a.m, _MM_SHUFFLE(3, 0, 2, 1)) }; }
static inline kvVectorW kvRotateZXYW(kvVectorW a) { return kvVectorW{ _mm_shuffle_ps(a.m, a.m, _MM_SHUFFLE(3, 1, 0, 2)) }; }
static inline void kvTransposeW(kvVectorW r[4])
{
	__m128 t0 = _mm_unpacklo_ps(r[0].m, r[1].m), t1 = _mm_unpacklo_ps(r[2].m, r[3].m);
	__m128 t2 = _mm_unpackhi_ps(r[0].m, r[1].m), t3 = _mm_unpackhi_ps(r[2].m, r[3].m);
	r[0].m = _mm_movelh_ps(t0, t1);
	r[1].m = _mm_movehl_ps(t1, t0);
	r[2].m = _mm_movelh_ps(t2, t3);
	r[3].m = _mm_movehl_ps(t3, t2);
}

#elif defined(KV_SIMD_NEON)

typedef struct kvVectorW
{
	float32x4_t m;
} kvVectorW;

struct kvVectorTag
{
	typedef kvVectorW type;
};

static inline kvVectorW kvZeroW(kvVectorTag) { return kvVectorW{ vdupq_n_f32(0.0f) }; }
static inline kvVectorW kvSplatW(kvVectorTag, float a) { return kvVectorW{ vdupq_n_f32(a) }; }
static inline kvVectorW kvSplatBitsW(kvVectorTag, uint32_t u) { return kvVectorW{ vreinterpretq_f32_u32(vdupq_n_u32(u)) }; }
static inline kvVectorW kvMakeW(kvVectorTag, float a, float b, float c, float d)
{
	float v[4] = { a, b, c, d };
	return kvVectorW{ vld1q_f32(v) };
}
static inline kvVectorW kvMakeBitsW(kvVectorTag, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
	uint32_t v[4] = { a, b, c, d };
	return kvVectorW{ vreinterpretq_f32_u32(vld1q_u32(v)) };
}
static inline kvVectorW kvLoadW(kvVectorTag, const float* p) { return kvVectorW{ vld1q_f32(p) }; }
static inline void kvStoreW(float* p, kvVectorW a) { vst1q_f32(p, a.m); }
static inline float kvGetLaneW(kvVectorW a, int32_t lane)
{
	float v[4];
	vst1q_f32(v, a.m);
	return v[lane & 3];
}
static inline kvVectorW kvAddW(kvVectorW a, kvVectorW b) { return kvVectorW{ vaddq_f32(a.m, b.m) }; }
static inline kvVectorW kvSubW(kvVectorW a, kvVectorW b) { return kvVectorW{ vsubq_f32(a.m, b.m) }; }
static inline kvVectorW kvMulW(kvVectorW a, kvVectorW b) { return kvVectorW{ vmulq_f32(a.m, b.m) }; }
static inline kvVectorW kvDivW(kvVectorW a, kvVectorW b) { return kvVectorW{ vdivq_f32(a.m, b.m) }; }
// Selects rather than vminq/vmaxq, whose NaN and signed-zero results differ from the other forms.
static inline kvVectorW kvMinW(kvVectorW a, kvVectorW b) { return kvVectorW{ vbslq_f32(vcltq_f32(a.m, b.m), a.m, b.m) }; }
static inline kvVectorW kvMaxW(kvVectorW a, kvVectorW b) { return kvVectorW{ vbslq_f32(vcgtq_f32(a.m, b.m), a.m, b.m) }; }
static inline kvVectorW kvGreaterW(kvVectorW a, kvVectorW b) { return kvVectorW{ vreinterpretq_f32_u32(vcgtq_f32(a.m, b.m)) }; }
static inline kvVectorW kvGreaterEqualW(kvVectorW a, kvVectorW b) { return kvVectorW{ vreinterpretq_f32_u32(vcgeq_f32(a.m, b.m)) }; }
static inline kvVectorW kvLessW(kvVectorW a, kvVectorW b) { return kvVectorW{ vreinterpretq_f32_u32(vcltq_f32(a.m, b.m)) }; }
static inline kvVectorW kvEqualW(kvVectorW a, kvVectorW b) { return kvVectorW{ vreinterpretq_f32_u32(vceqq_f32(a.m, b.m)) }; }
static inline kvVectorW kvAndW(kvVectorW a, kvVectorW b)
{
	return kvVectorW{ vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(a.m), vreinterpretq_u32_f32(b.m))) };
}
static inline kvVectorW kvOrW(kvVectorW a, kvVectorW b)
{
	return kvVectorW{ vreinterpretq_f32_u32(vorrq_u32(vreinterpretq_u32_f32(a.m), vreinterpretq_u32_f32(b.m))) };
}
static inline kvVectorW kvXorW(kvVectorW a, kvVectorW b)
{
	return kvVectorW{ vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(a.m), vreinterpretq_u32_f32(b.m))) };
}
static inline kvVectorW kvAndNotW(kvVectorW a, kvVectorW b)
{
	return kvVectorW{ vreinterpretq_f32_u32(vbicq_u32(vreinterpretq_u32_f32(b.m), vreinterpretq_u32_f32(a.m))) };
}
static inline kvVectorW kvSqrtW(kvVectorW a) { return kvVectorW{ vsqrtq_f32(a.m) }; }
static inline kvVectorW kvBlendW(kvVectorW a, kvVectorW b, kvVectorW mask)
{
	return kvVectorW{ vbslq_f32(vreinterpretq_u32_f32(mask.m), b.m, a.m) };
}
static inline kvVectorW kvRotateYZXW(kvVectorW a)
{
	float32x4_t yzwx = vextq_f32(a.m, a.m, 1);
	return kvVectorW{ vcopyq_laneq_f32(vcopyq_laneq_f32(yzwx, 2, a.m, 0), 3, a.m, 3) };
}
static inline kvVectorW kvRotateZXYW(kvVectorW a)
{
	float32x4_t zwxy = vextq_f32(a.m, a.m, 2);
	float32x4_t zxxy = vcopyq_laneq_f32(zwxy, 1, a.m, 0);
	return kvVectorW{ vcopyq_laneq_f32(vcopyq_laneq_f32(zxxy, 2, a.m, 1), 3, a.m, 3) };
}
static inline int32_t kvMoveMaskW(kvVectorW a)
{
	uint32x4_t s = vshrq_n_u32(vreinterpretq_u32_f32(a.m), 31);
	return (int32_t)(vgetq_lane_u32(s, 0) | (vgetq_lane_u32(s, 1) << 1) | (vgetq_lane_u32(s, 2) << 2) |
					 (vgetq_lane_u32(s, 3) << 3));
}
static inline void kvTransposeW(kvVectorW r[4])
{
	float32x4x2_t t0 = vzipq_f32(r[0].m, r[2].m), t1 = vzipq_f32(r[1].m, r[3].m);
	float32x4x2_t u0 = vzipq_f32(t0.val[0], t1.val[0]), u1 = vzipq_f32(t0.val[1], t1.val[1]);
	r[0].m = u0.val[0];
	r[1].m = u0.val[1];
	r[2].m = u1.val[0];
	r[3].m = u1.val[1];
}

#endif

// The form the engine runs.
#if defined(KV_SIMD_SSE2) || defined(KV_SIMD_NEON)
#define KV_SIMD_VECTOR 1
typedef kvVectorTag kvFloatTag;
#else
typedef kvScalarTag kvFloatTag;
#endif
typedef kvFloatTag::type kvFloatW;

// Smallest lane, with the same rule as kvMinW so every form picks the same bits.
template <typename W> static inline float kvMinLaneW(W a)
{
	float m = kvGetLaneW(a, 0);
	for (int32_t i = 1; i < 4; ++i)
	{
		float x = kvGetLaneW(a, i);
		m = x < m ? x : m;
	}
	return m;
}

// Memory and spin hints. They change no value, only how the machine gets there.

// Copies 4 floats between 16-byte aligned places without first reading the destination line:
// a streamed store on SSE2, a plain one elsewhere. Streamed stores are weakly ordered; kvStoreFence
// makes them visible before anything that publishes them.
static inline void kvStreamStoreW(float* dst, const float* src)
{
#if defined(KV_SIMD_SSE2)
	_mm_stream_ps(dst, _mm_load_ps(src));
#elif defined(KV_SIMD_NEON)
	vst1q_f32(dst, vld1q_f32(src));
#else
	memcpy(dst, src, 4 * sizeof(float));
#endif
}

static inline void kvStoreFence(void)
{
#if defined(KV_SIMD_SSE2)
	_mm_sfence();
#endif
}

// One spin-wait hint: lets a sibling hardware thread run while a worker polls a shared word. It
// follows the processor, not the vector form, so the scalar build spins the same way.
static inline void kvSpinPause(void)
{
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
	_mm_pause();
#elif defined(__aarch64__)
	__asm__ __volatile__("yield");
#endif
}
