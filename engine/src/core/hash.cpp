#include "core/timer.h"

#include <string.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "kvHash reads words in the machine's order");

uint32_t kvHash32(const uint8_t* bytes, size_t length)
{
	if (length == 0)
	{
		return 0xab3e7c0bu;
	}

	// FNV-1a over the bytes.
	uint32_t h = 0x811c9dc5u;
	for (size_t i = 0; i < length; ++i)
	{
		h ^= bytes[i];
		h *= 16777619u;
	}

	// Finaliser so that texts differing in one late byte spread over all bits.
	h ^= h >> 16;
	h *= 0x85ebca6bu;
	h ^= h >> 13;
	h *= 0xc2b2ae35u;
	h ^= h >> 16;
	return h;
}

uint32_t kvHash(uint32_t seed, const uint8_t* bytes, int32_t length)
{
	uint32_t h = seed;
	int32_t i = 0;
	for (; length - i >= 8; i += 8)
	{
		uint64_t word;
		memcpy(&word, bytes + i, sizeof(word));
		h = h * 33u + (uint32_t)word;
		h = h * 33u + (uint32_t)(word >> 32);
	}
	for (; i < length; ++i)
	{
		h = h * 33u + bytes[i];
	}
	return h;
}
