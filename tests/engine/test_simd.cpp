// The 4-wide wrapper: the vector form the engine runs agrees bit for bit with the scalar form.
#include "kv_test.h"

#include "core/simd.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <type_traits>

// Runs each 4-wide operation on the same lanes twice, once in the vector form and once in the
// scalar form, and compares the results bit by bit. The tag passed to the load and make calls
// picks the form. Where the build has no vector form, the comparison drops out and a test checks
// instead that the engine type is the scalar one. Min, max and transpose are also held to fixed
// answers, so the two forms cannot merely agree on a wrong one.
class SimdTest : public KelvoTest
{
};

#if defined(KV_SIMD_VECTOR)

static kvScalarW ToScalar(kvVectorW a)
{
	kvScalarW s;
	kvStoreW(s.v, a);
	return s;
}

// Compares bit patterns, so 0.0 and -0.0 count as different, which == would miss. Two NaNs match
// whatever their payload.
static bool SameBits(float a, float b)
{
	return kvFloatBits(a) == kvFloatBits(b) || (std::isnan(a) && std::isnan(b));
}

TEST_F(SimdTest, VectorFormIsTheEngineForm)
{
	EXPECT_TRUE((std::is_same_v<kvFloatW, kvVectorW>));
}

TEST_F(SimdTest, VectorAndScalarFormsAgreeLaneByLane)
{
	const uint32_t seed = 20261221u;
	std::mt19937 rng(seed);
	std::uniform_real_distribution<float> uniform(-10.0f, 10.0f);
	// Values where the forms could part ways: signed zeros, infinities, NaN and exact ties.
	const float specials[] = { 0.0f, -0.0f, 1.0f, -1.0f, INFINITY, -INFINITY, NAN, 3.0f };
	// About one draw in four gives a special value, the rest an even spread from -10 to 10.
	auto pick = [&](int32_t i) -> float {
		if ((rng() & 3u) == 0u)
		{
			return specials[(rng() + (uint32_t)i) % 8u];
		}
		return uniform(rng);
	};

	kvVectorTag vt;
	kvScalarTag st;
	for (int32_t trial = 0; trial < 2000; ++trial)
	{
		float a[4], b[4], c[4];
		for (int32_t i = 0; i < 4; ++i)
		{
			a[i] = pick(i);
			// About one lane in eight copies a into b, as random floats would hardly ever tie; the
			// copied value may also be a NaN.
			b[i] = (rng() & 7u) == 0u ? a[i] : pick(i);
			c[i] = pick(i);
		}
		kvVectorW va = kvLoadW(vt, a), vb = kvLoadW(vt, b), vc = kvLoadW(vt, c);
		kvScalarW sa = kvLoadW(st, a), sb = kvLoadW(st, b), sc = kvLoadW(st, c);
		kvVectorW mask = kvGreaterW(vc, kvZeroW(vt));
		kvScalarW smask = kvGreaterW(sc, kvZeroW(st));

		struct Case
		{
			const char* name;
			kvScalarW vector;
			kvScalarW scalar;
		} cases[] = {
			{ "add", ToScalar(kvAddW(va, vb)), kvAddW(sa, sb) },
			{ "sub", ToScalar(kvSubW(va, vb)), kvSubW(sa, sb) },
			{ "mul", ToScalar(kvMulW(va, vb)), kvMulW(sa, sb) },
			{ "div", ToScalar(kvDivW(va, vb)), kvDivW(sa, sb) },
			{ "min", ToScalar(kvMinW(va, vb)), kvMinW(sa, sb) },
			{ "max", ToScalar(kvMaxW(va, vb)), kvMaxW(sa, sb) },
			{ "greater", ToScalar(kvGreaterW(va, vb)), kvGreaterW(sa, sb) },
			{ "greaterEqual", ToScalar(kvGreaterEqualW(va, vb)), kvGreaterEqualW(sa, sb) },
			{ "less", ToScalar(kvLessW(va, vb)), kvLessW(sa, sb) },
			{ "equal", ToScalar(kvEqualW(va, vb)), kvEqualW(sa, sb) },
			{ "and", ToScalar(kvAndW(va, vb)), kvAndW(sa, sb) },
			{ "or", ToScalar(kvOrW(va, vb)), kvOrW(sa, sb) },
			{ "xor", ToScalar(kvXorW(va, vb)), kvXorW(sa, sb) },
			{ "andNot", ToScalar(kvAndNotW(va, vb)), kvAndNotW(sa, sb) },
			{ "sqrt", ToScalar(kvSqrtW(kvMulW(va, va))), kvSqrtW(kvMulW(sa, sa)) },
			{ "blend", ToScalar(kvBlendW(va, vb, mask)), kvBlendW(sa, sb, smask) },
			{ "splatBits", ToScalar(kvSplatBitsW(vt, 0x7F800001u)), kvSplatBitsW(st, 0x7F800001u) },
			{ "makeBits", ToScalar(kvMakeBitsW(vt, 1, 2, 3, 0x80000000u)), kvMakeBitsW(st, 1, 2, 3, 0x80000000u) },
			{ "make", ToScalar(kvMakeW(vt, a[0], a[1], a[2], a[3])), kvMakeW(st, a[0], a[1], a[2], a[3]) },
		};
		for (const Case& k : cases)
		{
			for (int32_t lane = 0; lane < 4; ++lane)
			{
				ASSERT_TRUE(SameBits(k.vector.v[lane], k.scalar.v[lane]))
					<< k.name << " lane " << lane << " trial " << trial << " seed " << seed << ": " << k.vector.v[lane]
					<< " vs " << k.scalar.v[lane];
			}
		}
		ASSERT_EQ(kvMoveMaskW(mask), kvMoveMaskW(smask)) << "trial " << trial << " seed " << seed;
		ASSERT_TRUE(SameBits(kvMinLaneW(va), kvMinLaneW(sa))) << "trial " << trial << " seed " << seed;
		for (int32_t lane = 0; lane < 4; ++lane)
		{
			// Checks against the input itself, so a lane order that both forms got wrong would
			// fail.
			ASSERT_TRUE(SameBits(kvGetLaneW(va, lane), a[lane]));
		}
	}
}

#else

TEST_F(SimdTest, ScalarBuildRunsTheScalarForm)
{
	EXPECT_TRUE((std::is_same_v<kvFloatW, kvScalarW>));
}

#endif

TEST_F(SimdTest, MinAndMaxReturnTheSecondOperandOnTiesAndNaN)
{
	kvFloatTag t;
	// The lanes hold both orders of the two zeros and a NaN on either side; in each, neither
	// operand compares as smaller or greater.
	kvFloatW a = kvMakeW(t, 0.0f, -0.0f, NAN, 1.0f);
	kvFloatW b = kvMakeW(t, -0.0f, 0.0f, 2.0f, NAN);
	kvFloatW mn = kvMinW(a, b);
	kvFloatW mx = kvMaxW(a, b);
	for (int32_t lane = 0; lane < 4; ++lane)
	{
		float expected = kvGetLaneW(b, lane);
		// Bits are compared, as == would accept the wrong zero and reject the right NaN.
		EXPECT_EQ(kvFloatBits(kvGetLaneW(mn, lane)), kvFloatBits(expected)) << "min lane " << lane;
		EXPECT_EQ(kvFloatBits(kvGetLaneW(mx, lane)), kvFloatBits(expected)) << "max lane " << lane;
	}
}

// Lane j of row i starts as 10 * i + j and must end as 10 * j + i: row 1, lane 2 holds 12 before
// and 21 after.
template <typename Tag> static void ExpectTransposed(Tag tag, const char* form)
{
	typename Tag::type r[4];
	for (int32_t i = 0; i < 4; ++i)
	{
		r[i] = kvMakeW(tag, 10.0f * (float)i, 10.0f * (float)i + 1.0f, 10.0f * (float)i + 2.0f, 10.0f * (float)i + 3.0f);
	}
	kvTransposeW(r);
	for (int32_t i = 0; i < 4; ++i)
	{
		for (int32_t j = 0; j < 4; ++j)
		{
			EXPECT_EQ(kvGetLaneW(r[i], j), 10.0f * (float)j + (float)i) << form << " row " << i << " lane " << j;
		}
	}
}

TEST_F(SimdTest, TransposeTurnsRowsIntoColumns)
{
	ExpectTransposed(kvScalarTag{}, "scalar");
#if defined(KV_SIMD_VECTOR)
	ExpectTransposed(kvVectorTag{}, "vector");
#endif
}
