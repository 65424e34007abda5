// Areas through the server: their stored parameters, the gravity they pull with, which calls a
// space RID reaches, what they see by layer, mask and monitorable, and the monitor calls, one per
// (object shape, area shape) pair entering or leaving, however the object goes.

#include "test_server_harness.h"

#include <godot_cpp/classes/physics_direct_body_state3d_extension.hpp>

#include <godot_cpp/variant/packed_float32_array.hpp>
#include <godot_cpp/variant/packed_vector3_array.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace
{

// One monitor call: status (0 entered, 1 left), the object, its shape and the area's shape.
struct Event
{
	int64_t status = 0;
	RID rid;
	int64_t object_shape = 0;
	int64_t area_shape = 0;
	bool operator==(const Event& p_other) const = default;
	bool operator<(const Event& p_other) const
	{
		return std::make_tuple(status, rid.get_id(), object_shape, area_shape) <
				std::make_tuple(p_other.status, p_other.rid.get_id(), p_other.object_shape, p_other.area_shape);
	}
};

std::ostream& operator<<(std::ostream& p_out, const Event& p_event)
{
	return p_out << "{" << (p_event.status == 0 ? "entered" : "left") << " rid " << p_event.rid.get_id() << " shape "
				 << p_event.object_shape << " area shape " << p_event.area_shape << "}";
}

Event entered(const RID& p_rid, int64_t p_object_shape = 0, int64_t p_area_shape = 0)
{
	return Event{ 0, p_rid, p_object_shape, p_area_shape };
}

Event left(const RID& p_rid, int64_t p_object_shape = 0, int64_t p_area_shape = 0)
{
	return Event{ 1, p_rid, p_object_shape, p_area_shape };
}

// For cases where the engine's order of pairs within one step is not the point.
std::vector<Event> sorted(std::vector<Event> p_events)
{
	std::sort(p_events.begin(), p_events.end());
	return p_events;
}

// What Godot's Area3D node makes of the calls: body_entered when an object's first pair enters,
// body_exited when its last pair leaves (before that pair's shape signal), a shape signal for
// every pair, and exits of objects it never saw enter ignored.
struct AreaNode
{
	std::map<int64_t, int> pairs_inside;
	std::vector<std::string> signals;

	void call(const Event& p_event)
	{
		const std::string shapes = std::to_string(p_event.object_shape) + " " + std::to_string(p_event.area_shape);
		auto inside = pairs_inside.find(p_event.rid.get_id());
		if (p_event.status == 0)
		{
			if (inside == pairs_inside.end())
			{
				inside = pairs_inside.emplace(p_event.rid.get_id(), 0).first;
				signals.push_back("entered");
			}
			inside->second += 1;
			signals.push_back("shape_entered " + shapes);
			return;
		}
		if (inside == pairs_inside.end())
		{
			return;
		}
		if (--inside->second == 0)
		{
			pairs_inside.erase(inside);
			signals.push_back("exited");
		}
		signals.push_back("shape_exited " + shapes);
	}
};

class AreaTest : public ServerTest
{
protected:
	RID shape(float half)
	{
		const RID box = keep(server->_box_shape_create());
		server->_shape_set_data(box, Vector3(half, half, half));
		return box;
	}

	// A weightless space, so bodies stay where they are put.
	RID still_space()
	{
		const RID space = active_space();
		server->_area_set_param(space, PhysicsServer3D::AREA_PARAM_GRAVITY, 0.0);
		return space;
	}

	// Monitorable, as Godot's Area3D node makes its areas.
	RID area(const RID& space, const Transform3D& transform, float half)
	{
		const RID rid = keep(server->_area_create());
		server->_area_add_shape(rid, shape(half), Transform3D(), false);
		server->_area_set_transform(rid, transform);
		server->_area_set_monitorable(rid, true);
		server->_area_set_space(rid, space);
		return rid;
	}

	RID body(const RID& space, const Vector3& origin, int shape_count = 1)
	{
		const RID rid = keep(server->_body_create());
		for (int i = 0; i < shape_count; ++i)
		{
			server->_body_add_shape(rid, shape(0.1f), Transform3D(Basis(), Vector3(0.05f * (float)i, 0, 0)), false);
		}
		server->_body_set_state(rid, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(Basis(), origin));
		server->_body_set_space(rid, space);
		return rid;
	}

	Callable recorder(std::vector<Event>* events)
	{
		return host->make_callable([events](const Variant** args, int count) {
			EXPECT_EQ(count, 5);
			if (count == 5)
			{
				events->push_back(Event{ (int64_t)*args[0], (RID)*args[1], (int64_t)*args[3], (int64_t)*args[4] });
			}
			return Variant();
		});
	}

	void move_body(const RID& rid, const Vector3& origin)
	{
		server->_body_set_state(rid, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(Basis(), origin));
	}

	void frames(int count)
	{
		for (int i = 0; i < count; ++i)
		{
			frame();
		}
	}
};

} // namespace

TEST_F(AreaTest, ParametersAreStoredAsGivenAndWindIsNotKept)
{
	const RID rid = keep(server->_area_create());
	using P = PhysicsServer3D;
	// A new area's values.
	EXPECT_EQ((double)server->_area_get_param(rid, P::AREA_PARAM_GRAVITY), (double)9.8f);
	EXPECT_EQ((Vector3)server->_area_get_param(rid, P::AREA_PARAM_GRAVITY_VECTOR), Vector3(0, -1, 0));
	EXPECT_EQ((double)server->_area_get_param(rid, P::AREA_PARAM_LINEAR_DAMP), (double)0.1f);
	EXPECT_EQ((double)server->_area_get_param(rid, P::AREA_PARAM_ANGULAR_DAMP), (double)0.1f);
	EXPECT_EQ((int64_t)server->_area_get_param(rid, P::AREA_PARAM_GRAVITY_OVERRIDE_MODE), 0);

	struct Case
	{
		P::AreaParameter param;
		Variant value;
		Variant read;
	};
	const Case cases[] = {
		{ P::AREA_PARAM_GRAVITY_OVERRIDE_MODE, 9, 9 }, // modes are kept also outside 0..4
		{ P::AREA_PARAM_GRAVITY, 2.5, 2.5 },
		{ P::AREA_PARAM_GRAVITY_VECTOR, Vector3(0, -2, 0), Vector3(0, -2, 0) },
		{ P::AREA_PARAM_GRAVITY_IS_POINT, true, true },
		{ P::AREA_PARAM_GRAVITY_POINT_UNIT_DISTANCE, 0.1, (double)0.1f }, // kept as a float
		{ P::AREA_PARAM_LINEAR_DAMP_OVERRIDE_MODE, -3, -3 },
		{ P::AREA_PARAM_LINEAR_DAMP, 0.75, 0.75 },
		{ P::AREA_PARAM_ANGULAR_DAMP_OVERRIDE_MODE, 4, 4 },
		{ P::AREA_PARAM_ANGULAR_DAMP, 1.5, 1.5 },
		{ P::AREA_PARAM_PRIORITY, -7.0, -7.0 },
		{ P::AREA_PARAM_WIND_FORCE_MAGNITUDE, 3.0, Variant() },
		{ P::AREA_PARAM_WIND_SOURCE, Vector3(1, 2, 3), Variant() },
		{ P::AREA_PARAM_WIND_DIRECTION, Vector3(1, 0, 0), Variant() },
		{ P::AREA_PARAM_WIND_ATTENUATION_FACTOR, 0.5, Variant() },
		{ (P::AreaParameter)99, 1.0, Variant() },
	};
	for (const Case& c : cases)
	{
		server->_area_set_param(rid, c.param, c.value);
		const Variant read = server->_area_get_param(rid, c.param);
		EXPECT_EQ(read.get_type(), c.read.get_type()) << "parameter " << (int)c.param;
		EXPECT_TRUE(read == c.read) << "parameter " << (int)c.param;
	}
	// The wind settings changed none of the stored values.
	EXPECT_EQ((double)server->_area_get_param(rid, P::AREA_PARAM_PRIORITY), -7.0);
	EXPECT_EQ((Vector3)server->_area_get_param(rid, P::AREA_PARAM_GRAVITY_VECTOR), Vector3(0, -2, 0));
	EXPECT_TRUE(printed().empty());
}

TEST_F(AreaTest, GravityPullsAlongItsVectorOrTowardsItsPoint)
{
	struct Case
	{
		const char* name;
		bool point;
		Vector3 vector;
		float unit_distance;
		Transform3D area;
		Vector3 position;
		Vector3 gravity;
	};
	const Basis quarter_turn_z(Vector3(0, 0, 1), (real_t)(M_PI / 2));
	const Case cases[] = {
		{ "a direction is not normalized", false, Vector3(0, -2, 0), 0, Transform3D(), Vector3(3, 1, 0), Vector3(0, -19.6f, 0) },
		{ "no fall-off along x", true, Vector3(), 0, Transform3D(), Vector3(1, 0, 0), Vector3(-9.8f, 0, 0) },
		{ "no fall-off along z", true, Vector3(), 0, Transform3D(), Vector3(0, 0, 5), Vector3(0, 0, -9.8f) },
		{ "nothing at the centre", true, Vector3(), 0, Transform3D(), Vector3(), Vector3() },
		{ "a quarter at twice the unit distance", true, Vector3(), 2, Transform3D(), Vector3(0, 4, 0), Vector3(0, -2.45f, 0) },
		{ "four times at half of it", true, Vector3(), 2, Transform3D(), Vector3(-1, 0, 0), Vector3(39.2f, 0, 0) },
		{ "nothing at the centre with fall-off", true, Vector3(), 2, Transform3D(), Vector3(), Vector3() },
		// The centre (0, 1, 0) is placed by the area: turned onto -x, then moved to x = 10.
		{ "the centre follows the area", true, Vector3(0, 1, 0), 0, Transform3D(quarter_turn_z, Vector3(10, 0, 0)),
				Vector3(9, 0, 3), Vector3(0, 0, -9.8f) },
	};
	for (const Case& c : cases)
	{
		const RID space = still_space();
		const RID pulling = area(space, c.area, 50.0f);
		server->_area_set_param(pulling, PhysicsServer3D::AREA_PARAM_GRAVITY_OVERRIDE_MODE,
				PhysicsServer3D::AREA_SPACE_OVERRIDE_REPLACE);
		server->_area_set_param(pulling, PhysicsServer3D::AREA_PARAM_GRAVITY_IS_POINT, c.point);
		server->_area_set_param(pulling, PhysicsServer3D::AREA_PARAM_GRAVITY_VECTOR, c.vector);
		server->_area_set_param(pulling, PhysicsServer3D::AREA_PARAM_GRAVITY_POINT_UNIT_DISTANCE, c.unit_distance);
		const RID held = keep(server->_body_create());
		server->_body_set_mode(held, PhysicsServer3D::BODY_MODE_STATIC);
		server->_body_add_shape(held, shape(0.1f), Transform3D(), false);
		server->_body_set_state(held, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(Basis(), c.position));
		server->_body_set_space(held, space);
		frame();
		auto* state = static_cast<PhysicsDirectBodyState3DExtension*>(server->_body_get_direct_state(held));
		ASSERT_NE(state, nullptr) << c.name;
		const Vector3 g = state->_get_total_gravity();
		EXPECT_NEAR(g.x, c.gravity.x, 1e-4f) << c.name;
		EXPECT_NEAR(g.y, c.gravity.y, 1e-4f) << c.name;
		EXPECT_NEAR(g.z, c.gravity.z, 1e-4f) << c.name;
		server->_free_rid(space);
	}
	EXPECT_TRUE(printed().empty());
}

TEST_F(AreaTest, ABodyFallsTowardsAPointAndIsHeldThere)
{
	// Point gravity pulls a free body from 3 m away to the centre; it oscillates through it and
	// never gets further than it started.
	const RID space = still_space();
	const RID pulling = area(space, Transform3D(Basis(), Vector3(0, 5, 0)), 20.0f);
	server->_area_set_param(pulling, PhysicsServer3D::AREA_PARAM_GRAVITY_OVERRIDE_MODE,
			PhysicsServer3D::AREA_SPACE_OVERRIDE_REPLACE);
	server->_area_set_param(pulling, PhysicsServer3D::AREA_PARAM_GRAVITY_IS_POINT, true);
	server->_area_set_param(pulling, PhysicsServer3D::AREA_PARAM_GRAVITY_VECTOR, Vector3());
	const RID falling = body(space, Vector3(3, 5, 0));
	float closest = 3.0f;
	for (int i = 0; i < 120; ++i)
	{
		frame();
		const Transform3D t = server->_body_get_state(falling, PhysicsServer3D::BODY_STATE_TRANSFORM);
		const float distance = (t.origin - Vector3(0, 5, 0)).length();
		ASSERT_LT(distance, 3.05f) << "frame " << i;
		closest = std::min(closest, distance);
	}
	// Released from rest at 3 m under 9.8 m/s^2, it reaches the centre in about 0.78 s.
	EXPECT_LT(closest, 0.3f);
	EXPECT_TRUE(printed().empty());
}

TEST_F(AreaTest, ASpaceRidReachesItsDefaultAreaOnlyThroughTheSpaceWideCalls)
{
	const RID space = keep(server->_space_create());
	const RID box = shape(1.0f);
	const std::string no_area = "Parameter \"area\" is null.";
	struct Case
	{
		const char* name;
		std::function<void()> call;
		bool reaches;
	};
	const Case cases[] = {
		{ "_area_attach_object_instance_id", [&] { server->_area_attach_object_instance_id(space, 5); }, true },
		{ "_area_get_object_instance_id", [&] { EXPECT_EQ(server->_area_get_object_instance_id(space), 5u); }, true },
		{ "_area_set_param", [&] { server->_area_set_param(space, PhysicsServer3D::AREA_PARAM_PRIORITY, 2.0); }, true },
		{ "_area_get_param", [&] { EXPECT_EQ((double)server->_area_get_param(space, PhysicsServer3D::AREA_PARAM_PRIORITY), 2.0); }, true },
		{ "_area_set_transform", [&] { server->_area_set_transform(space, Transform3D(Basis(), Vector3(1, 2, 3))); }, true },
		{ "_area_get_transform", [&] { EXPECT_EQ(server->_area_get_transform(space).origin, Vector3(1, 2, 3)); }, true },
		{ "_area_set_collision_layer", [&] { server->_area_set_collision_layer(space, 6); }, true },
		{ "_area_get_collision_layer", [&] { EXPECT_EQ(server->_area_get_collision_layer(space), 6u); }, true },
		{ "_area_set_collision_mask", [&] { server->_area_set_collision_mask(space, 12); }, true },
		{ "_area_get_collision_mask", [&] { EXPECT_EQ(server->_area_get_collision_mask(space), 12u); }, true },
		{ "_area_set_monitorable", [&] { server->_area_set_monitorable(space, true); }, true },
		{ "_area_set_monitor_callback", [&] { server->_area_set_monitor_callback(space, Callable()); }, true },
		{ "_area_set_area_monitor_callback", [&] { server->_area_set_area_monitor_callback(space, Callable()); }, true },
		{ "_area_add_shape", [&] { server->_area_add_shape(space, box, Transform3D(), false); }, false },
		{ "_area_set_shape", [&] { server->_area_set_shape(space, 0, box); }, false },
		{ "_area_set_shape_transform", [&] { server->_area_set_shape_transform(space, 0, Transform3D()); }, false },
		{ "_area_set_shape_disabled", [&] { server->_area_set_shape_disabled(space, 0, true); }, false },
		{ "_area_remove_shape", [&] { server->_area_remove_shape(space, 0); }, false },
		{ "_area_clear_shapes", [&] { server->_area_clear_shapes(space); }, false },
		{ "_area_get_shape_count", [&] { EXPECT_EQ(server->_area_get_shape_count(space), 0); }, false },
		{ "_area_get_shape", [&] { EXPECT_EQ(server->_area_get_shape(space, 0), RID()); }, false },
		{ "_area_get_shape_transform", [&] { EXPECT_EQ(server->_area_get_shape_transform(space, 0), Transform3D()); }, false },
		{ "_area_get_space", [&] { EXPECT_EQ(server->_area_get_space(space), RID()); }, false },
	};
	for (const Case& c : cases)
	{
		c.call();
		const std::vector<kelvo_host::Message> messages = host->take_messages();
		if (c.reaches)
		{
			EXPECT_TRUE(messages.empty()) << c.name;
			continue;
		}
		ASSERT_EQ(messages.size(), 1u) << c.name;
		EXPECT_EQ(messages[0].description, no_area) << c.name;
		EXPECT_EQ(messages[0].function, c.name) << c.name;
	}
	// The refused shape calls added nothing to the default area: a box there would pull nothing in,
	// but it would be counted.
	server->_free_rid(space);
	EXPECT_EQ(server->_area_get_transform(space), Transform3D());
	EXPECT_EQ(printed(), std::vector<std::string>{ no_area });
}

TEST_F(AreaTest, EveryWayOfGoingEndsEachPairOnce)
{
	// A body with two shapes and a second area, both inside the watching area; each way of going
	// must give one exit per pair with the object's RID and shapes, and nothing more afterwards.
	struct Case
	{
		const char* name;
		std::function<void(const RID& watcher, const RID& body, const RID& other)> go;
		bool body_goes;
		bool other_goes;
	};
	const Case cases[] = {
		{ "body moved out", [&](const RID&, const RID& b, const RID&) { move_body(b, Vector3(0, 20, 0)); }, true, false },
		{ "body's shapes removed", [&](const RID&, const RID& b, const RID&) {
			server->_body_remove_shape(b, 1);
			server->_body_remove_shape(b, 0);
		}, true, false },
		{ "body's shapes disabled", [&](const RID&, const RID& b, const RID&) {
			server->_body_set_shape_disabled(b, 0, true);
			server->_body_set_shape_disabled(b, 1, true);
		}, true, false },
		{ "body's shapes cleared", [&](const RID&, const RID& b, const RID&) { server->_body_clear_shapes(b); }, true, false },
		{ "body taken out of the space", [&](const RID&, const RID& b, const RID&) { server->_body_set_space(b, RID()); }, true, false },
		{ "body freed", [&](const RID&, const RID& b, const RID&) { server->_free_rid(b); }, true, false },
		{ "other area taken out", [&](const RID&, const RID&, const RID& o) { server->_area_set_space(o, RID()); }, false, true },
		{ "other area freed", [&](const RID&, const RID&, const RID& o) { server->_free_rid(o); }, false, true },
		{ "other area's shape disabled", [&](const RID&, const RID&, const RID& o) {
			server->_area_set_shape_disabled(o, 0, true);
		}, false, true },
		{ "watching area taken out", [&](const RID& w, const RID&, const RID&) { server->_area_set_space(w, RID()); }, true, true },
		{ "watching area's shape removed", [&](const RID& w, const RID&, const RID&) { server->_area_remove_shape(w, 0); }, true, true },
	};
	for (const Case& c : cases)
	{
		const RID space = still_space();
		const RID watcher = area(space, Transform3D(), 2.0f);
		std::vector<Event> bodies;
		std::vector<Event> areas;
		server->_area_set_monitor_callback(watcher, recorder(&bodies));
		server->_area_set_area_monitor_callback(watcher, recorder(&areas));
		const RID b = body(space, Vector3(0.5f, 0, 0), 2);
		const RID other = area(space, Transform3D(Basis(), Vector3(-0.5f, 0, 0)), 0.2f);
		frames(2);
		ASSERT_EQ(sorted(bodies), (std::vector<Event>{ entered(b, 0), entered(b, 1) })) << c.name;
		ASSERT_EQ(areas, std::vector<Event>{ entered(other) }) << c.name;
		bodies.clear();
		areas.clear();

		c.go(watcher, b, other);
		frames(3);
		EXPECT_EQ(sorted(bodies), c.body_goes ? (std::vector<Event>{ left(b, 0), left(b, 1) }) : std::vector<Event>{})
				<< c.name;
		EXPECT_EQ(areas, c.other_goes ? std::vector<Event>{ left(other) } : std::vector<Event>{}) << c.name;
		server->_free_rid(space);
	}
	EXPECT_TRUE(printed().empty());
}

TEST_F(AreaTest, EachShapePairEntersAndLeavesWithGodotsArguments)
{
	// An area of two boxes, 6 m apart, and a body of two small boxes. The calls carry Godot's five
	// arguments; Godot's Area3D turns them into its body and shape signals.
	const RID space = still_space();
	const RID watcher = keep(server->_area_create());
	server->_area_add_shape(watcher, shape(1.0f), Transform3D(Basis(), Vector3(-3, 0, 0)), false);
	server->_area_add_shape(watcher, shape(1.0f), Transform3D(Basis(), Vector3(3, 0, 0)), false);
	server->_area_set_space(watcher, space);
	const RID b = body(space, Vector3(3, 0, 0), 2);
	server->_body_attach_object_instance_id(b, 4242);

	std::vector<Event> events;
	AreaNode node;
	server->_area_set_monitor_callback(watcher, host->make_callable([&](const Variant** args, int count) {
		EXPECT_EQ(count, 5);
		if (count == 5)
		{
			EXPECT_EQ((int64_t)*args[2], 4242);
			events.push_back(Event{ (int64_t)*args[0], (RID)*args[1], (int64_t)*args[3], (int64_t)*args[4] });
			node.call(events.back());
		}
		return Variant();
	}));

	struct Step
	{
		const char* name;
		std::function<void()> change;
		std::vector<Event> events;
		std::vector<std::string> signals;
	};
	const Step steps[] = {
		{ "both shapes inside the second box", [] {}, { entered(b, 0, 1), entered(b, 1, 1) },
				{ "entered", "shape_entered 0 1", "shape_entered 1 1" } },
		{ "one shape disabled", [&] { server->_body_set_shape_disabled(b, 1, true); }, { left(b, 1, 1) },
				{ "shape_exited 1 1" } },
		{ "and enabled again", [&] { server->_body_set_shape_disabled(b, 1, false); }, { entered(b, 1, 1) },
				{ "shape_entered 1 1" } },
		// The second shape becomes the first: Godot's numbering leaves pair (0, 1) in and ends (1, 1).
		{ "the first shape removed", [&] { server->_body_remove_shape(b, 0); }, { left(b, 1, 1) },
				{ "shape_exited 1 1" } },
		// Within one step the body enters the first box and leaves the second: never out of the area.
		{ "moved across to the first box", [&] { move_body(b, Vector3(-3, 0, 0)); }, { entered(b, 0, 0), left(b, 0, 1) },
				{ "shape_entered 0 0", "shape_exited 0 1" } },
		{ "moved out", [&] { move_body(b, Vector3(0, 10, 0)); }, { left(b, 0, 0) }, { "exited", "shape_exited 0 0" } },
	};
	// Each change is made as a script's physics process makes it: before the step, flushed after it.
	for (const Step& step : steps)
	{
		events.clear();
		node.signals.clear();
		step.change();
		host->step(1.0 / 60.0);
		frames(1);
		EXPECT_EQ(events, step.events) << step.name;
		EXPECT_EQ(node.signals, step.signals) << step.name;
	}
	EXPECT_TRUE(printed().empty());
}

TEST_F(AreaTest, AnAreaSeesWhatItsMaskMeetsWhateverTheOtherMaskIs)
{
	// A watching area with a replacing upward gravity, and a body and a second area inside it, the
	// two with the same layer and mask. Each area judges the other by its own mask alone.
	struct Case
	{
		const char* name;
		uint32_t area_layer, area_mask;
		uint32_t object_layer, object_mask;
		bool area_sees_objects;
		bool other_area_sees_area;
	};
	const Case cases[] = {
		{ "all on layer 1", 1, 1, 1, 1, true, true },
		{ "the area's mask meets the objects' layer, their mask is empty", 1, 2, 2, 0, true, false },
		// A hurtbox on layer 1 watching layer 2 does not report a body on layer 1 that watches layer 1.
		{ "only the objects' mask meets the area's layer", 1, 2, 1, 1, false, true },
		{ "layers and masks crossed", 4, 2, 2, 4, true, true },
		{ "an area on no layer still watches", 0, 1, 1, 1, true, false },
		{ "an area with an empty mask sees nothing", 1, 0, 1, 1, false, true },
	};
	for (const Case& c : cases)
	{
		const RID space = still_space();
		const RID watcher = area(space, Transform3D(), 2.0f);
		server->_area_set_collision_layer(watcher, c.area_layer);
		server->_area_set_collision_mask(watcher, c.area_mask);
		server->_area_set_param(watcher, PhysicsServer3D::AREA_PARAM_GRAVITY_OVERRIDE_MODE,
				PhysicsServer3D::AREA_SPACE_OVERRIDE_REPLACE);
		server->_area_set_param(watcher, PhysicsServer3D::AREA_PARAM_GRAVITY_VECTOR, Vector3(0, 1, 0));
		std::vector<Event> bodies, areas, seen_by_other;
		server->_area_set_monitor_callback(watcher, recorder(&bodies));
		server->_area_set_area_monitor_callback(watcher, recorder(&areas));

		const RID b = keep(server->_body_create());
		server->_body_add_shape(b, shape(0.1f), Transform3D(), false);
		server->_body_set_collision_layer(b, c.object_layer);
		server->_body_set_collision_mask(b, c.object_mask);
		server->_body_set_mode(b, PhysicsServer3D::BODY_MODE_STATIC);
		server->_body_set_space(b, space);
		const RID other = keep(server->_area_create());
		server->_area_add_shape(other, shape(0.2f), Transform3D(), false);
		server->_area_set_collision_layer(other, c.object_layer);
		server->_area_set_collision_mask(other, c.object_mask);
		server->_area_set_monitorable(other, true);
		server->_area_set_area_monitor_callback(other, recorder(&seen_by_other));
		server->_area_set_space(other, space);
		frames(2);

		EXPECT_EQ(bodies, c.area_sees_objects ? std::vector<Event>{ entered(b) } : std::vector<Event>{}) << c.name;
		EXPECT_EQ(areas, c.area_sees_objects ? std::vector<Event>{ entered(other) } : std::vector<Event>{}) << c.name;
		EXPECT_EQ(seen_by_other, c.other_area_sees_area ? std::vector<Event>{ entered(watcher) } : std::vector<Event>{})
				<< c.name;
		// The overrides follow the same rule.
		auto* state = static_cast<PhysicsDirectBodyState3DExtension*>(server->_body_get_direct_state(b));
		ASSERT_NE(state, nullptr) << c.name;
		EXPECT_EQ(state->_get_total_gravity(), c.area_sees_objects ? Vector3(0, 9.8f, 0) : Vector3()) << c.name;
		server->_free_rid(space);
	}
	EXPECT_TRUE(printed().empty());
}

TEST_F(AreaTest, WhatAnAreaSeesChangesInPlace)
{
	// Nothing moves: turning monitorable off and on, or the layer and mask that decide, end and
	// start the overlaps with exits and entries. Only the watching area's own view changes.
	struct Case
	{
		const char* name;
		std::function<void(const RID& watcher, const RID& body, const RID& other, bool on)> set;
		bool body_changes;
		bool other_changes;
	};
	const Case cases[] = {
		{ "the other area's monitorable", [&](const RID&, const RID&, const RID& o, bool on) {
			server->_area_set_monitorable(o, on);
		}, false, true },
		{ "the body's layer", [&](const RID&, const RID& b, const RID&, bool on) {
			server->_body_set_collision_layer(b, on ? 1 : 2);
		}, true, false },
		{ "the other area's layer", [&](const RID&, const RID&, const RID& o, bool on) {
			server->_area_set_collision_layer(o, on ? 1 : 2);
		}, false, true },
		{ "the watching area's mask", [&](const RID& w, const RID&, const RID&, bool on) {
			server->_area_set_collision_mask(w, on ? 1 : 2);
		}, true, true },
		// Masks the watching area does not read change nothing.
		{ "the body's mask", [&](const RID&, const RID& b, const RID&, bool on) {
			server->_body_set_collision_mask(b, on ? 1 : 0);
		}, false, false },
		{ "the watching area's monitorable", [&](const RID& w, const RID&, const RID&, bool on) {
			server->_area_set_monitorable(w, on);
		}, false, false },
	};
	for (const Case& c : cases)
	{
		const RID space = still_space();
		const RID watcher = area(space, Transform3D(), 2.0f);
		std::vector<Event> bodies, areas;
		server->_area_set_monitor_callback(watcher, recorder(&bodies));
		server->_area_set_area_monitor_callback(watcher, recorder(&areas));
		const RID b = body(space, Vector3(0.5f, 0, 0));
		const RID other = area(space, Transform3D(Basis(), Vector3(-0.5f, 0, 0)), 0.2f);
		frames(2);
		bodies.clear();
		areas.clear();

		c.set(watcher, b, other, false);
		frames(2);
		EXPECT_EQ(bodies, c.body_changes ? std::vector<Event>{ left(b) } : std::vector<Event>{}) << c.name << " off";
		EXPECT_EQ(areas, c.other_changes ? std::vector<Event>{ left(other) } : std::vector<Event>{}) << c.name << " off";
		bodies.clear();
		areas.clear();
		c.set(watcher, b, other, true);
		frames(2);
		EXPECT_EQ(bodies, c.body_changes ? std::vector<Event>{ entered(b) } : std::vector<Event>{}) << c.name << " on";
		EXPECT_EQ(areas, c.other_changes ? std::vector<Event>{ entered(other) } : std::vector<Event>{}) << c.name << " on";
		server->_free_rid(space);
	}
	EXPECT_TRUE(printed().empty());
}

TEST_F(AreaTest, AMonitorCallableHearsOnlyWhatHappensWhileItIsSet)
{
	const RID space = still_space();
	const RID watcher = area(space, Transform3D(), 2.0f);
	const RID b = body(space, Vector3(), 2);
	const RID other = area(space, Transform3D(), 0.2f);
	std::vector<Event> areas;
	server->_area_set_area_monitor_callback(watcher, recorder(&areas));
	frames(2);
	// With no body monitor, bodies give nothing; the area monitor hears the area alone.
	ASSERT_EQ(areas, std::vector<Event>{ entered(other) });

	// Set later (monitoring turned on), a body monitor hears every pair already inside.
	std::vector<Event> first;
	server->_area_set_monitor_callback(watcher, recorder(&first));
	frames(1);
	EXPECT_EQ(sorted(first), (std::vector<Event>{ entered(b, 0), entered(b, 1) }));

	// Cleared before the flush (monitoring turned off), it is not told of the exits already queued;
	// the next callable starts from what is inside then.
	first.clear();
	move_body(b, Vector3(0, 20, 0));
	host->step(1.0 / 60.0);
	server->_area_set_monitor_callback(watcher, Callable());
	host->flush_queries();
	EXPECT_TRUE(first.empty());
	std::vector<Event> second;
	server->_area_set_monitor_callback(watcher, recorder(&second));
	move_body(b, Vector3());
	frames(2);
	EXPECT_TRUE(first.empty());
	EXPECT_EQ(sorted(second), (std::vector<Event>{ entered(b, 0), entered(b, 1) }));
	EXPECT_EQ(areas, std::vector<Event>{ entered(other) });
	EXPECT_TRUE(printed().empty());
}

TEST_F(AreaTest, APairInAndOutBetweenFlushesIsNotReported)
{
	// Godot sums a pair's entries and exits until the flush: in and out again reports nothing, and
	// out and in again neither.
	const RID space = still_space();
	const RID watcher = area(space, Transform3D(), 2.0f);
	std::vector<Event> events;
	server->_area_set_monitor_callback(watcher, recorder(&events));
	const Vector3 far(0, 20, 0);
	const RID b = body(space, far);
	frames(2);
	move_body(b, Vector3());
	host->step(1.0 / 60.0);
	move_body(b, far);
	host->step(1.0 / 60.0);
	host->flush_queries();
	EXPECT_TRUE(events.empty());

	move_body(b, Vector3());
	frames(2);
	ASSERT_EQ(events, std::vector<Event>{ entered(b) });
	events.clear();
	move_body(b, far);
	host->step(1.0 / 60.0);
	move_body(b, Vector3());
	host->step(1.0 / 60.0);
	host->flush_queries();
	EXPECT_TRUE(events.empty());
	EXPECT_TRUE(printed().empty());
}

TEST_F(AreaTest, AFlushHandsOverEachAreasBodiesThenItsAreas)
{
	// Two watching areas share one callable for both kinds; each area's calls come together,
	// bodies first.
	const RID space = still_space();
	std::vector<std::pair<RID, Event>> calls;
	auto tagged = [&](const RID& watcher) {
		return host->make_callable([&calls, watcher](const Variant** args, int) {
			calls.emplace_back(watcher, Event{ (int64_t)*args[0], (RID)*args[1], (int64_t)*args[3], (int64_t)*args[4] });
			return Variant();
		});
	};
	const RID first = area(space, Transform3D(), 2.0f);
	const RID second = area(space, Transform3D(), 2.0f);
	for (const RID& watcher : { first, second })
	{
		server->_area_set_monitor_callback(watcher, tagged(watcher));
		server->_area_set_area_monitor_callback(watcher, tagged(watcher));
	}
	const RID other = area(space, Transform3D(), 0.2f);
	const RID b = body(space, Vector3());
	frames(2);
	ASSERT_EQ(calls.size(), 6u); // the two watchers see each other too
	for (size_t i = 0; i < calls.size(); ++i)
	{
		const bool first_half = i < 3;
		EXPECT_EQ(calls[i].first, calls[first_half ? 0 : 3].first) << "call " << i;
		EXPECT_EQ(calls[i].second.rid == b, i % 3 == 0) << "call " << i;
	}
	EXPECT_NE(calls[0].first, calls[3].first);
	EXPECT_TRUE(printed().empty());
	(void)other;
}

TEST_F(AreaTest, ATriggerOverLevelGeometryReportsIt)
{
	// A floor of a concave polygon or a height map, on a static body: a trigger cutting the
	// surface reports it, one above it does not, and lifting the trigger off gives the exit.
	PackedVector3Array faces;
	for (const Vector3& v : { Vector3(-20, 0, -20), Vector3(20, 0, -20), Vector3(20, 0, 20), Vector3(-20, 0, -20),
				 Vector3(20, 0, 20), Vector3(-20, 0, 20) })
	{
		faces.push_back(v);
	}
	Dictionary concave;
	concave["faces"] = faces;
	concave["backface_collision"] = false;
	Dictionary height_map;
	PackedFloat32Array heights;
	for (int i = 0; i < 21 * 21; ++i)
	{
		heights.push_back(0.25f * (float)(i % 3));
	}
	height_map["width"] = 21;
	height_map["depth"] = 21;
	height_map["heights"] = heights;
	struct Case
	{
		const char* name;
		RID (PhysicsServer3DExtension::*create)();
		Variant data;
	};
	const Case cases[] = {
		{ "concave polygon", &PhysicsServer3DExtension::_concave_polygon_shape_create, concave },
		{ "height map", &PhysicsServer3DExtension::_heightmap_shape_create, height_map },
	};
	for (const Case& c : cases)
	{
		const RID space = still_space();
		const RID floor_shape = keep((server->*c.create)());
		server->_shape_set_data(floor_shape, c.data);
		const RID floor = keep(server->_body_create());
		server->_body_set_mode(floor, PhysicsServer3D::BODY_MODE_STATIC);
		server->_body_add_shape(floor, floor_shape, Transform3D(), false);
		server->_body_set_space(floor, space);
		const RID above = area(space, Transform3D(Basis(), Vector3(3, 3, 2)), 1.0f);
		const RID cutting = area(space, Transform3D(Basis(), Vector3(-4, 0.5f, 5)), 1.0f);
		std::vector<Event> over, through;
		server->_area_set_monitor_callback(above, recorder(&over));
		server->_area_set_monitor_callback(cutting, recorder(&through));
		frames(2);
		EXPECT_TRUE(over.empty()) << c.name;
		EXPECT_EQ(through, std::vector<Event>{ entered(floor) }) << c.name;
		server->_area_set_transform(cutting, Transform3D(Basis(), Vector3(-4, 3, 5)));
		frames(2);
		EXPECT_EQ(through, (std::vector<Event>{ entered(floor), left(floor) })) << c.name;
		server->_free_rid(space);
	}
	EXPECT_TRUE(printed().empty());
}

TEST_F(AreaTest, AnAreaBackInASpaceHearsEachPairEnterOnceMore)
{
	const RID space = still_space();
	const RID watcher = area(space, Transform3D(), 2.0f);
	std::vector<Event> events;
	server->_area_set_monitor_callback(watcher, recorder(&events));
	const RID b = body(space, Vector3(), 2);
	frames(2);
	ASSERT_EQ(sorted(events), (std::vector<Event>{ entered(b, 0), entered(b, 1) }));
	events.clear();
	server->_area_set_space(watcher, RID());
	frames(2);
	EXPECT_EQ(sorted(events), (std::vector<Event>{ left(b, 0), left(b, 1) }));
	events.clear();
	server->_area_set_space(watcher, space);
	frames(2);
	EXPECT_EQ(sorted(events), (std::vector<Event>{ entered(b, 0), entered(b, 1) }));
	EXPECT_TRUE(printed().empty());
}

TEST_F(AreaTest, AFreedBodysCountAndOverridesDoNotPassToTheNextBody)
{
	// A replacing area holds a body, which is freed; bodies made afterwards outside the area (the
	// allocator may well hand them the freed body's memory) fall under the world gravity alone.
	const RID space = active_space();
	const RID lifting = area(space, Transform3D(), 2.0f);
	server->_area_set_param(lifting, PhysicsServer3D::AREA_PARAM_GRAVITY_OVERRIDE_MODE,
			PhysicsServer3D::AREA_SPACE_OVERRIDE_REPLACE);
	server->_area_set_param(lifting, PhysicsServer3D::AREA_PARAM_GRAVITY_VECTOR, Vector3(0, 1, 0));
	std::vector<Event> events;
	server->_area_set_monitor_callback(lifting, recorder(&events));
	const RID first = body(space, Vector3());
	frames(2);
	server->_free_rid(first);
	for (int i = 0; i < 4; ++i)
	{
		const RID next = body(space, Vector3(10.0f + 5.0f * (float)i, 0, 0));
		frame();
		auto* state = static_cast<PhysicsDirectBodyState3DExtension*>(server->_body_get_direct_state(next));
		ASSERT_NE(state, nullptr);
		EXPECT_EQ(state->_get_total_gravity(), Vector3(0, -9.8f, 0)) << "body " << i;
	}
	EXPECT_EQ(events, (std::vector<Event>{ entered(first), left(first) }));
	EXPECT_TRUE(printed().empty());
}

TEST_F(AreaTest, AFreedSpaceLeavesItsAreasWithNoCounts)
{
	// Area and body leave a freed space together; put into another, the body enters afresh.
	const RID first = server->_space_create();
	server->_space_set_active(first, true);
	server->_area_set_param(first, PhysicsServer3D::AREA_PARAM_GRAVITY, 0.0);
	const RID watcher = area(first, Transform3D(), 2.0f);
	std::vector<Event> events;
	server->_area_set_monitor_callback(watcher, recorder(&events));
	const RID b = body(first, Vector3(), 2);
	frames(2);
	ASSERT_EQ(sorted(events), (std::vector<Event>{ entered(b, 0), entered(b, 1) }));
	events.clear();
	server->_free_rid(first);

	const RID second = still_space();
	server->_area_set_space(watcher, second);
	server->_body_set_space(b, second);
	frames(2);
	EXPECT_EQ(sorted(events), (std::vector<Event>{ entered(b, 0), entered(b, 1) }));
	EXPECT_TRUE(printed().empty());
}
