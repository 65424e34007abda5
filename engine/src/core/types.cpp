/*
 * Fills records with default settings for worlds, bodies, shapes, filters, materials and debug
 * drawing, and returns them by value. Several speeds, the density and the drawing extent are
 * scaled by kvGetLengthUnitsPerMeter at the time of the call, so a record made before a change of
 * that scale keeps its old numbers. The shape defaults are built from the material and filter
 * defaults, so a change to those reaches shapes too.
 */
#include "core/core.h"
#include "kelvo/types.h"

// Definitions are zeroed before their fields are set so that equal records compare and hash equal.

kvWorldDef kvDefaultWorldDef(void)
{
	// With 100 units per metre the two thresholds become 100, the push speed 300 and the maximum
	// speed 40000.
	float lengthUnits = kvGetLengthUnitsPerMeter();
	kvWorldDef def;
	memset(&def, 0, sizeof(def));
	def.gravity = kvVec3{ 0.0f, -10.0f, 0.0f };
	def.restitutionThreshold = 1.0f * lengthUnits;
	def.hitEventThreshold = 1.0f * lengthUnits;
	def.contactHertz = 30.0f;
	def.contactDampingRatio = 10.0f;
	def.contactPushSpeed = 3.0f * lengthUnits;
	def.maximumLinearSpeed = 400.0f * lengthUnits;
	def.enableSleep = true;
	def.enableContinuous = true;
	def.defMarker = KV_SECRET_COOKIE;
	return def;
}

kvBodyDef kvDefaultBodyDef(void)
{
	kvBodyDef def;
	memset(&def, 0, sizeof(def));
	def.type = kvBodyType_static;
	def.rotation = kvQuat_identity;
	def.gravityScale = 1.0f;
	// At 100 units per metre this is 5.
	def.sleepThreshold = 0.05f * kvGetLengthUnitsPerMeter();
	def.enableSleep = true;
	def.isAwake = true;
	def.isEnabled = true;
	def.enableContactRecycling = true;
	def.defMarker = KV_SECRET_COOKIE;
	return def;
}

kvFilter kvDefaultFilter(void)
{
	kvFilter filter;
	memset(&filter, 0, sizeof(filter));
	// All 64 bits are set in both fields, so either one ANDed with a non-zero value stays
	// non-zero.
	filter.categoryBits = UINT64_MAX;
	filter.maskBits = UINT64_MAX;
	filter.groupIndex = 0;
	return filter;
}

kvQueryFilter kvDefaultQueryFilter(void)
{
	kvQueryFilter filter;
	memset(&filter, 0, sizeof(filter));
	filter.categoryBits = UINT64_MAX;
	filter.maskBits = UINT64_MAX;
	return filter;
}

kvSurfaceMaterial kvDefaultSurfaceMaterial(void)
{
	kvSurfaceMaterial material;
	memset(&material, 0, sizeof(material));
	material.friction = 0.6f;
	return material;
}

kvShapeDef kvDefaultShapeDef(void)
{
	float lengthUnits = kvGetLengthUnitsPerMeter();
	kvShapeDef def;
	memset(&def, 0, sizeof(def));
	def.material = kvDefaultSurfaceMaterial();
	// 1000 per cubic metre, restated per cubic unit: at 100 units per metre, 1000 / 1000000 =
	// 0.001.
	def.density = 1000.0f / (lengthUnits * lengthUnits * lengthUnits);
	def.explosionScale = 1.0f;
	def.filter = kvDefaultFilter();
	def.forcePairCreation = true;
	def.updateBodyMass = true;
	def.enableMeshSpeculation = true;
	def.defMarker = KV_SECRET_COOKIE;
	return def;
}

// Empty drawing callbacks

void kvEmptyDrawShape(void*, kvTransform, uint32_t, void*) {}
// The bodies do nothing, so a caller can replace just the callbacks it needs and the others remain
// callable.
void kvEmptyDrawSegment(kvVec3, kvVec3, uint32_t, void*) {}
void kvEmptyDrawTransform(kvTransform, void*) {}
void kvEmptyDrawPoint(kvVec3, float, uint32_t, void*) {}
void kvEmptyDrawSphere(kvVec3, float, uint32_t, void*) {}
void kvEmptyDrawCapsule(kvVec3, kvVec3, float, uint32_t, void*) {}
void kvEmptyDrawBounds(kvAABB, uint32_t, void*) {}
void kvEmptyDrawBox(kvVec3, kvTransform, uint32_t, void*) {}
void kvEmptyDrawString(kvVec3, const char*, uint32_t, void*) {}

kvDebugDraw kvDefaultDebugDraw(void)
{
	float extent = 100.0f * kvGetLengthUnitsPerMeter();
	kvDebugDraw draw;
	memset(&draw, 0, sizeof(draw));
	draw.DrawShapeFcn = kvEmptyDrawShape;
	draw.DrawSegmentFcn = kvEmptyDrawSegment;
	draw.DrawTransformFcn = kvEmptyDrawTransform;
	draw.DrawPointFcn = kvEmptyDrawPoint;
	draw.DrawSphereFcn = kvEmptyDrawSphere;
	draw.DrawCapsuleFcn = kvEmptyDrawCapsule;
	draw.DrawBoundsFcn = kvEmptyDrawBounds;
	draw.DrawBoxFcn = kvEmptyDrawBox;
	draw.DrawStringFcn = kvEmptyDrawString;
	// A cube centred on the origin; at 100 units per metre it spans -10000 to 10000 on each axis.
	draw.drawingBounds = kvAABB{ { -extent, -extent, -extent }, { extent, extent, extent } };
	draw.forceScale = 1.0f;
	draw.jointScale = 1.0f;
	return draw;
}
