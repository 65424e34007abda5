// Joint drawing: the anchors from the bodies' current transforms, the type's own picture, and on
// request a dot in the joint's graph colour and its reaction force and torque.
#include "joints/joint_draw.h"

#include "joints/distance_joint.h"
#include "joints/joint.h"
#include "joints/parallel_joint.h"
#include "joints/prismatic_joint.h"
#include "joints/revolute_joint.h"
#include "joints/spherical_joint.h"
#include "joints/weld_joint.h"
#include "joints/wheel_joint.h"
#include "solver/constraint_graph.h"
#include "solver/solver_set.h"
#include "world/body.h"
#include "world/physics_world.h"

#include "kelvo/kelvo.h"

#include <stdio.h>

// Finds the joint's two bodies, places both anchors in world space and then chooses a picture by
// joint type. The filter and motor joints are drawn right here from the two anchors, while the
// other handled types pass the same transforms to their own draw function. If either body is in
// the disabled set, nothing is drawn at all. The colour dot and the force read-out come after the
// switch and share the midpoint of the anchors, so even a type that falls through to default can
// still get them.
void kvDrawJoint(const kvDebugDraw* draw, kvWorld* world, const kvJoint* joint)
{
	const kvBody* bodyA = world->bodies.data + joint->edges[0].bodyId;
	const kvBody* bodyB = world->bodies.data + joint->edges[1].bodyId;
	if (bodyA->setIndex == kv_disabledSet || bodyB->setIndex == kv_disabledSet)
	{
		return;
	}

	kvJointSim* sim = kvGetJointSim(world, (kvJoint*)joint);
	kvTransform xfA = kvGetBodyTransformQuick(world, bodyA);
	kvTransform xfB = kvGetBodyTransformQuick(world, bodyB);
	kvVec3 pA = kvTransformPoint(xfA, sim->localFrameA.p);
	kvVec3 pB = kvTransformPoint(xfB, sim->localFrameB.p);
	// The floor keeps the size above zero when either scale is 0 or their product is negative.
	float drawSize = kvMaxFloat(0.0001f, draw->jointScale * joint->drawScale);
	void* context = draw->context;

	switch (joint->type)
	{
		case kv_parallelJoint:
			kvDrawParallelJoint(draw, sim, xfA, xfB, drawSize);
			break;
		case kv_distanceJoint:
			kvDrawDistanceJoint(draw, sim, xfA, xfB);
			break;
		case kv_filterJoint:
			draw->DrawSegmentFcn(pA, pB, 0xFFD700, context);
			break;
		case kv_motorJoint:
			draw->DrawSegmentFcn(pA, pB, 0xDDA0DD, context);
			draw->DrawPointFcn(pA, 8.0f, 0x9ACD32, context);
			draw->DrawPointFcn(pB, 8.0f, 0xDDA0DD, context);
			break;
		case kv_prismaticJoint:
			kvDrawPrismaticJoint(draw, sim, xfA, xfB, drawSize);
			break;
		case kv_revoluteJoint:
			kvDrawRevoluteJoint(draw, sim, xfA, xfB, drawSize);
			break;
		case kv_sphericalJoint:
			kvDrawSphericalJoint(draw, sim, xfA, xfB, drawSize);
			break;
		case kv_weldJoint:
			kvDrawWeldJoint(draw, sim, xfA, xfB, drawSize);
			break;
		case kv_wheelJoint:
			kvDrawWheelJoint(draw, sim, xfA, xfB, drawSize);
			break;
		default:
			break;
	}

	kvVec3 middle = kvMulSV(0.5f, kvAdd(pA, pB));
	// An index below 0 or past the end of the colour table gets no dot, which also keeps the
	// lookup within bounds.
	if (draw->drawGraphColors && joint->colorIndex >= 0 && joint->colorIndex < KV_GRAPH_COLOR_COUNT)
	{
		draw->DrawPointFcn(middle, 5.0f, kv_drawGraphColors[joint->colorIndex], context);
	}

	if (draw->drawJointExtras)
	{
		kvJointId jointId = kvMakeJointId(world, joint);
		kvVec3 force = kvJoint_GetConstraintForce(jointId);
		kvVec3 torque = kvJoint_GetConstraintTorque(jointId);
		// The line is the force scaled by 0.001, so a force of length 500 is drawn 0.5 long.
		draw->DrawSegmentFcn(middle, kvMulAdd(middle, 0.001f, force), 0xF0FFFF, context);
		char text[64];
		snprintf(text, sizeof(text), "f = %g, t = %g", (double)kvLength(force), (double)kvLength(torque));
		draw->DrawStringFcn(middle, text, 0xF0FFFF, context);
	}
}
