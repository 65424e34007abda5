/*
 * Passes a soft body's vertices, normals and bounding box towards rendering, through plain setters
 * and matching underscore-prefixed virtuals for an extension subclass to override.
 */
#pragma once

#include <godot_cpp/classes/object.hpp>
#include <godot_cpp/variant/aabb.hpp>
#include <godot_cpp/variant/vector3.hpp>

namespace godot {

// Receives a soft body's vertices for rendering.
class PhysicsServer3DRenderingServerHandler : public Object {
	GDEXTENSION_CLASS(PhysicsServer3DRenderingServerHandler, Object)

public:
	void set_vertex(int32_t p_vertex_id, const Vector3 &p_vertex);
	void set_normal(int32_t p_vertex_id, const Vector3 &p_normal);
	void set_aabb(const AABB &p_aabb);

	// These defaults discard their arguments, so a subclass overrides just the ones it needs.
	virtual void _set_vertex(int32_t p_vertex_id, const Vector3 &p_vertex) { (void)p_vertex_id; (void)p_vertex; }
	virtual void _set_normal(int32_t p_vertex_id, const Vector3 &p_normal) { (void)p_vertex_id; (void)p_normal; }
	virtual void _set_aabb(const AABB &p_aabb) { (void)p_aabb; }

	template <typename T>
	static void register_virtuals() {
		Object::register_virtuals<T>();
	}
};

} // namespace godot
