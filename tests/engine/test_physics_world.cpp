// World table, world creation and destruction, handles, worker counts and events.
#include "world_checker.h"

#include "core/scheduler.h"

#include <string>
#include <vector>

using namespace kvtest;

namespace
{
// CaptureLog has no context argument to carry a target, so captured lines go to this global; a
// test clears it before capturing.
std::vector<std::string> g_messages;

void CaptureLog(const char* message)
{
	// The text is copied into a string, so the test can read it after the logging call has
	// returned.
	g_messages.push_back(message);
}

// Runs the task at once on the calling thread and returns null, so by the time UserFinishTask is
// called there is no work left to wait for.
void* UserAddTask(kvTaskCallback* task, void* taskContext, void* userTaskContext, const char* name)
{
	(void)userTaskContext;
	(void)name;
	task(taskContext);
	return nullptr;
}

void UserFinishTask(void* taskHandle, void* userTaskContext)
{
	(void)taskHandle;
	(void)userTaskContext;
}
} // namespace

class WorldTableTest : public KelvoTest
{
};

// Fills the table to its limit, then tests refusal and slot reuse while it is full, when exactly
// one slot can be free.
TEST_F(WorldTableTest, The129thWorldIsRefusedAndAFreedSlotComesBackWithANewGeneration)
{
	int32_t startCount = kvGetWorldCount();
	kvWorldDef def = kvDefaultWorldDef();
	std::vector<kvWorldId> ids;
	for (int32_t i = 0; i < KV_MAX_WORLDS; ++i)
	{
		ids.push_back(kvCreateWorld(&def));
		// Stops at the first failure, since the steps below need a full table and a valid id at
		// every index of ids.
		ASSERT_TRUE(kvWorld_IsValid(ids.back())) << "world " << i;
	}
	EXPECT_EQ(kvGetWorldCount(), startCount + KV_MAX_WORLDS);

	// Capture covers just the refused creation, and the default logger is put back at once, so the
	// message count of 1 belongs to that call alone.
	g_messages.clear();
	kvSetLogFcn(CaptureLog);
	kvWorldId refused = kvCreateWorld(&def);
	kvSetLogFcn(kvDefaultLogFcn);
	EXPECT_TRUE(KV_IS_NULL(refused));
	ASSERT_EQ(g_messages.size(), 1u);
	EXPECT_EQ(g_messages[0], "KV_MAX_WORLDS of 128 exceeded!!!");
	EXPECT_EQ(kvGetWorldCount(), startCount + KV_MAX_WORLDS);
	EXPECT_GE(kvGetMaxWorldCount(), KV_MAX_WORLDS);

	// With the table full, this is the one free slot, so the next creation has to land in it.
	kvWorldId freed = ids[37];
	kvDestroyWorld(freed);
	EXPECT_FALSE(kvWorld_IsValid(freed));
	kvWorldId again = kvCreateWorld(&def);
	EXPECT_EQ(again.index1, freed.index1);
	// The sum is made in int, so the cast is needed for the wrap: a generation of 65535 gives
	// 65536, which becomes 0 as the 16-bit field does.
	EXPECT_EQ(again.generation, (uint16_t)(freed.generation + 1));
	// The new id replaces the dead one; otherwise the loop below would pass a stale id, leave this
	// world alive and end with a count one too high.
	ids[37] = again;

	for (kvWorldId id : ids)
	{
		kvDestroyWorld(id);
	}
	EXPECT_EQ(kvGetWorldCount(), startCount);
}

TEST_F(WorldTableTest, DestroyWithAStaleOrRepeatedIdChangesNothing)
{
	kvWorldDef def = kvDefaultWorldDef();
	int32_t startCount = kvGetWorldCount();
	kvWorldId first = kvCreateWorld(&def);
	kvDestroyWorld(first);
	// The second destroy must not lower the count again, which would leave it at startCount - 1.
	kvDestroyWorld(first);
	EXPECT_EQ(kvGetWorldCount(), startCount);

	// The slot now holds another world, which the old id must not reach.
	kvWorldId second = kvCreateWorld(&def);
	// The stale destroy below proves something only if both worlds share a slot and differ by
	// generation alone.
	ASSERT_EQ(second.index1, first.index1);
	kvDestroyWorld(first);
	EXPECT_TRUE(kvWorld_IsValid(second));
	EXPECT_EQ(kvGetWorldCount(), startCount + 1);
	kvDestroyWorld(second);
	EXPECT_EQ(kvGetWorldCount(), startCount);
}

TEST_F(WorldTableTest, NeverUsedSlotsAreNotValidWorlds)
{
	// index1 is the slot plus one, which keeps 0 for the null id; the loop therefore runs from 1
	// to KV_MAX_WORLDS inclusive.
	for (uint16_t index1 = 1; index1 <= KV_MAX_WORLDS; ++index1)
	{
		EXPECT_FALSE(kvWorld_IsValid(kvWorldId{ index1, 0 })) << "slot " << index1 - 1;
	}
}

// Each row gives a requested count with or without hooks and what the world should hold. Counts
// below 1 become 1 and drop the hooks, while counts above 32 become 32. A scheduler appears only
// for more than one worker without hooks: 64 gives 32 workers and a scheduler, 40 with hooks gives
// 32 and none.
TEST_F(WorldTableTest, WorkerCountIsBroughtIntoOneToThirtyTwo)
{
	struct Case
	{
		const char* name;
		int32_t workerCount;
		bool userHooks;
		int32_t expectedCount;
		bool expectScheduler;
		bool expectUserHooks;
	};
	const Case cases[] = {
		{ "zero", 0, false, 1, false, false },
		{ "zero ignores user hooks", 0, true, 1, false, false },
		{ "negative", -5, false, 1, false, false },
		{ "negative with hooks", -5, true, 1, false, false },
		{ "one", 1, false, 1, false, false },
		{ "one with hooks", 1, true, 1, false, true },
		{ "four", 4, false, 4, true, false },
		{ "four with hooks", 4, true, 4, false, true },
		{ "sixty-four", 64, false, 32, true, false },
		{ "forty with hooks", 40, true, 32, false, true },
	};

	for (const Case& c : cases)
	{
		kvWorldDef def = kvDefaultWorldDef();
		def.workerCount = c.workerCount;
		if (c.userHooks)
		{
			def.addTaskFcn = UserAddTask;
			def.finishTaskFcn = UserFinishTask;
		}
		kvWorldId id = kvCreateWorld(&def);
		kvWorld* world = kvGetWorldFromId(id);
		EXPECT_EQ(world->workerCount, c.expectedCount) << c.name;
		EXPECT_EQ(world->scheduler != nullptr, c.expectScheduler) << c.name;
		EXPECT_EQ(world->enqueueTaskFcn == UserAddTask, c.expectUserHooks) << c.name;
		// There is one context per worker after clamping, so a request for 64 has 32 contexts, not
		// 64.
		EXPECT_EQ(world->workerContexts.count, c.expectedCount) << c.name;
		// The serial case has neither scheduler nor hooks. For the rows that pass hooks with a
		// count of 0 or -5, this shows the hooks were replaced by the default and not merely left
		// unused.
		if (!c.expectScheduler && !c.expectUserHooks)
		{
			EXPECT_EQ(world->enqueueTaskFcn, kvDefaultAddTaskFcn) << c.name;
			EXPECT_EQ(world->userTaskContext, nullptr) << c.name;
		}
		kvDestroyWorld(id);
	}
}

TEST_F(WorldTableTest, CreationReservesAndSetsUpTheRecord)
{
	kvWorldDef def = kvDefaultWorldDef();
	def.capacities.dynamicBodyCapacity = 40;
	def.capacities.contactCapacity = 100;
	kvWorldId id = kvCreateWorld(&def);
	kvWorld* world = kvGetWorldFromId(id);
	EXPECT_EQ(world->solverSets.count, 3);
	for (int32_t i = 0; i < 3; ++i)
	{
		// A set's stored index has to equal its position in the array.
		EXPECT_EQ(world->solverSets.data[i].setIndex, i);
	}
	// Capacities are lower bounds, since an array may reserve more than was asked for.
	EXPECT_GE(world->solverSets.data[kv_awakeSet].bodySims.capacity, 40);
	EXPECT_GE(world->contacts.capacity, 100);
	EXPECT_EQ(world->splitIslandId, -1);
	EXPECT_FLOAT_EQ(world->contactRecycleDistance, 0.05f);
	EXPECT_NE(world->frictionCallback, nullptr);
	EXPECT_NE(world->restitutionCallback, nullptr);
	// The default friction mix gives the square root of 0.4 * 0.9 = 0.36, which is 0.6; a plain
	// average would be 0.65. Restitution takes the larger of 0.2 and 0.5.
	EXPECT_FLOAT_EQ(world->frictionCallback(0.4f, 0, 0.9f, 0), 0.6f);
	EXPECT_FLOAT_EQ(world->restitutionCallback(0.2f, 0, 0.5f, 0), 0.5f);
	EXPECT_TRUE(world->enableWarmStarting && world->enableSpeculative && !world->locked);
	kvDestroyWorld(id);
}

class WorldTest : public KelvoWorldTest
{
};

// Starts from live ids, spoils them one field at a time, then frees and recreates the same records
// to show that an equal index is not enough for an old id to pass.
TEST_F(WorldTest, HandleTestsRejectNullOutOfRangeFreedAndReusedRecords)
{
	kvBodyId bodyId = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId groundId = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, -1.0f, 0.0f });
	kvShapeId shapeId = AddSphere(bodyId);
	kvShapeId groundShapeId = AddSphere(groundId);
	kvContact* contact = Connect(m_worldId, shapeId, groundShapeId);
	ASSERT_NE(contact, nullptr);
	// The id is made while the contact is alive; the record behind the pointer is freed with its
	// shape further down.
	kvContactId contactId = kvMakeContactId(m_world, contact);

	EXPECT_TRUE(kvWorld_IsValid(m_worldId));
	EXPECT_TRUE(kvBody_IsValid(bodyId));
	EXPECT_TRUE(kvShape_IsValid(shapeId));
	EXPECT_TRUE(kvContact_IsValid(contactId));

	struct Case
	{
		const char* name;
		bool valid;
	};
	std::vector<std::pair<std::string, bool>> results;
	// These helpers build ids by hand. A world id counts slots from 1, while the world0 field in
	// the other ids counts from 0, so the first value past the table is KV_MAX_WORLDS + 1 for the
	// one and KV_MAX_WORLDS for the other.
	auto world = [](uint16_t index1, uint16_t generation) { return kvWorld_IsValid(kvWorldId{ index1, generation }); };
	auto body = [&](int32_t index1, uint16_t world0, uint16_t generation) {
		return kvBody_IsValid(kvBodyId{ index1, world0, generation });
	};
	auto shape = [&](int32_t index1, uint16_t world0, uint16_t generation) {
		return kvShape_IsValid(kvShapeId{ index1, world0, generation });
	};
	auto contactValid = [&](int32_t index1, uint16_t world0, uint32_t generation) {
		return kvContact_IsValid(kvContactId{ index1, world0, 0, generation });
	};

	uint16_t w0 = bodyId.world0;
	// The checks run while this array is being filled, before anything is freed, so each failure
	// comes from the changed field alone. An index1 of count + 1 means element count, the first
	// one past the end. The empty-slot rows rely on no world living in the slot after this one.
	const Case cases[] = {
		{ "null world", world(0, 0) },
		{ "world index past the table", world(KV_MAX_WORLDS + 1, m_worldId.generation) },
		{ "world with another generation", world(m_worldId.index1, (uint16_t)(m_worldId.generation + 1)) },
		{ "null body", kvBody_IsValid(kv_nullBodyId) },
		{ "body index past the array", body(m_world->bodies.count + 1, w0, bodyId.generation) },
		{ "body index negative", body(-3, w0, bodyId.generation) },
		{ "body with another generation", body(bodyId.index1, w0, (uint16_t)(bodyId.generation + 1)) },
		{ "body in a slot past the table", body(bodyId.index1, KV_MAX_WORLDS, bodyId.generation) },
		{ "body in an empty slot", body(bodyId.index1, (uint16_t)(w0 + 1), bodyId.generation) },
		{ "null shape", kvShape_IsValid(kv_nullShapeId) },
		{ "shape index past the array", shape(m_world->shapes.count + 1, w0, shapeId.generation) },
		{ "shape with another generation", shape(shapeId.index1, w0, (uint16_t)(shapeId.generation + 1)) },
		{ "null contact", kvContact_IsValid(kv_nullContactId) },
		{ "contact index past the array", contactValid(m_world->contacts.count + 1, w0, contactId.generation) },
		{ "contact with another generation", contactValid(contactId.index1, w0, contactId.generation + 1) },
		{ "contact in an empty slot", contactValid(contactId.index1, (uint16_t)(w0 + 1), contactId.generation) },
	};
	for (const Case& c : cases)
	{
		EXPECT_FALSE(c.valid) << c.name;
	}

	// Freed records fail at once; reused ones fail by generation.
	kvDestroyShape(shapeId, true);
	EXPECT_FALSE(kvShape_IsValid(shapeId)) << "freed shape";
	EXPECT_FALSE(kvContact_IsValid(contactId)) << "contact freed with its shape";
	kvDestroyBody(bodyId);
	EXPECT_FALSE(kvBody_IsValid(bodyId)) << "freed body";

	// One body, one shape and one contact were freed, and making one of each again takes those
	// same records back.
	kvBodyId reusedBody = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvShapeId reusedShape = AddSphere(reusedBody);
	kvContact* reusedContact = Connect(m_worldId, reusedShape, groundShapeId);
	ASSERT_NE(reusedContact, nullptr);
	EXPECT_EQ(reusedBody.index1, bodyId.index1);
	EXPECT_EQ(reusedShape.index1, shapeId.index1);
	// contactId counts from 0 and index1 from 1, hence the added one.
	EXPECT_EQ(reusedContact->contactId + 1, contactId.index1);
	EXPECT_FALSE(kvBody_IsValid(bodyId)) << "reused body record";
	EXPECT_FALSE(kvShape_IsValid(shapeId)) << "reused shape record";
	EXPECT_FALSE(kvContact_IsValid(contactId)) << "reused contact record";
	EXPECT_TRUE(kvBody_IsValid(reusedBody));
	EXPECT_TRUE(kvShape_IsValid(reusedShape));
	EXPECT_TRUE(kvContact_IsValid(kvMakeContactId(m_world, reusedContact)));
	// The generation has moved on by exactly one, which is what makes the old ids fail above
	// although their indices match.
	EXPECT_EQ(reusedBody.generation, (uint16_t)(bodyId.generation + 1));
	EXPECT_EQ(reusedShape.generation, (uint16_t)(shapeId.generation + 1));
	EXPECT_EQ(reusedContact->generation, contactId.generation + 1);

	// Handles of a destroyed world die with it.
	kvDestroyWorld(m_worldId);
	EXPECT_FALSE(kvWorld_IsValid(m_worldId));
	EXPECT_FALSE(kvBody_IsValid(reusedBody));
	EXPECT_FALSE(kvShape_IsValid(reusedShape));
}

TEST_F(WorldTest, StaleWorldIdsGetEmptyEventsAndNoBodies)
{
	// The first id names the live slot with a wrong generation, the second the neighbouring slot,
	// which holds no world. With the null id they cover three ways for a lookup to fail.
	kvWorldId stale = { m_worldId.index1, (uint16_t)(m_worldId.generation + 1) };
	kvWorldId empty = { (uint16_t)(m_worldId.index1 + 1), 0 };
	for (kvWorldId id : { stale, empty, kv_nullWorldId })
	{
		EXPECT_EQ(kvWorld_GetContactEvents(id).endEvents, nullptr);
		EXPECT_EQ(kvWorld_GetSensorEvents(id).beginCount, 0);
		EXPECT_EQ(kvWorld_GetBodyEvents(id).moveEvents, nullptr);
		EXPECT_EQ(kvWorld_GetJointEvents(id).count, 0);
		EXPECT_TRUE(KV_IS_NULL(MakeBody(id, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f })));
		// Destroying through a bad id must leave the fixture's world alone, as checked after the
		// loop.
		kvDestroyWorld(id);
	}
	EXPECT_TRUE(kvWorld_IsValid(m_worldId));
	// A live world returns a non-null pointer even with no events, so the null results above mean
	// the id was refused, not that nothing happened.
	EXPECT_NE(kvWorld_GetContactEvents(m_worldId).endEvents, nullptr);
}

TEST_F(WorldTest, DestroyWhileLockedLeavesTheWorld)
{
	int32_t count = kvGetWorldCount();
	// The flag is set by hand, so the refusal can be tested without being inside a call that locks
	// the world.
	m_world->locked = true;
	kvDestroyWorld(m_worldId);
	EXPECT_TRUE(kvWorld_IsValid(m_worldId));
	EXPECT_EQ(kvGetWorldCount(), count);

	// Event getters also refuse a locked world and return empty results, although the id is still
	// valid.
	kvContactEvents contactEvents = kvWorld_GetContactEvents(m_worldId);
	kvBodyEvents bodyEvents = kvWorld_GetBodyEvents(m_worldId);
	kvSensorEvents sensorEvents = kvWorld_GetSensorEvents(m_worldId);
	kvJointEvents jointEvents = kvWorld_GetJointEvents(m_worldId);
	EXPECT_EQ(contactEvents.beginEvents, nullptr);
	EXPECT_EQ(bodyEvents.moveEvents, nullptr);
	EXPECT_EQ(sensorEvents.endEvents, nullptr);
	EXPECT_EQ(jointEvents.jointEvents, nullptr);
	// The lock must come off again, or the world would refuse to be destroyed after the test.
	m_world->locked = false;
}

TEST_F(WorldTest, EndEventsAreReadFromTheOtherBuffer)
{
	kvBodyId bodyId = MakeBody(m_worldId, kvBodyType_dynamic, kvVec3{ 0.0f, 0.0f, 0.0f });
	kvBodyId groundId = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, -1.0f, 0.0f });
	kvShapeDef def = kvDefaultShapeDef();
	// This shape is built by hand instead of through AddSphere because its contact events have to
	// be switched on.
	def.enableContactEvents = true;
	kvSphere sphere = { kvVec3{ 0.0f, 0.0f, 0.0f }, 0.5f };
	kvShapeId shapeId = kvCreateSphereShape(bodyId, &def, &sphere);
	kvShapeId groundShapeId = AddSphere(groundId);
	kvContact* contact = Connect(m_worldId, shapeId, groundShapeId);
	ASSERT_NE(contact, nullptr);
	// Without a touch that has begun, there would be no end event to report when the body is
	// destroyed.
	BeginTouch(m_world, contact);
	kvContactId contactId = kvMakeContactId(m_world, contact);

	// Between steps an end event waits in the buffer being filled.
	kvDestroyBody(bodyId);
	// The getter reads buffer 1 - endEventArrayIndex while new end events go to buffer
	// endEventArrayIndex, so the event exists but is not yet reported.
	EXPECT_EQ(kvWorld_GetContactEvents(m_worldId).endCount, 0);
	ASSERT_EQ(m_world->contactEndEvents[m_world->endEventArrayIndex].count, 1);

	// The step's flip makes it visible.
	m_world->endEventArrayIndex = 1 - m_world->endEventArrayIndex;
	kvContactEvents events = kvWorld_GetContactEvents(m_worldId);
	ASSERT_EQ(events.endCount, 1);
	// Which of the two shapes comes first in the contact is left open, so either side may match.
	EXPECT_TRUE(KV_ID_EQUALS(events.endEvents[0].shapeIdA, shapeId) || KV_ID_EQUALS(events.endEvents[0].shapeIdB, shapeId));
	EXPECT_EQ(events.endEvents[0].contactId.index1, contactId.index1);
	EXPECT_EQ(events.endEvents[0].contactId.generation, contactId.generation);
	// The event keeps the id of a contact that is already gone; it can be compared with stored ids
	// but no longer resolves to a contact.
	EXPECT_FALSE(kvContact_IsValid(events.endEvents[0].contactId));
}

TEST_F(WorldTest, ByteCountReturnsToItsStartAfterAPopulatedWorld)
{
	// The fixture checks the byte count after the world is destroyed; here the world is full.
	std::vector<kvShapeId> shapes;
	kvBodyId ground = MakeBody(m_worldId, kvBodyType_static, kvVec3{ 0.0f, 0.0f, 0.0f });
	// The ground sphere takes index 0. Each body below then adds a capsule at an odd index and a
	// sphere at the next even one, and the pairing loop depends on that order.
	shapes.push_back(AddSphere(ground, 10.0f));
	for (int32_t i = 0; i < 60; ++i)
	{
		// The differing periods of 7, 3, 11, 13 and 2 mix the traits across the 60 bodies; body 0,
		// for example, is kinematic and carries a sensor.
		kvBodyType type = i % 7 == 0 ? kvBodyType_kinematic : kvBodyType_dynamic;
		kvBodyId bodyId = MakeBody(m_worldId, type, kvVec3{ (float)i, 1.0f, 0.0f }, i % 3 != 0, i % 11 != 0);
		kvShapeDef def = kvDefaultShapeDef();
		def.isSensor = i % 13 == 0;
		kvSurfaceMaterial materials[3] = { kvDefaultSurfaceMaterial(), kvDefaultSurfaceMaterial(),
										   kvDefaultSurfaceMaterial() };
		def.materials = materials;
		// The array always has three entries, so both counts stay within it, and shapes with one
		// and with several materials are created.
		def.materialCount = i % 2 == 0 ? 3 : 1;
		kvCapsule capsule = { kvVec3{ 0.0f, 0.0f, 0.0f }, kvVec3{ 0.0f, 1.0f, 0.0f }, 0.25f };
		shapes.push_back(kvCreateCapsuleShape(bodyId, &def, &capsule));
		shapes.push_back(AddSphere(bodyId, 0.3f, kvVec3{ 0.0f, 0.5f, 0.0f }));
	}
	// Sensor shapes and shapes on disabled bodies are kept out of the contacts made below.
	auto usable = [](kvShapeId id) {
		return ShapeOf(id)->sensorIndex == -1 && BodyOf(kvShape_GetBody(id))->setIndex != kv_disabledSet;
	};
	// Steps over the capsules and joins each to that of the next body. With 121 shapes the last
	// pair is 117 and 119; writing i + 2 on the left avoids an unsigned subtraction.
	for (size_t i = 1; i + 2 < shapes.size(); i += 2)
	{
		if (!usable(shapes[i]) || !usable(shapes[i + 2]))
		{
			continue;
		}
		kvContact* contact = Connect(m_worldId, shapes[i], shapes[i + 2]);
		// Connect may return null or a contact outside the awake set; neither is made to touch.
		if (contact != nullptr && contact->setIndex == kv_awakeSet)
		{
			BeginTouch(m_world, contact);
		}
		Connect(m_worldId, shapes[0], shapes[i]);
	}
	// Putting an island to sleep can change this array, so its count and data are read anew on
	// each pass. Steps of three leave some islands awake, so CheckWorld sees a mixed world.
	for (int32_t i = 0; i < m_world->solverSets.data[kv_awakeSet].islandIds.count; i += 3)
	{
		kvTrySleepIsland(m_world, m_world->solverSets.data[kv_awakeSet].islandIds.data[i]);
	}
	CheckWorld(m_worldId);
	// Guards against a test that passes because too few contacts were created.
	EXPECT_GT(m_world->contactIdPool.nextIndex, 30);
}

TEST_F(WorldTest, HullDatabaseSharesContentAndCountsReferences)
{
	kvBoxHull box = kvMakeBoxHull(1.0f, 2.0f, 3.0f);
	kvBoxHull sameBox = kvMakeBoxHull(1.0f, 2.0f, 3.0f);
	kvBoxHull otherBox = kvMakeBoxHull(1.0f, 1.0f, 1.0f);

	const kvHull* stored = kvAddHullToDatabase(m_world, &box.base);
	EXPECT_NE(stored, &box.base) << "the database keeps its own copy";
	// sameBox is a separate object with equal values, so getting the stored pointer back shows
	// that the lookup goes by content, not address.
	EXPECT_EQ(kvAddHullToDatabase(m_world, &sameBox.base), stored);
	EXPECT_EQ(kvGetHullReferenceCount(m_world, stored), 2);
	const kvHull* other = kvAddHullToDatabase(m_world, &otherBox.base);
	EXPECT_NE(other, stored);

	// Known content given with ownership: the given block is destroyed, the stored one returned.
	kvHull* owned = kvCloneHull(&box.base);
	EXPECT_EQ(kvAddOwnedHullToDatabase(m_world, owned), stored);
	EXPECT_EQ(kvGetHullReferenceCount(m_world, stored), 3);

	// Each add took one reference: two plain adds and the owned one make 3, and two removals leave
	// 1.
	kvRemoveHullFromDatabase(m_world, stored);
	kvRemoveHullFromDatabase(m_world, stored);
	EXPECT_EQ(kvGetHullReferenceCount(m_world, stored), 1);
	kvRemoveHullFromDatabase(m_world, stored);
	// The last removal may free the stored hull, so the query uses the local box with the same
	// content; unknown content counts as 0.
	EXPECT_EQ(kvGetHullReferenceCount(m_world, &box.base), 0);
	// The other hull still holds the one reference from its add, which is given back before the
	// world goes.
	kvRemoveHullFromDatabase(m_world, other);
}
