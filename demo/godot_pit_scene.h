#pragma once

// The main job's scene, shared by the Godot demo and the frame benchmark: the walled pit of Godot's
// physics benchmarks (a flat height-map floor with a concave mound, box walls, a world boundary
// beneath) and columns of boxes, spheres, capsules, cylinders and convex polygons above it. The
// layout is data, so the benchmark can build the same bodies in the engine alone.

#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/classes/physics_server3d_extension.hpp>
#include <godot_cpp/core/method_ptrcall.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/packed_float32_array.hpp>
#include <godot_cpp/variant/packed_vector3_array.hpp>
#include <godot_cpp/variant/plane.hpp>
#include <godot_cpp/variant/transform3d.hpp>

#include <kelvo_host/host.hpp>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

namespace kelvo_pit
{

// The pit: a floor of this half-size, one height-map cell per metre, with walls above the drop.
constexpr float kPitHalfSize = 12.0f;
constexpr float kWallHeight = 16.0f;
// Twenty-two by twenty-two columns, six shapes high: 2,904 bodies.
constexpr int kColumns = 22;
constexpr int kLayers = 6;
constexpr int kBodyCount = kColumns * kColumns * kLayers;
// Height-map samples per side: the floor reaches under the walls.
constexpr int kFloorSamples = 2 * (int)kPitHalfSize + 3;
// The world boundary's plane lies this far under the floor.
constexpr float kGroundDepth = 1.0f;

// The dynamic bodies take the kinds in turn.
enum Kind
{
	KIND_BOX,
	KIND_SPHERE,
	KIND_CAPSULE,
	KIND_CYLINDER,
	KIND_GEM,
	KIND_COUNT
};

constexpr float kBoxHalfExtent = 0.35f;
constexpr float kSphereRadius = 0.4f;
constexpr float kCapsuleRadius = 0.3f;
constexpr float kCapsuleHeight = 1.2f;
constexpr float kCylinderRadius = 0.35f;
constexpr float kCylinderHeight = 0.8f;

inline Kind body_kind(int p_index)
{
	return (Kind)(p_index % KIND_COUNT);
}

// Where body p_index starts: column by column, layer by layer, with a slight stagger per layer so
// the columns topple instead of stacking.
inline godot::Vector3 body_position(int p_index)
{
	const int layer = p_index / (kColumns * kColumns);
	const int i = (p_index / kColumns) % kColumns;
	const int k = p_index % kColumns;
	const float spacing = 1.0f;
	const float first = -0.5f * spacing * (float)(kColumns - 1);
	return godot::Vector3(first + spacing * (float)i + 0.1f * (float)layer, 3.0f + 1.6f * (float)layer,
			first + spacing * (float)k - 0.1f * (float)layer);
}

// A gem: an octahedron a little flatter than it is wide.
inline godot::PackedVector3Array gem_points()
{
	godot::PackedVector3Array gem;
	for (const godot::Vector3& point : { godot::Vector3(0.45f, 0, 0), godot::Vector3(-0.45f, 0, 0), godot::Vector3(0, 0.35f, 0),
				 godot::Vector3(0, -0.35f, 0), godot::Vector3(0, 0, 0.45f), godot::Vector3(0, 0, -0.45f) })
	{
		gem.push_back(point);
	}
	return gem;
}

// A four-sided mound in the middle of the floor, as triangles whose front faces look outward.
inline godot::PackedVector3Array mound_faces()
{
	using godot::Vector3;
	const Vector3 apex(0, 1.5f, 0);
	const Vector3 corners[4] = { Vector3(3, 0, 3), Vector3(3, 0, -3), Vector3(-3, 0, -3), Vector3(-3, 0, 3) };
	godot::PackedVector3Array faces;
	for (int i = 0; i < 4; ++i)
	{
		const Vector3 a = corners[i];
		const Vector3 b = corners[(i + 1) % 4];
		// Godot's front faces wind clockwise: (v0 - v2) x (v0 - v1) is their outward normal.
		const Vector3 outward = (apex - b).cross(apex - a);
		const bool keep = outward.dot(0.5f * (a + b)) > 0.0f;
		faces.push_back(apex);
		faces.push_back(keep ? a : b);
		faces.push_back(keep ? b : a);
	}
	return faces;
}

// The four walls: half extents and centre of each box.
struct Wall
{
	godot::Vector3 half;
	godot::Vector3 at;
};

inline std::vector<Wall> walls()
{
	using godot::Vector3;
	const float wall_at = kPitHalfSize + 0.5f;
	const float y = kWallHeight / 2.0f;
	const Vector3 along_x(kPitHalfSize + 1.0f, y, 0.5f);
	const Vector3 along_z(0.5f, y, kPitHalfSize + 1.0f);
	return { { along_x, Vector3(0, y, wall_at) }, { along_x, Vector3(0, y, -wall_at) }, { along_z, Vector3(wall_at, y, 0) },
		{ along_z, Vector3(-wall_at, y, 0) } };
}

// What RigidBody3D keeps of its body's state, refreshed by its state-sync callback.
struct RigidBodyState
{
	godot::Transform3D transform;
	godot::Vector3 linear_velocity;
	godot::Vector3 angular_velocity;
	godot::Basis inverse_inertia_tensor;
	bool sleeping = false;
};

// Godot's RigidBody3D side of the scene: each rigid body's state-sync callback reads the direct
// body state as RigidBody3D does, through the virtuals of its class, which Godot looks up once.
class RigidBodies
{
public:
	explicit RigidBodies(kelvo_host::Host& p_host) :
			host(p_host) {}

	// The callable Godot gives body p_index: it refreshes states[p_index].
	godot::Callable sync_callback(size_t p_index)
	{
		if (states.size() <= p_index)
		{
			states.resize(p_index + 1);
			instances.resize(p_index + 1, nullptr);
		}
		return host.make_callable(
				[this, p_index](const godot::Variant** p_args, int p_count)
				{
					if (p_count == 1)
					{
						sync(p_index, *p_args[0]);
					}
					return godot::Variant();
				},
				1);
	}

	std::vector<RigidBodyState> states;
	// Calls that reached the callbacks, and of every sixteenth of them the nanoseconds spent inside
	// and in their reads of the direct body state: timing each would cost about as much as its reads.
	int64_t calls = 0;
	int64_t timed_calls = 0;
	int64_t timed_nanoseconds = 0;
	int64_t timed_read_nanoseconds = 0;

	// The counters alone, to subtract one reading from another.
	struct Counts
	{
		int64_t calls = 0;
		int64_t timed_calls = 0;
		int64_t timed_nanoseconds = 0;
		int64_t timed_read_nanoseconds = 0;
	};
	Counts counts() const { return Counts{ calls, timed_calls, timed_nanoseconds, timed_read_nanoseconds }; }

private:
	using Thunk = GDExtensionClassCallVirtual;

	template <typename T>
	static T read(Thunk p_thunk, void* p_instance)
	{
		typename godot::PtrToArg<T>::EncodeT value{};
		p_thunk(p_instance, nullptr, &value);
		return godot::PtrToArg<T>::convert(&value);
	}

	void sync(size_t p_index, const godot::Variant& p_state)
	{
		calls += 1;
		const bool timed = (calls & 15) == 0;
		using Clock = std::chrono::steady_clock;
		const Clock::time_point start = timed ? Clock::now() : Clock::time_point();
		void*& instance = instances[p_index];
		if (instance == nullptr)
		{
			GDExtensionObjectPtr owner = p_state._get_object_owner();
			instance = host.instance_of(owner);
			if (get_transform == nullptr)
			{
				get_transform = host.find_virtual(owner, "_get_transform");
				get_linear_velocity = host.find_virtual(owner, "_get_linear_velocity");
				get_angular_velocity = host.find_virtual(owner, "_get_angular_velocity");
				get_inverse_inertia_tensor = host.find_virtual(owner, "_get_inverse_inertia_tensor");
				is_sleeping = host.find_virtual(owner, "_is_sleeping");
			}
		}
		if (instance == nullptr || get_transform == nullptr)
		{
			return;
		}
		// The reads are timed apart from the rest: they are the direct body state's work.
		const Clock::time_point read_start = timed ? Clock::now() : start;
		RigidBodyState state;
		state.transform = read<godot::Transform3D>(get_transform, instance);
		state.linear_velocity = read<godot::Vector3>(get_linear_velocity, instance);
		state.angular_velocity = read<godot::Vector3>(get_angular_velocity, instance);
		state.inverse_inertia_tensor = read<godot::Basis>(get_inverse_inertia_tensor, instance);
		state.sleeping = read<bool>(is_sleeping, instance);
		const Clock::time_point read_end = timed ? Clock::now() : start;
		states[p_index] = state;
		if (timed)
		{
			timed_calls += 1;
			timed_read_nanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(read_end - read_start).count();
			timed_nanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
		}
	}

	kelvo_host::Host& host;
	std::vector<void*> instances;
	Thunk get_transform = nullptr;
	Thunk get_linear_velocity = nullptr;
	Thunk get_angular_velocity = nullptr;
	Thunk get_inverse_inertia_tensor = nullptr;
	Thunk is_sleeping = nullptr;
};

// The scene as the server holds it.
struct ServerPit
{
	godot::RID space;
	std::vector<godot::RID> statics;
	std::vector<godot::RID> shapes;
	std::vector<godot::RID> bodies;
};

inline godot::RID make_static(godot::PhysicsServer3DExtension* p_server, const godot::RID& p_space, const godot::RID& p_shape,
		const godot::Vector3& p_at)
{
	using godot::PhysicsServer3D;
	const godot::RID body = p_server->_body_create();
	p_server->_body_set_mode(body, PhysicsServer3D::BODY_MODE_STATIC);
	p_server->_body_add_shape(body, p_shape, godot::Transform3D(), false);
	p_server->_body_set_state(body, PhysicsServer3D::BODY_STATE_TRANSFORM, godot::Transform3D(godot::Basis(), p_at));
	p_server->_body_set_space(body, p_space);
	return body;
}

// Builds the pit in a new active space through the server's calls, as Godot's nodes make them. With
// p_rigid_bodies, every rigid body gets its state-sync callback as RigidBody3D sets one.
inline ServerPit build_server_pit(godot::PhysicsServer3DExtension* p_server, RigidBodies* p_rigid_bodies)
{
	using godot::Dictionary;
	using godot::PhysicsServer3D;
	using godot::RID;
	using godot::Vector3;
	ServerPit pit;
	pit.space = p_server->_space_create();
	p_server->_space_set_active(pit.space, true);

	// Flat height-map ground, one sample per metre.
	godot::PackedFloat32Array heights;
	heights.resize(kFloorSamples * kFloorSamples);
	heights.fill(0.0f);
	Dictionary floor_data;
	floor_data["width"] = (int64_t)kFloorSamples;
	floor_data["depth"] = (int64_t)kFloorSamples;
	floor_data["heights"] = heights;
	const RID floor = p_server->_heightmap_shape_create();
	p_server->_shape_set_data(floor, floor_data);
	pit.shapes.push_back(floor);
	pit.statics.push_back(make_static(p_server, pit.space, floor, Vector3()));

	const RID mound = p_server->_concave_polygon_shape_create();
	p_server->_shape_set_data(mound, mound_faces());
	pit.shapes.push_back(mound);
	pit.statics.push_back(make_static(p_server, pit.space, mound, Vector3()));

	// Ground beyond the pit, for whatever gets out.
	const RID ground = p_server->_world_boundary_shape_create();
	p_server->_shape_set_data(ground, godot::Plane(Vector3(0, 1, 0), -kGroundDepth));
	pit.shapes.push_back(ground);
	pit.statics.push_back(make_static(p_server, pit.space, ground, Vector3()));

	for (const Wall& wall : walls())
	{
		const RID shape = p_server->_box_shape_create();
		p_server->_shape_set_data(shape, wall.half);
		pit.shapes.push_back(shape);
		pit.statics.push_back(make_static(p_server, pit.space, shape, wall.at));
	}

	RID kinds[KIND_COUNT];
	kinds[KIND_BOX] = p_server->_box_shape_create();
	p_server->_shape_set_data(kinds[KIND_BOX], Vector3(kBoxHalfExtent, kBoxHalfExtent, kBoxHalfExtent));
	kinds[KIND_SPHERE] = p_server->_sphere_shape_create();
	p_server->_shape_set_data(kinds[KIND_SPHERE], kSphereRadius);
	kinds[KIND_CAPSULE] = p_server->_capsule_shape_create();
	Dictionary capsule;
	capsule["radius"] = kCapsuleRadius;
	capsule["height"] = kCapsuleHeight;
	p_server->_shape_set_data(kinds[KIND_CAPSULE], capsule);
	kinds[KIND_CYLINDER] = p_server->_cylinder_shape_create();
	Dictionary cylinder;
	cylinder["radius"] = kCylinderRadius;
	cylinder["height"] = kCylinderHeight;
	p_server->_shape_set_data(kinds[KIND_CYLINDER], cylinder);
	kinds[KIND_GEM] = p_server->_convex_polygon_shape_create();
	p_server->_shape_set_data(kinds[KIND_GEM], gem_points());
	pit.shapes.insert(pit.shapes.end(), std::begin(kinds), std::end(kinds));

	for (int n = 0; n < kBodyCount; ++n)
	{
		const RID body = p_server->_body_create();
		// RigidBody3D gives its body the callback when it is made, before it enters a space.
		if (p_rigid_bodies != nullptr)
		{
			p_server->_body_set_state_sync_callback(body, p_rigid_bodies->sync_callback((size_t)n));
		}
		p_server->_body_add_shape(body, kinds[body_kind(n)], godot::Transform3D(), false);
		p_server->_body_set_state(body, PhysicsServer3D::BODY_STATE_TRANSFORM, godot::Transform3D(godot::Basis(), body_position(n)));
		p_server->_body_set_space(body, pit.space);
		pit.bodies.push_back(body);
	}
	return pit;
}

inline void free_server_pit(godot::PhysicsServer3DExtension* p_server, const ServerPit& p_pit)
{
	for (const godot::RID& body : p_pit.bodies)
	{
		p_server->_free_rid(body);
	}
	for (const godot::RID& body : p_pit.statics)
	{
		p_server->_free_rid(body);
	}
	for (const godot::RID& shape : p_pit.shapes)
	{
		p_server->_free_rid(shape);
	}
	p_server->_free_rid(p_pit.space);
}

} // namespace kelvo_pit
