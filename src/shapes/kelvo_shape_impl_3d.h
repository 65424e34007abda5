#pragma once

#include <godot_cpp/classes/physics_server3d.hpp>
#include <godot_cpp/templates/hash_set.hpp>
#include <godot_cpp/variant/aabb.hpp>
#include <godot_cpp/variant/rid.hpp>
#include <godot_cpp/variant/variant.hpp>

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
