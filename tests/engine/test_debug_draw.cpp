// Debug drawing through a recording fake of the callbacks: what each flag draws, in which colour,
// once per item, only inside the drawing box; and the box around the whole world.
#include "world_checker.h"

#include "kelvo/compound.h"
#include "kelvo/height_field.h"
#include "kelvo/hull.h"
#include "kelvo/mesh.h"

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

using namespace kvtest;

namespace
{

// Filled by the callbacks below, which reach it through the draw's context pointer. Tests empty it
// by assigning Recorder{} in place, so the address stored in kvDebugDraw::context stays good for
// the next draw.
struct Recorder
{
	struct Shape
	{
		// The value CreateDebugShape returned, which is a shape's index1 cast to a pointer. It is
		// compared and never dereferenced.
		void* handle;
		uint32_t color;
	};
	struct Point
	{
		kvVec3 p;
		float size;
		uint32_t color;
	};
	struct Label
	{
		kvVec3 p;
		std::string text;
		uint32_t color;
	};
	struct Line
	{
		kvVec3 p1;
		kvVec3 p2;
		uint32_t color;
	};
	struct Box
	{
		kvVec3 extents;
		kvTransform transform;
		uint32_t color;
	};
	// Each vector keeps the order of the callbacks. Several tests index into that order, such as
	// points[4] for the friction arrow or lines[i] for a joint's picture.
	std::vector<Shape> shapes;
	std::vector<Point> points;
	std::vector<Label> labels;
	std::vector<std::pair<kvAABB, uint32_t>> bounds;
	std::vector<kvTransform> transforms;
	std::vector<Line> lines;
	std::vector<Box> boxes;
	// Goes up together with lines in DrawSegment, so segments and lines.size() count the same
	// calls.
	int segments = 0;
	// Calls to the sphere and capsule callbacks. EveryKindInViewIsDrawnOnceWithItsBounds expects
	// this to stay 0.
	int unused = 0;

	// Counts callback calls of every kind, so 0 means nothing was drawn. lines is left out because
	// segments already counts those calls: one filter joint gives lines.size() 1 and a total of 1,
	// not 2.
	int Total() const
	{
		return (int)(shapes.size() + points.size() + labels.size() + bounds.size() + transforms.size() + boxes.size()) +
			   segments + unused;
	}
};

Recorder* Rec(void* context)
{
	return (Recorder*)context;
}

// Drops the transform: the tests identify a shape by its handle and check its colour, not where it
// was drawn.
void DrawShape(void* debugShape, kvTransform, uint32_t color, void* context)
{
	Rec(context)->shapes.push_back({ debugShape, color });
}
void DrawSegment(kvVec3 p1, kvVec3 p2, uint32_t color, void* context)
{
	// Both updates belong together. Total() reads the counter while the joint tests read the end
	// points.
	Rec(context)->segments += 1;
	Rec(context)->lines.push_back({ p1, p2, color });
}
void DrawTransform(kvTransform transform, void* context)
{
	Rec(context)->transforms.push_back(transform);
}
void DrawPoint(kvVec3 p, float size, uint32_t color, void* context)
{
	Rec(context)->points.push_back({ p, size, color });
}
void DrawSphere(kvVec3, float, uint32_t, void* context)
{
	Rec(context)->unused += 1;
}
void DrawCapsule(kvVec3, kvVec3, float, uint32_t, void* context)
{
	Rec(context)->unused += 1;
}
void DrawBounds(kvAABB box, uint32_t color, void* context)
{
	Rec(context)->bounds.push_back({ box, color });
}
void DrawBox(kvVec3 extents, kvTransform transform, uint32_t color, void* context)
{
	Rec(context)->boxes.push_back({ extents, transform, color });
}
void DrawString(kvVec3 p, const char* text, uint32_t color, void* context)
{
	// Storing into a std::string copies the characters, so the label survives after the caller's
	// text buffer is gone.
	Rec(context)->labels.push_back({ p, text, color });
}

// The create callback hands out the shape's index + 1 as its handle and counts what it made.
struct DebugShapes
{
	// Kind of each shape that received a handle, keyed by zero-based shape index. Its size is the
	// number of handles TearDown expects back.
	std::map<int32_t, kvShapeType> made;
	// Counts calls to the create callback, including those answered with null, so it can exceed
	// made.size().
	int created = 0;
	int destroyed = 0;
	// While set, CreateDebugShape counts the call but hands out no handle and adds nothing to
	// made.
	bool answerNull = false;
};

// World creation receives this object's address as its debug shape context, so it has to outlive
// the world. SetUp resets it for each test.
DebugShapes g_debugShapes;

// Counts first, then may answer null, and records the shape only when a handle really goes out.
// That order keeps made equal to the set of handles the world must give back.
void* CreateDebugShape(const kvDebugShapeInfo* info, void* context)
{
	DebugShapes* shapes = (DebugShapes*)context;
	shapes->created += 1;
	if (shapes->answerNull)
	{
		return nullptr;
	}
	EXPECT_NE(info->geometry, nullptr);
	shapes->made[info->shapeId.index1 - 1] = info->type;
	// index1 starts at 1, so even the shape at index 0 gets a non-null handle. Returning the
	// zero-based index would make that shape look like a refused creation.
	return (void*)(uintptr_t)info->shapeId.index1;
}

// Ignores which handle comes back and counts the call. TearDown compares the count with
// made.size().
void DestroyDebugShape(void*, void* context)
{
	((DebugShapes*)context)->destroyed += 1;
}

// Starts from the library defaults and installs the recording callbacks. Each test then switches
// on the flags it needs. The recorder is held by pointer and must live until the last draw made
// with the returned struct.
kvDebugDraw MakeDraw(Recorder* recorder)
{
	kvDebugDraw draw = kvDefaultDebugDraw();
	draw.DrawShapeFcn = DrawShape;
	draw.DrawSegmentFcn = DrawSegment;
	draw.DrawTransformFcn = DrawTransform;
	draw.DrawPointFcn = DrawPoint;
	draw.DrawSphereFcn = DrawSphere;
	draw.DrawCapsuleFcn = DrawCapsule;
	draw.DrawBoundsFcn = DrawBounds;
	draw.DrawBoxFcn = DrawBox;
	draw.DrawStringFcn = DrawString;
	draw.context = recorder;
	return draw;
}

// Compares inclusively on all six faces, so a box encloses itself. A NaN coordinate makes the
// answer false.
bool Encloses(kvAABB outer, kvAABB inner)
{
	return outer.lowerBound.x <= inner.lowerBound.x && outer.lowerBound.y <= inner.lowerBound.y &&
		   outer.lowerBound.z <= inner.lowerBound.z && inner.upperBound.x <= outer.upperBound.x &&
		   inner.upperBound.y <= outer.upperBound.y && inner.upperBound.z <= outer.upperBound.z;
}

// Two boxes that enclose each other agree on all six coordinates. There is no tolerance, so this
// suits boxes copied from the engine rather than recomputed ones.
bool SameBox(kvAABB a, kvAABB b)
{
	return Encloses(a, b) && Encloses(b, a);
}

} // namespace

// Fixture with one world whose debug shape callbacks report to g_debugShapes, plus one geometry
// asset of each heavier kind for Shape() to use. TearDown checks the world and the balance of
// handles after each test, so a test here also covers the release of whatever handles it caused to
// be made.
class DebugDrawTest : public KelvoTest
{
protected:
	void SetUp() override
	{
		KelvoTest::SetUp();
		// Cleared before the world exists, since the world may call back into it from then on and
		// counts from an earlier test would spoil the balance.
		g_debugShapes = DebugShapes{};
		kvWorldDef def = kvDefaultWorldDef();
		def.createDebugShapeFcn = CreateDebugShape;
		def.destroyDebugShapeFcn = DestroyDebugShape;
		def.debugShapeContext = &g_debugShapes;
		m_worldId = kvCreateWorld(&def);
		ASSERT_TRUE(kvWorld_IsValid(m_worldId));
		m_box = kvMakeBoxHull(0.5f, 0.5f, 0.5f);
		m_mesh = kvCreateTorusMesh(12, 8, 1.2f, 0.4f);
		m_field = kvCreateWave(9, 9, false, kvVec3{ 0.75f, 1.0f, 0.75f }, 0.7f, 0.9f);
		kvBoxHull slab = kvMakeBoxHull(0.5f, 0.2f, 0.7f);
		kvCompoundHullDef hull = {};
		// Points into the local slab, which must stay alive until kvCreateCompound below has
		// returned. The same goes for the hull and sphere definitions that the compound definition
		// points to.
		hull.hull = &slab.base;
		hull.transform = kvTransform_identity;
		kvCompoundSphereDef sphere = {};
		sphere.sphere = kvSphere{ kvVec3{ 0.8f, 0.3f, 0.0f }, 0.4f };
		kvCompoundDef compound = {};
		compound.hulls = &hull;
		compound.hullCount = 1;
		compound.spheres = &sphere;
		compound.sphereCount = 1;
		m_compound = kvCreateCompound(&compound);
	}

	void TearDown() override
	{
		// TearDown also runs when the ASSERT in SetUp has ended it early, so the world is tested
		// again before it is used.
		if (kvWorld_IsValid(m_worldId))
		{
			// The consistency check needs the world as the test left it and therefore comes before
			// its destruction.
			CheckWorld(m_worldId);
			kvDestroyWorld(m_worldId);
		}
		// Compared after kvDestroyWorld, because shapes still alive at the end of the test give
		// back their handles there. A null answer never entered made, so no destroy call is
		// expected for it.
		EXPECT_EQ(g_debugShapes.destroyed, (int)g_debugShapes.made.size()) << "every handle made is given back";
		// The assets are released after the world, whose shapes were created from these pointers.
		kvDestroyMesh(m_mesh);
		kvDestroyHeightField(m_field);
		kvDestroyCompound(m_compound);
		KelvoTest::TearDown();
	}

	kvBodyId Body(kvBodyType type, kvVec3 position, bool awake = true)
	{
		return MakeBody(m_worldId, type, position, awake);
	}

	// Adds a shape of the given kind at the body's origin with fixed dimensions. The category goes
	// into the filter, which the mask passed to kvWorld_Draw is tested against.
	kvShapeId Shape(kvBodyId bodyId, kvShapeType type, uint64_t category = 1)
	{
		kvShapeDef def = kvDefaultShapeDef();
		def.filter.categoryBits = category;
		kvSphere sphere = { kvVec3_zero, 0.5f };
		// Declared outside the switch because the cylinder case reuses its centres and radius.
		kvCapsule capsule = { kvVec3{ 0.0f, -0.5f, 0.0f }, kvVec3{ 0.0f, 0.5f, 0.0f }, 0.3f };
		switch (type)
		{
			case kvShapeType_capsule:
				return kvCreateCapsuleShape(bodyId, &def, &capsule);
			case kvShapeType_compound:
				return kvCreateBakedCompoundShape(bodyId, &def, m_compound);
			case kvShapeType_heightField:
				return kvCreateHeightFieldShape(bodyId, &def, m_field);
			case kvShapeType_hull:
				return kvCreateHullShape(bodyId, &def, &m_box.base);
			case kvShapeType_mesh:
				return kvCreateMeshShape(bodyId, &def, m_mesh, kvVec3_one);
			case kvShapeType_cylinder:
			{
				kvCylinder cylinder = { capsule.center1, capsule.center2, capsule.radius };
				return kvCreateCylinderShape(bodyId, &def, &cylinder);
			}
			case kvShapeType_plane:
			{
				// Below everything the tests place.
				kvPlane plane = { kvVec3_axisY, -5.0f };
				return kvCreatePlaneShape(bodyId, &def, &plane);
			}
			default:
				// Serves the sphere kind and also any kind without a case above. A newly added
				// kind would therefore become a sphere here, and the kind comparison in
				// EveryKindInViewIsDrawnOnceWithItsBounds would notice it.
				return kvCreateSphereShape(bodyId, &def, &sphere);
		}
	}

	// One shape of every kind in view, the dynamic kinds also on a body far outside it.
	std::vector<kvShapeId> EveryKind()
	{
		// Holds the shapes near the x axis. The far copies are left out, so a caller can compare
		// this size directly with the number of shapes drawn.
		std::vector<kvShapeId> inView;
		for (int type = 0; type < kvShapeType_count; ++type)
		{
			kvShapeType kind = (kvShapeType)type;
			// These three kinds are placed on static bodies and get no far copy.
			bool staticOnly =
				kind == kvShapeType_compound || kind == kvShapeType_heightField || kind == kvShapeType_plane;
			kvBodyType bodyType = staticOnly ? kvBodyType_static : kvBodyType_dynamic;
			// Kinds stand 4 apart along x, so kind 3 is at x = 12. The row has to fit in the
			// drawing box of the test that counts it.
			inView.push_back(Shape(Body(bodyType, kvVec3{ 4.0f * type, 0.0f, 0.0f }), kind));
			if (staticOnly == false)
			{
				// At y = 200 this copy is well outside a view that ends at y = 10, so drawing it
				// would show up as one shape too many.
				Shape(Body(bodyType, kvVec3{ 4.0f * type, 200.0f, 0.0f }), kind);
			}
		}
		return inView;
	}

	// Gives access to the engine's own arrays, from which tests take expected values that the
	// public functions do not offer.
	kvWorld* World()
	{
		return kvGetWorldFromId(m_worldId);
	}

	kvWorldId m_worldId = {};
	// Shared by the hull shapes made through Shape(): a unit cube, so a box resting on a floor at
	// y = 0 has its centre at y = 0.5.
	kvBoxHull m_box;
	kvMesh* m_mesh = nullptr;
	kvHeightField* m_field = nullptr;
	kvCompound* m_compound = nullptr;
};

// With shapes present and a step taken, a draw without flags must neither call back nor ask for a
// handle. That shows handles are made on demand, not when a shape is created.
TEST_F(DebugDrawTest, NoFlagsDrawNothingAndMakeNoDebugShape)
{
	EveryKind();
	kvWorld_Step(m_worldId, 1.0f / 60.0f, 4);
	Recorder recorder;
	kvDebugDraw draw = MakeDraw(&recorder);
	// A mask with all bits set lets each category through, so the mask cannot be what keeps the
	// result empty.
	kvWorld_Draw(m_worldId, &draw, UINT64_MAX);
	EXPECT_EQ(recorder.Total(), 0);
	EXPECT_EQ(g_debugShapes.created, 0);
}

TEST_F(DebugDrawTest, EveryKindInViewIsDrawnOnceWithItsBounds)
{
	std::vector<kvShapeId> inView = EveryKind();
	Recorder recorder;
	kvDebugDraw draw = MakeDraw(&recorder);
	draw.drawShapes = true;
	draw.drawBounds = true;
	// Covers the row of kinds along x, from -10 to 30, and cuts y at 10, which excludes the copies
	// at y = 200.
	draw.drawingBounds = kvAABB{ { -10.0f, -10.0f, -10.0f }, { 30.0f, 10.0f, 10.0f } };

	// The second pass repeats the same draw. The shape and box counts must come out the same while
	// created stays where the first pass left it.
	for (int pass = 0; pass < 2; ++pass)
	{
		recorder = Recorder{};
		kvWorld_Draw(m_worldId, &draw, UINT64_MAX);
		// The handle is made once and kept by the shape.
		EXPECT_EQ(g_debugShapes.created, (int)inView.size()) << "pass " << pass;
		ASSERT_EQ(recorder.shapes.size(), inView.size()) << "pass " << pass;
		ASSERT_EQ(recorder.bounds.size(), inView.size()) << "pass " << pass;
		for (kvShapeId id : inView)
		{
			int32_t index = id.index1 - 1;
			// Looked up with count() before the next line uses operator[], which would insert a
			// default entry for a missing index and so hide it.
			EXPECT_EQ(g_debugShapes.made.count(index), 1u) << "shape kind " << kvShape_GetType(id);
			EXPECT_EQ(g_debugShapes.made[index], kvShape_GetType(id));
			int drawn = 0;
			for (const Recorder::Shape& s : recorder.shapes)
			{
				// Adds 1 for each match, so a shape drawn twice gives 2 and fails just as a
				// missing one does.
				drawn += s.handle == (void*)(uintptr_t)id.index1;
			}
			EXPECT_EQ(drawn, 1) << "shape kind " << kvShape_GetType(id);
			int boxes = 0;
			for (const auto& b : recorder.bounds)
			{
				// The box has to equal the shape's fatAABB exactly. A tight box around the
				// geometry would not match.
				boxes += SameBox(b.first, ShapeOf(id)->fatAABB) && b.second == 0xFFD700;
			}
			EXPECT_EQ(boxes, 1) << "gold fat box of shape kind " << kvShape_GetType(id);
		}
		// Every kind, spheres and capsules included, is expected to arrive through DrawShape and
		// not through the callbacks for single primitives.
		EXPECT_EQ(recorder.unused, 0);
		EXPECT_TRUE(recorder.boxes.empty());
	}
}

// The shapes have categories 0x1 and 0x2 and the draw passes 0x2, so the hull alone passes the
// mask.
TEST_F(DebugDrawTest, MaskBitsChooseTheShapes)
{
	kvShapeId a = Shape(Body(kvBodyType_dynamic, kvVec3_zero), kvShapeType_sphere, 0x1);
	kvShapeId b = Shape(Body(kvBodyType_dynamic, kvVec3{ 3.0f, 0.0f, 0.0f }), kvShapeType_hull, 0x2);
	Recorder recorder;
	kvDebugDraw draw = MakeDraw(&recorder);
	draw.drawShapes = true;
	kvWorld_Draw(m_worldId, &draw, 0x2);
	ASSERT_EQ(recorder.shapes.size(), 1u);
	EXPECT_EQ(recorder.shapes[0].handle, (void*)(uintptr_t)b.index1);
	// A shape the mask rejects must not cause a handle to be made either.
	EXPECT_EQ(g_debugShapes.made.count(a.index1 - 1), 0u);
}

// A null answer is not remembered: two draws ask twice and draw nothing. Once the callback gives a
// handle, the third draw shows the shape, and that single handle is what TearDown expects back.
TEST_F(DebugDrawTest, ACreateCallbackAnsweringNullIsAskedAgain)
{
	Shape(Body(kvBodyType_dynamic, kvVec3_zero), kvShapeType_sphere);
	g_debugShapes.answerNull = true;
	Recorder recorder;
	kvDebugDraw draw = MakeDraw(&recorder);
	draw.drawShapes = true;
	kvWorld_Draw(m_worldId, &draw, UINT64_MAX);
	kvWorld_Draw(m_worldId, &draw, UINT64_MAX);
	EXPECT_EQ(g_debugShapes.created, 2);
	EXPECT_TRUE(recorder.shapes.empty());
	g_debugShapes.answerNull = false;
	kvWorld_Draw(m_worldId, &draw, UINT64_MAX);
	EXPECT_EQ(recorder.shapes.size(), 1u);
}

TEST_F(DebugDrawTest, ShapeColoursFollowTheBodyState)
{
	struct Case
	{
		const char* name;
		kvShapeId id;
		uint32_t color;
	};
	// Expected colours are gathered first and checked after one draw that covers them all. They
	// are compared as whole 32-bit values, so the top byte counts too: 1 for static, 5 for
	// kinematic, 2 for awake and 3 for sleeping dynamic bodies.
	std::vector<Case> cases;
	auto add = [&](const char* name, kvBodyId bodyId, uint32_t color, bool sensor = false, uint32_t custom = 0) {
		kvShapeDef def = kvDefaultShapeDef();
		def.isSensor = sensor;
		def.material.customColor = custom;
		kvSphere sphere = { kvVec3_zero, 0.5f };
		cases.push_back({ name, kvCreateSphereShape(bodyId, &def, &sphere), color });
	};
	float x = 0.0f;
	// Moves x on by 3 at each call, giving 3, 6, 9 and so on. Spheres of radius 0.5 at that
	// spacing do not touch.
	auto next = [&] { return kvVec3{ x += 3.0f, 0.0f, 0.0f }; };
	add("static", Body(kvBodyType_static, next()), 0x01A9A9A9);
	add("kinematic awake", Body(kvBodyType_kinematic, next()), 0x054682B4);
	add("dynamic awake", Body(kvBodyType_dynamic, next()), 0x02D2B48C);
	add("dynamic asleep", Body(kvBodyType_dynamic, next(), false), 0x03778899);
	add("sensor", Body(kvBodyType_static, next()), 0xF5DEB3, true);
	// Both a sensor and custom coloured, which pits the two rules against each other: the custom
	// colour must win over the sensor's 0xF5DEB3.
	add("custom colour wins", Body(kvBodyType_static, next()), 0x123456, true, 0x123456);
	// Built by hand because the Body() helper has no parameter for isBullet.
	kvBodyDef bulletDef = kvDefaultBodyDef();
	bulletDef.type = kvBodyType_dynamic;
	bulletDef.isBullet = true;
	bulletDef.position = next();
	add("bullet", kvCreateBody(m_worldId, &bulletDef), 0x40E0D0);
	kvBodyDef emptyDef = kvDefaultBodyDef();
	emptyDef.type = kvBodyType_dynamic;
	emptyDef.position = next();
	kvShapeDef weightless = kvDefaultShapeDef();
	// Zero density leaves a dynamic body without mass, the state expected to be drawn in 0xFF0000.
	weightless.density = 0.0f;
	kvSphere sphere = { kvVec3_zero, 0.5f };
	cases.push_back({ "no mass", kvCreateSphereShape(kvCreateBody(m_worldId, &emptyDef), &weightless, &sphere), 0xFF0000 });

	Recorder recorder;
	kvDebugDraw draw = MakeDraw(&recorder);
	draw.drawShapes = true;
	kvWorld_Draw(m_worldId, &draw, UINT64_MAX);
	for (const Case& c : cases)
	{
		bool found = false;
		for (const Recorder::Shape& s : recorder.shapes)
		{
			if (s.handle == (void*)(uintptr_t)c.id.index1)
			{
				found = true;
				EXPECT_EQ(s.color, c.color) << c.name;
			}
		}
		// Needed because the colour check above runs only for a shape that was drawn. Without
		// this, a missing shape would pass unnoticed.
		EXPECT_TRUE(found) << c.name;
	}
}

// Four bodies separate the three flags: a named box, an unnamed sphere with a zero sleep
// threshold, a static sphere and a sleeping one. Together they should give six labels: one name,
// three masses and two for sleep.
TEST_F(DebugDrawTest, BodyPassDrawsNamesMassesAndSleep)
{
	kvBodyDef def = kvDefaultBodyDef();
	def.type = kvBodyType_dynamic;
	def.name = "crate";
	kvBodyId named = kvCreateBody(m_worldId, &def);
	Shape(named, kvShapeType_hull);
	// The definition is reused and still holds the first body's values. The name must be cleared
	// or "crate" would be counted twice; the dynamic type is kept on purpose.
	def.name = nullptr;
	def.position = kvVec3{ 3.0f, 0.0f, 0.0f };
	def.sleepThreshold = 0.0f;
	Shape(kvCreateBody(m_worldId, &def), kvShapeType_sphere);
	Shape(Body(kvBodyType_static, kvVec3{ -3.0f, 0.0f, 0.0f }), kvShapeType_sphere);
	Shape(Body(kvBodyType_dynamic, kvVec3{ 6.0f, 0.0f, 0.0f }, false), kvShapeType_sphere);

	Recorder recorder;
	kvDebugDraw draw = MakeDraw(&recorder);
	draw.drawBodyNames = true;
	draw.drawMass = true;
	draw.drawSleep = true;
	kvWorld_Draw(m_worldId, &draw, UINT64_MAX);

	// Masses of the three dynamic bodies; names only where one was given.
	EXPECT_EQ(recorder.transforms.size(), 3u);
	char mass[32];
	// The expected label is formatted with two decimals, as the drawn one must be. It matches one
	// body only: the cube has volume 1 and the spheres about 0.52, at the same default density.
	snprintf(mass, sizeof(mass), "%.2f", kvBody_GetMass(named));
	int names = 0, masses = 0;
	for (const Recorder::Label& label : recorder.labels)
	{
		names += label.text == "crate";
		masses += label.text == mass;
	}
	EXPECT_EQ(names, 1);
	EXPECT_EQ(masses, 1);
	// Sleep points of the two awake dynamic bodies; a zero threshold draws black.
	ASSERT_EQ(recorder.points.size(), 2u);
	bool black = false;
	for (const Recorder::Point& point : recorder.points)
	{
		EXPECT_EQ(point.size, 10.0f);
		// The exact comparison with x = 3 ties the black point to the body with the zero
		// threshold. It can be exact because no step has moved the body.
		black |= point.color == 0x000000 && point.p.x == 3.0f;
	}
	EXPECT_TRUE(black);
	// The static body draws nothing of these; the sleeping one draws its mass only.
	EXPECT_EQ(recorder.labels.size(), 1u + 3u + 2u);
}

// The expected number of points is counted from the engine's contact array and then compared with
// draws under different views and sleep states. The floor reaches through the view to a box far
// away, so a draw that gathered contacts from the floor would also show the far ones.
TEST_F(DebugDrawTest, ContactsAreDrawnOnceFromAwakeDynamicBodiesInView)
{
	// A long static floor, a pair of stacked boxes in view and a box far along the floor.
	kvBodyId floor = Body(kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
	// Half extents, so the floor spans x from -60 to 60. Centred at y = -0.5, it has its top at y
	// = 0, where a cube centred at y = 0.5 just rests.
	kvBoxHull slab = kvMakeBoxHull(60.0f, 0.5f, 5.0f);
	kvShapeDef def = kvDefaultShapeDef();
	kvCreateHullShape(floor, &def, &slab.base);
	kvBodyId lower = Body(kvBodyType_dynamic, kvVec3{ 0.0f, 0.5f, 0.0f });
	Shape(lower, kvShapeType_hull);
	kvBodyId upper = Body(kvBodyType_dynamic, kvVec3{ 0.0f, 1.5f, 0.0f });
	Shape(upper, kvShapeType_hull);
	kvBodyId far = Body(kvBodyType_dynamic, kvVec3{ 50.0f, 0.5f, 0.0f });
	Shape(far, kvShapeType_hull);
	KV_UNUSED(upper);
	for (int i = 0; i < 10; ++i)
	{
		kvWorld_Step(m_worldId, 1.0f / 60.0f, 4);
	}

	// The points of the two touching contacts in view: floor-lower and lower-upper.
	int expected = 0;
	kvWorld* world = World();
	for (int32_t c = 0; c < world->contacts.count; ++c)
	{
		const kvContact* contact = world->contacts.data + c;
		// Entries with contactId -1 are treated as empty slots, and those without a colour as
		// contacts outside the graph. Neither adds expected points.
		if (contact->contactId == -1 || contact->colorIndex == -1)
		{
			continue;
		}
		// index1 starts at 1 while the edges hold zero-based body indices.
		int32_t far0 = far.index1 - 1;
		if (contact->edges[0].bodyId == far0 || contact->edges[1].bodyId == far0)
		{
			continue;
		}
		for (int32_t m = 0; m < contact->manifoldCount; ++m)
		{
			expected += contact->manifolds[m].pointCount;
		}
	}
	// Two cubes resting face to face give four corner points per contact, hence 8. The check also
	// keeps the later comparisons from passing with zero points on both sides.
	ASSERT_GE(expected, 8);

	Recorder recorder;
	kvDebugDraw draw = MakeDraw(&recorder);
	draw.drawContacts = true;
	// Reaches only to x = 3, so the box at x = 50 is outside, although the floor it stands on
	// overlaps the view.
	draw.drawingBounds = kvAABB{ { -3.0f, -1.0f, -3.0f }, { 3.0f, 3.0f, 3.0f } };
	kvWorld_Draw(m_worldId, &draw, UINT64_MAX);
	EXPECT_EQ((int)recorder.points.size(), expected);
	for (const Recorder::Point& point : recorder.points)
	{
		EXPECT_LT(point.p.x, 10.0f) << "a contact outside the box was drawn";
		// Resting points persist and overlap a little or lie within the speculative distance.
		EXPECT_TRUE(point.color == 0xADD8E6 || point.color == 0x0000FF) << std::hex << point.color;
	}

	// In graph colours every point takes its contact's colour.
	recorder = Recorder{};
	// With graph colours on, the number of points must stay the same. The colours themselves are
	// not compared here.
	draw.drawGraphColors = true;
	kvWorld_Draw(m_worldId, &draw, UINT64_MAX);
	EXPECT_EQ((int)recorder.points.size(), expected);

	// Seen only from the static floor, no contact is reached.
	recorder = Recorder{};
	// This view lies within the floor, away from the stack at x = 0 and the box at x = 50, so the
	// floor is the one body it overlaps.
	draw.drawingBounds = kvAABB{ { 20.0f, -1.0f, -1.0f }, { 21.0f, 0.0f, 1.0f } };
	kvWorld_Draw(m_worldId, &draw, UINT64_MAX);
	EXPECT_TRUE(recorder.points.empty());

	// A sleeping stack draws no contact.
	for (int i = 0; i < 120 && kvBody_IsAwake(lower); ++i)
	{
		// At most 120 steps, two simulated seconds, and the loop ends as soon as the lower box
		// sleeps.
		kvWorld_Step(m_worldId, 1.0f / 60.0f, 4);
	}
	// Without this, an empty result below would not show that sleep was the reason.
	ASSERT_FALSE(kvBody_IsAwake(lower));
	recorder = Recorder{};
	// Back to the view that showed the stack's contacts, so it is sleep and not the framing that
	// empties the result.
	draw.drawingBounds = kvAABB{ { -3.0f, -1.0f, -3.0f }, { 3.0f, 3.0f, 3.0f } };
	kvWorld_Draw(m_worldId, &draw, UINT64_MAX);
	EXPECT_TRUE(recorder.points.empty());
}

// One box at rest on a floor gives a known load: the labels of the per-point forces must add up to
// its weight. The second draw adds the normals flag and must keep the number of segments and
// labels.
TEST_F(DebugDrawTest, ContactForcesAndNormalsDrawArrowsAndLabels)
{
	kvBodyId floor = Body(kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
	kvBoxHull slab = kvMakeBoxHull(5.0f, 0.5f, 5.0f);
	kvShapeDef def = kvDefaultShapeDef();
	kvCreateHullShape(floor, &def, &slab.base);
	kvBodyId box = Body(kvBodyType_dynamic, kvVec3{ 0.0f, 0.5f, 0.0f });
	Shape(box, kvShapeType_hull);
	// Settled, and still awake.
	for (int i = 0; i < 20; ++i)
	{
		kvWorld_Step(m_worldId, 1.0f / 60.0f, 4);
	}

	Recorder recorder;
	kvDebugDraw draw = MakeDraw(&recorder);
	draw.drawContacts = true;
	draw.drawContactForces = true;
	kvWorld_Draw(m_worldId, &draw, UINT64_MAX);
	// Four corner points, one force segment and label each, then the friction arrow.
	ASSERT_EQ(recorder.points.size(), 5u);
	EXPECT_EQ(recorder.segments, 5);
	ASSERT_EQ(recorder.labels.size(), 5u);
	// A box at rest: the four normal forces carry its weight.
	float sum = 0.0f;
	for (int i = 0; i < 4; ++i)
	{
		// Relies on the callback order: the first four labels belong to the corner points and the
		// fifth to friction, which is left out of the sum.
		sum += std::stof(recorder.labels[i].text);
	}
	// Mass times the length of gravity. The 5% margin leaves room for the solver's remaining error
	// after 20 steps.
	float weight = kvBody_GetMass(box) * kvLength(kvWorld_GetGravity(m_worldId));
	EXPECT_NEAR(sum, weight, 0.05f * weight);
	// The fifth point belongs to the friction arrow, told apart by its size and colour.
	EXPECT_EQ(recorder.points[4].size, 5.0f);
	EXPECT_EQ(recorder.points[4].color, 0xFFFF00u);

	recorder = Recorder{};
	// The forces flag is still on, so this draw has both flags set and shows which of the two
	// wins.
	draw.drawContactNormals = true;
	kvWorld_Draw(m_worldId, &draw, UINT64_MAX);
	// Normals take the place of the per-point forces; the friction arrow stays.
	EXPECT_EQ(recorder.segments, 5);
	EXPECT_EQ(recorder.labels.size(), 5u);
}

// Takes a single step, so the contact points are still new, then compares each drawn point with
// the centre of body A or B plus the matching anchor.
TEST_F(DebugDrawTest, NewPointsAreLimeAndPlacedFromTheChosenBody)
{
	kvBodyId floor = Body(kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
	kvBoxHull slab = kvMakeBoxHull(5.0f, 0.5f, 5.0f);
	kvShapeDef def = kvDefaultShapeDef();
	kvCreateHullShape(floor, &def, &slab.base);
	// The cube's bottom is at 0.45 - 0.5 = -0.05, slightly inside the floor, so the first step
	// already finds the touch. The shift in x and z gives the two anchors different values.
	Shape(Body(kvBodyType_dynamic, kvVec3{ 0.3f, 0.45f, -0.2f }), kvShapeType_hull);
	kvWorld_Step(m_worldId, 1.0f / 60.0f, 4);

	const kvContact* touching = nullptr;
	kvWorld* world = World();
	for (int32_t c = 0; c < world->contacts.count; ++c)
	{
		// Keeps the last match. One box and one floor can give only one contact, so there is no
		// choice to make.
		if (world->contacts.data[c].contactId != -1 && world->contacts.data[c].colorIndex != -1)
		{
			touching = world->contacts.data + c;
		}
	}
	ASSERT_NE(touching, nullptr);
	// Points into the world's own storage. No step is taken after this, so it is still current for
	// both draws below.
	const kvManifold* manifold = touching->manifolds;
	ASSERT_GT(manifold->pointCount, 0);

	for (bool fromA : { true, false })
	{
		Recorder recorder;
		kvDebugDraw draw = MakeDraw(&recorder);
		draw.drawContacts = true;
		draw.drawContactsFromBodyA = fromA;
		kvWorld_Draw(m_worldId, &draw, UINT64_MAX);
		ASSERT_EQ((int)recorder.points.size(), manifold->pointCount) << "from A " << fromA;
		// Edge 0 goes with anchorA and edge 1 with anchorB. Mixing them would put the points at
		// the wrong body's offset.
		const kvBody* body = world->bodies.data + touching->edges[fromA ? 0 : 1].bodyId;
		kvVec3 base = kvGetBodySim(world, body)->center;
		for (int32_t j = 0; j < manifold->pointCount; ++j)
		{
			const kvManifoldPoint* mp = manifold->points + j;
			kvVec3 expected = kvAdd(base, fromA ? mp->anchorA : mp->anchorB);
			// Compared without tolerance, and by index, so points must be drawn in manifold order
			// and placed by the same sum.
			EXPECT_TRUE(kvVec3_IsEqual(recorder.points[j].p, expected)) << "point " << j << " from A " << fromA;
			// First step of the touch: no point persisted yet.
			EXPECT_EQ(recorder.points[j].color, 0x32CD32u);
			EXPECT_EQ(recorder.points[j].size, 20.0f);
		}
	}
}

// Three boxes stand on one floor: two stacked and one 3 units aside. Two island boxes are
// expected, so the stack counts as one island and the shared static floor does not join it to the
// lone box.
TEST_F(DebugDrawTest, IslandBoxesEncloseTheIslandOnce)
{
	kvBodyId floor = Body(kvBodyType_static, kvVec3{ 0.0f, -0.5f, 0.0f });
	kvBoxHull slab = kvMakeBoxHull(5.0f, 0.5f, 5.0f);
	kvShapeDef def = kvDefaultShapeDef();
	kvCreateHullShape(floor, &def, &slab.base);
	kvShapeId lower = Shape(Body(kvBodyType_dynamic, kvVec3{ 0.0f, 0.5f, 0.0f }), kvShapeType_hull);
	kvShapeId upper = Shape(Body(kvBodyType_dynamic, kvVec3{ 0.0f, 1.5f, 0.0f }), kvShapeType_hull);
	kvShapeId alone = Shape(Body(kvBodyType_dynamic, kvVec3{ 3.0f, 0.5f, 0.0f }), kvShapeType_hull);
	for (int i = 0; i < 5; ++i)
	{
		// A few steps let the contacts form, since it is touching that links the stacked boxes.
		kvWorld_Step(m_worldId, 1.0f / 60.0f, 4);
	}

	Recorder recorder;
	kvDebugDraw draw = MakeDraw(&recorder);
	draw.drawIslands = true;
	kvWorld_Draw(m_worldId, &draw, UINT64_MAX);
	ASSERT_EQ(recorder.bounds.size(), 2u);
	// The island's box is taken to be the union of its shapes' fat boxes, compared exactly.
	kvAABB stack = kvAABB_Union(ShapeOf(lower)->fatAABB, ShapeOf(upper)->fatAABB);
	int matched = 0;
	for (const auto& b : recorder.bounds)
	{
		EXPECT_EQ(b.second, 0xFF4500u);
		// Sums the truth values. With two boxes drawn and two different targets, a total of 2
		// means each target was hit once.
		matched += SameBox(b.first, stack) + SameBox(b.first, ShapeOf(alone)->fatAABB);
	}
	EXPECT_EQ(matched, 2);
}

// Two separate pairs of bodies, one near the origin and one around x = 80, each with a joint. A
// view of 5 units around the origin must visit the first joint and leave the second alone.
TEST_F(DebugDrawTest, JointsAreVisitedOnceFromBodiesInView)
{
	kvBodyId a = Body(kvBodyType_dynamic, kvVec3_zero);
	kvBodyId b = Body(kvBodyType_dynamic, kvVec3{ 1.5f, 0.0f, 0.0f });
	kvBodyId c = Body(kvBodyType_dynamic, kvVec3{ 80.0f, 0.0f, 0.0f });
	kvBodyId d = Body(kvBodyType_dynamic, kvVec3{ 82.0f, 0.0f, 0.0f });
	for (kvBodyId id : { a, b, c, d })
	{
		Shape(id, kvShapeType_sphere);
	}
	int32_t near = AddTestJoint(m_worldId, a, b, false);
	int32_t far = AddTestJoint(m_worldId, c, d, false);

	Recorder recorder;
	kvDebugDraw draw = MakeDraw(&recorder);
	draw.drawJoints = true;
	draw.drawingBounds = kvAABB{ { -5.0f, -5.0f, -5.0f }, { 5.0f, 5.0f, 5.0f } };
	kvWorld_Draw(m_worldId, &draw, UINT64_MAX);
	// The set of drawn joints is read right after the draw and shows which joints were visited,
	// even where a joint type would draw nothing.
	EXPECT_TRUE(kvGetBit(&World()->drawnJointSet, (uint32_t)near));
	EXPECT_FALSE(kvGetBit(&World()->drawnJointSet, (uint32_t)far));
	// The near filter joint alone: one gold segment between its anchors at the body origins.
	ASSERT_EQ(recorder.Total(), 1);
	ASSERT_EQ(recorder.lines.size(), 1u);
	EXPECT_EQ(recorder.lines[0].color, 0xFFD700u);
	// Adds the errors of both ends, so one comparison covers them. It also fixes the direction,
	// from the first body to the second.
	EXPECT_LT(kvLength(recorder.lines[0].p1) + kvLength(kvSub(recorder.lines[0].p2, kvVec3{ 1.5f, 0.0f, 0.0f })), 1e-5f);
}

// Goes from an empty world to a single shape and then to many. With one shape the bounds must
// equal its fat box; with many, each shape must lie inside.
TEST_F(DebugDrawTest, WorldBoundsEncloseEveryShape)
{
	EXPECT_TRUE(SameBox(kvWorld_GetBounds(m_worldId), kvAABB{})) << "an empty world answers the zero box";

	kvShapeId ground = Shape(Body(kvBodyType_static, kvVec3{ 5.0f, -2.0f, 1.0f }), kvShapeType_hull);
	EXPECT_TRUE(SameBox(kvWorld_GetBounds(m_worldId), ShapeOf(ground)->fatAABB));

	std::vector<kvShapeId> shapes = EveryKind();
	// Placed at x = -40, away from the others, so the bounds have to grow in the negative
	// direction as well.
	Shape(Body(kvBodyType_kinematic, kvVec3{ -40.0f, 3.0f, 9.0f }), kvShapeType_capsule);
	kvWorld_Step(m_worldId, 1.0f / 60.0f, 4);
	// Read after the step, because bodies have moved and their fat boxes may have changed since
	// creation.
	kvAABB bounds = kvWorld_GetBounds(m_worldId);
	kvWorld* world = World();
	for (int32_t s = 0; s < world->shapes.count; ++s)
	{
		const kvShape* shape = world->shapes.data + s;
		// An id of -1 marks a slot that holds no shape and so has no box to compare.
		if (shape->id != -1)
		{
			EXPECT_TRUE(Encloses(bounds, shape->fatAABB)) << "shape " << s;
		}
	}
}

// Each bad call must log exactly one line that names the problem and draw nothing. A good sphere
// with shapes and bounds switched on is in view, so an empty recorder shows that the call was
// refused.
TEST_F(DebugDrawTest, BadInputIsRefusedWithOneLine)
{
	Shape(Body(kvBodyType_dynamic, kvVec3_zero), kvShapeType_sphere);
	Recorder recorder;
	kvDebugDraw draw = MakeDraw(&recorder);
	draw.drawShapes = true;
	draw.drawBounds = true;
	const float nan = std::numeric_limits<float>::quiet_NaN();

	struct Case
	{
		const char* name;
		std::function<void()> call;
		const char* text;
	};
	kvWorldId stale = m_worldId;
	// Same world slot with a different generation, the way an id looks after its world has been
	// replaced.
	stale.generation += 1;
	Case cases[] = {
		{ "stale world", [&] { kvWorld_Draw(stale, &draw, UINT64_MAX); }, "kvWorld_Draw: worldId" },
		{ "null draw", [&] { kvWorld_Draw(m_worldId, nullptr, UINT64_MAX); }, "draw is null" },
		{ "NaN bounds",
		  [&] {
			  kvDebugDraw bad = draw;
			  // One NaN component is enough to make the box invalid; the others stay as in the
			  // good draw.
			  bad.drawingBounds.upperBound.y = nan;
			  kvWorld_Draw(m_worldId, &bad, UINT64_MAX);
		  },
		  "drawingBounds" },
		{ "inverted bounds",
		  [&] {
			  kvDebugDraw bad = draw;
			  bad.drawingBounds = kvAABB{ { 1.0f, 1.0f, 1.0f }, { -1.0f, -1.0f, -1.0f } };
			  kvWorld_Draw(m_worldId, &bad, UINT64_MAX);
		  },
		  "drawingBounds" },
		{ "NaN force scale",
		  [&] {
			  kvDebugDraw bad = draw;
			  bad.forceScale = nan;
			  kvWorld_Draw(m_worldId, &bad, UINT64_MAX);
		  },
		  "forceScale" },
		{ "stale bounds", [&] { kvWorld_GetBounds(stale); }, "kvWorld_GetBounds: worldId" },
	};
	for (const Case& c : cases)
	{
		// Created anew for each case and before the call, so the line count covers this call
		// alone.
		LogCapture log;
		c.call();
		EXPECT_EQ(LogCapture::Lines().size(), 1u) << c.name;
		EXPECT_NE(LogCapture::Last().find(c.text), std::string::npos) << c.name << ": " << LogCapture::Last();
		EXPECT_EQ(recorder.Total(), 0) << c.name;
	}

	// Null callbacks draw nothing instead of crashing.
	kvDebugDraw sparse = draw;
	// The two callbacks removed are those the enabled flags would use.
	sparse.DrawShapeFcn = nullptr;
	sparse.DrawBoundsFcn = nullptr;
	kvWorld_Draw(m_worldId, &sparse, UINT64_MAX);
	EXPECT_EQ(recorder.Total(), 0);

	// A locked world (a callback inside the step) draws nothing and answers the zero box, quietly.
	LogCapture log;
	// Sets the flag directly instead of calling from within a step.
	World()->locked = true;
	kvWorld_Draw(m_worldId, &draw, UINT64_MAX);
	kvAABB locked = kvWorld_GetBounds(m_worldId);
	// Unlocked before the checks, so that TearDown does not meet a locked world.
	World()->locked = false;
	EXPECT_EQ(recorder.Total(), 0);
	EXPECT_TRUE(SameBox(locked, kvAABB{}));
	EXPECT_TRUE(LogCapture::Lines().empty());
}

// Joint drawing

namespace
{

// A segment with a direction: the comparison matches p1 with p1 and p2 with p2, so a reversed
// segment fails.
struct ExpectedLine
{
	kvVec3 p1, p2;
	uint32_t color;
};

struct ExpectedPoint
{
	kvVec3 p;
	float size;
	uint32_t color;
};

// Holds a position and no rotation; a box's orientation is not compared.
struct ExpectedBox
{
	kvVec3 extents;
	kvVec3 position;
	uint32_t color;
};

std::string Text(kvVec3 v)
{
	return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
}

// True below a distance of 0.00001. A NaN coordinate gives false, so it cannot pass as a match.
bool Near(kvVec3 a, kvVec3 b)
{
	return kvLength(kvSub(a, b)) < 1e-5f;
}

// One joint configuration and its expected picture. Each list is in drawing order, because the
// test compares entry by entry. create receives the shared definition head by value and may change
// its copy, for instance to swap frame B's rotation.
struct JointDrawCase
{
	const char* name;
	std::function<kvJointId(kvWorldId, kvJointDef)> create;
	std::vector<ExpectedLine> lines;
	std::vector<ExpectedPoint> points;
	std::vector<ExpectedBox> boxes;
};

// A sector as the hinge-like joints draw it: a spoke out to the lower angle, sixteen chords to the
// upper angle and a spoke back to the centre.
std::vector<ExpectedLine> Sector(kvVec3 centre, std::function<kvVec3(float)> at, float lower, float upper)
{
	std::vector<ExpectedLine> lines = { { centre, at(lower), 0x00FFFF } };
	for (int i = 0; i < 16; ++i)
	{
		// Splits the range into sixteen equal parts. From -0.5 to 1.0 each chord covers 1.5 / 16 =
		// 0.09375 radians. The last t2 is exactly 1, so the arc ends at the upper angle. With both
		// spokes a sector has 18 segments.
		float t1 = (float)i / 16.0f, t2 = (float)(i + 1) / 16.0f;
		lines.push_back({ at(lower + (upper - lower) * t1), at(lower + (upper - lower) * t2), 0x00FFFF });
	}
	lines.push_back({ at(upper), centre, 0x00FFFF });
	return lines;
}

// Appends the parts in the order given, which has to be the order in which the joint draws them.
std::vector<ExpectedLine> Join(std::vector<std::vector<ExpectedLine>> parts)
{
	std::vector<ExpectedLine> lines;
	for (const std::vector<ExpectedLine>& part : parts)
	{
		lines.insert(lines.end(), part.begin(), part.end());
	}
	return lines;
}

} // namespace

// Creates, draws and destroys each joint in turn between the same two bodies. The world is never
// stepped here, so the anchors stay where the constants below put them.
TEST_F(DebugDrawTest, EachJointTypeDrawsItsOwnPicture)
{
	// Anchors at (0.5, 0, 0) and (1.5, 0, 0); frame B turned a quarter about x, so its z axis is -y.
	// Draw size 1.5 x 2 = 3.
	kvBodyId a = Body(kvBodyType_dynamic, kvVec3_zero);
	kvBodyId b = Body(kvBodyType_dynamic, kvVec3{ 2.0f, 0.0f, 0.0f });
	Shape(a, kvShapeType_sphere);
	Shape(b, kvShapeType_sphere);
	// The head is taken from a parallel joint's defaults, but every create function copies it into
	// its own type's definition. All cases thus share bodies, frames and draw scale.
	kvJointDef base = kvDefaultParallelJointDef().base;
	base.bodyIdA = a;
	base.bodyIdB = b;
	base.localFrameA = kvTransform{ { 0.5f, 0.0f, 0.0f }, kvQuat_identity };
	base.localFrameB = kvTransform{ { -0.5f, 0.0f, 0.0f }, { 0.70710677f, 0.0f, 0.0f, 0.70710677f } };
	base.drawScale = 2.0f;
	const kvVec3 pA = { 0.5f, 0.0f, 0.0f }, pB = { 1.5f, 0.0f, 0.0f };
	const float s = 3.0f;
	// Frame A's axes drawn at a tenth of the draw size, as the hinge and the ball joint start.
	const std::vector<ExpectedLine> axesA = { { pA, kvAdd(pA, kvVec3{ 0.1f * s, 0.0f, 0.0f }), 0xFF0000 },
											  { pA, kvAdd(pA, kvVec3{ 0.0f, 0.1f * s, 0.0f }), 0x008000 },
											  { pA, kvAdd(pA, kvVec3{ 0.0f, 0.0f, 0.1f * s }), 0x0000FF } };
	// Some cases turn frame B by 0.6 about z instead, so that its angle about frame A's z axis is 0.6
	// as the engine's arctangent measures it.
	const kvQuat turnedB = { 0.0f, 0.0f, sinf(0.3f), cosf(0.3f) };
	// turnedB holds the half angle 0.3, so doubling the arctangent gives about 0.6. That lies
	// between the limits -0.5 and 1.0 used with it.
	const float angleB = 2.0f * kvAtan2(turnedB.z, turnedB.w);
	// Arcs are drawn with the engine's own cosine and sine, which differ from the library's in the
	// fourth digit.
	auto inPlaneA = [pA](float radius) {
		// Captures by value because the returned function outlives this call: Sector keeps it in a
		// std::function.
		return [pA, radius](float angle) {
			kvCosSin cs = kvComputeCosSin(angle);
			return kvAdd(pA, kvVec3{ radius * cs.cosine, radius * cs.sine, 0.0f });
		};
	};
	auto steeredAxle = [pB](float radius) {
		return [pB, radius](float angle) {
			kvCosSin cs = kvComputeCosSin(angle);
			// Angle 0 points along +z and a quarter turn along -y, which is a rotation about x.
			return kvAdd(pB, kvVec3{ 0.0f, -radius * cs.sine, radius * cs.cosine });
		};
	};
	std::vector<ExpectedLine> cone;
	for (int i = 0; i < 16; ++i)
	{
		auto rim = [pA, s](int k) {
			// The swing of 0.4 must equal the coneAngle of the spherical case below. With r = 0.3
			// the rim has a radius of about 0.117 and lies about 0.276 along z.
			kvCosSin swing = kvComputeCosSin(0.4f), around = kvComputeCosSin(2.0f * KV_PI * (float)k / 16.0f);
			float r = 0.1f * s;
			return kvAdd(pA, kvVec3{ r * swing.sine * around.cosine, r * swing.sine * around.sine, r * swing.cosine });
		};
		// Each of the sixteen steps adds a spoke and a rim chord, in that order, making 32
		// segments. The last chord ends at rim(16), a full turn, which closes the circle.
		cone.push_back({ pA, rim(i), 0x00FFFF });
		cone.push_back({ rim(i), rim(i + 1), 0x00FFFF });
	}

	JointDrawCase cases[] = {
		{ "parallel",
		  [](kvWorldId worldId, kvJointDef head) {
			  kvParallelJointDef def = kvDefaultParallelJointDef();
			  def.base = head;
			  return kvCreateParallelJoint(worldId, &def);
		  },
		  { { pA, kvAdd(pA, kvVec3{ 0.0f, 0.0f, 0.1f * s }), 0x008000 },
			{ pB, kvAdd(pB, kvVec3{ 0.0f, -0.1f * s, 0.0f }), 0x0000FF } },
		  {},
		  {} },
		{ "distance with limits and spring",
		  [](kvWorldId worldId, kvJointDef head) {
			  kvDistanceJointDef def = kvDefaultDistanceJointDef();
			  def.base = head;
			  // Lengths are measured from pA at x = 0.5 towards pB: the minimum 0.25 falls at
			  // 0.75, the maximum 0.75 at 1.25 and the rest length 0.5 at 1.0, the points listed
			  // below.
			  def.length = 0.5f;
			  def.enableSpring = true;
			  def.springHertz = 1.0f;
			  def.enableLimit = true;
			  def.minLength = 0.25f;
			  def.maxLength = 0.75f;
			  return kvCreateDistanceJoint(worldId, &def);
		  },
		  { { { 0.75f, 0.0f, 0.0f }, { 1.25f, 0.0f, 0.0f }, 0x808080 }, { pA, pB, 0xFFFFFF } },
		  { { { 0.75f, 0.0f, 0.0f }, 6.0f, 0x90EE90 },
			{ { 1.25f, 0.0f, 0.0f }, 6.0f, 0xFF0000 },
			{ pA, 4.0f, 0xFFFFFF },
			{ pB, 4.0f, 0xFFFFFF },
			{ { 1.0f, 0.0f, 0.0f }, 4.0f, 0x0000FF } },
		  {} },
		{ "rigid distance with an unbounded range",
		  [](kvWorldId worldId, kvJointDef head) {
			  kvDistanceJointDef def = kvDefaultDistanceJointDef();
			  def.base = head;
			  // The limit is enabled but its range stays at the defaults, and the spring has a
			  // frequency without being enabled here. The picture must show neither limit marks
			  // nor a rest point.
			  def.enableLimit = true;
			  def.springHertz = 1.0f;
			  return kvCreateDistanceJoint(worldId, &def);
		  },
		  { { pA, pB, 0xFFFFFF } },
		  { { pA, 4.0f, 0xFFFFFF }, { pB, 4.0f, 0xFFFFFF } },
		  {} },
		{ "filter",
		  [](kvWorldId worldId, kvJointDef head) {
			  kvFilterJointDef def = kvDefaultFilterJointDef();
			  def.base = head;
			  return kvCreateFilterJoint(worldId, &def);
		  },
		  { { pA, pB, 0xFFD700 } },
		  {},
		  {} },
		{ "motor",
		  [](kvWorldId worldId, kvJointDef head) {
			  kvMotorJointDef def = kvDefaultMotorJointDef();
			  def.base = head;
			  return kvCreateMotorJoint(worldId, &def);
		  },
		  { { pA, pB, 0xDDA0DD } },
		  { { pA, 8.0f, 0x9ACD32 }, { pB, 8.0f, 0xDDA0DD } },
		  {} },
		{ "weld",
		  [](kvWorldId worldId, kvJointDef head) {
			  kvWeldJointDef def = kvDefaultWeldJointDef();
			  def.base = head;
			  return kvCreateWeldJoint(worldId, &def);
		  },
		  {},
		  {},
		  { { { 0.1f * s, 0.05f * s, 0.025f * s }, pA, 0xFF8C00 },
			{ { 0.1f * s, 0.05f * s, 0.025f * s }, pB, 0x008B8B } } },
		{ "prismatic without a limit",
		  [](kvWorldId worldId, kvJointDef head) {
			  kvPrismaticJointDef def = kvDefaultPrismaticJointDef();
			  def.base = head;
			  // Without limits the axis is drawn half the draw size to each side: 1.5 around x =
			  // 0.5, from -1 to 2.
			  def.enableLimit = false;
			  return kvCreatePrismaticJoint(worldId, &def);
		  },
		  { { pA, kvAdd(pA, kvVec3{ 0.0f, 0.2f * s, 0.0f }), 0x008000 },
			{ pA, kvAdd(pA, kvVec3{ 0.0f, 0.0f, 0.2f * s }), 0x0000FF },
			{ kvSub(pA, kvVec3{ 0.5f * s, 0.0f, 0.0f }), kvAdd(pA, kvVec3{ 0.5f * s, 0.0f, 0.0f }), 0xFFA500 } },
		  { { pB, 8.0f, 0xEE82EE } },
		  {} },
		{ "prismatic with a limit",
		  [](kvWorldId worldId, kvJointDef head) {
			  kvPrismaticJointDef def = kvDefaultPrismaticJointDef();
			  def.base = head;
			  def.enableLimit = true;
			  // Offsets from pA along x: 0.5 - 0.25 = 0.25 and 0.5 + 0.75 = 1.25, where the axis
			  // line and its two end points are expected.
			  def.lowerTranslation = -0.25f;
			  def.upperTranslation = 0.75f;
			  return kvCreatePrismaticJoint(worldId, &def);
		  },
		  { { pA, kvAdd(pA, kvVec3{ 0.0f, 0.2f * s, 0.0f }), 0x008000 },
			{ pA, kvAdd(pA, kvVec3{ 0.0f, 0.0f, 0.2f * s }), 0x0000FF },
			{ { 0.25f, 0.0f, 0.0f }, { 1.25f, 0.0f, 0.0f }, 0xFFA500 } },
		  { { { 0.25f, 0.0f, 0.0f }, 10.0f, 0x008000 },
			{ { 1.25f, 0.0f, 0.0f }, 10.0f, 0xFF0000 },
			{ pB, 8.0f, 0xEE82EE } },
		  {} },
		{ "revolute without a limit",
		  [](kvWorldId worldId, kvJointDef head) {
			  kvRevoluteJointDef def = kvDefaultRevoluteJointDef();
			  def.base = head;
			  def.enableLimit = false;
			  return kvCreateRevoluteJoint(worldId, &def);
		  },
		  axesA,
		  {},
		  {} },
		{ "revolute with a limit",
		  [turnedB](kvWorldId worldId, kvJointDef head) {
			  kvRevoluteJointDef def = kvDefaultRevoluteJointDef();
			  def.base = head;
			  // Replaces the quarter turn about x, so the two frames share their z axis and the
			  // joint has an angle of 0.6 to show between its limits.
			  def.base.localFrameB.q = turnedB;
			  def.enableLimit = true;
			  def.lowerAngle = -0.5f;
			  def.upperAngle = 1.0f;
			  return kvCreateRevoluteJoint(worldId, &def);
		  },
		  Join({ axesA, Sector(pA, inPlaneA(0.2f * s), -0.5f, 1.0f),
				 { { pA, inPlaneA(0.2f * s)(angleB), 0xFFFF00 } } }),
		  {},
		  {} },
		{ "spherical without limits",
		  [](kvWorldId worldId, kvJointDef head) {
			  kvSphericalJointDef def = kvDefaultSphericalJointDef();
			  def.base = head;
			  def.enableConeLimit = false;
			  def.enableTwistLimit = false;
			  return kvCreateSphericalJoint(worldId, &def);
		  },
		  Join({ axesA, { { pB, kvAdd(pB, kvVec3{ 0.0f, -0.2f * s, 0.0f }), 0xFFA500 } } }),
		  {},
		  {} },
		{ "spherical with twist and cone limits",
		  [turnedB](kvWorldId worldId, kvJointDef head) {
			  kvSphericalJointDef def = kvDefaultSphericalJointDef();
			  def.base = head;
			  // Under this rotation frame B's z axis stays at +z, so the orange line goes along z
			  // here and not along -y as in the case without limits.
			  def.base.localFrameB.q = turnedB;
			  def.enableTwistLimit = true;
			  def.lowerTwistAngle = -0.5f;
			  def.upperTwistAngle = 1.0f;
			  def.enableConeLimit = true;
			  def.coneAngle = 0.4f;
			  return kvCreateSphericalJoint(worldId, &def);
		  },
		  Join({ axesA, { { pB, kvAdd(pB, kvVec3{ 0.0f, 0.0f, 0.2f * s }), 0xFFA500 } },
				 Sector(pA, inPlaneA(0.1f * s), -0.5f, 1.0f), { { pA, inPlaneA(0.1f * s)(angleB), 0xFFFF00 } },
				 cone }),
		  {},
		  {} },
		{ "wheel without limits",
		  [](kvWorldId worldId, kvJointDef head) {
			  kvWheelJointDef def = kvDefaultWheelJointDef();
			  def.base = head;
			  // With no suspension limit the grey line runs a full draw size to each side of pA,
			  // from x = -2.5 to 3.5.
			  def.enableSuspensionLimit = false;
			  def.enableSteering = true;
			  def.enableSteeringLimit = false;
			  return kvCreateWheelJoint(worldId, &def);
		  },
		  { { pA, pB, 0x0000FF },
			{ kvSub(pA, kvVec3{ s, 0.0f, 0.0f }), kvAdd(pA, kvVec3{ s, 0.0f, 0.0f }), 0x808080 },
			{ kvAdd(pB, kvVec3{ 0.0f, 0.5f * s, 0.0f }), kvSub(pB, kvVec3{ 0.0f, 0.5f * s, 0.0f }), 0xFF00FF } },
		  { { pA, 5.0f, 0x808080 }, { pB, 5.0f, 0x696969 } },
		  {} },
		{ "wheel with a steering limit but no steering",
		  [](kvWorldId worldId, kvJointDef head) {
			  kvWheelJointDef def = kvDefaultWheelJointDef();
			  def.base = head;
			  def.enableSuspensionLimit = false;
			  // A steering limit without steering must add no sector, so the expected picture
			  // equals that of the previous case.
			  def.enableSteering = false;
			  def.enableSteeringLimit = true;
			  def.lowerSteeringLimit = -0.5f;
			  def.upperSteeringLimit = 0.7f;
			  return kvCreateWheelJoint(worldId, &def);
		  },
		  { { pA, pB, 0x0000FF },
			{ kvSub(pA, kvVec3{ s, 0.0f, 0.0f }), kvAdd(pA, kvVec3{ s, 0.0f, 0.0f }), 0x808080 },
			{ kvAdd(pB, kvVec3{ 0.0f, 0.5f * s, 0.0f }), kvSub(pB, kvVec3{ 0.0f, 0.5f * s, 0.0f }), 0xFF00FF } },
		  { { pA, 5.0f, 0x808080 }, { pB, 5.0f, 0x696969 } },
		  {} },
		{ "wheel with suspension and steering limits",
		  [](kvWorldId worldId, kvJointDef head) {
			  kvWheelJointDef def = kvDefaultWheelJointDef();
			  def.base = head;
			  def.enableSuspensionLimit = true;
			  // Measured from pA: 0.5 - 0.25 = 0.25 and 0.5 + 0.5 = 1.0. The grey line joins these
			  // positions, and a cross mark 0.3 to each side stands at either end.
			  def.lowerSuspensionLimit = -0.25f;
			  def.upperSuspensionLimit = 0.5f;
			  def.enableSteering = true;
			  def.enableSteeringLimit = true;
			  def.lowerSteeringLimit = -0.5f;
			  def.upperSteeringLimit = 0.7f;
			  return kvCreateWheelJoint(worldId, &def);
		  },
		  Join({ { { pA, pB, 0x0000FF },
				   { { 0.25f, 0.0f, 0.0f }, { 1.0f, 0.0f, 0.0f }, 0x808080 },
				   { { 0.25f, -0.1f * s, 0.0f }, { 0.25f, 0.1f * s, 0.0f }, 0x008000 },
				   { { 1.0f, -0.1f * s, 0.0f }, { 1.0f, 0.1f * s, 0.0f }, 0xFF0000 } },
				 Sector(pB, steeredAxle(0.5f * s), -0.5f, 0.7f),
				 { { kvAdd(pB, kvVec3{ 0.0f, 0.5f * s, 0.0f }), kvSub(pB, kvVec3{ 0.0f, 0.5f * s, 0.0f }),
					 0xFF00FF } } }),
		  { { pA, 5.0f, 0x808080 }, { pB, 5.0f, 0x696969 } },
		  {} },
	};

	for (const JointDrawCase& c : cases)
	{
		kvJointId joint = c.create(m_worldId, base);
		ASSERT_TRUE(kvJoint_IsValid(joint)) << c.name;
		Recorder recorder;
		kvDebugDraw draw = MakeDraw(&recorder);
		draw.drawJoints = true;
		draw.jointScale = 1.5f;
		kvWorld_Draw(m_worldId, &draw, UINT64_MAX);

		// Fatal on a mismatch, because the loop below indexes the recorded lines by the expected
		// count and would otherwise read past a shorter list.
		ASSERT_EQ(recorder.lines.size(), c.lines.size()) << c.name;
		for (size_t i = 0; i < c.lines.size(); ++i)
		{
			const Recorder::Line& line = recorder.lines[i];
			EXPECT_EQ(line.color, c.lines[i].color) << c.name << " segment " << i;
			EXPECT_TRUE(Near(line.p1, c.lines[i].p1) && Near(line.p2, c.lines[i].p2))
				<< c.name << " segment " << i << " from " << Text(line.p1) << " to " << Text(line.p2);
		}
		ASSERT_EQ(recorder.points.size(), c.points.size()) << c.name;
		for (size_t i = 0; i < c.points.size(); ++i)
		{
			const Recorder::Point& point = recorder.points[i];
			EXPECT_EQ(point.color, c.points[i].color) << c.name << " point " << i;
			EXPECT_EQ(point.size, c.points[i].size) << c.name << " point " << i;
			EXPECT_TRUE(Near(point.p, c.points[i].p)) << c.name << " point " << i;
		}
		ASSERT_EQ(recorder.boxes.size(), c.boxes.size()) << c.name;
		for (size_t i = 0; i < c.boxes.size(); ++i)
		{
			const Recorder::Box& box = recorder.boxes[i];
			EXPECT_EQ(box.color, c.boxes[i].color) << c.name << " box " << i;
			EXPECT_TRUE(Near(box.extents, c.boxes[i].extents)) << c.name << " box " << i;
			EXPECT_TRUE(Near(box.transform.p, c.boxes[i].position)) << c.name << " box " << i;
		}
		// Catches calls outside the three compared lists, such as labels, transforms or bounds.
		EXPECT_EQ(recorder.Total(), (int)(c.lines.size() + c.points.size() + c.boxes.size())) << c.name;
		// Removed before the next case, whose picture would otherwise include this joint's
		// segments as well.
		kvDestroyJoint(joint, false);
	}
}

// Sets each of the two scale factors to 0 in turn while the other is 1. The product would be 0,
// yet the size must stay at 0.0001.
TEST_F(DebugDrawTest, JointDrawSizeNeverFallsToZero)
{
	kvBodyId a = Body(kvBodyType_dynamic, kvVec3_zero);
	kvBodyId b = Body(kvBodyType_dynamic, kvVec3{ 2.0f, 0.0f, 0.0f });
	Shape(a, kvShapeType_sphere);
	Shape(b, kvShapeType_sphere);
	kvParallelJointDef def = kvDefaultParallelJointDef();
	def.base.bodyIdA = a;
	def.base.bodyIdB = b;
	struct Case
	{
		const char* name;
		float drawScale;
		float jointScale;
	};
	for (Case c : { Case{ "joint drawScale 0", 0.0f, 1.0f }, Case{ "draw jointScale 0", 1.0f, 0.0f } })
	{
		def.base.drawScale = c.drawScale;
		kvJointId joint = kvCreateParallelJoint(m_worldId, &def);
		Recorder recorder;
		kvDebugDraw draw = MakeDraw(&recorder);
		draw.drawJoints = true;
		draw.jointScale = c.jointScale;
		kvWorld_Draw(m_worldId, &draw, UINT64_MAX);
		ASSERT_EQ(recorder.lines.size(), 2u) << c.name;
		// A parallel joint draws its axis at a tenth of the draw size, so the smallest size gives
		// a length of 0.00001.
		EXPECT_NEAR(kvLength(kvSub(recorder.lines[0].p2, recorder.lines[0].p1)), 0.1f * 0.0001f, 1e-7f) << c.name;
		kvDestroyJoint(joint, false);
	}
}

// Three joints give the three mixtures of zero and non-zero force and torque. For each, the label,
// the force arrow and the colour dot must appear once, halfway between the anchors.
TEST_F(DebugDrawTest, JointExtrasShowReactionsAndGraphColoursMarkAwakeJoints)
{
	// A weld holds a box out from a static anchor against gravity: its reactions are not zero.
	kvBodyId anchor = Body(kvBodyType_static, kvVec3_zero);
	kvBodyId box = Body(kvBodyType_dynamic, kvVec3{ 1.0f, 0.0f, 0.0f });
	Shape(anchor, kvShapeType_sphere);
	Shape(box, kvShapeType_hull);
	kvWeldJointDef weldDef = kvDefaultWeldJointDef();
	weldDef.base.bodyIdA = anchor;
	weldDef.base.bodyIdB = box;
	// Anchored at the box's face, so the weld also carries the weight's moment.
	weldDef.base.localFrameA.p = kvVec3{ 0.5f, 0.0f, 0.0f };
	weldDef.base.localFrameB.p = kvVec3{ -0.5f, 0.0f, 0.0f };
	kvJointId weld = kvCreateWeldJoint(m_worldId, &weldDef);
	// Parallel and distance joints between two far bodies: no force and no torque respectively.
	kvBodyId c = Body(kvBodyType_dynamic, kvVec3{ 20.0f, 0.0f, 0.0f });
	kvBodyId d = Body(kvBodyType_dynamic, kvVec3{ 22.0f, 0.0f, 0.0f });
	Shape(c, kvShapeType_sphere);
	Shape(d, kvShapeType_sphere);
	kvDistanceJointDef distanceDef = kvDefaultDistanceJointDef();
	distanceDef.base.bodyIdA = c;
	distanceDef.base.bodyIdB = d;
	// The bodies are 2 apart, so a rest length of 1 leaves the joint with a pull to exert.
	distanceDef.length = 1.0f;
	kvJointId distance = kvCreateDistanceJoint(m_worldId, &distanceDef);
	kvParallelJointDef parallelDef = kvDefaultParallelJointDef();
	parallelDef.base.bodyIdA = c;
	parallelDef.base.bodyIdB = d;
	parallelDef.base.localFrameA.p = kvVec3{ 0.0f, 1.0f, 0.0f };
	// Frame B is turned 45 degrees about x (0.3826834 is the sine of 22.5 degrees), so the axes
	// disagree and a torque arises. The raised anchors keep this joint's midpoint apart from that
	// of the distance joint between the same bodies.
	parallelDef.base.localFrameB = kvTransform{ { 0.0f, 1.0f, 0.0f }, { 0.3826834f, 0.0f, 0.0f, 0.9238795f } };
	kvJointId parallel = kvCreateParallelJoint(m_worldId, &parallelDef);
	for (int i = 0; i < 3; ++i)
	{
		kvWorld_Step(m_worldId, 1.0f / 60.0f, 4);
	}

	Recorder recorder;
	kvDebugDraw draw = MakeDraw(&recorder);
	draw.drawJoints = true;
	draw.drawJointExtras = true;
	draw.drawGraphColors = true;
	draw.jointScale = 1.0f;
	kvWorld_Draw(m_worldId, &draw, UINT64_MAX);

	struct Case
	{
		const char* name;
		kvJointId joint;
		bool forceZero;
		bool torqueZero;
	};
	for (Case k : { Case{ "weld", weld, false, false }, Case{ "distance", distance, false, true },
					Case{ "parallel", parallel, true, false } })
	{
		// Anchors are computed from the current transforms because the three steps have moved the
		// bodies.
		kvVec3 pA = kvTransformPoint(kvBody_GetTransform(kvJoint_GetBodyA(k.joint)), kvJoint_GetLocalFrameA(k.joint).p);
		kvVec3 pB = kvTransformPoint(kvBody_GetTransform(kvJoint_GetBodyB(k.joint)), kvJoint_GetLocalFrameB(k.joint).p);
		kvVec3 middle = kvMulSV(0.5f, kvAdd(pA, pB));
		kvVec3 force = kvJoint_GetConstraintForce(k.joint);
		kvVec3 torque = kvJoint_GetConstraintTorque(k.joint);
		EXPECT_EQ(kvLength(force) == 0.0f, k.forceZero) << k.name;
		EXPECT_EQ(kvLength(torque) == 0.0f, k.torqueZero) << k.name;

		char text[64];
		// The drawn label is compared as text, so this format has to match it exactly.
		snprintf(text, sizeof(text), "f = %g, t = %g", (double)kvLength(force), (double)kvLength(torque));
		int labels = 0;
		for (const Recorder::Label& label : recorder.labels)
		{
			labels += Near(label.p, middle) && label.text == text && label.color == 0xF0FFFF;
		}
		EXPECT_EQ(labels, 1) << k.name << ": " << text;
		int arrows = 0;
		for (const Recorder::Line& line : recorder.lines)
		{
			// The arrow starts at the midpoint and is 0.001 of the force long: a force of 500
			// gives 0.5.
			arrows += line.color == 0xF0FFFF && Near(line.p1, middle) && Near(line.p2, kvMulAdd(middle, 0.001f, force));
		}
		EXPECT_EQ(arrows, 1) << k.name;

		// Awake joints carry a colour; the dot sits between the anchors, size 5.
		int32_t colorIndex = World()->joints.data[k.joint.index1 - 1].colorIndex;
		ASSERT_NE(colorIndex, -1) << k.name;
		int dots = 0;
		for (const Recorder::Point& point : recorder.points)
		{
			// Checks size and position only; which colour the dot has is left open.
			dots += point.size == 5.0f && Near(point.p, middle);
		}
		EXPECT_EQ(dots, 1) << k.name;
	}
	EXPECT_EQ(recorder.labels.size(), 3u);
}

TEST_F(DebugDrawTest, JointsOfSleepingOrDisabledBodiesDrawNoColourOrNothing)
{
	kvBodyId a = Body(kvBodyType_dynamic, kvVec3_zero, false);
	kvBodyId b = Body(kvBodyType_dynamic, kvVec3{ 2.0f, 0.0f, 0.0f }, false);
	Shape(a, kvShapeType_sphere);
	Shape(b, kvShapeType_sphere);
	kvMotorJointDef def = kvDefaultMotorJointDef();
	def.base.bodyIdA = a;
	def.base.bodyIdB = b;
	kvJointId joint = kvCreateMotorJoint(m_worldId, &def);
	ASSERT_TRUE(kvJoint_IsValid(joint));
	// Puts the body back to sleep after the joint has been created, so the draw meets a sleeping
	// pair whatever creation did to it.
	kvBody_SetAwake(a, false);

	Recorder recorder;
	kvDebugDraw draw = MakeDraw(&recorder);
	draw.drawJoints = true;
	draw.drawGraphColors = true;
	kvWorld_Draw(m_worldId, &draw, UINT64_MAX);
	ASSERT_FALSE(kvBody_IsAwake(a));
	// The motor's segment and two points, no colour dot.
	EXPECT_EQ(recorder.lines.size(), 1u);
	EXPECT_EQ(recorder.points.size(), 2u);

	// Disabling one of the two bodies is enough to keep the joint from being drawn.
	kvBody_Disable(b);
	Recorder none;
	// Redirects the same draw settings to an empty recorder, so nothing left from the first draw
	// is counted.
	draw.context = &none;
	kvWorld_Draw(m_worldId, &draw, UINT64_MAX);
	EXPECT_TRUE(none.lines.empty());
	EXPECT_TRUE(none.points.empty());
}
