// The world record lives with the world component; parallel-for and its tests reach it here.
#pragma once

#include "world/physics_world.h"
