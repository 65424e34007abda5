// Internal interface of the distance component: simplex helpers and the separation function of
// the time of impact, exposed for tests.
#pragma once

#include "kelvo/collision.h"

typedef enum kvSeparationType
{
	kv_separationPoints = 1,
	kv_separationEdges = 2,
	kv_separationFaceA = 3,
	kv_separationFaceB = 4,
} kvSeparationType;

// The axis along which the separation of two proxies is tracked while the sweep parameter moves.
typedef struct kvSeparationFunction
{
	const kvShapeProxy* proxyA;
	const kvShapeProxy* proxyB;
	kvSweep sweepA;
	kvSweep sweepB;
	// Points: world axis; edges: unit edge of A in A's frame; faces: unit face normal in the
	// owner's frame.
	kvVec3 axis;
	// Edges: unit edge of B in B's frame; faces: face centroid in the owner's frame.
	kvVec3 localPoint;
	int32_t type;
} kvSeparationFunction;

float kvGetMetric(const kvSimplex* simplex);
// The simplex cut down to the part nearest the origin, weights set; false when degenerate.
bool kvSolveSimplex(kvSimplex* simplex);
// From the solved simplex towards the origin; zero when the origin lies on it.
kvVec3 kvComputeSearchDirection(const kvSimplex* simplex);
void kvComputeWitnessPoints(kvVec3* pointA, kvVec3* pointB, const kvSimplex* simplex);

// Writes a shape cast's input to the log, as the cast does when it meets a non-unit normal.
void kvDumpShapeCastInput(const kvShapeCastPairInput* input);

float kvFindMinSeparation(const kvSeparationFunction* f, int32_t* indexA, int32_t* indexB, float t);
float kvEvaluateSeparation(const kvSeparationFunction* f, int32_t indexA, int32_t indexB, float t);

// Convex queries through a proxy

// Whether the rounded proxy touches the rounded convex shape, whose points are in its own frame
// and whose pose is transform: closer than a tenth of the linear slop.
bool kvOverlapConvexProxy(kvShapeProxy shape, kvTransform transform, const kvShapeProxy* proxy);
// The cast of input's proxy along its translation against a convex shape, both in the shape's frame.
kvCastOutput kvShapeCastConvexProxy(kvShapeProxy shape, const kvShapeCastInput* input);
