// The engine's one hash map, compiled into each source that instantiates it.
//
// Open addressing with one 16-bit metadatum per bucket. The entries of one home bucket form an
// explicit chain that starts at the home (the only member flagged in-home) and links the others by
// quadratic-probe displacement in increasing order. Maximum load 0.9; erase moves at most one entry
// and leaves no tombstones. No locking: callers serialise access.
//
// An instance is a named set of static functions over its own record types:
//
//   KV_HASH_MAP_TYPES(kvHullMap, const kvHull*, int32_t)                  // in a header, if shared
//   KV_HASH_MAP_FUNCTIONS(kvHullMap, kvHashHullData, kvCompareHullData)   // in the sources using it
//
// or KV_HASH_MAP(...) for both at once. That gives kvHullMap, kvHullMapBucket {key, value},
// kvHullMapItr and kvHullMap_init, _init_clone, _size, _bucket_count, _is_end, _insert,
// _get_or_insert, _get, _erase, _erase_itr_raw, _first, _next, _reserve, _shrink, _clear,
// _cleanup, _rehash and kvHullMapByteCount. The hash takes a key and returns uint64_t; the
// equality takes two keys and returns bool. Integer keys can use kvHashMapIntegerHash and
// kvHashMapEqualKeys.
#pragma once

#include "core/core.h"

#include <stddef.h>

#define KV_HASH_MAP_FRAGMENT_MASK 0xF000u
#define KV_HASH_MAP_IN_HOME 0x0800u
#define KV_HASH_MAP_DISPLACEMENT_MASK 0x07FFu
// Displacement field value that ends a chain.
#define KV_HASH_MAP_CHAIN_END 0x07FFu
#define KV_HASH_MAP_DISPLACEMENT_LIMIT 2046u
#define KV_HASH_MAP_MAX_LOAD 0.9
#define KV_HASH_MAP_NO_HOME ((size_t)-1)

// Metadata of every empty map in this source: lookups read one empty metadatum and need neither an
// allocation nor a special case. Never written.
static const uint16_t vt_empty_placeholder_metadatum = 0;

// Integer mix for integer keys, zero-extended to 64 bits.
static inline uint64_t kvHashMapIntegerHash(uint64_t key)
{
	uint64_t f = (key ^ (key >> 23)) * 0x2127599bf4325c37ull;
	return f ^ (f >> 47);
}

template <typename T>
static inline bool kvHashMapEqualKeys(T a, T b)
{
	return a == b;
}

namespace
{
template <typename Traits>
struct kvHashMapOps
{
	typedef typename Traits::Map Map;
	typedef typename Traits::Bucket Bucket;
	typedef typename Traits::Itr Itr;
	typedef decltype(Bucket::key) Key;
	typedef decltype(Bucket::value) Value;

	static const uint64_t kNone = ~(uint64_t)0;

	static uint16_t* emptyMetadata()
	{
		return const_cast<uint16_t*>(&vt_empty_placeholder_metadatum);
	}

	// n buckets, then n metadata, the never-empty sentinel and three more so scans may read four at once.
	static uint64_t blockBytes(uint64_t n)
	{
		return n * sizeof(Bucket) + (n + 4) * sizeof(uint16_t);
	}

	static uint64_t bucketCount(const Map* map)
	{
		return map->bucketMask != 0 ? map->bucketMask + 1 : 0;
	}

	static uint16_t fragment(uint64_t hash)
	{
		return (uint16_t)((hash >> 48) & KV_HASH_MAP_FRAGMENT_MASK);
	}

	static uint64_t probe(uint64_t home, uint64_t displacement, uint64_t mask)
	{
		return (home + displacement * (displacement + 1) / 2) & mask;
	}

	static void init(Map* map)
	{
		map->size = 0;
		map->bucketMask = 0;
		map->buckets = nullptr;
		map->metadata = emptyMetadata();
	}

	static Itr makeItr(const Map* map, uint64_t index, size_t home)
	{
		Itr itr;
		itr.data = map->buckets + index;
		itr.metadatum = map->metadata + index;
		itr.metadataEnd = map->metadata + map->bucketMask + 1;
		itr.homeBucket = home;
		return itr;
	}

	static Itr zeroItr()
	{
		Itr itr = {};
		return itr;
	}

	static bool allocBlock(Map* fresh, uint64_t n)
	{
		// Far beyond what the allocator hands out; keeps the byte arithmetic from wrapping.
		if (n > ((uint64_t)1 << 40))
		{
			return false;
		}
		void* block = kvAllocZeroed((size_t)blockBytes(n));
		if (block == nullptr)
		{
			return false;
		}
		fresh->size = 0;
		fresh->bucketMask = n - 1;
		fresh->buckets = (Bucket*)block;
		fresh->metadata = (uint16_t*)(fresh->buckets + n);
		fresh->metadata[n] = 1;
		return true;
	}

	static void freeBlock(Map* map)
	{
		kvFree(map->buckets, (int32_t)blockBytes(map->bucketMask + 1));
	}

	// Index of the entry with an equal key, or kNone.
	static uint64_t find(const Map* map, Key key, uint64_t hash, uint64_t* homeOut)
	{
		uint64_t mask = map->bucketMask;
		uint64_t home = hash & mask;
		const uint16_t* metadata = map->metadata;
		if ((metadata[home] & KV_HASH_MAP_IN_HOME) == 0)
		{
			return kNone;
		}
		uint16_t frag = fragment(hash);
		uint64_t index = home;
		for (;;)
		{
			if ((metadata[index] & KV_HASH_MAP_FRAGMENT_MASK) == frag && Traits::equal(map->buckets[index].key, key))
			{
				*homeOut = home;
				return index;
			}
			uint16_t displacement = metadata[index] & KV_HASH_MAP_DISPLACEMENT_MASK;
			if (displacement == KV_HASH_MAP_CHAIN_END)
			{
				return kNone;
			}
			index = probe(home, displacement, mask);
		}
	}

	static uint64_t findEmpty(const Map* map, uint64_t home, uint16_t* displacementOut)
	{
		for (uint16_t d = 1; d <= KV_HASH_MAP_DISPLACEMENT_LIMIT; ++d)
		{
			uint64_t index = probe(home, d, map->bucketMask);
			if (map->metadata[index] == 0)
			{
				*displacementOut = d;
				return index;
			}
		}
		return kNone;
	}

	// Links the empty bucket at displacement d into home's chain, keeping displacements increasing.
	static void linkIntoChain(Map* map, uint64_t home, uint16_t d, uint64_t index, uint16_t frag)
	{
		uint16_t* metadata = map->metadata;
		uint64_t member = home;
		for (;;)
		{
			uint16_t next = metadata[member] & KV_HASH_MAP_DISPLACEMENT_MASK;
			// The chain end 0x7FF is above every real displacement.
			if (next > d)
			{
				break;
			}
			member = probe(home, next, map->bucketMask);
		}
		metadata[index] = (uint16_t)(frag | (metadata[member] & KV_HASH_MAP_DISPLACEMENT_MASK));
		metadata[member] = (uint16_t)((metadata[member] & ~KV_HASH_MAP_DISPLACEMENT_MASK) | d);
	}

	// Inserts a key known to be absent. False, with the map unchanged, when it needs to grow first.
	static bool insertAbsent(Map* map, Key key, Value value, uint64_t hash, Itr* itrOut)
	{
		uint64_t n = bucketCount(map);
		if ((double)(map->size + 1) > KV_HASH_MAP_MAX_LOAD * (double)n)
		{
			return false;
		}
		uint64_t mask = map->bucketMask;
		uint16_t* metadata = map->metadata;
		Bucket* buckets = map->buckets;
		uint64_t home = hash & mask;
		uint16_t frag = fragment(hash);
		uint16_t homeMetadatum = metadata[home];
		uint64_t index = home;

		if ((homeMetadatum & KV_HASH_MAP_IN_HOME) != 0)
		{
			uint16_t d = 0;
			index = findEmpty(map, home, &d);
			if (index == kNone)
			{
				return false;
			}
			linkIntoChain(map, home, d, index, frag);
		}
		else if (homeMetadatum == 0)
		{
			metadata[home] = (uint16_t)(frag | KV_HASH_MAP_IN_HOME | KV_HASH_MAP_CHAIN_END);
		}
		else
		{
			// A foreign occupant: move it elsewhere in its own chain so the new key can head this one.
			uint64_t occupantHome = Traits::hash(buckets[home].key) & mask;
			uint16_t d = 0;
			uint64_t target = findEmpty(map, occupantHome, &d);
			if (target == kNone)
			{
				return false;
			}
			uint64_t member = occupantHome;
			for (;;)
			{
				uint64_t next = probe(occupantHome, metadata[member] & KV_HASH_MAP_DISPLACEMENT_MASK, mask);
				if (next == home)
				{
					break;
				}
				member = next;
			}
			metadata[member] = (uint16_t)((metadata[member] & ~KV_HASH_MAP_DISPLACEMENT_MASK) |
										  (homeMetadatum & KV_HASH_MAP_DISPLACEMENT_MASK));
			linkIntoChain(map, occupantHome, d, target, (uint16_t)(homeMetadatum & KV_HASH_MAP_FRAGMENT_MASK));
			buckets[target] = buckets[home];
			metadata[home] = (uint16_t)(frag | KV_HASH_MAP_IN_HOME | KV_HASH_MAP_CHAIN_END);
		}

		buckets[index].key = key;
		buckets[index].value = value;
		map->size += 1;
		*itrOut = makeItr(map, index, (size_t)home);
		return true;
	}

	static uint64_t roundBucketCount(uint64_t n)
	{
		uint64_t count = 8;
		while (count < n && count < ((uint64_t)1 << 62))
		{
			count *= 2;
		}
		return count;
	}

	static bool rehash(Map* map, uint64_t n)
	{
		// The masks need a power of two of at least 8.
		n = roundBucketCount(n);
		uint64_t oldCount = bucketCount(map);
		for (;;)
		{
			Map fresh;
			if (!allocBlock(&fresh, n))
			{
				return false;
			}
			bool fits = true;
			for (uint64_t i = 0; i < oldCount; ++i)
			{
				if (map->metadata[i] == 0)
				{
					continue;
				}
				const Bucket* bucket = map->buckets + i;
				Itr ignored;
				if (!insertAbsent(&fresh, bucket->key, bucket->value, Traits::hash(bucket->key), &ignored))
				{
					fits = false;
					break;
				}
			}
			if (fits)
			{
				if (map->buckets != nullptr)
				{
					freeBlock(map);
				}
				*map = fresh;
				return true;
			}
			freeBlock(&fresh);
			n *= 2;
		}
	}

	static Itr insertNew(Map* map, Key key, Value value, uint64_t hash)
	{
		for (;;)
		{
			Itr itr;
			if (insertAbsent(map, key, value, hash, &itr))
			{
				return itr;
			}
			uint64_t n = bucketCount(map);
			if (!rehash(map, n != 0 ? 2 * n : 8))
			{
				return zeroItr();
			}
		}
	}

	static Itr insert(Map* map, Key key, Value value)
	{
		uint64_t hash = Traits::hash(key);
		uint64_t home = 0;
		uint64_t index = find(map, key, hash, &home);
		if (index != kNone)
		{
			map->buckets[index].key = key;
			map->buckets[index].value = value;
			return makeItr(map, index, (size_t)home);
		}
		return insertNew(map, key, value, hash);
	}

	static Itr getOrInsert(Map* map, Key key, Value value)
	{
		uint64_t hash = Traits::hash(key);
		uint64_t home = 0;
		uint64_t index = find(map, key, hash, &home);
		if (index != kNone)
		{
			return makeItr(map, index, (size_t)home);
		}
		return insertNew(map, key, value, hash);
	}

	static Itr get(const Map* map, Key key)
	{
		uint64_t home = 0;
		uint64_t index = find(map, key, Traits::hash(key), &home);
		if (index == kNone)
		{
			return zeroItr();
		}
		return makeItr(map, index, (size_t)home);
	}

	// True when an iteration in bucket order should advance, false when this bucket now holds an
	// entry it has not visited yet.
	static bool eraseRaw(Map* map, uint16_t* metadatum, size_t homeBucket)
	{
		uint16_t* metadata = map->metadata;
		Bucket* buckets = map->buckets;
		uint64_t mask = map->bucketMask;
		uint64_t i = (uint64_t)(metadatum - metadata);
		uint16_t entry = metadata[i];
		uint64_t home = homeBucket;
		if ((entry & KV_HASH_MAP_IN_HOME) != 0)
		{
			home = i;
		}
		else if (homeBucket == KV_HASH_MAP_NO_HOME)
		{
			home = Traits::hash(buckets[i].key) & mask;
		}
		map->size -= 1;

		if ((entry & KV_HASH_MAP_DISPLACEMENT_MASK) == KV_HASH_MAP_CHAIN_END)
		{
			if ((entry & KV_HASH_MAP_IN_HOME) == 0)
			{
				uint64_t member = home;
				for (;;)
				{
					uint64_t next = probe(home, metadata[member] & KV_HASH_MAP_DISPLACEMENT_MASK, mask);
					if (next == i)
					{
						break;
					}
					member = next;
				}
				metadata[member] |= KV_HASH_MAP_CHAIN_END;
			}
			metadata[i] = 0;
			return true;
		}

		// Fill the hole with the chain's last member; the links up to it stay as they are.
		uint64_t previous = i;
		uint64_t last = probe(home, entry & KV_HASH_MAP_DISPLACEMENT_MASK, mask);
		while ((metadata[last] & KV_HASH_MAP_DISPLACEMENT_MASK) != KV_HASH_MAP_CHAIN_END)
		{
			previous = last;
			last = probe(home, metadata[last] & KV_HASH_MAP_DISPLACEMENT_MASK, mask);
		}
		buckets[i] = buckets[last];
		metadata[i] = (uint16_t)((metadata[i] & ~KV_HASH_MAP_FRAGMENT_MASK) | (metadata[last] & KV_HASH_MAP_FRAGMENT_MASK));
		metadata[previous] |= KV_HASH_MAP_CHAIN_END;
		metadata[last] = 0;
		return last <= i;
	}

	static bool erase(Map* map, Key key)
	{
		uint64_t home = 0;
		uint64_t index = find(map, key, Traits::hash(key), &home);
		if (index == kNone)
		{
			return false;
		}
		eraseRaw(map, map->metadata + index, (size_t)home);
		return true;
	}

	// Scans four metadata per 64-bit read (little-endian, so the lowest set lane is the first
	// bucket); the sentinel stops the scan at the end.
	static Itr scan(Bucket* data, uint16_t* metadatum, uint16_t* metadataEnd)
	{
		size_t offset = 0;
		for (;;)
		{
			uint64_t word;
			memcpy(&word, metadatum + offset, sizeof(word));
			if (word != 0)
			{
				offset += (size_t)(__builtin_ctzll(word) / 16);
				break;
			}
			offset += 4;
		}
		Itr itr;
		itr.data = data + offset;
		itr.metadatum = metadatum + offset;
		itr.metadataEnd = metadataEnd;
		itr.homeBucket = KV_HASH_MAP_NO_HOME;
		return itr;
	}

	static Itr first(const Map* map)
	{
		if (map->buckets == nullptr)
		{
			return zeroItr();
		}
		return scan(map->buckets, map->metadata, map->metadata + map->bucketMask + 1);
	}

	static Itr next(Itr itr)
	{
		return scan(itr.data + 1, itr.metadatum + 1, itr.metadataEnd);
	}

	// Smallest bucket count whose 0.9 multiple holds count entries.
	static uint64_t targetBucketCount(uint64_t count)
	{
		if ((double)count <= KV_HASH_MAP_MAX_LOAD * 8.0)
		{
			return 8;
		}
		uint64_t n = 16;
		while (KV_HASH_MAP_MAX_LOAD * (double)n < (double)count)
		{
			n *= 2;
		}
		return n;
	}

	static bool reserve(Map* map, uint64_t count)
	{
		if (count == 0)
		{
			return true;
		}
		uint64_t target = targetBucketCount(count);
		if (bucketCount(map) < target)
		{
			return rehash(map, target);
		}
		return true;
	}

	static void cleanup(Map* map)
	{
		if (map->buckets != nullptr)
		{
			freeBlock(map);
			init(map);
		}
	}

	static bool shrink(Map* map)
	{
		if (map->size == 0)
		{
			cleanup(map);
			return true;
		}
		uint64_t target = targetBucketCount(map->size);
		if (bucketCount(map) != target)
		{
			return rehash(map, target);
		}
		return true;
	}

	static void clear(Map* map)
	{
		if (map->size != 0)
		{
			memset(map->metadata, 0, (size_t)bucketCount(map) * sizeof(uint16_t));
			map->size = 0;
		}
	}

	static bool initClone(Map* destination, const Map* source)
	{
		if (source->buckets == nullptr)
		{
			init(destination);
			destination->size = source->size;
			return true;
		}
		uint64_t n = source->bucketMask + 1;
		void* block = kvAlloc((size_t)blockBytes(n));
		if (block == nullptr)
		{
			init(destination);
			return false;
		}
		memcpy(block, source->buckets, (size_t)blockBytes(n));
		destination->size = source->size;
		destination->bucketMask = source->bucketMask;
		destination->buckets = (Bucket*)block;
		destination->metadata = (uint16_t*)(destination->buckets + n);
		return true;
	}

	static size_t byteCount(const Map* map)
	{
		return sizeof(Map) + (map->buckets != nullptr ? (size_t)blockBytes(map->bucketMask + 1) : 0);
	}
};
} // namespace

// The record types of an instance. The map record is the same 32 bytes for every instance.
#define KV_HASH_MAP_TYPES(Name, KeyType, ValueType) \
	typedef struct Name##Bucket \
	{ \
		KeyType key; \
		ValueType value; \
	} Name##Bucket; \
	typedef struct Name \
	{ \
		uint64_t size; \
		uint64_t bucketMask; \
		Name##Bucket* buckets; \
		uint16_t* metadata; \
	} Name; \
	static_assert(sizeof(Name) == 32 && offsetof(Name, size) == 0 && offsetof(Name, bucketMask) == 8 && \
					  offsetof(Name, buckets) == 16 && offsetof(Name, metadata) == 24, \
				  #Name " layout"); \
	/* homeBucket is KV_HASH_MAP_NO_HOME for iterators produced by iteration. */ \
	typedef struct Name##Itr \
	{ \
		Name##Bucket* data; \
		uint16_t* metadatum; \
		uint16_t* metadataEnd; \
		size_t homeBucket; \
	} Name##Itr;

// The functions of an instance, static to the source that compiles them.
#define KV_HASH_MAP_FUNCTIONS(Name, hashFcn, equalFcn) \
	namespace \
	{ \
	struct Name##Traits \
	{ \
		typedef Name Map; \
		typedef Name##Bucket Bucket; \
		typedef Name##Itr Itr; \
		static uint64_t hash(decltype(Name##Bucket::key) key) \
		{ \
			return (uint64_t)hashFcn(key); \
		} \
		static bool equal(decltype(Name##Bucket::key) a, decltype(Name##Bucket::key) b) \
		{ \
			return equalFcn(a, b); \
		} \
	}; \
	typedef kvHashMapOps<Name##Traits> Name##Ops; \
	} \
	static inline void Name##_init(Name* map) \
	{ \
		Name##Ops::init(map); \
	} \
	static inline bool Name##_init_clone(Name* destination, const Name* source) \
	{ \
		return Name##Ops::initClone(destination, source); \
	} \
	static inline size_t Name##_size(const Name* map) \
	{ \
		return (size_t)map->size; \
	} \
	static inline size_t Name##_bucket_count(const Name* map) \
	{ \
		return (size_t)Name##Ops::bucketCount(map); \
	} \
	static inline bool Name##_is_end(Name##Itr itr) \
	{ \
		return itr.metadatum == itr.metadataEnd; \
	} \
	static inline Name##Itr Name##_insert(Name* map, decltype(Name##Bucket::key) key, \
										  decltype(Name##Bucket::value) value) \
	{ \
		return Name##Ops::insert(map, key, value); \
	} \
	static inline Name##Itr Name##_get_or_insert(Name* map, decltype(Name##Bucket::key) key, \
												 decltype(Name##Bucket::value) value) \
	{ \
		return Name##Ops::getOrInsert(map, key, value); \
	} \
	static inline Name##Itr Name##_get(const Name* map, decltype(Name##Bucket::key) key) \
	{ \
		return Name##Ops::get(map, key); \
	} \
	static inline bool Name##_erase(Name* map, decltype(Name##Bucket::key) key) \
	{ \
		return Name##Ops::erase(map, key); \
	} \
	static inline bool Name##_erase_itr_raw(Name* map, uint16_t* metadatum, size_t homeBucket) \
	{ \
		return Name##Ops::eraseRaw(map, metadatum, homeBucket); \
	} \
	static inline Name##Itr Name##_first(const Name* map) \
	{ \
		return Name##Ops::first(map); \
	} \
	static inline Name##Itr Name##_next(Name##Itr itr) \
	{ \
		return Name##Ops::next(itr); \
	} \
	static inline bool Name##_reserve(Name* map, size_t count) \
	{ \
		return Name##Ops::reserve(map, count); \
	} \
	static inline bool Name##_shrink(Name* map) \
	{ \
		return Name##Ops::shrink(map); \
	} \
	static inline void Name##_clear(Name* map) \
	{ \
		Name##Ops::clear(map); \
	} \
	static inline void Name##_cleanup(Name* map) \
	{ \
		Name##Ops::cleanup(map); \
	} \
	static inline bool Name##_rehash(Name* map, size_t bucketCount) \
	{ \
		return Name##Ops::rehash(map, bucketCount); \
	} \
	static inline size_t Name##ByteCount(const Name* map) \
	{ \
		return Name##Ops::byteCount(map); \
	}

#define KV_HASH_MAP(Name, KeyType, ValueType, hashFcn, equalFcn) \
	KV_HASH_MAP_TYPES(Name, KeyType, ValueType) \
	KV_HASH_MAP_FUNCTIONS(Name, hashFcn, equalFcn)
