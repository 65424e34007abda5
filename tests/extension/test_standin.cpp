// The stand-in's value types, containers, Variant conversions and error messages, as the server
// relies on them.

#include <kelvo_host/host.hpp>

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/templates/hash_map.hpp>
#include <godot_cpp/templates/hash_set.hpp>
#include <godot_cpp/templates/local_vector.hpp>
#include <godot_cpp/templates/sort_array.hpp>
#include <godot_cpp/variant/aabb.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/plane.hpp>
#include <godot_cpp/variant/quaternion.hpp>
#include <godot_cpp/variant/transform3d.hpp>
#include <godot_cpp/variant/typed_array.hpp>
#include <godot_cpp/variant/utility_functions.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace godot;

namespace {

// Exercises the math types, containers, Variant and error macros of the godot_cpp headers through
// GoogleTest, pinning the results as exact values or within a tolerance. Most math tests compare
// two routes to the same result, such as a rotation built from a quaternion and from its axis and
// angle. The container tests replay short edit sequences and compare the order that remains. The
// tests share only the tolerance, the expect_near overloads and the rotation table, so they can
// run in any order. The last test differs in that it needs a live Host, which collects the printed
// messages it reads back.
constexpr float kTolerance = 1e-5f;

// The tolerance is absolute, not relative to the size of the values, so callers pass a looser one
// where scaling adds rounding. A NaN in either vector fails the check, because no comparison with
// NaN is true. Failures are not fatal, so all three components are reported.
void expect_near(const Vector3 &a, const Vector3 &b, const std::string &label, float tolerance = kTolerance) {
	EXPECT_NEAR(a.x, b.x, tolerance) << label;
	EXPECT_NEAR(a.y, b.y, tolerance) << label;
	EXPECT_NEAR(a.z, b.z, tolerance) << label;
}

// Compares row by row through the vector overload, so a failure reads like "oblique row 1".
void expect_near(const Basis &a, const Basis &b, const std::string &label, float tolerance = kTolerance) {
	for (int i = 0; i < 3; i++) {
		expect_near(a.rows[i], b.rows[i], label + " row " + std::to_string(i), tolerance);
	}
}

// Rotations whose basis takes each branch of the quaternion extraction (positive trace, and each
// of the three largest-diagonal cases near a half turn).
struct Rotation {
	const char *name;
	Vector3 axis;
	float angle;
};
// The trace of a rotation matrix is 1 + 2cos(angle): about 1.91 at 1.1 radians, but -1 at a half
// turn, where the largest diagonal element follows the largest axis component. The axes must have
// unit length, since they go straight into the axis-angle constructors.
const Rotation kRotations[] = {
	{ "identity", Vector3(0, 1, 0), 0.0f },
	{ "small about y", Vector3(0, 1, 0), 0.3f },
	{ "oblique", Vector3(1, 2, 3).normalized(), 1.1f },
	{ "half turn about x", Vector3(1, 0, 0), (float)Math_PI },
	{ "half turn about y", Vector3(0, 1, 0), (float)Math_PI },
	{ "half turn about z", Vector3(0, 0, 1), (float)Math_PI },
	{ "near half turn oblique", Vector3(-2, 1, 0.5f).normalized(), 3.1f },
};

} // namespace

TEST(StandinMath, QuaternionAndBasisDescribeTheSameRotation) {
	// The third probe mixes signs and is about 5.4 long, so an angular error shows up larger
	// against the same absolute tolerance than it does on the unit axes.
	const Vector3 probes[] = { Vector3(1, 0, 0), Vector3(0, 1, 0), Vector3(0.3f, -2, 5) };
	for (const Rotation &r : kRotations) {
		const Quaternion q(r.axis, r.angle);
		const Basis b(q);
		const Basis from_axis_angle(r.axis, r.angle);
		// The two constructions are compared before the round trip, so an error in building the
		// basis is not mistaken for one in extracting the quaternion.
		expect_near(b, from_axis_angle, r.name);
		EXPECT_TRUE(b.is_orthogonal()) << r.name;
		EXPECT_NEAR(b.determinant(), 1.0f, kTolerance) << r.name;

		const Quaternion back = b.get_quaternion();
		EXPECT_NEAR(std::fabs(back.dot(q)), 1.0f, kTolerance) << r.name; // q and -q are one rotation
		for (const Vector3 &v : probes) {
			expect_near(q.xform(v), b.xform(v), r.name);
			expect_near(Basis(back).xform(v), b.xform(v), r.name);
			expect_near(q.inverse().xform(q.xform(v)), v, r.name);
		}
	}
}

// The scale stands to the right of the rotation, so it multiplies the columns of the matrix and
// normalizing them recovers the rotation. The mirrored cases flip all three axes, which gives a
// negative determinant that no quaternion can represent; negating the whole matrix leads back to
// the original rotation. Flipping a single axis would not have that unique answer.
TEST(StandinMath, RotationQuaternionIgnoresScaleAndReflection) {
	for (const Rotation &r : kRotations) {
		const Basis rotation(r.axis, r.angle);
		const struct {
			const char *name;
			Vector3 scale;
		} scales[] = { { "scaled", Vector3(2, 3, 0.5f) }, { "mirrored", Vector3(-1, -1, -1) }, { "mirrored and scaled", Vector3(-2, -2, -2) } };
		for (const auto &s : scales) {
			const Basis scaled = rotation * Basis::from_scale(s.scale);
			const Quaternion q = scaled.get_rotation_quaternion();
			EXPECT_NEAR(q.length(), 1.0f, kTolerance) << r.name << ", " << s.name;
			// Normalizing the scaled columns and going through a quaternion adds rounding, hence
			// the tolerance of 1e-4 here.
			expect_near(Basis(q), rotation, std::string(r.name) + ", " + s.name, 1e-4f);
		}
	}
}

// The three vectors are the columns of the basis. Removing from each column its part along the
// earlier ones turns (2, 0, 0) into (1, 0, 0), then (1, 3, 0) into (0, 3, 0) and so (0, 1, 0),
// which leaves (0, 0, 1) for the third. The input determinant is 2 * 3 * 4 = 24, and its positive
// sign is why the result must have determinant +1.
TEST(StandinMath, OrthonormalizedKeepsTheFirstAxisAndRemovesSkewAndScale) {
	const Basis skewed(Vector3(2, 0, 0), Vector3(1, 3, 0), Vector3(0.5f, 1, 4));
	const Basis o = skewed.orthonormalized();
	expect_near(o * o.transposed(), Basis(), "orthonormal");
	expect_near(o.get_column(0), Vector3(1, 0, 0), "x keeps its direction");
	EXPECT_NEAR(o.determinant(), 1.0f, kTolerance);
	// The second axis stays in the plane of the first two.
	EXPECT_NEAR(o.get_column(1).dot(Vector3(0, 0, 1)), 0.0f, kTolerance);
}

TEST(StandinMath, EulerYXZAppliesZThenXThenY) {
	const Vector3 angles(0.4f, -1.2f, 2.0f);
	const Basis euler = Basis::from_euler(angles);
	// The rightmost factor acts on a vector first, so this product turns about z, then x, then y.
	// Three different nonzero angles are needed, because a wrong order could go unnoticed if one
	// of them were zero.
	const Basis composed = Basis(Vector3(0, 1, 0), angles.y) * Basis(Vector3(1, 0, 0), angles.x) * Basis(Vector3(0, 0, 1), angles.z);
	expect_near(euler, composed, "YXZ");
	// The float nearest to pi has a sine of about 1e-7 in size, not 0, so even this tighter
	// tolerance leaves room for it.
	expect_near(Basis::from_euler(Vector3((float)Math_PI, 0, 0)), Basis(1, 0, 0, 0, -1, 0, 0, 0, -1), "half turn about x", 1e-6f);
	// Fixes the direction of positive angles: a transposed matrix would give (0, -1, 0) instead.
	expect_near(Basis(Vector3(0, 0, 1), (float)Math_PI / 2).xform(Vector3(1, 0, 0)), Vector3(0, 1, 0), "quarter turn about z");
}

// Transforms a and b hold only a rotation and an origin, while the third also scales. A transposed
// basis undoes a rotation but not a scale, so the scaled transform is checked through
// affine_inverse alone.
TEST(StandinMath, TransformInverseAndComposition) {
	const Transform3D a(Basis(Vector3(1, 2, 3).normalized(), 0.7f), Vector3(1, -2, 3));
	const Transform3D b(Basis(Vector3(0, 1, 0), -1.3f), Vector3(-4, 0.5f, 2));
	const Transform3D scaled(Basis(Vector3(1, 0, 0), 0.5f) * Basis::from_scale(Vector3(2, 3, 4)), Vector3(5, 6, 7));
	const Vector3 v(0.3f, -1.5f, 2.5f);

	expect_near((a * b).xform(v), a.xform(b.xform(v)), "composition applies the right factor first");
	expect_near(a.inverse().xform(a.xform(v)), v, "inverse");
	expect_near(a.xform_inv(a.xform(v)), v, "xform_inv");
	const Transform3D identity = a * a.inverse();
	expect_near(identity.basis, Basis(), "a * a^-1 basis");
	expect_near(identity.origin, Vector3(), "a * a^-1 origin");
	expect_near(scaled.affine_inverse().xform(scaled.xform(v)), v, "affine inverse of a scaled transform", 1e-4f);
	expect_near(Transform3D().xform(v), v, "identity");
}

// Intersection is strict: the box that starts at x = 1, exactly where the unit box ends, does not
// intersect it. Each pair is tested both ways round, because the answer must not depend on which
// box is asked.
TEST(StandinMath, AabbMergeAndIntersection) {
	const AABB unit(Vector3(0, 0, 0), Vector3(1, 1, 1));
	const struct {
		const char *name;
		AABB other;
		bool intersects;
	} cases[] = {
		{ "overlapping", AABB(Vector3(0.5f, 0.5f, 0.5f), Vector3(1, 1, 1)), true },
		{ "contained", AABB(Vector3(0.25f, 0.25f, 0.25f), Vector3(0.5f, 0.5f, 0.5f)), true },
		{ "touching a face", AABB(Vector3(1, 0, 0), Vector3(1, 1, 1)), false },
		{ "apart on z", AABB(Vector3(0, 0, 2), Vector3(1, 1, 1)), false },
		{ "crossing on one axis only", AABB(Vector3(0.5f, 3, 0.5f), Vector3(1, 1, 1)), false },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(unit.intersects(c.other), c.intersects) << c.name;
		EXPECT_EQ(c.other.intersects(unit), c.intersects) << c.name;
		const AABB merged = unit.merge(c.other);
		EXPECT_TRUE(merged.encloses(unit)) << c.name;
		EXPECT_TRUE(merged.encloses(c.other)) << c.name;
	}
	// The other box spans x from -1 to -0.5, y from 2 to 3 and z from 0.5 to 3.5. Together with
	// the unit box that gives -1 to 1, 0 to 3 and 0 to 3.5, hence the size (2, 3, 3.5). Every
	// number is exact in binary, so plain equality holds.
	const AABB merged = unit.merge(AABB(Vector3(-1, 2, 0.5f), Vector3(0.5f, 1, 3)));
	EXPECT_EQ(merged.position, Vector3(-1, 0, 0));
	EXPECT_EQ(merged.size, Vector3(2, 3, 3.5f));
}

// The distance is the dot product of normal and point minus the plane's offset: for the floor, a
// point at y = 3 gives 3 - 2 = 1 and one at y = -1 gives -3. The plane built from a point takes
// its offset from that point, here 3, so x = 1 gives -2. A point exactly on the plane does not
// count as over it.
TEST(StandinMath, PlaneDistanceIsSignedAlongTheNormal) {
	const Plane floor(Vector3(0, 1, 0), 2.0f);
	const Plane through_point(Vector3(1, 0, 0), Vector3(3, 7, -1));
	const struct {
		const char *name;
		Plane plane;
		Vector3 point;
		float distance;
	} cases[] = {
		{ "above", floor, Vector3(5, 3, -4), 1.0f },
		{ "below", floor, Vector3(0, -1, 0), -3.0f },
		{ "on", floor, Vector3(9, 2, 9), 0.0f },
		{ "from a point", through_point, Vector3(1, 0, 0), -2.0f },
	};
	for (const auto &c : cases) {
		EXPECT_FLOAT_EQ(c.plane.distance_to(c.point), c.distance) << c.name;
		EXPECT_EQ(c.plane.is_point_over(c.point), c.distance > 0) << c.name;
	}
	// The point lies 3 above the floor, so projecting moves it 3 back along the normal, from y = 5
	// to y = 2.
	expect_near(floor.project(Vector3(1, 5, 1)), Vector3(1, 2, 1), "projection");
}

// Erasing 10 leaves 40, 30, 20, and the new key 50 goes to the end. Key 10 then returns as a new
// entry behind 50, not in its former place. Missing keys are reported by end() from find, false
// from erase and null from getptr, none of which adds an entry.
TEST(StandinContainers, HashMapIteratesInInsertionOrderThroughErasures) {
	HashMap<int64_t, int> map;
	for (int64_t key : { 40, 10, 30, 20 }) {
		map[key] = (int)key / 10;
	}
	map.erase(10);
	map.insert(50, 5);
	map[10] = 1;
	map[30] = 33; // an existing key keeps its place
	std::vector<int64_t> keys;
	for (const KeyValue<int64_t, int> &kv : map) {
		keys.push_back(kv.key);
	}
	EXPECT_EQ(keys, (std::vector<int64_t>{ 40, 30, 20, 50, 10 }));
	EXPECT_EQ(map.size(), 5u);
	EXPECT_TRUE(map.find(99) == map.end());
	EXPECT_EQ(map.find(30)->value, 33);
	EXPECT_FALSE(map.erase(99));
	const HashMap<int64_t, int> copy = map;
	EXPECT_EQ(copy.getptr(50) != nullptr, true);
	EXPECT_EQ(copy.getptr(60), nullptr);
}

// The second insert of 2 adds nothing, so the set holds 1, 2, 3, 4. Erasing 2 frees place 1, and
// the last key, 4, moves there, giving 1, 4, 3. Code that relies on iteration order must therefore
// expect an erasure to change it, unlike in HashMap.
TEST(StandinContainers, HashSetMovesTheLastKeyIntoAnErasedPlace) {
	HashSet<int> set;
	for (int key : { 1, 2, 3, 4 }) {
		set.insert(key);
	}
	set.insert(2);
	set.erase(2);
	std::vector<int> keys;
	for (int key : set) {
		keys.push_back(key);
	}
	EXPECT_EQ(keys, (std::vector<int>{ 1, 4, 3 }));
	EXPECT_TRUE(set.has(4));
	EXPECT_FALSE(set.has(2));
	EXPECT_EQ(set.get_key(1), 4);
	set.clear();
	EXPECT_TRUE(set.begin() == set.end());
}

// remove_at closes the gap and gives 1, 3, 4, 5; remove_at_unordered puts the last element into
// place 0 and gives 5, 3, 4. erase takes a value, not an index, so erase(4) leaves 5, 3.
TEST(StandinContainers, LocalVectorRemovals) {
	LocalVector<int> v = { 1, 2, 3, 4, 5 };
	v.remove_at(1);
	v.remove_at_unordered(0);
	v.erase(4);
	EXPECT_EQ(std::vector<int>(v.begin(), v.end()), (std::vector<int>{ 5, 3 }));
	EXPECT_EQ(v.find(3), 1);
	EXPECT_EQ(v.find(9), -1);
}

TEST(StandinContainers, LocalVectorResizeConstructsWhatIsNotPlainAndKeepsWhatWasThere) {
	LocalVector<Vector3> vectors = { Vector3(1, 2, 3) };
	vectors.resize(3);
	EXPECT_EQ(vectors[0], Vector3(1, 2, 3));
	EXPECT_EQ(vectors[2], Vector3());
	LocalVector<String> names;
	names.resize(2);
	EXPECT_TRUE(names[1].is_empty());
	LocalVector<int32_t> counts = { 7 };
	counts.resize(4);
	EXPECT_EQ(counts[0], 7);
#ifdef GODOT_LOCAL_VECTOR_POISON
	// Plain elements are unset, as in Godot; here they carry the pattern that shows a read of them.
	EXPECT_EQ(counts[3], -1);
	// With every bit set, an int32_t reads as -1, a float as NaN and a pointer as all ones, so
	// each element type is checked in the form a stray read would show.
	LocalVector<float> lengths;
	lengths.resize(2);
	EXPECT_TRUE(std::isnan(lengths[1]));
	LocalVector<const void *, uint32_t, true> forced;
	forced.resize(1);
	EXPECT_EQ((uintptr_t)forced[0], ~uintptr_t(0));
#endif
}

namespace {
// "<" is false both ways round when either side is NaN, so a NaN looks equivalent to every number
// although the numbers differ among themselves. That equivalence is not transitive, which is what
// breaks the order.
struct NanLowestFirst {
	bool operator()(float a, float b) const { return a < b; }
};
} // namespace

TEST(StandinContainers, SortArraySortsAndSurvivesABrokenOrder) {
	std::vector<float> values = { 5, -1, 3, 3, 0, 8, -7, 2 };
	SortArray<float> sorter;
	sorter.sort(values.data(), (int64_t)values.size());
	EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));

	// With NaNs "<" is no strict weak order; the sort still stays inside the array and loses nothing.
	const float nan = std::numeric_limits<float>::quiet_NaN();
	std::vector<float> broken;
	// Multiples of 7 from 0 to 196 become NaN, which makes 196 / 7 + 1 = 29 of them. The other
	// values lie between 0 and 100, with some repeated.
	for (int i = 0; i < 200; i++) {
		broken.push_back(i % 7 == 0 ? nan : (float)((i * 37) % 101));
	}
	std::vector<float> before = broken;
	SortArray<float, NanLowestFirst> nan_sorter;
	nan_sorter.sort(broken.data(), (int64_t)broken.size());
	// NaN never equals itself, so vectors that hold one never compare equal. The helper drops the
	// NaNs and sorts the rest, since the broken order promises no positions; the NaNs are counted
	// separately.
	auto numbers = [](std::vector<float> v) {
		v.erase(std::remove_if(v.begin(), v.end(), [](float x) { return std::isnan(x); }), v.end());
		std::sort(v.begin(), v.end());
		return v;
	};
	EXPECT_EQ(numbers(broken), numbers(before));
	EXPECT_EQ(std::count_if(broken.begin(), broken.end(), [](float x) { return std::isnan(x); }), 29);
}

TEST(StandinVariant, TypesAndConversionsFollowGodot) {
	// The entries convert implicitly to Variant, so the table also checks overload choice: a
	// string literal must become a String rather than decay to a pointer and then bool, and an
	// enum value must become an int.
	const struct {
		const char *name;
		Variant value;
		Variant::Type type;
	} types[] = {
		{ "nil", Variant(), Variant::NIL },
		{ "bool", true, Variant::BOOL },
		{ "int", 7, Variant::INT },
		{ "enum", Variant::PLANE, Variant::INT },
		{ "float", 2.5, Variant::FLOAT },
		{ "string", "text", Variant::STRING },
		{ "string name", StringName("name"), Variant::STRING_NAME },
		{ "vector3", Vector3(1, 2, 3), Variant::VECTOR3 },
		{ "plane", Plane(Vector3(0, 1, 0), 1), Variant::PLANE },
		{ "quaternion", Quaternion(), Variant::QUATERNION },
		{ "aabb", AABB(), Variant::AABB },
		{ "basis", Basis(), Variant::BASIS },
		{ "transform", Transform3D(), Variant::TRANSFORM3D },
		{ "rid", RID(), Variant::RID },
		{ "callable", Callable(), Variant::CALLABLE },
		{ "dictionary", Dictionary(), Variant::DICTIONARY },
		{ "array", Array(), Variant::ARRAY },
		{ "packed float32", PackedFloat32Array(), Variant::PACKED_FLOAT32_ARRAY },
		{ "packed float64", PackedFloat64Array(), Variant::PACKED_FLOAT64_ARRAY },
		{ "packed vector3", PackedVector3Array(), Variant::PACKED_VECTOR3_ARRAY },
	};
	for (const auto &t : types) {
		EXPECT_EQ(t.value.get_type(), t.type) << t.name;
		EXPECT_EQ(Variant(t.value).get_type(), t.type) << t.name << " copied";
	}

	// Conversion to an integer truncates toward zero, so -3.9 gives -3, not -4. Values with no
	// sensible conversion give the target's default instead of failing, such as 0 for a vector or
	// the identity transform for nil.
	EXPECT_EQ((int64_t)Variant(3.9), 3);
	EXPECT_EQ((int64_t)Variant(-3.9), -3);
	EXPECT_EQ((int32_t)Variant(true), 1);
	EXPECT_EQ((int64_t)Variant("42"), 42);
	EXPECT_EQ((int64_t)Variant(Vector3(1, 1, 1)), 0);
	EXPECT_EQ((double)Variant(5), 5.0);
	EXPECT_EQ((float)Variant(0.1), 0.1f);
	EXPECT_FALSE((bool)Variant(0));
	EXPECT_TRUE((bool)Variant(0.5));
	EXPECT_EQ((Vector3)Variant(7), Vector3());
	EXPECT_EQ((RID)Variant(7), RID());
	EXPECT_TRUE(((Transform3D)Variant()).is_equal_approx(Transform3D()));

	const Basis turn(Vector3(0, 0, 1), 0.5f);
	const Transform3D from_basis = Variant(turn);
	EXPECT_EQ(from_basis.basis, turn);
	EXPECT_EQ(from_basis.origin, Vector3());
	const Quaternion from_basis_q = Variant(turn);
	EXPECT_NEAR(std::fabs(from_basis_q.dot(Quaternion(Vector3(0, 0, 1), 0.5f))), 1.0f, kTolerance);

	Array points;
	points.push_back(Vector3(1, 2, 3));
	points.push_back(Vector3(4, 5, 6));
	const PackedVector3Array packed = Variant(points);
	// Fatal on a wrong size, because the next line indexes the array.
	ASSERT_EQ(packed.size(), 2);
	EXPECT_EQ(packed[1], Vector3(4, 5, 6));
	PackedFloat64Array doubles;
	doubles.push_back(1.5);
	const PackedFloat32Array floats = Variant(doubles);
	ASSERT_EQ(floats.size(), 1);
	EXPECT_EQ(floats[0], 1.5f);
}

TEST(StandinVariant, ContainersShareAndKeepOrder) {
	Dictionary d;
	d["radius"] = 0.5;
	d[StringName("height")] = 2;
	d[3] = "three";
	EXPECT_TRUE(d.has("height")); // text keys match across String and StringName
	EXPECT_TRUE(d.has(StringName("radius")));
	EXPECT_FALSE(d.has(3.0)); // an int key is not a float key
	EXPECT_EQ(d.keys()[0], Variant("radius"));
	EXPECT_EQ(d.keys()[2], Variant(3));
	EXPECT_EQ(d.get("missing", 9), Variant(9));
	Dictionary alias = d;
	alias["radius"] = 1.0;
	EXPECT_EQ((double)d["radius"], 1.0); // copies share one dictionary, as in Godot
	// The copy is taken while radius is 1.0, so the later write of 3.0 through the alias must not
	// reach it.
	const Dictionary deep = d.duplicate(true);
	alias["radius"] = 3.0;
	EXPECT_EQ((double)deep["radius"], 1.0);

	TypedArray<RID> rids;
	EXPECT_TRUE(rids.is_typed());
	EXPECT_EQ(rids.get_typed_builtin(), 23u);
	EXPECT_EQ(Variant(rids).get_type(), Variant::ARRAY);
}

TEST(StandinVariant, TextFormsOfValues) {
	// Floats keep a decimal part even when whole, so 1 prints as 1.0 inside a vector, while an int
	// prints as plain 2.
	EXPECT_EQ(Variant(Vector3(1, 2.5f, -3)).stringify(), String("(1.0, 2.5, -3.0)"));
	EXPECT_EQ(Variant(2).stringify(), String("2"));
	EXPECT_EQ(Variant(0.25).stringify(), String("0.25"));
	EXPECT_EQ(Variant().stringify(), String("<null>"));
	EXPECT_EQ(vformat("%d RIDs in %s", 3, "Kelvo"), String("3 RIDs in Kelvo"));
	EXPECT_EQ(String::num_int64(-1234), String("-1234"));
	EXPECT_EQ(itos(0), String("0"));
}

namespace {

// The macros put the source text of their arguments and the name of the enclosing function into
// the message. Renaming one of these helpers or its parameters therefore changes the text the
// expected table has to match.
void fail_null(const Object *body) {
	ERR_FAIL_NULL(body);
}
bool fail_cond(int value) {
	ERR_FAIL_COND_V(value > 1, false);
	return true;
}
void fail_index(int index, int size) {
	ERR_FAIL_INDEX(index, size);
}
RID fail_with_message() {
	ERR_FAIL_V_MSG(RID(), "Kelvo: custom shapes are not supported.");
}
// In Godot the once flag belongs to the place where the macro is written, so both calls must go
// through this one function to share it.
void warn_once() {
	WARN_PRINT_ONCE("Kelvo: said once.");
}
void warn_always() {
	WARN_PRINT(vformat("%d RIDs left.", 2));
}

} // namespace

TEST(StandinErrors, MacrosPrintGodotsMessagesWithTheCallingFunction) {
	// Must exist before the first failing call, since the messages are read back from it.
	kelvo_host::Host host;
	fail_null(nullptr);
	EXPECT_FALSE(fail_cond(2));
	EXPECT_TRUE(fail_cond(1));
	fail_index(5, 3);
	fail_index(-1, 3);
	fail_index(2, 3);
	EXPECT_FALSE(fail_with_message().is_valid());
	warn_once();
	warn_once();
	warn_always();

	// Ten calls leave seven messages: fail_cond(1), fail_index(2, 3) and the second warn_once
	// print nothing. The macro's own text is the description, and message is filled only when the
	// caller supplies a text to an error macro; a warning's text is itself the description.
	const struct {
		bool warning;
		const char *description;
		const char *message;
		const char *function;
	} expected[] = {
		{ false, "Parameter \"body\" is null.", "", "fail_null" },
		{ false, "Condition \"value > 1\" is true. Returning: false", "", "fail_cond" },
		{ false, "Index index = 5 is out of bounds (size = 3).", "", "fail_index" },
		{ false, "Index index = -1 is out of bounds (size = 3).", "", "fail_index" },
		{ false, "Method/function failed. Returning: RID()", "Kelvo: custom shapes are not supported.", "fail_with_message" },
		{ true, "Kelvo: said once.", "", "warn_once" },
		{ true, "2 RIDs left.", "", "warn_always" },
	};
	const std::vector<kelvo_host::Message> &got = host.messages();
	// Fatal on a wrong count, because the loop indexes expected by the size of got.
	ASSERT_EQ(got.size(), std::size(expected));
	for (size_t i = 0; i < got.size(); i++) {
		EXPECT_EQ(got[i].warning, expected[i].warning) << i;
		EXPECT_EQ(got[i].description, expected[i].description) << i;
		EXPECT_EQ(got[i].message, expected[i].message) << i;
		EXPECT_EQ(got[i].function, expected[i].function) << i;
		// The file is matched by its name and the line only as positive, so the check depends
		// neither on the build directory nor on edits above.
		EXPECT_NE(got[i].file.find("test_standin.cpp"), std::string::npos) << i;
		EXPECT_GT(got[i].line, 0) << i;
	}
}
