// Invariant checker for hull blocks, shared by every test that makes or reads hulls.
#pragma once

#include "geometry/hull.h"

#include <gtest/gtest.h>

#include <math.h>
#include <sstream>
#include <string.h>
#include <vector>

// Walks a hull block from its header outwards and collects the broken invariants into one gtest
// result, so a test can assert on a single call. The stages build on each other: counts are
// checked before they size the arrays, array ranges before any element is read, and indices before
// any link is followed. A failure in one of those stages returns at once, while most later ones
// are only noted and the walk goes on. The options drop the rules that hold only for some hulls,
// such as the builder's array placement or flat faces.
struct kvHullCheckOptions
{
	// Builder hulls and their clones: arrays placed by the builder's rule with zero gaps, and
	// twin(e) == e ^ 1.
	bool builderLayout = true;
	// Builder hulls and unmirrored clones: each vertex edge is the highest-numbered half edge
	// leaving the vertex.
	bool highestVertexEdge = true;
	// How far a vertex may lie above a face plane, relative to the hull's size.
	float relativeTolerance = 1.0e-4f;
	// Off only for clouds the builder is not expected to keep flat (micro-scale, near-flat slabs).
	bool checkFlatness = true;
};

// Checks every structural and geometric invariant of a hull block; the message lists each failure.
inline ::testing::AssertionResult kvCheckHull(const kvHull* hull, const kvHullCheckOptions& options = {})
{
	std::ostringstream out;
	int failures = 0;
	auto fail = [&](const std::string& text) {
		// Only the first 12 messages are kept, but the count goes on, so a badly broken hull gives
		// a short text with the true total.
		if (failures < 12)
		{
			out << "\n  " << text;
		}
		failures += 1;
	};
	// The early returns below go through here too, so failures noted before them are still
	// reported.
	auto done = [&]() -> ::testing::AssertionResult {
		if (failures == 0)
		{
			return ::testing::AssertionSuccess();
		}
		return ::testing::AssertionFailure() << failures << " hull invariant(s) broken:" << out.str();
	};

	if (hull == nullptr)
	{
		return ::testing::AssertionFailure() << "hull is null";
	}
	if (hull->kindTag != KV_HULL_KIND_TAG)
	{
		fail("kind tag");
	}
	// The engine's own checker must accept every hull that keeps these invariants.
	if (kvIsValidHull(hull) == false)
	{
		fail("kvIsValidHull refuses the block");
	}
	const int32_t byteCount = hull->byteCount;
	const int32_t V = hull->vertexCount;
	const int32_t E = hull->edgeCount;
	const int32_t F = hull->faceCount;
	// E counts half edges. The byte-sized edge indices read below can address at most 256 of them.
	// Every range and loop that follows is sized by these counts, so bad ones end the check.
	if (!(4 <= F && F <= 128 && 4 <= V && V <= 128 && E <= 256 && E % 2 == 0 && E >= 6))
	{
		fail("counts V=" + std::to_string(V) + " E=" + std::to_string(E) + " F=" + std::to_string(F));
		return done();
	}
	// E / 2 is the number of full edges: a cube has 8 + 6 = 24 / 2 + 2.
	if (V + F != E / 2 + 2)
	{
		fail("Euler count V + F != E / 2 + 2");
	}
	if (hull->reserved != 0)
	{
		fail("reserved field not zero");
	}

	// Rounds up to a multiple of four: 5 vertices take 8 slots, 8 stay 8.
	const int32_t P = (V + 3) & ~3;
	const int32_t Q = (F + 3) & ~3;
	struct Range
	{
		const char* name;
		int32_t offset;
		int32_t size;
	};
	const Range ranges[] = {
		{ "vertex edges", hull->vertexEdgeOffset, V },
		{ "points", hull->pointOffset, 12 * V },
		{ "half edges", hull->edgeOffset, 4 * E },
		{ "planes", hull->planeOffset, 16 * F },
		{ "face edges", hull->faceEdgeOffset, F },
		{ "four-wide points", hull->soaPointOffset, 12 * P },
		{ "four-wide normals", hull->soaNormalOffset, 12 * Q },
	};
	for (const Range& range : ranges)
	{
		// The sum is taken in 64 bits so that a huge offset cannot wrap around and pass. An offset
		// that points into the header is refused too.
		if (range.offset < (int32_t)sizeof(kvHull) || (int64_t)range.offset + range.size > byteCount)
		{
			fail(std::string(range.name) + " outside the block");
			return done();
		}
		// Half edges need only 4-byte alignment, every other array 8: offset 20 passes for half
		// edges and fails for points.
		if (range.offset % 4 != 0 || (range.offset % 8 != 0 && strcmp(range.name, "half edges") != 0))
		{
			fail(std::string(range.name) + " misaligned");
		}
	}
	if (options.builderLayout)
	{
		kvHullLayout layout = kvComputeHullLayout(V, E, F);
		if (layout.byteCount != byteCount || layout.vertexEdgeOffset != hull->vertexEdgeOffset ||
			layout.pointOffset != hull->pointOffset || layout.edgeOffset != hull->edgeOffset ||
			layout.planeOffset != hull->planeOffset || layout.faceEdgeOffset != hull->faceEdgeOffset ||
			layout.soaPointOffset != hull->soaPointOffset || layout.soaNormalOffset != hull->soaNormalOffset)
		{
			fail("layout differs from the builder rule");
		}
		// Every byte outside the header and the arrays is zero.
		std::vector<bool> used((size_t)byteCount, false);
		// The range checks above already imply that the block is longer than its header, so these
		// writes stay inside `used`.
		for (int32_t i = 0; i < (int32_t)sizeof(kvHull); ++i)
		{
			used[(size_t)i] = true;
		}
		for (const Range& range : ranges)
		{
			for (int32_t i = 0; i < range.size; ++i)
			{
				used[(size_t)(range.offset + i)] = true;
			}
		}
		const uint8_t* bytes = (const uint8_t*)hull;
		for (int32_t i = 0; i < byteCount; ++i)
		{
			// The content hash covers the gaps as well, so leftover bytes there would give equal
			// hulls different hashes. Only the first bad byte is reported.
			if (!used[(size_t)i] && bytes[i] != 0)
			{
				fail("gap byte " + std::to_string(i) + " not zero");
				break;
			}
		}
	}

	const kvVec3* points = kvGetHullPoints(hull);
	const kvHullHalfEdge* edges = kvGetHullEdges(hull);
	const kvPlane* planes = kvGetHullPlanes(hull);
	const uint8_t* faceEdges = kvGetHullFaceEdges(hull);
	const uint8_t* vertexEdges = kvGetHullVertexEdges(hull);

	// Indices in range.
	for (int32_t e = 0; e < E; ++e)
	{
		// The loops below index with these values unchecked, so one bad index has to end the check
		// here.
		if (edges[e].next >= E || edges[e].twin >= E || edges[e].origin >= V || edges[e].face >= F)
		{
			fail("half edge " + std::to_string(e) + " has an index out of range");
			return done();
		}
	}
	for (int32_t v = 0; v < V; ++v)
	{
		if (vertexEdges[v] >= E)
		{
			fail("vertex edge out of range");
			return done();
		}
	}
	for (int32_t f = 0; f < F; ++f)
	{
		if (faceEdges[f] >= E)
		{
			fail("face edge out of range");
			return done();
		}
	}

	// Links.
	for (int32_t e = 0; e < E; ++e)
	{
		const kvHullHalfEdge& h = edges[e];
		std::string name = "half edge " + std::to_string(e);
		// A half edge that is its own twin would pass the twin-of-twin test, so it is tested
		// separately.
		if (h.twin == e || edges[h.twin].twin != e)
		{
			fail(name + ": twin of twin is not itself");
		}
		// A half edge ends where its twin starts, so this says that the next one begins at this
		// one's end.
		if (edges[h.next].origin != edges[h.twin].origin)
		{
			fail(name + ": next does not start where the twin starts");
		}
		if (edges[h.next].face != h.face)
		{
			fail(name + ": next lies in another face");
		}
		if (edges[h.twin].face == h.face)
		{
			fail(name + ": twin lies in the same face");
		}
		// Twins sit side by side: 6 ^ 1 is 7 and 7 ^ 1 is 6.
		if (options.builderLayout && h.twin != (e ^ 1))
		{
			fail(name + ": twin is not e ^ 1");
		}
	}
	for (int32_t v = 0; v < V; ++v)
	{
		if (edges[vertexEdges[v]].origin != v)
		{
			fail("vertex " + std::to_string(v) + ": its edge does not leave it");
		}
		if (options.highestVertexEdge)
		{
			// The ascending scan leaves the last match, which is the highest. It stays -1 when no
			// half edge leaves the vertex, and that matches no stored index.
			int32_t highest = -1;
			for (int32_t e = 0; e < E; ++e)
			{
				if (edges[e].origin == v)
				{
					highest = e;
				}
			}
			if (highest != vertexEdges[v])
			{
				fail("vertex " + std::to_string(v) + ": edge is not the highest leaving it");
			}
		}
	}

	// Face loops: closed, at least three half edges, each half edge in exactly one loop.
	std::vector<int> seen((size_t)E, 0);
	std::vector<int> vertexUsed((size_t)V, 0);
	kvVec3 lower = points[0], upper = points[0];
	for (int32_t v = 0; v < V; ++v)
	{
		lower = kvMin(lower, points[v]);
		upper = kvMax(upper, points[v]);
	}
	// Size is the larger of the box's extent and its farthest coordinate, because float rounding
	// grows with distance from the origin. A unit cube spanning x = 1000 to 1001 gets size 1001
	// and, by default, a tolerance of about 0.1.
	float size = kvMaxFloat(kvMaxElement(kvSub(upper, lower)), kvMaxElement(kvAbs(upper)));
	size = kvMaxFloat(size, kvMaxElement(kvAbs(lower)));
	// The floor keeps the tolerance of a tiny hull from shrinking towards zero; by default it
	// never falls below 1e-7.
	const float tolerance = options.relativeTolerance * kvMaxFloat(size, 1.0e-3f);

	for (int32_t f = 0; f < F; ++f)
	{
		std::string name = "face " + std::to_string(f);
		int32_t first = faceEdges[f];
		int32_t e = first;
		int32_t length = 0;
		// Newell's sum over the loop's edges gives a normal whose length is twice the face area. A
		// unit square in the xy plane, counter-clockwise seen from +z, yields nz = 2.
		double nx = 0, ny = 0, nz = 0;
		// The length bound ends a walk that falls into a cycle without its first half edge.
		do
		{
			if (edges[e].face != f)
			{
				fail(name + ": loop half edge with another face");
			}
			seen[(size_t)e] += 1;
			vertexUsed[edges[e].origin] = 1;
			kvVec3 a = points[edges[e].origin];
			kvVec3 b = points[edges[edges[e].next].origin];
			nx += ((double)a.y - b.y) * ((double)a.z + b.z);
			ny += ((double)a.z - b.z) * ((double)a.x + b.x);
			nz += ((double)a.x - b.x) * ((double)a.y + b.y);
			e = edges[e].next;
			length += 1;
		} while (e != first && length <= E);
		if (e != first)
		{
			fail(name + ": loop does not close");
			// The second walk over this loop has no length bound, so it must not start on a loop
			// that never closes.
			continue;
		}
		if (length < 3)
		{
			fail(name + ": fewer than three half edges");
		}

		kvVec3 normal = planes[f].normal;
		if (fabsf(kvLength(normal) - 1.0f) > 1.0e-4f || !std::isfinite(planes[f].offset))
		{
			fail(name + ": plane normal not unit");
			continue;
		}
		// Counter-clockwise from outside: the loop's own normal agrees with the plane normal.
		double dot = nx * normal.x + ny * normal.y + nz * normal.z;
		// Written as a negated comparison so that a loop without area, or a NaN, fails as well.
		if (!(dot > 0.0))
		{
			fail(name + ": loop winds clockwise seen from outside");
		}
		// Convexity: no vertex of the whole hull may lie above any face. Being below is fine here;
		// the walk after this one holds the face's own vertices to the plane from both sides.
		for (int32_t v = 0; v < V && options.checkFlatness; ++v)
		{
			float distance = kvDot(normal, points[v]) - planes[f].offset;
			if (distance > tolerance)
			{
				fail(name + ": vertex " + std::to_string(v) + " lies " + std::to_string(distance) + " above the plane");
			}
		}
		e = first;
		do
		{
			float distance = kvDot(normal, points[edges[e].origin]) - planes[f].offset;
			if (options.checkFlatness && fabsf(distance) > tolerance)
			{
				fail(name + ": own vertex " + std::to_string(edges[e].origin) + " off the plane by " + std::to_string(distance));
			}
			e = edges[e].next;
		} while (e != first);
	}
	for (int32_t e = 0; e < E; ++e)
	{
		// Zero means that no face reaches the half edge, more than one that loops share it or a
		// walk passed it repeatedly.
		if (seen[(size_t)e] != 1)
		{
			fail("half edge " + std::to_string(e) + " lies in " + std::to_string(seen[(size_t)e]) + " loops");
		}
	}
	for (int32_t v = 0; v < V; ++v)
	{
		if (vertexUsed[(size_t)v] == 0)
		{
			fail("vertex " + std::to_string(v) + " is on no face");
		}
	}

	// Four-wide copies and their filler slots.
	const float* sp = kvGetHullSoaPoints(hull);
	// Coordinates are stored as P x values, then P y, then P z. With V = 5 and P = 8, the y of
	// point 2 is at sp[10], and slots 5 to 7 must repeat point 0, which cannot extend the hull.
	for (int32_t i = 0; i < P; ++i)
	{
		kvVec3 expected = points[i < V ? i : 0];
		kvVec3 actual = { sp[i], sp[P + i], sp[2 * P + i] };
		// The comparison is bitwise, so 0.0 and -0.0 count as different.
		if (memcmp(&expected, &actual, sizeof(kvVec3)) != 0)
		{
			fail("four-wide point slot " + std::to_string(i));
		}
	}
	const float* sn = kvGetHullSoaNormals(hull);
	for (int32_t i = 0; i < Q; ++i)
	{
		// Unlike the point filler, unused normal slots hold the zero vector.
		kvVec3 expected = i < F ? planes[i].normal : kvVec3_zero;
		kvVec3 actual = { sn[i], sn[Q + i], sn[2 * Q + i] };
		if (memcmp(&expected, &actual, sizeof(kvVec3)) != 0)
		{
			fail("four-wide normal slot " + std::to_string(i));
		}
	}

	// Header values.
	if (!kvVec3_IsEqual(hull->aabb.lowerBound, lower) || !kvVec3_IsEqual(hull->aabb.upperBound, upper))
	{
		fail("bounds are not the tight box of the vertices");
	}
	// The negated form also rejects NaN, which compares false with everything.
	if (!(hull->volume > 0.0f && hull->surfaceArea > 0.0f && hull->innerRadius > 0.0f))
	{
		fail("volume, area or inner radius not positive");
	}
	for (int32_t f = 0; f < F; ++f)
	{
		if (!(kvDot(planes[f].normal, hull->centroid) - planes[f].offset < 0.0f))
		{
			fail("centroid not strictly inside face " + std::to_string(f));
		}
	}

	// Content hash over the block with the hash field read as zero.
	std::vector<uint8_t> copy((const uint8_t*)hull, (const uint8_t*)hull + byteCount);
	// The stored hash cannot cover itself, so its field is cleared, in a copy because the hull is
	// const.
	memset(copy.data() + offsetof(kvHull, hash), 0, sizeof(uint32_t));
	uint32_t hash = kvHash(5381, copy.data(), byteCount);
	// A computed zero is stored as 1, so a hash field of zero never matches.
	if (hash == 0)
	{
		hash = 1;
	}
	if (hull->hash != hash)
	{
		fail("stored hash is not the content hash");
	}

	return done();
}
