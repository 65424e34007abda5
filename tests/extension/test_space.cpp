// Spaces as Godot drives them: stepped and flushed only while active, with the default area's
// gravity as the world gravity, keeping their bodies usable when freed, and safe against
// callbacks that free or deactivate spaces in the middle of a flush.

#include "test_server_harness.h"

#include <godot_cpp/classes/physics_direct_body_state3d_extension.hpp>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace
{

class SpaceTest : public ServerTest
{
protected:
	// A rigid ball of radius 0.5 at the given height, in the given space (or none).
	RID ball(const RID& space, float height)
	{
		if (!sphere.is_valid())
		{
			sphere = keep(server->_sphere_shape_create());
			server->_shape_set_data(sphere, 0.5);
		}
		const RID body = keep(server->_body_create());
		server->_body_add_shape(body, sphere, Transform3D(), false);
		server->_body_set_state(body, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(Basis(), Vector3(0, height, 0)));
		server->_body_set_space(body, space);
		return body;
	}

	float height(const RID& body)
	{
		const Transform3D transform = server->_body_get_state(body, PhysicsServer3D::BODY_STATE_TRANSFORM);
		return transform.origin.y;
	}

	void frames(int count)
	{
		for (int i = 0; i < count; ++i)
		{
			frame();
		}
	}

	// A force-integration callable that counts its calls and then runs `then`.
	Callable counting(int* calls, std::function<void()> then = nullptr)
	{
		return host->make_callable([calls, then](const Variant**, int) {
			*calls += 1;
			if (then)
			{
				then();
			}
			return Variant();
		});
	}

	RID sphere;
};

// How far a body released from rest falls in `frames` frames at 60 Hz as the server steps it.
// Each frame first damps the velocity by Godot's rule, v *= 1 - damp / 60, and adds that frame's
// area gravity; the engine then integrates the world gravity over four sub-steps (its
// semi-implicit integration runs slightly ahead of g t^2 / 2).
float Fallen(int frames, float damp, const std::function<float(int)>& area_gravity,
		const std::function<float(int)>& world_gravity)
{
	const float h = 1.0f / 60.0f;
	float v = 0.0f;
	float drop = 0.0f;
	for (int f = 0; f < frames; ++f)
	{
		v = v * (1.0f - damp * h) + area_gravity(f) * h;
		for (int s = 0; s < 4; ++s)
		{
			v += world_gravity(f) * h / 4.0f;
			drop += v * h / 4.0f;
		}
	}
	return drop;
}

// Under the world gravity g alone, with Godot's default damping of 0.1.
float Drop(float g, int frames)
{
	return Fallen(frames, 0.1f, [](int) { return 0.0f; }, [g](int) { return g; });
}

} // namespace

TEST_F(SpaceTest, BodiesFallOnlyWhileTheirSpaceIsActive)
{
	const RID space = keep(server->_space_create());
	const RID body = ball(space, 10.0f);
	frames(30);
	EXPECT_EQ(height(body), 10.0f) << "an inactive space is not stepped";

	server->_space_set_active(space, true);
	frames(60);
	// The default area's 9.8 is the world gravity, not the engine's own default.
	const float fallen = 10.0f - height(body);
	EXPECT_NEAR(fallen, Drop(9.8f, 60), 0.01f);

	server->_space_set_active(space, false);
	const float stopped = height(body);
	frames(30);
	EXPECT_EQ(height(body), stopped);

	server->_set_active(true);
	server->_space_set_active(space, true);
	server->_set_active(false);
	frames(30);
	EXPECT_EQ(height(body), stopped) << "an inactive server steps nothing";
	EXPECT_TRUE(printed().empty());
}

TEST_F(SpaceTest, TheDefaultAreaSetsTheWorldGravity)
{
	const RID space = active_space();
	server->_area_set_param(space, PhysicsServer3D::AREA_PARAM_GRAVITY, 2.0);
	server->_area_set_param(space, PhysicsServer3D::AREA_PARAM_GRAVITY_VECTOR, Vector3(0, 1, 0));
	const RID body = ball(space, 0.0f);
	frames(60);
	EXPECT_NEAR(height(body), Drop(2.0f, 60), 0.01f) << "gravity up at 2 m/s^2";
}

TEST_F(SpaceTest, FlushCallsOnlyTheActiveSpacesBodies)
{
	const RID active = active_space();
	const RID idle = keep(server->_space_create());
	int active_calls = 0;
	int idle_calls = 0;
	server->_body_set_force_integration_callback(ball(active, 5.0f), counting(&active_calls), Variant());
	server->_body_set_force_integration_callback(ball(idle, 5.0f), counting(&idle_calls), Variant());
	frames(3);
	EXPECT_EQ(active_calls, 3);
	EXPECT_EQ(idle_calls, 0);
	server->_set_active(false);
	frames(3);
	EXPECT_EQ(active_calls, 3);
}

TEST_F(SpaceTest, FreeingASpaceLeavesItsBodiesAndAreasWhereTheyWere)
{
	const RID first = server->_space_create();
	server->_space_set_active(first, true);
	const RID body = ball(first, 10.0f);
	const RID area = keep(server->_area_create());
	server->_area_set_transform(area, Transform3D(Basis(), Vector3(1, 2, 3)));
	server->_area_set_space(area, first);
	frames(30);
	const float before = height(body);
	ASSERT_LT(before, 10.0f);

	server->_free_rid(first);
	EXPECT_EQ(server->_body_get_space(body), RID());
	EXPECT_EQ(height(body), before);
	EXPECT_EQ(server->_area_get_space(area), RID());
	EXPECT_EQ(server->_area_get_transform(area).origin, Vector3(1, 2, 3));

	// The body keeps falling in the next space it joins.
	const RID second = active_space();
	server->_body_set_space(body, second);
	server->_area_set_space(area, second);
	frames(30);
	EXPECT_EQ(server->_area_get_space(area), second);
	EXPECT_LT(height(body), before);
	EXPECT_TRUE(printed().empty());
}

TEST_F(SpaceTest, CallbacksMayFreeOrDeactivateSpacesMidFlush)
{
	struct Case
	{
		const char* name;
		// What the first space's body does to the spaces from its callback: a, b, c.
		std::function<void(PhysicsServer3DExtension*, const RID&, const RID&, const RID&)> act;
		int calls_b;
		int calls_c;
	};
	const Case cases[] = {
		{ "frees its own space", [](PhysicsServer3DExtension* s, const RID& a, const RID&, const RID&) { s->_free_rid(a); }, 1, 1 },
		{ "frees the next space", [](PhysicsServer3DExtension* s, const RID&, const RID& b, const RID&) { s->_free_rid(b); }, 0, 1 },
		{ "deactivates the next space", [](PhysicsServer3DExtension* s, const RID&, const RID& b, const RID&) { s->_space_set_active(b, false); }, 0, 1 },
		{ "frees every space", [](PhysicsServer3DExtension* s, const RID& a, const RID& b, const RID& c) {
			  s->_free_rid(c);
			  s->_free_rid(b);
			  s->_free_rid(a);
		  },
		  0, 0 },
		{ "flushes again", [](PhysicsServer3DExtension* s, const RID&, const RID&, const RID&) { s->_flush_queries(); }, 2, 2 },
	};
	for (const Case& c : cases)
	{
		const RID a = active_space();
		const RID b = active_space();
		const RID space_c = active_space();
		int calls_a = 0;
		int calls_b = 0;
		int calls_c = 0;
		PhysicsServer3DExtension* s = server;
		const Case* current = &c;
		server->_body_set_force_integration_callback(ball(a, 5.0f),
				counting(&calls_a, [=] { current->act(s, a, b, space_c); }), Variant());
		server->_body_set_force_integration_callback(ball(b, 5.0f), counting(&calls_b), Variant());
		server->_body_set_force_integration_callback(ball(space_c, 5.0f), counting(&calls_c), Variant());
		host->flush_queries();
		EXPECT_EQ(calls_a, 1) << c.name;
		EXPECT_EQ(calls_b, c.calls_b) << c.name;
		EXPECT_EQ(calls_c, c.calls_c) << c.name;
		EXPECT_FALSE(server->_is_flushing_queries()) << c.name;
		// Whatever is left still steps and flushes.
		frame();
		EXPECT_TRUE(printed().empty()) << c.name;
		for (const RID& rid : { a, b, space_c })
		{
			server->_free_rid(rid);
		}
	}
}

TEST_F(SpaceTest, BodyCallbacksReceiveTheBodysDirectState)
{
	const RID space = active_space();
	const RID with_userdata = ball(space, 5.0f);
	const RID without = ball(space, 8.0f);
	struct Call
	{
		RID body;
		int count = 0;
		PhysicsDirectBodyState3DExtension* state = nullptr;
		int64_t userdata = 0;
		float height = 0.0f;
	};
	std::vector<Call> calls;
	const auto recording = [&](const RID& body) {
		return host->make_callable([&calls, body, this](const Variant** args, int count) {
			Call call;
			call.body = body;
			call.count = count;
			call.state = count > 0 ? host->instance_of<PhysicsDirectBodyState3DExtension>(*args[0]) : nullptr;
			call.userdata = count > 1 ? (int64_t)*args[1] : 0;
			call.height = call.state != nullptr ? (float)call.state->_get_transform().origin.y : 0.0f;
			calls.push_back(call);
			return Variant();
		});
	};
	server->_body_set_force_integration_callback(with_userdata, recording(with_userdata), 42);
	server->_body_set_force_integration_callback(without, recording(without), Variant());
	server->_body_set_state_sync_callback(with_userdata, recording(with_userdata));
	frames(2);

	// Each frame: the first body's force integration with its userdata, then its state sync; then
	// the second body's force integration alone. Every call gets the body's own direct state.
	ASSERT_EQ(calls.size(), 6u);
	for (size_t i = 0; i < calls.size(); ++i)
	{
		const Call& call = calls[i];
		const bool first_body = i % 3 != 2;
		EXPECT_EQ(call.body, first_body ? with_userdata : without) << "call " << i;
		EXPECT_EQ(call.count, i % 3 == 0 ? 2 : 1) << "call " << i;
		EXPECT_EQ(call.userdata, i % 3 == 0 ? 42 : 0) << "call " << i;
		EXPECT_EQ(call.state, server->_body_get_direct_state(call.body)) << "call " << i;
		EXPECT_NE(call.state, nullptr) << "call " << i;
	}
	// The second frame's calls read the state the first step left.
	EXPECT_LT(calls[3].height, 5.0f);
	EXPECT_EQ(calls[4].height, calls[3].height);
	EXPECT_TRUE(printed().empty());
}

TEST_F(SpaceTest, ABodysCallbackMayFreeOrMoveTheBodiesAfterIt)
{
	using Bodies = std::array<RID, 4>;
	struct Case
	{
		const char* name;
		// What the first body's force integration does to the bodies a, b, c and d.
		std::function<void(PhysicsServer3DExtension*, const Bodies&)> act;
		std::vector<std::string> calls;
	};
	const Case cases[] = {
		{ "frees itself", [](PhysicsServer3DExtension* s, const Bodies& b) { s->_free_rid(b[0]); },
		  { "a integrate", "b integrate", "b sync", "c integrate", "c sync", "d integrate", "d sync" } },
		{ "frees the next body", [](PhysicsServer3DExtension* s, const Bodies& b) { s->_free_rid(b[1]); },
		  { "a integrate", "a sync", "c integrate", "c sync", "d integrate", "d sync" } },
		{ "takes the next two out of the space",
		  [](PhysicsServer3DExtension* s, const Bodies& b) {
			  s->_body_set_space(b[1], RID());
			  s->_body_set_space(b[2], RID());
		  },
		  { "a integrate", "a sync", "d integrate", "d sync" } },
		{ "takes the next out and frees the last",
		  [](PhysicsServer3DExtension* s, const Bodies& b) {
			  s->_body_set_space(b[1], RID());
			  s->_free_rid(b[3]);
		  },
		  { "a integrate", "a sync", "c integrate", "c sync" } },
	};
	for (const Case& c : cases)
	{
		const RID space = active_space();
		std::vector<std::string> calls;
		Bodies bodies;
		for (int i = 0; i < 4; ++i)
		{
			bodies[i] = ball(space, 5.0f + (float)i);
		}
		for (int i = 0; i < 4; ++i)
		{
			const std::string name(1, (char)('a' + i));
			const Case* acting = i == 0 ? &c : nullptr;
			PhysicsServer3DExtension* s = server;
			server->_body_set_force_integration_callback(bodies[i],
					host->make_callable([&calls, name, acting, s, bodies](const Variant**, int) {
						calls.push_back(name + " integrate");
						if (acting != nullptr)
						{
							acting->act(s, bodies);
						}
						return Variant();
					}),
					Variant());
			server->_body_set_state_sync_callback(bodies[i], host->make_callable([&calls, name](const Variant**, int) {
				calls.push_back(name + " sync");
				return Variant();
			}));
		}
		host->flush_queries();
		EXPECT_EQ(calls, c.calls) << c.name;
		EXPECT_TRUE(printed().empty()) << c.name;
		for (const RID& body : bodies)
		{
			server->_free_rid(body);
		}
		server->_free_rid(space);
	}
}

TEST_F(SpaceTest, ParametersReportWhatTheSpaceUses)
{
	const RID space = keep(server->_space_create());
	struct Case
	{
		PhysicsServer3D::SpaceParameter param;
		double initial;
		double set;
		double read;
	};
	// The sleep rule starts from Godot's project settings; the solver's iterations are its four
	// sub-steps, whatever is asked; the contact tolerances are the engine's own (the recycle radius
	// starts at the engine's).
	const Case cases[] = {
		{ PhysicsServer3D::SPACE_PARAM_CONTACT_RECYCLE_RADIUS, 0.0, 0.25, 0.25 },
		{ PhysicsServer3D::SPACE_PARAM_CONTACT_MAX_SEPARATION, 0.0, 0.3, 0.0 },
		{ PhysicsServer3D::SPACE_PARAM_CONTACT_MAX_ALLOWED_PENETRATION, 0.0, 0.3, 0.0 },
		{ PhysicsServer3D::SPACE_PARAM_CONTACT_DEFAULT_BIAS, 0.0, 0.3, 0.0 },
		{ PhysicsServer3D::SPACE_PARAM_BODY_LINEAR_VELOCITY_SLEEP_THRESHOLD, 0.1, 0.3, 0.3 },
		{ PhysicsServer3D::SPACE_PARAM_BODY_ANGULAR_VELOCITY_SLEEP_THRESHOLD, 0.139626, 0.3, 0.3 },
		{ PhysicsServer3D::SPACE_PARAM_BODY_TIME_TO_SLEEP, 0.5, 3.0, 3.0 },
		{ PhysicsServer3D::SPACE_PARAM_SOLVER_ITERATIONS, 4.0, 16.0, 4.0 },
	};
	for (const Case& c : cases)
	{
		if (c.param != PhysicsServer3D::SPACE_PARAM_CONTACT_RECYCLE_RADIUS)
		{
			// In the bindings' own float type, double or float.
			auto initial = server->_space_get_param(space, c.param);
			EXPECT_EQ(initial, (decltype(initial))c.initial) << "parameter " << (int)c.param;
		}
		server->_space_set_param(space, c.param, c.set);
		auto read = server->_space_get_param(space, c.param);
		EXPECT_EQ(read, (decltype(read))c.read) << "parameter " << (int)c.param;
	}
	EXPECT_EQ(printed(), (std::vector<std::string>{ "Kelvo: the solver runs 4 sub-steps per step, each one solve and one "
													"relax pass; SPACE_PARAM_SOLVER_ITERATIONS is ignored." }));
	server->_space_set_param(space, PhysicsServer3D::SPACE_PARAM_SOLVER_ITERATIONS, 8.0);
	EXPECT_TRUE(printed().empty()) << "the warning is given once";

	// A sleep rule the engine cannot use is refused.
	for (double bad : { -1.0, std::nan(""), (double)INFINITY })
	{
		server->_space_set_param(space, PhysicsServer3D::SPACE_PARAM_BODY_TIME_TO_SLEEP, bad);
		EXPECT_EQ(server->_space_get_param(space, PhysicsServer3D::SPACE_PARAM_BODY_TIME_TO_SLEEP), 3.0);
		EXPECT_EQ(printed().size(), 1u);
	}
}

TEST_F(SpaceTest, AnAreaHearsABodyFallThroughItAfterTheBodyCallbacks)
{
	const RID space = active_space();
	const RID box = keep(server->_box_shape_create());
	server->_shape_set_data(box, Vector3(2, 0.5f, 2));
	const RID area = keep(server->_area_create());
	server->_area_add_shape(area, box, Transform3D(), false);
	server->_area_set_transform(area, Transform3D(Basis(), Vector3(0, 5, 0)));
	server->_area_set_space(area, space);

	std::vector<std::string> calls;
	const RID body = ball(space, 8.0f);
	server->_body_attach_object_instance_id(body, 77);
	server->_body_set_force_integration_callback(body, host->make_callable([&calls](const Variant**, int) {
		calls.push_back("integrate");
		return Variant();
	}),
			Variant());
	server->_area_set_monitor_callback(area, host->make_callable([&calls, body](const Variant** args, int count) {
		EXPECT_EQ(count, 5);
		if (count == 5)
		{
			EXPECT_EQ((RID)*args[1], body);
			EXPECT_EQ((int64_t)*args[2], 77);
			calls.push_back((int64_t)*args[0] == 0 ? "entered" : "left");
		}
		return Variant();
	}));

	// Falling from 8 m, the ball reaches the area's top face at 5.5 m well within a second and has
	// left its bottom face at 4.5 m within 1.5 s.
	frames(90);
	std::vector<std::string> monitor;
	for (size_t i = 0; i < calls.size(); ++i)
	{
		if (calls[i] != "integrate")
		{
			monitor.push_back(calls[i]);
			// A monitor call follows the frame's body call.
			EXPECT_TRUE(i > 0 && calls[i - 1] == "integrate") << "call " << i;
		}
	}
	EXPECT_EQ(monitor, (std::vector<std::string>{ "entered", "left" }));
	EXPECT_LT(height(body), 4.0f);
	EXPECT_TRUE(printed().empty());
}

TEST_F(SpaceTest, AnAreaWithANaNPriorityAppliesAfterEveryOther)
{
	const RID space = active_space();
	const RID box = keep(server->_box_shape_create());
	server->_shape_set_data(box, Vector3(50, 50, 50));
	struct Override
	{
		double priority;
		Vector3 direction;
		double strength;
	};
	// The NaN area joins the space first; a replacing area stops the gravity channel for those after it.
	const Override overrides[] = { { std::nan(""), Vector3(0, 1, 0), 20.0 }, { 1.0, Vector3(0, -1, 0), 3.0 } };
	for (const Override& o : overrides)
	{
		const RID area = keep(server->_area_create());
		server->_area_add_shape(area, box, Transform3D(), false);
		server->_area_set_param(area, PhysicsServer3D::AREA_PARAM_GRAVITY_OVERRIDE_MODE, PhysicsServer3D::AREA_SPACE_OVERRIDE_REPLACE);
		server->_area_set_param(area, PhysicsServer3D::AREA_PARAM_GRAVITY_VECTOR, o.direction);
		server->_area_set_param(area, PhysicsServer3D::AREA_PARAM_GRAVITY, o.strength);
		server->_area_set_param(area, PhysicsServer3D::AREA_PARAM_PRIORITY, o.priority);
		server->_area_set_space(area, space);
	}
	const RID body = ball(space, 0.0f);
	// The first frame falls under the world gravity and finds the overlaps; from the second on the
	// area's 3 m/s^2 takes the place of the world gravity.
	frames(61);
	const float expected = Fallen(61, 0.1f, [](int f) { return f > 0 ? 3.0f : 0.0f; },
			[](int f) { return f > 0 ? 0.0f : 9.8f; });
	EXPECT_NEAR(-height(body), expected, 0.01f);
}

TEST_F(SpaceTest, AreaGravityModesCombineInPriorityOrder)
{
	struct Area
	{
		int mode;
		float down; // gravity strength along -y
		double priority;
	};
	struct Case
	{
		const char* name;
		std::vector<Area> areas; // created in this order, so later ones have larger RID ids
		float area_gravity;
		bool world_gravity;
	};
	const Case cases[] = {
		{ "combine keeps the world gravity", { { 1, 3.0f, 0.0 } }, 3.0f, true },
		{ "replace first stops the channel", { { 1, 5.0f, 1.0 }, { 3, 3.0f, 2.0 } }, 3.0f, false },
		{ "replace-combine then combine add up, and the world's", { { 4, 3.0f, 2.0 }, { 1, 5.0f, 1.0 } }, 8.0f, true },
		{ "combine then replace-combine keeps the later", { { 1, 5.0f, 2.0 }, { 4, 3.0f, 1.0 } }, 3.0f, true },
		{ "combine-replace adds, then stops", { { 1, 5.0f, 2.0 }, { 2, 3.0f, 1.0 }, { 1, 7.0f, 0.0 } }, 8.0f, false },
		{ "an unknown mode changes nothing", { { 7, 3.0f, 0.0 } }, 0.0f, true },
		{ "equal priorities: the larger RID first", { { 3, 3.0f, 0.0 }, { 3, 5.0f, 0.0 } }, 5.0f, false },
	};
	const RID box = keep(server->_box_shape_create());
	server->_shape_set_data(box, Vector3(50, 50, 50));
	for (const Case& c : cases)
	{
		const RID space = active_space();
		for (const Area& a : c.areas)
		{
			const RID area = keep(server->_area_create());
			server->_area_add_shape(area, box, Transform3D(), false);
			server->_area_set_param(area, PhysicsServer3D::AREA_PARAM_GRAVITY_OVERRIDE_MODE, a.mode);
			server->_area_set_param(area, PhysicsServer3D::AREA_PARAM_GRAVITY_VECTOR, Vector3(0, -1, 0));
			server->_area_set_param(area, PhysicsServer3D::AREA_PARAM_GRAVITY, a.down);
			server->_area_set_param(area, PhysicsServer3D::AREA_PARAM_PRIORITY, a.priority);
			server->_area_set_space(area, space);
		}
		const RID body = ball(space, 0.0f);
		frames(61);

		// The first frame falls under the world gravity alone (the overlaps are found by it); then the
		// areas' gravity adds up, with the world's when no area stopped the channel.
		const float drop = Fallen(61, 0.1f, [&c](int f) { return f > 0 ? c.area_gravity : 0.0f; },
				[&c](int f) { return f == 0 || c.world_gravity ? 9.8f : 0.0f; });
		EXPECT_NEAR(-height(body), drop, 0.01f) << c.name;
		server->_free_rid(space);
	}
	EXPECT_TRUE(printed().empty());
}

TEST_F(SpaceTest, AnAreaKeepsCountThroughShapeRebuildsAndBodiesLeaving)
{
	const RID space = active_space();
	const RID box = keep(server->_box_shape_create());
	server->_shape_set_data(box, Vector3(2, 2, 2));
	const RID area = keep(server->_area_create());
	server->_area_add_shape(area, box, Transform3D(), false);
	server->_area_set_space(area, space);
	// Zero gravity: the bodies stay where they are put.
	server->_area_set_param(space, PhysicsServer3D::AREA_PARAM_GRAVITY, 0.0);

	std::vector<std::pair<int64_t, RID>> events;
	server->_area_set_monitor_callback(area, host->make_callable([&events](const Variant** args, int) {
		events.emplace_back((int64_t)*args[0], (RID)*args[1]);
		return Variant();
	}));
	const RID rebuilt = ball(space, 0.0f);
	const RID leaving = ball(space, 0.5f);
	const RID freed = ball(space, -0.5f);
	frames(2);
	ASSERT_EQ(events.size(), 3u);
	events.clear();

	// A new slot transform rebuilds the engine shape inside the area: no exit, no second entry.
	server->_body_set_shape_transform(rebuilt, 0, Transform3D(Basis(), Vector3(0.1f, 0, 0)));
	frames(2);
	EXPECT_TRUE(events.empty());
	// Leaving the space is leaving the area.
	server->_body_set_space(leaving, RID());
	// A freed body leaves too, and its place in the count goes with it.
	server->_free_rid(freed);
	frames(2);
	EXPECT_EQ(events, (std::vector<std::pair<int64_t, RID>>{ { 1, leaving }, { 1, freed } }));
	events.clear();

	// The rebuilt body still leaves once it is moved out.
	server->_body_set_state(rebuilt, PhysicsServer3D::BODY_STATE_TRANSFORM, Transform3D(Basis(), Vector3(0, 10, 0)));
	frames(2);
	EXPECT_EQ(events, (std::vector<std::pair<int64_t, RID>>{ { 1, rebuilt } }));
	EXPECT_TRUE(printed().empty());
}
