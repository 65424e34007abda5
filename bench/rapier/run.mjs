// Steps one scene written by bench_vs_bullet on Rapier and prints its step times and figures.
//
//   node run.mjs SCENE_FILE
//
// The scene file is one JSON object: time step, gravity, friction, density, sleeping, warm-up and
// timed step counts, shapes, the rock's points, static boxes and bodies. Output, on stdout:
//   ms T1 T2 ...                       wall-clock milliseconds of each timed step
//   figures CONTACTS TOUCHING LOWEST_Y LOST DRIFT AWAKE
// Exit code 3 (with a line on stderr) when the package is not installed.
import { readFileSync } from "node:fs";
import { performance } from "node:perf_hooks";

let RAPIER;
try {
	RAPIER = (await import("@dimforge/rapier3d-compat")).default;
} catch (e) {
	process.stderr.write("rapier: @dimforge/rapier3d-compat is not installed (npm install in bench/rapier)\n");
	process.exit(3);
}
await RAPIER.init();

const scene = JSON.parse(readFileSync(process.argv[2], "utf8"));
const world = new RAPIER.World({ x: 0.0, y: scene.gravity, z: 0.0 });
world.timestep = scene.dt;

function colliderDesc(shape) {
	switch (shape.kind) {
		case "box":
			return RAPIER.ColliderDesc.cuboid(shape.h[0], shape.h[1], shape.h[2]);
		case "sphere":
			return RAPIER.ColliderDesc.ball(shape.r);
		case "capsule":
			return RAPIER.ColliderDesc.capsule(shape.hh, shape.r);
		default:
			return RAPIER.ColliderDesc.convexHull(new Float32Array(scene.hull));
	}
}

function material(desc) {
	return desc.setDensity(scene.density).setFriction(scene.friction).setRestitution(0.0);
}

for (const s of scene.statics) {
	const body = world.createRigidBody(RAPIER.RigidBodyDesc.fixed().setTranslation(s[3], s[4], s[5]));
	world.createCollider(material(RAPIER.ColliderDesc.cuboid(s[0], s[1], s[2])), body);
}

const bodies = [];
const colliders = [];
for (const b of scene.bodies) {
	const desc = RAPIER.RigidBodyDesc.dynamic()
		.setTranslation(b[1], b[2], b[3])
		.setRotation({ x: b[4], y: b[5], z: b[6], w: b[7] })
		.setCanSleep(scene.sleep);
	const body = world.createRigidBody(desc);
	bodies.push(body);
	colliders.push(world.createCollider(material(colliderDesc(scene.shapes[b[0]])), body));
}

const top = bodies[bodies.length - 1].translation();
const topStart = { x: top.x, y: top.y, z: top.z };
for (let i = 0; i < scene.warmup; ++i) {
	world.step();
}
const ms = [];
for (let i = 0; i < scene.steps; ++i) {
	const t0 = performance.now();
	world.step();
	ms.push(performance.now() - t0);
}

// A pair between two dynamic bodies is seen from both sides; count it once.
let contacts = 0;
let touching = 0;
let lowest = Infinity;
let lost = 0;
let awake = 0;
const w = scene.pitHalfWidth;
for (const c of colliders) {
	world.contactPairsWith(c, (other) => {
		if (other.parent() !== null && other.parent().isDynamic() && other.handle < c.handle) {
			return;
		}
		contacts += 1;
		let points = 0;
		world.contactPair(c, other, (manifold) => {
			points += manifold.numContacts();
		});
		touching += points > 0 ? 1 : 0;
	});
}
for (const body of bodies) {
	const p = body.translation();
	lowest = Math.min(lowest, p.y);
	if (p.y < -0.5 || (w > 0 && (Math.abs(p.x) > w || Math.abs(p.z) > w))) {
		lost += 1;
	}
	awake += body.isSleeping() ? 0 : 1;
}
const p = bodies[bodies.length - 1].translation();
const drift = scene.name === "pyramid" ? Math.hypot(p.x - topStart.x, p.y - topStart.y, p.z - topStart.z) : -1;
process.stdout.write("ms " + ms.map((t) => t.toFixed(4)).join(" ") + "\n");
process.stdout.write(`figures ${contacts} ${touching} ${lowest} ${lost} ${drift} ${awake}\n`);
