// Contact constraints on hand-built records: the vector and scalar forms of the wide constraint
// agree lane by lane; a box rests, sticks or slides on an incline by its friction, a ball
// bounces by its restitution and a deep overlap is pushed out no faster than the push speed, on
// the wide path and on the per-manifold path of the overflow colour.
#include "kv_test.h"

#include "collision/contact.h"
#include "solver/contact_solver.h"
#include "world/physics_world.h"
#include "core/simd.h"
#include "solver/solver.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace
{

// The distribution is made anew for each draw, so all state sits in rng and a fixed seed repeats
// the same sequence of calls.
float Uniform(std::mt19937& rng, float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }

// Fills up to four lanes with plausible terms. Lane i uses body i + 1 as A and i + 5 as B,
// one-based, so eight states are enough and no body is shared between lanes, which would make the
// lanes' writes collide.
void FillRandom(kvContactConstraintWide* c, std::mt19937& rng)
{
	memset(c, 0, sizeof(*c));
	for (int32_t lane = 0; lane < 4; ++lane)
	{
		// About one lane in seven is left all zero, the form of a lane that has no contact.
		bool present = Uniform(rng, 0, 1) < 0.85f;
		if (present == false)
		{
			continue;
		}
		// Index 0 stands for a static body A. Its inverse mass, inverse inertia and point
		// responses below are then zero too, so that no impulse can move it.
		c->indexA[lane] = Uniform(rng, 0, 1) < 0.3f ? 0 : lane + 1;
		c->indexB[lane] = lane + 5;
		// Truncation gives 0 to 4, so a lane with bodies but no points also occurs.
		int32_t points = (int32_t)Uniform(rng, 0, 4.99f);
		c->pointCount[lane] = points;
		c->invMassA[lane] = c->indexA[lane] ? Uniform(rng, 0.1f, 2) : 0;
		c->invMassB[lane] = Uniform(rng, 0.1f, 2);
		for (int32_t k = 0; k < 6; ++k)
		{
			// The six entries are the upper triangle of a symmetric matrix, row by row, so 0, 3
			// and 5 are xx, yy and zz. Small off-diagonal entries keep the matrix a plausible
			// inverse inertia: at most 0.2 per row against a diagonal of at least 0.5.
			bool diagonal = k == 0 || k == 3 || k == 5;
			c->invIA[k][lane] = c->indexA[lane] ? (diagonal ? Uniform(rng, 0.5f, 3) : Uniform(rng, -0.1f, 0.1f)) : 0;
			c->invIB[k][lane] = diagonal ? Uniform(rng, 0.5f, 3) : Uniform(rng, -0.1f, 0.1f);
			c->rollingMass[k][lane] = diagonal ? Uniform(rng, 0.1f, 1) : Uniform(rng, -0.05f, 0.05f);
		}
		kvVec3 n = kvNormalize(kvVec3{ Uniform(rng, -1, 1), Uniform(rng, -1, 1), Uniform(rng, -1, 1) });
		// The fixed vector only has to differ in direction from n. As t1 is of unit length and at
		// right angles to n, t2 needs no normalizing.
		kvVec3 t1 = kvNormalize(kvCross(n, kvVec3{ 0.3f, 0.5f, 0.7f }));
		kvVec3 t2 = kvCross(t1, n);
		// Each vector is stored as three component rows of four lanes, so the table holds a row
		// pointer for each component and the lane is indexed last.
		float* dst[3][3] = { { c->normal[0], c->normal[1], c->normal[2] }, { c->tangent1[0], c->tangent1[1], c->tangent1[2] },
							 { c->tangent2[0], c->tangent2[1], c->tangent2[2] } };
		const kvVec3 src[3] = { n, t1, t2 };
		for (int32_t v = 0; v < 3; ++v)
		{
			dst[v][0][lane] = src[v].x, dst[v][1][lane] = src[v].y, dst[v][2][lane] = src[v].z;
		}
		for (int32_t k = 0; k < 3; ++k)
		{
			c->frictionAnchorA[k][lane] = Uniform(rng, -1, 1);
			c->frictionAnchorB[k][lane] = Uniform(rng, -1, 1);
			c->rollingImpulse[k][lane] = Uniform(rng, -0.1f, 0.1f);
			c->softness[k][lane] = Uniform(rng, 0.1f, 1);
		}
		// The friction mass is a symmetric 2 by 2 matrix kept as its 11, 12 and 22 entries.
		c->frictionMass[0][lane] = Uniform(rng, 0.1f, 1);
		c->frictionMass[1][lane] = Uniform(rng, -0.1f, 0.1f);
		c->frictionMass[2][lane] = Uniform(rng, 0.1f, 1);
		c->twistMass[lane] = Uniform(rng, 0.1f, 1);
		c->twistImpulse[lane] = Uniform(rng, -0.1f, 0.1f);
		c->frictionImpulse1[lane] = Uniform(rng, -0.5f, 0.5f);
		c->frictionImpulse2[lane] = Uniform(rng, -0.5f, 0.5f);
		c->friction[lane] = Uniform(rng, 0, 1);
		// Zero in half the lanes, so lanes with and without rolling resistance meet in one record
		// and the vector form must choose per lane.
		c->rollingResistance[lane] = Uniform(rng, 0, 1) < 0.5f ? 0 : Uniform(rng, 0, 0.2f);
		c->tangentSpeed1[lane] = Uniform(rng, 0, 1) < 0.7f ? 0 : Uniform(rng, -1, 1);
		c->restitution[lane] = Uniform(rng, 0, 1) < 0.5f ? 0 : Uniform(rng, 0, 1);
		// Often below some point's impulse, so the warm start's limit bites.
		c->warmLimit[lane] = Uniform(rng, 0, 1);
		for (int32_t p = 0; p < points; ++p)
		{
			kvContactPointWide* cp = c->points + p;
			for (int32_t k = 0; k < 3; ++k)
			{
				cp->anchorA[k][lane] = Uniform(rng, -1, 1);
				cp->anchorB[k][lane] = Uniform(rng, -1, 1);
				cp->responseA[k][lane] = c->indexA[lane] ? Uniform(rng, -2, 2) : 0;
				cp->responseB[k][lane] = Uniform(rng, -2, 2);
			}
			// Runs from overlap to a small gap, so both touching and speculative points occur.
			cp->baseSeparation[lane] = Uniform(rng, -0.1f, 0.05f);
			cp->normalImpulse[lane] = Uniform(rng, 0, 1);
			cp->normalMass[lane] = Uniform(rng, 0.1f, 2);
			cp->anchorDistance[lane] = Uniform(rng, 0, 1);
			// The restitution pass is called with a threshold of 1, so these speeds fall on both
			// sides of it.
			cp->relativeVelocity[lane] = Uniform(rng, -5, 1);
		}
	}
}

// Makes the eight states that the indices of FillRandom refer to, with velocities, small deltas
// and a mix of locked and non-dynamic bodies.
std::vector<kvBodyState> RandomStates(std::mt19937& rng)
{
	std::vector<kvBodyState> states(8);
	for (kvBodyState& s : states)
	{
		// Clearing the whole struct gives padding a known value too, as the states are later
		// compared byte by byte.
		memset(&s, 0, sizeof(s));
		s.linearVelocity = { Uniform(rng, -2, 2), Uniform(rng, -2, 2), Uniform(rng, -2, 2) };
		s.angularVelocity = { Uniform(rng, -2, 2), Uniform(rng, -2, 2), Uniform(rng, -2, 2) };
		s.deltaPosition = { Uniform(rng, -0.1f, 0.1f), Uniform(rng, -0.1f, 0.1f), Uniform(rng, -0.1f, 0.1f) };
		// With w at 1 and the other parts small, the quaternion stays near identity, like the
		// rotation gained within one step.
		kvQuat q = { Uniform(rng, -0.1f, 0.1f), Uniform(rng, -0.1f, 0.1f), Uniform(rng, -0.1f, 0.1f), 1.0f };
		s.deltaRotation = kvNormalizeQuat(q);
		s.flags = kvBodyFlag_isDynamic;
		if (Uniform(rng, 0, 1) < 0.2f)
		{
			s.flags |= kvBodyFlag_lockAngularX | kvBodyFlag_lockLinearZ;
		}
		if (Uniform(rng, 0, 1) < 0.1f)
		{
			// This drops the locks as well. The body keeps its velocity but is no longer dynamic,
			// so a solver must read it and not write it.
			s.flags = 0;
		}
	}
	return states;
}

} // namespace

class ContactSolverTest : public KelvoTest
{
};

#if defined(KV_SIMD_VECTOR)
// Each trial runs one stage in both forms from identical copies and compares the whole constraint
// and all eight states byte for byte. A tolerance would hide differences that grow over many
// steps.
TEST_F(ContactSolverTest, VectorAndScalarFormsAgreeLaneByLane)
{
	const uint32_t seed = 20261221;
	std::mt19937 rng(seed);
	for (int32_t trial = 0; trial < 2000; ++trial)
	{
		kvContactConstraintWide base;
		FillRandom(&base, rng);
		std::vector<kvBodyState> states = RandomStates(rng);
		kvContactConstraintWide vectorForm = base, scalarForm = base;
		std::vector<kvBodyState> vectorStates = states, scalarStates = states;

		// The 2000 trials split evenly: 0 is the warm start, 1 the solve with bias, 2 the relaxing
		// solve without it and 3 restitution.
		int32_t pass = trial % 4;
		if (pass == 0)
		{
			kvWarmStartContactWide<kvVectorTag>(&vectorForm, vectorStates.data());
			kvWarmStartContactWide<kvScalarTag>(&scalarForm, scalarStates.data());
		}
		else if (pass == 1 || pass == 2)
		{
			// 240 is the inverse substep of a 60 Hz step cut in four, and 3 the push speed, the
			// same values ContactRig uses.
			kvSolveContactWide<kvVectorTag>(&vectorForm, vectorStates.data(), 240.0f, 3.0f, pass == 1);
			kvSolveContactWide<kvScalarTag>(&scalarForm, scalarStates.data(), 240.0f, 3.0f, pass == 1);
		}
		else
		{
			kvApplyRestitutionWide<kvVectorTag>(&vectorForm, vectorStates.data(), 1.0f);
			kvApplyRestitutionWide<kvScalarTag>(&scalarForm, scalarStates.data(), 1.0f);
		}
		// Comparing bytes also tells 0 from -0, which a float comparison would accept.
		ASSERT_EQ(memcmp(&vectorForm, &scalarForm, sizeof(vectorForm)), 0) << "seed " << seed << " trial " << trial;
		ASSERT_EQ(memcmp(vectorStates.data(), scalarStates.data(), 8 * sizeof(kvBodyState)), 0)
			<< "seed " << seed << " trial " << trial;
	}
}
#endif

// Write-back goes through whole 4-float stores: it must still zero locked axes, leave the delta
// position and rotation as they were, and never write a body that is not dynamic.
TEST_F(ContactSolverTest, WriteBackZeroesLockedAxesAndKeepsDeltas)
{
	const uint32_t seed = 99;
	std::mt19937 rng(seed);
	for (int32_t trial = 0; trial < 500; ++trial)
	{
		kvContactConstraintWide c;
		FillRandom(&c, rng);
		std::vector<kvBodyState> states = RandomStates(rng);
		for (kvBodyState& s : states)
		{
			// Bodies with no flags are passed over, so that they stay non-dynamic.
			if (s.flags != 0 && Uniform(rng, 0, 1) < 0.3f)
			{
				s.flags |= (uint32_t)(rng() & 0x3F);
			}
		}
		// Copied after the flags are final, since the checks below read the locks from this copy.
		std::vector<kvBodyState> before = states;
		std::vector<bool> used(states.size(), false);
		for (int32_t lane = 0; lane < 4; ++lane)
		{
			for (int32_t index : { c.indexA[lane], c.indexB[lane] })
			{
				// Zero means the lane has no body on that side; other indices are one-based.
				if (index != 0)
				{
					used[(size_t)index - 1] = true;
				}
			}
		}
		kvWarmStartContactWide<kvFloatTag>(&c, states.data());
		for (size_t i = 0; i < states.size(); ++i)
		{
			const kvBodyState& s = states[i];
			const kvBodyState& b = before[i];
			// Such a body must come back unchanged to the byte, even where a lane refers to it.
			if ((b.flags & kvBodyFlag_isDynamic) == 0 || used[i] == false)
			{
				EXPECT_EQ(memcmp(&s, &b, sizeof(s)), 0) << "a body outside the lanes or not dynamic was written, trial " << trial;
				continue;
			}
			// One comparison covers delta position, delta rotation and flags, 12 + 16 + 4 bytes,
			// and depends on these lying next to each other in kvBodyState.
			EXPECT_EQ(memcmp(&s.deltaPosition, &b.deltaPosition, sizeof(kvVec3) + sizeof(kvQuat) + sizeof(uint32_t)), 0)
				<< "deltas or flags changed, trial " << trial;
			const float* v = &s.linearVelocity.x;
			const float* w = &s.angularVelocity.x;
			for (int32_t k = 0; k < 3; ++k)
			{
				// The axis locks are consecutive bits, so shifting the X flag by k gives Y and Z.
				// The states start with random velocity on locked axes too, so a zero here has to
				// come from the write-back.
				if (b.flags & (kvBodyFlag_lockLinearX << k))
				{
					EXPECT_EQ(v[k], 0.0f) << "linear axis " << k << " trial " << trial << " seed " << seed;
				}
				if (b.flags & (kvBodyFlag_lockAngularX << k))
				{
					EXPECT_EQ(w[k], 0.0f) << "angular axis " << k << " trial " << trial << " seed " << seed;
				}
			}
		}
	}
}

// An all-zero record has index 0 on both sides of each lane. No stage may write a body for it, nor
// let its zero masses turn into velocities that are not numbers.
TEST_F(ContactSolverTest, EmptyLanesLeaveBodiesAlone)
{
	std::mt19937 rng(7);
	std::vector<kvBodyState> states = RandomStates(rng);
	std::vector<kvBodyState> before = states;
	kvContactConstraintWide c;
	memset(&c, 0, sizeof(c));
	kvWarmStartContactWide<kvFloatTag>(&c, states.data());
	kvSolveContactWide<kvFloatTag>(&c, states.data(), 240.0f, 3.0f, true);
	kvSolveContactWide<kvFloatTag>(&c, states.data(), 240.0f, 3.0f, false);
	kvApplyRestitutionWide<kvFloatTag>(&c, states.data(), 1.0f);
	EXPECT_EQ(memcmp(states.data(), before.data(), states.size() * sizeof(kvBodyState)), 0);
}

namespace
{

// One dynamic box or ball (awake index 0) on static ground, its manifold kept current by moving
// the points with the body as the collide stage would for flat ground.
struct ContactRig
{
	bool overflow = false;
	std::unique_ptr<kvWorld> world{ new kvWorld() };
	std::unique_ptr<kvStepContext> context{ new kvStepContext() };
	kvBodySim sim{};
	kvBodyState state{};
	kvContact contact{};
	kvManifold manifold{};
	// The convex slice lists contacts by id, and id 0 leads to the rig's single contact through
	// world->contacts.
	int32_t contactId = 0;
	kvManifoldContactRef ref{};
	kvContactConstraintWide wide[1];
	kvContactConstraint contactConstraint{};
	kvManifoldConstraint manifoldConstraint{};
	// Each slice table has a second entry with no items, whose start marks the end of the first.
	kvColorSlice convexSlices[2];
	kvColorSlice manifoldSlices[2];
	kvColorSlice overflowSlice[2];
	// The pose at the start of the step. During Step the solver moves only the state's deltas,
	// which are folded in here at the end.
	kvVec3 position = { 0.0f, 0.0f, 0.0f };

	ContactRig(bool useOverflow, float invMass, kvMatrix3 invInertia, float friction, float restitution)
	{
		overflow = useOverflow;
		world->enableWarmStarting = true;
		world->contactPushSpeed = 3.0f;
		world->restitutionThreshold = 1.0f;
		world->hitEventThreshold = 1.0f;
		world->contactHertz = 30.0f;
		world->contactDampingRatio = 10.0f;
		world->maxLinearSpeed = 400.0f;
		// The world points into the rig itself, so the rig has to stay where it was built; moving
		// it would leave this pointing at the old object.
		world->contacts.data = &contact;
		world->contacts.count = 1;
		sim.transform = kvTransform_identity;
		sim.invMass = invMass;
		sim.invInertiaLocal = invInertia;
		sim.invInertiaWorld = invInertia;
		sim.gravityScale = 1.0f;
		state = kvMakeBodyState(kvBodyFlag_isDynamic);
		// An index of -1 marks the static ground as side A, and the body is side B at index 0. The
		// normal set below therefore points up from the ground to the body.
		contact.bodySimIndexA = -1;
		contact.bodySimIndexB = 0;
		contact.flags = KV_CONTACT_TOUCHING | KV_CONTACT_STATIC;
		contact.manifolds = &manifold;
		contact.manifoldCount = 1;
		contact.friction = friction;
		contact.restitution = restitution;
		manifold.normal = kvVec3{ 0.0f, 1.0f, 0.0f };
		ref = kvManifoldContactRef{ 0, 0, 1 };
	}

	// Anchors are relative to each body's centre. The ground sits at the origin, so its anchor is
	// the body's position plus anchorB. The caller keeps the number of points within
	// KV_MAX_MANIFOLD_POINTS.
	void AddPoint(kvVec3 anchorB, float separation)
	{
		kvManifoldPoint* p = manifold.points + manifold.pointCount++;
		p->anchorB = anchorB;
		p->anchorA = kvAdd(position, anchorB);
		p->separation = separation;
	}

	// Runs one full step in solver order: prepare, substeps, restitution, store impulses. It then
	// updates pose and manifold, so repeated calls simulate on without a collide stage. Both paths
	// go through the same stages and differ only in the functions called.
	void Step(float dt, int32_t subSteps)
	{
		kvStepContext* c = context.get();
		kvPrepareStepContext(world.get(), c, dt, subSteps);
		c->sims = &sim;
		c->states = &state;
		c->graph = &world->constraintGraph;
		// The overflow path keeps its records in a colour of its own; the wide path uses the first
		// ordinary colour.
		kvGraphColor* color = c->graph->colors + (overflow ? KV_OVERFLOW_INDEX : 0);
		if (overflow)
		{
			color->manifoldContacts.data = &ref;
			color->manifoldContacts.count = 1;
			color->contactConstraints = &contactConstraint;
			color->manifoldConstraints = &manifoldConstraint;
			overflowSlice[0] = kvColorSlice{ 0, 1, &ref };
			overflowSlice[1] = kvColorSlice{ 1, 0, nullptr };
			c->overflowManifoldSlice = overflowSlice;
		}
		else
		{
			// The single contact fills one lane, so clearing leaves the other three with index 0
			// and they touch no body.
			memset(wide, 0, sizeof(wide));
			color->wideConstraints = wide;
			color->wideConstraintCount = 1;
			convexSlices[0] = kvColorSlice{ 0, 1, &contactId };
			convexSlices[1] = kvColorSlice{ 1, 0, nullptr };
			c->colorConvexSlices = convexSlices;
			c->wideConstraints = wide;
		}
		// Each block starts at 0 and covers one item, either the one wide record or the one body.
		uint64_t flat = kvMakeBlockWord(0, 1, kvBlockConvex, 255);
		uint64_t graph = kvMakeBlockWord(0, 1, kvBlockGraphConvex, 0);
		uint64_t body = kvMakeBlockWord(0, 1, kvBlockBody, 255);
		if (overflow)
		{
			kvPrepareContacts_Overflow(c);
		}
		else
		{
			kvExecuteBlock(kvStagePrepareContacts, c, flat, 0);
		}
		// Gravity enters the velocity first so that the solve can cancel it before positions move.
		// Relaxing comes after the move and solves without bias, taking out velocity that was
		// added only to push the overlap apart.
		for (int32_t j = 0; j < c->subStepCount; ++j)
		{
			kvExecuteBlock(kvStageIntegrateVelocities, c, body, 0);
			overflow ? kvWarmStartContacts_Overflow(c) : kvExecuteBlock(kvStageWarmStart, c, graph, 0);
			overflow ? kvSolveContacts_Overflow(c, true) : kvExecuteBlock(kvStageSolve, c, graph, 0);
			kvExecuteBlock(kvStageIntegratePositions, c, body, 0);
			overflow ? kvSolveContacts_Overflow(c, false) : kvExecuteBlock(kvStageRelax, c, graph, 0);
		}
		// Restitution waits until the substeps are over, as a bounce applied earlier would be
		// solved away or applied again by the next one.
		overflow ? kvApplyRestitution_Overflow(c) : kvExecuteBlock(kvStageRestitution, c, graph, 0);
		// Writes the impulses back to the manifold, where the next call's prepare finds them for
		// warm starting.
		overflow ? kvStoreImpulses_Overflow(c) : kvExecuteBlock(kvStageStoreImpulses, c, flat, 0);

		// Fold the step into the pose and move the points with the body.
		kvQuat q = state.deltaRotation;
		for (int32_t p = 0; p < manifold.pointCount; ++p)
		{
			kvManifoldPoint* mp = manifold.points + p;
			kvVec3 rB = kvRotateVector(q, mp->anchorB);
			// Separation changes by the point's movement along the normal: the body's translation
			// plus the shift of its turned anchor. Rising 0.01 without turning takes -0.02 to
			// -0.01.
			mp->separation += kvDot(manifold.normal, kvAdd(state.deltaPosition, kvSub(rB, mp->anchorB)));
			mp->anchorB = rB;
			mp->anchorA = kvAdd(kvAdd(position, state.deltaPosition), rB);
		}
		// Only after the loop, because anchorA above adds the delta to the old position.
		position = kvAdd(position, state.deltaPosition);
		// The delta is a world rotation, so it multiplies from the left. Normalizing stops
		// rounding from building up over many steps, and the world inertia is then formed again
		// for the new rotation.
		sim.transform.q = kvNormalizeQuat(kvMulQuat(q, sim.transform.q));
		sim.invInertiaWorld = kvRotateInertia(sim.transform.q, sim.invInertiaLocal);
		// The deltas are now part of the pose; left in place they would count again in the next
		// step.
		state.deltaPosition = kvVec3_zero;
		state.deltaRotation = kvQuat_identity;
	}

	// The deepest point decides. Without points the result is the large starting value.
	float MinSeparation() const
	{
		float s = 1e9f;
		for (int32_t p = 0; p < manifold.pointCount; ++p)
		{
			s = std::min(s, manifold.points[p].separation);
		}
		return s;
	}
};

// Equal entries describe a body that resists turning alike about each axis. A unit cube of mass 1
// has inertia 1/6, hence the 6 passed for boxes, and a ball of radius 0.5 and mass 1 has 0.1,
// hence 10.
kvMatrix3 Diagonal(float d) { return kvMatrix3{ { d, 0, 0 }, { 0, d, 0 }, { 0, 0, d } }; }

void AddBoxBottom(ContactRig* rig, float separation)
{
	// The x and z of the bottom corners of a unit cube; the y is -0.5 for all four.
	const float corners[4][2] = { { -0.5f, -0.5f }, { 0.5f, -0.5f }, { 0.5f, 0.5f }, { -0.5f, 0.5f } };
	for (const auto& c : corners)
	{
		rig->AddPoint(kvVec3{ c[0], -0.5f, c[1] }, separation);
	}
}

} // namespace

// Checks Coulomb friction on both paths: below the critical angle the box must neither move nor
// creep, above it the box must gain the speed that gravity less friction gives.
TEST_F(ContactSolverTest, BoxOnInclineSticksBelowTheFrictionAngleAndSlidesAbove)
{
	const float mu = 0.6f;
	// Sliding starts where the tangent of the slope exceeds the friction, here atan(0.6), about
	// 0.54 radians. The near cases lie 0.05 to either side.
	const float critical = atanf(mu);
	struct Case
	{
		const char* name;
		float angle;
		bool slides;
	};
	const Case cases[] = {
		{ "flat", 0.0f, false },
		{ "well below", 0.6f * critical, false },
		{ "just below", critical - 0.05f, false },
		{ "just above", critical + 0.05f, true },
		{ "steep", critical + 0.3f, true },
	};
	for (bool overflow : { false, true })
	{
		for (const Case& c : cases)
		{
			// A flat ground under a tilted gravity is the incline.
			ContactRig rig(overflow, 1.0f, Diagonal(6.0f), mu, 0.0f);
			// The strength stays 10 while the direction turns: the sine part pulls along x, the
			// cosine part presses the box onto the ground.
			rig.world->gravity = kvVec3{ 10.0f * sinf(c.angle), -10.0f * cosf(c.angle), 0.0f };
			AddBoxBottom(&rig, 0.0f);
			// Sixty steps make one second, so the final speed has the same number as the
			// acceleration.
			for (int32_t step = 0; step < 60; ++step)
			{
				rig.Step(1.0f / 60.0f, 4);
			}
			float slide = rig.state.linearVelocity.x;
			// Pull along the slope less the friction limit. Just above the critical angle this is
			// 10 * (0.557 - 0.6 * 0.831), about 0.58. It is negative for the sticking cases, which
			// do not use it.
			float expected = 10.0f * (sinf(c.angle) - mu * cosf(c.angle));
			const char* path = overflow ? "overflow" : "wide";
			if (c.slides)
			{
				EXPECT_GT(slide, 0.8f * expected) << c.name << " " << path;
				EXPECT_LT(slide, 1.2f * expected + 0.05f) << c.name << " " << path;
			}
			else
			{
				EXPECT_LT(fabsf(slide), 0.01f) << c.name << " " << path;
				// Speed alone would miss a slow creep, so the distance after the whole second is
				// bounded as well.
				EXPECT_LT(fabsf(rig.position.x), 0.01f) << c.name << " " << path;
			}
			// Resting on the surface within the slop, neither sinking nor lifting off.
			EXPECT_GT(rig.MinSeparation(), -KV_LINEAR_SLOP) << c.name << " " << path;
			EXPECT_LT(rig.MinSeparation(), KV_LINEAR_SLOP) << c.name << " " << path;
		}
	}
}

// The ball arrives at 5, well above the threshold of 1, so it must leave at that speed times the
// restitution: 3 for 0.6, and rest for 0.
TEST_F(ContactSolverTest, BounceFollowsTheRestitution)
{
	for (bool overflow : { false, true })
	{
		for (float e : { 0.0f, 0.3f, 0.6f, 0.9f })
		{
			ContactRig rig(overflow, 1.0f, Diagonal(10.0f), 0.5f, e);
			rig.state.linearVelocity = kvVec3{ 0.0f, -5.0f, 0.0f };
			// The point lies straight below the centre, so the normal impulse has no lever arm and
			// the bounce stays purely vertical.
			rig.AddPoint(kvVec3{ 0.0f, -0.5f, 0.0f }, 0.0f);
			// One step is enough, because restitution is applied at its end.
			rig.Step(1.0f / 60.0f, 4);
			EXPECT_NEAR(rig.state.linearVelocity.y, e * 5.0f, 0.05f) << "restitution " << e << (overflow ? " overflow" : " wide");
		}
	}
}

// Starts half a unit deep and checks each step's gain as well as the end state, since a sudden
// ejection could still finish at the right depth.
TEST_F(ContactSolverTest, DeepOverlapSeparatesNoFasterThanThePushSpeed)
{
	for (bool overflow : { false, true })
	{
		ContactRig rig(overflow, 1.0f, Diagonal(6.0f), 0.5f, 0.0f);
		AddBoxBottom(&rig, -0.5f);
		const float dt = 1.0f / 60.0f;
		float previous = rig.MinSeparation();
		for (int32_t step = 0; step < 60; ++step)
		{
			rig.Step(dt, 4);
			// The bound is 3 / 60 * 1.15 = 0.0575 per step, so 0.5 of overlap needs at least nine
			// steps and sixty leave time to settle.
			float now = rig.MinSeparation();
			// The soft mass scale lets the substep velocity exceed the bias a little, never more.
			EXPECT_LE(now - previous, dt * rig.world->contactPushSpeed * 1.15f) << "step " << step;
			previous = now;
		}
		EXPECT_GT(previous, -KV_LINEAR_SLOP) << (overflow ? "overflow" : "wide");
		// Relaxing takes most of the push velocity back out.
		EXPECT_LT(fabsf(rig.state.linearVelocity.y), 0.25f * rig.world->contactPushSpeed);
	}
}

// Reads the impulses the last step stored in the manifold, which are the ones a following step
// starts from.
TEST_F(ContactSolverTest, StoredImpulsesWarmStartTheNextStep)
{
	for (bool overflow : { false, true })
	{
		ContactRig rig(overflow, 0.5f, Diagonal(3.0f), 0.5f, 0.0f);
		rig.world->gravity = kvVec3{ 0.0f, -10.0f, 0.0f };
		AddBoxBottom(&rig, 0.0f);
		// Half a second lets the load settle, so the stored impulses carry the weight alone.
		for (int32_t step = 0; step < 30; ++step)
		{
			rig.Step(1.0f / 60.0f, 4);
		}
		// Resting weight m g per substep h, shared by the four points.
		float sum = 0.0f;
		for (int32_t p = 0; p < 4; ++p)
		{
			// A contact can push but not pull, so no point may hold a negative impulse.
			EXPECT_GE(rig.manifold.points[p].normalImpulse, 0.0f);
			sum += rig.manifold.points[p].normalImpulse;
		}
		// An inverse mass of 0.5 is a mass of 2, and a 60 Hz step in four substeps lasts 1/240: 2
		// * 10 / 240 is about 0.083, or 0.021 per corner.
		EXPECT_NEAR(sum, 2.0f * 10.0f / 240.0f, 0.01f) << (overflow ? "overflow" : "wide");
	}
}

namespace
{

// Draws from a cube, not a ball. The braces fix the order of the draws as x, y, z, so a seed gives
// the same vector each time.
kvVec3 RandomVec(std::mt19937& rng, float range)
{
	return kvVec3{ Uniform(rng, -range, range), Uniform(rng, -range, range), Uniform(rng, -range, range) };
}

// A world inverse inertia as the bodies carry it: a turned diagonal, whose float entries are not
// exactly symmetric.
kvMatrix3 RandomInverseInertia(std::mt19937& rng)
{
	kvQuat q = kvNormalizeQuat(kvQuat{ Uniform(rng, -1, 1), Uniform(rng, -1, 1), Uniform(rng, -1, 1), Uniform(rng, -1, 1) });
	kvMatrix3 r = kvMakeMatrixFromQuat(q);
	kvVec3 d = { Uniform(rng, 0.2f, 4), Uniform(rng, 0.2f, 4), Uniform(rng, 0.2f, 4) };
	// Scaling the columns of r forms R D, and multiplying by the transpose gives R D R^T, the
	// diagonal d turned into world axes.
	kvMatrix3 scaled = { kvMulSV(d.x, r.cx), kvMulSV(d.y, r.cy), kvMulSV(d.z, r.cz) };
	return kvMulMM(scaled, kvTransposeMatrix(r));
}

// Exposes the bit pattern, so that 0 and -0 differ and a NaN equals an identical one. memcpy is
// the well-defined way to read a float's bytes.
uint32_t Bits(float f)
{
	uint32_t u;
	memcpy(&u, &f, sizeof(u));
	return u;
}

} // namespace

// The wide path prepares four contacts at once in lane form; the per-manifold path prepares one
// manifold at a time. Both must reach the same coefficients bit for bit, or a contact would move
// differently by the colour it landed in.
TEST_F(ContactSolverTest, WidePrepareFormsTheSameTermsAsThePerManifoldPath)
{
	const uint32_t seed = 4242;
	std::mt19937 rng(seed);
	// Not a multiple of four on purpose for the lanes: seven contacts fill one record and three
	// lanes of a second, leaving one lane empty.
	const int32_t contactCount = 7;
	for (int32_t trial = 0; trial < 200; ++trial)
	{
		std::unique_ptr<kvWorld> world(new kvWorld());
		std::unique_ptr<kvStepContext> context(new kvStepContext());
		// Every fifth trial runs without warm starting, so both paths must also agree on the
		// impulses they begin with in that case.
		world->enableWarmStarting = trial % 5 != 0;
		world->contactHertz = 30.0f;
		world->contactDampingRatio = 10.0f;
		world->maxLinearSpeed = 400.0f;
		world->gravity = kvVec3{ 0.0f, -10.0f, 0.0f };
		std::vector<kvContact> contacts(contactCount);
		std::vector<kvManifold> manifolds(contactCount);
		std::vector<kvBodySim> sims(2 * contactCount);
		std::vector<kvBodyState> states(2 * contactCount);
		std::vector<int32_t> ids(contactCount);
		std::vector<kvManifoldContactRef> refs(contactCount);
		// Two bodies for each contact, 2i and 2i + 1, so no two contacts share one.
		for (int32_t i = 0; i < 2 * contactCount; ++i)
		{
			sims[i] = kvBodySim{};
			sims[i].invMass = Uniform(rng, 0.1f, 2);
			sims[i].invInertiaWorld = RandomInverseInertia(rng);
			states[i] = kvMakeBodyState(kvBodyFlag_isDynamic);
			states[i].linearVelocity = RandomVec(rng, 3);
			states[i].angularVelocity = RandomVec(rng, 3);
		}
		for (int32_t i = 0; i < contactCount; ++i)
		{
			kvContact& contact = contacts[i];
			contact = kvContact{};
			// Some contacts have a static side, whose lane carries no body.
			contact.bodySimIndexA = Uniform(rng, 0, 1) < 0.3f ? -1 : 2 * i;
			contact.bodySimIndexB = 2 * i + 1;
			// The static flag follows the index, so that the two ways of marking a static side
			// agree.
			contact.flags = KV_CONTACT_TOUCHING | (contact.bodySimIndexA < 0 ? KV_CONTACT_STATIC : 0);
			contact.friction = Uniform(rng, 0, 1);
			contact.restitution = Uniform(rng, 0, 1) < 0.5f ? 0.0f : Uniform(rng, 0, 1);
			contact.rollingResistance = Uniform(rng, 0, 1) < 0.7f ? 0.0f : Uniform(rng, 0, 0.2f);
			contact.tangentSpeed = Uniform(rng, 0, 1) < 0.7f ? kvVec3_zero : RandomVec(rng, 1);
			contact.manifolds = &manifolds[i];
			contact.manifoldCount = 1;
			kvManifold& m = manifolds[i];
			m = kvManifold{};
			// Axis-near normals take the other tangent branch.
			m.normal = Uniform(rng, 0, 1) < 0.2f ? kvNormalize(kvVec3{ 1.0f, Uniform(rng, -0.1f, 0.1f), 0.0f })
												 : kvNormalize(RandomVec(rng, 1));
			// One to four points, since a touching contact has at least one.
			m.pointCount = 1 + (int32_t)Uniform(rng, 0, 3.99f);
			m.twistImpulse = Uniform(rng, -0.1f, 0.1f);
			m.frictionImpulse = RandomVec(rng, 0.5f);
			m.rollingImpulse = RandomVec(rng, 0.1f);
			for (int32_t p = 0; p < m.pointCount; ++p)
			{
				m.points[p].anchorA = RandomVec(rng, 1);
				m.points[p].anchorB = RandomVec(rng, 1);
				// Deep, touching and speculative points, so the friction weights clamp both ways.
				m.points[p].separation = Uniform(rng, -0.05f, 0.05f);
				m.points[p].normalImpulse = Uniform(rng, 0, 2);
			}
			ids[i] = i;
			refs[i] = kvManifoldContactRef{ i, i, 1 };
		}
		world->contacts.data = contacts.data();
		world->contacts.count = contactCount;

		kvStepContext* c = context.get();
		kvPrepareStepContext(world.get(), c, 1.0f / 60.0f, 4);
		c->sims = sims.data();
		c->states = states.data();
		c->graph = &world->constraintGraph;

		// Rounds up to whole records: (7 + 3) / 4 = 2.
		const int32_t groupCount = (contactCount + 3) / 4;
		std::vector<kvContactConstraintWide> wide(groupCount);
		// The closing entry starts at the number of wide records, 2, because that is what this
		// slice's starts count. The overflow table below counts manifolds, so its closing entry
		// starts at 7.
		kvColorSlice convexSlices[2] = { kvColorSlice{ 0, contactCount, ids.data() }, kvColorSlice{ groupCount, 0, nullptr } };
		c->colorConvexSlices = convexSlices;
		c->wideConstraints = wide.data();
		kvPrepareContacts_Convex(kvMakeBlockWord(0, groupCount, kvBlockConvex, 255), c);

		std::vector<kvContactConstraint> contactConstraints(contactCount);
		std::vector<kvManifoldConstraint> manifoldConstraints(contactCount);
		kvGraphColor* overflow = c->graph->colors + KV_OVERFLOW_INDEX;
		overflow->manifoldContacts.data = refs.data();
		overflow->manifoldContacts.count = contactCount;
		overflow->contactConstraints = contactConstraints.data();
		overflow->manifoldConstraints = manifoldConstraints.data();
		kvColorSlice overflowSlice[2] = { kvColorSlice{ 0, contactCount, refs.data() }, kvColorSlice{ contactCount, 0, nullptr } };
		c->overflowManifoldSlice = overflowSlice;
		// Prepares from the same contacts, bodies and context as the wide call above, so any
		// difference comes from the arithmetic and not from the input.
		kvPrepareContacts_Overflow(c);

		for (int32_t i = 0; i < contactCount; ++i)
		{
			// Contacts fill lanes in order, so contact 6 is in record 1, lane 2.
			const kvContactConstraintWide& w = wide[i / 4];
			const int32_t lane = i % 4;
			const kvManifoldConstraint& mc = manifoldConstraints[i];
			const kvContactConstraint& cc = contactConstraints[i];
			struct Term
			{
				const char* name;
				float wide, single;
			};
			// The single form keeps all four entries of the friction matrix and the wide form only
			// three, so entry 22 is index 3 in one and index 2 in the other.
			std::vector<Term> terms = {
				{ "tangent1.x", w.tangent1[0][lane], mc.tangent1.x },
				{ "tangent1.z", w.tangent1[2][lane], mc.tangent1.z },
				{ "tangent2.y", w.tangent2[1][lane], mc.tangent2.y },
				{ "frictionAnchorA.x", w.frictionAnchorA[0][lane], mc.frictionAnchorA.x },
				{ "frictionAnchorB.z", w.frictionAnchorB[2][lane], mc.frictionAnchorB.z },
				{ "twistMass", w.twistMass[lane], mc.twistMass },
				{ "twistImpulse", w.twistImpulse[lane], mc.twistImpulse },
				{ "frictionMass11", w.frictionMass[0][lane], mc.frictionMass[0] },
				{ "frictionMass12", w.frictionMass[1][lane], mc.frictionMass[1] },
				{ "frictionMass22", w.frictionMass[2][lane], mc.frictionMass[3] },
				{ "frictionImpulse1", w.frictionImpulse1[lane], mc.frictionImpulse[0] },
				{ "frictionImpulse2", w.frictionImpulse2[lane], mc.frictionImpulse[1] },
				{ "tangentSpeed1", w.tangentSpeed1[lane], mc.tangentSpeed[0] },
				{ "tangentSpeed2", w.tangentSpeed2[lane], mc.tangentSpeed[1] },
				{ "rollingImpulse.y", w.rollingImpulse[1][lane], mc.rollingImpulse.y },
				{ "rollingMass.xx", w.rollingMass[0][lane], cc.rollingMass.cx.x },
				{ "warmLimit", w.warmLimit[lane], mc.warmLimit },
			};
			for (int32_t p = 0; p < KV_MAX_MANIFOLD_POINTS; ++p)
			{
				const kvContactPointWide& wp = w.points[p];
				// The wide record has room for each possible point, and a lane with fewer must
				// hold exact zeros there so that the unused points add no impulse.
				if (p >= mc.pointCount)
				{
					terms.push_back({ "missing point's mass", wp.normalMass[lane], 0.0f });
					terms.push_back({ "missing point's response", wp.responseB[1][lane], 0.0f });
					continue;
				}
				const kvManifoldConstraintPoint& sp = mc.points[p];
				const kvManifoldPoint& mp = manifolds[i].points[p];
				kvVec3 n = manifolds[i].normal;
				// Only the wide form stores the response, the inverse inertia times the cross
				// product of anchor and normal. It is worked out here from the single form's
				// inertia to have something to compare.
				kvVec3 responseA = kvMulMV(cc.invIA, kvCross(mp.anchorA, n));
				kvVec3 responseB = kvMulMV(cc.invIB, kvCross(mp.anchorB, n));
				terms.push_back({ "anchorA.x", wp.anchorA[0][lane], sp.anchorA.x });
				terms.push_back({ "anchorB.z", wp.anchorB[2][lane], sp.anchorB.z });
				terms.push_back({ "baseSeparation", wp.baseSeparation[lane], sp.baseSeparation });
				terms.push_back({ "normalImpulse", wp.normalImpulse[lane], sp.normalImpulse });
				terms.push_back({ "normalMass", wp.normalMass[lane], sp.normalMass });
				terms.push_back({ "anchorDistance", wp.anchorDistance[lane], sp.anchorDistance });
				terms.push_back({ "relativeVelocity", wp.relativeVelocity[lane], sp.relativeVelocity });
				terms.push_back({ "responseA.x", wp.responseA[0][lane], responseA.x });
				terms.push_back({ "responseA.y", wp.responseA[1][lane], responseA.y });
				terms.push_back({ "responseB.z", wp.responseB[2][lane], responseB.z });
			}
			for (const Term& t : terms)
			{
				// Stops at the first difference, and the message gives seed, trial and contact to
				// reproduce it.
				ASSERT_EQ(Bits(t.wide), Bits(t.single))
					<< t.name << ": " << t.wide << " vs " << t.single << ", seed " << seed << " trial " << trial << " contact " << i;
			}
		}
		// The empty lane of the last record stays all zero.
		const kvContactConstraintWide& last = wide[groupCount - 1];
		// Begins at the first unused lane, 7 % 4 = 3. With a multiple of four the last record
		// would be full, and the second condition then skips the loop.
		for (int32_t lane = contactCount % 4; lane < 4 && contactCount % 4 != 0; ++lane)
		{
			EXPECT_EQ(last.indexB[lane], 0) << "trial " << trial;
			EXPECT_EQ(Bits(last.tangent2[2][lane]), 0u) << "trial " << trial;
			EXPECT_EQ(Bits(last.warmLimit[lane]), 0u) << "trial " << trial;
			EXPECT_EQ(Bits(last.frictionMass[0][lane]), 0u) << "trial " << trial;
		}
	}
}
