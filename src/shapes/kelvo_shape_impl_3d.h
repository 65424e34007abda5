#pragma once

#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/templates/hash_set.hpp>
#include <godot_cpp/variant/aabb.hpp>
#include <godot_cpp/variant/basis.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/variant.hpp>
#include <godot_cpp/variant/vector3.hpp>

#include <mutex>

class KelvoShapedObjectImpl3D;

// The Godot-side half of a shape resource: its parameters and, for the mesh-like kinds, the
// engine geometry built from them. Shapes never touch a world; the slots that use them do.
class KelvoShapeImpl3D
{
public:
	KelvoShapeImpl3D() = default;
	// Every holder drops its slots of the shape first.
	virtual ~KelvoShapeImpl3D();
	KelvoShapeImpl3D(const KelvoShapeImpl3D&) = delete;
	KelvoShapeImpl3D& operator=(const KelvoShapeImpl3D&) = delete;

	virtual godot::PhysicsServer3D::ShapeType get_type() const = 0;
	virtual godot::Variant get_data() const = 0;
	virtual void set_data(const godot::Variant& p_data) = 0;
	// In the shape's own space.
	virtual godot::AABB get_aabb() const = 0;

	void add_owner(KelvoShapedObjectImpl3D* p_owner);
	void remove_owner(KelvoShapedObjectImpl3D* p_owner);

	// Held wherever the data, the geometry built from it or the holder set is read or changed:
	// Godot fills shapes on loader threads while its main thread builds engine shapes and queries
	// from them. Recursive, as a change rebuilds the holders' engine shapes, which read the data.
	class DataLock
	{
	public:
		explicit DataLock(const KelvoShapeImpl3D& p_shape) :
				lock(p_shape.data_mutex) {}

	private:
		std::lock_guard<std::recursive_mutex> lock;
	};

	godot::RID rid;
	// The objects that hold the shape in at least one slot; they keep it accurate.
	godot::HashSet<KelvoShapedObjectImpl3D*> owners;

private:
	mutable std::recursive_mutex data_mutex;

protected:
	// Around a change of the data: the holders' engine shapes of this shape go, then come back.
	void _release_owners();
	void _restore_owners();
	// Every holder removes its slots of this shape; run before the shape's geometry is freed.
	void _detach_owners();
};

// True for a finite value of at least 0: the sizes the engine can build from.
bool is_valid_shape_size(float p_value);

// A shape's basis as the engine places geometry: the rotation it keeps (Godot's rotation
// quaternion) and the scale along each of the shape's own axes, the lengths of the basis columns,
// all negative when the basis mirrors, as Godot's own scale is.
struct KelvoShapeScale
{
	godot::Vector3 scale;
	// The columns stand at right angles: the basis is the rotation times the scale.
	bool orthogonal = false;
	// The three lengths agree.
	bool uniform = false;
	// Every length is finite and more than 0.
	bool finite = false;
};
KelvoShapeScale get_shape_scale(const godot::Basis& p_basis);
// The engine's own hull and mesh scale holds each axis to at least 1/100 of a unit.
bool is_engine_scale(const KelvoShapeScale& p_scale);

// The scale a shape round about its y axis (or about every axis, a sphere) takes: Godot asks for
// uniform scale on spheres, capsules and cylinders, and warns that other scale will not behave as
// expected. Any other scale takes the largest across the axis for the radius (the largest of all
// three for a sphere) and the one along the axis for the height, with one warning unless the form is
// still exact (a cylinder stretched along its axis).
struct KelvoRoundScale
{
	float radius = 1.0f;
	float height = 1.0f;
	// The shape's y axis through the basis, of unit length; zero when the basis flattens it.
	godot::Vector3 axis;
};
enum class KelvoRoundKind
{
	sphere,
	capsule,
	cylinder,
};
KelvoRoundScale get_round_scale(const godot::Basis& p_basis, KelvoRoundKind p_kind);
