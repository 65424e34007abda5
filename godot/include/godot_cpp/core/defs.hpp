/*
 * Shared base definitions: symbol export, inlining, stringizing and branch hints, the real_t
 * scalar, and small comparison macros that evaluate their arguments more than once.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define GDE_EXPORT __declspec(dllexport)
#else
#define GDE_EXPORT __attribute__((visibility("default")))
#endif

#ifndef _FORCE_INLINE_
#define _FORCE_INLINE_ inline
#endif

#ifndef _STR
#define _STR(m_x) #m_x
// Expands its argument before stringizing it: _MKSTR(__LINE__) gives the line number as text,
// while _STR(__LINE__) gives the word __LINE__.
#define _MKSTR(m_x) _STR(m_x)
#endif

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

namespace godot {

// Godot's math types are single precision unless Godot was built with double precision.
#ifdef REAL_T_IS_DOUBLE
typedef double real_t;
#else
typedef float real_t;
#endif

#define CMP_EPSILON 0.00001
// Tolerance for squared quantities, so a squared length can be tested without a square root.
#define CMP_EPSILON2 (CMP_EPSILON * CMP_EPSILON)
#define UNIT_EPSILON 0.001

#ifndef MIN
#define MIN(m_a, m_b) (((m_a) < (m_b)) ? (m_a) : (m_b))
#endif
#ifndef MAX
#define MAX(m_a, m_b) (((m_a) > (m_b)) ? (m_a) : (m_b))
#endif
#ifndef CLAMP
#define CLAMP(m_a, m_min, m_max) (((m_a) < (m_min)) ? (m_min) : (((m_a) > (m_max)) ? m_max : m_a))
#endif
#ifndef SIGN
#define SIGN(m_v) (((m_v) == 0) ? (0.0f) : (((m_v) < 0) ? (-1.0f) : (+1.0f)))
#endif

} // namespace godot
