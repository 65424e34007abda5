// The constraint graph: awake touching contacts and awake joints coloured so that no dynamic body
// is used twice within one of the regular colours 0-22; colour 23 takes the overflow.
#pragma once

#include "core/array.h"
#include "core/bitset.h"
#include "joints/joint.h"

#include <stddef.h>

typedef struct kvWorld kvWorld;
typedef struct kvContact kvContact;

#define KV_GRAPH_COLOR_COUNT 24
#define KV_OVERFLOW_INDEX 23
// Colours 0 to 19 take pairs of dynamic bodies.
#define KV_DYNAMIC_COLOR_COUNT 20

typedef struct kvManifoldContactRef
{
	int32_t contactId;
	// The contact's first manifold constraint, rewritten by the solver each step.
	int32_t constraintIndex;
	uint16_t manifoldCount;
} kvManifoldContactRef;

static_assert(sizeof(kvManifoldContactRef) == 12 && offsetof(kvManifoldContactRef, constraintIndex) == 4 &&
				  offsetof(kvManifoldContactRef, manifoldCount) == 8,
			  "mesh contact reference layout is stored raw");

KV_DECLARE_ARRAY(kvManifoldContactRef);

typedef struct kvContactConstraintWide kvContactConstraintWide;
typedef struct kvManifoldConstraint kvManifoldConstraint;
typedef struct kvContactConstraint kvContactConstraint;

typedef struct kvGraphColor
{
	// One bit per dynamic body used by a constraint of this colour; colour 23 keeps none.
	kvBitSet bodySet;
	kvJointSimArray jointSims;
	// Contacts of the wide convex path.
	kvIntArray contactIds;
	// Contacts solved one manifold at a time: mesh contacts, and every contact of colour 23.
	kvManifoldContactRefArray manifoldContacts;
	// Per step, written by the solver.
	kvContactConstraintWide* wideConstraints;
	int32_t wideConstraintCount;
	kvManifoldConstraint* manifoldConstraints;
	kvContactConstraint* contactConstraints;
	int32_t contactConstraintCount;
} kvGraphColor;

typedef struct kvConstraintGraph
{
	kvGraphColor colors[KV_GRAPH_COLOR_COUNT];
} kvConstraintGraph;

void kvCreateGraph(kvConstraintGraph* graph, int32_t bodyCapacity);
void kvDestroyGraph(kvConstraintGraph* graph);
void kvAddContactToGraph(kvWorld* world, kvContact* contact);
void kvRemoveContactFromGraph(kvWorld* world, int32_t bodyIdA, int32_t bodyIdB, int32_t colorIndex, int32_t localIndex,
							  bool perManifold);
kvJointSim* kvCreateJointInGraph(kvWorld* world, kvJoint* joint);
void kvAddJointToGraph(kvWorld* world, const kvJointSim* jointSim, kvJoint* joint);
void kvRemoveJointFromGraph(kvWorld* world, int32_t bodyIdA, int32_t bodyIdB, int32_t colorIndex, int32_t localIndex);
// Debug RGB of a colour.
uint32_t kvGetGraphColor(int32_t colorIndex);
