// Internal views of a height-field block: its arrays resolved from their offsets.
#pragma once

#include "kelvo/height_field.h"

// An offset of 0 means the array is absent.
static inline const uint16_t* kvGetHeightFieldHeights(const kvHeightField* heightField)
{
	return heightField->heightOffset == 0 ? nullptr : (const uint16_t*)((const uint8_t*)heightField + heightField->heightOffset);
}

static inline const uint8_t* kvGetHeightFieldMaterials(const kvHeightField* heightField)
{
	return heightField->materialOffset == 0 ? nullptr : (const uint8_t*)heightField + heightField->materialOffset;
}

static inline const uint8_t* kvGetHeightFieldFlags(const kvHeightField* heightField)
{
	return heightField->flagOffset == 0 ? nullptr : (const uint8_t*)heightField + heightField->flagOffset;
}

// Byte count of the block for a grid, or -1 when the counts are below 2 or the block would not fit
// a 32-bit size. Computed in 64-bit arithmetic.
int64_t kvComputeHeightFieldByteCount(int32_t countX, int32_t countZ);

// Whether size bytes on an 8-byte boundary hold a height-field block every query can read.
bool kvIsValidHeightFieldBytes(const void* bytes, int64_t size);
