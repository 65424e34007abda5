/*
 * Turns a list of triangle corners into an engine mesh that the shape owns. set_data stores the
 * faces and has the mesh rebuilt while the owners are released, since the old mesh is destroyed on
 * the way. The shape's own mesh is built with the identity transform, and build_mesh takes any
 * other transform for callers that need their own copy.
 */
#include "shapes/kelvo_concave_polygon_shape_impl_3d.h"

#include "kelvo_type_conversions.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/templates/local_vector.hpp>
#include <godot_cpp/variant/dictionary.hpp>

#include <algorithm>

using namespace godot;

KelvoConcavePolygonShapeImpl3D::~KelvoConcavePolygonShapeImpl3D()
{
	// Slots sharing the mesh go first: no engine shape may outlive the block it refers to.
	_detach_owners();
	if (mesh != nullptr)
	{
		kvDestroyMesh(mesh);
		mesh = nullptr;
	}
}

Variant KelvoConcavePolygonShapeImpl3D::get_data() const
{
	Dictionary data;
	data["faces"] = faces;
	// A fixed value: set_data keeps no such setting.
	data["backface_collision"] = false;
	return data;
}

void KelvoConcavePolygonShapeImpl3D::set_data(const Variant& p_data)
{
	PackedVector3Array new_faces;
	// Faces may come inside a dictionary or as a bare point array; both are checked before the
	// owners are released.
	if (p_data.get_type() == Variant::DICTIONARY)
	{
		const Dictionary data = p_data;
		ERR_FAIL_COND(!data.has("faces"));
		new_faces = data["faces"];
	}
	else
	{
		ERR_FAIL_COND(p_data.get_type() != Variant::PACKED_VECTOR3_ARRAY);
		new_faces = p_data;
	}
	_release_owners();
	faces = new_faces;
	_rebuild_mesh();
	_restore_owners();
}

static bool is_triangle_list(int64_t p_count)
{
	// Counts of 3 and 6 pass, 0 and 4 do not. The upper limit keeps the later casts to 32 bits
	// exact.
	return p_count >= 3 && p_count % 3 == 0 && p_count <= INT32_MAX;
}

void KelvoConcavePolygonShapeImpl3D::_rebuild_mesh()
{
	if (mesh != nullptr)
	{
		kvDestroyMesh(mesh);
		mesh = nullptr;
	}
	const int64_t count = faces.size();
	// Without whole triangles the mesh stays null, which users of it must expect.
	if (!is_triangle_list(count))
	{
		return;
	}
	Vector3 lower = faces[0];
	Vector3 upper = faces[0];
	for (int64_t i = 1; i < count; ++i)
	{
		const Vector3 point = faces[i];
		lower = Vector3(std::min(lower.x, point.x), std::min(lower.y, point.y), std::min(lower.z, point.z));
		upper = Vector3(std::max(upper.x, point.x), std::max(upper.y, point.y), std::max(upper.z, point.z));
	}
	aabb = AABB(lower, upper - lower);
	mesh = build_mesh(faces, Transform3D());
}

kvMesh* KelvoConcavePolygonShapeImpl3D::build_mesh(const PackedVector3Array& p_faces, const Transform3D& p_transform)
{
	const int64_t count = p_faces.size();
	if (!is_triangle_list(count))
	{
		return nullptr;
	}
	const int32_t n = (int32_t)count;
	LocalVector<kvVec3> vertices;
	LocalVector<int32_t> indices;
	vertices.resize((uint32_t)n);
	indices.resize((uint32_t)n);
	for (int32_t i = 0; i < n; ++i)
	{
		const Vector3 point = p_transform.xform(p_faces[i]);
		vertices[(uint32_t)i] = to_kv(point);
	}
	// Godot's front faces wind the other way round from the engine's; a mirroring transform turns
	// the faces over, so it keeps Godot's winding.
	const bool mirrored = p_transform.basis.determinant() < 0.0f;
	for (int32_t k = 0; k < n / 3; ++k)
	{
		indices[(uint32_t)(3 * k + 0)] = 3 * k;
		// The first triangle is indexed 0, 2, 1, or 0, 1, 2 when mirrored.
		indices[(uint32_t)(3 * k + 1)] = mirrored ? 3 * k + 1 : 3 * k + 2;
		indices[(uint32_t)(3 * k + 2)] = mirrored ? 3 * k + 2 : 3 * k + 1;
	}

	kvMeshDef def = {};
	def.vertices = vertices.ptr();
	def.indices = indices.ptr();
	def.materialIndices = nullptr;
	def.weldTolerance = 0.0f;
	// Corners are not merged, so two triangles give six vertices even where they share an edge.
	def.vertexCount = n;
	def.triangleCount = n / 3;
	def.weldVertices = false;
	def.useMidpointSplit = false;
	def.identifyEdges = false;
	return kvCreateMesh(&def, nullptr, 0);
}
