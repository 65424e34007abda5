// Internal interface of the compound component.
#pragma once

#include "kelvo/compound.h"

// The 64-bit content hash by which the builder finds equal materials and equal mesh blocks.
uint64_t kvHashBytes64(const void* data, size_t n);
