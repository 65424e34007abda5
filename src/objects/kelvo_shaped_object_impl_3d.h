#pragma once

#include "kelvo/height_field.h"
#include "kelvo/kelvo.h"
#include "kelvo/mesh.h"

#include <godot_cpp/core/object_id.hpp>
#include <godot_cpp/templates/local_vector.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/transform3d.hpp>

#include <cstdint>

class KelvoAreaImpl3D;
class KelvoBodyImpl3D;
class KelvoShapeImpl3D;
class KelvoSpace3D;

// One shape slot of a body or area. Copied by value when the slot list grows or shrinks, so
// nothing keeps its address.
struct KelvoShapeInstance3D
{
	// Not owned: the server owns shapes.
	KelvoShapeImpl3D* shape = nullptr;
	// Relative to the object.
	godot::Transform3D transform;
	// Null while the object has no engine body, the slot is disabled or its shape made nothing.
	kvShapeId shape_id = kv_nullShapeId;
	// Owned: a static engine body of the object's own that carries the slot's engine shape where the
	// engine lays the geometry out from its body's origin: a height field, or a mesh the shape
	// shares with other slots, under a slot transform that turns or moves it. Null when the engine
	// shape is on the object's body.
	kvBodyId placed_body_id = kv_nullBodyId;
	// Where the placed body stands relative to the object.
	godot::Transform3D placement;
	// Borrowed from the height-map shape, handed back when the engine shape goes.
	const kvHeightField* height_field = nullptr;
	// Owned: the geometry baked with the slot transform for shapes the engine cannot place.
	kvMesh* transformed_mesh = nullptr;
	int32_t index = 0;
	bool disabled = false;
};

// What every physics object Godot puts in a space has: its ids, collision layer and mask and space.
class KelvoObjectImpl3D
{
public:
	enum Kind
	{
		KIND_BODY,
		KIND_AREA,
	};

	explicit KelvoObjectImpl3D(Kind p_kind) :
			kind(p_kind) {}
	virtual ~KelvoObjectImpl3D() = default;
	KelvoObjectImpl3D(const KelvoObjectImpl3D&) = delete;
	KelvoObjectImpl3D& operator=(const KelvoObjectImpl3D&) = delete;

	virtual void set_collision_layer(uint32_t p_layer);
	virtual void set_collision_mask(uint32_t p_mask);
	virtual void set_space(KelvoSpace3D* p_space);

	bool is_body() const { return kind == KIND_BODY; }
	bool is_area() const { return kind == KIND_AREA; }

	// Fixed at construction, so the step, events and queries tell bodies from areas without a cast.
	const Kind kind;
	godot::RID rid;
	godot::ObjectID instance_id;
	uint32_t collision_layer = 1;
	uint32_t collision_mask = 1;
	// Picking rays see only objects that allow it.
	bool ray_pickable = true;
	// Not owned.
	KelvoSpace3D* space = nullptr;
};

// A body or area: one engine body while it is in a space, and an ordered list of shape slots of
// which every enabled one owns an engine shape on that body.
class KelvoShapedObjectImpl3D : public KelvoObjectImpl3D
{
public:
	explicit KelvoShapedObjectImpl3D(Kind p_kind) :
			KelvoObjectImpl3D(p_kind) {}
	~KelvoShapedObjectImpl3D() override;

	// Null when the object is of the other kind; defined beside each class.
	KelvoBodyImpl3D* as_body();
	const KelvoBodyImpl3D* as_body() const;
	KelvoAreaImpl3D* as_area();
	const KelvoAreaImpl3D* as_area() const;

	// Both reach the filters of the engine shapes that already exist.
	void set_collision_layer(uint32_t p_layer) override;
	void set_collision_mask(uint32_t p_mask) override;
	// Leaving keeps the engine pose in `transform`; entering builds the engine body and its shapes.
	void set_space(KelvoSpace3D* p_space) override;

	godot::Transform3D get_transform() const;
	// False, with Godot's error, when the engine refuses the pose (shapes it would take beyond the
	// float range): the object then stays where it was, on both sides.
	bool set_transform(const godot::Transform3D& p_transform);

	void add_shape(KelvoShapeImpl3D* p_shape, const godot::Transform3D& p_transform, bool p_disabled);
	void set_shape(int32_t p_index, KelvoShapeImpl3D* p_shape);
	void set_shape_transform(int32_t p_index, const godot::Transform3D& p_transform);
	void set_shape_disabled(int32_t p_index, bool p_disabled);
	void remove_shape(int32_t p_index);
	// Removes every slot that holds the shape.
	void remove_shape(const KelvoShapeImpl3D* p_shape);
	void clear_shapes();
	// Creates the engine shapes of all enabled slots that have none.
	void rebuild_shapes();

	int32_t get_shape_count() const { return (int32_t)shapes.size(); }
	KelvoShapeImpl3D* get_shape(int32_t p_index) const;
	godot::Transform3D get_shape_transform(int32_t p_index) const;
	kvShapeId get_shape_id(int32_t p_index) const;
	bool has_shape_id(int32_t p_index) const;
	// The slot whose engine shape this is, as Godot numbers slots (disabled ones keep their
	// number), or -1.
	int32_t find_shape_index(kvShapeId p_shape) const;
	bool is_shape_disabled(int32_t p_index) const;

	// A shape whose data changes takes the engine shapes built from it away first and has them
	// built again afterwards, so no engine shape outlives the geometry it refers to.
	void release_shape_instances(const KelvoShapeImpl3D* p_shape);
	void restore_shape_instances(const KelvoShapeImpl3D* p_shape);
	// World boundaries, concave polygons and height maps take another engine form on a static body:
	// their engine shapes go before the engine body changes type and come back after.
	void release_type_bound_shapes();
	void restore_type_bound_shapes();
	// Hands the current friction and restitution to every existing engine shape.
	void refresh_shape_materials();

	kvBodyId body_id = kv_nullBodyId;
	godot::LocalVector<KelvoShapeInstance3D> shapes;
	// The object's transform while it has no engine body.
	godot::Transform3D transform;

protected:
	virtual kvBodyId _create_body_id(kvWorldId p_world) = 0;
	virtual bool _is_sensor_body() const { return false; }
	// Bodies refresh their mass data here.
	virtual void _shapes_changed() {}
	// A slot's placed body was made or destroyed: bodies tell their joints.
	virtual void _placed_bodies_changed() {}
	virtual float _get_shape_friction() const { return 0.6f; }
	virtual float _get_shape_restitution() const { return 0.0f; }

	void _create_shape_instance(KelvoShapeInstance3D& p_instance);
	void _destroy_shape_instance(KelvoShapeInstance3D& p_instance);
	void _destroy_body_id();

private:
	bool _holds_shape(const KelvoShapeImpl3D* p_shape) const;
	void _drop_owner_if_unused(KelvoShapeImpl3D* p_shape);
	void _refresh_shape_filters();
};

// The engine filter of an object's shapes: two objects' shapes touch when the layer of either
// meets the mask of the other.
kvFilter make_kelvo_filter(uint32_t p_layer, uint32_t p_mask);

// Turns one slot into one engine shape on the body, or on a placed body of the slot's own beside a
// static one; null when the slot is disabled, its shape has no usable geometry or the engine
// refuses.
kvShapeId create_kelvo_shape(kvBodyId p_body, KelvoShapeInstance3D& p_instance, uint32_t p_layer, uint32_t p_mask,
		bool p_is_sensor, void* p_user_data, float p_friction, float p_restitution);
// Gives back what the slot's engine shape held: its placed body (the engine shape with it) or the
// engine shape, then the geometry borrowed from the shape and the mesh baked for it.
void destroy_kelvo_shape(KelvoShapeInstance3D& p_instance, bool p_update_body_mass);
