// Joint records: the sim lookup and destruction shared by every joint type.
#include "joints/joint.h"

#include "world/physics_world.h"

kvJointSim* kvGetJointSim(kvWorld* world, kvJoint* joint)
{
	if (joint->setIndex == kv_awakeSet)
	{
		KV_ASSERT(0 <= joint->colorIndex && joint->colorIndex < KV_GRAPH_COLOR_COUNT);
		return world->constraintGraph.colors[joint->colorIndex].jointSims.data + joint->localIndex;
	}
	return world->solverSets.data[joint->setIndex].jointSims.data + joint->localIndex;
}

static void kvUnlinkJointEdge(kvWorld* world, kvJoint* joint, int32_t edgeIndex)
{
	kvJointEdge* edge = joint->edges + edgeIndex;
	kvBody* body = world->bodies.data + edge->bodyId;
	if (edge->prevKey != -1)
	{
		kvJoint* prevJoint = world->joints.data + (edge->prevKey >> 1);
		prevJoint->edges[edge->prevKey & 1].nextKey = edge->nextKey;
	}
	if (edge->nextKey != -1)
	{
		kvJoint* nextJoint = world->joints.data + (edge->nextKey >> 1);
		nextJoint->edges[edge->nextKey & 1].prevKey = edge->prevKey;
	}
	int32_t key = (joint->jointId << 1) | edgeIndex;
	if (body->headJointKey == key)
	{
		body->headJointKey = edge->nextKey;
	}
	body->jointCount -= 1;
	edge->prevKey = -1;
	edge->nextKey = -1;
}

void kvDestroyJointInternal(kvWorld* world, kvJoint* joint, bool wakeBodies)
{
	int32_t bodyIdA = joint->edges[0].bodyId;
	int32_t bodyIdB = joint->edges[1].bodyId;
	kvUnlinkJointEdge(world, joint, 0);
	kvUnlinkJointEdge(world, joint, 1);

	kvUnlinkJoint(world, joint);

	if (joint->setIndex == kv_awakeSet)
	{
		kvRemoveJointFromGraph(world, bodyIdA, bodyIdB, joint->colorIndex, joint->localIndex);
	}
	else
	{
		kvSolverSet* set = world->solverSets.data + joint->setIndex;
		int32_t localIndex = joint->localIndex;
		if (kvArrayRemoveSwap(&set->jointSims, localIndex) != -1)
		{
			world->joints.data[set->jointSims.data[localIndex].jointId].localIndex = localIndex;
		}
	}

	kvFreeId(&world->jointIdPool, joint->jointId);
	joint->jointId = -1;
	joint->setIndex = -1;
	joint->colorIndex = -1;
	joint->localIndex = -1;

	if (wakeBodies)
	{
		kvWakeBody(world, world->bodies.data + bodyIdA);
		kvWakeBody(world, world->bodies.data + bodyIdB);
	}
}
