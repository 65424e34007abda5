/*
 * Holds a resource id as eight raw bytes, read as one signed 64-bit number for validity, equality
 * and ordering.
 */
#pragma once

#include <cstdint>
#include <cstring>

namespace godot {

// An opaque resource id; Godot fills it (UtilityFunctions::rid_from_int64), an empty RID has id 0.
class RID {
	uint8_t opaque[8] = {};

public:
	RID() {}
	RID(const RID &p_other) = default;
	RID &operator=(const RID &p_other) = default;

	int64_t get_id() const {
		int64_t id;
		// memcpy reads the bytes without breaking the alignment and aliasing rules, which a
		// pointer cast to int64_t would.
		std::memcpy(&id, opaque, sizeof(id));
		return id;
	}
	bool is_valid() const { return get_id() != 0; }
	bool is_null() const { return get_id() == 0; }

	bool operator==(const RID &p_other) const { return get_id() == p_other.get_id(); }
	bool operator!=(const RID &p_other) const { return get_id() != p_other.get_id(); }
	bool operator<(const RID &p_other) const { return get_id() < p_other.get_id(); }
	bool operator<=(const RID &p_other) const { return get_id() <= p_other.get_id(); }
	bool operator>(const RID &p_other) const { return get_id() > p_other.get_id(); }
	bool operator>=(const RID &p_other) const { return get_id() >= p_other.get_id(); }

	// Exposes the storage itself, so a write through this pointer changes the id; it is valid as
	// long as this RID lives.
	void *_native_ptr() { return opaque; }
	const void *_native_ptr() const { return opaque; }
};

} // namespace godot
