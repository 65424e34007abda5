// How Godot reaches the extension: the three classes' bound virtuals, the pointer-call encodings of
// their arguments and results, and what the class callbacks answer.

#include <kelvo_host/host.hpp>

#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/string_name.hpp>
#include <godot_cpp/variant/utility_functions.hpp>
#include <godot_cpp/variant/variant.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using godot::PhysicsServer3D;
using godot::RID;
using godot::Variant;

namespace
{

// Every virtual of each parent class, in its declaration order.
const std::vector<std::string> kServerVirtuals = {
	"_world_boundary_shape_create", "_separation_ray_shape_create", "_sphere_shape_create", "_box_shape_create",
	"_capsule_shape_create", "_cylinder_shape_create", "_convex_polygon_shape_create", "_concave_polygon_shape_create",
	"_heightmap_shape_create", "_custom_shape_create", "_shape_set_data", "_shape_set_custom_solver_bias",
	"_shape_set_margin", "_shape_get_margin", "_shape_get_type", "_shape_get_data", "_shape_get_custom_solver_bias",
	"_space_create", "_space_set_active", "_space_is_active", "_space_set_param", "_space_get_param",
	"_space_get_direct_state", "_space_set_debug_contacts", "_space_get_contacts", "_space_get_contact_count",
	"_area_create", "_area_set_space", "_area_get_space", "_area_add_shape", "_area_set_shape",
	"_area_set_shape_transform", "_area_set_shape_disabled", "_area_get_shape_count", "_area_get_shape",
	"_area_get_shape_transform", "_area_remove_shape", "_area_clear_shapes", "_area_attach_object_instance_id",
	"_area_get_object_instance_id", "_area_set_param", "_area_set_transform", "_area_get_param", "_area_get_transform",
	"_area_set_collision_layer", "_area_get_collision_layer", "_area_set_collision_mask", "_area_get_collision_mask",
	"_area_set_monitorable", "_area_set_ray_pickable", "_area_set_monitor_callback", "_area_set_area_monitor_callback",
	"_body_create", "_body_set_space", "_body_get_space", "_body_set_mode", "_body_get_mode", "_body_add_shape",
	"_body_set_shape", "_body_set_shape_transform", "_body_set_shape_disabled", "_body_get_shape_count",
	"_body_get_shape", "_body_get_shape_transform", "_body_remove_shape", "_body_clear_shapes",
	"_body_attach_object_instance_id", "_body_get_object_instance_id",
	"_body_set_enable_continuous_collision_detection", "_body_is_continuous_collision_detection_enabled",
	"_body_set_collision_layer", "_body_get_collision_layer", "_body_set_collision_mask", "_body_get_collision_mask",
	"_body_set_collision_priority", "_body_get_collision_priority", "_body_set_user_flags", "_body_get_user_flags",
	"_body_set_param", "_body_get_param", "_body_reset_mass_properties", "_body_set_state", "_body_get_state",
	"_body_apply_central_impulse", "_body_apply_impulse", "_body_apply_torque_impulse", "_body_apply_central_force",
	"_body_apply_force", "_body_apply_torque", "_body_add_constant_central_force", "_body_add_constant_force",
	"_body_add_constant_torque", "_body_set_constant_force", "_body_get_constant_force", "_body_set_constant_torque",
	"_body_get_constant_torque", "_body_set_axis_velocity", "_body_set_axis_lock", "_body_is_axis_locked",
	"_body_add_collision_exception", "_body_remove_collision_exception", "_body_get_collision_exceptions",
	"_body_set_max_contacts_reported", "_body_get_max_contacts_reported", "_body_set_contacts_reported_depth_threshold",
	"_body_get_contacts_reported_depth_threshold", "_body_set_omit_force_integration",
	"_body_is_omitting_force_integration", "_body_set_state_sync_callback", "_body_set_force_integration_callback",
	"_body_set_ray_pickable", "_body_test_motion", "_body_get_direct_state", "_soft_body_create",
	"_soft_body_update_rendering_server", "_soft_body_set_space", "_soft_body_get_space", "_soft_body_set_ray_pickable",
	"_soft_body_set_collision_layer", "_soft_body_get_collision_layer", "_soft_body_set_collision_mask",
	"_soft_body_get_collision_mask", "_soft_body_add_collision_exception", "_soft_body_remove_collision_exception",
	"_soft_body_get_collision_exceptions", "_soft_body_set_state", "_soft_body_get_state", "_soft_body_set_transform",
	"_soft_body_set_simulation_precision", "_soft_body_get_simulation_precision", "_soft_body_set_total_mass",
	"_soft_body_get_total_mass", "_soft_body_set_linear_stiffness", "_soft_body_get_linear_stiffness",
	"_soft_body_set_pressure_coefficient", "_soft_body_get_pressure_coefficient", "_soft_body_set_damping_coefficient",
	"_soft_body_get_damping_coefficient", "_soft_body_set_drag_coefficient", "_soft_body_get_drag_coefficient",
	"_soft_body_set_mesh", "_soft_body_get_bounds", "_soft_body_move_point", "_soft_body_get_point_global_position",
	"_soft_body_remove_all_pinned_points", "_soft_body_pin_point", "_soft_body_is_point_pinned", "_joint_create",
	"_joint_clear", "_joint_make_pin", "_pin_joint_set_param", "_pin_joint_get_param", "_pin_joint_set_local_a",
	"_pin_joint_get_local_a", "_pin_joint_set_local_b", "_pin_joint_get_local_b", "_joint_make_hinge",
	"_joint_make_hinge_simple", "_hinge_joint_set_param", "_hinge_joint_get_param", "_hinge_joint_set_flag",
	"_hinge_joint_get_flag", "_joint_make_slider", "_slider_joint_set_param", "_slider_joint_get_param",
	"_joint_make_cone_twist", "_cone_twist_joint_set_param", "_cone_twist_joint_get_param", "_joint_make_generic_6dof",
	"_generic_6dof_joint_set_param", "_generic_6dof_joint_get_param", "_generic_6dof_joint_set_flag",
	"_generic_6dof_joint_get_flag", "_joint_get_type", "_joint_set_solver_priority", "_joint_get_solver_priority",
	"_joint_disable_collisions_between_bodies", "_joint_is_disabled_collisions_between_bodies", "_free_rid",
	"_set_active", "_init", "_step", "_sync", "_flush_queries", "_end_sync", "_finish", "_is_flushing_queries",
	"_get_process_info",
};

// No name may stand in two of the three lists: the lookup test expects a name to resolve on the
// class that owns its list and to find nothing on the other two.
const std::vector<std::string> kBodyStateVirtuals = {
	"_get_total_gravity", "_get_total_linear_damp", "_get_total_angular_damp", "_get_center_of_mass",
	"_get_center_of_mass_local", "_get_principal_inertia_axes", "_get_inverse_mass", "_get_inverse_inertia",
	"_get_inverse_inertia_tensor", "_set_linear_velocity", "_get_linear_velocity", "_set_angular_velocity",
	"_get_angular_velocity", "_set_transform", "_get_transform", "_get_velocity_at_local_position",
	"_apply_central_impulse", "_apply_impulse", "_apply_torque_impulse", "_apply_central_force", "_apply_force",
	"_apply_torque", "_add_constant_central_force", "_add_constant_force", "_add_constant_torque",
	"_set_constant_force", "_get_constant_force", "_set_constant_torque", "_get_constant_torque", "_set_sleep_state",
	"_is_sleeping", "_get_contact_count", "_get_contact_local_position", "_get_contact_local_normal",
	"_get_contact_impulse", "_get_contact_local_shape", "_get_contact_local_velocity_at_position",
	"_get_contact_collider", "_get_contact_collider_position", "_get_contact_collider_id",
	"_get_contact_collider_object", "_get_contact_collider_shape", "_get_contact_collider_velocity_at_position",
	"_get_step", "_integrate_forces", "_get_space_state",
};

const std::vector<std::string> kSpaceStateVirtuals = {
	"_intersect_ray", "_intersect_point", "_intersect_shape", "_cast_motion", "_collide_shape", "_rest_info",
	"_get_closest_point_to_object_volume",
};

// Each test gets a fresh host with the extension loaded and a physics server created and
// initialised. Tests reach the server through raw_call, which looks a virtual up by name and calls
// it the way the engine would, so the C++ signatures play no part in what is checked.
class Bindings : public ::testing::Test
{
public:
	// Order matters: the library has to be loaded before its server class can be created, and the
	// server exists before it is initialised. A failed ASSERT leaves SetUp early, and GoogleTest
	// then skips the test body but still runs TearDown, which can use host because it is set
	// first.
	void SetUp() override
	{
		kelvo_host::Options options;
		options.library_path = KELVO_EXTENSION_PATH;
		host = std::make_unique<kelvo_host::Host>(options);
		ASSERT_TRUE(host->start()) << host->load_error();
		ASSERT_NE(host->create_server(), nullptr);
		host->init_server();
		server = host->server_object();
	}

	void TearDown() override { host->shutdown(); }

	// Godot's own pointer call: raw argument slots and result storage, no host encoding in between.
	void raw_call(const char* p_name, std::vector<const void*> p_args, void* r_result)
	{
		// The lookup goes through the host for each call, so a name that is misspelt or not bound
		// shows up here and not as a jump through a null pointer.
		GDExtensionClassCallVirtual thunk = host->find_virtual(server, p_name);
		// ASSERT returns from this helper only, not from the calling test. The caller goes on with
		// its result storage untouched, so later checks in the same test may fail as a
		// consequence.
		ASSERT_NE(thunk, nullptr) << p_name;
		// The extra null keeps the vector from being empty: for a virtual without arguments,
		// data() of an empty vector may itself be null, while here it points at one null slot. No
		// thunk should read that slot as an argument.
		p_args.push_back(nullptr);
		thunk(host->instance_of(server), p_args.data(), r_result);
	}

	std::unique_ptr<kelvo_host::Host> host;
	GDExtensionObjectPtr server = nullptr;
};

// Result storage prefilled with a pattern, so bytes a result must not touch can be checked.
struct Slot
{
	// The storage is 16 bytes although the results read from it take at most 8, so a write past
	// the end of a result lands in bytes that can still be inspected.
	Slot() { std::memset(bytes, 0xAB, sizeof(bytes)); }
	// Reads the first 8 bytes as one number. A result written with only 4 bytes is caught: -3
	// would come back as 0xABABABABFFFFFFFD, because the upper half still holds the pattern.
	int64_t as_int64() const
	{
		int64_t value;
		std::memcpy(&value, bytes, sizeof(value));
		return value;
	}
	alignas(8) unsigned char bytes[16];
};

} // namespace

// Looks up the names of all three lists on an object of each class. Names of the class's own list
// must give a thunk, names of the other lists must give null, and the thunks found must all
// differ.
TEST_F(Bindings, EveryVirtualOfEachParentIsFoundOnItsOwnClassOnly)
{
	// The counts guard the lists themselves: a name dropped from a list would otherwise just go
	// untested, since the loops below only see what the lists contain.
	EXPECT_EQ(kServerVirtuals.size(), 188u);
	EXPECT_EQ(kBodyStateVirtuals.size(), 46u);
	EXPECT_EQ(kSpaceStateVirtuals.size(), 7u);
	const struct
	{
		const char* class_name;
		const std::vector<std::string>* own;
	} classes[] = {
		{ "KelvoPhysicsServer3D", &kServerVirtuals },
		{ "KelvoPhysicsDirectBodyState3D", &kBodyStateVirtuals },
		{ "KelvoPhysicsDirectSpaceState3D", &kSpaceStateVirtuals },
	};
	const std::vector<std::string>* all[] = { &kServerVirtuals, &kBodyStateVirtuals, &kSpaceStateVirtuals };
	for (const auto& c : classes)
	{
		// The fixture's server is reused instead of creating a second one; the other two classes
		// get an object made for this test, which is destroyed at the end of the round.
		GDExtensionObjectPtr object = std::string(c.class_name) == "KelvoPhysicsServer3D" ? server : host->instantiate(c.class_name);
		ASSERT_NE(object, nullptr) << c.class_name;
		std::set<GDExtensionClassCallVirtual> thunks;
		for (const std::vector<std::string>* list : all)
		{
			for (const std::string& name : *list)
			{
				const GDExtensionClassCallVirtual thunk = host->find_virtual(object, name.c_str());
				if (list == c.own)
				{
					EXPECT_NE(thunk, nullptr) << c.class_name << "::" << name;
					// The set drops repeated pointers. If two names were bound to the same thunk,
					// the set would end up smaller than the list and the size check after the
					// loops would fail.
					thunks.insert(thunk);
				}
				else
				{
					EXPECT_EQ(thunk, nullptr) << c.class_name << " answers " << name;
				}
			}
		}
		// One thunk per virtual: none stands in for another.
		EXPECT_EQ(thunks.size(), c.own->size()) << c.class_name;
		// The server belongs to the fixture and is still needed by later rounds and by TearDown,
		// so only objects instantiated here are destroyed.
		if (object != server)
		{
			host->destroy_object(object);
		}
	}
	// Asking a class for a virtual it does not have is an ordinary question and must not log
	// anything.
	EXPECT_TRUE(host->messages().empty());
}

// For each kind of value, sends something through a setter and reads it back through the matching
// getter, with inputs chosen so that a wrong width, a wrong sign extension or a stray write
// changes the outcome.
TEST_F(Bindings, ArgumentsAndResultsCrossInGodotsPointerCallEncodings)
{
	RID body;
	raw_call("_body_create", {}, &body);
	ASSERT_TRUE(body.is_valid());

	// int: only the low 32 bits reach the call; the result is sign-extended to 64 bits.
	const int64_t amount = (int64_t)0x7FFFFFF000000000ll - 3;
	// The amount is 0x7FFFFFEFFFFFFFFD. Its low half, 0xFFFFFFFD, is -3 as a signed 32-bit number,
	// while the upper half is noise that has to be dropped.
	raw_call("_body_set_max_contacts_reported", { &body, &amount }, nullptr);
	Slot contacts;
	raw_call("_body_get_max_contacts_reported", { &body }, contacts.bytes);
	EXPECT_EQ(contacts.as_int64(), -3);

	// 32-bit masks: low 32 bits in, zero-extended out.
	const int64_t layer = (int64_t)0x12345678FFFFFFFFll;
	// The low half has all bits set, which separates the two ways of widening: zero extension
	// gives 4294967295, sign extension would give -1.
	raw_call("_body_set_collision_layer", { &body, &layer }, nullptr);
	Slot layer_out;
	raw_call("_body_get_collision_layer", { &body }, layer_out.bytes);
	EXPECT_EQ(layer_out.as_int64(), (int64_t)0xFFFFFFFFll);

	// Enumerations: the low 32 bits.
	const int64_t mode = ((int64_t)1 << 32) | PhysicsServer3D::BODY_MODE_KINEMATIC;
	// Bit 32 is set on top of the mode. A thunk that compared or stored the whole 64-bit slot
	// would not see the kinematic mode.
	raw_call("_body_set_mode", { &body, &mode }, nullptr);
	Slot mode_out;
	raw_call("_body_get_mode", { &body }, mode_out.bytes);
	EXPECT_EQ(mode_out.as_int64(), (int64_t)PhysicsServer3D::BODY_MODE_KINEMATIC);

	// Object instance ids: all 64 bits both ways.
	const uint64_t id = 0xFEDCBA9876543210ull;
	// The id has its top bit set and differs in every hex digit, so truncation, swapped halves or
	// a 32-bit round trip would all alter it.
	raw_call("_body_attach_object_instance_id", { &body, &id }, nullptr);
	Slot id_out;
	raw_call("_body_get_object_instance_id", { &body }, id_out.bytes);
	EXPECT_EQ((uint64_t)id_out.as_int64(), id);

	// bool: any non-zero byte is true; a result writes its one byte and nothing beyond.
	const unsigned char yes = 0x02;
	// The byte 2 is true but is not the usual encoding of true. The getter has to answer exactly
	// 1, so the raw byte must not be passed through.
	raw_call("_body_set_enable_continuous_collision_detection", { &body, &yes }, nullptr);
	Slot ccd;
	raw_call("_body_is_continuous_collision_detection_enabled", { &body }, ccd.bytes);
	EXPECT_EQ(ccd.bytes[0], 1);
	// Byte 0 holds the result; bytes 1 to 15 must still show the fill pattern. Widening the bool
	// to a full 64-bit slot would clear bytes 1 to 7.
	for (int i = 1; i < 16; ++i)
	{
		EXPECT_EQ(ccd.bytes[i], 0xAB) << "byte " << i;
	}

	// double: 64 bits each way.
	RID space;
	raw_call("_space_create", {}, &space);
	// 0.125 is a power of two and so is exact in float as well as double. The comparison can be
	// exact even if the value is stored in single precision on the way.
	const double radius = 0.125;
	const int64_t param = PhysicsServer3D::SPACE_PARAM_CONTACT_RECYCLE_RADIUS;
	raw_call("_space_set_param", { &space, &param, &radius }, nullptr);
	double radius_out = -1.0;
	raw_call("_space_get_param", { &space, &param }, &radius_out);
	EXPECT_EQ(radius_out, 0.125);

	// Values: assigned into the Variant Godot prepared.
	const Variant mass = 2.5;
	const int64_t mass_param = PhysicsServer3D::BODY_PARAM_MASS;
	raw_call("_body_set_param", { &body, &mass_param, &mass }, nullptr);
	// The result starts as a String so that the call has to replace a live value of another type.
	// The type check afterwards shows that the old content is gone and not converted.
	Variant mass_out = godot::String("prepared");
	raw_call("_body_get_param", { &body, &mass_param }, &mass_out);
	EXPECT_EQ(mass_out.get_type(), Variant::FLOAT);
	EXPECT_EQ((double)mass_out, 2.5);

	// Objects: the Godot object of the instance, or null over whatever the storage held.
	Slot state;
	raw_call("_space_get_direct_state", { &space }, state.bytes);
	// The result is a pointer stored in the slot's bytes, and is copied out with memcpy to avoid
	// reading the byte array through another type.
	GDExtensionObjectPtr state_object;
	std::memcpy(&state_object, state.bytes, sizeof(state_object));
	EXPECT_EQ(host->class_of(state_object), "KelvoPhysicsDirectSpaceState3D");
	Slot none;
	// A number that was never handed out as an RID here, so the lookup of the space fails and the
	// call takes its error path.
	const RID nothing = godot::UtilityFunctions::rid_from_int64(987654321);
	raw_call("_space_get_direct_state", { &nothing }, none.bytes);
	// The slot was filled with 0xAB, so zero proves that the failing call wrote a null pointer.
	// Leaving the storage alone would hand the caller a garbage address.
	EXPECT_EQ(none.as_int64(), 0);
	// The failed lookup reports exactly one message. Taking it out of the log here is what lets
	// the last check of the test demand an empty log.
	ASSERT_EQ(host->take_messages().size(), 1u);

	raw_call("_free_rid", { &body }, nullptr);
	raw_call("_free_rid", { &space }, nullptr);
	EXPECT_TRUE(host->messages().empty());
}

// Calls the registered callbacks of every class directly through its creation info, with the
// instance pointer that belongs to an object of that class.
TEST_F(Bindings, ClassCallbacksHandleNoPropertiesAndRecreateNothing)
{
	for (const kelvo_host::ClassRecord& record : host->classes())
	{
		SCOPED_TRACE(record.name);
		const GDExtensionClassCreationInfo3& info = record.info;
		GDExtensionObjectPtr object = record.name == "KelvoPhysicsServer3D" ? server : host->instantiate(record.name);
		ASSERT_NE(object, nullptr);
		void* instance = host->instance_of(object);
		ASSERT_NE(instance, nullptr);

		const godot::StringName property("gravity");
		const Variant value = 1.0;
		Variant out;
		EXPECT_FALSE(info.set_func(instance, &property, &value));
		EXPECT_FALSE(info.get_func(instance, &property, &out));
		// A refused read must leave the output as it was: still NIL, with no half-made value in
		// it.
		EXPECT_EQ(out.get_type(), Variant::NIL);
		EXPECT_FALSE(info.property_can_revert_func(instance, &property));
		EXPECT_FALSE(info.property_get_revert_func(instance, &property, &out));
		// Starts at a value other than 0, so the check fails if the callback leaves the count
		// unwritten.
		uint32_t count = 99;
		const GDExtensionPropertyInfo* list = info.get_property_list_func(instance, &count);
		EXPECT_EQ(count, 0u);
		// The list goes back with the pointer and count just received, even though it has no
		// entries, because a caller pairs each get with a free.
		info.free_property_list_func(instance, list, count);
		info.notification_func(instance, 0, false);
		// Null is the answer for an object whose instance would have to be rebuilt: the class
		// offers no re-creation, and the existing instance stays attached until the object is
		// destroyed below.
		EXPECT_EQ(info.recreate_instance_func(info.class_userdata, object), nullptr);
		// Free of no instance does nothing.
		info.free_instance_func(info.class_userdata, nullptr);
		if (object != server)
		{
			host->destroy_object(object);
		}
	}
	EXPECT_TRUE(host->messages().empty());
}
