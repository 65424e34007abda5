/*
 * Turns a grid of heights into collision geometry centred on the origin in x and z. set_data
 * checks its input, then swaps the samples and rebuilds between releasing and restoring the
 * owners. The unscaled height field is made at once; fields for other scales are made when asked
 * for and counted by user, and a mesh of the same grid is built at first use. The shape owns all
 * three kinds and frees them together.
 */
#include "shapes/kelvo_height_map_shape_impl_3d.h"

#include "kelvo_type_conversions.h"

#include <godot_cpp/core/error_macros.hpp>
#include <godot_cpp/templates/local_vector.hpp>
#include <godot_cpp/variant/dictionary.hpp>
#include <godot_cpp/variant/packed_float64_array.hpp>

#include <algorithm>

using namespace godot;

KelvoHeightMapShapeImpl3D::~KelvoHeightMapShapeImpl3D()
{
	// Slots sharing the geometry go first: no engine shape may outlive the block it refers to.
	_detach_owners();
	_free_shared_geometry();
}

// Scaled fields go whatever their user counts say, so every holder must have let go before this
// runs. Clearing the pointers and the list makes a second call harmless.
void KelvoHeightMapShapeImpl3D::_free_shared_geometry()
{
	if (height_field != nullptr)
	{
		kvDestroyHeightField(height_field);
		height_field = nullptr;
	}
	for (uint32_t i = 0; i < scaled_fields.size(); ++i)
	{
		kvDestroyHeightField(scaled_fields[i].field);
	}
	scaled_fields.clear();
	if (shared_mesh != nullptr)
	{
		kvDestroyMesh(shared_mesh);
		shared_mesh = nullptr;
	}
}

// A width or depth the grid can be indexed with in 32 bits.
static bool is_grid_count(int64_t p_count)
{
	return p_count >= 0 && p_count <= INT32_MAX;
}

Variant KelvoHeightMapShapeImpl3D::get_data() const
{
	Dictionary data;
	data["width"] = width;
	data["depth"] = depth;
	data["heights"] = heights;
	return data;
}

void KelvoHeightMapShapeImpl3D::set_data(const Variant& p_data)
{
	ERR_FAIL_COND(p_data.get_type() != Variant::DICTIONARY);
	const Dictionary data = p_data;
	const Variant maybe_heights = data.get("heights", Variant());
	ERR_FAIL_COND(maybe_heights.get_type() != Variant::PACKED_FLOAT32_ARRAY &&
			maybe_heights.get_type() != Variant::PACKED_FLOAT64_ARRAY);
	const Variant maybe_width = data.get("width", Variant());
	// Only integers are taken: a width given as 4.0 is refused, not rounded.
	ERR_FAIL_COND(maybe_width.get_type() != Variant::INT);
	const Variant maybe_depth = data.get("depth", Variant());
	ERR_FAIL_COND(maybe_depth.get_type() != Variant::INT);

	const int64_t new_width = maybe_width;
	const int64_t new_depth = maybe_depth;
	ERR_FAIL_COND_MSG(!is_grid_count(new_width) || !is_grid_count(new_depth),
			"Kelvo: a height map's width and depth must be 32-bit counts of 0 or more.");
	PackedFloat32Array new_heights;
	if (maybe_heights.get_type() == Variant::PACKED_FLOAT32_ARRAY)
	{
		new_heights = maybe_heights;
	}
	else
	{
		// Heights are kept in single precision, so doubles are narrowed one by one.
		const PackedFloat64Array wide = maybe_heights;
		new_heights.resize(wide.size());
		for (int64_t i = 0; i < wide.size(); ++i)
		{
			new_heights.set(i, (float)wide[i]);
		}
	}
	// Both counts fit 32 bits, so their product is exact in 64.
	ERR_FAIL_COND_MSG(new_width * new_depth != new_heights.size(),
			"Kelvo: a height map needs exactly width * depth heights.");

	_release_owners();
	heights = new_heights;
	width = (int32_t)new_width;
	depth = (int32_t)new_depth;
	_rebuild();
	_restore_owners();
}

void KelvoHeightMapShapeImpl3D::_rebuild()
{
	// The holders have let go of all of it.
	_free_shared_geometry();
	// One row or column has samples but no cell between them, so the height field stays null.
	if (width <= 1 || depth <= 1 || (int64_t)width * depth != heights.size())
	{
		return;
	}
	const float* samples = heights.ptr();
	const int64_t count = heights.size();
	float lo = samples[0];
	float hi = samples[0];
	for (int64_t i = 1; i < count; ++i)
	{
		lo = std::min(lo, samples[i]);
		hi = std::max(hi, samples[i]);
	}
	// A flat map has no height range. One at height 2 is given 2 to 2.001, and its bounds get the
	// same thin span.
	if (hi == lo)
	{
		hi = lo + 0.001f;
	}

	kvHeightFieldDef def = {};
	def.heights = samples;
	def.materials = nullptr;
	def.scale = kvVec3{ 1.0f, 1.0f, 1.0f };
	def.countX = width;
	def.countZ = depth;
	def.minHeight = lo;
	def.maxHeight = hi;
	def.clockwise = false;
	height_field = kvCreateHeightField(&def);
	min_height = lo;
	max_height = hi;

	// Samples sit one unit apart, so 3 by 5 of them span 2 by 4, from x -1 and z -2.
	aabb = AABB(Vector3(-0.5f * (float)(width - 1), lo, -0.5f * (float)(depth - 1)),
			Vector3((float)(width - 1), hi - lo, (float)(depth - 1)));
}

kvMesh* KelvoHeightMapShapeImpl3D::build_mesh(const Transform3D& p_transform) const
{
	if (width <= 1 || depth <= 1 || (int64_t)width * depth != heights.size())
	{
		return nullptr;
	}
	// Two triangles per cell, three indices each, all counted in 32 bits by the engine.
	const int64_t cell_count = (int64_t)(width - 1) * (depth - 1);
	// The sample count is tested first, which also keeps the product with 6 within 64 bits.
	if (heights.size() > INT32_MAX || 6 * cell_count > INT32_MAX)
	{
		return nullptr;
	}

	LocalVector<kvVec3> vertices;
	vertices.resize((uint32_t)heights.size());
	const float* samples = heights.ptr();
	// Centred on the origin in x and z, as the bounds say.
	const float x0 = -0.5f * (float)(width - 1);
	const float z0 = -0.5f * (float)(depth - 1);
	for (int32_t z = 0; z < depth; ++z)
	{
		for (int32_t x = 0; x < width; ++x)
		{
			// Samples run along x first, then z, the same order the cell corners are indexed in
			// below.
			const int64_t i = (int64_t)z * width + x;
			const Vector3 point = p_transform.xform(Vector3(x0 + (float)x, samples[i], z0 + (float)z));
			vertices[(uint32_t)i] = to_kv(point);
		}
	}

	// Counter-clockwise seen from +y; a mirroring transform turns the faces over, so wind back.
	const bool mirrored = p_transform.basis.determinant() < 0.0f;
	LocalVector<int32_t> indices;
	indices.resize((uint32_t)(6 * cell_count));
	uint32_t k = 0;
	for (int32_t z = 0; z + 1 < depth; ++z)
	{
		for (int32_t x = 0; x + 1 < width; ++x)
		{
			const int32_t a = z * width + x;
			const int32_t b = a + 1;
			const int32_t c = a + width;
			const int32_t d = c + 1;
			// With 2 by 2 samples, a to d are 0 to 3 and the triangles are 0, 2, 1 and 1, 2, 3.
			// Mirroring swaps the last two of each: 0, 1, 2 and 1, 3, 2.
			const int32_t triangles[6] = { a, c, b, b, c, d };
			for (int32_t t = 0; t < 2; ++t)
			{
				indices[k++] = triangles[3 * t];
				indices[k++] = triangles[3 * t + (mirrored ? 2 : 1)];
				indices[k++] = triangles[3 * t + (mirrored ? 1 : 2)];
			}
		}
	}

	kvMeshDef def = {};
	def.vertices = vertices.ptr();
	def.indices = indices.ptr();
	def.materialIndices = nullptr;
	def.weldTolerance = 0.0f;
	def.vertexCount = (int32_t)heights.size();
	def.triangleCount = (int32_t)(2 * cell_count);
	def.weldVertices = false;
	def.useMidpointSplit = false;
	// Neighbouring cells share their vertices, so inner edges are known and bodies slide over them.
	def.identifyEdges = true;
	return kvCreateMesh(&def, nullptr, 0);
}

// The caller borrows the field and hands it back through release_height_field. Null means there is
// no field to share or the engine made none.
const kvHeightField* KelvoHeightMapShapeImpl3D::acquire_height_field(const Vector3& p_scale)
{
	if (height_field == nullptr)
	{
		return nullptr;
	}
	if (p_scale == Vector3(1, 1, 1))
	{
		// The unscaled field is not counted: it lives until the next rebuild or the destructor.
		return height_field;
	}
	for (uint32_t i = 0; i < scaled_fields.size(); ++i)
	{
		if (scaled_fields[i].scale == p_scale)
		{
			scaled_fields[i].users += 1;
			return scaled_fields[i].field;
		}
	}
	kvHeightFieldDef def = {};
	def.heights = heights.ptr();
	def.materials = nullptr;
	def.scale = to_kv(p_scale);
	def.countX = width;
	def.countZ = depth;
	// The range is that of the unscaled samples, as in _rebuild; the scale is passed on its own.
	def.minHeight = min_height;
	def.maxHeight = max_height;
	def.clockwise = false;
	kvHeightField* field = kvCreateHeightField(&def);
	if (field == nullptr)
	{
		return nullptr;
	}
	ScaledField entry;
	entry.scale = p_scale;
	entry.field = field;
	entry.users = 1;
	scaled_fields.push_back(entry);
	return field;
}

void KelvoHeightMapShapeImpl3D::release_height_field(const kvHeightField* p_field)
{
	// The unscaled field and null match no entry, so handing them back does nothing.
	for (uint32_t i = 0; i < scaled_fields.size(); ++i)
	{
		if (scaled_fields[i].field == p_field)
		{
			scaled_fields[i].users -= 1;
			if (scaled_fields[i].users <= 0)
			{
				kvDestroyHeightField(scaled_fields[i].field);
				// The last entry moves into the gap. Lookups go by scale or pointer, so order does
				// not matter, and the loop ends here.
				scaled_fields.remove_at_unordered(i);
			}
			return;
		}
	}
}

const kvMesh* KelvoHeightMapShapeImpl3D::get_shared_mesh()
{
	if (shared_mesh == nullptr)
	{
		// Built on first request and kept until the data changes. A grid that makes no mesh gives
		// null and is tried again on the next call.
		shared_mesh = build_mesh(Transform3D());
	}
	return shared_mesh;
}

Vector3 KelvoHeightMapShapeImpl3D::get_grid_origin() const
{
	// The corner of sample 0, with y at 0 because the samples carry the height: a 4 by 4 grid
	// starts at (-1.5, 0, -1.5).
	return Vector3(-0.5f * (float)(width - 1), 0.0f, -0.5f * (float)(depth - 1));
}
